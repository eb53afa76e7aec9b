// Fuzzes the reading of the update script's output: any bytes must be read
// without a crash, and the result must be 0, -1 or the number of an error line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The output arrives as text: it ends at its first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int r = ParseGetpackOutput(text.c_str());
  if (r != 0 && r != -1 && text.find("QARNE") == std::string::npos) std::abort();
  return 0;
}
