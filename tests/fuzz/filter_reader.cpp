// Fuzzes the filter table reader and the USB filter check: any content must be
// read without a crash, and the table written from it must read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/filters.h"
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
  for (auto& r : w->filterTab) r = FilterRow{};
  LoadTabFiltriFrom(w, f);
  rewind(f);
  const int check = VeryfyFilterFileFrom(f);
  fclose(f);
  if (check != 0 && check != 2) abort();

  FilterRow first[FILTER_ROWS];
  for (int i = 0; i < FILTER_ROWS; i++) first[i] = w->filterTab[i];
  std::string text = TabFiltriText(w);
  FILE* g = fmemopen(text.data(), text.size(), "r");
  for (auto& r : w->filterTab) r = FilterRow{};
  LoadTabFiltriFrom(w, g);
  fclose(g);
  for (int i = 0; i < FILTER_ROWS; i++)
    if (first[i].fStartHz != w->filterTab[i].fStartHz || first[i].fStopHz != w->filterTab[i].fStopHz ||
        first[i].enabled != w->filterTab[i].enabled)
      abort();
  return 0;
}
