// zemshot: a picture of the simulated screen. Reads the sandbox framebuffer
// file (DIR/dev/fb0: 800 x 480 pixels of 4 bytes, blue, green, red, 0) and
// writes it as an RGB PNG.
//   zemshot DIR|FBFILE OUT.png
#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr int kWidth = 800, kHeight = 480;

void usage(FILE* to) {
  std::fprintf(to,
               "usage: zemshot DIR|FBFILE OUT.png\n"
               "Writes what the simulated panel shows as a PNG.\n"
               "  DIR      a sandbox root (its dev/fb0 is read)\n"
               "  FBFILE   a framebuffer file of %d x %d pixels, 4 bytes each (blue, green, red, 0)\n"
               "  OUT.png  the picture to write\n"
               "  --help   this text\n",
               kWidth, kHeight);
}

int bad(const char* fmt, const char* arg) {
  std::fprintf(stderr, "zemshot: ");
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, "\n");
  usage(stderr);
  return 2;
}

bool writePng(const char* path, const std::vector<unsigned char>& rgb, std::string* why) {
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    *why = std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    *why = "the PNG encoder failed (disk full?)";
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
  if (std::fclose(f) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return bad("unknown option '%s'", argv[i]);
    }
  if (argc < 3)
    return bad("%s", argc == 1 ? "a sandbox root (or framebuffer file) and an output file are needed"
                               : "an output file is needed");
  if (argc > 3) return bad("too many arguments (from '%s' on)", argv[3]);
  std::string src = argv[1];
  struct stat st {};
  if (stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) src += "/dev/fb0";
  FILE* f = std::fopen(src.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "zemshot: cannot open %s: %s\n", src.c_str(), std::strerror(errno));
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
  std::string why;
  if (!writePng(argv[2], rgb, &why)) {
    std::fprintf(stderr, "zemshot: cannot write %s: %s\n", argv[2], why.c_str());
    return 1;
  }
  return 0;
}
