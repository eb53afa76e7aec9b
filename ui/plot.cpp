// Plot grid of the spectrum views and the operating-frequency text of every
// main view. The geometry globals are set at start-up and by the view choice;
// the grid and the trace are drawn by the monitor loop, which copies the
// spectrum out under serMut first.
#include "ui/plot.h"

#include <algorithm>
#include <cstdint>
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

namespace {
// The mapping of CalculatePoint with what is the same for every point worked
// out once: the trace maps 854 points a pass. One expression for both, so
// both give the same floats.
struct PointMap {
  double left, span, width, bottom, range, low, height, high;
  int start;
  bool flat;
};

PointMap pointMap(double bottom, double top) {
  const int end = xRangeEnd.load();
  PointMap m{};
  m.left = bound_left;
  m.span = end != xRangeStart ? static_cast<double>(end - xRangeStart) : 1.0;
  m.width = bound_right - borderLeft;
  m.bottom = bottom;
  m.range = top - bottom;
  m.low = b_bottom;
  m.height = b_bottom - borderTop;
  m.high = borderTop;
  m.start = xRangeStart;
  m.flat = top == bottom;
  return m;
}

inline float mapX(const PointMap& m, int index) {
  const double px = m.left + (index - m.start) / m.span * m.width;
  return static_cast<float>(px);
}

inline float mapY(const PointMap& m, double value) {
  double py = !m.flat ? m.low - (value - m.bottom) / m.range * m.height : m.low;
  if (py < m.high) py = m.high;
  if (py > m.low) py = m.low;
  return static_cast<float>(py);
}

inline void mapPoint(const PointMap& m, int index, double value, float* x, float* y) {
  *x = mapX(m, index);
  *y = mapY(m, value);
}
}  // namespace

void CalculatePoint(double bottom, double top, int index, double value, float* x, float* y) {
  mapPoint(pointMap(bottom, top), index, value, x, y);
}

void PlotLine(Framebuffer* fb, int x0, int y0, int x1, int y1, unsigned r, unsigned g, unsigned b) {
  DrawLine(x0, y0, x1, y1, r, g, b, fb, 0);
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

bool FreqLabelOf(Works* w, FreqLabel* out) {
  const int32_t f = w->freqHz.load();
  if (f <= 0) return false;
  FreqText(f, out->text, sizeof out->text);
  out->x = (bound_right - bound_left) / 2 + bound_left - 75;
  out->y = b_top - r_y / 2;
  const int view = w->viewType.load();
  const bool grid = view == 4 || view == 5;
  out->r = grid ? 250 : 0;
  out->g = grid ? 150 : 0;
  out->b = 0;
  return true;
}

void DrawFreqLabel(Framebuffer* fb, const FreqLabel& l) { putStringRun(4, l.x, l.y, l.text, l.r, l.g, l.b, fb); }

void DrawFreq(Works* w) {
  FreqLabel l;
  if (FreqLabelOf(w, &l)) DrawFreqLabel(w->fb, l);
}

namespace {
// The dB-per-division setting of 0 would put every line on one value (and
// divide by zero in CalculatePoint).
int pointDivOf(Works* w) { return std::max(1, w->pointDivPlot.load()); }

// "%d", or "%+d" with plus: the grid's 28 labels each pass, without the cost
// of the formatted print.
void intText(int v, bool plus, char* out) {
  char digits[12];
  int n = 0;
  uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0)
    *out++ = '-';
  else if (plus)
    *out++ = '+';
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}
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
    intText(static_cast<int>(top) - pointDiv * i, false, text);
    putStringRun(6, bound_left - 35, y, text, 180, 180, 180, fb);
  }
  const int dx = divX.load();
  const int span = w->plotSpanHz.load();
  for (int i = 0; i <= dx; i++) {
    const int x = bound_left + i * r_x;
    DrawLine(x, b_top, x, b_bottom, 120, 120, 120, fb, 0);
    const int o = 10 * i - span / 2000;
    if (o == 0) {
      putStringRun(6, x, b_bottom + 13, "0", 180, 180, 180, fb);
    } else {
      intText(o, true, text);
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
  const PointMap map = pointMap(bottom, top);
  // Each point is mapped once: the end of one segment is the start of the
  // next. The columns only change with the geometry: kept from pass to pass.
  FrameGuard frame(fbLock());
  static struct {
    double left = 0, span = 0, width = 0;
    int start = -1, n = -1;
    int xs[PLOT_POINTS];
  } columns;
  const int n = std::max(0, std::min(end, PLOT_POINTS - shift));
  if (columns.n != n || columns.left != map.left || columns.span != map.span || columns.width != map.width ||
      columns.start != map.start) {
    for (int i = 0; i < n; i++) columns.xs[i] = static_cast<int>(mapX(map, i));
    columns.n = n;
    columns.left = map.left;
    columns.span = map.span;
    columns.width = map.width;
    columns.start = map.start;
  }
  int ys[PLOT_POINTS];
  for (int i = 0; i < n; i++) ys[i] = static_cast<int>(mapY(map, s[i + shift] + offset));
  DrawPolyline(columns.xs, ys, n, 255, 255, 255, fb);
  DrawFreq(w);
}
