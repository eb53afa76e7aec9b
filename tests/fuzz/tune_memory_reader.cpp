// Fuzzes the tune memory reader: any content must be read without a crash or a
// write outside the table, and the file written from it must read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/tunemem.h"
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
  for (auto& e : w->tuneMem[0]) e = TuneEntry{};
  LoadTabAtuFrom(w, f, 0);
  fclose(f);
  std::string text = TabAtuText(w, 0);
  FILE* g = fmemopen(text.data(), text.size() ? text.size() : 1, "r");
  for (auto& e : w->tuneMem[1]) e = TuneEntry{};
  if (!text.empty()) LoadTabAtuFrom(w, g, 1);
  fclose(g);
  if (TabAtuText(w, 1) != text) abort();
  return 0;
}
