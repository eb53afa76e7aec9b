// Framebuffer set-up and the drawing primitives. Drawing goes to the back
// buffer; the monitor loop, the loading screen and the key handlers all draw,
// and composition is serialised by those callers, not here.
#include "display/framebuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "state/works.h"

unsigned fbBytesPerPixel(int bpp) {
  switch (bpp) {
    case 4:
    case 8:
      return 1;
    case 5:
    case 15:
    case 16:
      return 2;
    case 24:
      return 3;
    case 32:
      return 4;
    default:
      return 0;
  }
}

Framebuffer* fbInit() {
  runCmd(Cmd::HideCursor);
  Framebuffer* fb = new (std::nothrow) Framebuffer;
  if (!fb) {
    logErr("Unable to allocate framebuffer structure");
    return nullptr;
  }
  FbDevice dev;
  switch (fbDeviceOpen(&dev)) {
    case FbStep::Ok:
      break;
    case FbStep::Open:
      logErr("Unable to read framebuffer device: /dev/fb0\n");
      delete fb;
      return nullptr;
    case FbStep::GetInfo:
      logErr("Unable to read screen info.\n");
      logErr("Do you have read+write privilages to /dev/fb0?\n");
      fbDeviceClose(&dev);
      delete fb;
      return nullptr;
    case FbStep::PutInfo:
      logErr("Unable to change screen data\n");
      logErr("Do you have write privilages to /dev/fb0?\n");
      logErr("Does your video card support double buffering?\n");
      fbDeviceClose(&dev);
      delete fb;
      return nullptr;
  }
  unsigned bpp = fbBytesPerPixel(dev.bitsPerPixel);
  if (bpp == 0) {
    logErr("Unknown pixel format");
    fbDeviceClose(&dev);
    delete fb;
    return nullptr;
  }
  logInfo("Pixel size =%d", static_cast<int>(bpp));
  fb->width = dev.xres & 0xFFFF;
  fb->height = dev.yres & 0xFFFF;
  fb->bytesPerPixel = bpp;
  fb->lineLength = static_cast<unsigned>(fb->width) * bpp;
  fb->size = static_cast<unsigned>(static_cast<uint64_t>(dev.xres) * static_cast<uint64_t>(dev.yres) *
                                   static_cast<uint64_t>(dev.bitsPerPixel) / 8);
  fb->screen = fbDeviceMap(&dev, fb->size);
  if (!fb->screen) {
    logErr("Unable to map shared memory\n");
    logErr("Make sure, that you have compiled shared memory support into your kernel.\n");
    fbDeviceClose(&dev);
    delete fb;
    return nullptr;
  }
  fb->back = static_cast<uint8_t*>(std::malloc(fb->size));
  fb->background = static_cast<uint8_t*>(std::malloc(fb->size));
  if (!fb->back || !fb->background) {
    std::free(fb->back);
    std::free(fb->background);
    munmap(fb->screen, fb->size);
    fbDeviceClose(&dev);
    delete fb;
    return nullptr;
  }
  // Defined contents until the first picture is loaded.
  std::memset(fb->back, 0, fb->size);
  std::memset(fb->background, 0, fb->size);
  fb->deviceFd = dev.fd;
  fbPictureChanged(fb);
  logInfo("Screen Size x: %d, y: %d, Pixel Size %d Line size: %d, Mem size: %d\n", fb->width, fb->height,
          static_cast<int>(fb->bytesPerPixel), static_cast<int>(fb->lineLength), static_cast<int>(fb->size));
  return fb;
}

Framebuffer* fbMakeOffscreen(int width, int height, int bitsPerPixel) {
  unsigned bpp = fbBytesPerPixel(bitsPerPixel);
  if (bpp == 0 || width <= 0 || height <= 0) return nullptr;
  auto* fb = new Framebuffer;
  fb->width = width;
  fb->height = height;
  fb->bytesPerPixel = bpp;
  fb->lineLength = static_cast<unsigned>(width) * bpp;
  fb->size = static_cast<unsigned>(width) * static_cast<unsigned>(height) * static_cast<unsigned>(bitsPerPixel) / 8;
  fb->screen = static_cast<uint8_t*>(std::calloc(fb->size, 1));
  fb->back = static_cast<uint8_t*>(std::calloc(fb->size, 1));
  fb->background = static_cast<uint8_t*>(std::calloc(fb->size, 1));
  fbPictureChanged(fb);
  return fb;
}

void fbFreeOffscreen(Framebuffer* fb) {
  if (!fb) return;
  std::free(fb->screen);
  std::free(fb->back);
  std::free(fb->background);
  delete fb;
}

std::recursive_mutex& fbLock() {
  static std::recursive_mutex m;
  return m;
}

void fbRelease(Framebuffer* fb) {
  if (!fb) return;
  munmap(fb->screen, fb->size);
  std::free(fb->back);
  std::free(fb->background);
  if (fb->deviceFd >= 0) close(fb->deviceFd);
  delete fb;
}

