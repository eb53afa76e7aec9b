// Shell runner and monotonic clock. The shell commands are the profile's; the
// controller never builds a command line from outside input.
#include <sys/wait.h>

#include <cstdio>
#include <ctime>

#include "platform/platform.h"

int64_t monoUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monoMs() { return monoUs() / 1000; }

int runShell(const std::string& cmd) {
  fflush(stderr);
  int st = system(cmd.c_str());
  if (st == -1) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return -1;
}

int runCmd(Cmd c) { return runShell(commandText(c)); }

std::string readShell(const std::string& cmd, bool* ok) {
  FILE* f = popen(cmd.c_str(), "r");
  if (ok) *ok = f != nullptr;
  if (!f) return {};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}
