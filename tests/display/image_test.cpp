// The background picture loader: what it refuses (with which message, leaving
// the buffer as it was), where a smaller picture lands, and the pictures the
// build makes.
#include "display/image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "display/framebuffer.h"
#include "png_writer.h"
#include "sandbox_fixture.h"

namespace {
// Computes the CRC-32 that PNG chunks carry over n bytes of s starting at from: the register
// starts at all ones and the result is complemented. The caller must keep from + n within the
// string, since nothing here checks it.
uint32_t crc32(const std::string& s, size_t from, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < from + n; ++i) {
    c ^= static_cast<uint8_t>(s[i]);
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// getPng is given a bare name and finds the file in the working directory, so each test runs
// inside the sandbox's picture directory. The background is filled with 0xAB and the back buffer
// with 0xCD, so a test can tell which of the two was written.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null buffer getcwd allocates the string itself, hence the free once it is copied.
    char* cwd = getcwd(nullptr, 0);
    oldDir_ = cwd;
    free(cwd);
    dir_ = sandbox_.path("/opt/ZemLum");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    fb_ = fbMakeOffscreen(800, 480, 32);
    w_->fb = fb_;
    std::memset(fb_->background, 0xAB, fb_->size);
    std::memset(fb_->back, 0xCD, fb_->size);
  }
  void TearDown() override {
    // w_ outlives this call, so it lets go of the screen before the screen is freed.
    w_->fb = nullptr;
    fbFreeOffscreen(fb_);
    // The working directory belongs to the whole process; without this, later tests would start in
    // this test's directory.
    EXPECT_EQ(chdir(oldDir_.c_str()), 0);
  }
  void put(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a loader opens it.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  bool backgroundIs(uint8_t v) const {
    for (unsigned i = 0; i < fb_->size; ++i)
      if (fb_->background[i] != v) return false;
    return true;
  }

  Sandbox sandbox_;
  TestWorks w_;
  Framebuffer* fb_ = nullptr;
  std::string dir_, oldDir_;
};

TEST_F(ImageTest, RefusedFilesLeaveTheBufferWithTheirMessage) {
  // Source of the cut files: 5 bytes end inside the 8-byte signature, 20 bytes end inside the
  // header chunk just after the width, and dropping the last 20 removes the 12-byte end chunk plus
  // 8 bytes of the chunk before it.
  const std::string good = solidPng(20, 10);
  struct Case {
    const char* name;
    std::string bytes;
    bool write;
    // The number before "pixels" is the bit depth: "deep" has the accepted colour type 6 and is
    // refused for its depth of 16 alone.
    const char* message;
  } cases[] = {
      {"wide", solidPng(801, 480), true, "wide.png image has 801 cols not 800"},
      {"tall", solidPng(800, 481), true, "tall.png image has 481 rows not 480"},
      {"rgb", solidPng(20, 10, PNG_COLOR_TYPE_RGB), true, "rgb.png image has 8 pixels not 4 or color_type is 2 not 6"},
      {"deep", solidPng(20, 10, PNG_COLOR_TYPE_RGBA, 16), true,
       "deep.png image has 16 pixels not 4 or color_type is 6 not 6"},
      {"missing", "", false, "missing.png image could not be opened"},
      {"text", "this is not a picture at all", true, "text.png image is not a PNG file"},
      {"short", good.substr(0, 5), true, "short.png image is not a PNG file"},
      {"cuthead", good.substr(0, 20), true, "cuthead.png error during init_io"},
      {"cutdata", good.substr(0, good.size() - 20), true, "cutdata.png error during reading image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.write) put(std::string(c.name) + ".png", c.bytes);
    LogCapture log;
    w_->imageName.set(c.name);
    getPng(w_.w, 1);
    EXPECT_TRUE(log.contains(LogLevel::Err, c.message));
    // A refusal logs its one message and nothing after it.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(backgroundIs(0xAB));
  }
}

TEST_F(ImageTest, SmallerPictureCoversTheTopLeftOnlyAndIgnoresAlpha) {
  // Column 0 is fully transparent and the others half so; blending would change the colours.
  // Stored order is blue, green, red, 0, so pixel (2,1) must read 30, 21, 12, 0.
  put("small.png", encodePng(3, 2, PNG_COLOR_TYPE_RGBA, 8, [](int x, int y) {
        return std::vector<png_byte>{static_cast<png_byte>(10 + x), static_cast<png_byte>(20 + y), 30,
                                     static_cast<png_byte>(x == 0 ? 0 : 128)};
      }));
  LogCapture log;
  w_->imageName.set("small");
  getPng(w_.w, 1);
  EXPECT_TRUE(log.lines().empty());
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 800; ++x) {
      const uint8_t* p = fb_->background + y * fb_->lineLength + x * 4;
      if (x < 3 && y < 2) {
        ASSERT_EQ(p[0], 30);
        ASSERT_EQ(p[1], 20 + y);
        ASSERT_EQ(p[2], 10 + x);
        ASSERT_EQ(p[3], 0);
      } else {
        ASSERT_EQ(p[0], 0xAB) << x << "," << y;
        ASSERT_EQ(p[3], 0xAB);
      }
    }
  // The back buffer was not the target.
  EXPECT_EQ(fb_->back[0], 0xCD);
}

TEST_F(ImageTest, ToTheBackBufferThenShown) {
  put("full.png", solidPng(800, 480));
  w_->imageName.set("full");
  getPng(w_.w, 0);
  EXPECT_TRUE(backgroundIs(0xAB));
  EXPECT_EQ(std::memcmp(fb_->back, fb_->screen, fb_->size), 0);
  // The bottom right pixel in buffer order, which shows that the picture reached the very end of
  // the screen.
  const uint8_t want[4] = {30, 20, 10, 0};
  EXPECT_EQ(std::memcmp(fb_->screen + 479 * fb_->lineLength + 799 * 4, want, 4), 0);
}

// Mutated files on a screen whose buffers are exactly as large as the picture
// may fill: a write past them is caught by the address sanitizer build, and a
// refused file must leave the target as it was.
TEST(ImageFuzz, MutatedPicturesNeverWriteOutsideOrHalfway) {
  const std::string good = encodePng(24, 16, PNG_COLOR_TYPE_RGBA, 8, [](int x, int y) {
    return std::vector<png_byte>{static_cast<png_byte>(x * 9), static_cast<png_byte>(y * 13),
                                 static_cast<png_byte>(x ^ y), 255};
  });
  // The fixed seed gives the same 3000 files on every run, so a reported case number can be
  // reproduced.
  std::mt19937 rng(12345);
  Framebuffer* fb = fbMakeOffscreen(24, 16, 32);
  std::vector<uint8_t> before(fb->size);
  int loaded = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = good;
    const int kind = static_cast<int>(rng() % 4);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % bytes.size();
      if (kind == 0) bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
      if (kind == 1) bytes[at] = static_cast<char>(rng());
      // At least the 8 signature bytes stay, so a cut file gets past the signature check, and the
      // size never becomes 0 for the modulo above.
      if (kind == 2) bytes.resize(at < 8 ? 8 : at);
      // Offsets 16 to 28 are the header's 13 data bytes, from width to interlace method. 0xFF
      // makes huge sizes, while values below 32 often stay plausible.
      if (kind == 3) bytes[16 + rng() % 13] = static_cast<char>(rng() % 3 == 0 ? 0xFF : rng() % 32);
    }
    if (kind == 3) {
      // A header with other sizes or formats but a correct checksum gets past libpng's CRC check.
      const uint32_t c = crc32(bytes, 12, 17);
      // The checksum covers the chunk's type and data, 4 + 13 bytes from offset 12, and is stored
      // after them at 29 to 32, high byte first.
      for (int k = 0; k < 4; ++k) bytes[29 + k] = static_cast<char>(c >> (24 - 8 * k));
    }
    for (auto& b : before) b = static_cast<uint8_t>(rng());
    std::memcpy(fb->background, before.data(), fb->size);
    // The stream reads straight from the string's storage, so bytes must not be resized before
    // fclose.
    FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(f, nullptr);
    LogCapture log;
    const bool ok = pngLoadStream(f, "fuzz.png", fb, fb->background);
    std::fclose(f);
    if (ok) {
      ++loaded;
    } else {
      ++refused;
      ASSERT_EQ(std::memcmp(before.data(), fb->background, fb->size), 0) << "case " << i;
      ASSERT_FALSE(log.lines().empty());
    }
  }
  fbFreeOffscreen(fb);
  // Both outcomes must occur, otherwise one branch above would have checked nothing.
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
}

