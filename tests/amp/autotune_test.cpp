// The automatic tuning searches driven step by step against small scripted
// loads: one TuneTask per simulated status reply, the word "sent" after each
// step is what the next reply measures.
#include "amp/autotune.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "config/tunemem.h"
#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "state/queue.h"

namespace {

int netOf(uint32_t v) { return (v & TUNE_BIT_CL) ? 1 : (v & TUNE_BIT_LC) ? 2 : 0; }

std::vector<int> drainQueue(Works* w) {
  std::vector<int> q;
  for (int s; (s = TakeCMDLinear(w)) >= 0;) q.push_back(s);
  return q;
}

std::vector<int32_t> gSleeps;
void recordSleep(int32_t ms) { gSleeps.push_back(ms); }

// SWR of a word: L, C and network (1 CL, 2 LC).
using Load = std::function<float(int L, int C, int net)>;

struct Step {
  int state;      // program state the step ran in
  int L, C, net;  // word sent after it
};

// A tune on a state record with the link and the amplifier played by the test.
struct TuneRig {
  Sandbox box;
  TestWorks tw;
  Works* w = tw.w;
  Load load = [](int, int, int) { return 2.0f; };
  uint32_t sent = 0;
  std::vector<Step> trace;
  std::vector<CalRow> rows;

  TuneRig() {
    w->alarmsMuted = 0;
    w->autoTuneMode = 1;
    w->modeWorkIdx = 0;
    w->ampStatus1 = 1;  // the amplifier sees the carrier
    w->freqHz = 14070000;
    w->autoTuneMaxCycles = 0;
    w->swrEscAutoTune = 0;
    w->setup->autoTuneTipo = '0';
    gSleeps.clear();
    SetTuneSleep(recordSleep);
  }
  ~TuneRig() {
    SetTuneSleep(nullptr);
    w->calRows = nullptr;
  }

  // A calibration row around freqHz with the given start points and step.
  void table(std::vector<std::pair<int, int>> pts, int step) {
    rows.assign(2, CalRow{});
    rows[0].fStartHz = 14000000;
    rows[1].fStartHz = 14350000;
    for (int k = 0; k < 5; ++k) {
      auto p = k < static_cast<int>(pts.size()) ? pts[k] : std::make_pair(512, 512);
      rows[0].startL[k] = p.first;
      rows[0].startC[k] = p.second;
    }
    rows[0].tuneStep = step;
    w->calRows = rows.data();
    w->calRowCount = 2;
    w->tsRow = 0;
    w->setup->autoTuneTipo = '1';
  }

  // StartAutotune and the burst of its commands; returns the commands.
  std::vector<int> start(bool fine = false) {
    w->fineTune = fine ? 1 : 0;
    StartAutotune(w);
    std::vector<int> q = drainQueue(w);
    w->ampCmdBurst = 0;
    sent = w->tuneVal;
    return q;
  }

  float measureSent() { return load(DecodeInduttanzaFromTuneval(sent), DecodeCapacitaFromTuneval(sent), netOf(sent)); }

  // One status reply, the step after it, and the tuner word sent.
  void step() {
    float s = measureSent();
    w->swr = s;
    w->fwdPowerW = s > 0 ? 50.0f : 0.0f;
    int st = w->tuneProgramState;
    TuneTask(w);
    sent = w->tuneVal;
    trace.push_back({st, DecodeInduttanzaFromTuneval(sent), DecodeCapacitaFromTuneval(sent), netOf(sent)});
    // A fault step: the next reply only brings the protection reset.
    if (w->tuneState == 2) w->tuneState = 1;
  }

  int run(int max = 2000) {
    int n = 0;
    while (w->tuneState != 0 && n < max) {
      step();
      ++n;
    }
    return n;
  }

