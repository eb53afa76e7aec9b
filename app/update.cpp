// Update and service access. AggFWThread runs once after start-up; the
// service shell and the update scripts run in the caller's thread (keyboard,
// menu) and block it until they end.
#include "app/update.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/startup.h"
#include "platform/platform.h"
#include "state/works.h"

void DeleteLastGoodLink() {
  if (runCmd(Cmd::RemountRootRw) != 0) {
    int e = errno;
    logErr("can't mount rw / error %d", e);
    diag("can't mount rw / error %d\n", e);
    return;
  }
  if (runCmd(Cmd::DeleteMarker) != 0) {
    int e = errno;
    logErr("can't delete /opt/good error %d", e);
    diag("can't delete /opt/good error %d\n", e);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int r = runCmd(Cmd::RemountRootRo);
  if (r != 0) logErr("can't mount ro / error %d", errno);
  diag("END AGG FW %i..\n", r);
}

void AggFWThread(Works* w) {
  for (int i = 0; i < 30; ++i) {
    if (w->running.load() == 0) return;
    waitForStop(1000);  // cut short by a stop
  }
  if (w->running.load() == 0) return;
  DeleteLastGoodLink();
}

void RemoteConnection() {
  diag("launching ssh\n");
  logInfo("launching ssh");
  DeleteLastGoodLink();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  runCmd(Cmd::ServiceShell);
  logInfo("launched ssh");
}

int ParseGetpackOutput(const char* text) {
  int result = -1;
  const char* p = text;
  while (*p) {
    // Matched at the start of whole lines: a long progress line is one line,
    // so a piece of it that happens to begin with "ALLOK" is never taken.
    const char* nl = std::strchr(p, '\n');
    const size_t len = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
    if (len >= 5 && std::strncmp(p, "ALLOK", 5) == 0) return 0;
    if (len >= 5 && std::strncmp(p, "QARN", 4) == 0 && p[4] == 'E') {
      char num[16] = {};
      if (len > 10) std::memcpy(num, p + 10, len - 10 < sizeof num - 1 ? len - 10 : sizeof num - 1);
      // A number too long for an int is kept at the int's limit.
      const long long v = std::strtoll(num, nullptr, 10);
      result = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
    }
    p += len;
    if (*p == '\n') ++p;
  }
  return result;
}

namespace {
int runGetpack(Cmd c) {
  bool ok = false;
  std::string out = readCmd(c, &ok);
  if (!ok) {
    logErr("cannot start %s", commandText(c).c_str());
    requestStopWithStatus(1);
    return -1;
  }
  return ParseGetpackOutput(out.c_str());
}
}  // namespace

int ReadSystemGetpack(Works*) { return runGetpack(Cmd::UpdateScript); }
int ReadSystemGetpack2(Works*) { return runGetpack(Cmd::UpdateScriptSvc); }
