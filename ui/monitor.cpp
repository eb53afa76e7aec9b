// The monitor loop (`timer` thread): composes every frame, follows the
// transceiver's frequency, supervises tune-on-transmit, keeps the peak meters,
// runs the screen saver and hands the status record to the remote client.
// Its state between passes is local to this file and touched by that thread
// only (tests call the pass functions directly, with no timer thread running).
#include "ui/monitor.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "amp/autotune.h"
#include "amp/link.h"
#include "config/calibration.h"
#include "config/tablefile.h"
#include "display/framebuffer.h"
#include "display/image.h"
#include "display/text.h"
#include "platform/notify.h"
#include "platform/platform.h"
#include "remote/websocket.h"
#include "state/alarms.h"
#include "state/hooks.h"
#include "state/queue.h"
#include "ui/following.h"
#include "ui/pages.h"
#include "ui/plot.h"

namespace {
constexpr double K_PI = 3.141692653;        // the meters' own constant, not pi
constexpr double K_QUARTER = 1.5708463265;  // nor this pi/2
constexpr int LEFT_X = 210, RIGHT_X = 590, PIVOT_Y = 260;

struct SwrPoint {
  float swr;
  float pos;
};
const SwrPoint CONV_SWR[12] = {{1.0f, 0},  {1.5f, 11}, {2.0f, 20}, {3.0f, 30}, {4.0f, 36},  {5.0f, 40},
                               {6.0f, 43}, {7.0f, 45}, {8.0f, 47}, {9.0f, 48}, {10.0f, 50}, {100.0f, 60}};

// The power text of PowerText for the given units.
void powerText(int units, float p, char* out, int size);

// Between passes; the monitor thread alone.
struct LoopState {
  int cnt = 0;
  int mark = 0;
  int64_t seenKeyTime = 0;
  int64_t idleSinceMs = 0;
  int64_t seenLanTime = 0;
  int64_t lanMarkMs = 0;
  int64_t lastSecond = -1;
  // When my_temp is next due (monitor clock).
  int64_t tempsDueMs = INT64_MIN;
  bool started = false;
  SerParams params{};
};
LoopState gLoop;
std::atomic<MonitorClock> gClock{nullptr};
std::atomic<MonitorWallClock> gWallClock{nullptr};
std::atomic<int> gExitStatus{0};

int64_t nowMs() {
  MonitorClock c = gClock.load();
  return c ? c() : monoMs();
}

// The fields of the transceiver parameter block the loop follows: the shown
// frequency, the transmit flag and the receive-antenna wish.
int32_t trxFreq(const SerParams& p) { return static_cast<int32_t>(p.freqHz); }
int trxTransmit(const SerParams& p) { return p.txOn; }
int trxRxAntenna(const SerParams& p, Works*) { return p.rxAnt; }

bool ampTransmits(Works* w) { return (w->ampStatus1.load() & 0x01) != 0; }

// A count-down that another thread may reload meanwhile: never below 0, and
// a reload between the read and the write is not lost.
void countDown(std::atomic<int>& v, int by) {
  int cur = v.load();
  while (cur > 0 && !v.compare_exchange_weak(cur, std::max(0, cur - by))) {
  }
}

// A needle as drawn: pivot, end and the red of its colour.
struct NeedleLine {
  int cx, cy, x, y;
  unsigned r;
};

NeedleLine needleLine(int cx, int cy, float theta, unsigned r) {
  const double t = theta;
  const int x = static_cast<int>(cx - 200 * std::sin(t) + 15 * std::cos(t + K_QUARTER));
  const int y = static_cast<int>(cy - 200 * std::cos(t) + 15 * std::sin(t + K_QUARTER));
  return {cx, cy, x, y, r};
}

void drawNeedle(Framebuffer* fb, const NeedleLine& n) {
  DrawLine(n.cx, n.cy, n.x, n.y, n.r, 0, 0, fb, 0);
  DrawLine(n.cx - 1, n.cy, n.x, n.y, n.r, 0, 0, fb, 0);
  DrawLine(n.cx + 1, n.cy, n.x, n.y, n.r, 0, 0, fb, 0);
}

void updatePeak(std::atomic<float>& value, std::atomic<int>& hold, float x) {
  if (x > value.load()) {
    value = x;
    hold = TimerPeakSec.load();
  } else if (hold.load() <= 0) {
    // A weight below 0 ("Peak_media" -1) would divide by zero.
    const int fm = std::max(0, fattoremedia.load());
    value = (static_cast<float>(fm) * value.load() + x) / static_cast<float>(fm + 1);
  }
}

void decayPeak(std::atomic<float>& value, std::atomic<int>& hold, std::atomic<int>& ticks, int dtMs) {
  if (hold.load() <= 0) return;
  hold = hold.load() - dtMs;
  if (ticks.load() < PeakDecrementTime.load()) {
    ticks = ticks.load() + 1;
  } else {
    value = std::max(0.0f, value.load() - PeakDecrement.load());
    ticks = 0;
  }
}

// The meters' inputs of a pass: the needles' angles (kept in works whether
// drawn or not), the right meter's view and reading, the forward power, the
// units and the frequency.
struct MeterInputs {
  bool peak;
  int view;  // 2 SWR, 3 PWR IN, else REFLECTED
  float fwd, right;
  float fwdAngle, fwdPeakAngle, rightAngle, rightPeakAngle;
  int units;  // powers in dBm
  FreqLabel freq;
  bool freqShown;

