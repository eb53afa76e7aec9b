// The frame that the frame benchmarks compose, as the monitor loop does in a
// meter view: background to back buffer, the soft-key bar, the status rows,
// one alarm box, two meters with peak needles, about 25 texts in the screens'
// font slots, then back buffer to screen.
#pragma once

struct Works;
struct Framebuffer;

struct Screen {
  Works* w;
  Framebuffer* fb;
  Screen();
};

// The one scene of the process (fonts and background loaded on first use).
Screen& screen();
// Everything between fbSetBack and fbRealize; with a part's name, that part
// alone (status, bar-fills, bar-frames, bar-labels, rows, alarm, meter-texts,
// needles, freq).
void drawFrame(Works* w, Framebuffer* fb, const char* part = nullptr);
