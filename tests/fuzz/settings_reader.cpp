// Fuzzes the settings reader: any file content must be read without a crash,
// and the file a save would write must read back to the same settings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "platform/platform.h"
#include "platform/sandbox.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
std::string gRoot;
Works* gWorks;

void setUp() {
  char tmpl[] = "/tmp/zemfuzz.XXXXXX";
  gRoot = mkdtemp(tmpl);
  std::string err;
  prepareSandbox(gRoot, &err);
  setProfile(sandboxProfile(gRoot));
  setLogSink([](LogLevel, const std::string&) {});
  gWorks = new Works();
  gWorks->setup = new Pexasetup();
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
  });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gWorks) setUp();
  const std::string path = gRoot + "/opt/set/setup.txt";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data, 1, size, f);
  fclose(f);
  readSetup(gWorks);
  std::string first = settingsFileText(gWorks);
  // What a save would write must read back to the same settings.
  f = fopen(path.c_str(), "wb");
  fwrite(first.data(), 1, first.size(), f);
  fclose(f);
  readSetup(gWorks);
  if (settingsFileText(gWorks) != first) abort();
  return 0;
}
