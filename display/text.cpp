// Font slots, UTF-8 decoding and text drawing (FreeType). The slots are loaded
// at start-up by the main thread; drawing and measuring run in the monitor
// loop, the loading screen and the key handlers. Each slot has its own lock,
// held for a whole text, because a face and its glyph slot are one FreeType
// object that loads one glyph at a time. Rendered glyphs are kept per slot,
// keyed by code point and the pen's sub-pixel phase: FreeType renders a glyph
// moved by whole pixels into the same bitmap, so a kept one draws the same.
#include "display/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "display/framebuffer.h"
#include "platform/platform.h"

namespace {
// A rendered glyph: 8-bit coverage rows top to bottom, and the metrics the
// placement uses (26.6).
struct Glyph {
  int width = 0;
  int rows = 0;
  FT_Pos height = 0;
  FT_Pos bearingY = 0;
  FT_Pos advX = 0;
  FT_Pos advY = 0;
  std::vector<uint8_t> cov;
  // The runs of non-zero coverage: row k's runs are spans[spanStart[k]] up to
  // spans[spanStart[k + 1]], each a first and an end column.
  std::vector<uint16_t> spanStart;
  std::vector<uint16_t> spans;
  std::vector<uint16_t> rowEnds;  // per row: first and end column of its runs (both 0: none)
  bool padded = false;            // COVERAGE_PAD zero bytes after cov, and rowEnds made
};
constexpr size_t COVERAGE_PAD = 8;  // zero bytes kept after a kept glyph's coverage

// A glyph as the drawing code sees it, from the cache or straight from FreeType.
struct GlyphView {
  const uint8_t* buf = nullptr;
  int pitch = 0;
  int width = 0;
  int rows = 0;
  FT_Pos height = 0;
  FT_Pos bearingY = 0;
  FT_Pos advX = 0;
  FT_Pos advY = 0;
  const uint16_t* spanStart = nullptr;  // nullptr: every row is one run
  const uint16_t* spans = nullptr;
  bool padded = false;                // COVERAGE_PAD bytes may be read after the coverage
  const uint16_t* rowEnds = nullptr;  // per row its first and past its last covered column (equal: none)
};

constexpr size_t CACHE_LIMIT = 4096;  // glyphs per slot before the cache starts over

struct FontSlot {
  std::mutex lock;
  FT_Face face = nullptr;
  FT_GlyphSlot slot = nullptr;
  int fontSize = 0;
  std::unordered_map<uint64_t, Glyph> cache;
  // A shortcut into cache for the glyphs drawn lately, by key: the pens of a
  // text are seldom on whole pixels, and a map lookup per glyph costs more
  // than drawing a small one.
  struct Recent {
    uint64_t key = ~uint64_t{0};
    const Glyph* glyph = nullptr;
  };
  Recent recent[512];
  std::vector<uint8_t> scratch;  // mono bitmaps widened to coverage
};

FT_Library gLibrary = nullptr;
std::mutex gLibraryLock;
FontSlot gFonts[FONT_SLOTS];
std::atomic<bool> gCacheOn{true};

void clearCache(FontSlot& fs) {
  fs.cache.clear();
  for (auto& r : fs.recent) r = {};
}

// Loads and renders cp with the pen as the face's translation. false when
// FreeType refused the character (it is then skipped).
bool renderGlyph(FontSlot& fs, uint32_t cp, FT_Pos penX, FT_Pos penY) {
  FT_Matrix identity = {0x10000, 0, 0, 0x10000};
  FT_Vector pen = {penX, penY};
  FT_Set_Transform(fs.face, &identity, &pen);
  return FT_Load_Char(fs.face, cp, FT_LOAD_RENDER) == 0;
}

// The bitmap of the glyph slot as coverage; 1-bit bitmaps (embedded in some
// faces) are widened to 0/255.
GlyphView viewOfSlot(FontSlot& fs) {
  const FT_GlyphSlot g = fs.face->glyph;
  const FT_Bitmap& bm = g->bitmap;
  GlyphView v;
  v.width = static_cast<int>(bm.width);
  v.rows = static_cast<int>(bm.rows);
  v.height = g->metrics.height;
  v.bearingY = g->metrics.horiBearingY;
  v.advX = g->advance.x;
  v.advY = g->advance.y;
  if (v.width == 0 || v.rows == 0 || !bm.buffer) {
    v.width = v.rows = 0;
    return v;
  }
  if (bm.pixel_mode == FT_PIXEL_MODE_GRAY && bm.pitch > 0) {
    v.buf = bm.buffer;
    v.pitch = bm.pitch;
    return v;
  }
  fs.scratch.assign(static_cast<size_t>(v.width) * static_cast<size_t>(v.rows), 0);
  const int absPitch = bm.pitch < 0 ? -bm.pitch : bm.pitch;
  for (int r = 0; r < v.rows; ++r) {
    // A negative pitch means the rows are stored bottom first.
    const uint8_t* src = bm.buffer + static_cast<size_t>(bm.pitch < 0 ? v.rows - 1 - r : r) * absPitch;
    for (int c = 0; c < v.width; ++c) {
      uint8_t a = 0;
      if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
        a = (src[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0;
      else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY)
        a = src[c];
      fs.scratch[static_cast<size_t>(r) * v.width + c] = a;
    }
  }
  v.buf = fs.scratch.data();
  v.pitch = v.width;
  return v;
}

GlyphView viewOfGlyph(const Glyph& g) {
  GlyphView v;
  v.buf = g.cov.data();
  v.pitch = g.width;
  v.width = g.width;
  v.rows = g.rows;
  v.height = g.height;
  v.bearingY = g.bearingY;
  v.advX = g.advX;
  v.advY = g.advY;
  v.spanStart = g.spanStart.empty() ? nullptr : g.spanStart.data();
  v.spans = g.spans.data();
  v.padded = g.padded;
  v.rowEnds = g.rowEnds.data();
  return v;
}

// Finds the runs of non-zero coverage of a kept glyph once, so that drawing it
// skips the blank pixels (about two in five) without looking at them.
void findSpans(Glyph& g) {
  g.spanStart.assign(static_cast<size_t>(g.rows) + 1, 0);
  g.spans.clear();
  for (int k = 0; k < g.rows; ++k) {
    g.spanStart[k] = static_cast<uint16_t>(g.spans.size());
    const uint8_t* row = g.cov.data() + static_cast<size_t>(k) * g.width;
    for (int c = 0; c < g.width;) {
      while (c < g.width && row[c] == 0) ++c;
      const int first = c;
      while (c < g.width && row[c] != 0) ++c;
      if (c > first) {
        g.spans.push_back(static_cast<uint16_t>(first));
        g.spans.push_back(static_cast<uint16_t>(c));
      }
    }
  }
  g.spanStart[g.rows] = static_cast<uint16_t>(g.spans.size());
  g.rowEnds.assign(static_cast<size_t>(g.rows) * 2, 0);
  for (int k = 0; k < g.rows; ++k)
    if (g.spanStart[k] != g.spanStart[k + 1]) {
      g.rowEnds[2 * k] = g.spans[g.spanStart[k]];
      g.rowEnds[2 * k + 1] = g.spans[g.spanStart[k + 1] - 1];
    }
}

// The glyph of cp for a pen at (penX, penY): from the cache, or rendered.
// Caller holds fs.lock. false when the character cannot be loaded.
bool fetchGlyph(FontSlot& fs, uint32_t cp, FT_Pos penX, FT_Pos penY, GlyphView* out) {
  if (!gCacheOn.load(std::memory_order_relaxed)) {
    if (!renderGlyph(fs, cp, penX, penY)) return false;
    *out = viewOfSlot(fs);
    return true;
  }
  const uint32_t fx = static_cast<uint32_t>(penX) & 63, fy = static_cast<uint32_t>(penY) & 63;
  const uint64_t key = static_cast<uint64_t>(cp) << 12 | fx << 6 | fy;
  FontSlot::Recent& recent = fs.recent[(cp * 8 + fx + fy * 3) % std::size(fs.recent)];
  if (recent.key == key) {
    *out = viewOfGlyph(*recent.glyph);
    return true;
  }
  auto it = fs.cache.find(key);
  if (it == fs.cache.end()) {
    // Rendered at the pen's phase only: the whole pixels move the bitmap, not its contents.
    if (!renderGlyph(fs, cp, static_cast<FT_Pos>(fx), static_cast<FT_Pos>(fy))) return false;
    if (fs.cache.size() >= CACHE_LIMIT) clearCache(fs);
    GlyphView v = viewOfSlot(fs);
    Glyph g;
    g.width = v.width;
    g.rows = v.rows;
    g.height = v.height;
    g.bearingY = v.bearingY;
    g.advX = v.advX;
    g.advY = v.advY;
    g.cov.resize(static_cast<size_t>(v.width) * static_cast<size_t>(v.rows) + COVERAGE_PAD);
    for (int r = 0; r < v.rows; ++r)
      std::memcpy(g.cov.data() + static_cast<size_t>(r) * v.width, v.buf + static_cast<size_t>(r) * v.pitch,
                  static_cast<size_t>(v.width));
    if (g.width <= 0xFFFF && g.cov.size() - COVERAGE_PAD <= 0xFFFF) {
      findSpans(g);
      g.padded = true;
    }  // else drawn pixel by pixel
    it = fs.cache.emplace(key, std::move(g)).first;
  }
  // Kept until the cache starts over: the map's elements do not move.
  recent = {key, &it->second};
  *out = viewOfGlyph(it->second);
  return true;
}

// x / 255 for 0 <= x <= 255 * 255, without a division.
inline unsigned div255(unsigned x) { return (x + 1 + (x >> 8)) >> 8; }

// The same for two values of up to 255 * 255 held in the two 16-bit halves.
inline uint32_t div255x2(uint32_t x) { return ((x + 0x10001u + ((x >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu; }

inline uint32_t blend(uint8_t old, unsigned colour, unsigned a) { return div255(old * (255 - a)) + div255(colour * a); }

// Four pixels at a time in the compiler's portable vectors (SSE2 here, NEON on
// the unit), with the same arithmetic as blend() per channel: coverage 255
// gives the colour and coverage 0 the old channel exactly, so a row is blended
// from its first to its last covered pixel in one sweep, gaps included.
using U8x16 = uint8_t __attribute__((vector_size(16)));
using U8x8 = uint8_t __attribute__((vector_size(8)));
using U16x8 = uint16_t __attribute__((vector_size(16)));
using U32x4 = uint32_t __attribute__((vector_size(16)));

// Four pixels at q with coverage cov in the colour (b, g, r, 0, b, g, r, 0);
// the fourth byte becomes 0 where the coverage is not 0 and stays where it is.
inline void blend4(uint8_t* q, const uint8_t* cov, const U16x8& colour) {
  U8x16 old;
  std::memcpy(&old, q, 16);
  // Each coverage byte in all four bytes of its pixel.
  const U32x4 spread = {cov[0] * 0x01010101u, cov[1] * 0x01010101u, cov[2] * 0x01010101u, cov[3] * 0x01010101u};
  const U8x16 a8 = reinterpret_cast<U8x16>(spread);
  const U16x8 aLo = __builtin_convertvector(__builtin_shufflevector(a8, a8, 0, 1, 2, 3, 4, 5, 6, 7), U16x8);
  const U16x8 aHi = __builtin_convertvector(__builtin_shufflevector(a8, a8, 8, 9, 10, 11, 12, 13, 14, 15), U16x8);
  const U16x8 oLo = __builtin_convertvector(__builtin_shufflevector(old, old, 0, 1, 2, 3, 4, 5, 6, 7), U16x8);
  const U16x8 oHi = __builtin_convertvector(__builtin_shufflevector(old, old, 8, 9, 10, 11, 12, 13, 14, 15), U16x8);
  // x / 255 for 0 <= x <= 255 * 255, as div255().
  U16x8 xLo = oLo * (255 - aLo), xHi = oHi * (255 - aHi), yLo = colour * aLo, yHi = colour * aHi;
  xLo = (xLo + 1 + (xLo >> 8)) >> 8;
  xHi = (xHi + 1 + (xHi >> 8)) >> 8;
  yLo = (yLo + 1 + (yLo >> 8)) >> 8;
  yHi = (yHi + 1 + (yHi >> 8)) >> 8;
  const U8x8 sLo = __builtin_convertvector(xLo + yLo, U8x8), sHi = __builtin_convertvector(xHi + yHi, U8x8);
  const U8x16 sum = __builtin_shufflevector(sLo, sHi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const U8x16 channels = {255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0};
  const U8x16 keep = reinterpret_cast<U8x16>(a8 == 0) & ~channels;
  const U8x16 px = (sum & channels) | (old & keep);
  std::memcpy(q, &px, 16);
}

#if defined(__ARM_NEON)
struct NeonColour {
  uint8x8_t b, g, r;
};

// x / 255 for 0 <= x <= 255 * 255 in each lane, as div255(): x + (x >> 8),
// then the high byte of that plus 1.
inline uint8x8_t div255x8(uint16x8_t x) { return vaddhn_u16(vsraq_n_u16(x, x, 8), vdupq_n_u16(1)); }

// The colour's share of a channel, div255(colour * a): none for a channel
// of 0, a itself for 255 (black and white texts skip the multiplying).
enum class Ink { Black, White, Other };

template <Ink K>
inline uint8x8_t share(uint8x8_t colour, uint8x8_t a) {
  if (K == Ink::Black) return vdup_n_u8(0);
  if (K == Ink::White) return a;
  return div255x8(vmull_u8(colour, a));
}

// Eight pixels at q with coverage a, the arithmetic of blend() per channel:
// the pixels' channels come apart in one load (and go back in one store).
template <Ink K>
inline void blend8(uint8_t* q, uint8x8_t a, const NeonColour& c) {
  uint8x8x4_t px = vld4_u8(q);
  const uint8x8_t na = vmvn_u8(a);
  px.val[0] = vadd_u8(div255x8(vmull_u8(px.val[0], na)), share<K>(c.b, a));
  px.val[1] = vadd_u8(div255x8(vmull_u8(px.val[1], na)), share<K>(c.g, a));
  px.val[2] = vadd_u8(div255x8(vmull_u8(px.val[2], na)), share<K>(c.r, a));
  // The fourth byte becomes 0 where the coverage is not 0.
  px.val[3] = vand_u8(px.val[3], vceq_u8(a, vdup_n_u8(0)));
  vst4_u8(q, px);
}

// Rows of a kept glyph from p (its top left pixel), from each row's first
// to its last covered pixel eight at a time; lanes past the last get coverage
// 0, which leaves their pixels as they are.
template <Ink K>
__attribute__((always_inline)) inline void drawKept8(const GlyphView& g, uint8_t* p, ptrdiff_t line,
                                                     const NeonColour& colour) {
  static const uint8_t kLanes[16] = {255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t* src = g.buf;
  const uint16_t* ends = g.rowEnds;
  for (int k = 0; k < g.rows; ++k, p += line, src += g.pitch, ends += 2) {
    int c = ends[0];
    const int end = ends[1];
    if (c == end) continue;
    for (; c + 8 <= end; c += 8) blend8<K>(p + 4 * c, vld1_u8(src + c), colour);
    if (c < end) blend8<K>(p + 4 * c, vand_u8(vld1_u8(src + c), vld1_u8(kLanes + 8 - (end - c))), colour);
  }
}

__attribute__((always_inline)) inline void drawKept8(const GlyphView& g, uint8_t* p, ptrdiff_t line,
                                                     const NeonColour& colour, Ink ink) {
  if (ink == Ink::Black)
    drawKept8<Ink::Black>(g, p, line, colour);
  else if (ink == Ink::White)
    drawKept8<Ink::White>(g, p, line, colour);
  else
    drawKept8<Ink::Other>(g, p, line, colour);
}
#endif

// Bitmap column 0 at pen x / 64; the bottom row at (pen y + height - bearing Y) / 64.
void drawGlyph(const GlyphView& g, FT_Pos penX, FT_Pos penY, unsigned r, unsigned gr, unsigned b, Framebuffer* fb) {
  if (g.rows == 0) return;
  const int64_t col0 = static_cast<int64_t>(penX) / 64;
  const int64_t bottom = (static_cast<int64_t>(penY) + g.height - g.bearingY) / 64;
  const int64_t size = fb->size;
  const int64_t line = fb->lineLength;
  uint8_t* buf = fb->back;
  fbDamage(fb, static_cast<int>(std::clamp<int64_t>(col0, INT32_MIN, INT32_MAX)),
           static_cast<int>(std::clamp<int64_t>(bottom - g.rows + 1, INT32_MIN, INT32_MAX)),
           static_cast<int>(std::clamp<int64_t>(col0 + g.width - 1, INT32_MIN, INT32_MAX)),
           static_cast<int>(std::clamp<int64_t>(bottom, INT32_MIN, INT32_MAX)));
  const uint32_t colourRB = b | r << 16;
  const auto cb = static_cast<uint16_t>(b), cg = static_cast<uint16_t>(gr), cr = static_cast<uint16_t>(r);
  const U16x8 colour = {cb, cg, cr, 0, cb, cg, cr, 0};
#if defined(__ARM_NEON)
  const NeonColour neonColour = {vdup_n_u8(static_cast<uint8_t>(b)), vdup_n_u8(static_cast<uint8_t>(gr)),
                                 vdup_n_u8(static_cast<uint8_t>(r))};
  // A kept glyph wholly inside, with eight pixels of room after its last
  // row: no test per row, and the coverage read eight bytes at a time (it is
  // kept with that much after its end).
  const int64_t topOff = (bottom - g.rows + 1) * line + col0 * 4;
  if (g.spanStart && g.padded && topOff >= 0 && bottom * line + (col0 + g.width + 8) * 4 <= size) {
    const Ink ink = (r | gr | b) == 0 ? Ink::Black : (r & gr & b) == 255 ? Ink::White : Ink::Other;
    drawKept8(g, buf + topOff, static_cast<ptrdiff_t>(line), neonColour, ink);
    return;
  }
#endif
  for (int k = 0; k < g.rows; ++k) {
    const uint8_t* src = g.buf + static_cast<size_t>(k) * g.pitch;
    const int64_t rowOff = (bottom - (g.rows - 1 - k)) * line + col0 * 4;
    const bool inside = rowOff >= 0 && rowOff + static_cast<int64_t>(g.width) * 4 <= size;
    if (inside && g.spanStart) {
      // A kept glyph's row wholly inside: from its first to its last covered
      // pixel, four at a time.
      if (g.spanStart[k] == g.spanStart[k + 1]) continue;
      const int first = g.spans[g.spanStart[k]], end = g.spans[g.spanStart[k + 1] - 1];
      uint8_t* p = buf + rowOff;
      const int64_t room = (size - rowOff) / 4;  // pixels from the row start to the buffer's end
      int c = first;
#if defined(__ARM_NEON)
      // Eight at a time with NEON's interleaved loads; the last one to seven
      // with coverage 0 after them, which leaves those pixels as they are.
      for (; c + 8 <= end; c += 8) blend8<Ink::Other>(p + 4 * c, vld1_u8(src + c), neonColour);
      if (c < end && c + 8 <= room) {
        uint8_t cov[8] = {};
        for (int i = 0; i < end - c; ++i) cov[i] = src[c + i];
        blend8<Ink::Other>(p + 4 * c, vld1_u8(cov), neonColour);
        c = end;
      }
#endif
      // Four coverage bytes at a time.
      for (; c + 4 <= end; c += 4) blend4(p + 4 * c, src + c, colour);
      if (c < end && c + 4 <= room) {
        // The last one to three: the pixels after them are blended with
        // coverage 0, which leaves them as they are.
        uint8_t cov[4] = {};
        for (int i = 0; i < end - c; ++i) cov[i] = src[c + i];
        blend4(p + 4 * c, cov, colour);
      } else {
        for (; c < end; ++c) {
          const unsigned a = src[c];
          if (a == 0) continue;
          uint8_t* q = p + 4 * c;
          q[0] = static_cast<uint8_t>(blend(q[0], b, a));
          q[1] = static_cast<uint8_t>(blend(q[1], gr, a));
          q[2] = static_cast<uint8_t>(blend(q[2], r, a));
          q[3] = 0;
        }
      }
      continue;
    }
    if (inside) {
      // The whole row is inside: no test per pixel, one word per pixel.
      uint8_t* p = buf + rowOff;
      const uint16_t one[2] = {0, static_cast<uint16_t>(g.width)};
      const uint16_t* run = g.spanStart ? g.spans + g.spanStart[k] : one;
      const uint16_t* runEnd = g.spanStart ? g.spans + g.spanStart[k + 1] : one + 2;
      for (; run < runEnd; run += 2) {
        for (int c = run[0]; c < run[1]; ++c) {
          const unsigned a = src[c];
          if (a == 0) continue;  // coverage 0 leaves the pixel as it is
          uint8_t* q = p + 4 * c;
          if (a == 255) {
            q[0] = static_cast<uint8_t>(b);
            q[1] = static_cast<uint8_t>(gr);
            q[2] = static_cast<uint8_t>(r);
          } else {
            // Blue and red side by side in one word, green with the colour's green.
            const unsigned na = 255 - a;
            const uint32_t rb = div255x2((q[0] | static_cast<uint32_t>(q[2]) << 16) * na) + div255x2(colourRB * a);
            const uint32_t g2 = div255x2(q[1] * na | (gr * a) << 16);
            q[0] = static_cast<uint8_t>(rb);
            q[1] = static_cast<uint8_t>((g2 & 0xFF) + (g2 >> 16));
            q[2] = static_cast<uint8_t>(rb >> 16);
          }
          q[3] = 0;
        }
      }
      continue;
    }
    for (int c = 0; c < g.width; ++c) {
      const unsigned a = src[c];
      if (a == 0) continue;  // coverage 0 leaves the pixel as it is
      const int64_t o = rowOff + static_cast<int64_t>(c) * 4;
      if (o < 0 || o + 3 >= size) continue;
      uint8_t* p = buf + o;
      p[0] = static_cast<uint8_t>(blend(p[0], b, a));
      p[1] = static_cast<uint8_t>(blend(p[1], gr, a));
      p[2] = static_cast<uint8_t>(blend(p[2], r, a));
      p[3] = 0;
    }
  }
}

// utf8_get_next_char with the plain ASCII character taken here: nearly
// every character drawn is one.
inline bool nextChar(const char* text, int length, int* pos, int* valid, uint32_t* codePoint) {
  if (*pos < length && static_cast<uint8_t>(text[*pos]) < 0x80) {
    *valid = 1;
    *codePoint = static_cast<uint8_t>(text[(*pos)++]);
    return true;
  }
  return utf8_get_next_char(text, length, pos, valid, codePoint) != -1;
}

// A font file mapped once for every slot that loads it: FreeType maps a
// file per face, and four slots of one face would keep four copies of
// the pages they touch. Kept for the life of the process (faces read it).
struct FontFile {
  const FT_Byte* bytes = nullptr;
  FT_Long size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeNs = 0;
};
std::map<std::string, FontFile> gFontFiles;  // under gLibraryLock

// The mapping of the file as it is now (a file replaced since is mapped
// anew; the old mapping stays for the faces that read it).
FontFile mapFontFile(const std::string& path) {
  FontFile f;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > INT32_MAX) {
    close(fd);
    return f;
  }
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  auto it = gFontFiles.find(path);
  if (it != gFontFiles.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
      it->second.size == static_cast<FT_Long>(st.st_size) && it->second.mtimeNs == mtime) {
    close(fd);
    return it->second;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return f;
  f = {static_cast<const FT_Byte*>(p), static_cast<FT_Long>(st.st_size), st.st_dev, st.st_ino, mtime};
  gFontFiles[path] = f;
  return f;
}

FontSlot* usable(int fontSlot) {
  if (fontSlot < 0 || fontSlot >= FONT_SLOTS) return nullptr;
  return &gFonts[fontSlot];
}
}  // namespace

int utf8_get_next_char(const char* text, int length, int* pos, int* valid, uint32_t* codePoint) {
  *valid = 1;
  *codePoint = 0;
  if (*pos >= length) return -1;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  const int p = *pos;
  const unsigned lead = s[p];
  if (lead < 0x80) {
    *codePoint = lead;
    *pos = p + 1;
    return 1;
  }
  int need = 0;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    *valid = 0;
    *pos = p + 1;
    return 1;
  }
  for (int i = 1; i <= need; ++i) {
    const bool inRange = p + i < length && s[p + i] >= (i == 1 ? lo : 0x80) && s[p + i] <= (i == 1 ? hi : 0xBF);
    if (!inRange) {
      // Past the well-formed prefix: the lead and the continuation bytes so far.
      *valid = 0;
      *pos = p + i;
      return 1;
    }
    cp = cp << 6 | (s[p + i] & 0x3F);
  }
  *codePoint = cp;
  *pos = p + need + 1;
  return 1;
}

void TTFLoad(const char* file, int pixelSize, int fontSlot) {
  FontSlot* fs = usable(fontSlot);
  if (!fs) {
    logErr("font slot %d out of range", fontSlot);
    return;
  }
  std::lock_guard<std::mutex> lib(gLibraryLock);
  std::lock_guard<std::mutex> l(fs->lock);
  logInfo("Iinitializing FreeType");
  if (!gLibrary && FT_Init_FreeType(&gLibrary) != 0) {
    gLibrary = nullptr;
    logErr("Error initializing FreeType");
    return;
  }
  // Loading again replaces what the slot held; a failure leaves it empty.
  clearCache(*fs);
  if (fs->face) FT_Done_Face(fs->face);
  fs->face = nullptr;
  fs->slot = nullptr;
  fs->fontSize = 0;
  logInfo("Loading face: filename=%s", file);
  FT_Face face = nullptr;
  const std::string path = sysPath(file);
  const FontFile data = mapFontFile(path);
  FT_Error err = data.bytes ? FT_New_Memory_Face(gLibrary, data.bytes, data.size, 0, &face) : 1;
  // Not a face after all (or not mapped): FreeType's own opening says why.
  if (err != 0) err = FT_New_Face(gLibrary, path.c_str(), 0, &face);
  if (err == FT_Err_Unknown_File_Format) {
    logErr("FreeType: file format not supported");
    return;
  }
  if (err != 0) {
    logErr("FreeType: file error");
    return;
  }
  logInfo("Face loaded");
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize < 0 ? 0 : pixelSize)) != 0)
    logErr("Error Setting Pixel Size");
  logInfo("Pixel size sat");
  fs->face = face;
  fs->slot = face->glyph;
  fs->fontSize = pixelSize;
}

void putString(int fontSlot, int x, int y, const char* text, unsigned red, unsigned green, unsigned blue,
               Framebuffer* fb) {
  FontSlot* fs = usable(fontSlot);
  if (!fs || !text || !fb || fb->bytesPerPixel != 4) return;
  std::lock_guard<std::mutex> l(fs->lock);
  if (!fs->face) return;
  const unsigned r = red & 0xFF, g = green & 0xFF, b = blue & 0xFF;
  FT_Pos penX = static_cast<FT_Pos>(x) * 64, penY = static_cast<FT_Pos>(y) * 64;
  const int len = static_cast<int>(std::strlen(text));
  int pos = 0, valid = 0;
  uint32_t cp = 0;
#if defined(__ARM_NEON)
  // What the text's kept glyphs well inside the buffer share, worked out once.
  const NeonColour colour = {vdup_n_u8(static_cast<uint8_t>(b)), vdup_n_u8(static_cast<uint8_t>(g)),
                             vdup_n_u8(static_cast<uint8_t>(r))};
  const Ink ink = (r | g | b) == 0 ? Ink::Black : (r & g & b) == 255 ? Ink::White : Ink::Other;
  const bool rows = fb->width > 0 && static_cast<unsigned>(fb->width) <= fb->lineLength / 4 &&
                    static_cast<uint64_t>(fb->height) * fb->lineLength <= fb->size;
#endif
  while (nextChar(text, len, &pos, &valid, &cp)) {
    GlyphView gv;
    if (!fetchGlyph(*fs, cp, penX, penY, &gv)) continue;
#if defined(__ARM_NEON)
    if (rows && gv.rows > 0 && gv.spanStart && gv.padded) {
      // Wholly inside, with eight pixels of room after every row.
      const int64_t col0 = static_cast<int64_t>(penX) / 64;
      const int64_t bottom = (static_cast<int64_t>(penY) + gv.height - gv.bearingY) / 64;
      const int64_t top = bottom - gv.rows + 1;
      if (col0 >= 0 && top >= 0 && col0 + gv.width + 8 <= fb->width && bottom < fb->height) {
        fbDamage(fb, static_cast<int>(col0), static_cast<int>(top), static_cast<int>(col0) + gv.width - 1,
                 static_cast<int>(bottom));
        drawKept8(gv, fb->back + static_cast<size_t>(top) * fb->lineLength + static_cast<size_t>(col0) * 4,
                  static_cast<ptrdiff_t>(fb->lineLength), colour, ink);
        penX += gv.advX;
        penY += gv.advY;
        continue;
      }
    }
#endif
    drawGlyph(gv, penX, penY, r, g, b, fb);
    penX += gv.advX;
    penY += gv.advY;
  }
}

int getStringSpace(int fontSlot, const char* text) {
  FontSlot* fs = usable(fontSlot);
  if (!fs || !text) return 0;
  std::lock_guard<std::mutex> l(fs->lock);
  if (!fs->face) return 0;
  FT_Pos penX = 0, penY = 0;
  const int len = static_cast<int>(std::strlen(text));
  int pos = 0, valid = 0;
  uint32_t cp = 0;
  while (nextChar(text, len, &pos, &valid, &cp)) {
    GlyphView gv;
    if (!fetchGlyph(*fs, cp, penX, penY, &gv)) continue;
    penX += gv.advX;
    penY += gv.advY;
  }
  return static_cast<int>(penX / 64);
}

bool fontSlotLoaded(int fontSlot) {
  FontSlot* fs = usable(fontSlot);
  if (!fs) return false;
  std::lock_guard<std::mutex> l(fs->lock);
  return fs->face != nullptr;
}

void textSetGlyphCache(bool on) { gCacheOn.store(on); }
