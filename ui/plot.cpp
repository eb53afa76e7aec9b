// Plot grid of the spectrum views and the operating-frequency text of every
// main view. The geometry globals are set at start-up and by the view choice;
// the grid and the trace are drawn by the monitor loop, which copies the
// spectrum out under serMut first.
#include "ui/plot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "display/framebuffer.h"
#include "display/text.h"
#include "ui/monitor.h"

int SchermoWidth = 800, SchermoHeight = 280;
At<int> divX{16};
int divY = 10;
int borderLeft = 70, borderRight = 40, borderTop = 60, borderBottom = 50;
int xRangeStart = 0;
At<int> xRangeEnd{854};
int r_x = 0, r_y = 0;
int bound_left = 0, bound_right = 0, b_top = 0, b_bottom = 0;

namespace {
constexpr int PLOT_POINTS = 854;

// The trace is 853 short lines a pass, nearly all inside the grid: the same
// pixels as DrawLine (the same Bresenham steps), written straight into the
// back buffer once both ends are known to be on screen.
void traceLine(Framebuffer* fb, int x0, int y0, int x1, int y1, unsigned r, unsigned g, unsigned b) {
  if (fb->bytesPerPixel != 4 || x0 < 0 || x1 < 0 || y0 < 0 || y1 < 0 || x0 >= fb->width || x1 >= fb->width ||
      y0 >= fb->height || y1 >= fb->height) {
    DrawLine(x0, y0, x1, y1, r, g, b, fb, 0);
    return;
  }
  if (x0 == x1 && y0 == y1) return;
  const uint8_t px[4] = {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r), 0};
  uint32_t colour;
  std::memcpy(&colour, px, 4);
  const int dx = x1 > x0 ? x1 - x0 : x0 - x1;
  const int dy = y1 > y0 ? y1 - y0 : y0 - y1;
  const int sx = x1 > x0 ? 4 : -4;
  const int sy = y1 > y0 ? static_cast<int>(fb->lineLength) : -static_cast<int>(fb->lineLength);
  uint8_t* p = fb->back + static_cast<size_t>(y0) * fb->lineLength + static_cast<size_t>(x0) * 4;
  if (dy <= dx) {
    int err = 2 * dy - dx;
    for (int i = 0; i <= dx; ++i) {
      std::memcpy(p, &colour, 4);
      while (err >= 0) {
        p += sy;
        err -= 2 * dx;
      }
      p += sx;
      err += 2 * dy;
    }
  } else {
    int err = 2 * dx - dy;
    for (int i = 0; i <= dy; ++i) {
      std::memcpy(p, &colour, 4);
      while (err >= 0) {
        p += sx;
        err -= 2 * dy;
      }
      p += sy;
      err += 2 * dx;
    }
  }
}
static_assert(sizeof(Works::serSpectrum) / sizeof(float) == PLOT_POINTS);

void deriveBounds() {
  // A division count of 0 (never set) would divide by zero.
  const int dx = divX.load() > 0 ? divX.load() : 16;
  const int dy = divY > 0 ? divY : 10;
  r_x = (SchermoWidth - borderLeft - borderRight) / dx;
  r_y = (SchermoHeight - borderTop - borderBottom) / dy;
  bound_left = borderLeft;
  bound_right = r_x * dx + borderLeft;
  b_top = borderTop;
  b_bottom = r_y * dy + borderTop;
}
}  // namespace

void InitGrid() {
  SchermoWidth = 800;
  SchermoHeight = 280;
  divX = 16;
  divY = 10;
  borderLeft = 70;
  borderRight = 40;
  borderTop = 60;
  borderBottom = 50;
  xRangeStart = 0;
  xRangeEnd = 854;
  deriveBounds();
}

void CalculatePoint(double bottom, double top, int index, double value, float* x, float* y) {
  const int end = xRangeEnd.load();
  const double span = end != xRangeStart ? static_cast<double>(end - xRangeStart) : 1.0;
  const double px = bound_left + (index - xRangeStart) / span * (bound_right - borderLeft);
  double py = top != bottom ? b_bottom - (value - bottom) / (top - bottom) * (b_bottom - borderTop) : b_bottom;
  if (py < borderTop) py = borderTop;
  if (py > b_bottom) py = b_bottom;
  *x = static_cast<float>(px);
  *y = static_cast<float>(py);
}

