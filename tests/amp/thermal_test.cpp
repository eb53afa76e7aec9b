// Temperature, fan and protection control: the thermistor conversion, the
// alarm and warning transitions with their hysteresis, the protected state,
// and the fan decision with its gating and the processor-temperature fan.
#include "amp/thermal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
std::vector<int> drain(Works* w) {
  std::vector<int> out;
  for (int s; (s = TakeCMDLinear(w)) >= 0;) out.push_back(s);
  return out;
}

std::set<int> active(Works* w) {
  int codes[ALARM_CODES];
  const int n = GetAlarmList(w, codes);
  return std::set<int>(codes, codes + n);
}

TEST(CalcolaTemp, KnownReadingsAndEnds) {
  struct Case {
    int raw;
    float want;
  };
  const Case cases[] = {
      {2048, 24.99f}, {3000, 3.57f},  {1000, 53.28f}, {500, 77.64f},  // between table points
      {250, 101.0f},  {100, 101.0f},  {0, 101.0f},                    // hotter than 100 C
      {3500, -10.0f}, {4000, -10.0f}, {4095, -10.0f},                 // colder than -10 C, open sensor
  };
  for (const Case& c : cases) EXPECT_NEAR(CalcolaTemp(c.raw), c.want, 0.01f) << c.raw;
}

TEST(CalcolaTemp, FollowsTheTableEverywhere) {
  // Over the whole converter range the result falls as the reading rises,
  // stays in -10..100 (or 101), and has no jumps at the table points.
  float prev = CalcolaTemp(0);
  for (int raw = 1; raw <= 4095; ++raw) {
    const float t = CalcolaTemp(raw);
    ASSERT_LE(t, prev) << raw;
    ASSERT_TRUE((t >= -10.0f && t <= 100.0f) || t == 101.0f) << raw;
    if (prev <= 100.0f && t > -10.0f) {
      ASSERT_LT(prev - t, 0.2f) << raw;
    }
    prev = t;
  }
  // Either side of a table point (10 kOhm lies between readings 2047 and
  // 2048) the two neighbouring intervals meet at the table's 25 C.
  EXPECT_NEAR(CalcolaTemp(2047), 25.01f, 0.005f);
  EXPECT_NEAR(CalcolaTemp(2048), 24.99f, 0.005f);
}

class ThermalTest : public ::testing::Test {
 protected:
  Sandbox sb;
  TestWorks w;
  LogCapture log;

  void SetUp() override {
    w->alarmsMuted = 0;  // as after the amplifier's first answer
    drain(w.w);
  }
  void setCurve(FanPoint* c, At<int>& rows, std::initializer_list<FanPoint> pts) {
    int n = 0;
    for (const FanPoint& p : pts) c[n++] = p;
    rows = n;
  }
};

