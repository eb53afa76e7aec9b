// zemshot: a picture of the simulated screen. Reads the sandbox framebuffer
// file (DIR/dev/fb0: 800 x 480 pixels of 4 bytes, blue, green, red, 0) and
// writes it as an RGB PNG.
//   zemshot DIR|FBFILE OUT.png
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/lib/fbpng.h"

namespace {
// The caller picks the stream: stdout when help was asked for, stderr after a bad command line.
void usage(FILE* to) {
  std::fprintf(to,
               "usage: zemshot DIR|FBFILE OUT.png\n"
               "Writes what the simulated panel shows as a PNG.\n"
               "  DIR      a sandbox root (its dev/fb0 is read)\n"
               "  FBFILE   a framebuffer file of %d x %d pixels, 4 bytes each (blue, green, red, 0)\n"
               "  OUT.png  the picture to write\n"
               "  --help   this text\n",
               fbpng::kWidth, fbpng::kHeight);
}

// Returns 2 for main to pass on as the exit status, distinct from the 1 of a failed read, encode
// or write. fmt must hold exactly one %s, which takes arg.
int bad(const char* fmt, const char* arg) {
  std::fprintf(stderr, "zemshot: ");
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, "\n");
  usage(stderr);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  // Runs before the argument count is checked, so --help works alone. The first option met
  // decides: "-x --help" reports -x. A lone "-" passes as a plain file name.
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
  // The whole PNG is built in memory before the output is opened, so a failed read or encode
  // leaves an existing picture untouched.
  std::vector<uint8_t> fb, png;
  std::string why;
  if (!fbpng::readFramebuffer(argv[1], &fb, &why)) {
    std::fprintf(stderr, "zemshot: %s\n", why.c_str());
    return 1;
  }
  if (!fbpng::encode(fb.data(), &png, &why)) {
    std::fprintf(stderr, "zemshot: cannot write %s: %s\n", argv[2], why.c_str());
    return 1;
  }
  FILE* f = std::fopen(argv[2], "wb");
  // fclose is checked too, because buffered bytes may reach the disk only then.
  if (!f || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "zemshot: cannot write %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  return 0;
}
