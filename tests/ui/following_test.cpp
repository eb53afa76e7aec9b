// Band following: the memory-table row applied on a new frequency, the tuner
// choice from the tune memory, and the protection thresholds per calibration row.
#include "ui/following.h"

#include <gtest/gtest.h>

#include <vector>

#include "config/banks.h"
#include "config/tunemem.h"
#include "sandbox_fixture.h"
#include "state/queue.h"
#include "ui/pages.h"

namespace {
// Taking until the return goes negative keeps the queue order and leaves the ring empty, so the
// next check sees just the commands queued after this one.
std::vector<int> drain(Works* w) {
  std::vector<int> out;
  for (int s; (s = TakeCMDLinear(w)) >= 0;) out.push_back(s);
  return out;
}

// L 5 and C 6 are arbitrary; the checks depend on slot, antenna and the valid mark. The antenna
// counts from 0, like antennaIdx.
void storeTune(Works* w, int slot, int antenna) {
  TuneEntry e;
  e.valid = 1;
  e.mode = 1;
  e.L = 5;
  e.C = 6;
  SaveTuneValsuTabRam(e, slot, antenna, w);
}

// Standby, attenuator and antenna start at 0 because following compares the row with them and
// queues a switch for a difference. A case that expects a command therefore has to differ from
// these values.
struct Follow : ::testing::Test {
  TestWorks w;
  void SetUp() override {
    InitTabAntenna(w.w, 0);
    w->ampStandby = 0;
    w->attenuator = 0;
    w->antennaIdx = 0;
  }
  AntennaRow& row(int i) { return w->antennaTab[i]; }
};
}  // namespace

// The queue order is part of the expectation. In the first case antenna 2 becomes antennaIdx 1
// (command 7), the bypassed tuner gives 39, leaving standby 19 and the new attenuator step 14; pwr
// 2.5 becomes a drive request of 2500. With ampEnable 0 the row's attenuator and power are
// ignored, and 20 is queued unless the amplifier is already in standby. Outside every row nothing
// is queued and followedBand becomes 100.
TEST_F(Follow, RowCases) {
  struct Case {
    const char* what;
    int freq;
    byte ampEnable, antenna, atuBypass, attIdx;
    float pwr;
    byte standby;
    std::vector<int> queued;
    int antennaIdx, drive, followed;
  } cases[] = {
      {"stop frequency of 20 m, everything changes", 14350000, 1, 2, 1, 2, 2.5f, 1, {7, 39, 19, 14}, 1, 2500, 5},
      {"antenna 0 leaves the antenna", 14100000, 1, 0, 1, 0, 0.0f, 0, {39}, 0, 0, 5},
      {"antenna 9 is no relay", 14100000, 1, 9, 1, 0, 0.0f, 0, {39}, 0, 0, 5},
      {"pwr 0.05: no request", 14100000, 1, 1, 1, 0, 0.05f, 0, {39}, 0, 0, 5},
      {"pwr 0.7 asks 700", 14100000, 1, 1, 1, 0, 0.7f, 0, {39}, 0, 700, 5},
      {"amplifier off on the band", 14100000, 0, 1, 1, 3, 3.0f, 0, {39, 20}, 0, 0, 5},
      {"already in standby", 14100000, 0, 1, 1, 3, 3.0f, 1, {39}, 0, 0, 5},
      {"tuner in line, nothing stored: reset", 14100000, 1, 1, 0, 0, 0.0f, 0, {40}, 0, 0, 5},
      {"outside every row", 60000000, 1, 2, 1, 2, 2.5f, 1, {}, 0, 0, 100},
  };
  for (const auto& c : cases) {
    // The framework runs SetUp once per test, so it is called again here to undo the antenna and
    // attenuator changes of the previous case. It must come before row 5 is replaced, because it
    // fills the table anew.
    SetUp();
    w->drivePowerReq = 0;
    w->trxRequests = 0;
    row(5) = AntennaRow{"20m", 14000000, 14350000, c.ampEnable, c.antenna, c.atuBypass, c.attIdx, c.pwr};
    w->ampStandby = c.standby;
    w->freqHz = c.freq;
    GestioneAntennaAutomatica(w.w);
    EXPECT_EQ(drain(w.w), c.queued) << c.what;
    EXPECT_EQ(w->antennaIdx.load(), c.antennaIdx) << c.what;
    EXPECT_EQ(w->drivePowerReq.load(), c.drive) << c.what;
    // Bit 0 of trxRequests has to accompany the drive value: set with a request, clear when the
    // drive stays 0.
    EXPECT_EQ(w->trxRequests.load() & 1, c.drive ? 1 : 0) << c.what;
    EXPECT_EQ(w->followedBand.load(), c.followed) << c.what;
  }
}

