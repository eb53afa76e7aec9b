// Fuzz target: the background picture loader on any file contents, into a
// small screen whose buffers are exactly its size. A refused file must leave
// the target as it was; nothing may be written outside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/framebuffer.h"
#include "display/image.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Framebuffer* fb = [] {
    setLogSink([](LogLevel, const std::string&) {});
    return fbMakeOffscreen(32, 24, 32);
  }();
  // Starts with the PNG signature most of the time, so the decoder is reached.
  std::vector<uint8_t> file;
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size > 0 && (data[0] & 1)) file.assign(sig, sig + 8);
  file.insert(file.end(), data + (size > 0 ? 1 : 0), data + size);
  std::memset(fb->background, 0x5A, fb->size);
  if (file.empty()) return 0;
  FILE* f = fmemopen(file.data(), file.size(), "rb");
  if (!f) return 0;
  const bool ok = pngLoadStream(f, "fuzz.png", fb, fb->background);
  std::fclose(f);
  if (!ok)
    for (unsigned i = 0; i < fb->size; ++i)
      if (fb->background[i] != 0x5A) std::abort();
  return 0;
}
