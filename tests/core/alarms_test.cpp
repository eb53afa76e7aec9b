// The alarm registry: adding, removing and querying codes, the label lines,
// the reset key with its different paths, and concurrent use.
#include "state/alarms.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "amp/commands.h"
#include "config/settings.h"
#include "sandbox_fixture.h"
#include "state/queue.h"

namespace {
// Each test gets a fresh state and log capture. The order of the codes given to add() matters,
// because the oldest alarm decides what the reset key does.
class Alarms : public ::testing::Test {
 protected:
  // While muted, AddErrore drops codes, so the lists the tests expect would stay empty.
  void SetUp() override { w->alarmsMuted = 0; }
  // ALARM_CODES entries are enough because a code is listed at most once; the result runs from
  // oldest to newest.
  std::vector<int> list() {
    int c[ALARM_CODES];
    int n = GetAlarmList(w.w, c);
    return std::vector<int>(c, c + n);
  }
  // Takes commands until a negative return marks the queue empty, so a second call gives only what
  // was queued since.
  std::vector<int> queued() {
    std::vector<int> q;
    for (int s; (s = TakeCMDLinear(w.w)) >= 0;) q.push_back(s);
    return q;
  }
  void add(std::initializer_list<int> codes) {
    for (int c : codes) AddErrore(w.w, c);
  }
  TestWorks w;
  LogCapture log;
};
}  // namespace

TEST_F(Alarms, AddRemoveAndQueries) {
  // The second 4 is ignored. N in the log is the count after the change: 1 here, and 2 once 4
  // leaves {4, 1, 9}.
  add({4, 4});
  EXPECT_EQ(list(), std::vector<int>{4});
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Add: N: 1 err:4\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, " -->tasto reset errore 0x4\n"));
  add({1, 9});
  EXPECT_EQ(w->alarmCtl.load(), ALARM_CTL_PROTECT | ALARM_CTL_RESETKEY);
  EXPECT_EQ(ExistAnError(w.w), 4);
  DeleteErrore(w.w, 4);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Del ERROR: N: 2 err:4\n"));
  DeleteErrore(w.w, 12);  // not active: nothing changes
  EXPECT_EQ(list(), (std::vector<int>{1, 9}));
  EXPECT_EQ(ExistError(w.w, 9), 1);
  EXPECT_EQ(ExistError(w.w, 4), 0);
  AddErrore(w.w, 27);  // no such code
  AddErrore(w.w, -1);
  EXPECT_EQ(list().size(), 2u);

  // Only temperature alarms and warnings: the reset key is not offered.
  VerifyWarningTemporaneiDopoResetBias(w.w);
  // The sweep above empties the list, so 23 stands alone and gives 0 until 9 joins it.
  add({23});
  EXPECT_EQ(VerifyError(w.w), 0);
  add({9});
  EXPECT_EQ(VerifyError(w.w), 1);
}

TEST_F(Alarms, MutedUntilTheFirstProtectionReset) {
  w->alarmsMuted = 1;
  add({1, 15});
  EXPECT_EQ(ExistAnError(w.w), -1);
  EXPECT_EQ(w->alarmCtl.load(), 0);
}

TEST_F(Alarms, LabelsAndTheUnremovablePortAlarm) {
  AlarmDesc d = GetAlarmDesc(w.w, 4);
  EXPECT_EQ(d.flags, 4);
  EXPECT_STREQ(d.line1, "Comm");
  EXPECT_STREQ(d.line2, "warn ");
  EXPECT_STREQ(GetAlarmDesc(w.w, 26).line2, "Soket Close");
  EXPECT_EQ(GetAlarmDesc(w.w, 19).flags, 6);
  // The label of alarm 25 shows this port name. Neither DeleteErrore nor the sweep after it
  // removes that code.
  SET_SETUP_TEXT(w->setup->serPort, "/dev/QARNSER");
  add({25});
  EXPECT_STREQ(GetAlarmDesc(w.w, 25).line1, "Error Open");
  EXPECT_STREQ(GetAlarmDesc(w.w, 25).line2, "/dev/QARNSER");
  DeleteErrore(w.w, 25);
  VerifyWarningTemporaneiDopoResetBias(w.w);
  EXPECT_EQ(list(), std::vector<int>{25});
}

