// The screen: the mapped device memory and two full-screen buffers of the same
// layout (the back buffer all drawing goes into, and the current background
// picture), plus the primitives that draw lines and rectangles.
#pragma once

#include <cassert>
#include <cstdint>
#include <mutex>
#include <vector>

struct Works;

// Parts of a pass that their callers draw the same from pass to pass: see
// fbPartBegin.
constexpr int FB_PARTS = 8;
struct FbPart {
  uint32_t id = 0;              // the content its tiles hold in the back buffer (0: none kept)
  uint32_t screenId = 0;        // the content the screen held there at the last fbRealize
  bool pending = false;         // left in place by the set-up; its caller has not come to it yet
  bool held = false;            // its caller found it in place this pass
  int ty0 = 0, ty1 = -1;        // the rows of tiles its tiles lie in
  std::vector<uint32_t> tiles;  // the tiles its drawing marked, laid out as damage
};

struct Framebuffer {
  int width = 0;
  int height = 0;
  unsigned size = 0;
  unsigned lineLength = 0;
  unsigned bytesPerPixel = 0;
  uint8_t* screen = nullptr;
  uint8_t* back = nullptr;
  uint8_t* background = nullptr;
  int deviceFd = -1;  // the open device; kept for the life of the record
  // What the back buffer holds since fbSetBack: the picture, except in the
  // tiles drawn over since. The render caches use it to skip comparing what
  // lies under a text nothing has drawn over. Kept under the frame lock.
  uint32_t pictureGen = 0;               // a new value for every change of the picture
  bool backIsPicture = false;            // fbSetBack copied the picture and tiles are tracked
  std::vector<uint32_t> damage;          // one bit per 4 x 4 tile of the back buffer
  int damageWords = 0;                   // words of damage per row of tiles
  int deferredFrom = 0, deferredTo = 0;  // rows fbSetBackExcept has not copied yet
  // The pass's own set-up (fbSetBackExcept) copies only what the last pass
  // drew over, and fbRealize only what either pass drew over: while passTracked,
  // the back buffer was set up that way from a back buffer whose every write
  // since was marked; while screenTracked, the screen holds the picture of
  // screenGen except in the tiles of screenDamage.
  bool passTracked = false;
  bool screenTracked = false;
  uint32_t screenGen = 0;
  std::vector<uint32_t> screenDamage;
  // Rows a caller filled whole with content of its own (fbFillDeferred)
  // instead of the picture: their damage bits say what was drawn over that
  // content since. keptId names the content (0: no rows kept); screenKept*
  // are the same for the screen. deferredHolds: the rows left by
  // fbSetBackExcept still hold the content of that id, nothing drawn over it.
  int keptFrom = 0, keptTo = 0;
  uint32_t keptId = 0;
  int screenKeptFrom = 0, screenKeptTo = 0;
  uint32_t screenKeptId = 0;
  uint32_t deferredHolds = 0;
  // Parts (fbPartBegin): while any is pending, kept or being drawn
  // (watching), every mark is checked against watched, the tiles of the
  // pending and kept ones, and added to the part being drawn.
  FbPart parts[FB_PARTS];
  std::vector<uint32_t> watched;
  std::vector<uint32_t> scratch;  // tiles worked out by a realize
  bool watching = false;
  // backIsPicture, no rows left pending and not watching, kept up to date
  // (fbSyncMarks) by every change of the three: marks test one flag.
  bool marksDirect = false;
  // A part has been begun since the last realize that found none: the
  // frames that use none skip the parts' bookkeeping.
  bool partsUsed = false;
  int drawing = -1;          // the part between fbPartBegin and fbPartEnd
  uint32_t drawingId = 0;    // the content it is drawn as
  bool drawingClean = true;  // no tile it marked had been drawn over by anything else
};