  PartKey key() const {
    PartKey k;
    k.add(peak).add(view).add(fwd).add(right).add(fwdAngle).add(rightAngle);
    if (peak) k.add(fwdPeakAngle).add(rightPeakAngle);
    k.add(units).add(freqShown);
    if (freqShown) k.add(&freq, sizeof freq);
    return k;
  }
};

MeterInputs meterInputs(Works* w) {
  MeterInputs m{};
  const bool big = w->powerModel.load() == '1';
  m.peak = w->pwrPeakEnabled.load() == 1;
  const int nFwd = number_ofStep_meter_FWD.load();
  m.fwd = w->fwdPowerW.load();
  m.units = w->powerUnits.load();

  w->fwdNeedle = NeedleAngle(std::min(m.fwd, big ? 120.0f : 60.0f), nFwd);
  m.fwdAngle = w->fwdNeedle.load();
  if (m.peak) {
    if (w->fwdPeakNeedle.load() == 0)
      w->fwdPeakValue = w->fwdPeakW.load();
    else
      CalcolaPwrPeak(w, w->fwdPeakW.load());
    w->fwdPeakNeedle = NeedleAngle(w->fwdPeakValue.load(), nFwd);
    m.fwdPeakAngle = w->fwdPeakNeedle.load();
  }

  float scale = 0;
  int n = 60;
  m.view = w->viewType.load();
  switch (m.view) {
    case 2:
      m.right = std::clamp(w->swr.load(), 0.0f, 100.0f);
      scale = CalcolaSWR(m.right);
      n = number_ofStep_meter_SWR.load();
      break;
    case 3:
      m.right = w->inPowerW.load();
      scale = std::min(m.right, 60.0f);
      n = number_ofStep_meter_PW.load();
      break;
    default:
      m.view = 1;
      m.right = w->reflPowerW.load();
      scale = std::min(m.right, 60.0f);
      n = number_ofStep_meter_REFL.load();
      break;
  }
  if (m.peak) {
    if (w->peakNeedle.load() == 0)
      w->auxPeakValue = scale;
    else
      CalcolaPwrPeak2(w, scale);
    w->peakNeedle = NeedleAngle(w->auxPeakValue.load(), n);
    m.rightPeakAngle = w->peakNeedle.load();
  }
  w->auxNeedle = NeedleAngle(scale, n);
  m.rightAngle = w->auxNeedle.load();
  m.freqShown = FreqLabelOf(w, &m.freq);
  return m;
}

// What the meters show, in drawing order: the left needles, the right
// meter's caption and value, its needles, the frequency, the forward
// caption and value (slot 8, black, but the frequency). Its bytes are the
// part's key: a reading that changes in digits not shown, or a needle that
// moves less than a pixel, leaves the meters in place.
struct MeterLook {
  NeedleLine needles[4];  // left live, left peak, right live, right peak
  int count[2];           // needles of the left and of the right meter
  const char* caption;
  int captionX, valueX;
  char value[40];
  char forward[40];
  bool freqShown;
  FreqLabel freq;