void PlotLine(Framebuffer* fb, int x0, int y0, int x1, int y1, unsigned r, unsigned g, unsigned b) {
  traceLine(fb, x0, y0, x1, y1, r, g, b);
}

void FreqText(int32_t hz, char* out, int size) {
  if (hz <= 0)
    snprintf(out, static_cast<size_t>(size), "%s", "");
  else if (hz < 1000)
    snprintf(out, static_cast<size_t>(size), "%.00fHz", static_cast<double>(hz));
  else if (hz < 1000000)
    snprintf(out, static_cast<size_t>(size), "%.03fkHz", hz / 1000.0);
  else
    snprintf(out, static_cast<size_t>(size), "%.03fMHz", hz / 1000000.0);
}

void DrawFreq(Works* w) {
  const int32_t f = w->freqHz.load();
  if (f <= 0) return;
  char text[32];
  FreqText(f, text, sizeof text);
  const int x = (bound_right - bound_left) / 2 + bound_left - 75;
  const int y = b_top - r_y / 2;
  const int view = w->viewType.load();
  if (view == 4 || view == 5)
    putStringRun(4, x, y, text, 250, 150, 0, w->fb);
  else
    putStringRun(4, x, y, text, 0, 0, 0, w->fb);
}

namespace {
// The dB-per-division setting of 0 would put every line on one value (and
// divide by zero in CalculatePoint).
int pointDivOf(Works* w) { return std::max(1, w->pointDivPlot.load()); }
}  // namespace

void GridValueRange(Works* w, double* bottom, double* top) {
  const int pointDiv = pointDivOf(w);
  *bottom = w->refLevelPlot.load() - w->refPosPlot.load() * pointDiv;
  *top = *bottom + pointDiv * divY;
}

void DrawGrid(Works* w) {
  if (w->overlayFlags.load() != 0) return;
  Framebuffer* fb = w->fb;
  deriveBounds();
  const int pointDiv = pointDivOf(w);
  double bottom, top;
  GridValueRange(w, &bottom, &top);
  char text[24];

  putStringRun(8, bound_left - 35, b_top - r_y, "dBm", 180, 180, 180, fb);
  for (int i = 0; i <= divY; i++) {
    const int y = b_top + i * r_y;
    DrawHorizontalLine(bound_left, y, bound_right, 120, 120, 120, fb, 0);
    snprintf(text, sizeof text, "%d", static_cast<int>(top) - pointDiv * i);
    putStringRun(6, bound_left - 35, y, text, 180, 180, 180, fb);
  }
  const int dx = divX.load();
  const int span = w->plotSpanHz.load();
  for (int i = 0; i <= dx; i++) {
    const int x = bound_left + i * r_x;
    traceLine(fb, x, b_top, x, b_bottom, 120, 120, 120);
    const int o = 10 * i - span / 2000;
    if (o == 0) {
      putStringRun(6, x, b_bottom + 13, "0", 180, 180, 180, fb);
    } else {
      snprintf(text, sizeof text, o < 0 ? "%d" : "+%d", o);
      putStringRun(6, x - 10, b_bottom + 13, text, 180, 180, 180, fb);
    }
  }

  float s[PLOT_POINTS];
  {
    std::lock_guard<std::mutex> l(*w->serMut);
    std::memcpy(s, w->serSpectrum, sizeof s);
  }
  const double offset = w->offsetPlot.load();
  const int end = xRangeEnd.load();
  const int shift = dx == 16 ? 0 : 213;
  // Each point is mapped once: the end of one segment is the start of the next.
  float x0 = 0, y0 = 0;
  if (end > 1) CalculatePoint(bottom, top, 0, s[shift] + offset, &x0, &y0);
  for (int i = 0; i < end - 1 && i + shift + 1 < PLOT_POINTS; i++) {
    float x1, y1;
    CalculatePoint(bottom, top, i + 1, s[i + shift + 1] + offset, &x1, &y1);
    traceLine(fb, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1), 255, 255,
              255);
    x0 = x1;
    y0 = y1;
  }
  DrawFreq(w);
}
