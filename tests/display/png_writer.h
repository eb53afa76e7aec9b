// Small PNG files for the loader tests, written with libpng.
#pragma once

#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

// Encodes width x height pixels of the colour type (RGBA or RGB, 8 or 16 bits)
// from pixel(x, y) -> {r, g, b, a}; returns the file bytes.
template <class F>
std::string encodePng(int width, int height, int colorType, int depth, F pixel) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, width, height, depth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int channels = colorType == PNG_COLOR_TYPE_RGBA ? 4 : 3;
  const int bytes = depth / 8;
  std::vector<png_byte> row(static_cast<size_t>(width) * channels * bytes);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto px = pixel(x, y);
      for (int c = 0; c < channels; ++c)
        for (int b = 0; b < bytes; ++b) row[(static_cast<size_t>(x) * channels + c) * bytes + b] = px[c];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::string solidPng(int width, int height, int colorType = PNG_COLOR_TYPE_RGBA, int depth = 8) {
  return encodePng(width, height, colorType, depth, [](int, int) { return std::vector<png_byte>{10, 20, 30, 255}; });
}