  PartKey key() const {
    PartKey k;
    for (int m = 0; m < 2; m++) {
      k.add(count[m]);
      for (int i = 0; i < count[m]; i++) k.add(&needles[2 * m + i], sizeof needles[0]);
    }
    k.add(caption).add(captionX).add(value).add(valueX).add(forward).add(freqShown);
    if (freqShown) k.add(&freq, sizeof freq);
    return k;
  }
};

MeterLook meterLook(const MeterInputs& in) {
  MeterLook m{};
  m.needles[0] = needleLine(LEFT_X, PIVOT_Y, in.fwdAngle, 255);
  m.needles[2] = needleLine(RIGHT_X, PIVOT_Y, in.rightAngle, 255);
  m.count[0] = m.count[1] = 1;
  if (in.peak) {
    m.needles[1] = needleLine(LEFT_X, PIVOT_Y, in.fwdPeakAngle, 0);
    m.needles[3] = needleLine(RIGHT_X, PIVOT_Y, in.rightPeakAngle, 0);
    m.count[0] = m.count[1] = 2;
  }
  if (in.view == 2) {
    m.caption = "SWR";
    m.captionX = 570;
    snprintf(m.value, sizeof m.value, "%02.01f", static_cast<double>(in.right));
    m.valueX = 580;
  } else if (in.view == 3) {
    m.caption = "PWR IN";
    m.captionX = 560;
    powerText(in.units, in.right, m.value, sizeof m.value);
    m.valueX = 570;
  } else {
    m.caption = "REFLECTED";
    m.captionX = 535;
    powerText(in.units, in.right, m.value, sizeof m.value);
    m.valueX = 565;
  }
  powerText(in.units, in.fwd, m.forward, sizeof m.forward);
  m.freqShown = in.freqShown;
  m.freq = in.freq;
  return m;
}

PartLook<MeterLook> gMeterLook;  // the monitor loop, under the frame lock

// The meters are a part of the pass: needles that did not move under texts
// that did not change are left in place.
void drawMeters(Works* w) {
  Framebuffer* fb = w->fb;
  const MeterInputs in = meterInputs(w);
  const MeterLook& m = gMeterLook.of(in.key(), [&in] { return meterLook(in); });
  if (PartInPlace(fb, PART_METERS, m.key())) return;
  for (int i = 0; i < m.count[0]; i++) drawNeedle(fb, m.needles[i]);
  putStringRun(8, m.captionX, 160, m.caption, 0, 0, 0, fb);
  putStringRun(8, m.valueX, 180, m.value, 0, 0, 0, fb);
  for (int i = 0; i < m.count[1]; i++) drawNeedle(fb, m.needles[2 + i]);
  if (m.freqShown) DrawFreqLabel(fb, m.freq);
  putStringRun(8, 155, 160, "FORWARD", 0, 0, 0, fb);
  putStringRun(8, 180, 180, m.forward, 0, 0, 0, fb);
  PartDrawn(fb, PART_METERS);
}

void followFrequency(Works* w) {
  const int mode = w->modeWorkIdx.load();
  if (mode == 1) {
    upHooks.getParameters(w, &gLoop.params);
    if (!ampTransmits(w)) w->freqHz = trxFreq(gLoop.params);
  } else if (mode >= 2 && mode <= 4) {  // the CAT followers: FT-817, CI-V, Kenwood-style
    if (w->rxAntenna.load() > 0) {
      w->rxAntenna = 0;
      IncPNTIn_CMDLinear(21, w);
    }
    w->freqHz = w->catFreqHz.load();
  } else if (mode == 0) {
    w->freqHz = w->sensorFreqHz.load();
    if (w->rxAntenna.load() > 0) {
      w->rxAntenna = 0;
      IncPNTIn_CMDLinear(21, w);
    }
  }

  if (!ampTransmits(w) && (w->freqHz.load() != w->lastFreqHz.load() || w->followedBand.load() == -1)) {
    if (mode != 0) IncPNTIn_CMDLinear(9, w);
    FollowFrequencyChange(w);
    w->lastFreqHz = w->freqHz.load();
    w->fineTune = 0;
  }
}

}  // namespace

