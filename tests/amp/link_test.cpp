// The amplifier link driven pass by pass against a scripted peer on a
// pseudo-terminal: framing, the poll rhythm, queued and burst commands,
// damaged and short replies, retries and give-up, the parked state and a
// missing port.
#include "amp/link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "amp/commands.h"
#include "amp_peer.h"
#include "config/settings.h"
#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "state/queue.h"

using Cmds = std::vector<std::string>;

namespace {
// Answers like a healthy micro: a quiet status, every other command echoed.
std::string healthy(const std::string& cmd) {
  if (cmd == "ST;") return stReply(0, 0, 0, 0, 0, 0, 2048, 2048, 0, 0);
  if (cmd == "FM;") return "FM000014070000;";
  return cmd;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    linearSleepScale = 1;
    LinearReset();
    w->linFD = peer.openSlave();
    ASSERT_GE(w->linFD.load(), 0);
    w->alarmsMuted = 0;
    peer.setResponder(healthy);
  }
  void TearDown() override {
    if (w->linFD.load() >= 0) close(w->linFD.load());
    linearSleepScale = 1;
  }
  // Runs link passes until the peer has seen n commands (bounded).
  Cmds run(size_t n, int maxPasses = 40000) {
    for (int i = 0; i < maxPasses && peer.commands().size() < n; i++) {
      LinearStep(w.w);
      peer.pump();
    }
    return peer.commands();
  }
  TestWorks w;
  AmpPeer peer;
  LogCapture log;
};
}  // namespace

