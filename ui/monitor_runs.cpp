// Rendered text runs: most texts of a frame are the same from one pass to the
// next (labels, captions, values that did not change) and land on the same
// picture pixels. A run keeps, for one place and text, the pixels the text
// changes and the result of drawing it; when the same text comes back, the
// result is copied instead of rendered. Only the anti-aliased edge pixels
// depend on what lies under the text, so only they are compared with what
// they were drawn over. Used under the frame lock (monitor loop, key handlers).
#include <algorithm>
#include <climits>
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

// One place and the text it drew last. The lists are flat word streams, read
// straight through on every pass: a frame pastes some 3000 short stretches.
struct Run {
  std::string text;
  int repeats = 0;          // passes in a row the same text came here
  bool valid = false;       // the lists below belong to text
  bool direct = false;      // the text reaches past a side of the buffer: always drawn
  unsigned lineLength = 0;  // of the buffer the lists were made for
  unsigned size = 0;
  std::vector<uint32_t> paint;  // per stretch: byte offset, pixel count, the pixels after drawing
  std::vector<uint32_t> under;  // per pixel that depends on what is under it: byte offset, value drawn over
  // The box of the pixels above, and whether it held nothing but the picture
  // of generation gen when they were taken: then, while that is so again,
  // what is under the text needs no comparing.
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  bool onPicture = false;
  uint32_t gen = 0;
  // When it was on the picture: per row of the box, from its first to its
  // last changed pixel, byte offset, pixel count and the pixels after drawing
  // (the ones between are the picture's). Fewer, longer copies than paint.
  std::vector<uint32_t> rows;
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

// The rows list from the paint list's stretches and the back buffer as it is
// after drawing (between the stretches: the picture).
void keepRows(Run& run, const Framebuffer* fb) {
  run.rows.clear();
  const uint32_t* q = run.paint.data();
  const uint32_t* const end = q + run.paint.size();
  while (q != end) {
    // Stretches of one row come one after another.
    const uint32_t row = q[0] / fb->lineLength, rowFirst = q[0];
    uint32_t rowEnd = q[0] + 4 * q[1];
    for (q += 2 + q[1]; q != end && q[0] / fb->lineLength == row; q += 2 + q[1]) rowEnd = q[0] + 4 * q[1];
    run.rows.push_back(rowFirst);
    run.rows.push_back((rowEnd - rowFirst) / 4);
    for (uint32_t o = rowFirst; o < rowEnd; o += 4) run.rows.push_back(word(fb->back + o));
  }
}

// Draws the text on two scratch rows filled with 0x00 and 0xFF: a pixel that
// changed is one the text touches (drawing clears its fourth byte); where the
// two results differ it blends with what is under it (coverage below full). Keeps both lists for the real buffer and
// stores the result of drawing there (the text is drawn into fb too).
// The probes are PROBE_MARGIN columns wider than the buffer on either side,
// so that a glyph past a side shows there instead of running on into the
// next row: such a text is drawn by putString on every pass.
void keep(Run& run, int slot, int x, int y, const char* text, unsigned r, unsigned g, unsigned b, Framebuffer* fb) {
  if (!gRuns.probe[0] || gRuns.probeWidth != fb->width) {
    for (Framebuffer*& p : gRuns.probe) {
      if (p) fbFreeOffscreen(p);
      p = fbMakeOffscreen(fb->width + 2 * PROBE_MARGIN, PROBE_HEIGHT, 32);
    }
    gRuns.probeWidth = fb->width;
  }
  std::vector<Span> spans;
  run.under.clear();
  run.x0 = run.y0 = INT32_MAX;
  run.x1 = run.y1 = -1;
  run.lineLength = fb->lineLength;
  run.size = fb->size;
  run.direct = false;
  // The probes see the buffer's columns -PROBE_MARGIN to width + PROBE_MARGIN:
  // a text with its margins beyond is not probed.
  const int from = x - PROBE_MARGIN, to = x + getStringSpace(slot, text) + PROBE_MARGIN;
  if (from < -PROBE_MARGIN || to > fb->width + PROBE_MARGIN) run.direct = true;
  for (int k = 0; k < 2 && !run.direct; k++) {
    Framebuffer* p = gRuns.probe[k];
    for (int row = 0; row < PROBE_HEIGHT && to > from; row++)
      std::memset(p->back + static_cast<size_t>(row) * p->lineLength + static_cast<size_t>(from + PROBE_MARGIN) * 4,
                  k ? 0xFF : 0, static_cast<size_t>(to - from) * 4);
    putString(slot, x + PROBE_MARGIN, PROBE_BASE, text, r, g, b, p);
  }
  for (int row = 0; row < PROBE_HEIGHT && to > from && !run.direct; row++) {
    const int fbRow = row - PROBE_BASE + y;
    if (fbRow < 0 || fbRow >= fb->height) continue;
    const uint8_t* l0 = gRuns.probe[0]->back + static_cast<size_t>(row) * gRuns.probe[0]->lineLength;
    const uint8_t* l1 = gRuns.probe[1]->back + static_cast<size_t>(row) * gRuns.probe[1]->lineLength;
    const uint32_t base = static_cast<uint32_t>(fbRow) * fb->lineLength;
    int spanStart = -1;
    for (int col = from; col <= to; col++) {
      bool touched = false;
      if (col < to) {
        const uint32_t a = word(l0 + (col + PROBE_MARGIN) * 4), c = word(l1 + (col + PROBE_MARGIN) * 4);
        touched = a != 0 || c != 0xFFFFFFFFu;
        if (touched && (col < 0 || col >= fb->width)) {
          run.direct = true;
          break;
        }
        // The value drawn over is read below, once the box is known.
        if (touched && a != c) {
          run.under.push_back(base + static_cast<uint32_t>(col) * 4);
          run.under.push_back(0);
        }
      }
      if (touched) {
        run.x0 = std::min(run.x0, col);
        run.x1 = std::max(run.x1, col);
        run.y0 = std::min(run.y0, fbRow);
        run.y1 = std::max(run.y1, fbRow);
      }
      if (touched && spanStart < 0) spanStart = col;
      if (!touched && spanStart >= 0) {
        spans.push_back({base + static_cast<uint32_t>(spanStart) * 4, static_cast<uint32_t>(col - spanStart)});
        spanStart = -1;
      }
    }
  }
  if (run.direct) {
    run.under.clear();
    run.paint.clear();
    run.rows.clear();
    run.valid = true;
    putString(slot, x, y, text, r, g, b, fb);
    return;
  }
  // What the text is drawn over is read once rows left for the bar and
  // parts left in place there have the picture.
  if (run.x1 >= run.x0) fbPrepareBox(fb, run.x0, run.y0, run.x1, run.y1);
  for (size_t i = 0; i < run.under.size(); i += 2) run.under[i + 1] = word(fb->back + run.under[i]);
  run.onPicture = run.x1 >= run.x0 && fbUntouched(fb, run.x0, run.y0, run.x1, run.y1);
  run.gen = fb->pictureGen;
  putString(slot, x, y, text, r, g, b, fb);
  run.paint.clear();
  for (const Span& s : spans) {
    run.paint.push_back(s.offset);
    run.paint.push_back(s.pixels);
    for (uint32_t i = 0; i < s.pixels; i++) run.paint.push_back(word(fb->back + s.offset + 4 * i));
  }
  if (run.onPicture)
    keepRows(run, fb);
  else
    run.rows.clear();
  run.valid = true;
}

// Nothing drawn over the box since the picture the run was kept on was
// copied to the back buffer: what is under the text is as it was.
bool stillOnPicture(const Run& run, const Framebuffer* fb) {
  return run.onPicture && run.gen == fb->pictureGen && fbUntouched(fb, run.x0, run.y0, run.x1, run.y1);
}

bool sameUnder(const Run& run, const Framebuffer* fb) {
  const uint8_t* back = fb->back;
  for (const uint32_t *e = run.under.data(), *end = e + run.under.size(); e != end; e += 2)
    if (word(back + e[0]) != e[1]) return false;
  return true;
}

// Word by word: the stretches are a few pixels long, shorter than a call
// to memcpy costs.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
void paste(const Run& run, Framebuffer* fb) {
  fbDamage(fb, run.x0, run.y0, run.x1, run.y1);
  uint8_t* back = fb->back;
  for (const uint32_t *q = run.paint.data(), *end = q + run.paint.size(); q != end;) {
    uint8_t* d = back + q[0];
    const uint32_t* const last = q + 2 + q[1];
    for (q += 2; q != last; ++q, d += 4) std::memcpy(d, q, 4);
  }
}

void pasteRows(const Run& run, Framebuffer* fb) {
  fbDamage(fb, run.x0, run.y0, run.x1, run.y1);
  for (const uint32_t *q = run.rows.data(), *end = q + run.rows.size(); q != end; q += 2 + q[1])
    std::memcpy(fb->back + q[0], q + 2, static_cast<size_t>(q[1]) * 4);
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
  if (run.valid && run.lineLength == fb->lineLength && run.size == fb->size) {
    if (run.direct) {
      putString(slot, x, y, text, r, g, b, fb);
      return;
    }
    if (run.x1 < run.x0) return;  // no pixels (blanks)
    // Rows left for the bar, and parts left in place, are given the picture
    // before anything reads them.
    fbPrepareBox(fb, run.x0, run.y0, run.x1, run.y1);
    if (stillOnPicture(run, fb)) {
      pasteRows(run, fb);
      return;
    }
    if (sameUnder(run, fb)) {
      // Kept on another picture, or over something drawn first: when the box
      // holds the present picture, what is pasted now serves the passes
      // after without comparing.
      const bool onPicture = fbUntouched(fb, run.x0, run.y0, run.x1, run.y1);
      paste(run, fb);
      if (onPicture) {
        keepRows(run, fb);
        run.onPicture = true;
        run.gen = fb->pictureGen;
      }
      return;
    }
  }
  keep(run, slot, x, y, text, r, g, b, fb);
}