void SuperviseTuneOnTransmit(Works* w, int trxTx, int wanted) {
  w->trxTransmitting = trxTx == 1 ? 1 : 0;
  if (!ampTransmits(w) && wanted != w->rxAntenna.load() && w->tuneState.load() != 1 && w->trxTransmitting.load() == 0 &&
      (w->txTestFlags.load() & 0x30) == 0) {
    w->rxAntenna = wanted;
    IncPNTIn_CMDLinear(21, w);
  }
  if ((w->autoTuneMode.load() & 0x01) == 0) return;

  const bool tx = w->trxTransmitting.load() != 0;
  const byte f = w->tuneFlags.load();
  int& cnt = gLoop.cnt;
  int& mark = gLoop.mark;
  if (tx && (f & 0x12) == 0) {
    if (w->txTestFlags.load() == 0 && w->tuneStartDelay.load() == 0) {
      StartAutotune(w);
      w->tuneFlags.fetch_or(0x02);
      cnt = mark = 0;
    } else {
      countDown(w->tuneStartDelay, 1);
    }
  } else if (f & 0x08) {
    if (mark + 10 < cnt) {
      w->tuneFlags.fetch_and(static_cast<byte>(~0x1A));
      if (!tx) cnt = mark = 0;
    } else {
      if (mark == 0) mark = cnt;
      cnt++;
    }
  } else if (f & 0x10) {
    if (!tx && (f & 0x40) == 0) {
      if (QueueEmptyCMDLinear(w)) {
        w->tuneFlags.fetch_or(0x20);
        cnt = mark = 0;
      }
    } else if (!tx) {
      if (cnt < 31) {
        cnt++;
      } else {
        EscAutoTune(w, 0);
        AddErrore(w, ALARM_TUNE_ZEM_ABORT);
        w->tuneFlags.fetch_and(static_cast<byte>(~0x50));
      }
    } else if ((f & 0x40) == 0) {
      cnt = mark = 0;
    }
  }
}

namespace {

// The name file's line end is kept with the name; on screen it would be a
// box glyph after the name.
std::string unitNameText(Works* w) {
  std::string name = w->unitName.get();
  name.erase(std::find_if(name.begin(), name.end(), [](char c) { return c == '\n' || c == '\r'; }), name.end());
  return name;
}

// A part of the pass: between the clock's seconds it is left in place.
void statusLine(Works* w) {
  Framebuffer* fb = w->fb;
  char text[160] = "";
  const bool status = w->overlayFlags.load() != 1;
  if (status) {
    const std::string lan = w->lanText.get();
    const std::string when = w->dateTimeText.get();
    if (w->lanState.load() != 0)
      snprintf(text, sizeof text, "SW UPDATE   %s %s", lan.c_str(), when.c_str());
    else
      snprintf(text, sizeof text, "%s %s", lan.c_str(), when.c_str());
  }
  const std::string name = unitNameText(w);
  PartKey key;
  key.add(status).add(text).add(name.c_str());
  if (PartInPlace(fb, PART_STATUS_LINE, key)) return;
  if (status) putStringRun(6, 780 - getStringSpace(6, text), 17, text, 255, 255, 255, fb);
  if (!name.empty()) putStringRun(6, 25, 17, name.c_str(), 255, 255, 255, fb);
  PartDrawn(fb, PART_STATUS_LINE);
}

void putField(uint8_t* rec, int at, int width, const char* text) {
  const size_t n = std::min(strlen(text), static_cast<size_t>(width));
  std::memcpy(rec + at, text, n);
  // Every format fills its width; a short text would leave blanks.
  for (size_t i = n; i < static_cast<size_t>(width); i++) rec[at + i] = ' ';
}

template <class T>
void putNumber(uint8_t* rec, int at, int width, const char* fmt, T v) {
  char text[64];
  snprintf(text, sizeof text, fmt, v);
  putField(rec, at, width, text);
}
}  // namespace

float NeedleAngle(float v, int n) {
  // A full scale of 0 (settings not read) draws as 1.
  const double full = n > 0 ? n : 1;
  return static_cast<float>((0.24 - v * 0.48 / full) * K_PI);
}

float CalcolaSWR(float x) {
  if (!(x >= CONV_SWR[0].swr)) return 0;
  if (x >= CONV_SWR[11].swr) return 60;
  for (int i = 1; i < 12; i++) {
    if (CONV_SWR[i].swr > x) {
      const SwrPoint& a = CONV_SWR[i - 1];
      const SwrPoint& b = CONV_SWR[i];
      return a.pos + (b.pos - a.pos) * (x - a.swr) / (b.swr - a.swr);
    }
  }
  return 60;
}

