// libFuzzer target: the CI-V frame reader and answer decoder on arbitrary bus
// bytes. Beside not crashing, every frequency it reports must be the frame's
// own BCD digits (least significant byte first) from the radio, and our own
// frames must never count as answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "trx/cat_route.h"
#include "trx/civ.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  CivReader reader;
  for (size_t i = 0; i < size; i++) {
    if (reader.feed(data[i]) != CivReader::FRAME) continue;
    const CivFrame& f = reader.frame();
    if (f.len < 0 || f.len > CIV_DATA_MAX) abort();
    int32_t hz = -1;
    const CivAnswer a = CivDecodeAnswer(f, 0xA4, 0xE0, &hz);
    if (f.from == 0xE0 && a != CIV_ANSWER_ECHO) abort();
    if (a != CIV_ANSWER_FREQ && a != CIV_ANSWER_BROADCAST) continue;
    if (f.from != 0xA4 || (f.len != 4 && f.len != 5)) abort();
    int64_t want = 0;
    for (int k = f.len - 1; k >= 0; k--) {
      if ((f.data[k] >> 4) > 9 || (f.data[k] & 15) > 9) abort();
      want = want * 100 + (f.data[k] >> 4) * 10 + (f.data[k] & 15);
    }
    if (want != hz || hz < 0 || hz > CAT_ROUTE_MAX_HZ) abort();
    uint8_t back[5];
    CivBcdEncode(hz, back);
    int32_t again = -1;
    if (!CivBcdFreq(back, 5, &again) || again != hz) abort();
  }
  return 0;
}
