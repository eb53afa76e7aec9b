// PNG loader for the background pictures (libpng). Every check, allocation and
// the whole decode come before the copy into the target buffer, so a bad file
// leaves the screen's previous picture in place. libpng reports errors by
// longjmp; nothing with a destructor lives in the frames it jumps across.
#include "display/image.h"

#include <png.h>

#include <cstdlib>
#include <cstring>

#include "display/framebuffer.h"
#include "platform/platform.h"
#include "state/works.h"

namespace {
// libpng's own texts would go to standard error; the loader logs its own.
void quietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quietWarning(png_structp, png_const_charp) {}

struct Rows {
  png_bytep* rows = nullptr;
  int count = 0;
};

void freeRows(Rows* r) {
  if (!r->rows) return;
  for (int i = 0; i < r->count; ++i) std::free(r->rows[i]);
  std::free(r->rows);
  r->rows = nullptr;
  r->count = 0;
}

// Steps 3 to 7: header, checks, allocation and the full decode into rows.
// Plain C flow because of setjmp; rows is filled only on success.
bool decode(FILE* f, const char* name, const Framebuffer* fb, Rows* out, png_uint_32* outW, png_uint_32* outH) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
  if (!png) {
    logErr("%s PNG_create_read_struct failed", name);
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    logErr("%s PNG_create_info_struct failed", name);
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Written after setjmp and read after a longjmp: volatile.
  png_bytep* volatile rows = nullptr;
  volatile int rowCount = 0;
  volatile int stage = 0;  // 0 header, 1 image
  if (setjmp(png_jmpbuf(png))) {
    logErr(stage == 0 ? "%s error during init_io" : "%s error during reading image", name);
    if (rows) {
      for (int i = 0; i < rowCount; ++i) std::free(rows[i]);
      std::free(rows);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int colorType = png_get_color_type(png, info);

  bool ok = true;
  if (width > static_cast<png_uint_32>(fb->width)) {
    logErr("%s image has %d cols not %d", name, static_cast<int>(width), fb->width);
    ok = false;
  } else if (height > static_cast<png_uint_32>(fb->height)) {
    logErr("%s image has %d rows not %d", name, static_cast<int>(height), fb->height);
    ok = false;
  } else if (depth != 8 || fb->bytesPerPixel != 4 || colorType != PNG_COLOR_TYPE_RGBA) {
    logErr("%s image has %d pixels not %d or color_type is %d not %d", name, depth, static_cast<int>(fb->bytesPerPixel),
           colorType, PNG_COLOR_TYPE_RGBA);
    ok = false;
  }
  if (!ok) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }

  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  stage = 1;
  const size_t rowBytes = png_get_rowbytes(png, info);
  if (rowBytes < static_cast<size_t>(width) * 4) png_error(png, "row size");  // never for 8-bit RGBA
  rows = static_cast<png_bytep*>(std::calloc(height, sizeof(png_bytep)));
  if (!rows) {
    logErr("%s unable to alloc row_pointers for image", name);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (png_uint_32 y = 0; y < height; ++y) {
    rows[y] = static_cast<png_bytep>(std::malloc(rowBytes));
    if (!rows[y]) {
      logErr("%s unable to alloc row_pointers[%d] for image", name, static_cast<int>(y));
      for (int i = 0; i < rowCount; ++i) std::free(rows[i]);
      std::free(rows);
      png_destroy_read_struct(&png, &info, nullptr);
      return false;
    }
    rowCount = static_cast<int>(y) + 1;
  }
  png_read_image(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  out->rows = rows;
  out->count = rowCount;
  *outW = width;
  *outH = height;
  return true;
}
}  // namespace

bool pngLoadStream(FILE* f, const char* name, Framebuffer* fb, uint8_t* target) {
  png_byte sig[8];
  if (std::fread(sig, 1, 8, f) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
    logErr("%s image is not a PNG file", name);
    return false;
  }
  Rows rows;
  png_uint_32 width = 0, height = 0;
  if (!decode(f, name, fb, &rows, &width, &height)) return false;
  // Same row and column as in the picture; the alpha byte is not blended.
  for (png_uint_32 y = 0; y < height; ++y) {
    const png_bytep src = rows.rows[y];
    uint8_t* dst = target + static_cast<size_t>(y) * fb->lineLength;
    for (png_uint_32 x = 0; x < width; ++x) {
      dst[4 * x + 0] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x + 0];
      dst[4 * x + 3] = 0;
    }
  }
  freeRows(&rows);
  return true;
}

void getPng(Works* w, int toBackground) {
  char name[48];
  std::snprintf(name, sizeof name, "%s.png", w->imageName.get().c_str());
  Framebuffer* fb = w->fb;
  FILE* f = std::fopen(name, "rb");
  if (!f) {
    logErr("%s image could not be opened", name);
    return;
  }
  if (toBackground)
    fbPictureChanged(fb);
  else
    fbDamage(fb, -1, 0, 0, fb->height - 1);  // the whole buffer
  const bool ok = pngLoadStream(f, name, fb, toBackground ? fb->background : fb->back);
  std::fclose(f);
  if (ok && !toBackground) fbRealize(fb);
}