TEST_F(Alarms, TemporaryWarningsRemovedEvenWhenTheyMoveForward) {
  // The log shows index and count before the removal. Taking out 12 at index 0 of 5 moves 13 to
  // index 0 of 4, so the index must not advance after a removal or 13 would be skipped.
  add({12, 13, 2, 16, 17});
  VerifyWarningTemporanei(w.w);
  EXPECT_EQ(list(), std::vector<int>{2});
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Del temp err: 12 (0 , 5)\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Del temp err: 13 (0 , 4)\n"));
}

TEST_F(Alarms, ResetKeyPaths) {
  struct Case {
    std::vector<int> codes;
    int handled;
    std::vector<int> left;
  } cases[] = {
      {{9, 2}, 1, {}},        // nothing latched: the amplifier is reset and both go
      {{2, 9}, 0, {2, 9}},    // oldest is a temperature alarm: the key keeps its meaning
      {{4, 2}, 1, {2}},       // the reset-key warning goes, the temperature alarm stays
      {{12, 13, 16}, 1, {}},  // one press empties it
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    // The cases share one state, so list, control bits and queue are emptied first; a leftover
    // older alarm would change the path taken.
    VerifyWarningTemporaneiDopoResetBias(w.w);
    w->alarmCtl = 0;
    queued();
    for (int code : c.codes) AddErrore(w.w, code);
    EXPECT_EQ(GPIO_Errori(w.w), c.handled) << c.codes.size();
    EXPECT_EQ(list(), c.left) << c.codes.size();
  }
}

TEST_F(Alarms, LatchedProtectionSendsTheResetBurst) {
  w->ampStatus1 = 0x02;
  w->ampStandby = 1;
  add({1});
  EXPECT_EQ(w->alarmCtl.load(), ALARM_CTL_PROTECT);
  EXPECT_EQ(GPIO_Errori(w.w), 1);
  // This burst opens with LS_CP_RESET, which the fault-free reset further down does not queue.
  // ampStandby 1 gives LS_AB_ON, 0 gives LS_AB_OFF.
  EXPECT_EQ(queued(), (std::vector<int>{LS_CP_RESET, LS_MP_OFF, LS_AB_ON, LS_AT_WANTED}));
  EXPECT_EQ(w->ampCmdBurst.load(), 1);
  EXPECT_EQ(w->errorRecoveryPhase.load(), 1);
  EXPECT_EQ(w->followedBand.load(), -1);
  // The burst is out: the next status reply completes the reset.
  GestErroreSerial(w.w);
  EXPECT_EQ(ExistAnError(w.w), -1);
  EXPECT_EQ(w->alarmCtl.load() & ALARM_CTL_RESET_SENT, ALARM_CTL_RESET_SENT);
}

TEST_F(Alarms, MicroRestartResendsTheInitialSequence) {
  add({16});
  w->ampStatus2 = 0;
  w->ampStatus1 = 0;
  w->ampStandby = 0;
  EXPECT_EQ(GPIO_Errori(w.w), 1);
  std::vector<int> q = queued();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.front(), LS_VS);
  EXPECT_EQ(ExistError(w.w, 16), 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "DELETE Err RESET MICRO\n"));
}

TEST_F(Alarms, FaultFreeResetWithBypassOff) {
  add({9});
  w->ampStandby = 0;
  w->ampStatus2 = 0;
  w->ampStatus1 = 0;
  EXPECT_EQ(GPIO_Errori(w.w), 1);
  EXPECT_EQ(queued(), (std::vector<int>{LS_MP_OFF, LS_AB_OFF, LS_AT_WANTED}));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "FOUND ERR: 9 \n"));
}

TEST_F(Alarms, ConcurrentAddsAndRemovesKeepTheListConsistent) {
  std::vector<std::thread> t;
  for (int k = 0; k < 4; k++)
    t.emplace_back([this, k] {
      for (int i = 0; i < 2000; i++) {
        // The threads start 5 codes apart and run through 0 to 24, so they collide on the same
        // codes. Code 25, which DeleteErrore does not remove, is outside that range.
        int code = (i + k * 5) % 25;
        AddErrore(w.w, code);
        if (i % 3 == 0) DeleteErrore(w.w, code);
      }
    });
  for (auto& th : t) th.join();
  // Which codes remain depends on the interleaving, so only consistency is checked: no code twice,
  // and ExistError agreeing with the list.
  std::vector<int> l = list();
  std::vector<int> seen(ALARM_CODES, 0);
  for (int c : l) EXPECT_EQ(++seen[static_cast<size_t>(c)], 1) << c;
  for (int c = 0; c < ALARM_CODES; c++) EXPECT_EQ(ExistError(w.w, c), seen[static_cast<size_t>(c)]);
}
