// The command table: the text each link state sends and its side effects, and
// the initial command sequence.
#include "amp/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "amp/link.h"
#include "amp_peer.h"
#include "sandbox_fixture.h"
#include "state/queue.h"

namespace {
// A result of zero or less becomes an empty string, so a state without text can be compared with
// "". The two letters come back without a terminating NUL, which is why their length is given
// explicitly.
std::string text(Works* w, int state, std::string* letters = nullptr) {
  char buf[64];
  char l[2] = {};
  int n = FormatLinearCmd(w, state, buf, sizeof buf, l);
  if (letters) *letters = std::string(l, 2);
  return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}
}  // namespace

TEST(Commands, TextsFromTheirFields) {
  TestWorks w;
  // The antenna index counts from zero while the command counts from one: index 2 is sent as SA3.
  w->antennaIdx = 2;
  w->freqHz = 14070000;
  // The tune word goes out as eight upper-case hex digits after a leading 1, hence MT10081A2B3.
  // The filter mask below uses lower-case digits, so 0x1f ends its text as 1f.
  w->tuneVal = 0x0081A2B3;
  w->freqSensIn = 1;
  w->freqPeriodTime = 1000;
  w->fanPercent = 100;
  w->cpuFanWanted = 70;
  w->pSpar3 = 12;
  w->pSpar4 = 3;
  w->filterMask = 0x1f;
  w->rxAntenna = 1;
  // The AT text is two binary digits: the wanted attenuator 2 gives 10, the tune value 1 gives 01,
  // and LS_AT_BOTH combines them as 11.
  w->attenuator = 2;
  w->attenuatorTune = 1;
  w->powerMultiplier = 1.0;
  struct Case {
    int state;
    const char* letters;
    const char* text;
  } cases[] = {
      {LS_VS, "VS", "VSM;"},
      {LS_ST, "ST", "ST;"},
      {LS_SA, "SA", "SA3;"},
      {LS_FM, "FM", "FM;"},
      {LS_FA, "FA", "FA00014070000;"},
      {LS_MT_QUERY, "MT", "MT;"},
      {LS_MT_SEND, "MT", "MT10081A2B3;"},
      {LS_FS, "SF", "FS10100;"},
      {LS_CP_RESET, "CP", "CPFFFF;"},
      {LS_AT_WANTED, "AT", "AT10;"},
      {LS_AT_TUNE, "AT", "AT01;"},
      {LS_AT_BOTH, "AT", "AT11;"},
      {LS_MP_OFF, "MP", "MP0;"},
      {LS_MP_ON, "MP", "MP1;"},
      {LS_AB_OFF, "AB", "AB0;"},
      {LS_AB_ON, "AB", "AB1;"},
      {LS_AN, "AN", "AN1;"},
      {LS_TS, "TS", "TS4095409515003700;"},
      {LS_FN, "FN", "FN1100;"},
      {LS_PS, "PS", "PS0001100000120003;"},
      {LS_SF, "SF", "SF300001f;"},
      {LS_MR_UPDATE, "MR", "MR1;"},
      {LS_MR_ARM, "MR", "MR0;"},
      {LS_GM, "GM", "GM00020100;"},
      {LS_GS_READ, "GS", "GS;"},
      {LS_ER0, "ER", "ER0000;"},
      {LS_ER1, "ER", "ER0001;"},
      {LS_ER2, "ER", "ER0002;"},
      {LS_ER3, "ER", "ER0003;"},
      {LS_FN_CPU, "FN", "FN1070;"},
      {LS_CM, "CM", "CM1.000000000;"},
  };
  for (const Case& c : cases) {
    std::string letters;
    EXPECT_EQ(text(w.w, c.state, &letters), c.text) << "state " << c.state;
    EXPECT_EQ(letters, c.letters) << "state " << c.state;
  }
  // The fan mode is the digit in front of a three-digit percentage, so mode 2 at 50 percent reads
  // FN2050.
  w->fanMode = 2;
  w->fanPercent = 50;
  EXPECT_EQ(text(w.w, LS_FN), "FN2050;");
  w->fanMode = 7;  // no command exists for it
  EXPECT_EQ(text(w.w, LS_FN), "");
  // Numbers without a row, -1 included, must give empty text, since a queue entry can hold such a
  // number.
  for (int unused : {4, 5, 6, 25, 26, 29, 44, -1}) EXPECT_EQ(text(w.w, unused), "") << unused;
}

