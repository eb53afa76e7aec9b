// libFuzzer target: the Kenwood-style line reader and answer decoder on
// arbitrary bytes. Beside not crashing, a frequency is reported only from
// "FA" + 11 digits or a full-length IF line, and it is exactly those digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "trx/cat_route.h"
#include "trx/kenwood.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  KenwoodReader reader;
  for (size_t i = 0; i < size; i++) {
    if (reader.feed(data[i]) != KenwoodReader::LINE) continue;
    const std::string& line = reader.line();
    if (line.size() > KENWOOD_LINE_MAX) abort();
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) abort();
    int32_t hz = -1;
    bool tx = false;
    const KenwoodAnswer a = KenwoodDecodeLine(line, &hz, &tx);
    if (a == KENWOOD_REFUSED && line != "?") abort();
    if (a != KENWOOD_FA && a != KENWOOD_IF) continue;
    if (line.size() != (a == KENWOOD_FA ? 13u : 37u)) abort();
    const int64_t want = std::stoll(line.substr(2, 11));
    if (want != hz || hz < 0 || hz > CAT_ROUTE_MAX_HZ) abort();
    if (a == KENWOOD_IF && tx != (line[28] == '1')) abort();
  }
  return 0;
}
