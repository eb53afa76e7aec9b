// Horizontal runs against a pixel-by-pixel reference: the end pixel is not
// drawn, pixels outside the buffer are cut, an x past the right edge wraps
// into the next row, and both pixel formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "display/framebuffer.h"

namespace {
void reference(std::vector<uint8_t>& buf, const Framebuffer* fb, int x0, int y, int x1, unsigned r, unsigned g,
               unsigned b) {
  const int64_t bpp = fb->bytesPerPixel;
  for (int x = x0; x < x1; ++x) {
    const int64_t o = static_cast<int64_t>(y) * fb->lineLength + x * bpp;
    if (o < 0 || o > static_cast<int64_t>(fb->size) - bpp) continue;
    if (bpp == 4) {
      buf[o] = static_cast<uint8_t>(b);
      buf[o + 1] = static_cast<uint8_t>(g);
      buf[o + 2] = static_cast<uint8_t>(r);
      buf[o + 3] = 0;
    } else {
      buf[o] = static_cast<uint8_t>((((g & 0xFF) >> 2) & 7) << 5 | ((b & 0xFF) >> 3));
      buf[o + 1] = static_cast<uint8_t>((r & 0xF8) | ((g & 0xFF) >> 5));
    }
  }
}

TEST(HorizontalLine, MatchesThePixelByPixelRule) {
  struct Run {
    int x0, y, x1;
  } runs[] = {{10, 5, 10}, {10, 5, 11},    {0, 0, 40},  {30, 3, 45}, {-5, 2, 3},  {0, -1, 40},  {35, 23, 60},
              {0, 24, 10}, {-100, 1, 200}, {20, 10, 5}, {0, 23, 40}, {-5, 24, 3}, {-30, 30, 50}};
  for (int bits : {32, 16}) {
    Framebuffer* fb = fbMakeOffscreen(40, 24, bits);
    for (const Run& r : runs) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << r.x0 << "," << r.y << "," << r.x1);
      std::memset(fb->back, 0x11, fb->size);
      std::vector<uint8_t> want(fb->back, fb->back + fb->size);
      reference(want, fb, r.x0, r.y, r.x1, 250, 150, 7);
      DrawHorizontalLine(r.x0, r.y, r.x1, 250, 150, 7, fb, 0);
      EXPECT_EQ(std::memcmp(want.data(), fb->back, fb->size), 0);
    }
    fbFreeOffscreen(fb);
  }
}
}  // namespace

namespace {
// A row's marks are the tiles the general box marking gives that row, at
// every boundary of tiles and of tile words, on an 800-pixel row (seven
// words of tiles) and on a narrow one.
TEST(HorizontalLine, RowMarksAreTheBoxMarksOfThatRow) {
  for (int width : {800, 40}) {
    Framebuffer* fb = fbMakeOffscreen(width, 24, 32);
    fbSetBack(fb);
    std::vector<int> xs = {0, 1, 3, 4, 5, 127, 128, 129, 255, 256, 400, 511, 512, 639, 640, 767, 768, 796, 799};
    xs.erase(std::remove_if(xs.begin(), xs.end(), [width](int x) { return x >= width; }), xs.end());
    for (int x0 : xs)
      for (int x1 : xs) {
        if (x1 < x0) continue;
        SCOPED_TRACE(testing::Message() << width << ": " << x0 << "-" << x1);
        std::fill(fb->damage.begin(), fb->damage.end(), 0u);
        fbMarkTiles(fb, x0, 9, x1, 9);
        const std::vector<uint32_t> want = fb->damage;
        std::fill(fb->damage.begin(), fb->damage.end(), 0u);
        fbMarkRow(fb, x0, x1, 9);
        EXPECT_EQ(fb->damage, want);
      }
    fbFreeOffscreen(fb);
  }
}
}  // namespace
