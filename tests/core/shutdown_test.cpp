// Thread starters and the stop: a starter of a running thread returns at once
// and starts nothing, threads carry their names, a worker that cannot go on
// ends the controller with status 1 through the orderly stop, and a hung
// external command does not hold the stop.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app/startup.h"
#include "app/update.h"
#include "sandbox_fixture.h"
#include "ui/network.h"

namespace {
std::atomic<int> gEntered{0};
std::atomic<bool> gRelease{false};
char gName[16];

void blockingEntry(Works*) {
  pthread_getname_np(pthread_self(), gName, sizeof gName);
  gEntered++;  // publishes the name
  while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs the worker step with no descriptor left for a command's pipe, then
// ends the (death-test) process: 0 when the step asked for a stop with 1.
// The sandbox is gone before _exit, which runs no destructors.
void runWithoutDescriptors(void (*run)(Works*)) {
  int status = 3;
  {
    Sandbox sb;
    TestWorks w;
    int lowest = dup(0);
    close(lowest);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit lim = old;
    lim.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &lim);
    run(w.w);
    setrlimit(RLIMIT_NOFILE, &old);
    if (requestedExitStatus() == 1) status = 0;
  }
  _exit(status);
}

const char ALL_FLAGS_OFF[] =
    "EnableKeyb: 0\nEnableGPIO: 0\nEnableRead: 0\nEnableWrite: 0\nEnableCAT: 0\nEnableLinear: 0\n"
    "EnableTime: 0\nWebSocket: 0\nEnableFFT: 0\nAudioCompress: 64000\n";
}  // namespace

TEST(Starters, ARunningThreadIsNotWaitedForNorStartedTwice) {
  TestWorks w;
  std::atomic<char> flag{'1'};
  std::thread handle;
  gEntered = 0;
  gRelease = false;
  startThreadIf(w.w, flag, handle, blockingEntry, nullptr, "a-rather-long-thread-name");
  ASSERT_TRUE(waitFor([] { return gEntered.load() == 1; }, 5000));
  EXPECT_STREQ(gName, "a-rather-long-t");  // cut to what the system keeps
  // A second start while it runs returns at once.
  std::atomic<bool> returned{false};
  std::thread again([&] {
    startThreadIf(w.w, flag, handle, blockingEntry, nullptr, "again");
    returned = true;
  });
  EXPECT_TRUE(waitFor([&] { return returned.load(); }, 3000));
  gRelease = true;
  again.join();
  EXPECT_EQ(gEntered.load(), 1);
  // Once it has ended, a start runs it again.
  ASSERT_TRUE(waitFor([] { return gEntered.load() == 1; }, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gRelease = false;
  startThreadIf(w.w, flag, handle, blockingEntry, nullptr, "Linear");
  ASSERT_TRUE(waitFor([] { return gEntered.load() == 2; }, 5000));
  EXPECT_STREQ(gName, "Linear");
  gRelease = true;
  handle.join();
}

// A command that cannot be started is logged and ends the controller through
// the stop request with status 1, never by exit() from the worker thread.
TEST(Starters, CommandThatCannotStartRequestsTheStopWithStatusOne) {
  struct Case {
    const char* name;
    void (*run)(Works*);
  } cases[] = {
      {"my_qarn", [](Works* w) { ReadLANconnection(w); }},
      {"getpack", [](Works* w) { ReadSystemGetpack(w); }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(runWithoutDescriptors(c.run), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

TEST(Shutdown, StopWithStatusIsReturnedByTheEntryPoint) {
  Sandbox sb(0.01);
  sb.writeFile("/opt/set/setup.txt", ALL_FLAGS_OFF);
  LogCapture log;
  int rc = -1;
  std::thread main([&] { rc = controllerMain(); });
  ASSERT_TRUE(waitFor(startupComplete, 20000));
  requestStopWithStatus(1);
  main.join();
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Closed!\n"));
}

// A start after a power cut during a save: the save's temporary file is gone.
TEST(Shutdown, AStartRemovesTheLeftoversOfInterruptedSaves) {
  Sandbox sb(0.01);
  sb.writeFile("/opt/set/setup.txt", ALL_FLAGS_OFF);
  sb.writeFile("/opt/set/setup.txt.tmp.q1W2e3", "EnableKeyb: 0\n");
  int rc = -1;
  std::thread main([&] { rc = controllerMain(); });
  ASSERT_TRUE(waitFor(startupComplete, 20000));
  requestStop();
  main.join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(sb.exists("/opt/set/setup.txt.tmp.q1W2e3"));
  EXPECT_TRUE(sb.exists("/opt/set/setup.txt"));
}

// A network query whose command hangs does not hold the stop: the command
// and what it started are ended, and its thread is waited for, not left
// behind.
TEST(Shutdown, HungExternalCommandDoesNotHoldTheStop) {
  Sandbox sb(0.01);
  sb.writeFile("/opt/set/setup.txt", ALL_FLAGS_OFF);
  const std::string pids = sb.path("/run/qarn.pids");
  sb.writeFile("/bin/my_qarn", "#!/bin/sh\nsleep 60 &\necho $! > '" + pids + "'\nwait\n");
  LogCapture log;
  int rc = -1;
  std::thread main([&] { rc = controllerMain(); });
  ASSERT_TRUE(waitFor(startupComplete, 20000));
  ASSERT_TRUE(waitFor([&] { return !sb.readFile("/run/qarn.pids").empty(); }, 20000));
  const pid_t sleeper = static_cast<pid_t>(std::stol(sb.readFile("/run/qarn.pids")));
  const auto t0 = std::chrono::steady_clock::now();
  requestStop();
  main.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(rc, 0);
  EXPECT_LT(s, 9.0) << "the stop waited for the command";
  for (auto& [lvl, text] : log.lines()) EXPECT_EQ(text.find("still running at the stop"), std::string::npos) << text;
  EXPECT_EQ(currentWorks(), nullptr) << "a thread was left behind";
  // The sleep the command started is gone too (ended, at most a zombie of
  // whoever adopted it).
  EXPECT_TRUE(waitFor(
      [&] {
        std::ifstream f("/proc/" + std::to_string(sleeper) + "/stat");
        std::string line;
        if (!std::getline(f, line)) return true;
        const size_t paren = line.rfind(')');
        return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
      },
      5000))
      << "process " << sleeper << " left running";
}