  const TuneEntry& stored() { return w->tuneMem[w->antennaIdx][AtuIdxSearch(w->freqHz)]; }
};

// The trace as runs: "state:net L C" for a step, and "xN dL dC" when the
// following steps of the same state repeat one change.
std::string traceText(const std::vector<Step>& t) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    const Step& a = t[i];
    out += std::to_string(a.state) + ":" +
           (a.net == 1   ? "CL"
            : a.net == 2 ? "LC"
                         : "--") +
           " " + std::to_string(a.L) + " " + std::to_string(a.C);
    size_t j = i + 1;
    if (j < t.size() && t[j].state == a.state && t[j].net == a.net) {
      int dL = t[j].L - a.L, dC = t[j].C - a.C;
      if (dL != 0 || dC != 0) {
        while (j < t.size() && t[j].state == a.state && t[j].net == a.net && t[j].L - t[j - 1].L == dL &&
               t[j].C - t[j - 1].C == dC)
          ++j;
        out += " x" + std::to_string(j - i - 1) + " " + std::to_string(dL) + " " + std::to_string(dC);
      } else {
        j = i + 1;
      }
    }
    out += "\n";
    i = j;
  }
  return out;
}

// A valley with its lowest SWR 1.05 at (lo, co) and LC worse by lcPenalty.
// The slopes per code are chosen so that no two points differ by exactly the
// 0.1 margin.
Load valley(int lo, int co, float lcPenalty, float perL = 0.03f, float perC = 0.015f) {
  return [=](int L, int C, int net) {
    float s = 1.05f + perL * static_cast<float>(std::abs(L - lo)) + perC * static_cast<float>(std::abs(C - co));
    return net == 2 ? s + lcPenalty : s;
  };
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(AutoTuneStart, QueuesTheOpeningBurstAndPicksTheProgram) {
  struct Case {
    bool fine;
    char tipo;
    bool row;
    bool rxAntenna;
    int program;
    std::vector<int> cmds;
  };
  const Case cases[] = {
      {false, '0', false, false, TUNE_PROG_COMPLETE, {18, 15, 22, 13, 17}},
      {false, '1', true, false, TUNE_PROG_TABLE, {18, 15, 22, 13, 17}},
      {false, '1', false, false, TUNE_PROG_COMPLETE, {18, 15, 22, 13, 17}},  // no row: complete search
      {true, '1', true, true, TUNE_PROG_FINE, {18, 15, 22, 13, 17, 21}},
  };
  for (const Case& c : cases) {
    TuneRig r;
    if (c.row) r.table({{10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}}, 4);
    r.w->setup->autoTuneTipo = c.tipo;
    r.w->ampStatus0 = c.rxAntenna ? 1 : 0;
    r.w->rxAntenna = 1;
    r.w->tsInput = 100;
    r.w->fineTune = c.fine ? 1 : 0;
    StartAutotune(r.w);
    EXPECT_EQ(drainQueue(r.w), c.cmds);
    EXPECT_EQ(r.w->tuneProgramState, c.program);
    EXPECT_EQ(r.w->tuneState, 1);
    EXPECT_EQ(r.w->ampCmdBurst, 1);
    EXPECT_EQ(r.w->tsInput, 4095u);
    EXPECT_EQ(r.w->rxAntenna, c.rxAntenna ? 0 : 1);
  }
}

TEST(AutoTuneStart, BypassedTunerStartsNothing) {
  TuneRig r;
  r.w->atuBypass = 1;
  StartAutotune(r.w);
  EXPECT_TRUE(drainQueue(r.w).empty());
  EXPECT_EQ(r.w->tuneState, 0);
}

TEST(AutoTuneStart, TableRowFoundFromTheFrequencyWhenTsRowWasCleared) {
  TuneRig r;
  r.table({{10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}}, 4);
  r.w->tsRow = -1;  // as every tune leaves it
  EXPECT_EQ(TuneTableRow(r.w), 0);
  r.w->freqHz = 7100000;  // below the first row
  EXPECT_EQ(TuneTableRow(r.w), -1);
  r.w->freqHz = 14070000;
  r.rows[0].startL[0] = 600;  // no first point: no table search
  EXPECT_EQ(TuneTableRow(r.w), -1);
  r.w->tsRow = 0;
  r.w->calRowCount = 0;  // tsRow 0 is also the "defaults" mark without a table
  EXPECT_EQ(TuneTableRow(r.w), -1);
}

TEST(GoTune, StartsAbortsOrRefuses) {
  {  // start, and with the ext-IO transceiver ask it for the carrier
    TuneRig r;
    r.w->modeWorkIdx = 1;
    r.w->tuneFlags = 0x40;
    GoTune(r.w);
    EXPECT_EQ(r.w->tuneState, 1);
    EXPECT_EQ(r.w->tuneFlags, 0x10);
  }
  {  // a second press during the tune aborts it, stores nothing, starts nothing
    TuneRig r;
    GoTune(r.w);
    drainQueue(r.w);
    r.w->ampCmdBurst = 0;
    r.load = [](int, int, int) { return 1.5f; };
    for (int i = 0; i < 6; ++i) r.step();
    ASSERT_EQ(r.w->tuneState, 1);
    GoTune(r.w);
    EXPECT_EQ(r.w->tuneState, 0);
    EXPECT_EQ(drainQueue(r.w), std::vector<int>{14});
    EXPECT_EQ(r.stored().valid, 0);
    EXPECT_FALSE(ExistError(r.w, ALARM_TUNE_MAX_SWR));  // its best point was 1.5
  }
  {  // tuning not enabled, or inhibited
    for (byte flags : {byte(0), byte(8)}) {
      TuneRig r;
      r.w->autoTuneMode = flags ? 1 : 0;
      r.w->tuneFlags = flags;
      GoTune(r.w);
      EXPECT_EQ(r.w->tuneState, 0);
      EXPECT_EQ(r.w->uiNotice & 0x20, 0x20);
      EXPECT_TRUE(drainQueue(r.w).empty());
    }
  }
  {  // ATU not installed
    TuneRig r;
    r.w->tuneEnabled = 0x80;
    GoTune(r.w);
    EXPECT_EQ(r.w->tuneState, 0);
    EXPECT_TRUE(drainQueue(r.w).empty());
  }
}

TEST(AutoTune, NothingHappensWhileTheStartCommandsGoOut) {
  TuneRig r;
  r.w->fineTune = 0;
  StartAutotune(r.w);
  for (int i = 0; i < 5; ++i) TuneTask(r.w);
  EXPECT_EQ(r.w->tuneProgramState, TUNE_PROG_COMPLETE);
}

// A target SWR ends the tune on the first point below it and stores that point;
// a reading without power (SWR 0) or exactly at the target never does.
TEST(AutoTune, TargetSwrEndsTheTuneAtOnce) {
  struct Case {
    float swr;
    bool ends;
  };
  for (Case c : {Case{1.4f, true}, Case{1.5f, false}, Case{0.0f, false}, Case{0.005f, false}}) {
    SCOPED_TRACE(c.swr);
    TuneRig r;
    r.w->swrEscAutoTune = 1.5f;
    r.load = [&](int, int, int) { return c.swr; };
    r.start();
    r.step();  // 0 -> 1
    r.step();  // 1: clear, CL, L 0 C 0
    r.step();  // 2: carrier is on
    r.step();  // 3: the first measured point
    EXPECT_EQ(r.w->tuneState == 0, c.ends);
    EXPECT_EQ(r.stored().valid, c.ends ? 1 : 0);
    if (c.ends) {
      EXPECT_EQ(r.stored().mode, TUNE_MODE_CL);
      EXPECT_EQ(r.stored().L, 0);
      EXPECT_EQ(r.stored().C, 0);
      EXPECT_EQ(gSleeps.back(), 1000);
    }
  }
}

// The step limit 100 (index 4): on the step after the 101st measured point the
// tune gives up, restores the best point, stores nothing, raises 12 without a
// target and 13 with one, and switches the protection on.
TEST(AutoTune, StepLimitGivesUpWithAlarmAndProtection) {
  for (float target : {0.0f, 1.2f}) {
    SCOPED_TRACE(target);
    TuneRig r;
    LogCapture log;
    r.w->autoTuneMaxCycles = 4;
    r.w->swrEscAutoTune = target;
    // Flat and never below the target: the inductor climb alone is 128 steps.
    r.load = [](int L, int, int) { return L == 8 ? 1.9f : 2.0f; };
    r.start();
    r.run();
    EXPECT_TRUE(log.contains(LogLevel::Diag, "101 max cicli-> esco\n"));
    EXPECT_EQ(ExistError(r.w, ALARM_TUNE_TIMEOUT), target == 0 ? 1 : 0);
    EXPECT_EQ(ExistError(r.w, ALARM_TUNE_SWR), target == 0 ? 0 : 1);
    EXPECT_EQ(r.stored().valid, 0);
    EXPECT_EQ(drainQueue(r.w), (std::vector<int>{14, 18, 16}));
    // The amplifier is left on the best point.
    EXPECT_EQ(DecodeInduttanzaFromTuneval(r.sent), 8);
    int measured = 0;
    for (auto& l : log.lines())
      if (l.second.find(") Err ") != std::string::npos) ++measured;
    EXPECT_EQ(measured, 101);
  }
}

// "Worse": more than 0.1 above the previous point in the complete search, any
// rise in the table-driven search.
TEST(AutoTune, WorseWithAndWithoutMargin) {
  struct Case {
    bool table;
    float second;
    bool worse;
  };
  const Case cases[] = {{false, 2.05f, false}, {false, 2.11f, true}, {true, 2.00f, false}, {true, 2.01f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    TuneRig r;
    int walkState = c.table ? 457 : 3;
    if (c.table) r.table({{100, 100}, {110, 110}, {120, 120}, {130, 130}, {140, 140}}, 4);
    int n = 0;
    r.load = [&](int, int, int) {
      if (r.w->tuneProgramState != walkState) return 3.0f;
      return n++ == 0 ? 2.00f : c.second;
    };
    r.start();
    while (r.w->tuneProgramState != walkState) r.step();
    r.step();
    ASSERT_EQ(r.w->tuneProgramState, walkState);
    r.step();
    EXPECT_EQ(r.w->tuneProgramState != walkState, c.worse);
  }
}

// Best SWR above 6.0 at the end: alarm 18 and nothing stored; 6.0 stores.
TEST(AutoTune, MaxSwrAtTheEnd) {
  for (float swr : {6.5f, 6.0f}) {
    SCOPED_TRACE(swr);
    TuneRig r;
    r.w->bankIdx = 1;
    r.w->antennaIdx = 2;
    r.load = [&](int L, int C, int) { return swr + 0.3f * static_cast<float>(L + C); };
    r.start();
    r.run();
    EXPECT_EQ(r.w->tuneState, 0);
    bool stores = swr <= 6.0f;
    EXPECT_EQ(ExistError(r.w, ALARM_TUNE_MAX_SWR), stores ? 0 : 1);
    EXPECT_EQ(r.stored().valid, stores ? 1 : 0);
    EXPECT_EQ(r.box.exists("/opt/set/atu_ant3_b1.txt"), stores);
    EXPECT_EQ(r.w->tsRow, -1);
  }
}

// Waiting for the carrier takes no step: nothing measured, the step limit not
// approached. The ext-IO transceiver reports it; otherwise the amplifier's bit.
TEST(AutoTune, WaitsForTheCarrierWithoutCountingSteps) {
  struct Case {
    int modeWorkIdx;
    int trx;
    byte amp;
    bool carrier;
  };
  const Case cases[] = {
      {1, 0, 1, false}, {1, 1, 0, true}, {0, 1, 0, false}, {0, 0, 1, true}, {2, 0, 1, true}, {2, 1, 0, false},
  };
  for (bool table : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << table << " " << c.modeWorkIdx << c.trx << int(c.amp));
      TuneRig r;
      LogCapture log;
      if (table) r.table({{100, 100}, {110, 110}, {120, 120}, {130, 130}, {140, 140}}, 4);
      r.w->autoTuneMaxCycles = 4;
      r.w->modeWorkIdx = c.modeWorkIdx;
      r.w->trxTransmitting = c.trx;
      r.w->ampStatus1 = c.amp;
      r.start();
      for (int i = 0; i < 300; ++i) r.step();
      int waitState = table ? 450 : 2;
      EXPECT_EQ(r.w->tuneProgramState != waitState, c.carrier);
      if (!c.carrier) {
        EXPECT_EQ(r.w->tuneState, 1);
        EXPECT_EQ(cnttune, 0);
        EXPECT_EQ(r.w->tuneSampleCount, 0);
        for (auto& l : log.lines()) EXPECT_EQ(l.second.find(") Err "), std::string::npos);
      }
    }
  }
}