TEST_F(Follow, AttenuatorAndPowerOnlyWhenChanged) {
  row(3) = AntennaRow{"40m", 7000000, 7300000, 1, 1, 1, 3, 1.0f};
  w->freqHz = 7100000;
  GestioneAntennaAutomatica(w.w);
  EXPECT_EQ(drain(w.w), (std::vector<int>{39, 14}));
  EXPECT_EQ(w->attenuator.load(), 3);
  EXPECT_EQ(w->attStep.load(), 3);
  EXPECT_EQ(w->drivePowerReq.load(), 1000);
  w->trxRequests = 0;  // the ext-IO link has sent it
  // Same row, same frequency: the tuner command 39 is queued again, while the attenuator (already
  // 3) and the drive (already 1000) are left alone.
  GestioneAntennaAutomatica(w.w);
  EXPECT_EQ(drain(w.w), (std::vector<int>{39}));
  EXPECT_EQ(w->trxRequests.load(), 0);
}

TEST_F(Follow, LabelsOnTheirPages) {
  row(5) = AntennaRow{"20m", 14000000, 14350000, 1, 3, 1, 1, 0.0f};
  w->ampStandby = 1;
  w->page = 0;
  w->freqHz = 14100000;
  GestioneAntennaAutomatica(w.w);
  EXPECT_EQ(PexaLabel(0, 5), "Auto 3");
  EXPECT_EQ(PexaLabel(0, 3), "  StdBy");  // the amplifier has not yet reported leaving standby
  w->ampStandby = 0;
  SetAttenuatorLabel(w.w);
  EXPECT_EQ(PexaLabel(0, 3), "  2dB");

  // On entry ampStandby holds the opposite of what the row wants, both here and in the next step.
  // The label thus shows the state being asked for, not the one last reported.
  row(5).ampEnable = 0;
  w->page = 3;
  GestioneAntennaAutomatica(w.w);
  EXPECT_EQ(PexaLabel(3, 7), "On");
  w->ampStandby = 1;
  row(5).ampEnable = 1;
  GestioneAntennaAutomatica(w.w);
  EXPECT_EQ(PexaLabel(3, 7), "Off");
}

TEST_F(Follow, TuneChoice) {
  w->freqHz = 14070000;
  w->antennaIdx = 1;
  // With nothing stored, 1 (tuner wanted) ends in the reset 40 and 0 in the bypass 39.
  GestioneLoadTuneVal(w.w, 1);
  GestioneLoadTuneVal(w.w, 0);
  EXPECT_EQ(drain(w.w), (std::vector<int>{40, 39}));
  // 14.07 MHz lies low in the band, so finding this entry needs a search that reaches the
  // segment's last slot.
  storeTune(w.w, 3144, 1);  // the last slot of the 20 m segment
  GestioneLoadTuneVal(w.w, 1);
  EXPECT_EQ(drain(w.w), (std::vector<int>{27}));
  // This entry is for antenna 0, selected next, but sits one slot past the segment; 3144 is stored
  // for antenna 1 alone. Neither matches, hence 40.
  storeTune(w.w, 3145, 0);  // another antenna's memory does not count
  w->antennaIdx = 0;
  GestioneLoadTuneVal(w.w, 1);
  EXPECT_EQ(drain(w.w), (std::vector<int>{40}));
  w->tuneState = 2;  // a tune runs: hands off
  GestioneLoadTuneVal(w.w, 1);
  EXPECT_TRUE(drain(w.w).empty());
}