TEST_F(ThermalTest, Temperature1AlarmCycle) {
  struct Step {
    float t;
    std::set<int> alarms;
    std::vector<int> cmds;
  };
  // Limit 70, hysteresis 1: band 69..70 warns, above 70 alarms, below 69 ends.
  const Step steps[] = {
      {60.0f, {}, {}},      {69.5f, {23}, {}},          {70.0f, {23}, {}}, {70.5f, {2}, {18, 16, 19}},
      {71.0f, {2}, {}},     {69.5f, {2}, {}},  // inside the band the alarm holds
      {68.9f, {0}, {20}},   {60.0f, {0}, {}},  // the after-alarm warning waits for the reset
      {69.5f, {0, 23}, {}}, {71.0f, {2}, {18, 16, 19}},
  };
  for (const Step& s : steps) {
    GestTemperatureFunction(w.w, 2, 0, 23, s.t, 70.0f);
    EXPECT_EQ(active(w.w), s.alarms) << s.t;
    EXPECT_EQ(drain(w.w), s.cmds) << s.t;
  }
  EXPECT_TRUE(log.contains(LogLevel::Diag, "!!!! WARNING: Quasi in Temperatura!! (23)\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "!!!!  TEMP ALLARM: 70.50 (2)\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "PROTEZIONE ON -------------\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "!!!! END TEMPERATURE ERROR (2)\n"));
}

TEST_F(ThermalTest, Temperature2CodesWiderHysteresisAndMute) {
  w->isteresi1 = 3;
  GestTemperatureFunction(w.w, 22, 21, 24, 78.0f, 80.0f);
  EXPECT_EQ(active(w.w), std::set<int>{24});
  GestTemperatureFunction(w.w, 22, 21, 24, 76.5f, 80.0f);  // below the band: the warning goes
  EXPECT_EQ(active(w.w), std::set<int>{});
  EXPECT_TRUE(log.contains(LogLevel::Diag, "!!!! WARNING: Warning Temperatura Rientrato!! (24)\n"));
  GestTemperatureFunction(w.w, 22, 21, 24, 81.0f, 80.0f);
  EXPECT_EQ(active(w.w), std::set<int>{22});
  GestTemperatureFunction(w.w, 22, 21, 24, 77.5f, 80.0f);
  EXPECT_EQ(active(w.w), std::set<int>{22});
  GestTemperatureFunction(w.w, 22, 21, 24, 76.9f, 80.0f);
  EXPECT_EQ(active(w.w), std::set<int>{21});
  drain(w.w);

  // Until the amplifier has answered the first reset nothing is evaluated.
  w->alarmsMuted = 1;
  GestTemperatureFunction(w.w, 2, 0, 23, 90.0f, 70.0f);
  EXPECT_EQ(active(w.w), std::set<int>{21});
  EXPECT_TRUE(drain(w.w).empty());
}

TEST_F(ThermalTest, AlarmWritesAProtectionLogRecord) {
  w->logTempEnabled = 1;
  w->logTempActive = 1;
  GestTemperatureFunction(w.w, 2, 0, 23, 72.0f, 70.0f);
  EXPECT_EQ(w->logTempActive, 0);
  const std::string f = sb.readFile("/opt/set/LOGtemp.txt");
  EXPECT_EQ(f.rfind(";TX,Temp1,Temp2,FDD,SWR\n", 0), 0u) << f;
  EXPECT_NE(f.find(" -> protezione attiva\n"), std::string::npos) << f;
}

TEST_F(ThermalTest, ProtectionOnAndOff) {
  AttivaDisattivaProtezione(w.w, 1);
  EXPECT_EQ(drain(w.w), (std::vector<int>{18, 16}));
  AttivaDisattivaProtezione(w.w, 0);
  EXPECT_EQ(drain(w.w), (std::vector<int>{17}));
}

TEST_F(ThermalTest, FanPercentFromTheCurve) {
  setCurve(w->fanCurve, w->fanCurveRows, {{30, 0}, {40, 50}, {50, 100}});
  w->initDone = 1;
  struct Case {
    float t;
    int pct;
  };
  for (const Case& c : {Case{45, 50}, Case{25, 0}, Case{60, 100}, Case{30, 0}, Case{40, 50}, Case{50, 100}}) {
    w->fanPercentSet = -1;
    w->fanCmdPending = 0;
    w->temp1C = c.t - 10;
    w->temp2C = c.t;  // the hotter of the two decides
    searchPercentVentola(w.w);
    EXPECT_EQ(w->fanPercent, c.pct) << c.t;
    EXPECT_EQ(w->fanPercentSet, c.pct) << c.t;
    const std::vector<int> q = drain(w.w);
    ASSERT_FALSE(q.empty()) << c.t;
    EXPECT_EQ(q[0], 23) << c.t;
  }
  EXPECT_TRUE(log.contains(LogLevel::Diag, "--->1 VENTOLA: 50 (45.00°C)\n"));
  EXPECT_FLOAT_EQ(SearchTemperatureFromVentola(w.w, 50), 40.0f);
  EXPECT_FLOAT_EQ(SearchTemperatureFromVentola(w.w, 77), 0.0f);
}

TEST_F(ThermalTest, FanSlowsDownOnlyAfterTheHysteresis) {
  setCurve(w->fanCurve, w->fanCurveRows, {{30, 0}, {40, 50}, {50, 100}});
  w->initDone = 1;
  w->fanPercentSet = 50;
  w->temp1C = 39.5f;
  searchPercentVentola(w.w);
  EXPECT_EQ(w->fanPercentSet, 50);
  EXPECT_EQ(w->fanCmdPending, 0);
  EXPECT_TRUE(drain(w.w).empty());
  w->temp1C = 38.9f;
  w->cpuFanSet = 70;
  searchPercentVentola(w.w);
  EXPECT_EQ(w->fanPercentSet, 0);
  EXPECT_EQ(w->fanCmdPending, 1);
  EXPECT_EQ(w->cpuFanSet, 0);
  EXPECT_EQ(drain(w.w), (std::vector<int>{23}));
}

TEST_F(ThermalTest, FanCommandGating) {
  setCurve(w->fanCurve, w->fanCurveRows, {{30, 0}, {40, 50}, {50, 100}});
  setCurve(w->fanCurveSSB, w->fanCurveSSBRows, {{30, 20}, {45, 90}});
  w->fanPercentSet = 100;  // as after the initial sequence
  w->temp1C = 45;

  searchPercentVentola(w.w);  // start-up countdown not over
  EXPECT_TRUE(drain(w.w).empty());
  w->initDone = 1;
  w->fanCmdPending = 1;  // last command not sent yet
  searchPercentVentola(w.w);
  EXPECT_TRUE(drain(w.w).empty());
  EXPECT_EQ(w->fanPercentSet, 100);

  // Confirming a fan mode forces the command even without a change.
  w->fanCmdPending = 0;
  w->fanMode = 1;
  w->temp1C = 46;
  w->fanPercentSet = 90;
  w->fanModeChanged = 1;
  searchPercentVentola(w.w);
  EXPECT_EQ(w->fanPercent, 90);  // from the SSB curve
  EXPECT_EQ(drain(w.w), (std::vector<int>{23}));
  EXPECT_EQ(w->fanModeChanged, 0);

  // A full command ring decides nothing, so the next reply tries again.
  w->fanCmdPending = 0;
  w->fanMode = 0;
  w->fanPercentSet = 0;
  while (IncPNTIn_CMDLinear(1, w.w)) {
  }
  searchPercentVentola(w.w);
  EXPECT_EQ(w->fanCmdPending, 0);
  EXPECT_EQ(w->fanPercentSet, 0);
  drain(w.w);
  searchPercentVentola(w.w);
  EXPECT_EQ(w->fanCmdPending, 1);
  EXPECT_EQ(w->fanPercentSet, 50);
  EXPECT_EQ(drain(w.w), (std::vector<int>{23}));

  // An empty curve leaves the fan where it is.
  w->fanCmdPending = 0;
  w->fanCurveRows = 0;
  w->temp1C = 80;
  searchPercentVentola(w.w);
  EXPECT_EQ(w->fanPercentSet, 50);
  EXPECT_TRUE(drain(w.w).empty());
}

TEST_F(ThermalTest, ProcessorFanWhenTheCurveWantsTheFanOff) {
  setCurve(w->fanCurve, w->fanCurveRows, {{30, 0}, {40, 50}, {50, 100}});
  w->initDone = 1;
  w->fanPercentSet = 0;
  w->temp1C = 25;
  w->cpuTempC = 60;
  w->gpuTempC = 85;  // the hotter of the two; limit 80, 70 %
  searchPercentVentola(w.w);
  EXPECT_EQ(w->cpuFanWanted, 70);
  EXPECT_EQ(w->cpuFanSet, 70);
  EXPECT_EQ(drain(w.w), (std::vector<int>{41}));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "--->2 VENTOLA CPU: 70 (85.00°C)\n"));

  w->gpuTempC = 79.5f;  // below the limit but inside the hysteresis
  searchPercentVentola(w.w);
  EXPECT_TRUE(drain(w.w).empty());
  EXPECT_EQ(w->cpuFanSet, 70);
  w->gpuTempC = 78.9f;
  searchPercentVentola(w.w);
  EXPECT_EQ(w->cpuFanWanted, 0);
  EXPECT_EQ(w->cpuFanSet, 0);
  EXPECT_EQ(drain(w.w), (std::vector<int>{41}));

  // With the amplifier's fan running the processor does not decide.
  w->fanPercentSet = 50;
  w->temp1C = 45;
  w->gpuTempC = 90;
  searchPercentVentola(w.w);
  EXPECT_TRUE(drain(w.w).empty());
  EXPECT_EQ(w->cpuFanSet, 0);
}
}  // namespace