// A point read with the amplifier's SWR fault counts as SWR 100 and asks the
// link for the protection reset.
TEST(AutoTune, SwrFaultCountsAsHundred) {
  TuneRig r;
  r.start();
  while (r.w->tuneProgramState != 3) r.step();
  r.w->ampStatus1 = 3;
  r.w->swr = 1.2f;
  TuneTask(r.w);
  EXPECT_EQ(r.w->tuneState, 2);
  EXPECT_FLOAT_EQ(tuneParam.swr, 100.0f);
  EXPECT_FLOAT_EQ(vTuneParam[0].swr, 100.0f);
}

// The pairwise network choice of the table search: a tie goes to LC, and the
// lowest point of the winning network is taken (the first of equal minima).
TEST(AutoTune, TableSearchNetworkChoice) {
  struct Case {
    std::vector<float> cl, lc;
    int net;
    int point;
  };
  const Case cases[] = {
      {{2, 3, 2, 3}, {3, 2, 3, 2}, 2, 1},          // 2:2 on a four-point row: LC, first minimum
      {{2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}, 2, 0},    // all equal count for LC
      {{1.5, 2, 2, 3, 3}, {2, 3, 3, 2, 2}, 1, 0},  // CL wins 3:2 with its point 0
      {{4, 4, 4, 4, 1.2}, {3, 3, 3, 3, 3}, 2, 0},  // LC wins although CL holds the lowest
  };
  for (const Case& c : cases) {
    TuneRig r;
    std::vector<std::pair<int, int>> pts;
    for (size_t k = 0; k < c.cl.size(); ++k) pts.push_back({int(100 + 10 * k), int(200 + 10 * k)});
    r.table(pts, 4);
    r.load = [&](int L, int, int net) {
      int k = (L - 100) / 10;
      if (k < 0 || k >= static_cast<int>(c.cl.size())) return 5.0f;
      return net == 1 ? c.cl[k] : c.lc[k];
    };
    r.start();
    while (r.w->tuneProgramState != 457 && r.w->tuneState != 0) r.step();
    ASSERT_EQ(r.w->tuneProgramState, 457);
    EXPECT_EQ(netOf(r.w->tuneVal), c.net);
    EXPECT_EQ(r.w->tuneL, 100 + 10 * c.point);
    EXPECT_EQ(r.w->tuneC, 200 + 10 * c.point);
    // The best point carries the SWR measured at the chosen point.
    EXPECT_FLOAT_EQ(miglioretuneParam.swr, (c.net == 1 ? c.cl : c.lc)[c.point]);
  }
}

