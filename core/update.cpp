// Update and service access. AggFWThread runs once after start-up; the
// service shell and the update scripts run in the caller's thread (keyboard,
// menu) and block it until they end.
#include "core/update.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/startup.h"
#include "core/works.h"
#include "platform/platform.h"

// Each step depends on the one before, so a failed remount or delete ends the sequence there.
void DeleteLastGoodLink() {
  if (runCmd(Cmd::RemountRootRw) != 0) {
    // Copied at once, because the logging calls below may change errno.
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
  // Thirty one-second sleeps instead of one long one let a stop be noticed within about a second;
  // the marker then stays.
  for (int i = 0; i < 30; ++i) {
    if (w->running.load() == 0) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The loop tests before each sleep, so a stop during the last second is caught here.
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

// ALLOK at the start of a line wins at once with 0; otherwise the last QARNE line decides, and -1
// means neither was found.
int ParseGetpackOutput(const char* text) {
  int result = -1;
  const char* p = text;
  while (*p) {
    // Lines are read with a 128-character buffer: a longer line counts as
    // several lines.
    const char* nl = std::strchr(p, '\n');
    size_t len = nl ? static_cast<size_t>(nl - p) + 1 : std::strlen(p);
    while (len > 0) {
      size_t piece = len > 127 ? 127 : len;
      char line[128];
      std::memcpy(line, p, piece);
      line[piece] = '\0';
      if (std::strncmp(line, "ALLOK", 5) == 0) return 0;
      // The number starts at offset 10, so "QARNE-----12" gives 12. A piece of ten bytes or fewer
      // has nothing there and gives 0.
      if (std::strncmp(line, "QARN", 4) == 0 && line[4] == 'E') result = piece > 10 ? std::atoi(line + 10) : 0;
      p += piece;
      len -= piece;
    }
  }
  return result;
}

namespace {
// A script that can't be started also requests a program stop with status 1; its -1 equals the
// parser's result for unrecognised output.
int runGetpack(Cmd c) {
  bool ok = false;
  std::string out = readShell(commandText(c), &ok);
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
