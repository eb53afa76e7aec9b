// The panel keys end to end: DecodeTasto driven with key presses as the
// panel-key thread makes them, the real link thread on a pseudo-terminal and
// the simulated micro behind it. What a key does must reach the micro (band
// set-up of a new bank, manual tuner word, alarm reset) or the settings file,
// and the update entry must run the installation's script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "amp/commands.h"
#include "amp/link.h"
#include "app/startup.h"
#include "config/banks.h"
#include "config/filters.h"
#include "config/settings.h"
#include "config/tunemem.h"
#include "display/framebuffer.h"
#include "peer_port.h"
#include "sandbox_fixture.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "ui/dispatch.h"
#include "ui/following.h"
#include "ui/menu.h"
#include "ui/pages.h"

namespace {
int press(Works* w, unsigned key) { return DecodeTasto(w, key, 0); }
int hold(Works* w, unsigned key) { return DecodeTasto(w, key, static_cast<uint8_t>(1u << (key - 1))); }
}  // namespace

TEST(KeysWire, MenuBankTuneAlarmAndUpdate) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  w->fb = fb;
  sb.writeFile("/opt/set/filter.txt", ";c\n0 54000000 1\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n");
  // Bank 0 puts 20 m on antenna 1 in bypass, bank 1 on antenna 3 with the amplifier on and a 3 dB pad.
  sb.writeFile("/opt/set/antenna.txt", "!Gen\n20m 14000000 14350000 0 1 1 0 0.0\n");
  sb.writeFile("/opt/set/antenna_b1.txt", "!Gen\n20m 14000000 14350000 1 3 1 2 0.0\n");
  readSetup(w.w);
  w->maxBank = 2;
  w->autoTuneMode = 1;
  LoadTabFiltri(w.w);
  LoadAllBankTable(w.w, 0);
  InitMenuPexa(w.w);

  ampsim::MicroModel model;
  ampsim::MicroRunner runner(model);
  ASSERT_TRUE(startPeerAt(sb, runner, "/dev/ttyAMA0"));
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  w->setup->enableLinear = '1';
  linearSleepScale = 1;
  model.setFrequency(14070000);
  w->freqHz = 14070000;
  InitMicroCmd(w.w);
  StartThreadLinear(w.w);
  ASSERT_TRUE(waitFor([&] { return (w->alarmsMuted.load() & 1) == 0 && QueueEmptyCMDLinear(w.w); }));
  FollowFrequencyChange(w.w);  // what the monitor loop does for the band
  ASSERT_TRUE(waitFor([&] { return model.snapshot().antennaPort == 1 && model.snapshot().bypass; }));

  // Menu: SET, down to "Long Press Time", ENTER, "+" twice, ENTER: saved.
  press(w.w, 5);
  ASSERT_EQ(w->page, 1);
  for (int i = 0; i < 3; i++) press(w.w, 4);
  ASSERT_EQ(w->menuIdx, 3);
  press(w.w, 6);
  ASSERT_EQ(w->page, 2);
  press(w.w, 5);
  press(w.w, 5);
  press(w.w, 6);
  EXPECT_EQ(w->page, 1);
  EXPECT_NE(sb.readFile("/opt/set/setup.txt").find("BTN_longpress_Time: 7\n"), std::string::npos);
  press(w.w, 1);
  ASSERT_EQ(w->page, 0);

  // MEM: bank 1, whose band row the micro then carries out.
  press(w.w, 1);
  EXPECT_EQ(w->bankIdx, 1);
  EXPECT_NE(sb.readFile("/opt/set/setup.txt").find("NumBanco: 1\n"), std::string::npos);
  EXPECT_EQ(w->followedBand, -1);
  FollowFrequencyChange(w.w);
  EXPECT_TRUE(waitFor([&] {
    const ampsim::MicroSnapshot s = model.snapshot();
    return s.antennaPort == 3 && !s.bypass && s.pads == 2;
  })) << model.snapshot().antennaPort
      << " " << model.snapshot().bypass << " " << model.snapshot().pads;

  // Manual tuning: TUNE, MANUAL, then "up L" held for three repeat steps.
  press(w.w, 4);
  ASSERT_EQ(w->page, 3);
  press(w.w, 6);
  ASSERT_EQ(w->page, 4);
  ASSERT_TRUE(waitFor([&] { return QueueEmptyCMDLinear(w.w); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the "MT;" reply is in
  const int l0 = w->tuneL.load();
  for (int i = 0; i < 3; i++) EXPECT_EQ(hold(w.w, 3), 1);
  EXPECT_EQ(w->tuneL, l0 + 3);
  const uint32_t word = w->tuneVal.load();
  EXPECT_EQ(DecodeInduttanzaFromTuneval(word), l0 + 3);
  EXPECT_TRUE(waitFor([&] { return model.snapshot().tuneWord == word; }))
      << std::hex << model.snapshot().tuneWord << " " << word;
  press(w.w, 1);  // BACK to the save page, ESC to the main page
  ASSERT_EQ(w->page, 8);
  press(w.w, 1);
  ASSERT_EQ(w->page, 0);

  // A latched fault, reset by key 6 on the main page.
  model.latchFault(ampsim::kS2Refl);
  ASSERT_TRUE(waitFor([&] { return ExistError(w.w, ALARM_AMP_FAULT) == 1; }));
  const int view = w->viewType.load();
  press(w.w, 6);
  EXPECT_EQ(w->viewType, view);  // the key reset the alarm instead of changing the view
  EXPECT_TRUE(waitFor([&] { return ExistError(w.w, ALARM_AMP_FAULT) == 0 && w->alarmCtl.load() == 0; }));
  EXPECT_EQ(model.snapshot().status[2] & 0x5F, 0);

  // Software update with a newer version offered: the stand-in script answers
  // ALLOK, and the unit is rebooted through the profile.
  SetMenuPause([](int) {});
  w->lanState = 1;
  press(w.w, 5);
  w->menuIdx = 27;
  press(w.w, 4);  // DOWN to "Software Update (UI)"
  ASSERT_EQ(w->menuIdx, 28);
  press(w.w, 6);
  press(w.w, 5);  // "+" arms it
  EXPECT_EQ(w->serviceFlags & 8, 8);
  press(w.w, 6);  // ENTER runs it; the page stays while armed
  EXPECT_EQ(w->page, 2);
  JoinMenuActions();
  EXPECT_EQ(w->updateResult, 0);
  EXPECT_TRUE(sb.exists("/run/reboot.log"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "!!!!!!!!!!!!!!!!!!!AGG SW end: exit 0\n"));
  SetMenuPause(nullptr);
  EXPECT_EQ(model.snapshot().rejected, 0u);

  w->running = 0;
  thrLin.join();
  close(w->linFD.load());
  runner.stop();
  w->fb = nullptr;
  fbFreeOffscreen(fb);
}

// A link fault shows the Retry / Cancel page; Retry answers at once (the key
// thread is never held) and the amplifier link picks up its port when it is there.
TEST(KeysWire, LinkFaultRetry) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  InitMenuPexa(w.w);
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  w->setup->enableLinear = '1';
  linearSleepScale = 1;
  StartThreadLinear(w.w);  // no port yet
  ASSERT_TRUE(waitFor([&] { return w->threadFault.load() == 1; }));
  FollowLinkFault(w.w);
  ASSERT_EQ(w->page, 5);

  auto retry = std::async(std::launch::async, [&] { return press(w.w, 5); });
  const bool answered = retry.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!answered) {
    w->running = 0;  // lets a key stuck on the link thread go, so the test ends
    retry.wait();
    thrLin.join();
  }
  ASSERT_TRUE(answered);

  ampsim::MicroModel model;
  ampsim::MicroRunner runner(model);
  ASSERT_TRUE(startPeerAt(sb, runner, "/dev/ttyAMA0"));
  EXPECT_TRUE(waitFor([&] { return w->linFD.load() > 0 && model.snapshot().commands > 5; }));
  EXPECT_TRUE(waitFor([&] { return w->threadFault.load() != 1; }));

  w->running = 0;
  thrLin.join();
  close(w->linFD.load());
  runner.stop();
}
