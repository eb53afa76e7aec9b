// libFuzzer target: the Hamlib server's settings file. Beside not crashing: a
// file that fails names a line within it and leaves the server off, and one
// that parses is written back by the formatter to text that parses to the
// same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/hamlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  HamlibConfig c;
  int line = 0;
  std::string why;
  if (!ParseHamlibConfig(text, &c, &line, &why)) {
    int lines = 1;
    for (char ch : text) lines += ch == '\n';
    if (c.enabled || line < 1 || line > lines || why.empty()) abort();
    return 0;
  }
  if (c.allowed.empty() || c.port == 0) abort();
  HamlibConfig back;
  if (!ParseHamlibConfig(FormatHamlibConfig(c), &back, &line, &why)) abort();
  if (FormatHamlibConfig(back) != FormatHamlibConfig(c) || back.enabled != c.enabled) abort();
  return 0;
}