TEST(Commands, SendingAppliesTheRowsSideEffects) {
  TestWorks w;
  LogCapture log;
  AmpPeer peer;
  w->linFD = peer.openSlave();
  // A failed ASSERT leaves only this lambda, so the test body carries on. A firmware-update reset
  // parks the link; the other states sent here leave it waiting for a reply.
  auto send = [&](int state) {
    ASSERT_EQ(SendLinearCmd(w.w, state), 1);
    EXPECT_EQ(linearProcessStatus.load(), state == LS_MR_UPDATE ? LS_PARKED : LS_WAIT_REPLY);
  };
  w->tuneVal = 0x00850000;  // bits 16, 18 and 23
  send(LS_MT_SEND);
  EXPECT_EQ(w->atuBypass.load(), 1);
  // The bypass command replaces the whole tune word, keeping just bit 16; the reset below leaves
  // just bit 23 and clears the bypass flag with it.
  send(LS_MT_BYPASS);
  EXPECT_EQ(w->tuneVal.load(), 0x00010000u);
  EXPECT_EQ(w->atuBypass.load(), 1);
  // Nonzero values first, so that the clearing by the reset can be seen.
  w->tuneC = 5;
  w->tuneL = 6;
  send(LS_MT_RESET);
  EXPECT_EQ(w->tuneVal.load(), 0x00800000u);
  EXPECT_EQ(w->tuneC.load() + w->tuneL.load() + w->atuBypass.load(), 0);
  send(LS_AB_ON);
  EXPECT_EQ(w->ampStandbyCmd.load(), 1);
  EXPECT_EQ(w->attStep.load(), 4);
  send(LS_AB_OFF);
  EXPECT_EQ(w->ampStandbyCmd.load(), 0);
  w->fanPercent = 40;
  // Set by hand before each fan command to show that sending clears it. The percentage recorded as
  // sent comes from the field that the state uses: 40 from fanPercent, then 70 from cpuFanWanted.
  w->fanCmdPending = 1;
  send(LS_FN);
  EXPECT_EQ(w->fanCmdPending.load(), 0);
  EXPECT_EQ(w->fanPercentSent.load(), 40);
  w->cpuFanWanted = 70;
  w->fanCmdPending = 1;
  send(LS_FN_CPU);
  EXPECT_EQ(w->fanPercentSent.load(), 70);
  EXPECT_EQ(w->fanCmdPending.load(), 0);
  // The write edits the second digit of the stored settings and keeps the result. Work mode 0 sets
  // its bit of value 2, turning 0 into 2; mode 1 clears that bit, turning 7 into 5 with the other
  // bits kept.
  w->generalSettings.set("0000000000");
  w->modeWorkIdx = 0;
  send(LS_GS_WRITE);
  w->modeWorkIdx = 1;
  w->generalSettings.set("0700000000");
  send(LS_GS_WRITE);
  EXPECT_EQ(w->generalSettings.get(), "0500000000");
  w->page = 3;
  send(LS_MR_UPDATE);
  EXPECT_EQ(w->page.load(), 0);
  EXPECT_EQ(w->serviceFlags.load() & 4, 4);
  EXPECT_EQ(w->lastCmdState.load(), LS_MR_UPDATE);
  // The peer has not been pumped yet, so the frames of all the sends are read in one go after this
  // pause.
  usleep(20000);
  peer.pump();
  EXPECT_EQ(peer.commands(),
            (std::vector<std::string>{"MT100850000;", "MT100010000;", "MT100800000;", "AB1;", "AB0;", "FN1040;",
                                      "FN1070;", "GS0200000000;", "GS0500000000;", "MR1;"}));
  EXPECT_EQ(peer.badChecksums(), 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, ">> ++++FAN SET :  FN1040;\n"));
  close(w->linFD.load());
}

// States that have no text for the present values send nothing and leave
// nothing waiting: the fan logic's pending flag clears, and a general-settings
// write before the settings are known asks for them once.
TEST(Commands, StatesWithoutTextLeaveNothingPending) {
  TestWorks w;
  LogCapture log;
  for (int mode : {3, 9, 255}) {
    w->fanMode = static_cast<byte>(mode);
    w->fanCmdPending = 1;
    EXPECT_EQ(SendLinearCmd(w.w, LS_FN), 0) << mode;
    EXPECT_EQ(w->fanCmdPending.load(), 0) << mode;
  }
  w->generalSettings.set("");
  EXPECT_EQ(SendLinearCmd(w.w, LS_GS_WRITE), 0);
  EXPECT_EQ(SendLinearCmd(w.w, LS_GS_WRITE), 0);
  // The write is held in this flag, not in the queue. A usable GS reply clears the flag and queues
  // the write. The second attempt above adds no second read, so the queue is empty after one take.
  EXPECT_EQ(w->gsWritePending.load(), 1);
  EXPECT_EQ(TakeCMDLinear(w.w), LS_GS_READ);
  EXPECT_EQ(TakeCMDLinear(w.w), -1);
}

TEST(Commands, InitialSequenceInOrder) {
  TestWorks w;
  InitMicroCmd(w.w);
  std::vector<int> got;
  // State 0 is a real entry and comes first in the sequence, so the loop stops at a negative
  // result, not at zero.
  for (int s; (s = TakeCMDLinear(w.w)) >= 0;) got.push_back(s);
  // Without calibration rows the thresholds go out with their defaults.
  EXPECT_EQ(got, (std::vector<int>{0, 36, 37, 38, 43, 17, 22, 23, 21, 7, 12, 11, 24, 33, 34, 13, 32, 42}));
  // Building the sequence also sets both fan percentages to full.
  EXPECT_EQ(w->fanPercent.load(), 100);
  EXPECT_EQ(w->fanPercentSet.load(), 100);
  EXPECT_EQ(w->tsRow.load(), 0);
}
