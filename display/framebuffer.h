// The screen: the mapped device memory and two full-screen buffers of the same
// layout (the back buffer all drawing goes into, and the current background
// picture), plus the primitives that draw lines and rectangles.
#pragma once

#include <cstdint>
#include <mutex>

struct Works;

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

void DrawHorizontalLine(int x0, int y, int x1, unsigned red, unsigned green, unsigned blue, Framebuffer* fb,
                        int toBackground);
void DrawLine(int x0, int y0, int x1, int y1, unsigned red, unsigned green, unsigned blue, Framebuffer* fb,
              int toBackground);
void DrawRect(Works* works, int x0, int y0, int x1, int y1, unsigned red, unsigned green, unsigned blue);