namespace {
std::atomic<uint32_t> gPictureGen{0};

int tileWords(const Framebuffer* fb) { return ((fb->width + FB_TILE - 1) / FB_TILE + 31) / 32; }

// The back buffer holds the picture from here on: no tile drawn over yet.
void startTracking(Framebuffer* fb) {
  fb->damageWords = tileWords(fb);
  fb->damage.assign(static_cast<size_t>((fb->height + FB_TILE - 1) / FB_TILE) * static_cast<size_t>(fb->damageWords),
                    0);
  // watched holds the tiles of the kept parts (none when none is kept);
  // fbPartBegin sizes it for the first part.
  if (fb->partsUsed && fb->watched.size() != fb->damage.size()) fb->watched.assign(fb->damage.size(), 0);
  fb->backIsPicture = fb->width > 0 && fb->height > 0;
  fbSyncMarks(fb);
}

int64_t floorDiv(int64_t a, int64_t d) { return a >= 0 ? a / d : -((-a + d - 1) / d); }

// Calls f(index of the word, its bits) for the tiles of a box already clipped,
// word column by word column (an 800-pixel row has two).
template <typename F>
bool forTiles(const Framebuffer* fb, int x0, int y0, int x1, int y1, F f) {
  const int words = fb->damageWords;
  const int tx0 = x0 / FB_TILE, tx1 = x1 / FB_TILE, ty0 = y0 / FB_TILE, ty1 = y1 / FB_TILE;
  for (int wi = tx0 / 32; wi <= tx1 / 32; wi++) {
    const int lo = std::max(tx0 - wi * 32, 0), hi = std::min(tx1 - wi * 32, 31);
    const uint32_t bits = (hi == 31 ? ~0u : (1u << (hi + 1)) - 1) & ~((1u << lo) - 1);
    for (int ty = ty0; ty <= ty1; ty++)
      if (!f(static_cast<size_t>(ty) * static_cast<size_t>(words) + static_cast<size_t>(wi), bits)) return false;
  }
  return true;
}
}  // namespace