// Opens and maps the framebuffer; nullptr (with the reason logged) on failure.
Framebuffer* fbInit();
// Derives the pixel size from a device depth; 0 for a depth not supported.
unsigned fbBytesPerPixel(int bitsPerPixel);
// Makes a record over caller-owned memory (tests, tools): no device involved.
Framebuffer* fbMakeOffscreen(int width, int height, int bitsPerPixel);
void fbFreeOffscreen(Framebuffer* fb);
// Unmaps and frees a record made by fbInit (end of the process, tests).
void fbRelease(Framebuffer* fb);

// Serialises frame composition: every thread that composes (monitor loop,
// loading screen, key handlers, start-up) holds it from fbSetBack or a
// picture load to fbRealize. Recursive, so helpers that draw can take it too.
std::recursive_mutex& fbLock();
using FrameGuard = std::lock_guard<std::recursive_mutex>;

void fbRealize(Framebuffer* fb);
void fbSetBack(Framebuffer* fb);

// fbSetBack leaving rows [rowFrom, rowTo) for a caller that will fill them
// whole (the soft-key bar): they are copied from the picture after all as
// soon as anything else is about to draw there or read them (fbDamage,
// fbPrepare), or at fbRealize. For the monitor pass: after a pass set up the
// same way, only the tiles that pass drew over are copied, and fbRealize
// copies only the tiles this pass or the last one drew over.
void fbSetBackExcept(Framebuffer* fb, int rowFrom, int rowTo);
// Off: every set-up and realize copies whole buffers (tests compare).
void fbSetPartialCopies(bool on);
// Makes rows y0-y1 hold what fbSetBack would have left there, before a caller
// reads them.
void fbPrepare(Framebuffer* fb, int y0, int y1);
// Whether rows [rowFrom, rowTo) are exactly the ones not copied yet; the
// caller then fills them whole, and they are no longer pending.
bool fbTakeDeferred(Framebuffer* fb, int rowFrom, int rowTo);
// fbTakeDeferred, the rows then filled from rows (rowTo - rowFrom lines) and
// kept as content id (not 0, a new one for every new content): a pass set up
// after one that kept the same content there, with nothing drawn over it
// since, copies nothing, neither here nor at fbRealize. False (nothing done)
// when the rows are not the ones not copied yet.
bool fbFillDeferred(Framebuffer* fb, int rowFrom, int rowTo, const uint8_t* rows, uint32_t id);

// A part of the pass that its caller draws the same from pass to pass (the
// status rows, the meters), kept as the tiles its drawing marks and a
// content id that names every input of that drawing (not 0, a new one for
// every new content). True when the back buffer still holds that content
// there, nothing drawn over it since: the caller draws nothing. A pass set
// up after one that kept the part leaves its tiles in place; anything that
// draws there, or reads there (fbPrepare), before the caller comes to it
// gets the picture back first, and fbRealize copies the tiles of a part
// found in place only when the screen holds other content there. False:
// the caller draws the part now, over what the tiles hold (the picture, or
// what was drawn there first), and then calls fbPartEnd; it is kept only
// when nothing else had drawn in its tiles.
bool fbPartBegin(Framebuffer* fb, int slot, uint32_t id);
void fbPartEnd(Framebuffer* fb, int slot);
// fbPrepare for a box: the rows not copied yet and the parts left in place
// that lie in it get the picture.
void fbPrepareBox(Framebuffer* fb, int x0, int y0, int x1, int y1);

// Whoever writes the picture (background) says so first: a new generation
// (and rows not copied yet get the picture they were left with).
void fbPictureChanged(Framebuffer* fb);
// Whoever writes the back buffer marks the pixels' box (inclusive); a box
// that leaves the row on either side marks its rows whole (writes by offset
// run on into the next row).
void fbDamageBox(Framebuffer* fb, int x0, int y0, int x1, int y1);

constexpr int FB_TILE = 4;  // pixels a side of one damage bit: texts a few pixels apart stay apart

