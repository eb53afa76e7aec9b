// Fuzzes the sandbox panel socket's line parser: any line is answered "ok" or
// with an error, and only well-formed lines press or release a key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/gpio.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    SystemProfile p = sandboxProfile("/nonexistent-zem-fuzz");
    setProfile(p);
    return true;
  }();
  (void)ready;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::string reply = gpioSimControl(line);
  if (reply != "ok" && reply.rfind("error: ", 0) != 0) std::abort();
  const bool wellFormed = (line.rfind("press ", 0) == 0 || line.rfind("release ", 0) == 0) && reply == "ok";
  if (reply == "ok" && !wellFormed) std::abort();
  return 0;
}
