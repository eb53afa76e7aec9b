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
  for (int i = 0; i < 854; i++) w->plotSpectrum[i] = i >= 213 && i <= 639 ? -500.0f : 0.0f;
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
  for (int i = 0; i < 854; i++) w->plotSpectrum[i] = -500.0f;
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
