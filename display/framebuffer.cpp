// Framebuffer set-up and the drawing primitives. Drawing goes to the back
// buffer; the monitor loop, the loading screen and the key handlers all draw,
// and composition is serialised by those callers, not here.
#include "display/framebuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/works.h"
#include "platform/platform.h"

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

void fbRealize(Framebuffer* fb) { std::memcpy(fb->screen, fb->back, fb->size); }

void fbSetBack(Framebuffer* fb) { std::memcpy(fb->back, fb->background, fb->size); }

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
}  // namespace

void DrawHorizontalLine(int x0, int y, int x1, unsigned red, unsigned green, unsigned blue, Framebuffer* fb,
                        int toBackground) {
  if (x1 <= x0) return;
  const unsigned bpp = fb->bytesPerPixel;
  if (bpp != 4 && bpp != 2) return;
  uint8_t* buf = target(fb, toBackground);
  // Callers keep the row on screen; the bound below only keeps a wrong caller
  // inside the buffer. It is worked out once for the run of pixels: the soft-key
  // bar alone is 48000 of them on every frame.
  const int64_t row = static_cast<int64_t>(y) * fb->lineLength;
  const int64_t last = static_cast<int64_t>(fb->size) - bpp;
  auto floorDiv = [](int64_t a, int64_t d) { return a >= 0 ? a / d : -((-a + d - 1) / d); };
  // 0 <= row + x * bpp <= last
  const int64_t lo = std::max<int64_t>(x0, -floorDiv(row, bpp));
  const int64_t hi = std::min<int64_t>(static_cast<int64_t>(x1) - 1, floorDiv(last - row, bpp));
  if (hi < lo) return;
  uint8_t* p = buf + row + lo * bpp;
  const int64_t n = hi - lo + 1;
  if (bpp == 4) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(blue), static_cast<uint8_t>(green), static_cast<uint8_t>(red), 0};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    // A few pixels one by one, then the pixels done so far copied after
    // themselves: memcpy moves them many at a time.
    const int64_t first = std::min<int64_t>(n, 8);
    for (int64_t i = 0; i < first; ++i) std::memcpy(p + 4 * i, &word, 4);
    for (int64_t done = first; done < n;) {
      const int64_t k = std::min(done, n - done);
      std::memcpy(p + 4 * done, p, static_cast<size_t>(k) * 4);
      done += k;
    }
  } else {
    for (int64_t i = 0; i < n; ++i) putPixel(p + 2 * i, bpp, red, green, blue);
  }
}

void DrawLine(int x0, int y0, int x1, int y1, unsigned red, unsigned green, unsigned blue, Framebuffer* fb,
              int toBackground) {
  if (x0 == x1 && y0 == y1) return;
  const unsigned bpp = fb->bytesPerPixel;
  if (bpp != 4 && bpp != 2) return;
  uint8_t* buf = target(fb, toBackground);
  const int64_t last = static_cast<int64_t>(fb->size) - bpp;
  auto plot = [&](int x, int y) {
    int64_t o = static_cast<int64_t>(y) * fb->lineLength + static_cast<int64_t>(x) * bpp;
    if (o >= 0 && o <= last) putPixel(buf + o, bpp, red, green, blue);
  };
  int dx = x1 > x0 ? x1 - x0 : x0 - x1;
  int dy = y1 > y0 ? y1 - y0 : y0 - y1;
  int sx = x1 > x0 ? 1 : -1;
  int sy = y1 > y0 ? 1 : -1;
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

void DrawRect(Works* w, int x0, int y0, int x1, int y1, unsigned red, unsigned green, unsigned blue) {
  Framebuffer* fb = w->fb;
  DrawLine(x0, y0, x0, y1, red, green, blue, fb, 0);
  DrawLine(x1, y0, x1, y1, red, green, blue, fb, 0);
  DrawHorizontalLine(x0, y0, x1, red, green, blue, fb, 0);
  DrawHorizontalLine(x0, y1, x1, red, green, blue, fb, 0);
}
