// The stop of the whole controller process (zemlum-sim on a sandbox root)
// while one of the installation's commands hangs: SIGTERM and SIGINT end it
// at any moment, and nothing the command started is left running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sandbox.h"
#include "sandbox_fixture.h"

namespace {
const char kSettings[] =
    "EnableKeyb: 1\nEnableGPIO: 0\nEnableRead: 0\nEnableWrite: 0\nEnableCAT: 0\nEnableLinear: 0\n"
    "EnableTime: 1\nWebSocket: 0\nEnableFFT: 0\nAudioCompress: 64000\n";

// A process that has ended (gone, or a zombie nobody reaped yet) is not running.
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' && line[paren + 2] != 'X';
}

std::vector<pid_t> pidsIn(const std::string& file) {
  std::ifstream f(file);
  std::vector<pid_t> out;
  for (long p; f >> p;) out.push_back(static_cast<pid_t>(p));
  return out;
}

struct Controller {
  pid_t pid = -1;
  int status = 0;
  bool ended = false;

  void start(const std::string& root) {
    const std::string bin = std::string(ZEM_BINARY_DIR) + "/zemlum-sim";
    const std::string emu = ZEM_TEST_EMULATOR;
    const std::string log = root + "/run/controller.log";
    pid = fork();
    if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (emu.empty())
        execl(bin.c_str(), bin.c_str(), "--root", root.c_str(), "--fast-start", static_cast<char*>(nullptr));
      else
        execl(emu.c_str(), emu.c_str(), bin.c_str(), "--root", root.c_str(), "--fast-start",
              static_cast<char*>(nullptr));
      _exit(126);
    }
  }
  bool poll() {
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return ended;
  }
  ~Controller() {
    if (pid > 0 && !poll()) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

struct Case {
  const char* command;  // the stand-in in bin/ that hangs
  int signal;
  const char* hang;  // what it does once it has noted itself
  bool settings;     // false: no settings file, so the start-up saves one
};
}  // namespace

TEST(StopProcess, EndsSoonWhateverCommandHangsAndLeavesNoChild) {
  const Case cases[] = {
      {"my_temp", SIGTERM, "sleep 60 & echo $! >> \"$F\"; wait", true},
      {"my_temp", SIGINT, "sleep 60 & echo $! >> \"$F\"; wait", true},
      {"stty", SIGTERM, "sleep 60 & echo $! >> \"$F\"; wait", true},
      {"stty", SIGINT, "sleep 60 & echo $! >> \"$F\"; wait", true},
      // A command that ends by itself a little later: the SIGINT that came
      // meanwhile is not lost.
      {"stty", SIGINT, "sleep 3", true},
      {"mount", SIGTERM, "sleep 60 & echo $! >> \"$F\"; wait", false},
      {"mount", SIGINT, "sleep 60 & echo $! >> \"$F\"; wait", false},
      {"my_qarn", SIGTERM, "sleep 60 & echo $! >> \"$F\"; wait", true},
      {"my_qarn", SIGINT, "sleep 60 & echo $! >> \"$F\"; wait", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.signal == SIGINT ? " SIGINT " : " SIGTERM ") + c.hang);
    Sandbox sb;
    const std::string pids = sb.path("/run/hung.pids");
    if (c.settings) sb.writeFile("/opt/set/setup.txt", kSettings);
    sb.writeFile("/bin/" + std::string(c.command),
                 "#!/bin/sh\nF='" + pids + "'\necho $$ >> \"$F\"\n" + std::string(c.hang) + "\n");
    Controller ctl;
    ctl.start(sb.root());
    ASSERT_TRUE(waitFor([&] { return !pidsIn(pids).empty() || ctl.poll(); }, 60000)) << "the command never ran";
    ASSERT_FALSE(ctl.poll()) << sb.readFile("/run/controller.log");
    // Its own children have had the time to start.
    waitFor([&] { return pidsIn(pids).size() >= 2; }, 1000);
    const auto t0 = std::chrono::steady_clock::now();
    kill(ctl.pid, c.signal);
    const bool ended = waitFor([&] { return ctl.poll(); }, 20000);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ended) {
      ADD_FAILURE() << "still running 20 s after the signal";
      continue;
    }
    std::printf("%-8s %-7s ended %.3f s after the signal\n", c.command, c.signal == SIGINT ? "SIGINT" : "SIGTERM", s);
    EXPECT_LT(s, 10.0);
    EXPECT_TRUE(WIFEXITED(ctl.status)) << ctl.status;
    for (pid_t p : pidsIn(pids)) {
      EXPECT_TRUE(waitFor([p] { return !running(p); }, 2000)) << "process " << p << " left running";
      if (running(p)) kill(p, SIGKILL);
    }
  }
}
