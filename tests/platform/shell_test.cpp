// The command runner: each command in a group of its own, ended with
// everything it started when its deadline passes or the stop comes, and the
// controller's own signal handling left alone while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
void onAnySignal(int) {}

// "Key:\tvalue" lines, as /proc/PID/status gives them.
std::map<std::string, std::string> keyed(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t v = line.find_first_not_of(" \t", colon + 1);
    out[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
  }
  return out;
}

uint64_t sigBit(int s) { return uint64_t{1} << (s - 1); }

// The descriptors this process would hand to a program it executes.
std::set<int> inheritableFds() {
  std::set<int> out;
  for (int fd = 0; fd < 1024; fd++) {
    const int fl = fcntl(fd, F_GETFD);
    if (fl >= 0 && !(fl & FD_CLOEXEC)) out.insert(fd);
  }
  return out;
}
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

// The command starts as a shell would start it, whatever the controller does
// with its signals: in a group it leads, every signal at its default but the
// two terminal ones (ignored, so that stty on the console never stops it),
// none blocked. The controller's own ignored signals, handlers and the mask
// of the thread that runs the command do not reach it.
TEST(Runner, CommandStartsWithDefaultSignalsInAGroupItLeads) {
  struct Case {
    const char* name;
    std::vector<int> ignored;  // by the controller
    std::vector<int> handled;  // by the controller
    std::vector<int> blocked;  // in the thread that runs the command
  } cases[] = {
      {"as the test runs", {}, {}, {}},
      {"the controller ignores some", {SIGPIPE, SIGHUP, SIGUSR2, SIGRTMIN}, {}, {}},
      {"the controller handles some", {}, {SIGUSR1, SIGINT, SIGTERM, SIGCHLD}, {}},
      {"the thread blocks some", {}, {}, {SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGRTMIN + 1}},
  };
  // The shell's own mask while it waits for a child is not what it was given:
  // the state is read by what it executes in its place, as a command would be.
  const std::string cmd = "echo \"Pid: $$\"; echo \"Pgid: $(cut -d' ' -f5 /proc/$$/stat)\"; exec cat /proc/self/status";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, struct sigaction>> saved;
    auto set = [&](int s, void (*h)(int)) {
      struct sigaction sa {
      }, old{};
      sa.sa_handler = h;
      sigemptyset(&sa.sa_mask);
      sigaction(s, &sa, &old);
      saved.emplace_back(s, old);
    };
    for (int s : c.ignored) set(s, SIG_IGN);
    for (int s : c.handled) set(s, onAnySignal);
    RunResult r;
    std::thread t([&] {
      sigset_t m;
      sigemptyset(&m);
      for (int s : c.blocked) sigaddset(&m, s);
      pthread_sigmask(SIG_BLOCK, &m, nullptr);
      r = runCommand(cmd, 5000, true);
    });
    t.join();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) sigaction(it->first, &it->second, nullptr);

    ASSERT_EQ(r.end, RunEnd::Exited) << r.out;
    std::map<std::string, std::string> st = keyed(r.out);
    ASSERT_EQ(st.count("SigIgn") + st.count("SigBlk") + st.count("Pid") + st.count("Pgid"), 4u) << r.out;
    // Under qemu-user the command is a host program started by the emulator,
    // which keeps host real-time signals of its own ignored: only the
    // standard signals say something there.
    const uint64_t seen =
        std::stoull(st["SigIgn"], nullptr, 16) & (std::string(ZEM_TEST_EMULATOR).empty() ? ~0ull : 0x7FFFFFFFull);
    EXPECT_EQ(seen, sigBit(SIGTTOU) | sigBit(SIGTTIN)) << st["SigIgn"];
    EXPECT_EQ(std::stoull(st["SigBlk"], nullptr, 16), 0u) << st["SigBlk"];
    EXPECT_EQ(st["Pgid"], st["Pid"]) << "not the leader of a group of its own";
  }
}

// The controller may run with its standard descriptors closed; the capture
// pipe then takes their free slots. Its read end on 1 is replaced in the
// command; its write end on 1 is the command's output as it is. Either way the
// command gets the controller's descriptors that are meant to be inherited
// and its output pipe, nothing more.
TEST(Runner, OutputAndDescriptorsWhereverThePipeLands) {
  struct Case {
    const char* name;
    std::vector<int> closed;  // in the controller while the command runs
    int readEnd, writeEnd;    // where the pipe's ends land (-1: above 2)
  } cases[] = {
      {"all standard descriptors open", {}, -1, -1},
      {"stdout closed: the read end on 1", {1}, 1, -1},
      {"stdin and stdout closed: the write end on 1", {0, 1}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fflush(stdout);
    const int saved0 = fcntl(0, F_DUPFD_CLOEXEC, 3), saved1 = fcntl(1, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved0, 0);
    ASSERT_GE(saved1, 0);
    for (int fd : c.closed) close(fd);
    // Where a pipe lands now, as the runner's will.
    int probe[2] = {-1, -1};
    const bool probed = pipe2(probe, O_CLOEXEC) == 0;
    close(probe[0]);
    close(probe[1]);
    std::set<int> expected = inheritableFds();
    expected.insert(1);
    bool ok = false;
    const std::string out = readShell("echo hi; ls /proc/$$/fd; readlink /proc/$$/fd/1", &ok, 5000);
    dup2(saved0, 0);
    dup2(saved1, 1);
    close(saved0);
    close(saved1);

    ASSERT_TRUE(probed);
    EXPECT_EQ(probe[0], c.readEnd < 0 ? std::max(probe[0], 3) : c.readEnd) << "the fixture misplaces the pipe";
    EXPECT_EQ(probe[1], c.writeEnd < 0 ? std::max(probe[1], 3) : c.writeEnd) << "the fixture misplaces the pipe";
    EXPECT_TRUE(ok);
    std::istringstream in(out);
    std::string first, line, last;
    std::getline(in, first);
    EXPECT_EQ(first, "hi") << out;
    std::set<int> fds;
    while (std::getline(in, line)) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
        fds.insert(std::stoi(line));
      else
        last = line;
    }
    EXPECT_EQ(fds, expected) << out;
    EXPECT_EQ(last.rfind("pipe:", 0), 0u) << "the command's stdout is not the capture pipe: " << out;
  }
}