TEST(BuiltPictures, EachIs800x480RgbaAndLoads) {
  const std::string dir = std::string(ZEM_BINARY_DIR) + "/assets";
  char* cwd = getcwd(nullptr, 0);
  const std::string old = cwd;
  free(cwd);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  TestWorks w;
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  w->fb = fb;
  for (const char* name : {"start", "start120", "status", "statusB", "img1", "img1b", "img3", "img3b", "m5a"}) {
    SCOPED_TRACE(name);
    std::ifstream f(dir + "/" + name + ".png", std::ios::binary);
    ASSERT_TRUE(f.good());
    unsigned char head[26];
    f.read(reinterpret_cast<char*>(head), sizeof head);
    // PNG header numbers are big-endian: 800 is stored as 0, 0, 3, 32, and 3 * 256 + 32 = 800.
    auto be32 = [&](int o) { return head[o] << 24 | head[o + 1] << 16 | head[o + 2] << 8 | head[o + 3]; };
    EXPECT_EQ(be32(16), 800);
    EXPECT_EQ(be32(20), 480);
    EXPECT_EQ(head[24], 8);
    EXPECT_EQ(head[25], 6);
    // A non-zero fill, so a pixel the loader skipped keeps 0xAB in its fourth byte and fails the
    // check below.
    std::memset(fb->background, 0xAB, fb->size);
    LogCapture log;
    w->imageName.set(name);
    getPng(w.w, 1);
    EXPECT_TRUE(log.lines().empty());
    // Every pixel was written (the fourth byte of each is 0 now).
    bool all = true;
    for (unsigned i = 3; i < fb->size; i += 4) all = all && fb->background[i] == 0;
    EXPECT_TRUE(all);
  }
  w->fb = nullptr;
  fbFreeOffscreen(fb);
  EXPECT_EQ(chdir(old.c_str()), 0);
}
}  // namespace
