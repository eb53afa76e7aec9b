// Monitor loop: the status record to the byte, the meter scale and power
// texts, peak hold and decay, the screen saver, tune-on-transmit supervision,
// frequency and receive-antenna following while transmitting, and the drawn
// meters by pixels (with the render caches giving the same pixels).
#include "ui/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "amp/autotune.h"
#include "config/banks.h"
#include "display/framebuffer.h"
#include "display/image.h"
#include "display/text.h"
#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "ui/pages.h"
#include "ui/plot.h"

namespace {
std::vector<int> drain(Works* w) {
  std::vector<int> out;
  for (int s; (s = TakeCMDLinear(w)) >= 0;) out.push_back(s);
  return out;
}

bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

AntennaRow band(const char* name, uint32_t from, uint32_t to) {
  AntennaRow r;
  snprintf(r.name, sizeof r.name, "%s", name);
  r.fStartHz = from;
  r.fStopHz = to;
  return r;
}

std::string field(const uint8_t* rec, int at, int n) { return std::string(reinterpret_cast<const char*>(rec) + at, n); }

TEST(StatusRecord, FullStatesToTheByte) {
  Sandbox box;
  TestWorks w;
  w->alarmsMuted = 0;

  // A: second row matches, padded name, bypassed tuner, 60 W model.
  w->antennaTab[0] = band("17m", 18068000, 18168000);
  w->antennaTab[1] = band("20m", 14000000, 14350000);
  w->antennaTabRows = 2;
  w->freqHz = 14070000;
  w->modeWorkIdx = 1;
  w->attenuator = 2;
  w->antennaIdx = 1;
  w->ampStandby = 0;
  w->tuneEnabled = 0;
  w->atuBypass = 1;
  w->tuneState = 0;
  w->swr = 1.5f;
  w->fwdPowerW = 47.5f;
  w->inPowerW = 2.25f;
  w->temp1C = 39.0f;
  w->temp2C = 41.5f;
  w->powerModel = '0';
  w->ampVoltageAdc = 160;  // 160 x 3.3 x 118 / 255 / 18 = 13.57 V
  w->currentRaw = 2048;    // 7.025 A
  w->bankIdx = 3;
  snprintf(w->version, sizeof w->version, "%s", "1.2.3");
  w->ampFwVersion.set("101.004");
  uint8_t rec[STATUS_RECORD_LEN + 1];
  memset(rec, 0x55, sizeof rec);
  CreaBufferDiStato(w.w, rec);
  EXPECT_EQ(field(rec, 0, 42), std::string("20m 1210B0001.50047.50002.2541.513.607.003"));
  EXPECT_EQ(rec[42], '0');
  EXPECT_EQ(field(rec, 43, 13), "1.2.3 101.004");
  EXPECT_EQ(rec[56], 0);
  EXPECT_EQ(rec[57], ';');
  EXPECT_EQ(rec[58], 0);

  // B: no row, ATU not installed, tune running, fields too wide are cut,
  // 120 W model, two alarms (the last one counts), a version cut at 14.
  w->freqHz = 7100000;
  w->modeWorkIdx = 2;
  w->attenuator = 3;
  w->antennaIdx = 2;
  w->ampStandby = 1;
  w->tuneEnabled = 0x80;
  w->tuneState = 1;
  w->swr = 123.456f;
  w->fwdPowerW = 1234.5f;
  w->inPowerW = 0;
  w->temp1C = 105.25f;
  w->powerModel = '1';
  w->ampVoltageAdc = 255;  // 63.8 V
  w->currentRaw = 8192;    // 28.1 A
  w->bankIdx = 12;
  snprintf(w->version, sizeof w->version, "%s", "1.10.22");
  w->ampFwVersion.set("123.456");
  AddErrore(w.w, ALARM_HI_SWR);
  AddErrore(w.w, ALARM_MICRO_RESET);
  CreaBufferDiStato(w.w, rec);
  EXPECT_EQ(field(rec, 0, 42), std::string("----2321N1123.461234.5000.00105.63.828.112"));
  EXPECT_EQ(rec[42], ALARM_MICRO_RESET + 1);
  EXPECT_EQ(field(rec, 43, 14), "1.10.22 123.45");
  EXPECT_EQ(rec[57], ';');

  // C: interface 0 and a tuner in line give '0' and 'T'.
  w->modeWorkIdx = 0;
  w->tuneEnabled = 0;
  w->atuBypass = 0;
  CreaBufferDiStato(w.w, rec);
  EXPECT_EQ(rec[4], '0');
  EXPECT_EQ(rec[8], 'T');
}

TEST(Meters, SwrScalePositions) {
  const struct {
    float swr, pos;
  } cases[] = {{0, 0},     {0.5f, 0}, {1.0f, 0}, {1.25f, 5.5f}, {1.5f, 11}, {2.5f, 25},
               {9.5f, 49}, {10, 50},  {55, 55},  {100, 60},     {150, 60},  {NAN, 0}};
  for (const auto& c : cases) EXPECT_NEAR(CalcolaSWR(c.swr), c.pos, 1e-4) << c.swr;
}

TEST(Meters, PowerTexts) {
  TestWorks w;
  const struct {
    int units;
    float watts;
    const char* text;
  } cases[] = {{1, 0, "---dBm"},  {1, 0.0005f, "---dBm"}, {1, 0.001f, "0.0dBm"}, {1, 1, "30.0dBm"}, {1, 100, "50.0dBm"},
               {1, -2, "---dBm"}, {0, 0, "0.0W"},         {0, 47.54f, "47.5W"},  {0, 120, "120.0W"}};
  for (const auto& c : cases) {
    w->powerUnits = c.units;
    char text[32];
    PowerText(w.w, c.watts, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.watts;
  }
}

TEST(Meters, PeakHoldsDecaysThenFollowsTwoToOne) {
  TestWorks w;
  CalcolaPwrPeak(w.w, 50);
  EXPECT_EQ(w->fwdPeakValue, 50);
  EXPECT_EQ(w->fwdPeakHoldMs, 3000);
  // A lower reading during the hold changes nothing.
  CalcolaPwrPeak(w.w, 20);
  EXPECT_EQ(w->fwdPeakValue, 50);
  // 75 passes of 40 ms: the hold runs out, one decrement of 1.0 every second pass.
  for (int i = 0; i < 75; i++) MonitorTimers(w.w, 40);
  EXPECT_EQ(w->fwdPeakHoldMs, 0);
  EXPECT_FLOAT_EQ(w->fwdPeakValue, 13.0f);
  MonitorTimers(w.w, 40);  // no decay without a hold
  EXPECT_FLOAT_EQ(w->fwdPeakValue, 13.0f);
  CalcolaPwrPeak(w.w, 10);
  EXPECT_FLOAT_EQ(w->fwdPeakValue, 12.0f);
  // The right meter keeps its own peak.
  EXPECT_EQ(w->auxPeakValue, 0);
  CalcolaPwrPeak2(w.w, 4);
  EXPECT_EQ(w->auxPeakValue, 4);
  EXPECT_EQ(w->auxPeakHoldMs, 3000);

  // "Peak_media" -1 would divide by zero: the peak takes the reading.
  fattoremedia = -1;
  CalcolaPwrPeak(w.w, 9);
  EXPECT_FLOAT_EQ(w->fwdPeakValue, 9.0f);
  fattoremedia = 2;
}

TEST(MonitorTimersTest, CommunicationHoldOffAndTemperatureLogCadence) {
  Sandbox box;
  TestWorks w;
  w->commAlarmTimer = 100;
  MonitorTimers(w.w, 60);
  EXPECT_EQ(w->commAlarmTimer, 40);
  MonitorTimers(w.w, 60);
  EXPECT_EQ(w->commAlarmTimer, 0);

  w->logTempEnabled = 1;
  w->logTempActive = 1;
  for (int i = 0; i < 124; i++) MonitorTimers(w.w, 40);
  EXPECT_DOUBLE_EQ(w->logTempElapsedMs, 4960);
  EXPECT_FALSE(box.exists("/opt/set/LOGtemp.txt"));
  MonitorTimers(w.w, 40);
  EXPECT_DOUBLE_EQ(w->logTempElapsedMs, 0);
  EXPECT_TRUE(box.exists("/opt/set/LOGtemp.txt"));
}

// A frame on an off-screen buffer, with fonts and the pictures of the build.
struct Frame : ::testing::Test {
  Sandbox box;
  TestWorks w;
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  std::string oldDir;
  static int64_t fakeNow;
  static int64_t clock() { return fakeNow; }

  void SetUp() override {
    char* cwd = getcwd(nullptr, 0);
    oldDir = cwd;
    free(cwd);
    ASSERT_EQ(chdir(ZEM_BINARY_DIR "/assets"), 0);
    TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24, 0);
    TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22, 1);
    TTFLoad("/opt/fonts/PTS75F_W.ttf", 24, 4);
    TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14, 6);
    TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20, 8);
    w->fb = fb;
    w->alarmsMuted = 0;
    w->lanInfoBusy = 1;  // no network-information thread from these tests
    w->followedBand = 0;
    w->modeWorkIdx = 0;
    fakeNow = 1000000;
    monitorSetClock(clock);
    InitGrid();
    InitMenuPexa(w.w);
    monitorReset(w.w);
  }
  void TearDown() override {
    monitorSetClock(nullptr);
    textRunsSetCache(true);
    pagesSetBarCache(true);
    fbFreeOffscreen(fb);
    EXPECT_EQ(chdir(oldDir.c_str()), 0);
  }
  const uint8_t* px(int x, int y) const { return fb->screen + y * fb->lineLength + x * 4; }
  bool isColour(int x, int y, int r, int g, int b) const {
    const uint8_t* p = px(x, y);
    return p[2] == r && p[1] == g && p[0] == b;
  }
  // Some pixel within d of (x, y) has the colour.
  bool near(int x, int y, int d, int r, int g, int b) const {
    for (int yy = y - d; yy <= y + d; yy++)
      for (int xx = x - d; xx <= x + d; xx++)
        if (isColour(xx, yy, r, g, b)) return true;
    return false;
  }
  // Whether any pixel of the box is dark (text ink in black).
  bool inkIn(int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++)
        if (px(x, y)[0] < 80 && px(x, y)[1] < 80 && px(x, y)[2] < 80) return true;
    return false;
  }
  void whiteBackground() {
    fbPictureChanged(fb);
    memset(fb->background, 0xFF, fb->size);
    w->imageName.set("none");
  }
};
int64_t Frame::fakeNow = 0;

