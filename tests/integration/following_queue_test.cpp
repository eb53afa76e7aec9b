// A change of frequency applied through the calls the monitor loop makes (filter
// choice, thresholds, band following), from tables loaded off the files: the
// amplifier commands must come out of the queue in that order, and the tuner
// word the link then builds for state 27 must be the one stored.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/banks.h"
#include "config/filters.h"
#include "config/tablefile.h"
#include "config/tunemem.h"
#include "sandbox_fixture.h"
#include "state/queue.h"
#include "ui/following.h"

namespace {
std::vector<int> drain(Works* w) {
  std::vector<int> out;
  for (int s; (s = TakeCMDLinear(w)) >= 0;) out.push_back(s);
  return out;
}
}  // namespace

TEST(FollowingQueue, FrequencyChangeQueuesTheBandInOrder) {
  Sandbox sb;
  sb.writeFile("/opt/set/filter.txt",
               ";c\n1800000 2000000 1\n3500000 4000000 1\n7000000 7300000 1\n10000000 15000000 1\n"
               "0 0 0\n0 0 0\n0 0 0\n0 54000000 1\n");
  sb.writeFile("/opt/set/antenna_b2.txt",
               "!Zem\n"
               "40m 7000000 7300000 1 1 1 0 0.0\n"
               "20m 14000000 14350000 1 2 0 1 2.5\n"
               "6m 50000000 54000000 0 3 0 0 0.0\n");
  sb.writeFile("/opt/set/atu_ant2_b2.txt", "3115 14050000 1 2 300 17\n");
  TestWorks w;
  std::vector<CalRow> cal(3);
  cal[0].fStartHz = 1800000;
  cal[1].fStartHz = 10000000;
  cal[2].fStartHz = 54000000;
  for (auto& r : cal) {
    r.kF = r.kR = r.kI = 1e-6f;
    r.thPwIn = r.thRefl = r.thFwd = 1.0f;
    r.thCurrent = 10.0f;
  }
  w->calRows = cal.data();
  w->calRowCount = 3;

  LoadTabFiltri(w.w);
  LoadAllBankTable(w.w, 2);
  ASSERT_EQ(w->modeWorkIdx.load(), 1);
  ASSERT_EQ(drain(w.w), std::vector<int>{35});  // the bank's interface set-up: general settings
  // The initial sequence's threshold call, at the start-up frequency 14070000 Hz.
  ASSERT_EQ(w->freqHz.load(), 14070000);
  w->tsRow = -1;
  SearchCambioSoglie_TS(w.w);
  ASSERT_EQ(drain(w.w), std::vector<int>{22});
  ASSERT_EQ(w->tsRow.load(), 1);
  ASSERT_EQ(w->ampStandby.load(), 1);  // as at start-up

  // 20 m: filter row 3, the thresholds already sent, antenna 2, stored tune,
  // amplifier on, attenuator 1.
  FollowFrequencyChange(w.w);
  EXPECT_EQ(drain(w.w), (std::vector<int>{28, 7, 27, 19, 14}));
  EXPECT_EQ(w->filterMask.load(), 1 << 3);
  EXPECT_EQ(w->antennaIdx.load(), 1);
  EXPECT_EQ(w->attenuator.load(), 1);
  EXPECT_EQ(w->drivePowerReq.load(), 2500);
  EXPECT_EQ(w->trxRequests.load() & 1, 1);
  EXPECT_EQ(w->followedBand.load(), 1);
  char text[16];
  ASSERT_EQ(TuneWordCommand(w.w, 27, text, sizeof text), 12);
  EXPECT_EQ(w->tuneC.load(), 17);
  EXPECT_EQ(w->tuneL.load(), 300);
  EXPECT_EQ(w->tuneMode.load(), 2);
  char want[16];
  snprintf(want, sizeof want, "MT1%08X;", TuneWordSetL(TuneWordSetC(TUNE_BIT_LC, 17), 300));
  EXPECT_STREQ(text, want);

  // The amplifier reports leaving standby; 40 m: filter row 2, thresholds of row 0,
  // antenna 1, tuner bypassed, attenuator off.
  w->ampStandby = 0;
  w->freqHz = 7100000;
  FollowFrequencyChange(w.w);
  EXPECT_EQ(drain(w.w), (std::vector<int>{28, 22, 7, 39, 14}));

  // 6 m, amplifier off on the band, nothing stored: by-pass filter, thresholds
  // of row 1 again, antenna 3, tuner reset, bypass.
  w->freqHz = 50100000;
  FollowFrequencyChange(w.w);
  EXPECT_EQ(drain(w.w), (std::vector<int>{28, 22, 7, 40, 20}));
  ASSERT_EQ(TuneWordCommand(w.w, 40, text, sizeof text), 12);
  EXPECT_STREQ(text, "MT100800000;");

  // Outside every band: only the filter may change; nothing else is queued.
  w->freqHz = 60000000;
  FollowFrequencyChange(w.w);
  EXPECT_TRUE(drain(w.w).empty());
  EXPECT_EQ(w->followedBand.load(), 100);
  w->calRows = nullptr;
  w->calRowCount = 0;
}

// The band follower reads the tables while the key thread edits them and the
// end of a tune stores into the tune memory; the link drains the queue.
TEST(FollowingQueue, TablesSharedBetweenThreads) {
  Sandbox sb;
  TestWorks w;
  InitTabAntenna(w.w, 0);
  for (auto& r : w->filterTab) r = FilterRow{0, 54000000, 1};
  std::atomic<int> stop{0};
  std::thread link([&] {
    while (stop.load() == 0) {
      int s = TakeCMDLinear(w.w);
      if (s == 27 || s == 39 || s == 40) {
        char text[16];
        TuneWordCommand(w.w, s, text, sizeof text);
      }
      if (s < 0) std::this_thread::yield();
    }
  });
  std::thread tuneEnd([&] {
    TuneEntry e;
    e.valid = 1;
    e.mode = 1;
    for (int i = 0; i < 2000; i++) {
      e.C = static_cast<int16_t>(i & 511);
      SaveTuneValsuTabRam(e, 3100 + i % 40, i % 3, w.w);
    }
  });
  std::thread keys([&] {
    for (int i = 0; i < 200; i++) {
      {
        std::lock_guard<std::mutex> l(stationTablesMutex());
        w->antennaTab[5].antenna = static_cast<byte>(1 + i % 3);
        w->filterTab[i % 8].enabled = static_cast<byte>(i & 1);
      }
      InitTabAntenna(w.w, 1);
    }
  });
  for (int i = 0; i < 500; i++) {
    w->freqHz = i % 2 ? 14070000 : 7100000;
    FollowFrequencyChange(w.w);
    // Each pass queues at most six commands; let the link keep up.
    for (int k = 0; k < 1000 && !QueueEmptyCMDLinear(w.w); k++) std::this_thread::yield();
  }
  tuneEnd.join();
  keys.join();
  stop = 1;
  link.join();
  EXPECT_EQ(w->tuneValLock.load(), 0);
  EXPECT_EQ(w->followedBand.load(), 5);
}
