// The frame benchmark's work as a plain program, for counting instructions
// under qemu-user (bench/arm-count): `frame_count frame|copies N` composes N
// frames, or makes N pairs of the two full-buffer copies that are the floor
// of a frame; `frame_count PART N` composes N frames of that part of the
// scene alone (see frame_scene.h), so that the parts can be told apart. No
// timing here: the count is what is stable on a loaded machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/framebuffer.h"
#include "frame_scene.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: frame_count frame|copies|PART N\n");
    return 2;
  }
  char* end = nullptr;
  const long n = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || n < 0) {
    std::fprintf(stderr, "frame_count: N must be a whole number, not '%s'\n", argv[2]);
    return 2;
  }
  static const char* const parts[] = {"frame", "copies", "status",      "bar-fills", "bar-frames", "bar-labels",
                                      "rows",  "alarm",  "meter-texts", "needles",   "freq"};
  bool known = false;
  for (const char* p : parts) known = known || std::strcmp(argv[1], p) == 0;
  if (!known) {
    std::fprintf(stderr, "frame_count: no part '%s'\n", argv[1]);
    return 2;
  }
  Screen& s = screen();
  const bool copies = std::strcmp(argv[1], "copies") == 0;
  const char* part = std::strcmp(argv[1], "frame") == 0 || copies ? nullptr : argv[1];
  unsigned sum = 0;
  for (long i = 0; i < n; ++i) {
    if (!copies) {
      fbSetBack(s.fb);
      drawFrame(s.w, s.fb, part);
      fbRealize(s.fb);
    } else {
      std::memcpy(s.fb->back, s.fb->background, s.fb->size);
      std::memcpy(s.fb->screen, s.fb->back, s.fb->size);
    }
    sum += s.fb->screen[(i * 4099) % s.fb->size];  // keeps the copies alive
  }
  return sum == 0xFFFFFFFFu ? 1 : 0;
}
