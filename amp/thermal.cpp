// Temperature, fan and protection control. Everything here runs on the
// amplifier link thread after each status reply; the settings menu sets
// fanModeChanged and the monitor loop the processor temperatures, both polled.
#include "amp/thermal.h"

#include <cmath>

#include "config/calibration.h"
#include "platform/platform.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
// Link states used here.
constexpr int CMD_AT11 = 16;     // both input pads in
constexpr int CMD_MP0 = 17;      // protection mode off
constexpr int CMD_MP1 = 18;      // protection mode on
constexpr int CMD_AB0 = 19;      // bypass off
constexpr int CMD_AB1 = 20;      // bypass on
constexpr int CMD_FAN = 23;      // amplifier fan from fanPercent
constexpr int CMD_FAN_CPU = 41;  // fan from cpuFanWanted

// The curve that fanMode selects; any value other than 1 or 2 is the normal one.
const FanPoint* curveOf(Works* w, int mode, int* rows) {
  switch (mode) {
    case 1:
      *rows = w->fanCurveSSBRows.load();
      return w->fanCurveSSB;
    case 2:
      *rows = w->fanCurveDIGRows.load();
      return w->fanCurveDIG;
    default:
      *rows = w->fanCurveRows.load();
      return w->fanCurve;
  }
}

int clampRows(int rows) { return rows < 0 ? 0 : rows > FAN_CURVE_MAX ? FAN_CURVE_MAX : rows; }
}  // namespace

// The board and heat-sink thermistors: 10 kOhm at 25 C.
const float K_T_R[K_T_R_ROWS][2] = {
    {-40, 347.808f}, {-35, 248.591f}, {-30, 179.973f}, {-25, 131.832f}, {-20, 97.679f}, {-15, 73.119f}, {-10, 55.301f},
    {-5, 42.257f},   {0, 32.582f},    {5, 25.324f},    {10, 19.847f},   {15, 15.679f},  {20, 12.478f},  {25, 10.000f},
    {30, 8.068f},    {35, 6.552f},    {40, 5.353f},    {45, 4.399f},    {50, 3.635f},   {55, 3.020f},   {60, 2.521f},
    {65, 2.115f},    {70, 1.783f},    {75, 1.510f},    {80, 1.284f},    {85, 1.096f},   {90, 0.939f},   {95, 0.808f},
    {100, 0.698f},   {105, 0.605f},   {110, 0.527f},   {115, 0.460f},   {120, 0.403f},  {125, 0.354f},
};

float CalcolaTemp(int raw) {
  // The thermistor is the upper leg of a divider with 10 kOhm on a 12-bit
  // converter. Full scale means an open thermistor: infinite resistance, cold.
  if (raw == 4095) return -10.0f;
  const double r = raw * 10.0 / (4095 - raw);
  double t = 101.0;  // no pair below r: hotter than the table
  for (int i = 0; i < K_T_R_ROWS; ++i) {
    if (K_T_R[i][1] < r) {
      if (i == 0) {
        t = -40.0;
      } else {
        const double t0 = K_T_R[i - 1][0], r0 = K_T_R[i - 1][1];
        const double t1 = K_T_R[i][0], r1 = K_T_R[i][1];
        t = (t1 - t0) / (r1 - r0) * (r - r0) + t0;
      }
      break;
    }
  }
  if (t < -10.0) return -10.0f;
  if (t > 100.0) return 101.0f;
  return static_cast<float>(t);
}