void CalcolaPwrPeak(Works* w, float x) { updatePeak(w->fwdPeakValue, w->fwdPeakHoldMs, x); }
void CalcolaPwrPeak2(Works* w, float x) { updatePeak(w->auxPeakValue, w->auxPeakHoldMs, x); }

float ConvertW_to_dBm(float watts) { return static_cast<float>(10.0 * std::log10(watts * 1000.0)); }

void PowerText(Works* w, float p, char* out, int size) { powerText(w->powerUnits.load(), p, out, size); }

namespace {
void powerText(int units, float p, char* out, int size) {
  const size_t n = static_cast<size_t>(size);
  if (units == 0) {
    snprintf(out, n, "%02.01fW", static_cast<double>(p));
    return;
  }
  const float d = ConvertW_to_dBm(p);
  // log10 of 0 W is minus infinity, of a negative reading NaN: both below 1 mW.
  if (!(d >= 0))
    snprintf(out, n, "%s", "---dBm");
  else
    snprintf(out, n, "%02.01fdBm", static_cast<double>(d));
}
}  // namespace

void CreaBufferDiStato(Works* w, uint8_t* rec) {
  std::memset(rec, 0, STATUS_RECORD_LEN + 1);
  char name[8] = "----";
  {
    const int32_t f = w->freqHz.load();
    std::lock_guard<std::mutex> l(stationTablesMutex());
    const int rows = std::min(w->antennaTabRows.load(), ANTENNA_ROWS);
    for (int i = 0; i < rows; i++) {
      const AntennaRow& r = w->antennaTab[i];
      if (static_cast<int32_t>(r.fStartHz) <= f && f <= static_cast<int32_t>(r.fStopHz)) {
        snprintf(name, sizeof name, "%-4.4s", r.name);
        break;
      }
    }
  }
  putField(rec, 0, 4, name);
  const int mode = w->modeWorkIdx.load();
  rec[4] = mode >= 1 && mode < MODE_WORK_COUNT ? static_cast<uint8_t>('0' + mode) : '0';
  rec[5] = static_cast<uint8_t>('0' + w->attenuator.load());
  rec[6] = static_cast<uint8_t>('0' + w->antennaIdx.load());
  rec[7] = w->ampStandby.load() != 0 ? '1' : '0';
  rec[8] = (w->tuneEnabled.load() & 0x80) ? 'N' : w->atuBypass.load() != 0 ? 'B' : 'T';
  rec[9] = w->tuneState.load() != 0 ? '1' : '0';
  putNumber(rec, 10, 6, "%06.02f", static_cast<double>(w->swr.load()));
  putNumber(rec, 16, 6, "%06.2f", static_cast<double>(w->fwdPowerW.load()));
  putNumber(rec, 22, 6, "%06.02f", static_cast<double>(w->inPowerW.load()));
  putNumber(rec, 28, 4, "%04.01f", static_cast<double>(std::max(w->temp1C.load(), w->temp2C.load())));
  const double k = w->powerModel.load() == '1' ? 348 : 118;
  putNumber(rec, 32, 4, "%4.1f", w->ampVoltageAdc.load() * 3.3 * k / 255 / 18);
  putNumber(rec, 36, 4, "%04.01f", w->currentRaw.load() / 4096.0 * 14.05);
  putNumber(rec, 40, 2, "%02d", w->bankIdx.load());
  int codes[ALARM_CODES];
  const int n = GetAlarmList(w, codes);
  rec[42] = n < 1 ? '0' : static_cast<uint8_t>((codes[n - 1] + 1) % 256);
  char ver[64];
  snprintf(ver, sizeof ver, "%.7s %s", w->version, w->ampFwVersion.get().c_str());
  std::memcpy(rec + 43, ver, std::min(strlen(ver), static_cast<size_t>(14)));
  rec[57] = ';';
  rec[58] = 0;
}