// The fine search works from the present setting: a best point left over from
// another tune, or none at all (before any tune it reads SWR 0.0 and codes 0),
// must not win over what the amplifier has.
TEST(AutoTune, FineSearchStartsFromThePresentSetting) {
  struct Case {
    TunePoint before;
    int optL, optC;
  };
  const Case cases[] = {
      {TunePoint{}, 103, 98},                              // nothing tuned before
      {TunePoint{1.01f, 50, 5, 5, TUNE_BIT_LC}, 103, 98},  // a better best from elsewhere
      {TunePoint{}, 100, 100},                             // already on the best point
      {TunePoint{1.01f, 50, 5, 5, TUNE_BIT_LC}, 100, 100},
  };
  for (const Case& c : cases) {
    TuneRig r;
    r.load = valley(c.optL, c.optC, 0.5f);
    SetI(r.w, 100);
    SetC(r.w, 100);
    SetMode(r.w, TUNE_MODE_CL);
    ReadTnePar(r.w);
    r.w->swr = r.load(100, 100, 1);
    miglioretuneParam = c.before;
    r.start(true);
    r.run();
    EXPECT_EQ(r.w->tuneState, 0);
    EXPECT_EQ(DecodeInduttanzaFromTuneval(r.sent), c.optL);
    EXPECT_EQ(DecodeCapacitaFromTuneval(r.sent), c.optC);
    EXPECT_EQ(netOf(r.sent), 1);
    ASSERT_EQ(r.stored().valid, 1);
    EXPECT_EQ(r.stored().mode, TUNE_MODE_CL);
    EXPECT_EQ(r.stored().L, c.optL);
    EXPECT_EQ(r.stored().C, c.optC);
  }
}

