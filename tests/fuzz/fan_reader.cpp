// Fuzzes the fan curve reader: any text gives at most FAN_CURVE_MAX points,
// each a real percentage, and nothing is written past the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One spare point after the table: the reader must leave it alone.
  FanPoint points[FAN_CURVE_MAX + 1];
  points[FAN_CURVE_MAX] = {-999.0f, -999};
  const int curve = size > 0 ? data[0] % 3 : 0;
  const int n = ParseVentolaText(reinterpret_cast<const char*>(data), size, curve, points);
  if (n < 0 || n > FAN_CURVE_MAX) std::abort();
  if (points[FAN_CURVE_MAX].percent != -999) std::abort();
  for (int i = 0; i < n; ++i)
    if (points[i].percent < 0 || points[i].percent > 100) std::abort();
  return 0;
}
