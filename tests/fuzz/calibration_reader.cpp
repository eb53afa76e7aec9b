// Fuzzes the calibration table reader: any text must give rows whose count
// stays within the table limit with finite coefficients, without reading or
// writing out of bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<CalRow> rows = ParseConfigText(reinterpret_cast<const char*>(data), size);
  if (rows.size() > static_cast<size_t>(CAL_ROWS_MAX)) std::abort();
  for (const CalRow& r : rows)
    if (!std::isfinite(r.kF) || !std::isfinite(r.kR) || !std::isfinite(r.kI)) std::abort();
  return 0;
}
