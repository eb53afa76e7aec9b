// The command runner: each command in a group of its own, ended with
// everything it started when its deadline passes or the stop comes, and the
// controller's own signal handling left alone while it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "sandbox_fixture.h"

namespace {
// Ended: gone, or a zombie of whoever adopted it.
bool ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::atomic<int> gSigints{0};
void onSigint(int) { gSigints++; }
}  // namespace

TEST(Runner, OutputStatusAndItsOwnProcessGroup) {
  Sandbox sb;
  RunResult r = runCommand("echo one; echo two >&2; ps -o pgid= -p $$; exit 4", 5000, true);
  EXPECT_EQ(r.end, RunEnd::Exited);
  EXPECT_EQ(r.status, 4);
  ASSERT_EQ(r.out.rfind("one\n", 0), 0u) << r.out;
  const long pgid = std::stol(r.out.substr(4));
  EXPECT_NE(pgid, static_cast<long>(getpgrp())) << "the command shares the controller's group";
  // A command that leaves a helper holding its output does not hold the run.
  const auto t0 = std::chrono::steady_clock::now();
  r = runCommand("sleep 30 2>/dev/null & echo $!", 20000, true);
  EXPECT_EQ(r.end, RunEnd::Exited);
  EXPECT_LT(secondsSince(t0), 15.0);
  ASSERT_FALSE(r.out.empty());
  kill(static_cast<pid_t>(std::stol(r.out)), SIGKILL);
}

// A deadline that passes ends the command and what it started; so does the
// stop, at once, for a run that has no deadline for minutes. A run begun
// after the stop still runs, but only briefly.
TEST(Runner, DeadlineAndStopEndTheWholeGroup) {
  Sandbox sb;
  LogCapture log;
  resetCommands();
  const std::string pidFile = sb.path("/run/child.pid");
  const std::string hang = "sleep 120 & echo $! > '" + pidFile + "'; wait";
  struct Case {
    const char* name;
    int64_t timeoutMs;
    bool stop;  // a stop comes while it runs
    RunEnd end;
  } cases[] = {
      {"deadline", 300, false, RunEnd::TimedOut},
      {"stop", 600000, true, RunEnd::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(pidFile.c_str());
    std::thread stopper;
    if (c.stop)
      stopper = std::thread([&] {
        waitFor([&] { return !sb.readFile("/run/child.pid").empty(); }, 20000);
        stopCommands();
      });
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = runCommand(hang, c.timeoutMs, false);
    const double s = secondsSince(t0);
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(runShell(hang, c.timeoutMs), -1);
    EXPECT_LT(s, 20.0);
    const std::string pid = sb.readFile("/run/child.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(waitFor([&] { return ended(static_cast<pid_t>(std::stol(pid))); }, 5000)) << "sleep left running";
  }
  // After the stop: a new run is cut to half a second, and one that ends by
  // itself sooner still gives its result.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(runCommand("sleep 120", 600000, false).end, RunEnd::TimedOut);
  EXPECT_LT(secondsSince(t0), 20.0);
  EXPECT_EQ(runShell("exit 5", 600000), 5);
  EXPECT_TRUE(waitForStop(0));
  resetCommands();
  EXPECT_FALSE(waitForStop(0));
}

// system() ignores SIGINT in the whole process while its command runs: a
// Ctrl-C meanwhile was lost. Here the controller's handler still gets it.
TEST(Runner, SigintDuringACommandReachesTheController) {
  Sandbox sb;
  resetCommands();
  struct sigaction sa {
  }, old{};
  sa.sa_handler = onSigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old);
  gSigints = 0;
  const std::string mark = sb.path("/run/running");
  std::thread t([&] { runShell("echo > '" + mark + "'; sleep 2", 10000); });
  // While the command runs, a SIGINT to the process.
  EXPECT_TRUE(waitFor([&] { return sb.exists("/run/running"); }, 10000));
  kill(getpid(), SIGINT);
  EXPECT_TRUE(waitFor([] { return gSigints.load() > 0; }, 1000)) << "SIGINT lost while the command ran";
  t.join();
  sigaction(SIGINT, &old, nullptr);
}

// No descriptor left for the output pipe: the command is reported as not
// started, which callers turn into the orderly stop with status 1.
TEST(Runner, NotStartedWithoutDescriptors) {
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int lowest = dup(0);
  close(lowest);
  rlimit lim = old;
  lim.rlim_cur = static_cast<rlim_t>(lowest);
  setrlimit(RLIMIT_NOFILE, &lim);
  bool ok = true;
  readShell("echo hi", &ok, 5000);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(ok);
}
