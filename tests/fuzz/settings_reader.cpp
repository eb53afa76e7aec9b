// Fuzzes the settings reader: any file content must be read without a crash,
// and writing the result must give a file that reads back the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "amp/queue.h"
#include "config/settings.h"
#include "core/works.h"
#include "platform/platform.h"
#include "platform/sandbox.h"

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
  writeSetup(gWorks);
  readSetup(gWorks);
  if (settingsFileText(gWorks) != first) abort();
  return 0;
}
