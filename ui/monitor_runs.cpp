// Rendered text runs: most texts of a frame are the same from one pass to the
// next (labels, captions, values that did not change) and land on the same
// picture pixels. A run keeps the pixels under the text before drawing and
// after; when the same text meets the same pixels again, the result is copied
// instead of rendered. Used under the frame lock (monitor loop, key handlers).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "display/framebuffer.h"
#include "display/text.h"
#include "ui/monitor.h"

namespace {
// One place a text is drawn (slot, pen, colour) and the text it drew last.
struct Run {
  std::string text;
  int repeats = 0;                     // passes in a row the same text came here
  bool valid = false;                  // box and pixels below belong to text
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // box of the pixels the text changes, x1 and y1 excluded
  bool empty = true;
  std::vector<uint8_t> under;
  std::vector<uint8_t> drawn;
};

constexpr size_t MAX_RUNS = 512;
constexpr int PROBE_HEIGHT = 112;
constexpr int PROBE_BASE = 80;    // baseline in the probe: room for the tallest face above and below
constexpr int STABLE_PASSES = 3;  // a text is kept only once it came back this often
constexpr int PROBE_MARGIN = 48;  // columns beyond the advance a glyph may reach

struct Runs {
  std::unordered_map<std::string, Run> map;
  Framebuffer* probe = nullptr;  // scratch rows to find which pixels a text touches
  int probeWidth = 0;
  unsigned probeBpp = 0;
};
Runs gRuns;

std::string keyOf(int slot, int x, int y, unsigned r, unsigned g, unsigned b, Framebuffer* fb) {
  char head[96];
  snprintf(head, sizeof head, "%d,%d,%d,%u,%u,%u,%p", slot, x, y, r & 255, g & 255, b & 255,
           static_cast<void*>(fb->back));
  return head;
}

// The box of the pixels that drawing the text changes, found on two
// different fills of scratch rows of the same width and pixel format.
void findBox(Run& run, int slot, int x, int y, const char* text, unsigned r, unsigned g, unsigned b, Framebuffer* fb) {
  if (!gRuns.probe || gRuns.probeWidth != fb->width || gRuns.probeBpp != fb->bytesPerPixel) {
    if (gRuns.probe) fbFreeOffscreen(gRuns.probe);
    gRuns.probe = fbMakeOffscreen(fb->width, PROBE_HEIGHT, static_cast<int>(fb->bytesPerPixel * 8));
    gRuns.probeWidth = fb->width;
    gRuns.probeBpp = fb->bytesPerPixel;
  }
  Framebuffer* p = gRuns.probe;
  const int from = std::max(0, x - PROBE_MARGIN);
  const int to = std::min(p->width, x + getStringSpace(slot, text) + PROBE_MARGIN);
  if (to <= from) {
    run.empty = true;
    return;
  }
  const size_t spanBytes = static_cast<size_t>(to - from) * p->bytesPerPixel;
  int minX = p->width, minY = PROBE_HEIGHT, maxX = -1, maxY = -1;
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    for (int row = 0; row < PROBE_HEIGHT; row++)
      std::memset(p->back + static_cast<size_t>(row) * p->lineLength + static_cast<size_t>(from) * p->bytesPerPixel,
                  fill, spanBytes);
    putString(slot, x, PROBE_BASE, text, r, g, b, p);
    uint32_t fillWord;
    std::memset(&fillWord, fill, sizeof fillWord);
    for (int row = 0; row < PROBE_HEIGHT; row++) {
      const uint8_t* line = p->back + static_cast<size_t>(row) * p->lineLength;
      for (int col = from; col < to; col++) {
        uint32_t px;
        std::memcpy(&px, line + static_cast<size_t>(col) * 4, 4);
        if (px == fillWord) continue;
        minX = std::min(minX, col);
        maxX = std::max(maxX, col);
        minY = std::min(minY, row);
        maxY = std::max(maxY, row);
      }
    }
  }
  run.empty = maxX < 0;
  if (run.empty) return;
  // Back to the real rows, inside the screen.
  run.x0 = minX;
  run.x1 = maxX + 1;
  run.y0 = std::max(0, minY - PROBE_BASE + y);
  run.y1 = std::min(fb->height, maxY + 1 - PROBE_BASE + y);
  if (run.y1 <= run.y0) run.empty = true;
}

void copyBox(const Run& run, const Framebuffer* fb, std::vector<uint8_t>& out) {
  const size_t rowBytes = static_cast<size_t>(run.x1 - run.x0) * fb->bytesPerPixel;
  out.resize(rowBytes * static_cast<size_t>(run.y1 - run.y0));
  for (int row = run.y0; row < run.y1; row++)
    std::memcpy(out.data() + (row - run.y0) * rowBytes,
                fb->back + static_cast<size_t>(row) * fb->lineLength + static_cast<size_t>(run.x0) * fb->bytesPerPixel,
                rowBytes);
}

bool sameBox(const Run& run, const Framebuffer* fb, const std::vector<uint8_t>& data) {
  const size_t rowBytes = static_cast<size_t>(run.x1 - run.x0) * fb->bytesPerPixel;
  for (int row = run.y0; row < run.y1; row++)
    if (std::memcmp(
            data.data() + (row - run.y0) * rowBytes,
            fb->back + static_cast<size_t>(row) * fb->lineLength + static_cast<size_t>(run.x0) * fb->bytesPerPixel,
            rowBytes) != 0)
      return false;
  return true;
}

void pasteBox(const Run& run, Framebuffer* fb) {
  const size_t rowBytes = static_cast<size_t>(run.x1 - run.x0) * fb->bytesPerPixel;
  for (int row = run.y0; row < run.y1; row++)
    std::memcpy(fb->back + static_cast<size_t>(row) * fb->lineLength + static_cast<size_t>(run.x0) * fb->bytesPerPixel,
                run.drawn.data() + (row - run.y0) * rowBytes, rowBytes);
}

bool gRunsOn = true;
}  // namespace

void textRunsSetCache(bool on) {
  FrameGuard frame(fbLock());
  gRunsOn = on;
  gRuns.map.clear();
}

void putStringRun(int slot, int x, int y, const char* text, unsigned r, unsigned g, unsigned b, Framebuffer* fb) {
  if (!text || !fb) return;
  FrameGuard frame(fbLock());
  // Only 4-byte pixels are kept (the probe compares whole words); anything
  // else draws directly.
  if (!gRunsOn || fb->bytesPerPixel != 4 || !fontSlotLoaded(slot)) {
    putString(slot, x, y, text, r, g, b, fb);
    return;
  }
  if (gRuns.map.size() >= MAX_RUNS) gRuns.map.clear();
  Run& run = gRuns.map[keyOf(slot, x, y, r, g, b, fb)];
  if (run.text != text || run.repeats < STABLE_PASSES) {
    // A new text here is drawn as it is until it has come back a few times:
    // a value that changes from pass to pass (a live reading) never pays
    // for keeping it.
    if (run.text != text) {
      run.text = text;
      run.repeats = 0;
      run.valid = false;
    }
    run.repeats++;
    putString(slot, x, y, text, r, g, b, fb);
    return;
  }
  if (!run.valid) {
    findBox(run, slot, x, y, text, r, g, b, fb);
    run.valid = true;
  } else if (run.empty) {
    return;
  } else if (sameBox(run, fb, run.under)) {
    pasteBox(run, fb);
    return;
  }
  if (run.empty) return;
  copyBox(run, fb, run.under);
  putString(slot, x, y, text, r, g, b, fb);
  copyBox(run, fb, run.drawn);
}