// my_temp runs at most once a second (by the loop's clock), the reading is
// kept between, and the frame lock is free while it runs.
TEST_F(Frame, MyTempOnceASecondOutsideTheFrameLock) {
  const std::string runs = box.path("/run/my_temp.runs");
  auto script = [&](const char* temp, const char* extra) {
    box.writeFile("/bin/my_temp",
                  "#!/bin/sh\necho run >> '" + runs + "'\n" + extra + "echo " + temp + "\necho \"temp=47.2'C\"\n");
  };
  auto count = [&] {
    const std::string t = box.readFile("/run/my_temp.runs");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  };
  script("41.0", "");
  for (int pass = 0; pass < 25; pass++) {
    ASSERT_TRUE(MonitorFrame(w.w, true));
    fakeNow += 39;  // 25 passes within a second
  }
  EXPECT_EQ(count(), 1);
  EXPECT_FLOAT_EQ(w->cpuTempC, 41.0f);
  script("42.0", "");
  fakeNow += 30;
  MonitorFrame(w.w, true);
  EXPECT_EQ(count(), 2);
  EXPECT_FLOAT_EQ(w->cpuTempC, 42.0f);

  // While it runs, another thread takes the frame lock (the closing screen
  // of the stop needs it).
  const std::string mark = box.path("/run/my_temp.running");
  script("43.0", ("echo > '" + mark + "'\nsleep 1\n").c_str());
  fakeNow += 1000;
  std::thread pass([&] { MonitorFrame(w.w, true); });
  EXPECT_TRUE(waitFor([&] { return box.exists("/run/my_temp.running"); }, 10000));
  bool locked = false;
  for (int i = 0; i < 100 && !locked; i++) {
    locked = fbLock().try_lock();
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (locked) fbLock().unlock();
  pass.join();
  EXPECT_TRUE(locked) << "the frame lock was held while my_temp ran";
  EXPECT_FLOAT_EQ(w->cpuTempC, 43.0f);
}

TEST_F(Frame, ScreenSaverStartsAfterSixtyIdleMinutesAndAKeyRestartsTheCount) {
  w->saveScreenIdx = 4;
  fakeNow += 59 * 60000 + 59000;
  MonitorFrame(w.w, false);
  EXPECT_EQ(w->screenSaverOn, 0);
  // A key (a new stamp) just before the hour starts the count again.
  w->lastKeyTime = w->lastKeyTime.load() + 5;
  MonitorFrame(w.w, false);
  fakeNow += 1000;
  MonitorFrame(w.w, false);
  EXPECT_EQ(w->screenSaverOn, 0);
  fakeNow += 59 * 60000;
  MonitorFrame(w.w, false);
  EXPECT_EQ(w->screenSaverOn, 0);
  fakeNow += 60000;
  MonitorFrame(w.w, false);
  EXPECT_EQ(w->screenSaverOn, 1);
  EXPECT_EQ(w->imageName.get(), "start");
}

TEST_F(Frame, FrequencyFollowingPausesWhileTheAmplifierTransmits) {
  w->modeWorkIdx = 2;
  w->lastFreqHz = 7000000;
  w->freqHz = 7000000;
  w->catFreqHz = 14070000;
  w->rxAntenna = 1;
  w->ampStatus1 = 0x01;
  MonitorFrame(w.w, false);
  std::vector<int> cmds = drain(w.w);
  EXPECT_EQ(w->lastFreqHz, 7000000);
  EXPECT_FALSE(has(cmds, 9));
  EXPECT_TRUE(has(cmds, 21));  // the receive antenna goes off on this route anyway
  EXPECT_EQ(w->rxAntenna, 0);

  w->ampStatus1 = 0;
  w->fineTune = 1;
  MonitorFrame(w.w, false);
  cmds = drain(w.w);
  EXPECT_EQ(w->lastFreqHz, 14070000);
  EXPECT_TRUE(has(cmds, 9));
  EXPECT_EQ(w->fineTune, 0);

  // Interface 0 follows the amplifier's own measurement and sends it nothing back.
  w->modeWorkIdx = 0;
  w->sensorFreqHz = 3600000;
  MonitorFrame(w.w, false);
  cmds = drain(w.w);
  EXPECT_EQ(w->freqHz, 3600000);
  EXPECT_EQ(w->lastFreqHz, 3600000);
  EXPECT_FALSE(has(cmds, 9));

  // A forced pass (new bank) without a new frequency.
  w->followedBand = -1;
  MonitorFrame(w.w, false);
  EXPECT_NE(w->followedBand, -1);
}

TEST(TuneOnTransmit, ReceiveAntennaFollowsOnlyWhileNobodyTransmits) {
  TestWorks w;
  w->rxAntenna = 0;
  w->ampStatus1 = 0x01;  // the amplifier transmits
  SuperviseTuneOnTransmit(w.w, 0, 1);
  EXPECT_EQ(w->rxAntenna, 0);
  w->ampStatus1 = 0;
  SuperviseTuneOnTransmit(w.w, 1, 1);  // the transceiver transmits
  EXPECT_EQ(w->rxAntenna, 0);
  w->txTestFlags = 0x10;  // the transmit test switched it off
  SuperviseTuneOnTransmit(w.w, 0, 1);
  EXPECT_EQ(w->rxAntenna, 0);
  EXPECT_TRUE(drain(w.w).empty());
  w->txTestFlags = 0;
  SuperviseTuneOnTransmit(w.w, 0, 1);
  EXPECT_EQ(w->rxAntenna, 1);
  EXPECT_EQ(drain(w.w), std::vector<int>{21});
}

TEST(TuneOnTransmit, CasesOfOnePass) {
  const struct {
    const char* name;
    int tx;
    byte flags;
    byte txTest;
    int delay;
    bool queueBusy;
    byte wantFlags;
    int wantDelay;
    bool tuneStarted;
  } cases[] = {
      {"a: carrier starts a tune", 1, 0x00, 0, 0, false, 0x02, 0, true},
      {"a: waits for the delay", 1, 0x00, 0, 3, false, 0x00, 2, false},
      {"a: not during the transmit test", 1, 0x00, 0x01, 0, false, 0x00, 0, false},
      {"a: not while one is requested", 1, 0x02, 0, 0, false, 0x02, 0, false},
      {"d: queue empty, carrier gone: ask for receive", 0, 0x10, 0, 0, false, 0x30, 0, false},
      {"d: queue busy: wait", 0, 0x10, 0, 0, true, 0x10, 0, false},
      {"d: carrier back before the answer", 1, 0x10, 0, 0, false, 0x10, 0, false},
      {"none: nothing asked, no carrier", 0, 0x00, 0, 0, false, 0x00, 0, false},
  };
  for (const auto& c : cases) {
    TestWorks w;
    w->autoTuneMode = 1;
    w->tuneFlags = c.flags;
    w->txTestFlags = c.txTest;
    w->tuneStartDelay = c.delay;
    if (c.queueBusy) IncPNTIn_CMDLinear(1, w.w);
    monitorReset(w.w);
    SuperviseTuneOnTransmit(w.w, c.tx, 0);
    EXPECT_EQ(w->tuneFlags, c.wantFlags) << c.name;
    EXPECT_EQ(w->tuneStartDelay, c.wantDelay) << c.name;
    EXPECT_EQ(has(drain(w.w), 18), c.tuneStarted) << c.name;
    EXPECT_EQ(w->trxTransmitting, c.tx) << c.name;
  }
}

TEST(TuneOnTransmit, EndOfTuneCountsElevenPassesAndTheReceiveAnswerTimesOut) {
  for (int tx : {1, 0}) {
    TestWorks w;
    w->autoTuneMode = 1;
    w->tuneFlags = 0x1A;
    monitorReset(w.w);
    int passes = 0;
    while ((w->tuneFlags.load() & 0x08) && passes < 100) {
      SuperviseTuneOnTransmit(w.w, tx, 0);
      passes++;
    }
    EXPECT_EQ(passes, 13) << tx;
    EXPECT_EQ(w->tuneFlags, 0) << tx;
    // Without the carrier the counters start again for the next tune.
    EXPECT_EQ(monitorTuneCnt() == 0, tx == 0) << tx;
  }

  TestWorks w;
  SetTuneSleep([](int32_t) {});
  w->alarmsMuted = 0;
  w->autoTuneMode = 1;
  w->tuneFlags = 0x50;
  monitorReset(w.w);
  for (int i = 0; i < 31; i++) SuperviseTuneOnTransmit(w.w, 0, 0);
  EXPECT_EQ(w->tuneFlags, 0x50);
  EXPECT_EQ(w->alarmCount, 0);
  SuperviseTuneOnTransmit(w.w, 0, 0);
  SetTuneSleep(nullptr);
  EXPECT_EQ(w->tuneFlags, 0x04);  // the ended tune's own mark stays
  EXPECT_EQ(w->alarmCount, 1);
  EXPECT_EQ(w->alarmCodes[0], ALARM_TUNE_ZEM_ABORT);
}

TEST_F(Frame, NeedlesAndLabelsByPixels) {
  whiteBackground();
  w->viewType = 1;
  w->pwrPeakEnabled = 1;
  w->fwdPowerW = 30;  // half scale: the needle stands upright
  w->fwdPeakW = 60;   // full scale
  w->reflPowerW = 0;  // the right needle at its zero, 0.24 x 3.1417 left of upright
  MonitorFrame(w.w, false);

  // Live needle from (210, 260) to (209, 75), red and three pixels wide.
  EXPECT_TRUE(near(210, 200, 1, 255, 0, 0));
  EXPECT_TRUE(near(209, 80, 1, 255, 0, 0));
  EXPECT_FALSE(near(209, 70, 2, 255, 0, 0));
  // Peak needle at full scale ends at (357, 125), black.
  EXPECT_TRUE(near(356, 126, 1, 0, 0, 0));
  EXPECT_TRUE(near(283, 192, 1, 0, 0, 0));
  // Right needle at 0 W ends at (442, 125); its peak, also at 0, lies on it in black.
  EXPECT_TRUE(near(443, 126, 1, 0, 0, 0));
  EXPECT_FALSE(near(443, 126, 1, 255, 0, 0));
  // Texts: FORWARD and REFLECTED on their baselines, the frequency absent at 0 Hz.
  EXPECT_TRUE(inkIn(155, 143, 250, 161));
  EXPECT_TRUE(inkIn(535, 143, 650, 161));
  EXPECT_FALSE(inkIn(155, 161, 175, 180));
  // Soft-key bar of page 0: grey cell, orange marks under keys 1 and 6, frames.
  EXPECT_TRUE(isColour(5, 470, 40, 40, 40));
  EXPECT_TRUE(isColour(10, 478, 250, 150, 0));
  EXPECT_TRUE(isColour(700, 479, 250, 150, 0));
  EXPECT_TRUE(isColour(200, 479, 40, 40, 40));
  EXPECT_TRUE(isColour(130, 450, 120, 120, 120));
  EXPECT_TRUE(isColour(60, 420, 120, 120, 120));
  // The peak needle's angle is kept for the next pass.
  EXPECT_NEAR(w->fwdPeakNeedle, -0.24 * 3.141692653, 1e-5);
}

TEST_F(Frame, GridLabelsAreTheLevelsAndOffsetsOfTheLines) {
  const struct {
    int refLevel, refPos, pointDiv, spanHz;
    const char* left[11];
    const char* bottom[17];
  } cases[] = {
      {-30,
       10,
       10,
       160000,
       {"-30", "-40", "-50", "-60", "-70", "-80", "-90", "-100", "-110", "-120", "-130"},
       {"-80", "-70", "-60", "-50", "-40", "-30", "-20", "-10", "0", "+10", "+20", "+30", "+40", "+50", "+60", "+70",
        "+80"}},
      {0,
       6,
       5,
       40000,
       {"20", "15", "10", "5", "0", "-5", "-10", "-15", "-20", "-25", "-30"},
       {"-20", "-10", "0", "+10", "+20", "+30", "+40", "+50", "+60", "+70", "+80", "+90", "+100", "+110", "+120",
        "+130", "+140"}},
  };
  for (int i = 0; i < 854; i++) w->serSpectrum[i] = -1000.0f;  // the trace lies on the bottom line
  w->sensorFreqHz = 0;
  w->freqHz = 0;
  std::vector<uint8_t> expected(fb->size);
  for (const auto& c : cases) {
    w->refLevelPlot = c.refLevel;
    w->refPosPlot = c.refPos;
    w->pointDivPlot = c.pointDiv;
    w->plotSpanHz = c.spanHz;
    memset(fb->back, 0, fb->size);
    putString(8, bound_left - 35, b_top - r_y, "dBm", 180, 180, 180, fb);
    for (int i = 0; i <= 10; i++) putString(6, bound_left - 35, b_top + i * r_y, c.left[i], 180, 180, 180, fb);
    for (int i = 0; i <= 16; i++) {
      const int x = bound_left + i * r_x;
      putString(6, strcmp(c.bottom[i], "0") == 0 ? x : x - 10, b_bottom + 13, c.bottom[i], 180, 180, 180, fb);
    }
    memcpy(expected.data(), fb->back, fb->size);
    memset(fb->back, 0, fb->size);
    DrawGrid(w.w);
    // Outside the lines' box only the labels are drawn.
    for (int y = 0; y < fb->height; y++)
      for (int x = 0; x < fb->width; x++) {
        if (x >= bound_left && x <= bound_right && y >= b_top && y <= b_bottom) continue;
        const size_t o = static_cast<size_t>(y) * fb->lineLength + static_cast<size_t>(x) * 4;
        ASSERT_EQ(memcmp(&expected[o], fb->back + o, 4), 0) << "level " << c.refLevel << " at " << x << "," << y;
      }
  }
}

TEST_F(Frame, KeptTextOverANewPictureOrOverWhatWasDrawnFirst) {
  // The pixels the text leaves alone: drawn on black and on white, unchanged.
  std::vector<bool> untouched(fb->size / 4);
  {
    Framebuffer* p[2] = {fbMakeOffscreen(800, 480, 32), fbMakeOffscreen(800, 480, 32)};
    memset(p[1]->back, 0xFF, p[1]->size);
    for (Framebuffer* q : p) putString(8, 100, 100, "Kept text", 255, 255, 255, q);
    for (size_t i = 0; i < untouched.size(); i++)
      untouched[i] =
          memcmp(p[0]->back + 4 * i, "\0\0\0\0", 4) == 0 && memcmp(p[1]->back + 4 * i, "\xff\xff\xff\xff", 4) == 0;
    for (Framebuffer* q : p) fbFreeOffscreen(q);
  }
  // Pass by pass: a line drawn under the text first (pass 6), a new picture
  // (pass 8), a line drawn first again (pass 11), and a picture that differs
  // only where the text leaves the pixels alone (pass 13); each frame as
  // drawn afresh.
  std::vector<std::vector<uint8_t>> frames[2];
  for (int cached = 0; cached < 2; cached++) {
    textRunsSetCache(cached == 1);
    fbPictureChanged(fb);
    memset(fb->background, 0x50, fb->size);
    for (int pass = 0; pass < 16; pass++) {
      if (pass == 8) {
        fbPictureChanged(fb);
        for (unsigned i = 0; i < fb->size; i += 4) fb->background[i] = static_cast<uint8_t>(i / 4 % 251);
      }
      if (pass == 13) {
        fbPictureChanged(fb);
        for (size_t i = 0; i < untouched.size(); i++)
          if (untouched[i]) fb->background[4 * i + 1] ^= 0x3C;
      }
      fbSetBack(fb);
      if (pass == 6 || pass == 11) DrawLine(90, 85, 220, 100, 250, 0, 0, fb, 0);
      putStringRun(8, 100, 100, "Kept text", 255, 255, 255, fb);
      fbRealize(fb);
      frames[cached].emplace_back(fb->screen, fb->screen + fb->size);
    }
  }
  for (size_t pass = 0; pass < frames[0].size(); pass++)
    EXPECT_TRUE(frames[0][pass] == frames[1][pass]) << "pass " << pass;
}

// A text past a side of the buffer runs on into the next or the last row,
// as putString draws it; kept texts must do the same, pass after pass.
TEST_F(Frame, KeptTextPastASideOfTheBufferRunsOnAsDrawn) {
  const struct {
    int x, y;
    const char* text;
  } places[] = {{725, 298, "Remote"}, {780, 200, "past the right side"}, {-6, 100, "Wide"}, {300, 150, "inside"}};
  fbPictureChanged(fb);
  for (unsigned i = 0; i < fb->size; i++) fb->background[i] = static_cast<uint8_t>(i % 251);
  std::vector<std::vector<uint8_t>> frames[2];
  for (int cached = 0; cached < 2; cached++) {
    textRunsSetCache(cached == 1);
    for (int pass = 0; pass < 8; pass++) {
      fbSetBack(fb);
      for (const auto& p : places) putStringRun(8, p.x, p.y, p.text, 250, 20, 20, fb);
      fbRealize(fb);
      frames[cached].emplace_back(fb->screen, fb->screen + fb->size);
    }
  }
  for (size_t pass = 0; pass < frames[0].size(); pass++)
    EXPECT_TRUE(frames[0][pass] == frames[1][pass]) << "pass " << pass;
  // "Remote" runs on into the first columns of the rows below it.
  bool ranOn = false;
  for (int y = 280; y < 300; y++)
    for (int x = 0; x < 4; x++) ranOn = ranOn || memcmp(px(x, y), fb->background + y * fb->lineLength + x * 4, 4) != 0;
  EXPECT_TRUE(ranOn);
}

TEST_F(Frame, KeptBarOverANewPictureOrOverWhatWasDrawnFirst) {
  std::vector<std::vector<uint8_t>> frames[2];
  for (int cached = 0; cached < 2; cached++) {
    pagesSetBarCache(cached == 1);
    textRunsSetCache(cached == 1);
    for (int pass = 0; pass < 12; pass++) {
      if (pass == 0 || pass == 6) {
        // The gaps between the cells show the picture.
        fbPictureChanged(fb);
        for (unsigned i = 0; i < fb->size; i++) fb->background[i] = static_cast<uint8_t>(pass == 0 ? 0x50 : i % 253);
      }
      SetBackLeavingBar(fb);
      if (pass == 4 || pass == 9) DrawLine(100, 410, 300, 479, 0, 250, 0, fb, 0);
      LoadButtons(w.w, SerParams{});
      fbRealize(fb);
      frames[cached].emplace_back(fb->screen, fb->screen + fb->size);
      // Another screen composed over the bar between passes.
      if (pass == 2 || pass == 7) DrawHorizontalLine(0, 450, 800, 33, 66, 99, fb, 0);
    }
  }
  for (size_t pass = 0; pass < frames[0].size(); pass++)
    EXPECT_TRUE(frames[0][pass] == frames[1][pass]) << "pass " << pass;
}

TEST_F(Frame, CachedRunsAndBarGiveTheSamePixelsAsDrawingAfresh) {
  struct State {
    int view, page, units;
    float fwd, refl;
    int freq;
    bool alarm;
  } states[] = {{1, 0, 0, 47.5f, 2.4f, 14070000, false}, {2, 0, 0, 47.5f, 2.4f, 14070000, false},
                {2, 0, 1, 12.0f, 0.5f, 7100000, true},   {3, 3, 0, 12.0f, 0.5f, 7100000, true},
                {4, 0, 0, 0, 0, 14070000, false},        {1, 2, 0, 30, 1, 14070000, false}};
  for (int i = 0; i < 854; i++) w->serSpectrum[i] = -100.0f + 40.0f * std::sin(i / 20.0f);
  std::vector<uint8_t> cached(fb->size);
  for (const State& s : states) {
    w->viewType = s.view;
    w->page = s.page;
    w->powerUnits = s.units;
    w->fwdPowerW = s.fwd;
    w->fwdPeakW = s.fwd;
    w->reflPowerW = s.refl;
    w->sensorFreqHz = s.freq;
    if (s.alarm) AddErrore(w.w, ALARM_HI_SWR);
    SetWorkImg(w.w);
    // The clock line changes each second: both frames must show the same one.
    bool compared = false;
    for (int attempt = 0; attempt < 5 && !compared; attempt++) {
      textRunsSetCache(true);
      pagesSetBarCache(true);
      for (int pass = 0; pass < 6; pass++) MonitorFrame(w.w, false);  // long enough to paste kept texts
      const std::string shown = w->dateTimeText.get();
      memcpy(cached.data(), fb->screen, fb->size);
      textRunsSetCache(false);
      pagesSetBarCache(false);
      MonitorFrame(w.w, false);
      if (w->dateTimeText.get() != shown) continue;
      EXPECT_EQ(memcmp(cached.data(), fb->screen, fb->size), 0) << "view " << s.view << " page " << s.page;
      compared = true;
    }
    EXPECT_TRUE(compared);
  }
}

// The pass copies only the tiles it or the pass before drew over (set-up and
// screen); the screen after every pass must be the one of whole copies:
// needles that move, an alarm that comes and goes, texts of another view
// left where this pass draws nothing, a line and a text another screen drew
// between passes (only the pass before knows them), a new picture.
TEST_F(Frame, PartialCopiesShowWhatWholeCopiesShowPassByPass) {
  monitorSetWallClock([] { return int64_t{1797000000}; });
  for (int i = 0; i < 854; i++) w->serSpectrum[i] = -100.0f + 40.0f * std::sin(i / 20.0f);
  w->pwrPeakEnabled = 0;  // peaks would carry over from one run to the next
  constexpr int kPasses = 24;
  std::vector<std::vector<uint8_t>> frames[2];
  for (int partial = 0; partial < 2; partial++) {
    fbSetPartialCopies(partial == 1);
    textRunsSetCache(true);
    pagesSetBarCache(true);
    DeleteErrore(w.w, ALARM_HI_SWR);
    monitorReset(w.w);
    w->viewType = 1;
    SetWorkImg(w.w);
    MonitorFrame(w.w, false);  // the status line's first pass differs from run to run
    for (int pass = 0; pass < kPasses; pass++) {
      w->fwdPowerW = pass < 5 ? 47.5f : pass < 9 ? 12.0f : 30.0f;
      w->fwdPeakW = w->fwdPowerW.load();
      w->reflPowerW = pass < 5 ? 2.4f : 0.5f;
      if (pass == 7) AddErrore(w.w, ALARM_HI_SWR);
      if (pass == 10) DeleteErrore(w.w, ALARM_HI_SWR);
      if (pass == 12) w->viewType = 2;  // REFLECTED gives way to SWR
      if (pass == 18) {
        w->viewType = 4;  // the spectrum picture
        SetWorkImg(w.w);
      }
      if (pass == 21) {
        w->viewType = 1;
        SetWorkImg(w.w);
      }
      MonitorFrame(w.w, false);
      ASSERT_EQ(memcmp(fb->screen, fb->back, fb->size), 0) << "pass " << pass;
      frames[partial].emplace_back(fb->screen, fb->screen + fb->size);
      if (partial == 1 && pass == 2) {
        EXPECT_NE(fb->keptId, 0u) << "the steady bar is kept";
      }
      if (pass == 3 || pass == 14 || pass == 22) {
        // Another screen composed over this one between passes: over the
        // meters, or over the soft-key bar that the next pass would keep.
        FrameGuard frame(fbLock());
        if (pass == 3) {
          DrawLine(20, 425, 700, 475, 0, 250, 0, fb, 0);
          putString(8, 200, 465, "over the bar", 250, 250, 0, fb);
        } else {
          DrawLine(300, 120, 500, 200, 0, 250, 0, fb, 0);
          putString(8, 320, 240, "over the meters", 250, 250, 0, fb);
        }
        fbRealize(fb);
        ASSERT_EQ(memcmp(fb->screen, fb->back, fb->size), 0) << "pass " << pass;
      }
    }
  }
  fbSetPartialCopies(true);
  monitorSetWallClock(nullptr);
  ASSERT_EQ(frames[0].size(), frames[1].size());
  for (size_t pass = 0; pass < frames[0].size(); pass++) {
    size_t at = 0;
    while (at < fb->size && frames[0][pass][at] == frames[1][pass][at]) at++;
    EXPECT_EQ(at, fb->size) << "pass " << pass << ": pixel " << at / 4 % 800 << "," << at / 4 / 800;
  }
  // The passes drew what they are compared by.
  EXPECT_FALSE(frames[0][11] == frames[0][13]);
  EXPECT_FALSE(frames[0][8] == frames[0][11]);
}

// The parts a steady pass leaves in place (status line, status rows, meters,
// TX box, alarm boxes): every input of theirs changed one at a time, and
// what else comes over them (a page, the status page, the notice and debug
// lines, a screen composed between passes, a new picture, the screen saver).
// Each pass with partial copies shows what the same pass shows with whole
// copies, which draw every part afresh; and the last pass of each step (a
// step that changes only what is not shown: every pass) finds in place the
// parts it names.
TEST_F(Frame, PartsLeftInPlaceShowWhatDrawingAfreshShowsPassByPass) {
  static int64_t wall = 0;
  monitorSetWallClock([] { return wall; });
  for (int i = 0; i < 854; i++) w->serSpectrum[i] = -100.0f + 40.0f * std::sin(i / 20.0f);
  w->antennaTab[0] = band("40m", 7000000, 7300000);
  w->antennaTab[1] = band("20m", 14000000, 14350000);
  w->antennaTabRows = 2;
  constexpr unsigned kLine = 1u << PART_STATUS_LINE, kBoxes = 1u << PART_STATUS_BOXES,
                     kReadings = 1u << PART_STATUS_READINGS, kMeters = 1u << PART_METERS, kTx = 1u << PART_TX_BOX,
                     kAlarms = 1u << PART_ALARMS;
  constexpr unsigned kMain = kLine | kBoxes | kReadings | kMeters;
  const struct Step {
    const char* what;
    void (*change)(Works*);
    unsigned inPlace;        // parts found in place by the step's last pass
    bool drawnOver = false;  // another screen draws over the parts after the step's first pass
    bool sameLook = false;   // the step ends showing what the one before showed
    bool atOnce = false;     // the parts are in place from the step's first pass
  } steps[] = {
      {"steady", [](Works*) {}, kMain},
      {"interface", [](Works* w) { w->modeWorkIdx = 2; }, kMain},
      {"coax both ways", [](Works* w) { w->ampStatus0 = 1; }, kMain},
      {"band", [](Works* w) { w->catFreqHz = 14070000; }, kMain},
      {"standby", [](Works* w) { w->ampStandby = 1; }, kMain},
      {"attenuator",
       [](Works* w) {
         w->ampStandby = 0;
         w->attenuator = 2;
       },
       kMain},
      {"antenna", [](Works* w) { w->antennaIdx = 2; }, kMain},
      {"ATU bypassed", [](Works* w) { w->atuBypass = 1; }, kMain},
      {"remote", [](Works* w) { w->remoteMode = 1; }, kMain},
      {"remote error", [](Works* w) { w->remoteError = 1; }, kMain},
      {"board temperature", [](Works* w) { w->temp1C = 41.5f; }, kMain},
      {"heat sink temperature", [](Works* w) { w->temp2C = 39.0f; }, kMain},
      {"processor temperature", [](Works* w) { w->cpuTempC = 47.3f; }, kMain},
      {"Fahrenheit", [](Works* w) { w->tempMode = 1; }, kMain},
      {"supply", [](Works* w) { w->panelData[3] = 200; }, kMain},
      {"current", [](Works* w) { w->currentRaw = 2100.0f; }, kMain},
      {"a bad supply sample", [](Works* w) { w->panelData[3] = 255; }, kMain},
      {"a temperature in digits not shown", [](Works* w) { w->temp1C = 41.5001f; }, kMain, false, true, true},
      {"forward power", [](Works* w) { w->fwdPowerW = 47.5f; }, kMain},
      {"forward power in digits not shown", [](Works* w) { w->fwdPowerW = 47.5001f; }, kMain, false, true, true},
      {"reflected power", [](Works* w) { w->reflPowerW = 2.4f; }, kMain},
      {"dBm", [](Works* w) { w->powerUnits = 1; }, kMain},
      {"peak needles",
       [](Works* w) {
         w->pwrPeakEnabled = 1;
         w->fwdPeakW = 51.0f;
       },
       kMain},
      {"SWR view",
       [](Works* w) {
         w->viewType = 2;
         w->swr = 1.8f;
         w->reloadImage = 1;
       },
       kMain},
      {"SWR", [](Works* w) { w->swr = 2.5f; }, kMain},
      {"input power view",
       [](Works* w) {
         w->viewType = 3;
         w->inPowerW = 3.1f;
         w->reloadImage = 1;
       },
       kMain},
      {"LAN address", [](Works* w) { w->lanText.set("10.0.0.7"); }, kMain},
      {"software update", [](Works* w) { w->lanState = 1; }, kMain},
      {"unit name", [](Works* w) { w->unitName.set("ZEM 2"); }, kMain},
      {"a second of the clock", [](Works*) { wall++; }, kMain},
      {"transmitting", [](Works* w) { w->ampStatus1 = 1; }, kMain | kTx},
      {"an alarm", [](Works* w) { AddErrore(w, ALARM_HI_SWR); }, kMain | kTx | kAlarms},
      {"a notice under the rows", [](Works* w) { w->uiNotice = 0x40; }, kMain | kTx | kAlarms},
      // The debug lines, drawn first, cross the needles near their pivots.
      {"debug lines", [](Works* w) { w->debugMode = 1; }, (kMain & ~kMeters) | kTx | kAlarms},
      {"all clear",
       [](Works* w) {
         w->debugMode = 0;
         w->uiNotice = 0;
         w->ampStatus1 = 0;
         DeleteErrore(w, ALARM_HI_SWR);
       },
       kMain},
      {"menu page", [](Works* w) { w->page = 1; }, kLine | kMeters},
      {"main page", [](Works* w) { w->page = 0; }, kMain},
      {"status page over the rows", [](Works* w) { w->overlayFlags = 1; }, kLine},
      {"status page closed",
       [](Works* w) {
         w->overlayFlags = 0;
         w->reloadImage = 1;
       },
       kMain},
      {"a screen between passes", [](Works*) {}, kMain, true, true},
      {"the picture again", [](Works* w) { w->reloadImage = 1; }, kMain, false, true},
      {"screen saver",
       [](Works* w) {
         w->saveScreenIdx = 0;
         fakeNow += 6 * 60000;
       },
       0},
      {"a key ends it",
       [](Works* w) {
         w->overlayFlags = 0;
         SetWorkImg(w);
         w->screenSaverOn = 0;
         w->lastKeyTime = w->lastKeyTime.load() + 1;
       },
       kMain},
  };
  constexpr int kPasses = 3;
  std::vector<std::vector<uint8_t>> frames[2];
  for (int partial = 0; partial < 2; partial++) {
    fbSetPartialCopies(partial == 1);
    textRunsSetCache(true);
    pagesSetBarCache(true);
    // The same start for both runs.
    wall = 1797000000;
    fakeNow = 1000000;
    DeleteErrore(w.w, ALARM_HI_SWR);
    while (TakeCMDLinear(w.w) >= 0) {
    }
    w->modeWorkIdx = 0;
    w->sensorFreqHz = 7100000;
    w->catFreqHz = 7100000;
    w->freqHz = 0;
    w->lastFreqHz = 0;
    w->followedBand = 0;
    w->ampStatus0 = 0;
    w->ampStatus1 = 0;
    w->ampStandby = 0;
    w->attenuator = 0;
    w->antennaIdx = 0;
    w->atuBypass = 0;
    w->remoteMode = 0;
    w->remoteError = 0;
    w->temp1C = 25.2f;
    w->temp2C = 25.0f;
    w->cpuTempC = 45.1f;
    w->tempMode = 0;
    w->panelData[3] = 80;
    w->currentRaw = 100.0f;
    w->fwdPowerW = 0;
    w->reflPowerW = 0;
    w->powerUnits = 0;
    w->pwrPeakEnabled = 0;
    w->fwdPeakW = 0;
    w->fwdPeakNeedle = 0;
    w->peakNeedle = 0;
    w->swr = 1.0f;
    w->inPowerW = 0;
    w->lanText.set("LAN sandbox");
    w->lanState = 0;
    w->unitName.set("ZEM LUM");
    w->uiNotice = 0;
    w->debugMode = 0;
    w->page = 0;
    w->overlayFlags = 0;
    w->saveScreenIdx = 4;
    w->screenSaverOn = 0;
    w->lastKeyTime = 0;
    w->viewType = 1;
    monitorReset(w.w);
    SetWorkImg(w.w);
    MonitorFrame(w.w, false);
    for (const Step& step : steps) {
      step.change(w.w);
      for (int pass = 0; pass < kPasses; pass++) {
        MonitorFrame(w.w, false);
        ASSERT_EQ(memcmp(fb->screen, fb->back, fb->size), 0) << step.what << ", pass " << pass;
        frames[partial].emplace_back(fb->screen, fb->screen + fb->size);
        if ((pass == kPasses - 1 || step.atOnce) && partial == 1) {
          unsigned inPlace = 0;
          for (int part = 0; part < FB_PARTS; part++)
            if (fb->parts[part].held) inPlace |= 1u << part;
          EXPECT_EQ(inPlace, step.inPlace) << step.what << ", pass " << pass;
        }
        if (pass == 0 && step.drawnOver) {
          FrameGuard frame(fbLock());
          DrawLine(20, 150, 700, 320, 0, 250, 0, fb, 0);
          putString(8, 200, 300, "over the rows", 250, 250, 0, fb);
          fbRealize(fb);
        }
      }
    }
  }
  fbSetPartialCopies(true);
  monitorSetWallClock(nullptr);
  ASSERT_EQ(frames[0].size(), frames[1].size());
  for (size_t i = 0; i < frames[0].size(); i++) {
    size_t at = 0;
    while (at < fb->size && frames[0][i][at] == frames[1][i][at]) at++;
    EXPECT_EQ(at, fb->size) << steps[i / kPasses].what << ", pass " << i % kPasses << ": pixel " << at / 4 % 800 << ","
                            << at / 4 / 800;
  }
  // Each step changed what the panel shows (the steps are told apart).
  for (size_t k = 1; k < sizeof steps / sizeof steps[0]; k++) {
    if (steps[k].sameLook) continue;
    EXPECT_FALSE(frames[0][k * kPasses + kPasses - 1] == frames[0][(k - 1) * kPasses + kPasses - 1]) << steps[k].what;
  }
}
}  // namespace