namespace {
// Runs my_temp and takes its two lines; false when the command itself cannot
// start (the shell's 127 "not found" and 126 "not executable" included). A
// run that had to be ended (its deadline, or the stop) keeps the last
// reading; hung says it was its deadline.
bool readMyTemp(Works* w, bool* hung) {
  const RunResult r = runProfileCommand(Cmd::MyTemp, true);
  *hung = r.end == RunEnd::TimedOut;
  if (r.end == RunEnd::NotStarted || (r.end == RunEnd::Exited && (r.status == 127 || r.status == 126))) return false;
  if (r.end != RunEnd::Exited) return true;
  const std::string& out = r.out;
  size_t pos = 0;
  for (int line = 0; line < 2 && pos <= out.size(); line++) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string text = out.substr(pos, std::min<size_t>(end - pos, 31));
    if (line == 0)
      w->cpuTempC = static_cast<float>(atof(text.c_str()));
    else if (text.size() > 5)
      w->gpuTempC = static_cast<float>(atof(text.substr(5, 4).c_str()));
    pos = end + 1;
  }
  return true;
}

// The temperatures change slowly and the panel shows tenths of a degree:
// my_temp runs once a second, and the reading is kept between. One that
// hung is given half a minute before the next try, so the panel does not
// stall on it every second.
bool readTempsWhenDue(Works* w) {
  const int64_t now = nowMs();
  if (now < gLoop.tempsDueMs) return true;
  bool hung = false;
  const bool ok = readMyTemp(w, &hung);
  gLoop.tempsDueMs = now + (hung ? 30000 : 1000);
  return ok;
}
}  // namespace

bool ReadCPUTemp(Works* w) {
  bool hung = false;
  return readMyTemp(w, &hung);
}

void ReadDataOra(Works* w) {
  const MonitorWallClock wall = gWallClock.load();
  const time_t now = wall ? static_cast<time_t>(wall()) : time(nullptr);
  if (static_cast<int64_t>(now) == gLoop.lastSecond) return;
  gLoop.lastSecond = static_cast<int64_t>(now);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char text[80];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tmv);
  w->dateTimeText.set(text);
}

void monitorSetClock(MonitorClock clock) { gClock = clock; }
void monitorSetWallClock(MonitorWallClock clock) { gWallClock = clock; }

void monitorReset(Works* w) {
  gLoop = LoopState{};
  gLoop.started = true;
  gLoop.seenKeyTime = w->lastKeyTime.load();
  gLoop.idleSinceMs = nowMs();
  gLoop.seenLanTime = w->lanInfoTime.load();
  gLoop.lanMarkMs = nowMs();
}

int monitorTuneCnt() { return gLoop.cnt; }
int monitorTuneMark() { return gLoop.mark; }
int monitorExitStatus() { return gExitStatus.load(); }

bool MonitorFrame(Works* w, bool readTemps) {
  if (!gLoop.started) monitorReset(w);
  Framebuffer* fb = w->fb;
  // Before the frame lock: the closing screen of the stop needs that lock,
  // and no lock is held while a command runs.
  bool tempsOk = true;
  if (readTemps && w->screenSaverOn.load() == 0) tempsOk = readTempsWhenDue(w);
  FrameGuard frame(fbLock());
  SetBackLeavingBar(fb);

  if (w->threadFault.load() > 0) {
    char text[128];
    snprintf(text, sizeof text, "Error! %s", w->threadFaultText.get().c_str());
    putStringRun(8, 100, 400, text, 250, 250, 250, fb);
  } else if (w->threadFault.load() == -1) {
    w->page = 0;
    SetWorkImg(w);
    w->threadFault = 0;
  }

  // Idle and LAN times: any new value of the key or LAN stamp restarts the
  // count on the monotonic clock (the wall clock jumps at boot).
  const int64_t now = nowMs();
  const int64_t key = w->lastKeyTime.load();
  if (key != gLoop.seenKeyTime) {
    gLoop.seenKeyTime = key;
    gLoop.idleSinceMs = now;
  }
  const int idx = std::clamp(w->saveScreenIdx.load(), 0, 4);
  if ((now - gLoop.idleSinceMs) / 60000 >= SaveScreen[idx] && w->screenSaverOn.load() == 0) {
    w->screenSaverOn = 1;
    w->imageName.set("start");
    getPng(w, 1);
    fbSetBack(fb);
    const std::string name = unitNameText(w);
    if (!name.empty()) putStringRun(6, 25, 17, name.c_str(), 255, 255, 255, fb);
  }

  const int64_t lan = w->lanInfoTime.load();
  if (lan != gLoop.seenLanTime) {
    gLoop.seenLanTime = lan;
    gLoop.lanMarkMs = now;
  }
  if (w->lanInfoBusy.load() == 0 && (w->serviceFlags.load() & 0x08) == 0 && (now - gLoop.lanMarkMs) / 60000 >= 2) {
    // Marked at the start too: the thread sets its busy flag a moment later.
    gLoop.lanMarkMs = now;
    upHooks.StartThreadLANinfo(w);
  }

  followFrequency(w);
  if (w->modeWorkIdx.load() == 1) SuperviseTuneOnTransmit(w, trxTransmit(gLoop.params), trxRxAntenna(gLoop.params, w));

  if (w->screenSaverOn.load() == 0) {
    ReadDataOra(w);
    statusLine(w);
    if (w->reloadImage.load() == 1) {
      SetWorkImg(w);
      w->reloadImage = 0;
    }
    LoadButtons(w, gLoop.params);
    const int view = w->viewType.load();
    if (w->overlayFlags.load() == 0) {
      if (view <= 3)
        drawMeters(w);
      else if (view == 4 || view == 5)
        DrawGrid(w);
    }
  }

  if (w->remoteConnected.load() != 0) {
    uint8_t rec[STATUS_RECORD_LEN + 1];
    CreaBufferDiStato(w, rec);
    sendWebSockStatusFrame(w, rec, STATUS_RECORD_LEN);
  }
  fbRealize(fb);
  return tempsOk;
}

