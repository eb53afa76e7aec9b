// Fuzzes the band table reader: any content must be read without a crash or a
// write outside the table, and every row must keep a terminated name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/banks.h"
#include "platform/platform.h"
#include "state/works.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Works* w = [] {
    setLogSink([](LogLevel, const std::string&) {});
    return new Works();
  }();
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;
  const int iface = LoadTabConfigFrom(w, f);
  fclose(f);
  if (iface < 0 || iface >= MODE_WORK_COUNT) abort();
  const int rows = w->antennaTabRows.load();
  if (rows < 0 || rows > ANTENNA_ROWS) abort();
  for (const auto& r : w->antennaTab)
    if (strnlen(r.name, sizeof r.name) >= sizeof r.name) abort();
  for (int i = 0; i < rows; i++)
    if (w->antennaTab[i].fStartHz == 0 || w->antennaTab[i].fStopHz == 0) abort();  // reinitialised
  w->modeWorkIdx = iface;
  const std::string text = TabConfigText(w);
  if (text.compare(0, 1, "!") != 0) abort();
  return 0;
}
