// Framebuffer to PNG (see fbpng.h).
#include "sim/lib/fbpng.h"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fbpng {
namespace {
// libpng delivers the encoded image in pieces, and each is appended to the vector registered with
// png_set_write_fn.
void onWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void onFlush(png_structp) {}
}  // namespace

bool encode(const uint8_t* fb, std::vector<uint8_t>* out, std::string* why) {
  out->clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Allocated before setjmp, so a later jump out of libpng does not pass over its construction.
  std::vector<uint8_t> row(static_cast<size_t>(kWidth) * 3);
  // setjmp first returns 0; an error inside any later libpng call jumps back here with a nonzero
  // value. Failed creation and failed encoding therefore share this cleanup, and out may then hold
  // part of an image.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (why) *why = "the PNG encoder failed";
    return false;
  }
  png_set_write_fn(png, out, onWrite, onFlush);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Fast compression: the viewer sends up to ten of these a second.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* src = fb + static_cast<size_t>(y) * kWidth * 4;
    for (int x = 0; x < kWidth; ++x) {
      // Swaps blue and red and drops the fourth byte: 10 20 30 0 becomes 30 20 10.
      row[3 * x + 0] = src[4 * x + 2];
      row[3 * x + 1] = src[4 * x + 1];
      row[3 * x + 2] = src[4 * x + 0];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool readFramebuffer(const std::string& path, std::vector<uint8_t>* fb, std::string* why) {
  std::string src = path;
  struct stat st {};
  // A directory is taken as a sandbox root; any other path is opened as given.
  if (stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) src += "/dev/fb0";
  FILE* f = std::fopen(src.c_str(), "rb");
  if (!f) {
    if (why) *why = "cannot open " + src + ": " + std::strerror(errno);
    return false;
  }
  // Exactly 800 * 480 * 4 = 1536000 bytes are wanted. A shorter file is refused below, and bytes
  // beyond that count are not read.
  fb->resize(kBytes);
  const size_t got = std::fread(fb->data(), 1, fb->size(), f);
  std::fclose(f);
  if (got != kBytes) {
    if (why) *why = src + " holds " + std::to_string(got) + " bytes, not " + std::to_string(kBytes);
    return false;
  }
  return true;
}

}  // namespace fbpng
