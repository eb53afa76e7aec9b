// The service keyboard thread on the sandbox's FIFO keyboard: which events
// act, F12, an unplugged keyboard found again, the quiet search.
#include "display/keyboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "sandbox_fixture.h"

namespace {
const char KBD[] = "/dev/input/by-id/sim-event-kbd";

int count(const LogCapture& log, LogLevel lvl, const std::string& text) {
  int n = 0;
  for (auto& [l, t] : log.lines())
    if (l == lvl && t == text) n++;
  return n;
}

class Keyboard : public ::testing::Test {
 protected:
  void SetUp() override { setKeybSearchPeriodMs(100); }
  void TearDown() override {
    if (writer >= 0) close(writer);
    w->running = 0;
    if (thread.joinable()) thread.join();
    setKeybSearchPeriodMs(20000);
  }
  // Starts the thread and plugs the keyboard in once the thread holds it.
  void plug(int opened = 1) {
    if (!thread.joinable()) thread = std::thread(keyb, w.w);
    ASSERT_TRUE(waitFor([&] { return count(log, LogLevel::Info, "Keyboard opened") >= opened; }));
    writer = open(sb.path(KBD).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0) << strerror(errno);
  }
  void send(uint16_t type, uint16_t code, int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    ASSERT_EQ(write(writer, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  }
  void unplug() {
    close(writer);
    writer = -1;
  }

  Sandbox sb;
  TestWorks w;
  LogCapture log;
  std::thread thread;
  int writer = -1;
};

TEST_F(Keyboard, OnlyKeyPressesOfTheFourKeysAct) {
  plug();
  EXPECT_TRUE(log.contains(LogLevel::Diag, "keyb open..\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, std::string(113, '*') + "\n"));
  EXPECT_TRUE(log.contains(LogLevel::Info, "Keyboard function entered"));
  // Releases, auto-repeats, other event types and other keys do nothing.
  send(EV_KEY, KEY_SYSRQ, 0);
  send(EV_KEY, KEY_SYSRQ, 2);
  send(EV_KEY, KEY_F11, 0);
  send(EV_KEY, KEY_F11, 2);
  send(EV_KEY, KEY_F10, 2);
  send(EV_MSC, KEY_SYSRQ, 1);
  send(EV_KEY, KEY_A, 1);
  send(EV_KEY, KEY_F12, 0);
  send(EV_KEY, KEY_F12, 2);
  // Then one press of Print Screen as the marker that all the above was read.
  send(EV_KEY, KEY_SYSRQ, 1);
  ASSERT_TRUE(waitFor([&] { return log.contains(LogLevel::Info, "launched screenshot"); }));
  EXPECT_EQ(count(log, LogLevel::Info, "launching screenshot"), 1);
  EXPECT_EQ(sb.readFile("/run/fbgrab.log"), "/tmp/screen.png\n");
  EXPECT_FALSE(log.contains(LogLevel::Info, "Save setup"));
  EXPECT_EQ(w->serviceFlags.load(), 0);
  EXPECT_EQ(w->running.load(), 1u);

  send(EV_KEY, KEY_F11, 1);
  ASSERT_TRUE(waitFor([&] { return sb.exists("/opt/set/setup.txt"); }));
  EXPECT_TRUE(log.contains(LogLevel::Info, "Save setup"));
  send(EV_KEY, KEY_F10, 1);
  ASSERT_TRUE(waitFor([&] { return (w->serviceFlags.load() & 2) != 0; }));
  EXPECT_TRUE(log.contains(LogLevel::Info, "launched ssh"));
}

TEST_F(Keyboard, F12StopsTheControllerAndEndsTheThread) {
  plug();
  send(EV_KEY, KEY_F12, 1);
  ASSERT_TRUE(waitFor([&] { return w->running.load() == 0; }));
  thread.join();
  EXPECT_TRUE(log.contains(LogLevel::Info, "Exited by KEY_F12"));
}

TEST_F(Keyboard, UnpluggedKeyboardIsFoundAgain) {
  plug();
  unplug();
  plug(2);
  EXPECT_TRUE(log.contains(LogLevel::Info, "Continuous keyboard loop started, please end using Control C\n"));
  send(EV_KEY, KEY_F12, 1);
  ASSERT_TRUE(waitFor([&] { return w->running.load() == 0; }));
}

TEST_F(Keyboard, SearchIsQuietAndAStopEndsItAsAStopEndsAHeldKeyboard) {
  ASSERT_EQ(unlink(sb.path(KBD).c_str()), 0);
  thread = std::thread(keyb, w.w);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several searches
  EXPECT_EQ(log.lines().size(), 3u);                            // the three start lines only
  ASSERT_EQ(mkfifo(sb.path(KBD).c_str(), 0600), 0);
  ASSERT_TRUE(waitFor([&] { return log.contains(LogLevel::Info, "Keyboard opened"); }));
  // Held with no events coming: a stop still ends the thread.
  w->running = 0;
  thread.join();
  EXPECT_FALSE(log.contains(LogLevel::Info, "Exited by KEY_F12"));
}
}  // namespace