void MonitorTimers(Works* w, int dtMs) {
  countDown(w->commAlarmTimer, dtMs);
  decayPeak(w->fwdPeakValue, w->fwdPeakHoldMs, w->fwdPeakTicks, dtMs);
  decayPeak(w->auxPeakValue, w->auxPeakHoldMs, w->auxPeakTicks, dtMs);
  if (w->logTempEnabled.load() == 1 && w->logTempActive.load() == 1) {
    w->logTempElapsedMs = w->logTempElapsedMs.load() + dtMs;
    if (w->logTempElapsedMs.load() >= 5000) {
      LogTempFunction(w, 0);
      w->logTempElapsedMs = 0;
    }
  }
}

namespace {
// The service watchdog's last ping (monoMs, 0 before the first) and the link's
// turns then; touched by the one thread that pings.
std::atomic<int64_t> gPingMs{0};
std::atomic<uint32_t> gPingTurns{0};
std::atomic<bool> gLinkStallSaid{false};
}  // namespace

void ServiceKeepalive(Works* w) {
  const int64_t periodUs = notifyWatchdogUs();
  if (periodUs <= 0) return;
  const int64_t now = monoMs();
  const int64_t last = gPingMs.load();
  if (last != 0 && now - last < std::max<int64_t>(periodUs / 4000, 1)) return;
  // A link thread that no longer turns is as hung as the loop: no ping, and
  // the manager restarts the controller.
  const uint32_t turns = linearTurns.load(std::memory_order_relaxed);
  if (last != 0 && w->setup->enableLinear.load() == '1' && turns == gPingTurns.load()) {
    if (now - last >= periodUs / 2000 && !gLinkStallSaid.exchange(true))
      logErr("amplifier link thread stuck for %lld ms: no watchdog ping", static_cast<long long>(now - last));
    return;
  }
  gLinkStallSaid = false;
  notifySend("WATCHDOG=1");
  gPingMs = now;
  gPingTurns = turns;
}

void timer(Works* w) {
  // Named after its entry, so per-thread tools (top -H, /proc) tell it apart.
  pthread_setname_np(pthread_self(), "timer");
  gPingMs = 0;
  w->fwdPeakNeedle = 0;
  w->peakNeedle = 0;
  monitorReset(w);
  logInfo("Timer thread started");
  while (w->running.load() != 0) {
    const int64_t t0 = monoUs();
    if (!MonitorFrame(w, true)) {
      logErr("cannot run my_temp, the controller stops");
      gExitStatus = 1;
      // The controller ends with status 1, through the orderly stop.
      upHooks.requestStopWithStatus(1);
      break;
    }
    ServiceKeepalive(w);
    const uint32_t period = w->timerPeriodUs.load();
    std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint32_t>(period, 1000000)));
    MonitorTimers(w, static_cast<int>((monoUs() - t0) / 1000));
  }
  logInfo("Timer operations end\n");
}