// The tiles of a box inside the buffer (x0 <= x1, y0 <= y1), tracking on.
inline void fbMarkTiles(Framebuffer* fb, int x0, int y0, int x1, int y1) {
  const unsigned tx0 = static_cast<unsigned>(x0) / FB_TILE, tx1 = static_cast<unsigned>(x1) / FB_TILE;
  const unsigned rows = static_cast<unsigned>(y1) / FB_TILE - static_cast<unsigned>(y0) / FB_TILE;
  const int words = fb->damageWords;
  uint32_t* const first = fb->damage.data() + (static_cast<unsigned>(y0) / FB_TILE) * static_cast<unsigned>(words);
  for (unsigned wi = tx0 / 32; wi <= tx1 / 32; wi++) {
    const unsigned lo = wi == tx0 / 32 ? tx0 % 32 : 0, hi = wi == tx1 / 32 ? tx1 % 32 : 31;
    const uint32_t bits = (hi == 31 ? ~0u : (1u << (hi + 1)) - 1) & ~((1u << lo) - 1);
    uint32_t* d = first + wi;
    for (unsigned n = 0; n <= rows; ++n, d += words) *d |= bits;
  }
}

// fbMarkTiles for one row of pixels x0-x1 (x0 <= x1, inside), the soft-key
// bar's 360 stretches a frame among them: one row of tile words.
inline void fbMarkRow(Framebuffer* fb, int x0, int x1, int y) {
  const unsigned tx0 = static_cast<unsigned>(x0) / FB_TILE, tx1 = static_cast<unsigned>(x1) / FB_TILE;
  uint32_t* const row =
      fb->damage.data() + (static_cast<unsigned>(y) / FB_TILE) * static_cast<unsigned>(fb->damageWords);
  const unsigned w0 = tx0 / 32, w1 = tx1 / 32;
  const uint32_t lo = ~0u << (tx0 % 32), hi = ~0u >> (31 - tx1 % 32);
  if (w0 == w1) {
    row[w0] |= lo & hi;
    return;
  }
  row[w0] |= lo;
  for (unsigned wi = w0 + 1; wi < w1; ++wi) row[wi] = ~0u;
  row[w1] |= hi;
}

// Marks may go straight to the damage bits: tracking on, no rows left
// pending and no part to look at.
inline void fbSyncMarks(Framebuffer* fb) {
  fb->marksDirect = fb->backIsPicture && fb->deferredTo <= fb->deferredFrom && !fb->watching;
}
inline bool fbMarksDirect(const Framebuffer* fb) {
  assert(fb->marksDirect == (fb->backIsPicture && fb->deferredTo <= fb->deferredFrom && !fb->watching));
  return fb->marksDirect;
}

// fbDamageBox, with the common case (a box inside, no rows left pending) here.
inline void fbDamage(Framebuffer* fb, int x0, int y0, int x1, int y1) {
  if (fbMarksDirect(fb) && x0 >= 0 && x0 <= x1 && x1 < fb->width && y0 >= 0 && y0 <= y1 && y1 < fb->height) {
    fbMarkTiles(fb, x0, y0, x1, y1);
    return;
  }
  fbDamageBox(fb, x0, y0, x1, y1);
}
// Whether the box still holds the picture's pixels: nothing drawn there since
// fbSetBack.
bool fbUntouched(const Framebuffer* fb, int x0, int y0, int x1, int y1);

void DrawHorizontalLine(int x0, int y, int x1, unsigned red, unsigned green, unsigned blue, Framebuffer* fb,
                        int toBackground);
void DrawLine(int x0, int y0, int x1, int y1, unsigned red, unsigned green, unsigned blue, Framebuffer* fb,
              int toBackground);
// Points joined in order by lines as DrawLine draws them (the spectrum trace).
void DrawPolyline(const int* xs, const int* ys, int n, unsigned red, unsigned green, unsigned blue, Framebuffer* fb);
void DrawRect(Works* works, int x0, int y0, int x1, int y1, unsigned red, unsigned green, unsigned blue);