void GestTemperatureFunction(Works* w, int alarmCode, int afterCode, int warnCode, float t, float limit) {
  if (w->alarmsMuted.load() & 1) return;
  const float band = limit - static_cast<float>(w->isteresi1.load());
  if (t > limit) {
    if (ExistError(w, alarmCode)) return;
    DeleteErrore(w, warnCode);
    DeleteErrore(w, afterCode);
    AddErrore(w, alarmCode);
    AttivaDisattivaProtezione(w, 1);
    if (w->logTempEnabled.load() == 1) {
      LogTempFunction(w, 1);
      w->logTempActive = 0;
    }
    IncPNTIn_CMDLinear(CMD_AB0, w);
    diag("!!!!  TEMP ALLARM: %02.02f (%i)\n", static_cast<double>(t), alarmCode);
  } else if (t < band) {
    if (ExistError(w, alarmCode)) {
      DeleteErrore(w, alarmCode);
      IncPNTIn_CMDLinear(CMD_AB1, w);
      AddErrore(w, afterCode);
      diag("!!!! END TEMPERATURE ERROR (%i)\n", alarmCode);
    }
    if (ExistError(w, warnCode)) {
      DeleteErrore(w, warnCode);
      diag("!!!! WARNING: Warning Temperatura Rientrato!! (%i)\n", warnCode);
    }
  } else if (!ExistError(w, alarmCode) && !ExistError(w, warnCode)) {
    AddErrore(w, warnCode);
    diag("!!!! WARNING: Quasi in Temperatura!! (%i)\n", warnCode);
  }
}

void AttivaDisattivaProtezione(Works* w, int on) {
  if (on == 1) {
    IncPNTIn_CMDLinear(CMD_MP1, w);
    IncPNTIn_CMDLinear(CMD_AT11, w);
    diag("PROTEZIONE ON -------------\n");
  } else {
    IncPNTIn_CMDLinear(CMD_MP0, w);
    diag("PROTEZIONE OFF -------------\n");
  }
}

float SearchTemperatureFromVentola(Works* w, int percent) {
  const int rows = clampRows(w->fanCurveRows.load());
  for (int i = 0; i < rows; ++i)
    if (w->fanCurve[i].percent == percent) return w->fanCurve[i].tempC;
  return 0.0f;
}

void searchPercentVentola(Works* w) {
  const float t1 = w->temp1C.load(), t2 = w->temp2C.load();
  const float t = t1 > t2 ? t1 : t2;
  int rows = 0;
  const FanPoint* curve = curveOf(w, w->fanMode.load(), &rows);
  rows = clampRows(rows);

  if (w->initDone.load() == 0 || w->fanCmdPending.load() != 0) return;

  // An empty curve has no percentage to offer: leave the fan where it is.
  if (rows > 0) {
    int pct = curve[0].percent;
    bool matched = false;
    for (int i = 0; i + 1 < rows; ++i) {
      if (curve[i].tempC <= t && t < curve[i + 1].tempC) {
        pct = curve[i].percent;
        matched = true;
        break;
      }
    }
    if (!matched && t >= curve[rows - 1].tempC) pct = curve[rows - 1].percent;
    w->fanPercent = pct;

    const int set = w->fanPercentSet.load();
    const bool modeChanged = w->fanModeChanged.load() != 0;
    if (pct != set || modeChanged) {
      const float from = SearchTemperatureFromVentola(w, set);
      const bool faster = set < pct;
      const bool cooled = t < from - static_cast<float>(w->isteresi2.load());
      // Only a command that made it into the ring counts as decided, else the
      // pending flag would never be cleared and the fan never decided again.
      if ((faster || cooled || modeChanged) && IncPNTIn_CMDLinear(CMD_FAN, w)) {
        w->fanCmdPending = 1;
        w->fanPercentSet = pct;
        if (pct == 0) w->cpuFanSet = 0;
        diag("--->1 VENTOLA: %d (%02.02f°C)\n", pct, static_cast<double>(t));
        w->fanModeChanged = 0;
      }
    }
  }

  if (w->fanPercentSet.load() == 0) {
    const float c = w->cpuTempC.load(), g = w->gpuTempC.load();
    const float f = c > g ? c : g;
    const int limit = w->cpuFanTemp.load();
    const int wanted = f >= static_cast<float>(limit) ? w->cpuFanPercent.load() : 0;
    w->cpuFanWanted = wanted;
    const int cpuSet = w->cpuFanSet.load();
    if (wanted != cpuSet && (wanted > cpuSet || f < static_cast<float>(limit - w->isteresi2.load()))) {
      if (IncPNTIn_CMDLinear(CMD_FAN_CPU, w)) {
        w->cpuFanSet = wanted;
        diag("--->2 VENTOLA CPU: %d (%02.02f°C)\n", wanted, static_cast<double>(f));
      }
    }
  }
}
