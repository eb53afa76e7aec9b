// Text on the screen: the registry of 20 TrueType font slots (FreeType), UTF-8
// decoding, drawing a text into the back buffer and measuring its width. The
// slots are filled at start-up; afterwards the monitor loop, the loading screen
// and the key handlers draw from several threads, one lock per slot.
#pragma once

#include <cstdint>

struct Framebuffer;

constexpr int FONT_SLOTS = 20;

// Loads face 0 of file (an absolute path of the unit, taken under the sandbox
// root) at the pixel size into the font slot. A failed load leaves it empty.
void TTFLoad(const char* file, int pixelSize, int fontSlot);

// Draws the UTF-8 text with its pen at pixel x on baseline y into the back
// buffer, anti-aliased over what is there. An empty slot draws nothing.
void putString(int fontSlot, int x, int y, const char* text, unsigned red, unsigned green, unsigned blue,
               Framebuffer* fb);

// Advance width of the text in whole pixels; 0 for an empty slot.
int getStringSpace(int fontSlot, const char* text);

// Decodes one character at *pos of text (length bytes): returns -1 at the end,
// else 1 with *valid (0 for an ill-formed sequence, whose code point is 0) and
// *codePoint set and *pos moved past what was read.
int utf8_get_next_char(const char* text, int length, int* pos, int* valid, uint32_t* codePoint);

// Whether a slot holds a loaded face.
bool fontSlotLoaded(int fontSlot);
// Rendered glyphs are kept per slot and pen phase; off renders every glyph
// afresh (the pixels are the same either way; tests and benchmarks compare).
void textSetGlyphCache(bool on);