namespace {
TEST(CpuTemperatures, ReadFromMyTempAndTheLoopStopsWithoutIt) {
  Sandbox box;
  TestWorks w;
  ASSERT_TRUE(ReadCPUTemp(w.w));
  EXPECT_FLOAT_EQ(w->cpuTempC, 45.1f);
  EXPECT_FLOAT_EQ(w->gpuTempC, 47.2f);

  const std::string script = commandText(Cmd::MyTemp);
  setProfileCommand(Cmd::MyTemp, box.path("/bin/no_such_my_temp"));
  EXPECT_FALSE(ReadCPUTemp(w.w));
  // The loop asks for the orderly stop with status 1 instead of running on.
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  w->fb = fb;
  w->lanInfoBusy = 1;
  w->timerPeriodUs = 1000;
  LogCapture log;
  timer(w.w);
  EXPECT_EQ(monitorExitStatus(), 1);
  EXPECT_TRUE(log.contains(LogLevel::Err, "cannot run my_temp, the controller stops"));
  EXPECT_TRUE(log.contains(LogLevel::Info, "Timer operations end\n"));
  setProfileCommand(Cmd::MyTemp, script);
  fbFreeOffscreen(fb);
}

TEST(Clock, DateTimeTextOncePerSecond) {
  TestWorks w;
  monitorReset(w.w);
  ReadDataOra(w.w);
  const std::string t = w->dateTimeText.get();
  ASSERT_EQ(t.size(), 19u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
}
}  // namespace
