// Framebuffer set-up on the sandbox device and the drawing primitives, read
// back from the back buffer in the 4- and 2-byte encodings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "display/framebuffer.h"
#include "sandbox_fixture.h"

namespace {
using Px = std::array<uint8_t, 4>;

Px at(const Framebuffer* fb, int x, int y, const uint8_t* buf = nullptr) {
  const uint8_t* b = buf ? buf : fb->back;
  const uint8_t* p = b + y * fb->lineLength + x * fb->bytesPerPixel;
  Px out{};
  std::memcpy(out.data(), p, fb->bytesPerPixel);
  return out;
}

// Pixels of the back buffer that are not zero, as (x, y) pairs.
std::vector<std::pair<int, int>> drawn(const Framebuffer* fb) {
  std::vector<std::pair<int, int>> v;
  for (unsigned o = 0; o < fb->size; o += fb->bytesPerPixel) {
    bool set = false;
    for (unsigned i = 0; i < fb->bytesPerPixel; ++i) set |= fb->back[o + i] != 0;
    if (set) v.emplace_back((o % fb->lineLength) / fb->bytesPerPixel, o / fb->lineLength);
  }
  return v;
}

struct Offscreen {
  explicit Offscreen(int bpp, int w = 800, int h = 480) : fb(fbMakeOffscreen(w, h, bpp)) {}
  ~Offscreen() { fbFreeOffscreen(fb); }
  Framebuffer* fb;
};

TEST(Primitives, EncodingsOfOnePixel) {
  Offscreen o32(32), o16(16);
  DrawHorizontalLine(5, 7, 6, 0x12, 0x34, 0x56, o32.fb, 0);
  EXPECT_EQ(at(o32.fb, 5, 7), (Px{0x56, 0x34, 0x12, 0}));
  // RGB 5-6-5 little-endian; only the low 8 bits of a component count.
  DrawHorizontalLine(5, 7, 6, 0x1F8, 0xFC, 0x1F, o16.fb, 0);
  EXPECT_EQ(at(o16.fb, 5, 7)[0], ((0xFC >> 2) & 7) << 5 | (0x1F >> 3));
  EXPECT_EQ(at(o16.fb, 5, 7)[1], (0xF8 & 0xF8) | (0xFC >> 5));
  DrawHorizontalLine(0, 0, 1, 255, 255, 255, o16.fb, 0);
  EXPECT_EQ(at(o16.fb, 0, 0)[0], 0xFF);
  EXPECT_EQ(at(o16.fb, 0, 0)[1], 0xFF);
}

TEST(Primitives, LineAndHorizontalLineCases) {
  struct Case {
    const char* what;
    void (*draw)(Framebuffer*);
    std::vector<std::pair<int, int>> pixels;
  };
  const Case cases[] = {
      {"identical end points draw nothing", [](Framebuffer* f) { DrawLine(3, 3, 3, 3, 255, 0, 0, f, 0); }, {}},
      {"(0,0)-(3,0) is four pixels",
       [](Framebuffer* f) { DrawLine(0, 0, 3, 0, 255, 0, 0, f, 0); },
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {"reverse diagonal includes both ends",
       [](Framebuffer* f) { DrawLine(2, 2, 0, 0, 255, 0, 0, f, 0); },
       {{0, 0}, {1, 1}, {2, 2}}},
      {"y-major", [](Framebuffer* f) { DrawLine(0, 0, 1, 3, 255, 0, 0, f, 0); }, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
      {"horizontal 10 to 10 draws nothing", [](Framebuffer* f) { DrawHorizontalLine(10, 4, 10, 255, 0, 0, f, 0); }, {}},
      {"horizontal 10 to 11 draws pixel 10",
       [](Framebuffer* f) { DrawHorizontalLine(10, 4, 11, 255, 0, 0, f, 0); },
       {{10, 4}}},
      {"horizontal backwards draws nothing", [](Framebuffer* f) { DrawHorizontalLine(9, 4, 3, 255, 0, 0, f, 0); }, {}},
  };
  for (int bpp : {32, 16}) {
    for (const Case& c : cases) {
      Offscreen o(bpp, 16, 8);
      c.draw(o.fb);
      auto got = drawn(o.fb);
      std::sort(got.begin(), got.end());
      auto want = c.pixels;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << c.what << " at " << bpp << " bpp";
    }
  }
}

TEST(Primitives, ClippingIsByBufferNotByRow) {
  Offscreen o(32, 16, 8);
  // Past the right edge of row 0 lands at the start of row 1.
  DrawLine(14, 0, 17, 0, 255, 0, 0, o.fb, 0);
  auto got = drawn(o.fb);
  std::vector<std::pair<int, int>> want = {{14, 0}, {15, 0}, {0, 1}, {1, 1}};
  std::sort(got.begin(), got.end(),
            [](auto a, auto b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
  EXPECT_EQ(got, want);
  // Pixels outside the buffer are silently cut, on both sides.
  Offscreen o2(32, 16, 8);
  DrawLine(-5, -5, 20, 20, 255, 0, 0, o2.fb, 0);
  DrawHorizontalLine(0, 100, 16, 255, 0, 0, o2.fb, 0);
  for (auto [x, y] : drawn(o2.fb)) EXPECT_TRUE(x >= 0 && x < 16 && y >= 0 && y < 8);
}

TEST(Primitives, RectangleEdgesAndTargets) {
  TestWorks w;
  Offscreen o(32, 16, 8);
  w->fb = o.fb;
  DrawRect(w.w, 2, 1, 5, 3, 0, 255, 0);
  auto got = drawn(o.fb);
  std::sort(got.begin(), got.end());
  std::vector<std::pair<int, int>> want = {{2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 3},
                                           {4, 1}, {4, 3}, {5, 1}, {5, 2}, {5, 3}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  Offscreen o2(32, 16, 8);
  w->fb = o2.fb;
  DrawRect(w.w, 4, 1, 4, 5, 0, 255, 0);
  got = drawn(o2.fb);
  EXPECT_EQ(got.size(), 5u);
  for (auto [x, y] : got) EXPECT_EQ(x, 4);

  // toBackground writes the background buffer and leaves the back buffer.
  Offscreen o3(32, 16, 8);
  DrawLine(0, 0, 3, 0, 9, 9, 9, o3.fb, 1);
  EXPECT_TRUE(drawn(o3.fb).empty());
  EXPECT_EQ(at(o3.fb, 3, 0, o3.fb->background), (Px{9, 9, 9, 0}));
  fbSetBack(o3.fb);
  EXPECT_EQ(at(o3.fb, 3, 0), (Px{9, 9, 9, 0}));
  fbRealize(o3.fb);
  EXPECT_EQ(at(o3.fb, 3, 0, o3.fb->screen), (Px{9, 9, 9, 0}));
}

TEST(Primitives, DrawingMarksWhatNoLongerHoldsThePicture) {
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  // Nothing is known before the picture is copied to the back buffer.
  EXPECT_FALSE(fbUntouched(fb, 0, 0, 10, 10));
  const struct {
    const char* what;
    void (*draw)(Framebuffer*);
    int box[4];    // must be marked
    int clear[4];  // must be left unmarked
  } cases[] = {
      {"line",
       [](Framebuffer* f) { DrawLine(100, 100, 180, 140, 1, 2, 3, f, 0); },
       {175, 135, 180, 140},
       {300, 100, 320, 140}},
      {"row",
       [](Framebuffer* f) { DrawHorizontalLine(10, 300, 50, 1, 2, 3, f, 0); },
       {40, 300, 40, 300},
       {10, 330, 50, 340}},
      {"past the right edge: the next row",
       [](Framebuffer* f) { DrawHorizontalLine(790, 200, 830, 1, 2, 3, f, 0); },
       {5, 201, 5, 201},
       {0, 240, 799, 479}},
      {"trace",
       [](Framebuffer* f) {
         const int xs[] = {400, 420, 440}, ys[] = {50, 90, 60};
         DrawPolyline(xs, ys, 3, 1, 2, 3, f);
       },
       {420, 90, 420, 90},
       {400, 120, 440, 150}},
  };
  for (const auto& c : cases) {
    fbSetBack(fb);
    EXPECT_TRUE(fbUntouched(fb, c.box[0], c.box[1], c.box[2], c.box[3])) << c.what;
    c.draw(fb);
    EXPECT_FALSE(fbUntouched(fb, c.box[0], c.box[1], c.box[2], c.box[3])) << c.what;
    EXPECT_TRUE(fbUntouched(fb, c.clear[0], c.clear[1], c.clear[2], c.clear[3])) << c.what;
  }
  // Set up as a monitor pass is (the bottom rows left to their owner), a line
  // marks the tiles it passes through: every pixel it drew, in every
  // direction, and not the far corners of its box.
  uint32_t seed = 12345;
  auto next = [&seed](int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  for (int i = 0; i < 300; i++) {
    const int x0 = next(800), y0 = next(420), x1 = i % 3 == 0 ? x0 + next(9) - 4 : next(800),
              y1 = i % 3 == 1 ? y0 + next(9) - 4 : next(420);
    if (x1 < 0 || x1 >= 800 || y1 < 0 || y1 >= 420) continue;
    fbSetBackExcept(fb, 420, 480);
    ASSERT_TRUE(fbTakeDeferred(fb, 420, 480));
    DrawLine(x0, y0, x1, y1, 1, 2, 3, fb, 0);
    for (int y = std::min(y0, y1); y <= std::max(y0, y1); y++)
      for (int x = std::min(x0, x1); x <= std::max(x0, x1); x++)
        if (at(fb, x, y) != (Px{0, 0, 0, 0})) {
          ASSERT_FALSE(fbUntouched(fb, x, y, x, y))
              << x0 << "," << y0 << "-" << x1 << "," << y1 << " at " << x << "," << y;
        }
  }
  fbSetBackExcept(fb, 420, 480);
  ASSERT_TRUE(fbTakeDeferred(fb, 420, 480));
  DrawLine(0, 0, 799, 419, 1, 2, 3, fb, 0);
  EXPECT_TRUE(fbUntouched(fb, 700, 0, 799, 50));
  EXPECT_TRUE(fbUntouched(fb, 0, 360, 100, 419));
  // Drawing on the picture itself, or a new picture, voids what was known.
  fbSetBack(fb);
  DrawLine(0, 0, 10, 10, 1, 2, 3, fb, 1);
  EXPECT_FALSE(fbUntouched(fb, 500, 400, 510, 410));
  fbSetBack(fb);
  const uint32_t gen = fb->pictureGen;
  fbPictureChanged(fb);
  EXPECT_NE(fb->pictureGen, gen);
  EXPECT_FALSE(fbUntouched(fb, 500, 400, 510, 410));
  fbFreeOffscreen(fb);
}

TEST(Primitives, RowsLeftForTheirOwnerGetThePictureWhenAnythingElseNeedsThem) {
  // Each case against the same steps after a whole fbSetBack.
  const struct {
    const char* what;
    void (*steps)(Framebuffer*, bool whole);
  } cases[] = {
      {"nothing drawn", [](Framebuffer*, bool) {}},
      {"a line through them", [](Framebuffer* f, bool) { DrawLine(10, 400, 300, 470, 9, 9, 9, f, 0); }},
      {"a line elsewhere, then filled by their owner",
       [](Framebuffer* f, bool whole) {
         DrawLine(10, 10, 300, 70, 9, 9, 9, f, 0);
         if (whole || fbTakeDeferred(f, 420, 480)) memset(f->back + 420 * f->lineLength, 0x77, 60 * f->lineLength);
       }},
      {"a new picture",
       [](Framebuffer* f, bool) {
         fbPictureChanged(f);
         memset(f->background, 0x11, f->size);
       }},
      {"read after fbPrepare",
       [](Framebuffer* f, bool) {
         fbPrepare(f, 430, 431);
         f->back[430 * f->lineLength] ^= 0xFF;  // stands for a reader that then writes
       }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> shown[2];
    for (int whole = 0; whole < 2; whole++) {
      Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
      for (unsigned i = 0; i < fb->size; i++) fb->background[i] = static_cast<uint8_t>(i % 241);
      memset(fb->back, 0xEE, fb->size);  // last frame's pixels
      fbPictureChanged(fb);
      if (whole)
        fbSetBack(fb);
      else
        fbSetBackExcept(fb, 420, 480);
      c.steps(fb, whole == 1);
      fbRealize(fb);
      shown[whole].assign(fb->screen, fb->screen + fb->size);
      fbFreeOffscreen(fb);
    }
    EXPECT_TRUE(shown[0] == shown[1]) << c.what;
  }
  // Only the exact rows are handed over, and only once.
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  fbSetBackExcept(fb, 420, 480);
  EXPECT_FALSE(fbTakeDeferred(fb, 400, 480));
  EXPECT_TRUE(fbTakeDeferred(fb, 420, 480));
  EXPECT_FALSE(fbTakeDeferred(fb, 420, 480));
  fbFreeOffscreen(fb);
}

TEST(Primitives, KeptRowsShowWhatWholeCopiesShowPassByPass) {
  // Rows filled by their owner pass after pass: the same content, drawn over
  // between passes, new content, and a pass that leaves them to the picture.
  std::vector<uint8_t> a(60 * 3200, 0x5A), b(60 * 3200, 0xA5);
  const struct {
    const uint8_t* rows;
    uint32_t id;
    bool drawOver;
  } passes[] = {{a.data(), 1, false}, {a.data(), 1, false}, {a.data(), 1, true},  {a.data(), 1, false},
                {b.data(), 2, false}, {nullptr, 0, false},  {b.data(), 2, false}, {b.data(), 2, false}};
  std::vector<std::vector<uint8_t>> shown[2];
  for (int partial = 0; partial < 2; partial++) {
    fbSetPartialCopies(partial == 1);
    Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
    for (unsigned i = 0; i < fb->size; i++) fb->background[i] = static_cast<uint8_t>(i % 241);
    fbPictureChanged(fb);
    for (const auto& p : passes) {
      fbSetBackExcept(fb, 420, 480);
      DrawLine(10, 10, 300, 70, 9, 9, 9, fb, 0);
      if (p.rows) {
        EXPECT_TRUE(fbFillDeferred(fb, 420, 480, p.rows, p.id));
      }
      fbRealize(fb);
      shown[partial].emplace_back(fb->screen, fb->screen + fb->size);
      if (p.drawOver) {
        DrawLine(20, 425, 700, 475, 0, 250, 0, fb, 0);
        fbRealize(fb);
      }
    }
    fbFreeOffscreen(fb);
  }
  fbSetPartialCopies(true);
  for (size_t i = 0; i < shown[0].size(); i++) EXPECT_TRUE(shown[0][i] == shown[1][i]) << "pass " << i;
}

// Two parts drawn from pass to pass (A above, B below) and one in the rows
// left to their owner (C): each pass's screen against the same pass with
// whole copies, where nothing is ever left in place; and which parts the
// partial run found in place.
TEST(Primitives, PartsLeftInPlaceShowWhatWholeCopiesShowPassByPass) {
  // A part's drawing: lines whose places and colours follow its content id.
  auto drawA = [](Framebuffer* f, uint32_t id) {
    DrawLine(50, 100 + static_cast<int>(id), 300, 140, 200, id * 40, 0, f, 0);
    DrawHorizontalLine(60, 120, 200 + 5 * static_cast<int>(id), 0, 90, 200, f, 0);
  };
  auto drawB = [](Framebuffer* f, uint32_t id) {
    DrawLine(400, 200, 700, 240 - static_cast<int>(id), 9, 200, 9, f, 0);
  };
  auto drawC = [](Framebuffer* f, uint32_t) { DrawLine(30, 430, 500, 440, 250, 250, 0, f, 0); };
  enum Over { NONE, BEFORE_A, AFTER_B, BETWEEN_A, READ_A };
  const struct Pass {
    uint32_t a, b;  // content ids, 0: the part is not drawn
    Over over;
    bool picture = false;  // a new picture first
    bool whole = false;    // set up by fbSetBack
    bool realize = true;   // false: set up again before the screen gets it
    bool aTwice = false;   // A drawn twice in the pass
    bool c = false;        // the rows' owner fills them, then C is drawn there
    const char* inPlace;   // what the partial run finds in place: "AB", "A", ...
  } passes[] = {
      {1, 1, NONE, false, false, true, false, false, ""},  // first set-up after the picture: whole
      {1, 1, NONE, false, false, true, false, false, "AB"},
      {2, 1, NONE, false, false, true, false, false, "B"},      // new content of A
      {3, 1, BEFORE_A, false, false, true, false, false, "B"},  // and drawn over first: the picture back first
      {3, 1, NONE, false, false, true, false, false, "B"},      // A was not drawn on the picture alone
      {3, 1, AFTER_B, false, false, true, false, false, "AB"},  // drawn over after B
      {3, 1, NONE, false, false, true, false, false, "A"},
      {3, 1, BETWEEN_A, false, false, true, false, false, "AB"},  // another screen over A after the pass
      {3, 1, NONE, false, false, true, false, false, "B"},
      {0, 1, NONE, false, false, true, false, false, "B"},  // A not drawn: its tiles get the picture
      {3, 1, NONE, false, false, true, false, false, "B"},
      {3, 1, READ_A, false, false, true, false, false, "B"},  // read before A: the picture back first
      {3, 1, NONE, false, false, true, false, false, "AB"},
      {3, 1, NONE, true, false, true, false, false, ""},  // a new picture
      {3, 1, NONE, false, false, true, false, false, "AB"},
      {3, 1, NONE, false, true, true, false, false, ""},   // a whole set-up
      {3, 1, NONE, false, false, true, false, false, ""},  // and the pass after it
      {3, 1, NONE, false, false, true, false, false, "AB"},
      {4, 1, NONE, false, false, false, false, false, "B"},  // new content, not realized
      {4, 1, NONE, false, false, true, false, false, "AB"},  // the screen still holds A's last
      {4, 1, NONE, false, false, true, true, false, "AB"},   // the second time over the first
      {4, 1, NONE, false, false, true, false, false, "B"},
      {4, 1, NONE, false, false, true, false, true, "AB"},
      {4, 1, NONE, false, false, true, false, true, "AB"},  // C is never left in the owner's rows
      {4, 1, NONE, false, false, true, false, false, "AB"},
  };
  std::vector<uint8_t> bar(60 * 3200, 0x3C);
  std::vector<std::vector<uint8_t>> shown[2];
  std::string found;
  for (int partial = 0; partial < 2; partial++) {
    fbSetPartialCopies(partial == 1);
    Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
    for (unsigned i = 0; i < fb->size; i++) fb->background[i] = static_cast<uint8_t>(i % 241);
    fbPictureChanged(fb);
    for (const Pass& p : passes) {
      if (p.picture) {
        fbPictureChanged(fb);
        for (unsigned i = 0; i < fb->size; i++) fb->background[i] = static_cast<uint8_t>(i % 239);
      }
      if (p.whole)
        fbSetBack(fb);
      else
        fbSetBackExcept(fb, 420, 480);
      DrawLine(10, 10, 300, 70, 9, 9, 9, fb, 0);
      if (p.over == BEFORE_A) DrawLine(40, 90, 320, 150, 0, 0, 250, fb, 0);
      if (p.over == READ_A) fbPrepareBox(fb, 100, 110, 120, 130);
      std::string inPlace;
      auto part = [&](int slot, uint32_t id, char name, auto draw) {
        if (id == 0) return;
        if (fbPartBegin(fb, slot, id)) {
          inPlace += name;
          return;
        }
        draw(fb, id);
        fbPartEnd(fb, slot);
      };
      part(0, p.a, 'A', drawA);
      if (p.aTwice) part(0, p.a, 'A', drawA);
      part(1, p.b, 'B', drawB);
      if (p.over == AFTER_B) DrawLine(380, 190, 720, 250, 250, 0, 0, fb, 0);
      if (p.c && fbFillDeferred(fb, 420, 480, bar.data(), 7)) part(2, 1, 'C', drawC);
      if (p.realize) fbRealize(fb);
      shown[partial].emplace_back(fb->screen, fb->screen + fb->size);
      if (partial == 1) {
        EXPECT_EQ(inPlace, p.inPlace) << "pass " << shown[1].size() - 1;
      }
      if (p.over == BETWEEN_A) {
        DrawLine(40, 150, 320, 90, 0, 250, 250, fb, 0);
        fbRealize(fb);
      }
    }
    fbFreeOffscreen(fb);
  }
  fbSetPartialCopies(true);
  for (size_t i = 0; i < shown[0].size(); i++) EXPECT_TRUE(shown[0][i] == shown[1][i]) << "pass " << i;
}

TEST(FbInit, SandboxDeviceDepths) {
  struct Case {
    int bpp;
    unsigned bytesPerPixel;  // 0: refused
  } cases[] = {{32, 4}, {16, 2}, {15, 2}, {24, 3}, {8, 1}, {12, 0}};
  for (const Case& c : cases) {
    Sandbox sb;
    SystemProfile p = sandboxProfile(sb.root());
    p.fbBitsPerPixel = c.bpp;
    setProfile(p);
    LogCapture log;
    Framebuffer* fb = fbInit();
    if (c.bytesPerPixel == 0) {
      EXPECT_EQ(fb, nullptr);
      EXPECT_TRUE(log.contains(LogLevel::Err, "Unknown pixel format"));
      continue;
    }
    ASSERT_NE(fb, nullptr) << c.bpp;
    EXPECT_EQ(fb->bytesPerPixel, c.bytesPerPixel);
    EXPECT_EQ(fb->width, 800);
    EXPECT_EQ(fb->lineLength, 800 * c.bytesPerPixel);
    EXPECT_EQ(fb->size, 800u * 480u * static_cast<unsigned>(c.bpp) / 8);
    EXPECT_TRUE(log.contains(LogLevel::Info, "Pixel size =" + std::to_string(c.bytesPerPixel)));
    if (c.bpp == 24) {
      DrawLine(0, 0, 10, 10, 255, 255, 255, fb, 0);
      for (unsigned i = 0; i < fb->size; ++i) ASSERT_EQ(fb->back[i], 0);
    }
    if (c.bpp == 32) {
      // What is realised lands in the device file that the viewer maps.
      DrawHorizontalLine(0, 0, 1, 1, 2, 3, fb, 0);
      fbRealize(fb);
      EXPECT_EQ(sb.readFile("/dev/fb0").substr(0, 4), std::string("\x03\x02\x01\x00", 4));
    }
    fbRelease(fb);
  }
}

TEST(FbInit, MissingDeviceIsReported) {
  Sandbox sb;
  std::remove(sb.path("/dev/fb0").c_str());
  std::string cmd = "mkdir '" + sb.path("/dev/fb0") + "'";  // present but not openable for writing
  ASSERT_EQ(system(cmd.c_str()), 0);
  LogCapture log;
  EXPECT_EQ(fbInit(), nullptr);
  EXPECT_TRUE(log.contains(LogLevel::Err, "Unable to read framebuffer device: /dev/fb0\n"));
}
}  // namespace