TEST(LinkFrame, ChecksumKnownValuesAndPollBytes) {
  EXPECT_EQ(Sys_Crc8Calculation(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xA1);
  EXPECT_EQ(Sys_Crc8Calculation(reinterpret_cast<const uint8_t*>("ST;"), 3), 0x4D);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  TestWorks w;
  counterrortimeout = 77;
  EXPECT_TRUE(writeLinearPort(p[1], "ST;", 3, w.w));
  EXPECT_EQ(counterrortimeout.load(), 0);
  char buf[16] = {};
  EXPECT_EQ(read(p[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "4dST;");
  close(p[0]);
  close(p[1]);
  EXPECT_FALSE(writeLinearPort(-1, "ST;", 3, w.w));
}

TEST_F(LinkTest, IdleLinkAlternatesStatusAndFrequency) {
  EXPECT_EQ(run(5), (Cmds{"ST;", "FM;", "ST;", "FM;", "ST;"}));
  EXPECT_EQ(peer.badChecksums(), 0);
  EXPECT_EQ(w->sensorFreqHz.load(), 14070000);
}

TEST_F(LinkTest, QueuedCommandsGoOutOnePerPollInOrder) {
  w->antennaIdx = 1;
  IncPNTIn_CMDLinear(LS_SA, w.w);
  IncPNTIn_CMDLinear(LS_MP_OFF, w.w);
  IncPNTIn_CMDLinear(LS_AB_OFF, w.w);
  EXPECT_EQ(run(8), (Cmds{"ST;", "SA2;", "ST;", "MP0;", "ST;", "AB0;", "ST;", "FM;"}));
}

TEST_F(LinkTest, BurstSendsBackToBackAndCompletesTheReset) {
  w->ampCmdBurst = 1;
  w->errorRecoveryPhase = 1;
  for (int s : {LS_CP_RESET, LS_MP_OFF, LS_AB_ON, LS_AT_WANTED}) IncPNTIn_CMDLinear(s, w.w);
  EXPECT_EQ(run(6), (Cmds{"ST;", "CPFFFF;", "MP0;", "AB1;", "AT00;", "ST;"}));
  EXPECT_EQ(w->ampCmdBurst.load(), 0);
  // The status reply after the burst completes the reset.
  run(7);
  EXPECT_EQ(w->errorRecoveryPhase.load(), 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, ">>> ERRORI: Send All CMD for Error\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, ">>> ERRORI: End Gest Errori!!\n"));
}

// A reply that fails its checksum, is cut short or is a lone ";" is no reply:
// the command goes out again and what the good reply carries arrives (here
// the end of the alarm mute that the "CP" reply brings). The partial bytes of
// a cut reply are not glued onto the retry's reply.
TEST_F(LinkTest, DamagedReplyIsNoReplyAndTheRetryIsDecoded) {
  struct Damage {
    const char* name;
    std::string (*first)(const std::string& frame);
  } damages[] = {
      {"bad checksum",
       [](const std::string& f) {
         std::string d = f;
         d[0] = d[0] == '0' ? '1' : '0';
         return d;
       }},
      {"cut short", [](const std::string& f) { return f.substr(0, 4); }},
      {"cut short with noise", [](const std::string& f) { return "zz" + f.substr(0, 5); }},
      {"lone semicolon", [](const std::string&) { return std::string(";"); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    LinearReset();
    peer.pump();
    const size_t before = peer.commands().size();
    w->alarmsMuted = 1;
    w->retryTotal = 0;
    w->ampCmdBurst = 1;
    IncPNTIn_CMDLinear(LS_CP_RESET, w.w);
    IncPNTIn_CMDLinear(LS_MP_OFF, w.w);
    int n = 0;
    peer.setResponder([this, &n, &d](const std::string& cmd) {
      if (cmd == "CPFFFF;" && n++ == 0) {
        peer.writeRaw(d.first(ampReplyFrame(cmd)));
        return std::string();
      }
      return healthy(cmd);
    });
    Cmds c = run(before + 5, 200000);
    EXPECT_EQ(Cmds(c.begin() + static_cast<long>(before), c.end()), (Cmds{"ST;", "CPFFFF;", "CPFFFF;", "MP0;", "ST;"}));
    EXPECT_EQ(w->alarmsMuted.load() & 1, 0);
    EXPECT_EQ(w->retryTotal.load(), 1);
    EXPECT_EQ(ExistError(w.w, ALARM_COMM), 0);
  }
  bool logged = false;
  for (auto& l : log.lines()) logged |= l.second.rfind("**** CHK ERROR!! ", 0) == 0;
  EXPECT_TRUE(logged);
}

// Four damaged replies in a row count like four silences: alarm 4.
TEST_F(LinkTest, FourDamagedRepliesRaiseTheCommAlarm) {
  linearSleepScale = 0;
  peer.setResponder([this](const std::string& cmd) {
    std::string f = ampReplyFrame(cmd == "ST;" ? stReply(0, 0, 0, 0, 0, 0, 2048, 2048, 0, 0) : cmd);
    f[1] = f[1] == '0' ? '1' : '0';
    peer.writeRaw(f);
    return std::string();
  });
  linearProcessStatus = LS_GS_READ;
  EXPECT_EQ(run(5), (Cmds{"GS;", "GS;", "GS;", "GS;", "ST;"}));
  EXPECT_EQ(ExistError(w.w, ALARM_COMM), 1);
  EXPECT_STREQ(GetAlarmDesc(w.w, ALARM_COMM).line2, "Err GS");
  EXPECT_EQ(w->generalSettings.get(), "");
}

// A general-settings write queued before the settings were read waits for
// the read, and follows it once the reply is in.
TEST_F(LinkTest, GeneralSettingsWriteFollowsTheRead) {
  w->modeWorkIdx = 0;
  peer.setResponder([](const std::string& cmd) {
    if (cmd == "GS;") return std::string("GS0000000000;");
    return healthy(cmd);
  });
  IncPNTIn_CMDLinear(LS_GS_WRITE, w.w);
  Cmds c = run(7);
  EXPECT_EQ(c, (Cmds{"ST;", "ST;", "GS;", "ST;", "GS0200000000;", "ST;", "FM;"}));
  EXPECT_EQ(w->gsWritePending.load(), 0);
}

// After a micro restart with a latched protection the reset queues the
// initial sequence twice and its own commands: every one goes out, in order.
TEST_F(LinkTest, ResetAfterAMicroRestartSendsEverythingItQueues) {
  w->ampStatus2 = 0x81;  // restarted, and a latched output-current fault
  AddErrore(w.w, ALARM_MICRO_RESET);
  w->alarmCtl = ALARM_CTL_PROTECT;
  GestErrore(w.w);
  Cmds queued;
  for (int i = w->ampCmdOut.load(); i != w->ampCmdIn.load(); i = (i + 1) % AMP_CMD_QUEUE_LEN) {
    char buf[64], l[2];
    int n = FormatLinearCmd(w.w, w->ampCmdQueue[i].load(), buf, sizeof buf, l);
    queued.emplace_back(buf, static_cast<size_t>(n > 0 ? n : 0));
  }
  ASSERT_GE(queued.size(), 38u);
  EXPECT_EQ(Cmds(queued.end() - 3, queued.end()), (Cmds{"MP0;", "AB1;", "AT00;"}));
  for (auto& l : log.lines()) EXPECT_EQ(l.second.find("queue full"), std::string::npos) << l.second;
  Cmds c = run(queued.size() + 2);
  ASSERT_EQ(c.size(), queued.size() + 2);
  EXPECT_EQ(c.front(), "ST;");
  EXPECT_EQ(Cmds(c.begin() + 1, c.end() - 1), queued);
  EXPECT_EQ(c.back(), "ST;");
}

TEST_F(LinkTest, ShortFrameIsNoReplyAndThePollGoesOutAgain) {
  int n = 0;
  peer.setResponder([this, &n](const std::string& cmd) {
    if (cmd == "ST;" && n++ == 0) {
      peer.writeRaw(";");
      return std::string();
    }
    return healthy(cmd);
  });
  EXPECT_EQ(run(3), (Cmds{"ST;", "ST;", "FM;"}));
  EXPECT_EQ(w->retryTotal.load(), 1);
}

TEST_F(LinkTest, RunawayReplyRestartsTheBufferAndIsNotDecoded) {
  int n = 0;
  peer.setResponder([this, &n](const std::string& cmd) {
    if (cmd == "ST;" && n++ == 0) {
      peer.writeRaw(std::string(600, 'x') + ampReplyFrame(stReply(0, 0x08, 0, 0, 0, 0, 2048, 2048, 0, 0)));
      return std::string();
    }
    return healthy(cmd);
  });
  w->ampStandby = 0;
  EXPECT_EQ(run(3), (Cmds{"ST;", "ST;", "FM;"}));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "<<<<<<<<<<<<<<<<<<<<ERROR COUNTER LINEAR (CounterLinear)\n"));
  // The bypass bit of the damaged reply was never taken.
  for (auto& l : log.lines()) EXPECT_EQ(l.second.find("bypass on"), std::string::npos) << l.second;
}

TEST_F(LinkTest, RejectedCommandIsSentAgain) {
  w->antennaIdx = 2;
  IncPNTIn_CMDLinear(LS_SA, w.w);
  int rejects = 0;
  peer.setResponder([&rejects](const std::string& cmd) {
    if (cmd == "SA3;" && rejects++ < 2) return std::string("SA?;");
    return healthy(cmd);
  });
  EXPECT_EQ(run(6), (Cmds{"ST;", "SA3;", "SA3;", "SA3;", "ST;", "FM;"}));
  EXPECT_EQ(w->retryCount.load(), 0);
}

TEST_F(LinkTest, SilentMicroGetsFourTriesThenAlarmWithHoldOff) {
  linearSleepScale = 0;  // the 1 ms polls only count; nothing answers anyway
  peer.setResponder({});
  linearProcessStatus = LS_SA;
  Cmds c = run(5);
  EXPECT_EQ(c, (Cmds{"SA1;", "SA1;", "SA1;", "SA1;", "ST;"}));
  EXPECT_EQ(ExistError(w.w, ALARM_COMM), 1);
  EXPECT_STREQ(GetAlarmDesc(w.w, ALARM_COMM).line2, "Err SA");
  EXPECT_EQ(w->commAlarmTimer.load(), 2000);
  EXPECT_EQ(w->retryStops.load(), 1);
  EXPECT_TRUE(log.contains(LogLevel::Diag,
                           "---------------------------------------STOP RETRAY!! SA (4, 3) Restart da ST "
                           "(Timer: 2000)\n"));
  // While the hold-off runs a second give-up does not raise the alarm again.
  DeleteErrore(w.w, ALARM_COMM);
  c = run(9);
  EXPECT_EQ(c.back(), "ST;");
  EXPECT_EQ(w->retryStops.load(), 2);
  EXPECT_EQ(ExistError(w.w, ALARM_COMM), 0);
  EXPECT_STREQ(GetAlarmDesc(w.w, ALARM_COMM).line2, "Err ST");
  // Once it has run out, the next give-up raises it.
  w->commAlarmTimer = 0;
  run(13);
  EXPECT_EQ(ExistError(w.w, ALARM_COMM), 1);
}

// After the give-up a command that never got a reply waits in the queue and
// goes out once the micro answers again; one the micro refused is dropped.
TEST_F(LinkTest, GiveUpKeepsACommandWithoutReplyAndDropsARefusedOne) {
  struct Case {
    const char* name;
    std::string failure;  // the reply to the first four sends ("" for silence)
    Cmds expected;
  } cases[] = {
      {"silence", "", {"SA1;", "SA1;", "SA1;", "SA1;", "ST;", "SA1;", "ST;", "FM;"}},
      {"refused", "SA?;", {"SA1;", "SA1;", "SA1;", "SA1;", "ST;", "FM;", "ST;", "FM;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearReset();
    ClearCMDLinear(w.w);
    peer.pump();
    const size_t before = peer.commands().size();
    int n = 0;
    peer.setResponder([&n, &c](const std::string& cmd) {
      if (cmd == "SA1;" && n++ < 4) return c.failure;
      return healthy(cmd);
    });
    linearProcessStatus = LS_SA;
    Cmds got = run(before + c.expected.size(), 400000);
    EXPECT_EQ(Cmds(got.begin() + static_cast<long>(before), got.end()), c.expected);
  }
}

// A command the micro never answers, while it answers the poll: four sends,
// one more round of four, then it is dropped and the rhythm is ST;/FM; again.
TEST_F(LinkTest, UnansweredCommandGoesOutEightTimesThenTheRhythmReturns) {
  peer.setResponder([](const std::string& cmd) { return cmd == "SA1;" ? std::string() : healthy(cmd); });
  IncPNTIn_CMDLinear(LS_SA, w.w);
  const Cmds four(4, "SA1;");
  Cmds expected{"ST;"};
  expected.insert(expected.end(), four.begin(), four.end());
  expected.push_back("ST;");
  expected.insert(expected.end(), four.begin(), four.end());
  for (const char* c : {"ST;", "FM;", "ST;", "FM;", "ST;", "FM;"}) expected.push_back(c);
  EXPECT_EQ(run(expected.size(), 400000), expected);
  EXPECT_TRUE(QueueEmptyCMDLinear(w.w));
  EXPECT_EQ(w->retryStops.load(), 2);
  // Queued afresh later, it has its eight sends again.
  IncPNTIn_CMDLinear(LS_SA, w.w);
  const Cmds again = run(expected.size() + 12, 400000);
  EXPECT_EQ(std::count(again.begin() + static_cast<long>(expected.size()), again.end(), "SA1;"), 8);
}

// The page that sets the power multiplier loses its replies four times: sent
// again, it still goes before CM, which then carries the value it set.
TEST_F(LinkTest, ResentCommandKeepsTheInitialOrder) {
  w->powerMultiplier = 1.0;
  std::string page3 = "ER0003";
  for (char c : std::string("0.985000000")) page3 += hex(std::string(1, c));
  page3 += std::string(42, '0') + ";";
  int lost = 0;
  peer.setResponder([&](const std::string& cmd) {
    if (cmd == "ER0003;") return lost++ < 4 ? std::string() : page3;
    return healthy(cmd);
  });
  IncPNTIn_CMDLinear(LS_ER3, w.w);
  IncPNTIn_CMDLinear(LS_CM, w.w);
  const Cmds got = run(10, 400000);
  EXPECT_EQ(
      got, (Cmds{"ST;", "ER0003;", "ER0003;", "ER0003;", "ER0003;", "ST;", "ER0003;", "ST;", "CM0.985000000;", "ST;"}));
  EXPECT_DOUBLE_EQ(w->powerMultiplier.load(), 0.985);
}

TEST_F(LinkTest, FirmwareUpdateResetParksTheLink) {
  IncPNTIn_CMDLinear(LS_MR_UPDATE, w.w);
  run(2);
  linearSleepScale = 0;
  for (int i = 0; i < 50; i++) {
    LinearStep(w.w);
    peer.pump();
  }
  EXPECT_EQ(peer.commands(), (Cmds{"ST;", "MR1;"}));
  EXPECT_EQ(linearProcessStatus.load(), LS_PARKED);
  EXPECT_EQ(w->serviceFlags.load() & 4, 4);
}

TEST_F(LinkTest, UnusedStateIsDroppedNotSpunOn) {
  IncPNTIn_CMDLinear(25, w.w);
  EXPECT_EQ(run(3), (Cmds{"ST;", "ST;", "FM;"}));
}

TEST(LinkPort, MissingPortShowsTheFaultAndIsReopened) {
  Sandbox sb;
  TestWorks w;
  LogCapture log;
  AmpPeer peer;
  peer.setResponder(healthy);
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  mkdir(sb.path("/dev").c_str(), 0755);
  unlink(sb.path("/dev/ttyAMA0").c_str());
  LinearReset();
  OpenLinear(w.w);
  EXPECT_LT(w->linFD.load(), 0);
  EXPECT_EQ(w->threadFault.load(), 1);
  EXPECT_EQ(w->threadFaultText.get(), "Linear: Unable to open device /dev/ttyAMA0");
  EXPECT_TRUE(log.contains(LogLevel::Err, "Unable to open device /dev/ttyAMA0"));
  // The device appears: the link opens it within about a second and polls.
  ASSERT_EQ(symlink(peer.slavePath().c_str(), sb.path("/dev/ttyAMA0").c_str()), 0);
  for (int i = 0; i < 400 && peer.commands().empty(); i++) {
    LinearStep(w.w);
    peer.pump();
  }
  ASSERT_FALSE(peer.commands().empty());
  EXPECT_EQ(peer.commands()[0], "ST;");
  EXPECT_EQ(w->threadFault.load(), 0);
  if (w->linFD.load() >= 0) close(w->linFD.load());
}

TEST(LinkQueue, FullRingRefusesTheNewEntryAndKeepsThePending) {
  TestWorks w;
  LogCapture log;
  for (int i = 0; i < AMP_CMD_QUEUE_LEN - 1; i++) EXPECT_TRUE(IncPNTIn_CMDLinear(i + 1, w.w));
  EXPECT_FALSE(IncPNTIn_CMDLinear(99, w.w));
  for (int i = 0; i < AMP_CMD_QUEUE_LEN - 1; i++) EXPECT_EQ(TakeCMDLinear(w.w), i + 1);
  EXPECT_EQ(TakeCMDLinear(w.w), -1);
}
