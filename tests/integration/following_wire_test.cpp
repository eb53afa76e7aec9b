// Band following end to end: tables loaded from their files, the real link
// thread on a pseudo-terminal and the simulated micro behind it. A change of
// frequency must leave the micro with the band's filter, antenna, amplifier
// state, pads, thresholds and the remembered tuner word.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "amp/commands.h"
#include "amp/link.h"
#include "app/startup.h"
#include "config/banks.h"
#include "config/filters.h"
#include "config/settings.h"
#include "config/tunemem.h"
#include "peer_port.h"
#include "sandbox_fixture.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "state/queue.h"
#include "ui/following.h"

namespace {
struct Band {
  uint8_t filterMask;
  int antennaPort;
  bool bypass;
  int pads;
  uint32_t tuneWord;
  int thresholds[4];
};

bool micromatches(const ampsim::MicroSnapshot& s, const Band& b) {
  return s.filterMask == b.filterMask && s.antennaPort == b.antennaPort && s.bypass == b.bypass && s.pads == b.pads &&
         s.tuneWord == b.tuneWord && s.thresholds[0] == b.thresholds[0] && s.thresholds[1] == b.thresholds[1] &&
         s.thresholds[2] == b.thresholds[2] && s.thresholds[3] == b.thresholds[3];
}

std::string describe(const ampsim::MicroSnapshot& s) {
  char t[160];
  snprintf(t, sizeof t, "filter %02x antenna %d bypass %d pads %d tune %08X ts %d %d %d %d", s.filterMask,
           s.antennaPort, s.bypass, s.pads, s.tuneWord, s.thresholds[0], s.thresholds[1], s.thresholds[2],
           s.thresholds[3]);
  return t;
}
}  // namespace

TEST(FollowingWire, BandChangesReachTheSimulatedMicro) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  sb.writeFile("/opt/set/filter.txt",
               ";c\n1800000 2000000 1\n3500000 4000000 1\n7000000 7300000 1\n10000000 15000000 1\n"
               "0 0 0\n0 0 0\n0 0 0\n0 54000000 1\n");
  sb.writeFile("/opt/set/antenna.txt",
               "!Zem\n"
               "40m 7000000 7300000 1 1 1 0 0.0\n"
               "20m 14000000 14350000 1 2 0 1 2.5\n"
               "6m 50000000 54000000 0 3 0 2 0.0\n");
  sb.writeFile("/opt/set/atu_ant2.txt", "3115 14050000 1 2 300 17\n");
  LoadTabFiltri(w.w);
  LoadAllBankTable(w.w, 0);
  // Thresholds per band: row 0 below 10 MHz, row 1 above.
  std::vector<CalRow> cal(3);
  cal[0].fStartHz = 1800000;
  cal[1].fStartHz = 10000000;
  cal[2].fStartHz = 54000000;
  for (auto& r : cal) {
    r.kF = 5.156579e-6f;
    r.kR = 3.3262754e-6f;
    r.kI = 5.5078103e-6f;
    r.kRcorr = -0.007f;
  }
  cal[0].thPwIn = 5.0f;
  cal[0].thCurrent = 7.025f;
  cal[0].thFwd = 60.0f;
  cal[0].thRefl = 6.0f;
  cal[1].thPwIn = 2.0f;
  cal[1].thCurrent = 3.5f;
  cal[1].thFwd = 40.0f;
  cal[1].thRefl = 4.0f;
  w->calRows = cal.data();
  w->calRowCount = 3;

  ampsim::MicroModel model;
  ampsim::MicroRunner runner(model);
  ASSERT_TRUE(startPeerAt(sb, runner, "/dev/ttyAMA0"));
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  w->setup->enableLinear = '1';
  linearSleepScale = 1;
  model.setFrequency(14070000);

  InitMicroCmd(w.w);  // thresholds of row 1 for the start-up frequency
  StartThreadLinear(w.w);
  ASSERT_TRUE(waitFor([&] { return (w->alarmsMuted.load() & 1) == 0 && QueueEmptyCMDLinear(w.w); }));
  const uint32_t stored = TuneWordSetL(TuneWordSetC(TUNE_BIT_LC, 17), 300);
  EXPECT_EQ(model.snapshot().thresholds[3], 1020);  // 3.5 A of row 1

  struct Step {
    int freq;
    Band want;
  } steps[] = {
      // 20 m: filter 4, antenna 2, amplifier on, 2 dB pad, stored LC word.
      {14070000, {1 << 3, 2, false, 1, stored, {602, 2785, 1096, 1020}}},
      // 40 m: filter 3, antenna 1, tuner bypassed (bit 16 only), no pad, row 0 thresholds.
      {7100000, {1 << 2, 1, false, 0, (stored & ~TUNE_NET_BITS) | TUNE_BIT_BYPASS, {952, 3411, 1343, 2048}}},
      // 6 m: by-pass filter, antenna 3, amplifier bypassed, nothing stored: the tuner reset.
      {50100000, {1 << 7, 3, true, 0, TUNE_BIT_CL, {602, 2785, 1096, 1020}}},
  };
  for (const auto& s : steps) {
    w->freqHz = s.freq;
    model.setFrequency(static_cast<uint32_t>(s.freq));
    FollowFrequencyChange(w.w);
    EXPECT_TRUE(waitFor([&] { return micromatches(model.snapshot(), s.want); }))
        << s.freq << ": " << describe(model.snapshot());
  }
  // Reported back by the micro in the status replies after "AB1;": the next
  // poll may still be on its way when the relays already match.
  EXPECT_TRUE(waitFor([&] { return w->ampStandby.load() == 1; })) << static_cast<int>(w->ampStandby.load());
  EXPECT_EQ(model.snapshot().rejected, 0u);

  w->running = 0;
  thrLin.join();
  close(w->linFD.load());
  runner.stop();
  w->calRows = nullptr;
  w->calRowCount = 0;
}
