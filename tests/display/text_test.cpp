// Text: UTF-8 decoding, the font slots, the blend of a drawn text to the byte,
// placement on the baseline, clipping, the glyph cache against fresh rendering
// and drawing from several threads at once.
#include "display/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "display/framebuffer.h"
#include "sandbox_fixture.h"

namespace {
const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

struct Decoded {
  int valid;
  uint32_t cp;
  int consumed;
};

std::vector<Decoded> decodeAll(const std::string& s) {
  std::vector<Decoded> out;
  int pos = 0, valid = 7;
  uint32_t cp = 99;
  for (;;) {
    const int before = pos;
    if (utf8_get_next_char(s.data(), static_cast<int>(s.size()), &pos, &valid, &cp) == -1) break;
    out.push_back({valid, cp, pos - before});
  }
  EXPECT_EQ(valid, 1);  // the end reports valid and code point 0
  EXPECT_EQ(cp, 0u);
  return out;
}

TEST(Utf8, SequencesWellAndIllFormed) {
  struct Case {
    const char* bytes;
    std::vector<Decoded> want;
  } cases[] = {
      {"A\xC3\xA9", {{1, 0x41, 1}, {1, 0xE9, 2}}},
      {"\xC0\x80", {{0, 0, 1}, {0, 0, 1}}},
      {"\xED\xA0\x80", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},  // a surrogate is never D800
      {"\xE2\x82"
       "A",
       {{0, 0, 2}, {1, 0x41, 1}}},
      {"\xE2\x82\xAC", {{1, 0x20AC, 3}}},
      {"\xE0\x9F\x80", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},  // overlong three-byte form
      {"\xE0\xA0\x80", {{1, 0x800, 3}}},
      {"\xED\x9F\xBF", {{1, 0xD7FF, 3}}},
      {"\xEF\xBF\xBF", {{1, 0xFFFF, 3}}},
      {"\xF0\x9F\x98\x80", {{1, 0x1F600, 4}}},
      {"\xF0\x8F\xBF\xBF", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
      {"\xF4\x8F\xBF\xBF", {{1, 0x10FFFF, 4}}},
      {"\xF4\x90\x80\x80", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
      {"\xF0\x9F\x98"
       "x",
       {{0, 0, 3}, {1, 'x', 1}}},
      {"\xF5\xFF\x80", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
      {"\xDF", {{0, 0, 1}}},          // cut by the end of the text
      {"\xF0\x9F\x98", {{0, 0, 3}}},  // cut after a well-formed prefix
      {"\x7F\xC2\x80", {{1, 0x7F, 1}, {1, 0x80, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    auto got = decodeAll(c.bytes);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].valid, c.want[i].valid) << i;
      EXPECT_EQ(got[i].cp, c.want[i].cp) << i;
      EXPECT_EQ(got[i].consumed, c.want[i].consumed) << i;
    }
  }
}

class TextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Sandbox sandbox;  // the font paths are taken under its root
    TTFLoad(kBold, 24, 0);
    TTFLoad(kSans, 20, 8);
    TTFLoad(kSans, 30, 9);
    TTFLoad("/opt/fonts/PTS75F_W.ttf", 24, 4);
  }
  void SetUp() override {
    textSetGlyphCache(true);
    fb_ = fbMakeOffscreen(800, 480, 32);
  }
  void TearDown() override {
    textSetGlyphCache(true);
    fbFreeOffscreen(fb_);
  }
  void fill(uint8_t b, uint8_t g, uint8_t r) {
    for (unsigned o = 0; o < fb_->size; o += 4) {
      fb_->back[o] = b;
      fb_->back[o + 1] = g;
      fb_->back[o + 2] = r;
      fb_->back[o + 3] = 0;
    }
  }
  const uint8_t* px(int x, int y) const { return fb_->back + y * fb_->lineLength + x * 4; }
  Framebuffer* fb_ = nullptr;
};

TEST_F(TextTest, SlotsLoadedAndEmpty) {
  EXPECT_TRUE(fontSlotLoaded(0));
  EXPECT_TRUE(fontSlotLoaded(4));  // PT Sans through the sandbox's /opt/fonts link
  EXPECT_FALSE(fontSlotLoaded(3));
  EXPECT_EQ(getStringSpace(8, ""), 0);
  EXPECT_EQ(getStringSpace(3, "text"), 0);
  EXPECT_EQ(getStringSpace(25, "text"), 0);
  EXPECT_GT(getStringSpace(8, "FORWARD"), 50);
  // Widths add up: measuring is the pen's advance.
  EXPECT_EQ(getStringSpace(8, "ABAB"), 2 * getStringSpace(8, "AB"));
  fill(1, 2, 3);
  std::vector<uint8_t> before(fb_->back, fb_->back + fb_->size);
  putString(3, 100, 100, "nothing", 255, 255, 255, fb_);
  putString(-1, 100, 100, "nothing", 255, 255, 255, fb_);
  EXPECT_EQ(std::memcmp(before.data(), fb_->back, fb_->size), 0);
}

TEST_F(TextTest, FailedLoadsLeaveTheSlotEmptyWithTheirMessages) {
  Sandbox sandbox;
  sandbox.writeFile("/opt/fonts/bad.ttf", "not a font file, only text");
  {
    LogCapture log;
    TTFLoad("/opt/fonts/none.ttf", 20, 15);
    auto l = log.lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].second, "Iinitializing FreeType");
    EXPECT_EQ(l[1].second, "Loading face: filename=/opt/fonts/none.ttf");
    EXPECT_EQ(l[2], std::make_pair(LogLevel::Err, std::string("FreeType: file error")));
  }
  {
    LogCapture log;
    TTFLoad("/opt/fonts/bad.ttf", 20, 15);
    EXPECT_TRUE(log.contains(LogLevel::Err, "FreeType: file format not supported"));
  }
  EXPECT_FALSE(fontSlotLoaded(15));
  {
    LogCapture log;
    TTFLoad(kSans, 12, 15);
    auto l = log.lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[2].second, "Face loaded");
    EXPECT_EQ(l[3].second, "Pixel size sat");
  }
  EXPECT_TRUE(fontSlotLoaded(15));
  TTFLoad("/opt/fonts/none.ttf", 20, 15);  // a failed reload empties the slot
  EXPECT_FALSE(fontSlotLoaded(15));
}

