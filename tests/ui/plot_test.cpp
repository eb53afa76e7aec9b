// Plot grid: the frequency text, the mapping of spectrum points with its
// limits, the value range of the grid lines, and which points the trace of
// each view takes, by pixels.
#include "ui/plot.h"

#include <gtest/gtest.h>

#include <cstring>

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
TEST(Plot, TraceLinesHaveTheSamePixelsAsDrawLine) {
  Framebuffer* a = fbMakeOffscreen(800, 480, 32);
  Framebuffer* b = fbMakeOffscreen(800, 480, 32);
  // Every direction and slope, steep and flat, a point, and lines leaving the screen.
  const int ends[][4] = {{100, 100, 101, 160}, {100, 100, 99, 40},  {100, 100, 160, 101}, {100, 100, 40, 99},
                         {10, 10, 10, 200},    {10, 200, 10, 10},   {5, 5, 795, 475},     {795, 5, 5, 475},
                         {300, 60, 301, 230},  {300, 230, 302, 61}, {50, 50, 50, 50},     {-5, 10, 20, 30},
                         {790, 470, 810, 490}, {0, 0, 799, 479},    {400, 0, 401, 479}};
  for (const auto& e : ends) {
    memset(a->back, 0x33, a->size);
    memset(b->back, 0x33, b->size);
    DrawLine(e[0], e[1], e[2], e[3], 255, 255, 255, a, 0);
    PlotLine(b, e[0], e[1], e[2], e[3], 255, 255, 255);
    EXPECT_EQ(memcmp(a->back, b->back, a->size), 0) << e[0] << "," << e[1] << " " << e[2] << "," << e[3];
  }
  // A noisy trace across the grid, segment after segment.
  memset(a->back, 0, a->size);
  memset(b->back, 0, b->size);
  unsigned seed = 7;
  int y = 150;
  for (int x = 70; x < 758; x++) {
    seed = seed * 1103515245u + 12345u;
    const int next = 60 + static_cast<int>((seed >> 16) % 171);
    DrawLine(x, y, x + (seed & 1), next, 255, 255, 255, a, 0);
    PlotLine(b, x, y, x + (seed & 1), next, 255, 255, 255);
    y = next;
  }
  EXPECT_EQ(memcmp(a->back, b->back, a->size), 0);
  fbFreeOffscreen(a);
  fbFreeOffscreen(b);
}
}  // namespace