namespace {
std::atomic<bool> gPartialCopies{true};

// Rows of whole pixels, no padding: the tiles cover every byte.
bool tiled(const Framebuffer* fb) {
  return fb->width > 0 && fb->height > 0 && fb->lineLength == static_cast<unsigned>(fb->width) * fb->bytesPerPixel &&
         static_cast<uint64_t>(fb->height) * fb->lineLength == fb->size &&
         fb->damage.size() == static_cast<size_t>((fb->height + FB_TILE - 1) / FB_TILE) * tileWords(fb);
}

int lowBit(uint32_t v) { return __builtin_ctz(v); }

using Words4 = uint32_t __attribute__((vector_size(16)));
inline Words4 load4(const uint32_t* p) {
  Words4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether a word of a or b (may be null) has a bit that except (may be null)
// has not, in words [from, to): four words a step, as a steady pass has
// nothing to copy and asks this of every word.
template <bool B, bool X>
bool anyMarkedOf(const uint32_t* a, const uint32_t* b, const uint32_t* except, size_t from, size_t to) {
  Words4 any = {0, 0, 0, 0};
  size_t i = from;
  for (; i + 4 <= to; i += 4) {
    Words4 m = load4(a + i);
    if constexpr (B) m |= load4(b + i);
    if constexpr (X) m &= ~load4(except + i);
    any |= m;
  }
  uint32_t rest = any[0] | any[1] | any[2] | any[3];
  for (; i < to; i++) {
    uint32_t m = a[i];
    if constexpr (B) m |= b[i];
    if constexpr (X) m &= ~except[i];
    rest |= m;
  }
  return rest != 0;
}

bool anyMarked(const uint32_t* a, const uint32_t* b, const uint32_t* except, size_t from, size_t to) {
  if (b)
    return except ? anyMarkedOf<true, true>(a, b, except, from, to) : anyMarkedOf<true, false>(a, b, except, from, to);
  return except ? anyMarkedOf<false, true>(a, b, except, from, to) : anyMarkedOf<false, false>(a, b, except, from, to);
}

// Copies from src to dst the pixels of the tiles marked in a or b and not in
// except (b and except may be null), leaving rows [skipFrom, skipTo), in the
// rows of tiles [tyFrom, tyTo]: each run of marked tiles in a row of tiles is
// one copy per pixel row.
void copyTiles(const Framebuffer* fb, uint8_t* dst, const uint8_t* src, const uint32_t* a, const uint32_t* b,
               const uint32_t* except, int skipFrom, int skipTo, int tyFrom = 0, int tyTo = INT_MAX) {
  const int words = fb->damageWords, tilesX = (fb->width + FB_TILE - 1) / FB_TILE;
  const size_t line = fb->lineLength, bpp = fb->bytesPerPixel;
  tyFrom = std::max(tyFrom, 0);
  tyTo = std::min(tyTo, (fb->height - 1) / FB_TILE);
  if (tyTo < tyFrom || !anyMarked(a, b, except, static_cast<size_t>(tyFrom) * static_cast<size_t>(words),
                                  static_cast<size_t>(tyTo + 1) * static_cast<size_t>(words)))
    return;
  for (int ty = tyFrom; ty <= tyTo; ty++) {
    const int y0 = ty * FB_TILE, y1 = std::min(y0 + FB_TILE, fb->height);
    if (y0 >= skipFrom && y1 <= skipTo) continue;
    auto copy = [&](int t0, int t1) {
      const size_t x0 = static_cast<size_t>(t0) * FB_TILE;
      const size_t x1 = std::min(static_cast<size_t>(std::min(t1, tilesX)) * FB_TILE, static_cast<size_t>(fb->width));
      for (int y = y0; y < y1; y++)
        if (y < skipFrom || y >= skipTo)
          std::memcpy(dst + y * line + x0 * bpp, src + y * line + x0 * bpp, (x1 - x0) * bpp);
    };
    // Runs a few tiles apart are copied as one: the tiles between hold the
    // same pixels in both buffers, and a copy costs more to start than
    // those bytes.
    int pendFrom = -1, pendTo = -1;
    auto flush = [&](int t0, int t1) {
      if (pendFrom >= 0 && t0 - pendTo <= 8) {
        pendTo = t1;
        return;
      }
      if (pendFrom >= 0) copy(pendFrom, pendTo);
      pendFrom = t0;
      pendTo = t1;
    };
    const uint32_t* ra = a + static_cast<size_t>(ty) * words;
    const uint32_t* rb = b ? b + static_cast<size_t>(ty) * words : nullptr;
    const uint32_t* rx = except ? except + static_cast<size_t>(ty) * words : nullptr;
    auto marked = [ra, rb, rx](int wi) { return (ra[wi] | (rb ? rb[wi] : 0u)) & ~(rx ? rx[wi] : 0u); };
    // Most rows of tiles have nothing to copy in a steady pass.
    uint32_t any = 0;
    for (int wi = 0; wi < words; wi++) any |= marked(wi);
    if (any == 0) continue;
    int open = -1;  // first tile of a run that goes on into the next word
    for (int wi = 0; wi < words; wi++) {
      uint32_t m = marked(wi);
      const int base = wi * 32;
      if (open >= 0) {
        const int len = ~m == 0 ? 32 : lowBit(~m);
        if (len == 32) continue;
        flush(open, base + len);
        open = -1;
        m &= ~((1u << len) - 1);
      }
      while (m != 0) {
        const int start = lowBit(m);
        const uint32_t rest = ~(m >> start);
        const int len = rest == 0 ? 32 - start : lowBit(rest);
        if (start + len >= 32) {
          open = base + start;
          break;
        }
        flush(base + start, base + start + len);
        m &= ~(((1u << len) - 1) << start);
      }
    }
    if (open >= 0) flush(open, tilesX);
    if (pendFrom >= 0) copy(pendFrom, pendTo);
  }
}
}  // namespace

void fbSetPartialCopies(bool on) { gPartialCopies = on; }

namespace {
void copyRows(const Framebuffer* fb, uint8_t* dst, const uint8_t* src, int from, int to) {
  if (to <= from) return;
  const size_t line = fb->lineLength;
  std::memcpy(dst + static_cast<size_t>(from) * line, src + static_cast<size_t>(from) * line,
              static_cast<size_t>(to - from) * line);
}

// No tile of rows [from, to) drawn over, the tile rows it shares with the
// rows beside it included.
bool rowsClear(const Framebuffer* fb, int from, int to) {
  const auto first = fb->damage.begin() + static_cast<ptrdiff_t>(from / FB_TILE) * fb->damageWords;
  const auto last = fb->damage.begin() + static_cast<ptrdiff_t>((to - 1) / FB_TILE + 1) * fb->damageWords;
  return std::all_of(first, last, [](uint32_t v) { return v == 0; });
}

void dropKept(Framebuffer* fb) {
  fb->keptFrom = fb->keptTo = 0;
  fb->keptId = 0;
  fb->deferredHolds = 0;
}

// The words of a part's rows of tiles in a bitmap laid out as damage.
template <typename F>
void forPartWords(const Framebuffer* fb, const FbPart& p, F f) {
  const size_t words = static_cast<size_t>(fb->damageWords);
  for (size_t i = static_cast<size_t>(std::max(p.ty0, 0)) * words, end = static_cast<size_t>(p.ty1 + 1) * words;
       i < end && i < p.tiles.size(); i++)
    f(i);
}

void updateWatching(Framebuffer* fb) {
  bool any = fb->drawing >= 0;
  for (const FbPart& p : fb->parts) any = any || p.id != 0;
  fb->watching = any;
  fbSyncMarks(fb);
}

// A part left in place gets the picture back: its bits in damage are its
// own (the set-up marked them; any other mark there would have come here
// first), so they are cleared with it.
void restorePart(Framebuffer* fb, FbPart& p) {
  copyTiles(fb, fb->back, fb->background, p.tiles.data(), nullptr, nullptr, 0, 0, p.ty0, p.ty1);
  forPartWords(fb, p, [fb, &p](size_t i) {
    fb->damage[i] &= ~p.tiles[i];
    fb->watched[i] &= ~p.tiles[i];
  });
  p.id = 0;
  p.pending = false;
}

// A kept part drawn over: no longer kept; its tiles stay marked, and the
// next set-up copies them.
void dropPart(Framebuffer* fb, FbPart& p) {
  forPartWords(fb, p, [fb, &p](size_t i) { fb->watched[i] &= ~p.tiles[i]; });
  p.id = 0;
  p.pending = false;
}

void dropParts(Framebuffer* fb) {
  if (!fb->partsUsed) {
    fb->drawing = -1;
    fb->watching = false;
    fbSyncMarks(fb);
    return;
  }
  for (FbPart& p : fb->parts) {
    if (p.id != 0) dropPart(fb, p);
    p.held = false;
  }
  fb->drawing = -1;
  fb->watching = false;
  fbSyncMarks(fb);
}

bool partMeets(const Framebuffer* fb, const FbPart& p, int x0, int y0, int x1, int y1) {
  if (p.tiles.size() != fb->damage.size() || y1 / FB_TILE < p.ty0 || y0 / FB_TILE > p.ty1) return false;
  return !forTiles(fb, x0, y0, x1, y1, [&p](size_t i, uint32_t bits) { return (p.tiles[i] & bits) == 0; });
}

// Pending parts in the box (inside the buffer) get the picture.
void prepareParts(Framebuffer* fb, int x0, int y0, int x1, int y1) {
  bool changed = false;
  for (FbPart& p : fb->parts)
    if (p.pending && partMeets(fb, p, x0, y0, x1, y1)) {
      restorePart(fb, p);
      changed = true;
    }
  if (changed) updateWatching(fb);
}

// A mark of a box inside the buffer, before its pixels are written, while
// parts are watched: a pending part there gets the picture first, a kept
// one is drawn over, and the part being drawn takes the tiles (and is not
// clean when another drawing had marked one of them).
void watchMark(Framebuffer* fb, int x0, int y0, int x1, int y1) {
  bool hit = false;
  forTiles(fb, x0, y0, x1, y1, [fb, &hit](size_t i, uint32_t bits) {
    hit = (fb->watched[i] & bits) != 0;
    return !hit;
  });
  if (hit) {
    for (FbPart& p : fb->parts) {
      if (p.id == 0 || !partMeets(fb, p, x0, y0, x1, y1)) continue;
      if (p.pending)
        restorePart(fb, p);
      else
        dropPart(fb, p);
    }
    updateWatching(fb);
  }
  if (fb->drawing >= 0) {
    FbPart& d = fb->parts[fb->drawing];
    forTiles(fb, x0, y0, x1, y1, [fb, &d](size_t i, uint32_t bits) {
      if ((fb->damage[i] & bits & ~d.tiles[i]) != 0) fb->drawingClean = false;
      d.tiles[i] |= bits;
      return true;
    });
    d.ty0 = std::min(d.ty0, y0 / FB_TILE);
    d.ty1 = std::max(d.ty1, y1 / FB_TILE);
  }
}

// The tiles of a box inside the buffer, tracking on and no rows pending.
inline void markBox(Framebuffer* fb, int x0, int y0, int x1, int y1) {
  if (fb->watching) watchMark(fb, x0, y0, x1, y1);
  fbMarkTiles(fb, x0, y0, x1, y1);
}

// The rows left by fbSetBackExcept get the picture when y0-y1 meet them.
void prepareRows(Framebuffer* fb, int y0, int y1) {
  if (fb->deferredTo <= fb->deferredFrom || y1 < fb->deferredFrom || y0 >= fb->deferredTo) return;
  const int from = fb->deferredFrom, to = fb->deferredTo;
  fb->deferredFrom = fb->deferredTo = 0;
  fbSyncMarks(fb);
  fb->deferredHolds = 0;
  const size_t line = fb->lineLength;
  std::memcpy(fb->back + static_cast<size_t>(from) * line, fb->background + static_cast<size_t>(from) * line,
              static_cast<size_t>(to - from) * line);
  // The rows hold the picture now: the tile rows wholly inside are clear again.
  if (!fb->backIsPicture) return;
  for (int ty = (from + FB_TILE - 1) / FB_TILE; (ty + 1) * FB_TILE <= to; ty++)
    std::fill_n(fb->damage.begin() + static_cast<ptrdiff_t>(ty) * fb->damageWords, fb->damageWords, 0u);
}
}  // namespace

void fbRealize(Framebuffer* fb) {
  fbPrepare(fb, 0, fb->height - 1);
  if (fb->drawing >= 0) {
    fb->drawing = -1;  // a part not ended is not kept
    updateWatching(fb);
  }
  const bool tracked =
      fb->passTracked && fb->backIsPicture && gPartialCopies.load(std::memory_order_relaxed) && tiled(fb);
  if (tracked && fb->screenTracked && fb->screenGen == fb->pictureGen && fb->screenDamage.size() == fb->damage.size()) {
    // A part found in place holds what the screen got from the last realize
    // (its tiles are the same as then): not copied.
    auto inPlace = [](const FbPart& p) { return p.held && p.id == p.screenId; };
    bool some = false, all = true;
    for (const FbPart& p : fb->parts)
      if (p.id != 0) {
        some = some || inPlace(p);
        all = all && inPlace(p);
      }
    // watched holds the tiles of the kept parts: all of them, as a rule.
    const uint32_t* except = some && all ? fb->watched.data() : nullptr;
    if (some && !all) {
      fb->scratch.assign(fb->damage.size(), 0);
      for (const FbPart& p : fb->parts)
        if (p.id != 0 && inPlace(p)) forPartWords(fb, p, [fb, &p](size_t i) { fb->scratch[i] |= p.tiles[i]; });
      except = fb->scratch.data();
    }
    copyTiles(fb, fb->screen, fb->back, fb->damage.data(), fb->screenDamage.data(), except, 0, 0);
    // Kept rows are not the picture: the tiles say only what was drawn over
    // them, so rows that hold other content than the screen's go whole.
    if (fb->screenKeptId != fb->keptId || fb->screenKeptFrom != fb->keptFrom || fb->screenKeptTo != fb->keptTo) {
      copyRows(fb, fb->screen, fb->back, fb->screenKeptFrom, fb->screenKeptTo);
      copyRows(fb, fb->screen, fb->back, fb->keptFrom, fb->keptTo);
    }
  } else
    std::memcpy(fb->screen, fb->back, fb->size);
  fb->screenTracked = tracked;
  if (tracked) {
    fb->screenGen = fb->pictureGen;
    fb->screenDamage = fb->damage;
  }
  fb->screenKeptFrom = tracked ? fb->keptFrom : 0;
  fb->screenKeptTo = tracked ? fb->keptTo : 0;
  fb->screenKeptId = tracked ? fb->keptId : 0;
  if (fb->partsUsed) {
    bool any = fb->drawing >= 0;
    for (FbPart& p : fb->parts) {
      p.screenId = p.id;
      any = any || p.id != 0 || p.pending || p.held;
    }
    fb->partsUsed = any;
  }
}

void fbSetBack(Framebuffer* fb) {
  std::memcpy(fb->back, fb->background, fb->size);
  startTracking(fb);
  fb->deferredFrom = fb->deferredTo = 0;
  fbSyncMarks(fb);
  fb->passTracked = false;
  dropKept(fb);
  dropParts(fb);
}

void fbSetBackExcept(Framebuffer* fb, int rowFrom, int rowTo) {
  rowFrom = std::clamp(rowFrom, 0, fb->height);
  rowTo = std::clamp(rowTo, rowFrom, fb->height);
  const size_t line = fb->lineLength;
  if (rowFrom == rowTo || static_cast<uint64_t>(fb->height) * line != fb->size) {
    fbSetBack(fb);
    return;
  }
  uint32_t holds = 0;
  bool anyKept = false;
  for (const FbPart& p : fb->parts) anyKept = anyKept || p.id != 0;
  if (fb->passTracked && fb->backIsPicture && gPartialCopies.load(std::memory_order_relaxed) && tiled(fb)) {
    // The back buffer holds the picture but for what was drawn since the
    // last pass's set-up, every bit of it marked, the kept rows and the kept
    // parts (watched holds their tiles; no two share one).
    if (fb->keptId != 0 && fb->keptFrom == rowFrom && fb->keptTo == rowTo && rowsClear(fb, rowFrom, rowTo))
      holds = fb->keptId;
    copyTiles(fb, fb->back, fb->background, fb->damage.data(), nullptr, anyKept ? fb->watched.data() : nullptr, rowFrom,
              rowTo);
    if (fb->keptId != 0 && (fb->keptFrom != rowFrom || fb->keptTo != rowTo))
      copyRows(fb, fb->back, fb->background, fb->keptFrom, fb->keptTo);
    // None is left in the rows left to their owner.
    const int skip0 = rowFrom / FB_TILE, skip1 = (rowTo - 1) / FB_TILE;
    for (FbPart& p : fb->parts)
      if (p.id != 0 && !(p.ty1 < skip0 || p.ty0 > skip1)) {
        copyTiles(fb, fb->back, fb->background, p.tiles.data(), nullptr, nullptr, 0, 0, p.ty0, p.ty1);
        dropPart(fb, p);
      }
  } else {
    std::memcpy(fb->back, fb->background, static_cast<size_t>(rowFrom) * line);
    std::memcpy(fb->back + static_cast<size_t>(rowTo) * line, fb->background + static_cast<size_t>(rowTo) * line,
                static_cast<size_t>(fb->height - rowTo) * line);
    dropParts(fb);
  }
  fb->drawing = -1;
  anyKept = false;
  for (FbPart& p : fb->parts) {
    p.held = false;
    p.pending = p.id != 0;
    anyKept = anyKept || p.pending;
  }
  // Parts left in place are not the picture either, and stay watched: the
  // new damage is their tiles.
  if (anyKept && fb->watched.size() == fb->damage.size()) {
    fb->damage = fb->watched;
    fb->backIsPicture = true;
    fbSyncMarks(fb);
  } else {
    startTracking(fb);
    for (FbPart& p : fb->parts) p.pending = false;
  }
  fb->passTracked = true;
  // Not the picture until copied: marked, so that no cache takes it for it.
  fbMarkTiles(fb, 0, rowFrom, fb->width - 1, rowTo - 1);
  fb->deferredFrom = rowFrom;
  fb->deferredTo = rowTo;
  fbSyncMarks(fb);
  dropKept(fb);
  fb->deferredHolds = holds;
  updateWatching(fb);
}

void fbPrepare(Framebuffer* fb, int y0, int y1) { fbPrepareBox(fb, 0, y0, fb->width - 1, y1); }

void fbPrepareBox(Framebuffer* fb, int x0, int y0, int x1, int y1) {
  if (fb->deferredTo <= fb->deferredFrom && !fb->watching) return;  // nothing left to copy anywhere
  prepareRows(fb, y0, y1);
  if (!fb->watching) return;
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, fb->width - 1);
  y1 = std::min(y1, fb->height - 1);
  if (x0 <= x1 && y0 <= y1) prepareParts(fb, x0, y0, x1, y1);
}

