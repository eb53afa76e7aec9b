// Shell runner and monotonic clock. The shell commands are the profile's; the
// controller never builds a command line from outside input.
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include "platform/platform.h"

int64_t monoUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monoMs() { return monoUs() / 1000; }

namespace {
std::mutex gMissingMutex;
std::set<std::string> gMissing;

// The installation provides these commands; one that is not there is said
// once, in the log, naming it (the shell's own "not found" goes to a console
// nobody reads on the unit).
void noteExit(const std::string& cmd, int status) {
  if (status != 127) return;
  std::lock_guard<std::mutex> l(gMissingMutex);
  if (gMissing.insert(cmd).second) logErr("command not found (the installation provides it): %s", cmd.c_str());
}
}  // namespace

int runShell(const std::string& cmd) {
  fflush(stderr);
  int st = system(cmd.c_str());
  if (st == -1) return -1;
  if (WIFEXITED(st)) {
    noteExit(cmd, WEXITSTATUS(st));
    return WEXITSTATUS(st);
  }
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
  const int st = pclose(f);
  if (st != -1 && WIFEXITED(st)) noteExit(cmd, WEXITSTATUS(st));
  return out;
}
