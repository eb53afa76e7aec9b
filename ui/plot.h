// Plot grid of the spectrum views: the grid geometry, the grid with its dBm
// and kHz labels, the spectrum trace and the operating-frequency text that
// every main view shows. Drawn by the monitor loop; the spectrum array is
// filled by the transceiver links under serMut.
#pragma once

#include "state/works.h"

struct Framebuffer;

extern int SchermoWidth, SchermoHeight;
extern At<int> divX;  // set by SetWorkImg (key thread too)
extern int divY;
extern int borderLeft, borderRight, borderTop, borderBottom;
extern int xRangeStart;
extern At<int> xRangeEnd;  // set by SetWorkImg
extern int r_x, r_y;
extern int bound_left, bound_right, b_top, b_bottom;

void InitGrid();
// Values of the bottom and the top grid line (dBm) from the plot settings.
void GridValueRange(Works* works, double* bottom, double* top);
void DrawGrid(Works* works);
void DrawFreq(Works* works);
// The text DrawFreq draws, where (font slot 4, pen and baseline) and in which
// colour; false when there is none (no frequency).
struct FreqLabel {
  char text[32];
  int x, y;
  unsigned r, g, b;
};
bool FreqLabelOf(Works* works, FreqLabel* label);
void DrawFreqLabel(Framebuffer* fb, const FreqLabel& label);
// One spectrum point to screen coordinates.
void CalculatePoint(double bottom, double top, int index, double value, float* x, float* y);
// A grid or trace line: the pixels of DrawLine into the back buffer.
void PlotLine(Framebuffer* fb, int x0, int y0, int x1, int y1, unsigned r, unsigned g, unsigned b);
// The frequency text of DrawFreq ("14.070MHz"); empty for 0 or less.
void FreqText(int32_t hz, char* out, int size);
