// Panel keys on the sandbox's GPIO block, polled with a fake clock: debounce,
// short and long press, the repeat schedule, one key at a time, the debug-mode
// combination while loading, the control outputs.
#include "display/panel_keys.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/startup.h"
#include "platform/gpio.h"
#include "sandbox_fixture.h"

namespace {
struct Call {
  unsigned key;
  uint8_t held;
  int64_t atUs;
};

std::mutex gCallsMutex;
std::vector<Call> gCalls;
int gAnswer = 0;  // what the recorded action returns
int64_t gNowUs = 0;

int recordKey(Works*, unsigned key, uint8_t held) {
  std::lock_guard<std::mutex> l(gCallsMutex);
  gCalls.push_back({key, held, gNowUs});
  return gAnswer;
}

class PanelKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    gAnswer = 0;
    gNowUs = 1000000;
    setPanelKeySink(recordKey);
    int err = 0;
    ASSERT_EQ(gpioOpen(&err), GpioOpen::Ok);
    st = PanelState();
    panelSetupPins(&st);
    startInitThread = 0;
    TIME_LONG_PRESS = 0.5f;
    // No supervisor exchange during these tests: they are about the keys.
    w->panelCmd = 255;
    w->panelPollTimer = 1000000;
  }
  void TearDown() override {
    gpioClose();
    setPanelKeySink(nullptr);
    startInitThread = 0;
  }
  // Polls every 2 ms of fake time for ms milliseconds.
  void run(int ms) {
    for (int t = 0; t < ms; t += 2) {
      gNowUs += 2000;
      panelPoll(w.w, &st, gNowUs);
    }
  }
  void poll(int n) { run(2 * n); }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> l(gCallsMutex);
    return gCalls;
  }

  Sandbox sb;
  TestWorks w;
  PanelState st;
};

TEST_F(PanelKeys, ShortPressIsDispatchedOnReleaseOnly) {
  run(20);  // first edge check with nothing pressed
  gpioSimKey(3, true);
  run(200);
  EXPECT_TRUE(calls().empty());
  gpioSimKey(3, false);
  run(50);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].key, 3u);
  EXPECT_EQ(calls()[0].held, 0);
}

// Six samples that differ from the stable level make a change; they need not
// be consecutive.
TEST_F(PanelKeys, DebounceCountsDifferingSamples) {
  struct Case {
    std::vector<int> pressedPolls;  // alternating runs: pressed, released, ...
    bool seen;
  } cases[] = {
      {{5}, false},
      {{6}, true},
      {{3, 4, 3}, true},
      {{2, 1, 2}, false},
  };
  for (const Case& c : cases) {
    SetUp();
    run(20);
    bool down = true;
    for (int n : c.pressedPolls) {
      gpioSimKey(4, down);
      poll(n);
      down = !down;
    }
    gpioSimKey(4, false);
    run(100);
    EXPECT_EQ(calls().size(), c.seen ? 1u : 0u) << c.pressedPolls.size() << " runs, first " << c.pressedPolls[0];
    TearDown();
  }
}

TEST_F(PanelKeys, LongPressFiresOnceWithTheKeysBitWhenTheActionEnds) {
  run(20);
  gpioSimKey(5, true);
  const int64_t pressedAt = gNowUs;
  run(300);
  EXPECT_EQ(w->uiNotice.load() & 1, 0);
  run(100);  // past 0.5 s - 0.15 s: the screen announces the second function
  EXPECT_EQ(w->uiNotice.load() & 1, 1);
  EXPECT_TRUE(calls().empty());
  run(1500);
  gpioSimKey(5, false);
  run(100);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].key, 5u);
  EXPECT_EQ(calls()[0].held, 0x10);
  const double at = static_cast<double>(calls()[0].atUs - pressedAt) / 1e6;
  EXPECT_GT(at, 0.5);
  EXPECT_LT(at, 0.53);  // the threshold plus the debounce samples
}

TEST_F(PanelKeys, RepeatStepsFollowTheScheduleAndReleaseAddsNoStep) {
  gAnswer = 1;
  TIME_LONG_PRESS = 0.8f;
  run(20);
  gpioSimKey(1, true);
  run(3000);
  gpioSimKey(1, false);
  run(100);
  std::vector<Call> c = calls();
  ASSERT_GT(c.size(), 30u);
  for (const Call& k : c) ASSERT_EQ(k.held, 0x01);
  for (size_t i = 1; i < c.size(); ++i) {
    const double gap = static_cast<double>(c[i].atUs - c[i - 1].atUs) / 1e6;
    const double want = i <= 14 ? 0.1 : 0.02;
    EXPECT_GE(gap, want) << "step " << i;
    EXPECT_LE(gap, want + 0.0021) << "step " << i;
  }
  // 0.8 s, 14 steps of 0.1 s, then steps of 0.02 s until the release.
  const double rest = 3.0 - 0.012 - 0.802 - 14 * 0.102;
  EXPECT_NEAR(static_cast<double>(c.size()), 1 + 14 + rest / 0.022, 2);
}

