// libFuzzer target: the CAT relay's message collector and frame splitter on an
// arbitrary byte stream from the transceiver. Every frame must fit a 7-bit
// frame, and the frames of a message must give back exactly that message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "state/works.h"
#include "trx/remote_cat.h"

namespace {
std::vector<std::string> gFrames;
void capture(Works*, const char* p, int n) {
  if (n <= 0 || n > CAT_FRAME_MAX) abort();
  gFrames.emplace_back(p, static_cast<size_t>(n));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Works w;
  setCatFrameSender(capture);
  CatCollector c;
  std::string pending;
  for (size_t i = 0; i < size; i++) {
    const char b = static_cast<char>(data[i]);
    // What the relay should do, written out plainly.
    pending += b;
    std::string want;
    if (b == ';') {
      want.swap(pending);
    } else if (pending.size() >= CAT_BUF_LEN) {
      pending.clear();
    }
    gFrames.clear();
    const int n = CatCollectByte(&c, b);
    if (n < 0 || n > CAT_BUF_LEN || (n > 0) != !want.empty()) abort();
    if (n > 0) CatRelayMessage(&w, c.buf, n);
    std::string got;
    for (const std::string& f : gFrames) got += f;
    if (got != want) abort();
    if (!want.empty() && gFrames.size() != (want.size() + CAT_FRAME_MAX - 1) / CAT_FRAME_MAX) abort();
  }
  return 0;
}