// The fine search without any carrier: nothing better than the present
// setting is found, so it stays, with alarm 18 and nothing stored.
TEST(AutoTune, FineSearchWithoutPowerKeepsTheSetting) {
  TuneRig r;
  r.load = [](int, int, int) { return 0.0f; };
  SetI(r.w, 40);
  SetC(r.w, 60);
  SetMode(r.w, TUNE_MODE_LC);
  ReadTnePar(r.w);
  r.w->swr = 0;
  uint32_t before = r.w->tuneVal;
  r.start(true);
  r.run();
  EXPECT_EQ(r.sent, before);
  EXPECT_EQ(r.stored().valid, 0);
  EXPECT_EQ(ExistError(r.w, ALARM_TUNE_MAX_SWR), 1);
}

// The fine search steps at the edges of the code range stop there.
TEST(AutoTune, FineSearchStaysInsideTheCodes) {
  TuneRig r;
  r.load = valley(511, 0, 0.5f);
  SetI(r.w, 505);
  SetC(r.w, 3);
  SetMode(r.w, TUNE_MODE_CL);
  ReadTnePar(r.w);
  r.w->swr = r.load(505, 3, 1);
  r.start(true);
  r.run();
  for (const Step& s : r.trace) {
    EXPECT_LE(s.L, 511);
    EXPECT_LE(s.C, 511);
  }
  EXPECT_EQ(DecodeInduttanzaFromTuneval(r.sent), 511);
  EXPECT_EQ(DecodeCapacitaFromTuneval(r.sent), 0);
}

