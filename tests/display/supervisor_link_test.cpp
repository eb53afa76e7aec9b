// The GPIO thread's supervisor exchange against the sandbox's supervisor
// model: the start command, the queued commands sent once each, the poll
// cycle with at most one command every 201 idle polls, and the readings kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "display/panel_keys.h"
#include "platform/gpio.h"
#include "sandbox_fixture.h"

namespace {
// The command codes of the supervisor log, in order.
std::vector<std::string> commands(const Sandbox& sb) {
  std::vector<std::string> out;
  std::istringstream in(sb.readFile("/run/supervisor.log"));
  std::string date, time, what;
  while (in >> date >> time && std::getline(in, what)) out.push_back(what.substr(1));
  return out;
}

TEST(SupervisorLink, StartCommandQueuedCommandsAndThePollCycle) {
  Sandbox sb;
  sb.writeFile("/run/supervisor.conf", "version 0x21\n12v 140\n15v 175\nsupply 99\n");
  TestWorks w;
  startInitThread = 0;
  int err = 0;
  ASSERT_EQ(gpioOpen(&err), GpioOpen::Ok);
  PanelState st;
  panelSetupPins(&st);
  ASSERT_EQ(w->panelCmd.load(), 0xB0);  // as the start-up leaves it
  w->panelCmdPending = 0xC5;

  std::vector<int> sentAt;  // poll numbers at which a command went out
  size_t seen = 0;
  int64_t now = 0;
  for (int poll = 0; poll < 1500; ++poll) {
    if (poll == 500) w->panelCmdPending = 0x95;  // arrives while D2 is due
    panelPoll(w.w, &st, now += 2000);
    std::vector<std::string> c = commands(sb);
    if (c.size() > seen) sentAt.push_back(poll);
    seen = c.size();
    if (poll == 1) {
      // Control commands' answers are not stored as readings.
      for (int i = 0; i < 4; ++i) EXPECT_EQ(w->panelData[i].load(), 0) << i;
    }
  }
  gpioClose();

  EXPECT_EQ(commands(sb), (std::vector<std::string>{"0xB0", "0xC5", "0xD1", "0xD2", "0x95", "0xD3", "0xD0", "0xD1"}));
  // B0 at once, C5 on the next poll, then one every 201 polls; a queued
  // command takes a slot without moving the cycle, whose pause after D0
  // takes one slot.
  EXPECT_EQ(sentAt, (std::vector<int>{0, 1, 202, 403, 604, 805, 1006, 1408}));
  EXPECT_EQ(w->panelData[0].load(), 0x21);
  EXPECT_EQ(w->panelData[1].load(), 140);
  EXPECT_EQ(w->panelData[2].load(), 175);
  EXPECT_EQ(w->panelData[3].load(), 99);
  EXPECT_EQ(w->ampVoltageAdc.load(), 99);
  EXPECT_EQ(w->panelCmd.load(), 255);
}

// Key actions run on the GPIO thread; what they queue for the supervisor must
// neither wait for the slot nor replace each other.
std::atomic<Works*> gW{nullptr};
std::atomic<int> gShortPresses{0};
int queueTwo(Works* w, unsigned key, uint8_t held) {
  if (key == 1 && held == 0) {
    gShortPresses++;
    SendPanelCmd(w, 149);
    SendPanelCmd(w, 165);
  }
  return 0;
}

// Both ways of waiting between polls: sleeping until a key changes (the
// sandbox) and a sleep after every poll (as on the unit).
class SupervisorLinkPaced : public ::testing::TestWithParam<bool> {};

TEST_P(SupervisorLinkPaced, CommandsQueuedByAKeyActionAllArrive) {
  Sandbox sb;
  if (GetParam()) {
    SystemProfile p = profile();
    p.gpioUnitPacing = true;
    setProfile(p);
  }
  TestWorks w;
  LogCapture log;
  startInitThread = 0;
  setPanelKeySink(queueTwo);
  w->panelCmd = 255;
  std::thread t(GPIO, w.w);
  ASSERT_TRUE(waitFor([&] { return log.contains(LogLevel::Info, "GPIO loop start\n"); }));
  // A loaded machine can keep the loop away for the whole of a 100 ms press
  // (missed) or past the long-press time (not a short press): press again
  // until the short press has been dispatched.
  gShortPresses = 0;
  for (int attempt = 0; attempt < 20 && gShortPresses.load() == 0; ++attempt) {
    gpioSimKey(1, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gpioSimKey(1, false);
    waitFor([] { return gShortPresses.load() != 0; }, 3000);
  }
  EXPECT_EQ(gShortPresses.load(), 1);
  auto has = [&](const std::string& c) {
    for (auto& s : commands(sb))
      if (s == c) return true;
    return false;
  };
  const bool arrived = waitFor([&] { return has("0x95") && has("0xA5"); }, 10000);
  w->running = 0;
  t.join();
  setPanelKeySink(nullptr);
  ASSERT_TRUE(arrived) << sb.readFile("/run/supervisor.log");
  std::vector<std::string> c = commands(sb);
  auto at = [&](const char* s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
  EXPECT_LT(at("0x95"), at("0xA5"));
  for (auto& [lvl, text] : log.lines()) EXPECT_EQ(text.find("not taken"), std::string::npos) << text;
  EXPECT_TRUE(log.contains(LogLevel::Diag, "CMD TINY 95\n"));
  EXPECT_TRUE(log.contains(LogLevel::Info, "GPIO operations end\n"));
  EXPECT_EQ(sb.readFile("/run/supervisor.log").find("fault"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Waits, SupervisorLinkPaced, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "UnitPacing" : "KeyWake"; });

// Milliseconds of the day of each line of the supervisor log.
std::vector<int64_t> commandTimes(const Sandbox& sb) {
  std::vector<int64_t> out;
  std::istringstream in(sb.readFile("/run/supervisor.log"));
  std::string date, time, what;
  while (in >> date >> time && std::getline(in, what)) {
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(time.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms) == 4)
      out.push_back(((h * 60 + m) * 60 + sec) * 1000LL + ms);
  }
  return out;
}

// Sleeping through the idle polls keeps the poll cycle's pace: no command
// sooner than 201 polls after the last one, and the stop ends the sleep.
TEST(SupervisorLink, PollCycleKeepsItsPaceWhileTheThreadSleeps) {
  Sandbox sb;
  TestWorks w;
  LogCapture log;
  startInitThread = 0;
  w->panelCmd = 255;
  std::thread t(GPIO, w.w);
  const bool got = waitFor([&] { return commands(sb).size() >= 6; }, 20000);
  w->running = 0;
  stopCommands();
  t.join();
  resetCommands();
  ASSERT_TRUE(got) << sb.readFile("/run/supervisor.log");
  const std::vector<std::string> c = commands(sb);
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 5),
            (std::vector<std::string>{"0xD1", "0xD2", "0xD3", "0xD0", "0xD1"}));
  const std::vector<int64_t> at = commandTimes(sb);
  ASSERT_EQ(at.size(), c.size());
  for (size_t i = 1; i < at.size() && at[i] > at[i - 1] - 1000; ++i)  // (not across midnight)
    EXPECT_GE(at[i] - at[i - 1], 380) << "command " << i << " after " << at[i] - at[i - 1] << " ms";
  EXPECT_EQ(sb.readFile("/run/supervisor.log").find("fault"), std::string::npos);
}
}  // namespace

namespace {
// After "Turn Off Hardware" the supervisor is unpowered: nothing more is
// received, and the data line shows only its pull-up.
TEST(SupervisorLink, SwitchOffLeavesTheLineSilent) {
  Sandbox sb;
  TestWorks w;
  startInitThread = 0;
  int err = 0;
  ASSERT_EQ(gpioOpen(&err), GpioOpen::Ok);
  PanelState st;
  panelSetupPins(&st);
  w->panelPollTimer = 1000;
  w->panelCmd = 0xD0;
  panelPoll(w.w, &st, 2000);
  EXPECT_EQ(w->panelData[0].load(), 0x12);  // the model's default version
  w->panelCmd = 0x85;
  panelPoll(w.w, &st, 4000);
  w->panelCmd = 0xD0;
  panelPoll(w.w, &st, 6000);
  gpioClose();
  EXPECT_EQ(commands(sb), (std::vector<std::string>{"0xD0", "0x85"}));
  EXPECT_EQ(w->panelData[0].load(), 0xFF);
}
}  // namespace
