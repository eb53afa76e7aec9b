// The real `Linear` thread on a pseudo-terminal against a scripted amplifier
// peer: the initial sequence goes out one command per status poll, the first
// CP reply unmutes the alarms, a fault in the status raises its alarm, and the
// thread ends when `running` drops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "amp/commands.h"
#include "amp/link.h"
#include "amp_peer.h"
#include "app/startup.h"
#include "config/settings.h"
#include "peer_port.h"
#include "sandbox_fixture.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "state/alarms.h"
#include "state/queue.h"

TEST(AmpLinkIntegration, InitialSequenceStatusAndFaultOverAPty) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  AmpPeer peer;
  std::atomic<int> fault{0};
  peer.setResponder([&fault](const std::string& cmd) -> std::string {
    if (cmd == "ST;") return stReply(0, 0, 0, 500, 0, 0, 2048, 2048, fault.load(), 0);
    if (cmd == "FM;") return "FM000014070000;";
    if (cmd == "VSM;") return "VSM1.00.00;";
    if (cmd == "ER0002;") return "ER0002" + hex("01HW0001") + ";";
    if (cmd == "GS;") return "GS0000000000;";
    return cmd;
  });
  peer.startThread();
  ASSERT_EQ(symlink(peer.slavePath().c_str(), sb.path("/dev/ttyAMA0").c_str()), 0);
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  w->setup->enableLinear = '1';
  linearSleepScale = 1;

  InitMicroCmd(w.w);
  StartThreadLinear(w.w);
  ASSERT_TRUE(waitFor([&] { return peer.commands().size() >= 40; }));

  std::vector<std::string> init;
  std::vector<std::string> c = peer.commands();
  for (size_t i = 0; i < c.size(); i++) {
    if (c[i] == "ST;" || c[i] == "FM;") continue;
    init.push_back(c[i]);
    // Every queued command follows a status poll.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(c[i - 1], "ST;") << i;
  }
  std::vector<std::string> expected = {
      "VSM;",        "ER0000;", "ER0001;", "ER0002;",  "ER0003;",       "MP0;",
      "FN1100;",     "AN0;",    "SA1;",    "FS00001;", "MT100000000;",  "PS0001100000000000;",
      "GM00020100;", "GS;",     "CPFFFF;", "MR0;",     "CM1.000000000;"};
  // The default thresholds follow the protection mode (no calibration file).
  expected.insert(expected.begin() + 6, "TS4095409515003700;");
  ASSERT_GE(init.size(), expected.size());
  init.resize(expected.size());
  EXPECT_EQ(init, expected);
  EXPECT_EQ(peer.badChecksums(), 0);
  EXPECT_EQ(w->alarmsMuted.load() & 1, 0);
  EXPECT_EQ(w->powerModel.load(), '1');
  EXPECT_EQ(w->ampFwVersion.get(), "1.00.00");
  EXPECT_EQ(w->generalSettings.get(), "0000000000");
  EXPECT_GT(w->fwdPowerW.load(), 1.0f);

  fault = 0x02;
  EXPECT_TRUE(waitFor([&] { return ExistError(w.w, ALARM_AMP_FAULT) == 1; }));
  EXPECT_STREQ(GetAlarmDesc(w.w, ALARM_AMP_FAULT).line2, "REFL");
  fault = 0;
  EXPECT_TRUE(waitFor([&] { return ExistError(w.w, ALARM_AMP_FAULT) == 0; }));

  w->running = 0;
  thrLin.join();
  peer.stopThread();
  close(w->linFD.load());
}

// Against the simulated micro: identity, a latched fault and its reset by the
// reset key, then a micro that stops answering and comes back.
TEST(AmpLinkIntegration, AgainstTheSimulatedMicro) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  ampsim::MicroModel model;
  ampsim::MicroRunner runner(model);
  ASSERT_TRUE(startPeerAt(sb, runner, "/dev/ttyAMA0"));
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  w->setup->enableLinear = '1';
  linearSleepScale = 1;

  InitMicroCmd(w.w);
  StartThreadLinear(w.w);
  ASSERT_TRUE(waitFor([&] { return (w->alarmsMuted.load() & 1) == 0 && QueueEmptyCMDLinear(w.w); }));
  EXPECT_EQ(w->ampFwVersion.get(), "001.012");
  EXPECT_EQ(w->powerModel.load(), '0');
  EXPECT_EQ(ExistAnError(w.w), -1);

  model.latchFault(ampsim::kS2Iout);
  ASSERT_TRUE(waitFor([&] { return ExistError(w.w, ALARM_AMP_FAULT) == 1; }));
  EXPECT_STREQ(GetAlarmDesc(w.w, ALARM_AMP_FAULT).line2, "I OUT");
  EXPECT_EQ(w->alarmCtl.load() & ALARM_CTL_PROTECT, ALARM_CTL_PROTECT);
  EXPECT_EQ(GPIO_Errori(w.w), 1);
  ASSERT_TRUE(waitFor([&] {
    return ExistError(w.w, ALARM_AMP_FAULT) == 0 && w->alarmCtl.load() == 0 && w->errorRecoveryPhase.load() == 0;
  }));
  EXPECT_EQ(model.snapshot().status[2] & 0x5F, 0);

  ampsim::FaultRates silent;
  silent.drop = 1.0;
  model.setFaultRates(silent);
  ASSERT_TRUE(waitFor([&] { return ExistError(w.w, ALARM_COMM) == 1; }, 20000));
  EXPECT_EQ(std::string(GetAlarmDesc(w.w, ALARM_COMM).line2).rfind("Err ", 0), 0u);
  model.setFaultRates(ampsim::FaultRates{});
  const int stops = w->retryStops.load();
  const uint64_t before = model.snapshot().commands;
  ASSERT_TRUE(waitFor([&] { return model.snapshot().commands > before + 20; }));
  EXPECT_LE(w->retryStops.load(), stops + 1);

  w->running = 0;
  thrLin.join();
  close(w->linFD.load());
  runner.stop();
  // The controller never sent a frame the micro had to refuse.
  EXPECT_EQ(model.snapshot().refused, 0u);
}