bool fbPartBegin(Framebuffer* fb, int slot, uint32_t id) {
  if (slot < 0 || slot >= FB_PARTS) return false;
  fb->partsUsed = true;
  if (fb->watched.size() != fb->damage.size()) fb->watched.assign(fb->damage.size(), 0);
  FbPart& p = fb->parts[slot];
  if (fb->drawing == slot) fb->drawing = -1;  // begun again before its end: what was drawn is not kept
  if (p.pending && p.id == id && id != 0 && fb->drawing < 0) {
    p.pending = false;
    p.held = true;
    return true;
  }
  if (p.pending)
    restorePart(fb, p);
  else if (p.id != 0)
    dropPart(fb, p);  // drawn twice in one pass: the second time over the first
  p.held = false;
  if (id == 0 || fb->drawing >= 0 || !fb->backIsPicture || !tiled(fb)) {
    updateWatching(fb);
    return false;
  }
  if (p.tiles.size() != fb->damage.size())
    p.tiles.assign(fb->damage.size(), 0);
  else
    forPartWords(fb, p, [&p](size_t i) { p.tiles[i] = 0; });
  p.ty0 = INT_MAX;
  p.ty1 = -1;
  fb->drawing = slot;
  fb->drawingId = id;
  fb->drawingClean = true;
  fb->watching = true;
  fbSyncMarks(fb);
  return false;
}