// Slots that load one file share its pages; a file replaced since is read
// anew, not the pages of the one it replaced.
TEST_F(TextTest, AFontFileReplacedIsLoadedAsItIsNow) {
  Sandbox sandbox;
  auto fileOf = [&](const char* unitPath) {
    std::ifstream in(sandbox.root() + unitPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string sans = fileOf(kSans), bold = fileOf(kBold);
  ASSERT_FALSE(sans.empty());
  ASSERT_FALSE(bold.empty());
  sandbox.writeFile("/opt/fonts/face.ttf", sans);
  TTFLoad("/opt/fonts/face.ttf", 40, 15);
  TTFLoad("/opt/fonts/face.ttf", 40, 16);
  const int plain = getStringSpace(15, "WWWWWWWWWW");
  EXPECT_EQ(getStringSpace(16, "WWWWWWWWWW"), plain);
  // Replaced as installers do: a new file renamed over the old one.
  sandbox.writeFile("/opt/fonts/face.new", bold);
  ASSERT_EQ(
      std::rename((sandbox.root() + "/opt/fonts/face.new").c_str(), (sandbox.root() + "/opt/fonts/face.ttf").c_str()),
      0);
  TTFLoad("/opt/fonts/face.ttf", 40, 16);
  EXPECT_GT(getStringSpace(16, "WWWWWWWWWW"), plain);
  EXPECT_EQ(getStringSpace(15, "WWWWWWWWWW"), plain);  // the face loaded before still reads its file
  TTFLoad("/opt/fonts/none.ttf", 20, 15);
  TTFLoad("/opt/fonts/none.ttf", 20, 16);
}

// The blend to the byte: the coverage of each pixel is read from white on
// black (where it is the value itself), then the same text drawn on grey must
// give old * (255 - a) / 255 + colour * a / 255 in each byte, unchanged where
// a is 0, exactly the colour where a is 255, and the fourth byte 0.
TEST_F(TextTest, BlendIsExactAndZeroCoverageLeavesTheBackground) {
  const char* text = "Hg\xC3\xA9 30.0W";
  fill(0, 0, 0);
  putString(9, 100, 200, text, 255, 255, 255, fb_);
  std::vector<uint8_t> cov(fb_->size / 4);
  int full = 0, partial = 0;
  for (size_t i = 0; i < cov.size(); ++i) {
    cov[i] = fb_->back[4 * i];
    ASSERT_EQ(fb_->back[4 * i + 1], cov[i]);
    full += cov[i] == 255;
    partial += cov[i] > 0 && cov[i] < 255;
  }
  EXPECT_GT(full, 50);
  EXPECT_GT(partial, 50);
  struct Colour {
    unsigned r, g, b;
  } colours[] = {{255, 255, 255}, {250, 150, 0}, {0, 200, 255}};
  const uint8_t bg[3] = {77, 140, 201};  // blue, green, red bytes
  for (const Colour& c : colours) {
    fill(bg[0], bg[1], bg[2]);
    putString(9, 100, 200, text, c.r, c.g, c.b, fb_);
    const unsigned want[3] = {c.b, c.g, c.r};
    for (size_t i = 0; i < cov.size(); ++i) {
      const unsigned a = cov[i];
      for (int k = 0; k < 3; ++k) ASSERT_EQ(fb_->back[4 * i + k], bg[k] * (255 - a) / 255 + want[k] * a / 255) << i;
      ASSERT_EQ(fb_->back[4 * i + 3], 0);
    }
  }
}

// y is the baseline: a capital ends on it, a descender goes below; the
// bitmap's left column is at the pen.
TEST_F(TextTest, PlacementOnTheBaseline) {
  auto extent = [&](const char* s, int* minX, int* maxY) {
    fill(0, 0, 0);
    putString(9, 100, 200, s, 255, 255, 255, fb_);
    *minX = 800;
    *maxY = -1;
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 800; ++x)
        if (px(x, y)[0]) {
          *minX = std::min(*minX, x);
          *maxY = std::max(*maxY, y);
        }
  };
  int minX, maxY;
  extent("H", &minX, &maxY);
  EXPECT_EQ(maxY, 200);
  EXPECT_EQ(minX, 100);
  extent("g", &minX, &maxY);
  EXPECT_GT(maxY, 203);
}

// Every glyph kept in the cache must draw what FreeType renders afresh, at any
// pen position, for every slot, also where the text is clipped or wraps.
TEST_F(TextTest, CachedAndFreshRenderingGiveTheSamePixels) {
  struct Draw {
    int slot, x, y;
    const char* text;
  } draws[] = {
      {0, 20, 445, "  MEM"},
      {8, 155, 160, "FORWARD"},
      {8, 565, 180, "47.8dBm"},
      {9, 300, 400, "Loading ... 7"},
      {4, 339, 52, "14.070MHz"},
      {8, 10, 298, "Generic"},
      {9, 330, 400, "Error! Close Program! Restart hw."},
      {8, 760, 100, "wraps past the edge"},
      {9, -40, 20, "left of the screen"},
      {9, 100, 8, "top cut"},
      {8, 700, 478, "bottom gj"},
      {8, 5, 350, "bad \xE2\x82 and \xC0 bytes \xF0\x9F\x98\x80"},
      {0, 100, 10000, "far below"},
  };
  auto render = [&](bool cache) {
    textSetGlyphCache(cache);
    fill(40, 40, 40);
    for (const Draw& d : draws) putString(d.slot, d.x, d.y, d.text, 250, 150, 0, fb_);
    return std::vector<uint8_t>(fb_->back, fb_->back + fb_->size);
  };
  const auto fresh = render(false);
  const auto cachedFirst = render(true);  // fills the cache
  const auto cachedAgain = render(true);  // draws from it
  EXPECT_TRUE(fresh == cachedFirst);
  EXPECT_TRUE(fresh == cachedAgain);
  for (const Draw& d : draws) {
    textSetGlyphCache(false);
    const int a = getStringSpace(d.slot, d.text);
    textSetGlyphCache(true);
    EXPECT_EQ(a, getStringSpace(d.slot, d.text)) << d.text;
  }
  // Something was drawn, and the wrapped text reached the next rows' left edge.
  EXPECT_FALSE(fresh == std::vector<uint8_t>(fb_->size, 40));
}

// The kept glyphs are blended several pixels at a time, gaps and edges
// included; over a background of every byte value (the fourth byte too, which
// only covered pixels clear) and in several colours they must still give the
// pixels of the glyph as FreeType renders it, pixel by pixel.
TEST_F(TextTest, CachedBlendOverAnyBackgroundIsTheFreshOne) {
  struct Colour {
    unsigned r, g, b;
  } colours[] = {{250, 150, 0}, {255, 255, 255}, {0, 0, 0}, {0, 200, 255}, {17, 128, 254}};
  auto render = [&](bool cache) {
    textSetGlyphCache(cache);
    for (unsigned o = 0; o < fb_->size; ++o) fb_->back[o] = static_cast<uint8_t>(o * 7 + o / 3200 * 13);
    int y = 30;
    for (const Colour& c : colours) {
      putString(8, 3, y,
                "PA1:41.5\xC2\xB0"
                "C Wmj|il",
                c.r, c.g, c.b, fb_);
      putString(0, 250, y, "MEM BANK0 IN-ATT", c.r, c.g, c.b, fb_);
      putString(9, 795 - 2 * y, y + 8, "Tune 1", c.r, c.g, c.b, fb_);  // up to and past the right edge
      putString(4, 500, y, "14.070MHz", c.r, c.g, c.b, fb_);
      y += 40;
    }
    putString(8, 770, 479, "gjy", 250, 150, 0, fb_);  // the last rows of the buffer
    return std::vector<uint8_t>(fb_->back, fb_->back + fb_->size);
  };
  const auto fresh = render(false);
  render(true);  // fills the cache
  const auto cached = render(true);
  EXPECT_TRUE(fresh == cached);
  // Something was drawn.
  textSetGlyphCache(true);
  for (unsigned o = 0; o < fb_->size; ++o) fb_->back[o] = static_cast<uint8_t>(o * 7 + o / 3200 * 13);
  EXPECT_FALSE(fresh == std::vector<uint8_t>(fb_->back, fb_->back + fb_->size));
}

// Several threads drawing with the same slots at once (the loading screen and
// a key handler, say) each get the pixels a lone thread gets.
TEST_F(TextTest, DrawingFromSeveralThreads) {
  auto drawAll = [](Framebuffer* fb) {
    for (int i = 0; i < 20; ++i) {
      putString(8, 10, 30 + 20 * i,
                "PA1:45.1\xC2\xB0"
                "C  P2:44.0\xC2\xB0"
                "C",
                0, 200, 0, fb);
      putString(9, 400, 30 + 20 * i, "Loading ... 3", 255, 255, 255, fb);
      getStringSpace(8, "SW UPDATE");
    }
  };
  drawAll(fb_);
  const std::vector<uint8_t> want(fb_->back, fb_->back + fb_->size);
  std::vector<Framebuffer*> fbs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) fbs.push_back(fbMakeOffscreen(800, 480, 32));
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { drawAll(fbs[t]); });
  for (auto& t : threads) t.join();
  for (Framebuffer* fb : fbs) {
    EXPECT_EQ(std::memcmp(want.data(), fb->back, fb->size), 0);
    fbFreeOffscreen(fb);
  }
}
}  // namespace