// Readings without power (SWR 0) all the way: no point is taken as the best,
// so nothing is stored and alarm 18 tells the tune found nothing.
TEST(AutoTune, CompleteSearchWithoutPowerStoresNothing) {
  TuneRig r;
  r.load = [](int, int, int) { return 0.0f; };
  r.start();
  r.run();
  EXPECT_EQ(r.w->tuneState, 0);
  EXPECT_EQ(r.stored().valid, 0);
  EXPECT_EQ(ExistError(r.w, ALARM_TUNE_MAX_SWR), 1);
}

// A calibration row with step 0 still walks (by one code) instead of standing
// on its point until the step limit.
TEST(AutoTune, TableStepZeroWalksByOne) {
  TuneRig r;
  r.table({{100, 100}, {110, 110}, {120, 120}, {130, 130}, {140, 140}}, 0);
  r.load = valley(100, 100, 0.3f);
  r.start();
  while (r.w->tuneProgramState != 457) r.step();
  ASSERT_EQ(r.w->tuneL, 100);
  r.step();
  EXPECT_EQ(r.w->tuneL, 101);
}

// ---------------------------------------------------------------------------
// Step-by-step traces on small deterministic loads: the state of each step and
// the word sent after it. A change in any transition shows here.

TEST(AutoTuneTrace, CompleteSearch) {
  TuneRig r;
  r.load = valley(22, 37, 0.3f, 0.06f);
  r.start();
  r.run();
  EXPECT_EQ(traceText(r.trace),
            "0:-- 0 0\n"
            "1:CL 0 0\n"
            "2:CL 0 0\n"
            "3:CL 4 0 x6 4 0\n"
            "3:CL 27 0\n"
            "4:CL 26 0 x7 -1 0\n"
            "4:CL 19 8\n"
            "5:CL 19 16 x4 0 8\n"
            "5:CL 19 47\n"
            "6:CL 19 46 x15 0 -1\n"
            "6:LC 19 0\n"
            "7:LC 19 8\n"
            "8:LC 19 16 x4 0 8\n"
            "8:LC 19 47\n"
            "9:LC 19 46 x15 0 -1\n"
            "9:CL 21 37\n"
            "10:CL 23 37 x1 2 0\n"
            "10:CL 24 37\n"
            "11:CL 23 37 x5 -1 0\n"
            "11:CL 22 37\n"
            "12:CL 22 37\n"
            "13:CL 22 37\n");
}