void fbPartEnd(Framebuffer* fb, int slot) {
  if (slot < 0 || fb->drawing != slot) return;
  fb->drawing = -1;
  FbPart& p = fb->parts[slot];
  if (fb->drawingClean && fb->backIsPicture) {
    p.id = fb->drawingId;
    forPartWords(fb, p, [fb, &p](size_t i) { fb->watched[i] |= p.tiles[i]; });
  }
  updateWatching(fb);
}

bool fbTakeDeferred(Framebuffer* fb, int rowFrom, int rowTo) {
  if (fb->deferredTo <= fb->deferredFrom || fb->deferredFrom != rowFrom || fb->deferredTo != rowTo) return false;
  fb->deferredFrom = fb->deferredTo = 0;
  fbSyncMarks(fb);
  fb->deferredHolds = 0;
  return true;
}

bool fbFillDeferred(Framebuffer* fb, int rowFrom, int rowTo, const uint8_t* rows, uint32_t id) {
  const uint32_t holds = fb->deferredHolds;
  if (id == 0 || !fbTakeDeferred(fb, rowFrom, rowTo)) return false;
  if (holds != id)
    std::memcpy(fb->back + static_cast<size_t>(rowFrom) * fb->lineLength, rows,
                static_cast<size_t>(rowTo - rowFrom) * fb->lineLength);
  // Nothing has drawn there since the set-up marked the rows: from here on
  // their bits say what is drawn over the content.
  if (fb->backIsPicture)
    for (int ty = (rowFrom + FB_TILE - 1) / FB_TILE; (ty + 1) * FB_TILE <= rowTo; ty++)
      std::fill_n(fb->damage.begin() + static_cast<ptrdiff_t>(ty) * fb->damageWords, fb->damageWords, 0u);
  fb->keptFrom = rowFrom;
  fb->keptTo = rowTo;
  fb->keptId = id;
  return true;
}

