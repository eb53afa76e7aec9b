// Fuzz target: the UTF-8 decoder on any bytes. Every call must move forward by
// 1 to 4 bytes, stay inside the text, and give a valid code point (never a
// surrogate, never above U+10FFFF) or an invalid result with code point 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "display/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so reading past it is caught.
  std::vector<char> text(data, data + size);
  const int len = static_cast<int>(size);
  int pos = 0, valid = 0;
  uint32_t cp = 0;
  for (;;) {
    const int before = pos;
    if (utf8_get_next_char(text.data(), len, &pos, &valid, &cp) == -1) break;
    const int step = pos - before;
    if (step < 1 || step > 4 || pos > len) std::abort();
    if (valid) {
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) std::abort();
      // The shortest form only: the length follows from the code point.
      const int want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      if (step != want) std::abort();
    } else if (cp != 0) {
      std::abort();
    }
  }
  if (pos != len || valid != 1 || cp != 0) std::abort();
  return 0;
}