namespace {
CalRow calRow(uint32_t start, float kF, float kR, float kI, float pwin, float amps, float refl, float fwd) {
  CalRow r;
  r.fStartHz = start;
  r.kF = kF;
  r.kR = kR;
  r.kI = kI;
  r.thPwIn = pwin;
  r.thCurrent = amps;
  r.thRefl = refl;
  r.thFwd = fwd;
  return r;
}
}  // namespace

// After the defaults have gone out, a frequency change without calibration rows must not queue 22
// again.
TEST(Thresholds, DefaultsOnceWithoutCalibration) {
  TestWorks w;
  w->tsRow = -1;
  SearchCambioSoglie_TS(w.w);
  EXPECT_EQ(drain(w.w), std::vector<int>{22});
  EXPECT_EQ(w->tsInput.load(), 4095u);
  EXPECT_EQ(w->tsForward.load(), 4095u);
  EXPECT_EQ(w->tsReflected.load(), 1500u);
  EXPECT_EQ(w->tsCurrent.load(), 3700u);
  w->freqHz = 7000000;
  SearchCambioSoglie_TS(w.w);
  EXPECT_TRUE(drain(w.w).empty());
}

TEST(Thresholds, OncePerCalibrationRow) {
  TestWorks w;
  std::vector<CalRow> rows = {
      calRow(1800000, 1e-4f, 1e-6f, 1e-6f, 1.0f, 7.025f, 9.0f, 400.0f),
      calRow(3500000, 0.0f, 1e-6f, 1e-6f, 1e9f, -1.0f, 0.0f, 1.0f),
      calRow(7000000, 1e-4f, 1e-6f, 1e-6f, 1.0f, 1.0f, 1.0f, 1.0f),
      calRow(54000000, 0, 0, 0, 0, 0, 0, 0),  // bounds the row before it
  };
  w->calRows = rows.data();
  w->calRowCount = static_cast<int>(rows.size());
  LogCapture log;

  // The initial sequence at frequency 0: defaults; the first band then sends its row even if it is row 0.
  w->tsRow = -1;
  w->freqHz = 0;
  SearchCambioSoglie_TS(w.w);
  EXPECT_EQ(drain(w.w), std::vector<int>{22});
  EXPECT_EQ(w->tsReflected.load(), 1500u);

  // A row's start frequency belongs to it: 3499999 is still row 0, 3500000 is row 1. 60 MHz, past
  // the bounding row, and 1 kHz, below the first, keep row 1 and queue nothing.
  struct Step {
    int freq;
    bool sent;
    int row;
  } steps[] = {{1900000, true, 0},   {3499999, false, 0}, {3500000, true, 1}, {3600000, false, 1},
               {60000000, false, 1}, {1000, false, 1},    {1800000, true, 0}};
  for (const auto& s : steps) {
    w->freqHz = s.freq;
    SearchCambioSoglie_TS(w.w);
    EXPECT_EQ(drain(w.w), s.sent ? std::vector<int>{22} : std::vector<int>{}) << s.freq;
    EXPECT_EQ(w->tsRow.load(), s.row) << s.freq;
    if (s.freq == 1900000) {
      // Count squared times the coefficient gives the threshold: 1000² × 1e-6 = 1 for input, 2000²
      // × 1e-4 = 400 for forward, 3000² × 1e-6 = 9 for reflected.
      EXPECT_EQ(w->tsInput.load(), 1000u);
      EXPECT_EQ(w->tsCurrent.load(), 2048u);
      EXPECT_EQ(w->tsForward.load(), 2000u);
      EXPECT_EQ(w->tsReflected.load(), 3000u);
    }
    if (s.freq == 3500000) {
      // Limits: too large, and values that give no number.
      EXPECT_EQ(w->tsInput.load(), 4095u);
      // A negative current limit ends at 0 instead of wrapping to a huge unsigned count.
      EXPECT_EQ(w->tsCurrent.load(), 0u);
      EXPECT_EQ(w->tsForward.load(), 4095u);  // coefficient 0
      EXPECT_EQ(w->tsReflected.load(), 0u);
    }
  }
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Soglia TS (freq 1900000):\n"));
  // w was declared before rows and is destroyed after it, so the borrowed pointer is cleared while
  // the vector still exists.
  w->calRows = nullptr;
  w->calRowCount = 0;
}
