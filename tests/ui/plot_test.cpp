// Plot grid: the frequency text, the mapping of spectrum points with its
// limits, the value range of the grid lines, and which points the trace of
// each view takes, by pixels.
#include "ui/plot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/framebuffer.h"
#include "sandbox_fixture.h"

namespace {
TEST(Plot, FrequencyTexts) {
  const struct {
    int hz;
    const char* text;
  } cases[] = {{14070000, "14.070MHz"},
               {999999, "999.999kHz"},
               {1000, "1.000kHz"},
               {500, "500Hz"},
               {1000000, "1.000MHz"},
               {0, ""},
               {-5, ""}};
  for (const auto& c : cases) {
    char text[32];
    FreqText(c.hz, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.hz;
  }
}

TEST(Plot, GeometryPointsAndValueRange) {
  InitGrid();
  EXPECT_EQ(r_x, 43);
  EXPECT_EQ(r_y, 17);
  EXPECT_EQ(bound_left, 70);
  EXPECT_EQ(bound_right, 758);
  EXPECT_EQ(b_top, 60);
  EXPECT_EQ(b_bottom, 230);

  TestWorks w;
  w->refLevelPlot = -30;
  w->refPosPlot = 10;
  w->pointDivPlot = 10;
  double bottom, top;
  GridValueRange(w.w, &bottom, &top);
  EXPECT_EQ(bottom, -130);
  EXPECT_EQ(top, -30);
  // "Point Div" 0 counts as 1 dB per division.
  w->pointDivPlot = 0;
  GridValueRange(w.w, &bottom, &top);
  EXPECT_EQ(bottom, -40);
  EXPECT_EQ(top, -30);

  float x, y;
  CalculatePoint(-130, -30, 0, -80, &x, &y);
  EXPECT_FLOAT_EQ(x, 70);
  EXPECT_FLOAT_EQ(y, 145);
  CalculatePoint(-130, -30, 854, 0, &x, &y);  // above the top: on the top line
  EXPECT_FLOAT_EQ(x, 758);
  EXPECT_FLOAT_EQ(y, 60);
  CalculatePoint(-130, -30, 427, -200, &x, &y);  // below the bottom: on the bottom line
  EXPECT_FLOAT_EQ(x, 414);
  EXPECT_FLOAT_EQ(y, 230);
}

// Whether any pixel of the grid area strictly above the bottom line is white.
bool whiteAboveBottom(Framebuffer* fb) {
  for (int y = b_top; y < b_bottom; y++)
    for (int x = bound_left; x <= bound_right; x++) {
      const uint8_t* p = fb->back + y * fb->lineLength + x * 4;
      if (p[0] == 255 && p[1] == 255 && p[2] == 255) return true;
    }
  return false;
}

TEST(Plot, TraceOfViewFiveIsTheCentralHalf) {
  TestWorks w;
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  w->fb = fb;
  w->refLevelPlot = 0;
  w->refPosPlot = 10;
  w->pointDivPlot = 10;
  // Strong outside points 213-639, floor inside.
  for (int i = 0; i < 854; i++) w->serSpectrum[i] = i >= 213 && i <= 639 ? -500.0f : 0.0f;
  InitGrid();

  divX = 8;
  xRangeEnd = 427;
  w->plotSpanHz = 80000;
  memset(fb->back, 0, fb->size);
  DrawGrid(w.w);
  EXPECT_FALSE(whiteAboveBottom(fb));

  divX = 16;
  xRangeEnd = 854;
  w->plotSpanHz = 160000;
  memset(fb->back, 0, fb->size);
  DrawGrid(w.w);
  EXPECT_TRUE(whiteAboveBottom(fb));

  // The offset setting lifts every point.
  for (int i = 0; i < 854; i++) w->serSpectrum[i] = -500.0f;
  memset(fb->back, 0, fb->size);
  DrawGrid(w.w);
  EXPECT_FALSE(whiteAboveBottom(fb));
  w->offsetPlot = 450;
  memset(fb->back, 0, fb->size);
  DrawGrid(w.w);
  EXPECT_TRUE(whiteAboveBottom(fb));

  // Nothing at all under an overlay page.
  w->overlayFlags = 0x04;
  memset(fb->back, 0, fb->size);
  DrawGrid(w.w);
  bool any = false;
  for (unsigned i = 0; i < fb->size; i++) any |= fb->back[i] != 0;
  EXPECT_FALSE(any);
  fbFreeOffscreen(fb);
}
}  // namespace

namespace {
// The plain stepping loop, a pixel at a time with its bounds check: what
// the line drawing must match wherever it takes a quicker way.
void referenceLine(Framebuffer* fb, int x0, int y0, int x1, int y1) {
  if (x0 == x1 && y0 == y1) return;
  const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
  auto plot = [&](int x, int y) {
    const int64_t o = int64_t{y} * fb->lineLength + int64_t{x} * 4;
    if (o >= 0 && o <= int64_t{fb->size} - 4) {
      const uint8_t px[4] = {255, 255, 255, 0};
      memcpy(fb->back + o, px, 4);
    }
  };
  int x = x0, y = y0;
  const bool flat = dy <= dx;
  int err = flat ? 2 * dy - dx : 2 * dx - dy;
  for (int i = 0; i <= (flat ? dx : dy); ++i) {
    plot(x, y);
    while (err >= 0) {
      if (flat) {
        y += sy;
        err -= 2 * dx;
      } else {
        x += sx;
        err -= 2 * dy;
      }
    }
    if (flat) {
      x += sx;
      err += 2 * dy;
    } else {
      y += sy;
      err += 2 * dx;
    }
  }
}

TEST(Plot, TraceIsThePointsOfCalculatePointJoined) {
  TestWorks w;
  Framebuffer* a = fbMakeOffscreen(800, 480, 32);
  Framebuffer* b = fbMakeOffscreen(800, 480, 32);
  w->fb = b;
  w->refLevelPlot = -30;
  w->refPosPlot = 10;
  w->pointDivPlot = 10;
  w->offsetPlot = 3;
  for (int i = 0; i < 854; i++) w->serSpectrum[i] = -125.0f + 0.37f * static_cast<float>((i * 7919) % 271);
  InitGrid();
  // Both views, and the first again: the columns kept for one view must not
  // serve the other.
  const struct {
    int div, end, span, shift;
  } views[] = {{16, 854, 160000, 0}, {8, 427, 80000, 213}, {16, 854, 160000, 0}};
  for (const auto& v : views) {
    divX = v.div;
    xRangeEnd = v.end;
    w->plotSpanHz = v.span;
    memset(b->back, 0, b->size);
    DrawGrid(w.w);
    double bottom, top;
    GridValueRange(w.w, &bottom, &top);
    memset(a->back, 0, a->size);
    int px = 0, py = 0;
    for (int i = 0; i < v.end; i++) {
      float x, y;
      CalculatePoint(bottom, top, i, w->serSpectrum[i + v.shift] + 3.0, &x, &y);
      if (i > 0) referenceLine(a, px, py, static_cast<int>(x), static_cast<int>(y));
      px = static_cast<int>(x);
      py = static_cast<int>(y);
    }
    // The trace is the only white in the grid's box.
    int differ = 0;
    for (int y = b_top; y <= b_bottom; y++)
      for (int x = bound_left; x <= bound_right; x++) {
        const uint8_t* p = a->back + y * a->lineLength + x * 4;
        const uint8_t* q = b->back + y * b->lineLength + x * 4;
        differ += (p[0] == 255 && p[1] == 255 && p[2] == 255) != (q[0] == 255 && q[1] == 255 && q[2] == 255);
      }
    EXPECT_EQ(differ, 0) << "view with " << v.div << " divisions";
  }
  InitGrid();
  fbFreeOffscreen(a);
  fbFreeOffscreen(b);
}

TEST(Plot, LinesHaveTheReferencePixels) {
  Framebuffer* a = fbMakeOffscreen(800, 480, 32);
  Framebuffer* b = fbMakeOffscreen(800, 480, 32);
  auto same = [&](int x0, int y0, int x1, int y1) {
    memset(a->back, 0x33, a->size);
    memset(b->back, 0x33, b->size);
    referenceLine(a, x0, y0, x1, y1);
    PlotLine(b, x0, y0, x1, y1, 255, 255, 255);
    return memcmp(a->back, b->back, a->size) == 0;
  };
  // Every slope from a centre, both axes major, minor steps 0, 1 and more.
  for (int dx = -41; dx <= 41; dx++)
    for (int dy = -41; dy <= 41; dy++) EXPECT_TRUE(same(400, 240, 400 + dx, 240 + dy)) << dx << "," << dy;
  // Long lines, a point, and lines leaving the screen (drawn the slow way).
  const int ends[][4] = {{10, 10, 10, 200},    {10, 200, 10, 10},   {5, 5, 795, 475},   {795, 5, 5, 475},
                         {300, 60, 301, 230},  {300, 230, 302, 61}, {50, 50, 50, 50},   {-5, 10, 20, 30},
                         {790, 470, 810, 490}, {0, 0, 799, 479},    {400, 0, 401, 479}, {700, 300, 900, 310}};
  for (const auto& e : ends)
    EXPECT_TRUE(same(e[0], e[1], e[2], e[3])) << e[0] << "," << e[1] << " " << e[2] << "," << e[3];

  // A noisy trace across the grid as one polyline, with repeated points; then
  // the same with one point off the screen.
  std::vector<int> xs, ys;
  unsigned seed = 7;
  for (int x = 70; x < 758; x++) {
    seed = seed * 1103515245u + 12345u;
    xs.push_back(x);
    ys.push_back(60 + static_cast<int>((seed >> 16) % 171));
    if (seed % 5 == 0) {
      xs.push_back(x);
      ys.push_back(ys.back());
    }
  }
  for (int offScreen : {0, 1}) {
    if (offScreen) ys[300] = -40;
    memset(a->back, 0, a->size);
    memset(b->back, 0, b->size);
    for (size_t i = 1; i < xs.size(); i++) referenceLine(a, xs[i - 1], ys[i - 1], xs[i], ys[i]);
    DrawPolyline(xs.data(), ys.data(), static_cast<int>(xs.size()), 255, 255, 255, b);
    EXPECT_EQ(memcmp(a->back, b->back, a->size), 0) << "off screen " << offScreen;
  }
  fbFreeOffscreen(a);
  fbFreeOffscreen(b);
}
}  // namespace