void fbPictureChanged(Framebuffer* fb) {
  // Rows not copied yet, and parts left in place, get the picture they were
  // left with.
  fbPrepare(fb, 0, fb->height - 1);
  dropParts(fb);
  fb->pictureGen = ++gPictureGen;
  fb->backIsPicture = false;
  fbSyncMarks(fb);
  fb->passTracked = false;
}

void fbDamageBox(Framebuffer* fb, int x0, int y0, int x1, int y1) {
  if (!fb->backIsPicture && fb->deferredTo <= fb->deferredFrom) return;
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  // Most boxes (every glyph, every line) lie inside: their tiles straight away.
  if (x0 >= 0 && x1 < fb->width && y0 >= 0 && y1 < fb->height) {
    if (fb->deferredTo > fb->deferredFrom) prepareRows(fb, y0, y1);
    if (!fb->backIsPicture) return;
    markBox(fb, x0, y0, x1, y1);
    return;
  }
  if (x0 < 0 || x1 >= fb->width) {
    // Pixel x of row y lands in row y + floor(x / width) or nearer.
    const int64_t top = int64_t{y0} + floorDiv(x0, fb->width), bottom = int64_t{y1} + floorDiv(x1, fb->width);
    x0 = 0;
    x1 = fb->width - 1;
    y0 = static_cast<int>(std::clamp<int64_t>(top, -1, fb->height));
    y1 = static_cast<int>(std::clamp<int64_t>(bottom, -1, fb->height));
  }
  y0 = std::max(y0, 0);
  y1 = std::min(y1, fb->height - 1);
  if (y1 < y0) return;
  prepareRows(fb, y0, y1);
  if (!fb->backIsPicture) return;
  if (fb->watching) watchMark(fb, x0, y0, x1, y1);
  forTiles(fb, x0, y0, x1, y1, [fb](size_t i, uint32_t bits) {
    fb->damage[i] |= bits;
    return true;
  });
}

bool fbUntouched(const Framebuffer* fb, int x0, int y0, int x1, int y1) {
  if (!fb->backIsPicture || x0 < 0 || y0 < 0 || x1 >= fb->width || y1 >= fb->height || x1 < x0 || y1 < y0) return false;
  if (fb->keptId != 0 && y1 >= fb->keptFrom && y0 < fb->keptTo) return false;  // not the picture there
  return forTiles(fb, x0, y0, x1, y1, [fb](size_t i, uint32_t bits) { return (fb->damage[i] & bits) == 0; });
}

namespace {
inline void putPixel(uint8_t* p, unsigned bpp, unsigned r, unsigned g, unsigned b) {
  if (bpp == 4) {
    p[0] = static_cast<uint8_t>(b);
    p[1] = static_cast<uint8_t>(g);
    p[2] = static_cast<uint8_t>(r);
    p[3] = 0;
  } else if (bpp == 2) {
    p[0] = static_cast<uint8_t>((((g & 0xFF) >> 2) & 7) << 5 | ((b & 0xFF) >> 3));
    p[1] = static_cast<uint8_t>((r & 0xF8) | ((g & 0xFF) >> 5));
  }
}

inline uint8_t* target(Framebuffer* fb, int toBackground) { return toBackground ? fb->background : fb->back; }

// Whether 4-byte pixels at (x, y) lie inside the buffer, row by row.
inline bool inside32(const Framebuffer* fb, int x, int y) {
  return static_cast<unsigned>(x) < static_cast<unsigned>(fb->width) &&
         static_cast<unsigned>(y) < static_cast<unsigned>(fb->height);
}

inline bool rowsFit(const Framebuffer* fb) {
  return fb->bytesPerPixel == 4 && fb->width > 0 && fb->height > 0 &&
         static_cast<uint64_t>(fb->height) * fb->lineLength <= fb->size &&
         static_cast<unsigned>(fb->width) <= fb->lineLength / 4;
}

// Blue, green, red and 0 in memory order (no byte array: it would bring the
// stack guard into every primitive).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixels are stored as little-endian words");
inline uint32_t colour32(unsigned red, unsigned green, unsigned blue) {
  return (blue & 0xFFu) | (green & 0xFFu) << 8 | (red & 0xFFu) << 16;
}

using U32x4 = uint32_t __attribute__((vector_size(16)));

// n pixels of one colour from p: sixteen bytes a store (NEON and SSE2 alike),
// eight stores a turn; a call to memcpy per stretch would cost more than the
// stores of a soft-key cell's row.
inline void fill32(uint8_t* p, int n, uint32_t c) {
  const U32x4 v = {c, c, c, c};
  for (; n >= 32; n -= 32, p += 128) {
#pragma GCC unroll 8
    for (int i = 0; i < 128; i += 16) std::memcpy(p + i, &v, 16);
  }
  for (; n >= 4; n -= 4, p += 16) std::memcpy(p, &v, 16);
  for (; n > 0; --n, p += 4) std::memcpy(p, &c, 4);
}
}  // namespace