TEST(AutoTuneTrace, FineSearch) {
  TuneRig r;
  r.load = valley(104, 95, 0.3f);
  SetI(r.w, 100);
  SetC(r.w, 100);
  SetMode(r.w, TUNE_MODE_LC);
  ReadTnePar(r.w);
  r.w->swr = r.load(100, 100, 2);
  r.start(true);
  r.run();
  EXPECT_EQ(traceText(r.trace),
            "200:LC 100 100\n"
            "201:LC 100 100\n"
            "202:LC 100 101 x19 0 1\n"
            "202:LC 100 100\n"
            "203:LC 100 99 x19 0 -1\n"
            "203:LC 100 95\n"
            "204:LC 101 95 x19 1 0\n"
            "204:LC 104 95\n"
            "205:LC 103 95 x19 -1 0\n"
            "205:LC 104 95\n"
            "206:LC 104 95\n"
            "207:LC 104 95\n");
}

TEST(AutoTuneTrace, TableSearch) {
  TuneRig r;
  r.table({{10, 10}, {30, 40}, {50, 70}, {70, 100}, {90, 130}}, 5);
  r.load = valley(57, 64, 0.3f);
  r.start();
  r.run();
  EXPECT_EQ(traceText(r.trace),
            "450:CL 10 10\n"
            "451:CL 10 10\n"
            "452:CL 10 10\n"
            "453:CL 30 40 x3 20 30\n"
            "454:LC 10 10\n"
            "455:LC 30 40 x3 20 30\n"
            "456:CL 50 70\n"
            "457:CL 55 70 x1 5 0\n"
            "457:CL 55 70\n"
            "458:CL 50 70 x1 5 0\n"
            "459:CL 55 65 x1 0 -5\n"
            "459:CL 55 65\n"
            "460:CL 55 70 x1 0 -5\n"
            "457:CL 60 65 x1 -5 0\n"
            "458:CL 50 65 x1 5 0\n"
            "459:CL 55 60 x1 0 5\n"
            "460:CL 55 70 x1 0 -5\n"
            "457:CL 60 65 x1 -5 0\n"
            "458:CL 50 65 x1 5 0\n"
            "459:CL 55 60 x1 0 5\n"
            "460:CL 55 70 x1 0 -5\n"
            "461:CL 155 65\n"
            "462:CL 150 65 x18 -5 0\n"
            "462:CL 60 65\n"
            "463:CL 55 65\n");
}
