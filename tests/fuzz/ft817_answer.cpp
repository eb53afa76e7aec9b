// libFuzzer target: the FT-817 answer decoder on arbitrary bytes. Beside not
// crashing it must agree with the digits themselves: a frequency only when the
// four frequency bytes are BCD, and then exactly those eight digits times 10 Hz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "state/works.h"
#include "trx/ft817.h"

namespace {
Works* makeWorks() {
  auto* w = new Works();
  w->setup = new Pexasetup();
  InitGlobalVar(w);
  catSerialSleepScale = 0;
  return w;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Works* w = makeWorks();
  if (size > 64) return 0;
  const int len = static_cast<int>(size);
  w->catFreqHz = -1;
  lastCommandSent = FT817_READ_FREQ_MODE;
  DecodeCatSerialCmd(w, data, len);
  if (lastCommandSent.load() != 0) abort();

  std::string digits;
  bool bcd = size >= FT817_ANSWER_LEN;
  for (size_t i = 0; bcd && i < 4; i++) {
    const int hi = data[i] >> 4;
    const int lo = data[i] & 0x0F;
    bcd = hi <= 9 && lo <= 9;
    digits += static_cast<char>('0' + hi);
    digits += static_cast<char>('0' + lo);
  }
  const int32_t want = bcd ? static_cast<int32_t>(std::strtol(digits.c_str(), nullptr, 10) * 10) : -1;
  if (w->catFreqHz.load() != want) abort();
  int32_t hz = 0;
  if (Ft817AnswerFreq(data, len, &hz) != bcd || (bcd && hz != want)) abort();
  return 0;
}