void DrawHorizontalLine(int x0, int y, int x1, unsigned red, unsigned green, unsigned blue, Framebuffer* fb,
                        int toBackground) {
  if (x1 <= x0) return;
  // A row on screen of the back buffer with 4-byte pixels, the soft-key
  // bar's 360 stretches on every frame among them: no bounds worked out.
  if (!toBackground && y >= 0 && y < fb->height && x0 >= 0 && x1 <= fb->width && rowsFit(fb)) {
    if (fbMarksDirect(fb))
      fbMarkRow(fb, x0, x1 - 1, y);
    else
      fbDamageBox(fb, x0, y, x1 - 1, y);
    fill32(fb->back + static_cast<size_t>(y) * fb->lineLength + static_cast<size_t>(x0) * 4, x1 - x0,
           colour32(red, green, blue));
    return;
  }
  const unsigned bpp = fb->bytesPerPixel;
  if (bpp != 4 && bpp != 2) return;
  uint8_t* buf = target(fb, toBackground);
  if (toBackground)
    fbPictureChanged(fb);
  else
    fbDamage(fb, x0, y, x1 - 1, y);
  // Callers keep the row on screen; the bound below only keeps a wrong caller
  // inside the buffer. It is worked out once for the run of pixels.
  const int64_t row = static_cast<int64_t>(y) * fb->lineLength;
  int64_t lo = x0, hi = static_cast<int64_t>(x1) - 1;
  if (y < 0 || y >= fb->height || x0 < 0 || x1 > fb->width ||
      static_cast<uint64_t>(fb->height) * fb->lineLength > fb->size ||
      static_cast<uint64_t>(fb->width) * bpp > fb->lineLength) {
    const int64_t last = static_cast<int64_t>(fb->size) - bpp;
    // 0 <= row + x * bpp <= last
    lo = std::max<int64_t>(x0, -floorDiv(row, bpp));
    hi = std::min<int64_t>(static_cast<int64_t>(x1) - 1, floorDiv(last - row, bpp));
  }
  if (hi < lo) return;
  uint8_t* p = buf + row + lo * bpp;
  const int64_t n = hi - lo + 1;
  if (bpp == 4) {
    fill32(p, static_cast<int>(n), colour32(red, green, blue));
  } else {
    for (int64_t i = 0; i < n; ++i) putPixel(p + 2 * i, bpp, red, green, blue);
  }
}

