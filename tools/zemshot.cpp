// zemshot: a picture of the simulated screen. Reads the sandbox framebuffer
// file (DIR/dev/fb0: 800 x 480 pixels of 4 bytes, blue, green, red, 0) and
// writes it as an RGB PNG.
//   zemshot DIR|FBFILE OUT.png
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
constexpr int kWidth = 800, kHeight = 480;

int usage() {
  std::fprintf(stderr,
               "usage: zemshot DIR|FBFILE OUT.png\n"
               "  DIR is a sandbox root (its dev/fb0 is read), FBFILE a framebuffer file of\n"
               "  %d x %d pixels, 4 bytes each (blue, green, red, 0).\n",
               kWidth, kHeight);
  return 2;
}

bool writePng(const char* path, const std::vector<unsigned char>& rgb) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kHeight; ++y)
    png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * kWidth * 3));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string src = argv[1];
  struct stat st {};
  if (stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) src += "/dev/fb0";
  FILE* f = std::fopen(src.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "zemshot: cannot open %s\n", src.c_str());
    return 1;
  }
  std::vector<unsigned char> fb(static_cast<size_t>(kWidth) * kHeight * 4);
  const size_t got = std::fread(fb.data(), 1, fb.size(), f);
  std::fclose(f);
  if (got != fb.size()) {
    std::fprintf(stderr, "zemshot: %s holds %zu bytes, not %zu\n", src.c_str(), got, fb.size());
    return 1;
  }
  std::vector<unsigned char> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  for (size_t i = 0, n = static_cast<size_t>(kWidth) * kHeight; i < n; ++i) {
    rgb[3 * i + 0] = fb[4 * i + 2];
    rgb[3 * i + 1] = fb[4 * i + 1];
    rgb[3 * i + 2] = fb[4 * i + 0];
  }
  if (!writePng(argv[2], rgb)) {
    std::fprintf(stderr, "zemshot: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