TEST_F(PanelKeys, SecondKeyIsIgnoredWhileTheFirstIsHeld) {
  run(20);
  gpioSimKey(1, true);
  run(100);
  gpioSimKey(2, true);
  run(100);
  gpioSimKey(2, false);
  run(100);
  gpioSimKey(1, false);
  run(100);
  std::vector<Call> c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].key, 1u);
  EXPECT_EQ(c[0].held, 0);
  // Key 2 alone works again afterwards.
  gpioSimKey(2, true);
  run(100);
  gpioSimKey(2, false);
  run(100);
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1].key, 2u);
}

TEST_F(PanelKeys, DebugModeOnlyFromKeysFourToSixHeldWhileLoading) {
  struct Case {
    int loading;
    std::vector<int> keys;
    int polls;
    int debugMode;
  } cases[] = {
      {1, {4, 5, 6}, 7, 2},
      {1, {4, 5, 6}, 6, 0},
      {1, {4, 5}, 50, 0},
      {0, {4, 5, 6}, 50, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    w->debugMode = 0;
    startInitThread = c.loading;
    for (int k : c.keys) gpioSimKey(k, true);
    poll(c.polls);
    EXPECT_EQ(w->debugMode.load(), c.debugMode)
        << "loading " << c.loading << ", " << c.keys.size() << " keys, " << c.polls << " polls";
    for (int k : c.keys) gpioSimKey(k, false);
    TearDown();
  }
}

TEST_F(PanelKeys, NoKeyIsDispatchedWhileLoading) {
  startInitThread = 1;
  run(20);
  gpioSimKey(2, true);
  run(1000);
  gpioSimKey(2, false);
  run(100);
  EXPECT_TRUE(calls().empty());
}

TEST_F(PanelKeys, OutputsAndKeyPullUps) {
  // Pulled up by the set-up: all six keys read released.
  EXPECT_EQ((gpioRead(GPIO_LEV0) >> 22) & 0x3F, 0x3Fu);
  run(4);
  uint32_t lev = gpioRead(GPIO_LEV0);
  EXPECT_TRUE(lev & (1u << 16));
  EXPECT_TRUE(lev & (1u << 13));
  w->serviceFlags = 1;  // firmware update armed: GPIO 13 low
  run(4);
  lev = gpioRead(GPIO_LEV0);
  EXPECT_TRUE(lev & (1u << 16));
  EXPECT_FALSE(lev & (1u << 13));
}

// Where the inputs say when they change, the thread sleeps through the polls
// that follow one like these: each would only count the supervisor's timer
// down. Any poll that could do more is not skipped.
TEST_F(PanelKeys, QuietOnlyWhenTheNextPollsCanChangeNothingButTheTimer) {
  auto quiet = [&] {
    gNowUs += 2000;
    const uint32_t levels = panelPoll(w.w, &st, gNowUs);
    return panelQuietPolls(w.w, &st, levels);
  };
  // The first poll has not compared the keys yet.
  EXPECT_EQ(panelQuietPolls(w.w, &st, gpioRead(GPIO_LEV0)), 0);
  int q = quiet();
  EXPECT_EQ(q, w->panelPollTimer.load());
  EXPECT_GT(q, 0);

  gpioSimKey(3, true);  // pressed, not yet debounced
  EXPECT_EQ(quiet(), 0);
  poll(10);  // held: timed for a long press
  EXPECT_EQ(quiet(), 0);
  gpioSimKey(3, false);  // released, not yet debounced
  EXPECT_EQ(quiet(), 0);
  poll(10);
  EXPECT_EQ(calls().size(), 1u);
  q = quiet();
  EXPECT_EQ(q, w->panelPollTimer.load());

  // The firmware-update output must follow at the next poll.
  w->serviceFlags = 1;
  EXPECT_EQ(panelQuietPolls(w.w, &st, gpioRead(GPIO_LEV0)), 0);
  EXPECT_GT(quiet(), 0);

  // An exchange due, or the timer run out: the next poll starts one.
  w->panelCmd = 0xD1;
  EXPECT_EQ(panelQuietPolls(w.w, &st, gpioRead(GPIO_LEV0)), 0);
  w->panelCmd = 255;
  w->panelPollTimer = 1;
  EXPECT_EQ(quiet(), 0);
  w->panelPollTimer = 1000000;

  // Loading: only keys 4, 5 and 6 held together matter.
  startInitThread = 1;
  EXPECT_GT(quiet(), 0);
  gpioSimKey(4, true);
  gpioSimKey(5, true);
  EXPECT_GT(quiet(), 0);
  gpioSimKey(6, true);
  EXPECT_EQ(quiet(), 0);
  gpioSimKey(6, false);
  EXPECT_GT(quiet(), 0);
}

TEST(PanelPins, KeysReadPressedWithoutThePullUps) {
  Sandbox sb;
  int err = 0;
  ASSERT_EQ(gpioOpen(&err), GpioOpen::Ok);
  // The chip's power-on pulls hold GPIO 22-27 low.
  EXPECT_EQ((gpioRead(GPIO_LEV0) >> 22) & 0x3F, 0u);
  gpioClose();
}
}  // namespace