namespace {
inline void store(uint8_t* p, uint32_t c) { std::memcpy(p, &c, 4); }

// n pixels, each step bytes after the one before.
inline uint8_t* run32(uint8_t* p, int n, ptrdiff_t step, uint32_t c) {
  for (; n >= 4; n -= 4, p += 4 * step) {
    store(p, c);
    store(p + step, c);
    store(p + 2 * step, c);
    store(p + 3 * step, c);
  }
  for (; n > 0; --n, p += step) store(p, c);
  return p;
}

// The pixels of the stepping loop in DrawLine for a line with both ends on
// screen and 4-byte pixels, written in runs along the major axis: the needles
// and the spectrum trace are drawn on every frame. A run ends where the loop
// takes its one step along the minor axis.
void line32(uint8_t* p, int dMajor, int dMinor, ptrdiff_t major, ptrdiff_t minor, uint32_t c) {
  int n = dMajor + 1;
  if (dMinor == 0) {
    run32(p, n, major, c);
    return;
  }
  if (dMinor == 1) {
    // The error term first reaches 0 after pixel (dMajor - 1) / 2.
    const int first = (dMajor - 1) / 2 + 1;
    p = run32(p, first, major, c);
    run32(p + minor, n - first, major, c);
    return;
  }
  int err = 2 * dMinor - dMajor;
  for (;;) {
    while (err < 0) {
      store(p, c);
      p += major;
      err += 2 * dMinor;
      if (--n == 0) return;
    }
    store(p, c);
    p += major + minor;
    err += 2 * (dMinor - dMajor);
    if (--n == 0) return;
  }
}

// The tiles a line with both ends inside passes through, row of tiles by row
// of tiles, instead of its box: a needle's box is mostly picture, and copied
// twice a pass when marked.
void markLine(Framebuffer* fb, int x0, int y0, int x1, int y1) {
  if (y0 > y1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  const int left = std::min(x0, x1), right = std::max(x0, x1);
  const int dx = x1 - x0, dy = y1 - y0;
  if (dy == 0 || right - left < 2 * FB_TILE) {
    markBox(fb, left, y0, right, y1);
    return;
  }
  // A pixel drawn lies within one pixel of the exact line along either axis:
  // in the rows of tile row t, between the line's x at row 4(t - 1) and at
  // row 4(t + 1), a pixel wider. Those x step by a fixed amount from one
  // tile row to the next (divisions cost on the unit: two a line).
  const int first = y0 / FB_TILE, last = y1 / FB_TILE;
  auto floorDiv32 = [](int a, int d) { return a / d - (a % d != 0 && a < 0 ? 1 : 0); };
  const int n0 = (FB_TILE * (first - 1) - y0) * dx;
  int q = floorDiv32(n0, dy), rem = n0 - q * dy;
  const int stepQ = floorDiv32(FB_TILE * dx, dy), stepR = FB_TILE * dx - stepQ * dy;
  auto advance = [&] {
    q += stepQ;
    rem += stepR;
    if (rem >= dy) {
      rem -= dy;
      q++;
    }
  };
  int above = q;  // at row 4(t - 1)
  advance();
  int at = q;  // at row 4t
  advance();   // q: at row 4(t + 1)
  for (int t = first; t <= last; t++) {
    const int lo = std::clamp(x0 + std::min(above, q) - 1, left, right);
    const int hi = std::clamp(x0 + std::max(above, q) + 2, left, right);
    markBox(fb, lo, std::max(t * FB_TILE, y0), hi, std::min(t * FB_TILE + FB_TILE - 1, y1));
    above = at;
    at = q;
    advance();
  }
}

// A line with both ends inside: the pixels of DrawLine's loop.
inline void segment32(uint8_t* buf, unsigned lineLength, int x0, int y0, int x1, int y1, uint32_t colour) {
  const int dx = x1 > x0 ? x1 - x0 : x0 - x1;
  const int dy = y1 > y0 ? y1 - y0 : y0 - y1;
  const ptrdiff_t stepX = x1 > x0 ? 4 : -4;
  const ptrdiff_t stepY = y1 > y0 ? static_cast<ptrdiff_t>(lineLength) : -static_cast<ptrdiff_t>(lineLength);
  uint8_t* p = buf + static_cast<size_t>(y0) * lineLength + static_cast<size_t>(x0) * 4;
  if (dy <= dx)
    line32(p, dx, dy, stepX, stepY, colour);
  else
    line32(p, dy, dx, stepY, stepX, colour);
}
}  // namespace

void DrawLine(int x0, int y0, int x1, int y1, unsigned red, unsigned green, unsigned blue, Framebuffer* fb,
              int toBackground) {
  if (x0 == x1 && y0 == y1) return;
  const unsigned bpp = fb->bytesPerPixel;
  if (bpp != 4 && bpp != 2) return;
  uint8_t* buf = target(fb, toBackground);
  const bool fits = inside32(fb, x0, y0) && inside32(fb, x1, y1) && rowsFit(fb);
  if (toBackground)
    fbPictureChanged(fb);
  else if (fits && fb->passTracked && fb->backIsPicture && fb->deferredTo <= fb->deferredFrom)
    markLine(fb, x0, y0, x1, y1);  // where the marks decide what is copied: worth their cost
  else
    fbDamage(fb, x0, y0, x1, y1);
  if (fits) {
    segment32(buf, fb->lineLength, x0, y0, x1, y1, colour32(red, green, blue));
    return;
  }
  int dx = x1 > x0 ? x1 - x0 : x0 - x1;
  int dy = y1 > y0 ? y1 - y0 : y0 - y1;
  int sx = x1 > x0 ? 1 : -1;
  int sy = y1 > y0 ? 1 : -1;
  const int64_t last = static_cast<int64_t>(fb->size) - bpp;
  auto plot = [&](int x, int y) {
    int64_t o = static_cast<int64_t>(y) * fb->lineLength + static_cast<int64_t>(x) * bpp;
    if (o >= 0 && o <= last) putPixel(buf + o, bpp, red, green, blue);
  };
  int x = x0, y = y0;
  if (dy <= dx) {
    int err = 2 * dy - dx;
    for (int i = 0; i <= dx; ++i) {
      plot(x, y);
      while (err >= 0) {
        y += sy;
        err -= 2 * dx;
      }
      x += sx;
      err += 2 * dy;
    }
  } else {
    int err = 2 * dx - dy;
    for (int i = 0; i <= dy; ++i) {
      plot(x, y);
      while (err >= 0) {
        x += sx;
        err -= 2 * dy;
      }
      y += sy;
      err += 2 * dx;
    }
  }
}

void DrawPolyline(const int* xs, const int* ys, int n, unsigned red, unsigned green, unsigned blue, Framebuffer* fb) {
  if (n < 2) return;
  int left = xs[0], right = xs[0], top = ys[0], bottom = ys[0];
  for (int i = 1; i < n; i++) {
    left = std::min(left, xs[i]);
    right = std::max(right, xs[i]);
    top = std::min(top, ys[i]);
    bottom = std::max(bottom, ys[i]);
  }
  if (!rowsFit(fb) || !inside32(fb, left, top) || !inside32(fb, right, bottom)) {
    for (int i = 1; i < n; i++) DrawLine(xs[i - 1], ys[i - 1], xs[i], ys[i], red, green, blue, fb, 0);
    return;
  }
  fbDamage(fb, left, top, right, bottom);
  const uint32_t colour = colour32(red, green, blue);
  const ptrdiff_t line = static_cast<ptrdiff_t>(fb->lineLength);
  // Each segment starts where the one before ended.
  uint8_t* p = fb->back + static_cast<size_t>(ys[0]) * fb->lineLength + static_cast<size_t>(xs[0]) * 4;
  for (int i = 1; i < n; i++) {
    const int dx = xs[i] - xs[i - 1], dy = ys[i] - ys[i - 1];
    uint8_t* const next = p + 4 * static_cast<ptrdiff_t>(dx) + line * dy;
    const ptrdiff_t stepX = dx > 0 ? 4 : -4, stepY = dy > 0 ? line : -line;
    const int ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
    if (ay > ax)
      line32(p, ay, ax, stepY, stepX, colour);
    else if (ax != 0)
      line32(p, ax, ay, stepX, stepY, colour);
    p = next;
  }
}

void DrawRect(Works* w, int x0, int y0, int x1, int y1, unsigned red, unsigned green, unsigned blue) {
  Framebuffer* fb = w->fb;
  DrawLine(x0, y0, x0, y1, red, green, blue, fb, 0);
  DrawLine(x1, y0, x1, y1, red, green, blue, fb, 0);
  DrawHorizontalLine(x0, y0, x1, red, green, blue, fb, 0);
  DrawHorizontalLine(x0, y1, x1, red, green, blue, fb, 0);
}
