// The start-up sequence and the shutdown on a sandbox root, with the start-up
// pauses scaled down: which threads run, the messages and their order.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sandbox_fixture.h"

namespace {
const char ALL_FLAGS_OFF[] =
    "EnableKeyb: 0\nEnableGPIO: 0\nEnableRead: 0\nEnableWrite: 0\nEnableCAT: 0\nEnableLinear: 0\n"
    "EnableTime: 0\nWebSocket: 0\nEnableFFT: 0\nAudioCompress: 64000\n";

TEST(Startup, AllFlagsOffRunsOnlyTheAlwaysThreadsAndShutsDownInOrder) {
  Sandbox sb(0.01);
  sb.writeFile("/opt/set/setup.txt", ALL_FLAGS_OFF);
  // A Generic bank: the transceiver links stay off.
  sb.writeFile("/opt/set/antenna.txt", "!Gen\n");
  LogCapture log;
  const size_t before = startedThreads().size();
  int rc = -1;
  std::thread main([&] { rc = controllerMain(); });
  ASSERT_TRUE(waitFor(startupComplete, 20000));
  requestStop();
  main.join();
  EXPECT_EQ(rc, 0);

  std::vector<std::string> started = startedThreads();
  started.erase(started.begin(), started.begin() + static_cast<long>(before));
  EXPECT_EQ(started, (std::vector<std::string>{"LoadThread", "LANInfoThread", "AggFWThread"}));

  // Start messages, then the closing sequence in order, nothing joined.
  std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::Diag, "START Main ----------------------------------------------------------------\n"},
      {LogLevel::Diag, "ZEM LUM version 01.005\n"},
      {LogLevel::Info, "ZEM LUM version 01.005"},
      {LogLevel::Diag, "Close..\n"},
      {LogLevel::Info, "Zuzavuvorore operations end"},
      {LogLevel::Diag, "Closed!\n"},
  };
  int last = -1;
  for (auto& [lvl, text] : expected) {
    int i = log.indexOf(lvl, text);
    EXPECT_GT(i, last) << text;
    last = i;
  }
  for (auto& [lvl, text] : log.lines()) {
    EXPECT_EQ(text.find("joined"), std::string::npos) << text;
    EXPECT_EQ(text.find("SOCKET SERVER"), std::string::npos) << text;
  }
  // The loading countdown ran and the supervisor got its start codes.
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Time Loading ...10..\n"));
  // Nothing switched the remote use on, so nothing saved the settings.
  EXPECT_EQ(sb.readFile("/opt/set/setup.txt"), ALL_FLAGS_OFF);
}

TEST(Startup, StopRequestedDuringStartStillShutsDownCleanly) {
  Sandbox sb(0.01);
  sb.writeFile("/opt/set/setup.txt", ALL_FLAGS_OFF);
  LogCapture log;
  int rc = -1;
  std::thread main([&] { rc = controllerMain(); });
  ASSERT_TRUE(waitFor([] { return currentWorks() != nullptr; }, 5000));
  requestStop();
  main.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Closed!\n"));
}

TEST(Startup, MissingFramebufferStopsWithAnError) {
  Sandbox sb(0.01);
  std::remove(sb.path("/dev/fb0").c_str());
  std::string cmd = "mkdir '" + sb.path("/dev/fb0") + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  LogCapture log;
  EXPECT_NE(controllerMain(), 0);
  EXPECT_TRUE(log.contains(LogLevel::Err, "Unable to read framebuffer device: /dev/fb0\n"));
}
}  // namespace
