// FT-817 interface end to end: the follower thread reads the simulated FT-817,
// a monitor-like pass copies its frequency and runs the band following, and the
// amplifier link carries the result to the simulated micro. Turning the dial
// must leave the micro with the new band's filter, antenna and tuner word; a
// silent radio holds the band and following resumes when it answers again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
#include "sim/lib/ft817_model.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "state/queue.h"
#include "trx/ft817.h"
#include "ui/following.h"

TEST(Ft817Following, DialChangesReachTheSimulatedMicro) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  sb.writeFile("/opt/set/filter.txt",
               ";c\n1800000 2000000 1\n3500000 4000000 1\n7000000 7300000 1\n10000000 15000000 1\n"
               "0 0 0\n0 0 0\n0 0 0\n0 54000000 1\n");
  sb.writeFile("/opt/set/antenna.txt",
               "!817\n"
               "40m 7000000 7300000 1 1 0 0 0.0\n"
               "20m 14000000 14350000 1 2 0 0 0.0\n");
  sb.writeFile("/opt/set/atu_ant1.txt", std::to_string(AtuIdxSearch(7050000)) + " 7050000 1 2 120 40\n");
  sb.writeFile("/opt/set/atu_ant2.txt", "3115 14050000 1 2 300 17\n");
  LoadTabFiltri(w.w);
  LoadAllBankTable(w.w, 0);
  ASSERT_EQ(w->modeWorkIdx.load(), 2);
  std::vector<CalRow> cal(2);
  cal[0].fStartHz = 1800000;
  cal[1].fStartHz = 54000000;
  for (auto& r : cal) {
    r.kF = 5.156579e-6f;
    r.kR = 3.3262754e-6f;
    r.kI = 5.5078103e-6f;
  }
  w->calRows = cal.data();
  w->calRowCount = 2;

  ampsim::MicroModel micro;
  ampsim::MicroRunner microRunner(micro);
  trxsim::Ft817Model radio;
  trxsim::Ft817Runner radioRunner(radio);
  ASSERT_TRUE(startPeerAt(sb, microRunner, "/dev/ttyAMA0"));
  ASSERT_TRUE(startPeerAt(sb, radioRunner, "/dev/QARN817"));
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  SET_SETUP_TEXT(w->setup->catSerialPort, "/dev/QARN817");
  w->setup->enableLinear = '1';
  w->setup->enableCatSerial = '1';
  linearSleepScale = 1;
  radio.setFrequency(14070000);
  micro.setFrequency(14070000);

  InitMicroCmd(w.w);
  StartThreadLinear(w.w);
  ASSERT_TRUE(waitFor([&] { return (w->alarmsMuted.load() & 1) == 0 && QueueEmptyCMDLinear(w.w); }));
  StartThreadCATserial(w.w);
  ASSERT_TRUE(thrCatSer.joinable());
  w->freqHz = 0;  // nothing followed yet

  // What the monitor loop does on each pass for the FT-817 interface.
  std::atomic<bool> passes{true};
  std::thread monitor([&] {
    while (passes) {
      const int f = w->catFreqHz.load();
      if (f != 0 && f != w->freqHz.load()) {
        w->freqHz = f;
        FollowFrequencyChange(w.w);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });

  const uint32_t word20 = TuneWordSetL(TuneWordSetC(TUNE_BIT_LC, 17), 300);
  const uint32_t word40 = TuneWordSetL(TuneWordSetC(TUNE_BIT_LC, 40), 120);
  auto reached = [&](uint8_t filter, int antenna, uint32_t word) {
    return waitFor([&] {
      const ampsim::MicroSnapshot s = micro.snapshot();
      return s.filterMask == filter && s.antennaPort == antenna && s.tuneWord == word;
    });
  };
  auto describe = [&] {
    const ampsim::MicroSnapshot s = micro.snapshot();
    char t[96];
    snprintf(t, sizeof t, "filter %02x antenna %d tune %08X", s.filterMask, s.antennaPort, s.tuneWord);
    return std::string(t);
  };
  EXPECT_TRUE(reached(1 << 3, 2, word20)) << describe();
  radio.setFrequency(7050000);
  micro.setFrequency(7050000);
  EXPECT_TRUE(reached(1 << 2, 1, word40)) << describe();

  // A silent radio: the time-out shows, the band stays, and the next answer
  // is followed.
  radio.setSilent(true);
  EXPECT_TRUE(
      waitFor([&] { return log.contains(LogLevel::Diag, "<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n"); }, 4000));
  EXPECT_EQ(w->freqHz.load(), 7050000);
  radio.setFrequency(14060000);
  micro.setFrequency(14060000);
  radio.setSilent(false);
  EXPECT_TRUE(reached(1 << 3, 2, word20)) << describe();
  EXPECT_EQ(micro.snapshot().rejected, 0u);

  passes = false;
  monitor.join();
  w->setup->enableCatSerial = '0';
  thrCatSer.join();
  w->running = 0;
  thrLin.join();
  close(w->linFD.load());
  radioRunner.stop();
  microRunner.stop();
  w->calRows = nullptr;
  w->calRowCount = 0;
}
