// The sandbox's copy of the syslog lines, and start-up pauses that a stop
// request ends at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "sandbox_fixture.h"

TEST(SandboxLog, ErrorAndInfoLinesReachRunSyslogButDiagnosticsDoNot) {
  Sandbox sb;
  logErr("can't open %s", "/opt/set/config.txt");
  logInfo("ZEM LUM version %s", "01.005");
  diag("only on standard error\n");
  const std::string log = sb.readFile("/run/syslog");
  EXPECT_NE(log.find(" err: can't open /opt/set/config.txt\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" info: ZEM LUM version 01.005\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("only on standard error"), std::string::npos) << log;
  // Each line is one record: two records, two line ends.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(StartupPause, EndPausesCutsARunningPauseShortAndLaterOnesToo) {
  Sandbox sb(1.0);  // pauses at full length
  resetPauses();
  std::atomic<bool> done{false};
  const int64_t t0 = monoMs();
  std::thread t([&] {
    pauseMs(60000);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  endPauses();
  t.join();
  // A minute-long pause ended by the request, not by its length.
  EXPECT_LT(monoMs() - t0, 30000);
  const int64_t t1 = monoMs();
  pauseMs(60000);
  EXPECT_LT(monoMs() - t1, 30000);
  resetPauses();
}

TEST(Shell, AMissingInstallationCommandIsNamedInTheLogOnce) {
  Sandbox sb;
  LogCapture log;
  const std::string missing = sb.path("/bin/no_such_my_qarn");
  EXPECT_EQ(runShell(missing), 127);
  bool ok = false;
  readShell(missing, &ok);
  EXPECT_TRUE(ok);  // the shell ran; the command was not there
  int seen = 0;
  for (auto& l : log.lines())
    if (l.first == LogLevel::Err && l.second == "command not found (the installation provides it): " + missing) ++seen;
  EXPECT_EQ(seen, 1);
  // A command that is there and fails is no such case.
  EXPECT_EQ(runShell("exit 3"), 3);
  EXPECT_EQ(log.lines().size(), 1u);
}
