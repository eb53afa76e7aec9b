// libFuzzer target: the amplifier reply decoder on arbitrary bytes, as the
// link hands them over (text after the two checksum characters).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "amp/commands.h"
#include "amp/link.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
Works* makeWorks() {
  auto* w = new Works();
  w->setup = new Pexasetup();
  ClearCMDLinear(w);
  InitGlobalVar(w);
  w->running = 1;
  w->linFD = -1;
  w->alarmsMuted = 0;  // let the status bits reach the alarm list
  linearSleepScale = 0;
  return w;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Works* w = makeWorks();
  if (size > 600) return 0;  // the link never hands over more than its buffer
  std::vector<char> text(data, data + size);
  w->pwrPeakEnabled = size > 0 && (data[0] & 1);
  DecodeCatCmd(w, text.data(), static_cast<int>(size) + 2);
  while (TakeCMDLinear(w) >= 0) {
  }
  return 0;
}
