// Rendered text runs: most texts of a frame are the same from one pass to the
// next (labels, captions, values that did not change) and land on the same
// picture pixels. A run keeps, for one place and text, the pixels the text
// changes and the result of drawing it; when the same text comes back, the
// result is copied instead of rendered. Only the anti-aliased edge pixels
// depend on what lies under the text, so only they are compared with what
// they were drawn over. Used under the frame lock (monitor loop, key handlers).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "display/framebuffer.h"
#include "display/text.h"
#include "ui/monitor.h"

namespace {
// Where a text is drawn: slot, pen, colour and the target buffer.
struct Place {
  int slot, x, y;
  unsigned rgb;
  const uint8_t* buffer;
  bool operator==(const Place& o) const {
    return slot == o.slot && x == o.x && y == o.y && rgb == o.rgb && buffer == o.buffer;
  }
};
struct PlaceHash {
  size_t operator()(const Place& p) const {
    size_t h = std::hash<const void*>()(p.buffer);
    for (unsigned v : {static_cast<unsigned>(p.slot), static_cast<unsigned>(p.x), static_cast<unsigned>(p.y), p.rgb})
      h = h * 1000003u ^ v;
    return h;
  }
};

// A stretch of one row that the text changes.
struct Span {
  uint32_t offset;  // byte offset in the buffer
  uint32_t pixels;
};

// One place and the text it drew last.
struct Run {
  std::string text;
  int repeats = 0;          // passes in a row the same text came here
  bool valid = false;       // the pixels below belong to text
  unsigned lineLength = 0;  // of the buffer the lists were made for
  unsigned size = 0;
  std::vector<Span> spans;          // pixels the text changes
  std::vector<uint32_t> drawn;      // their values after drawing, span after span
  std::vector<uint32_t> edges;      // byte offsets of the pixels that depend on what is under them
  std::vector<uint32_t> edgeUnder;  // the values those had when the text was drawn
};

constexpr size_t MAX_RUNS = 512;
constexpr int PROBE_HEIGHT = 112;
constexpr int PROBE_BASE = 80;    // baseline in the probe: room for the tallest face above and below
constexpr int STABLE_PASSES = 3;  // a text is kept only once it came back this often
constexpr int PROBE_MARGIN = 48;  // columns beyond the advance a glyph may reach

struct Runs {
  std::unordered_map<Place, Run, PlaceHash> map;
  Framebuffer* probe[2] = {nullptr, nullptr};  // scratch rows over two fills
  int probeWidth = 0;
};
Runs gRuns;
bool gRunsOn = true;

inline uint32_t word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Draws the text on two scratch rows filled with 0x00 and 0xFF: a pixel that
// changed is one the text touches (drawing clears its fourth byte); where the
// two results differ it blends with what is under it (coverage below full). Keeps both lists for the real buffer and
// stores the result of drawing there (the text is drawn into fb too).
void keep(Run& run, int slot, int x, int y, const char* text, unsigned r, unsigned g, unsigned b, Framebuffer* fb) {
  if (!gRuns.probe[0] || gRuns.probeWidth != fb->width) {
    for (Framebuffer*& p : gRuns.probe) {
      if (p) fbFreeOffscreen(p);
      p = fbMakeOffscreen(fb->width, PROBE_HEIGHT, 32);
    }
    gRuns.probeWidth = fb->width;
  }
  run.spans.clear();
  run.edges.clear();
  run.lineLength = fb->lineLength;
  run.size = fb->size;
  const int from = std::max(0, x - PROBE_MARGIN);
  const int to = std::min(fb->width, x + getStringSpace(slot, text) + PROBE_MARGIN);
  for (int k = 0; k < 2; k++) {
    Framebuffer* p = gRuns.probe[k];
    for (int row = 0; row < PROBE_HEIGHT && to > from; row++)
      std::memset(p->back + static_cast<size_t>(row) * p->lineLength + static_cast<size_t>(from) * 4, k ? 0xFF : 0,
                  static_cast<size_t>(to - from) * 4);
    putString(slot, x, PROBE_BASE, text, r, g, b, p);
  }
  for (int row = 0; row < PROBE_HEIGHT && to > from; row++) {
    const int fbRow = row - PROBE_BASE + y;
    if (fbRow < 0 || fbRow >= fb->height) continue;
    const uint8_t* l0 = gRuns.probe[0]->back + static_cast<size_t>(row) * gRuns.probe[0]->lineLength;
    const uint8_t* l1 = gRuns.probe[1]->back + static_cast<size_t>(row) * gRuns.probe[1]->lineLength;
    const uint32_t base = static_cast<uint32_t>(fbRow) * fb->lineLength;
    int spanStart = -1;
    for (int col = from; col <= to; col++) {
      bool touched = false;
      if (col < to) {
        const uint32_t a = word(l0 + col * 4), c = word(l1 + col * 4);
        touched = a != 0 || c != 0xFFFFFFFFu;
        if (touched && a != c) run.edges.push_back(base + static_cast<uint32_t>(col) * 4);
      }
      if (touched && spanStart < 0) spanStart = col;
      if (!touched && spanStart >= 0) {
        run.spans.push_back({base + static_cast<uint32_t>(spanStart) * 4, static_cast<uint32_t>(col - spanStart)});
        spanStart = -1;
      }
    }
  }
  run.edgeUnder.resize(run.edges.size());
  for (size_t i = 0; i < run.edges.size(); i++) run.edgeUnder[i] = word(fb->back + run.edges[i]);
  putString(slot, x, y, text, r, g, b, fb);
  run.drawn.clear();
  for (const Span& s : run.spans)
    for (uint32_t i = 0; i < s.pixels; i++) run.drawn.push_back(word(fb->back + s.offset + 4 * i));
  run.valid = true;
}

bool sameUnder(const Run& run, const Framebuffer* fb) {
  for (size_t i = 0; i < run.edges.size(); i++)
    if (word(fb->back + run.edges[i]) != run.edgeUnder[i]) return false;
  return true;
}

void paste(const Run& run, Framebuffer* fb) {
  const uint32_t* src = run.drawn.data();
  for (const Span& s : run.spans) {
    std::memcpy(fb->back + s.offset, src, static_cast<size_t>(s.pixels) * 4);
    src += s.pixels;
  }
}
}  // namespace

void textRunsSetCache(bool on) {
  FrameGuard frame(fbLock());
  gRunsOn = on;
  gRuns.map.clear();
}

void putStringRun(int slot, int x, int y, const char* text, unsigned r, unsigned g, unsigned b, Framebuffer* fb) {
  if (!text || !fb) return;
  FrameGuard frame(fbLock());
  // Only 4-byte pixels are kept (the probes compare whole words); anything
  // else draws directly.
  if (!gRunsOn || fb->bytesPerPixel != 4 || !fontSlotLoaded(slot)) {
    putString(slot, x, y, text, r, g, b, fb);
    return;
  }
  if (gRuns.map.size() >= MAX_RUNS) gRuns.map.clear();
  const Place place{slot, x, y, (r & 255) << 16 | (g & 255) << 8 | (b & 255), fb->back};
  Run& run = gRuns.map[place];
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
  if (run.valid && run.lineLength == fb->lineLength && run.size == fb->size && sameUnder(run, fb)) {
    paste(run, fb);
    return;
  }
  keep(run, slot, x, y, text, r, g, b, fb);
}
