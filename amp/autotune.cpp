// Automatic antenna tuning: the three search programs stepped by TuneTask on the
// amplifier link thread, one step per status reply, and the start and end of a
// tune, which the key thread and the monitor loop call too. One recursive lock
// guards the tuning points and the program state, so an abort from the keys
// never interleaves with a step on the link thread.
#include "amp/autotune.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "amp/thermal.h"
#include "config/tunemem.h"
#include "platform/platform.h"
#include "state/alarms.h"
#include "state/hooks.h"
#include "state/queue.h"
#include "state/works.h"

TunePoint tuneParam;
TunePoint miglioretuneParam;
TunePoint vTuneParam[TUNE_HISTORY];
int cnttune = 0;
int cnttunefine = 0;

namespace {

std::recursive_mutex gTuneLock;
using Guard = std::lock_guard<std::recursive_mutex>;

void realSleep(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
TuneSleepFn gSleep = realSleep;

// The table row of the running table-driven search, resolved at its start, and
// how many of its start points (from point 0) are valid code pairs.
int gRow = -1;
int gRowPoints = 0;
// Samples recorded with network CL before the switch to LC.
int gClSamples = 0;
// The best point holds a setting (it is cleared at the start of a search).
bool gBestSet = false;

constexpr int CODE_MAX = 511;

// Tuner word network letters as the step lines show them.
std::string netLetters(uint32_t v) {
  std::string s;
  if (v & TUNE_BIT_CL) s += " B ";
  if (v & TUNE_BIT_LC) s += " A ";
  return s;
}

// The codes are 9 bits; a walk that would leave 0..511 stops at the edge
// instead of sending a code with its high bits cut off.
void setTuneC(Works* w, int c) {
  c = std::clamp(c, 0, CODE_MAX);
  w->tuneC = c;
  SetC(w, c);
}

void setTuneL(Works* w, int l) {
  l = std::clamp(l, 0, CODE_MAX);
  w->tuneL = l;
  SetI(w, l);
}

// Decrease by one while staying above 0, then send it.
void backOneC(Works* w) {
  int c = w->tuneC;
  if (c - 1 > 0) c -= 1;
  setTuneC(w, c);
}

void backOneL(Works* w) {
  int l = w->tuneL;
  if (l - 1 > 0) l -= 1;
  setTuneL(w, l);
}

void chooseNetwork(Works* w, uint32_t bit) {
  uint32_t v = w->tuneVal.load();
  v &= ~(TUNE_NET_BITS);
  w->tuneVal = v | bit;
}

bool validCode(int c) { return c >= 0 && c <= CODE_MAX; }

// The carrier the searches wait for: the ext-IO transceiver says when it sends;
// with the other interfaces only the amplifier's own transmit bit tells.
bool carrierOn(Works* w) {
  if (w->modeWorkIdx == 1) return w->trxTransmitting == 1;
  return (w->ampStatus1 & 1) != 0;
}

// Newest SWR above the previous one by more than margin.
bool worse(float margin) { return vTuneParam[0].swr > vTuneParam[1].swr + margin; }

void setPoint(Works* w, int k) {
  const CalRow& r = w->calRows[gRow];
  setTuneC(w, r.startC[k]);
  setTuneL(w, r.startL[k]);
}

bool pointValid(Works* w, int k) {
  if (k < 0 || k > 4) return false;
  const CalRow& r = w->calRows[gRow];
  return validCode(r.startC[k]) && validCode(r.startL[k]);
}

int rowStep(Works* w) {
  // A step of 0 would leave the walks standing on one code until the limit.
  return std::max(1, w->calRows[gRow].tuneStep);
}

// Measures the present point; false when the tune ended on it (target SWR).
bool measure(Works* w) { return TuneStep(w) == 0; }

// --- complete search -------------------------------------------------------

void stepComplete(Works* w, int st) {
  constexpr float M = 0.1f;
  switch (st) {
    case 0:
      w->tuneProgramState = 1;
      break;
    case 1:
      diag("tune ok......................\n ");
      Clr_vTuneParam(w);
      chooseNetwork(w, TUNE_BIT_CL);
      upHooks.LabelByPassPexa(w, "Off");
      setTuneC(w, tuneParam.C);
      setTuneL(w, tuneParam.L);
      cnttune = 0;
      w->tuneProgramState = 2;
      break;
    case 2:
      if (carrierOn(w)) {
        gSleep(3);
        w->tuneProgramState = 3;
      }
      break;
    case 3:
    case 10: {
      if (!measure(w)) return;
      int inc = st == 3 ? 4 : 2;
      bool climbed = false;
      if (!worse(M)) {
        diag("inc induttanza  %d\n ", inc);
        if (w->tuneL + inc <= 510) {
          setTuneL(w, w->tuneL + inc);
          climbed = true;
        }
      } else {
        diag("stato++\n ");
      }
      if (!climbed) {
        w->tuneProgramState = st + 1;
        cnttunefine = 0;
        backOneL(w);
      }
      break;
    }
    case 4:
      if (!measure(w)) return;
      if (!worse(M) && w->tuneL >= 1 && cnttunefine <= 7) {
        cnttunefine += 1;
        setTuneL(w, w->tuneL - 1);
      } else {
        w->tuneProgramState = 5;
        cnttunefine = 0;
        setTuneC(w, w->tuneC + 8);
      }
      break;
    case 5:
    case 8: {
      if (!measure(w)) return;
      bool climbed = false;
      if (!worse(M)) {
        diag(st == 5 ? "inc capacita B(dx) %d \n " : "inc capacita A(sx) %d \n ", 8);
        if (w->tuneC + 8 <= 510) {
          setTuneC(w, w->tuneC + 8);
          climbed = true;
        }
      } else {
        diag("stato c ++\n ");
      }
      if (!climbed) {
        w->tuneProgramState = st + 1;
        cnttunefine = 0;
        backOneC(w);
      }
      break;
    }
    case 6:
      if (!measure(w)) return;
      if (!worse(M) && w->tuneC >= 1 && cnttunefine <= 15) {
        cnttunefine += 1;
        setTuneC(w, w->tuneC - 1);
      } else {
        w->tuneProgramState = 7;
        cnttunefine = 0;
        chooseNetwork(w, TUNE_BIT_LC);
        setTuneC(w, 0);
      }
      break;
    case 7:
      if (!measure(w)) return;
      if (w->tuneC + 8 <= 510) setTuneC(w, w->tuneC + 8);
      w->tuneProgramState = 8;
      break;
    case 9: {
      if (!measure(w)) return;
      bool w9 = worse(M);
      if (!w9 && w->tuneC >= 1 && cnttunefine <= 15) {
        cnttunefine += 1;
        setTuneC(w, w->tuneC - 1);
      } else {
        w->tuneProgramState = 10;
        cnttunefine = 0;
        TuneEnd(w);
        if (!w9 && w->tuneL + 2 <= 510) setTuneL(w, w->tuneL + 2);
      }
      break;
    }
    case 11:
      if (!measure(w)) return;
      if (!worse(M) && w->tuneL >= 1 && cnttunefine <= 5) {
        cnttunefine += 1;
        setTuneL(w, w->tuneL - 1);
      } else {
        w->tuneProgramState = 12;
        TuneEnd(w);
      }
      break;
    case 12:
      w->tuneProgramState = 13;
      break;
    case 13:
      EscAutoTune(w, 1);
      break;
    default:
      break;
  }
}

// --- fine search -----------------------------------------------------------

// One sweep step of the fine search over C (or L) upwards or downwards; true
// when the sweep is done (the best point is restored then).
bool fineSweep(Works* w, bool isC, bool up) {
  TuneStepComplete(w);
  At<int>& count = isC ? w->tuneFineCountC : w->tuneFineCountL;
  int code = isC ? w->tuneC.load() : w->tuneL.load();
  int next = up ? code + 1 : code - 1;
  // The codes are 9 bits: 512 would send C or L 0, -1 is no code at all.
  if (validCode(next)) {
    if (isC)
      setTuneC(w, next);
    else
      setTuneL(w, next);
  } else {
    count = 0;
  }
  count = count - 1;
  return count < 0;
}

void stepFine(Works* w, int st) {
  switch (st) {
    case 200: {
      w->tuneProgramState = 201;
      Clr_vTuneParam_fast(w);
      // The comparison starts from the present setting: a best point left
      // from another tune (or none at all) must not win over what is there.
      miglioretuneParam = tuneParam;
      if (!(miglioretuneParam.swr > 0)) miglioretuneParam.swr = TUNE_NO_POINT_SWR;
      gBestSet = true;
      w->tuneFineCountC = 20;
      w->tuneFineCountL = 20;
      w->tuneVal = tuneParam.tuneVal;
      upHooks.LabelByPassPexa(w, "Off");
      setTuneC(w, tuneParam.C);
      setTuneL(w, tuneParam.L);
      break;
    }
    case 201:
      w->tuneProgramState = 202;
      gSleep(10);
      cnttune = 0;
      break;
    case 202:
      if (fineSweep(w, true, true)) {
        w->tuneFineCountC = 20;
        TuneEnd(w);
        setTuneC(w, w->tuneC);
        w->tuneProgramState = 203;
      }
      break;
    case 203:
      if (fineSweep(w, true, false)) {
        TuneEnd(w);
        setTuneC(w, w->tuneC);
        w->tuneFineCountC = 20;
        w->tuneFineCountL = 20;
        w->tuneProgramState = 204;
      }
      break;
    case 204:
      if (fineSweep(w, false, true)) {
        w->tuneFineCountL = 20;
        TuneEnd(w);
        setTuneL(w, w->tuneL);
        w->tuneProgramState = 205;
      }
      break;
    case 205:
      if (fineSweep(w, false, false)) {
        w->tuneProgramState = 206;
        TuneEnd(w);
        setTuneL(w, w->tuneL);
        setTuneC(w, w->tuneC);
      }
      break;
    case 206:
      w->tuneProgramState = 207;
      break;
    case 207:
      EscAutoTune(w, 1);
      break;
    default:
      break;
  }
}

// --- table-driven search ---------------------------------------------------

// States 453 and 455: walk the start points while they are valid.
void walkPoints(Works* w, int nextState) {
  if (!measure(w)) return;
  if (pointValid(w, cnttune)) {
    setPoint(w, cnttune);
    if (cnttune > 3) w->tuneProgramState = nextState;
  } else {
    w->tuneProgramState = nextState;
  }
}

// State 456: the network that wins more of the pairwise comparisons, and its
// lowest start point. Each network has the same points, so sample k of either
// half is point k; a short row adds one repeat of its last point, not compared.
void chooseFromSamples(Works* w) {
  int total = std::min(w->tuneSampleCount.load(), TUNE_SAMPLES);
  int nCl = std::min(gClSamples, total);
  int nLc = total - nCl;
  int pairs = std::min({gRowPoints, nCl, nLc});
  int forLc = 0, forCl = 0;
  for (int k = 0; k < pairs; ++k) {
    if (w->tuneSamples[nCl + k] <= w->tuneSamples[k])
      forLc += 1;
    else
      forCl += 1;
  }
  bool cl = forCl > forLc;
  int base = cl ? 0 : nCl;
  int n = std::min(gRowPoints, cl ? nCl : nLc);
  float low = 100.0f;
  int best = 0;
  bool found = false;
  for (int k = 0; k < n; ++k) {
    float s = w->tuneSamples[base + k];
    // A point read without power has no SWR to compare.
    if (s > 0 && s < low) {
      found = true;
      low = s;
      best = k;
    }
  }
  chooseNetwork(w, cl ? TUNE_BIT_CL : TUNE_BIT_LC);
  setPoint(w, best);
  diag(cl ? " B " : " A ");
  // The best point carries the SWR recorded for the chosen point itself (the
  // present reading belongs to the last point measured).
  miglioretuneParam.swr = found ? low : TUNE_NO_POINT_SWR;
  miglioretuneParam.fwdPowerW = w->fwdPowerW;
  miglioretuneParam.L = w->tuneL;
  miglioretuneParam.C = w->tuneC;
  miglioretuneParam.tuneVal = w->tuneVal;
  gBestSet = true;
  w->tuneRecordMode = 0;
  w->tuneSampleCount = 0;
  w->tunePasses = 0;
}

void endPass(Works* w) {
  w->tunePasses = w->tunePasses + 1;
  if (miglioretuneParam.swr > 1.05f && w->tunePasses < 3)
    w->tuneProgramState = 457;
  else
    w->tuneProgramState = 461;
}

void stepTable(Works* w, int st) {
  constexpr float M = 0.0f;
  if (gRow < 0 || gRow >= w->calRowCount || !w->calRows) {
    // The row went away (cannot happen once started); nothing sound to read.
    EscAutoTune(w, 0);
    return;
  }
  int s = rowStep(w);
  switch (st) {
    case 450:
      if (carrierOn(w)) {
        w->tuneProgramState = 451;
        Clr_vTuneParam(w);
        chooseNetwork(w, TUNE_BIT_CL);
        setPoint(w, 0);
      }
      break;
    case 451:
      gSleep(5);
      w->tuneProgramState = 452;
      break;
    case 452:
      chooseNetwork(w, TUNE_BIT_CL);
      setPoint(w, 0);
      w->tuneProgramState = 453;
      cnttune = 0;
      w->tuneSampleCount = 0;
      w->tuneRecordMode = 1;
      break;
    case 453:
      walkPoints(w, 454);
      break;
    case 454:
      if (!measure(w)) return;
      gClSamples = w->tuneSampleCount;
      chooseNetwork(w, TUNE_BIT_LC);
      setPoint(w, 0);
      w->tuneProgramState = 455;
      cnttune = 0;
      break;
    case 455:
      walkPoints(w, 456);
      break;
    case 456:
      if (!measure(w)) return;
      chooseFromSamples(w);
      w->tuneProgramState = 457;
      break;
    case 457:
      if (!measure(w)) return;
      if (!worse(M)) {
        if (w->tuneL + s < 511)
          setTuneL(w, w->tuneL + s);
        else
          w->tuneProgramState = 458;
      } else {
        w->tuneProgramState = 458;
        if (w->tuneL - s >= 0) setTuneL(w, w->tuneL - s);
      }
      break;
    case 458:
      if (!measure(w)) return;
      if (!worse(M)) {
        if (w->tuneL - s >= 0)
          setTuneL(w, w->tuneL - s);
        else
          w->tuneProgramState = 459;
      } else {
        w->tuneProgramState = 459;
        setTuneL(w, w->tuneL + s);
      }
      break;
    case 459:
      if (!measure(w)) return;
      if (!worse(M) && w->tuneC - s >= 0) {
        setTuneC(w, w->tuneC - s);
      } else {
        w->tuneProgramState = 460;
        setTuneC(w, w->tuneC + s);
      }
      break;
    case 460:
      if (!measure(w)) return;
      if (!worse(M)) {
        if (w->tuneC + s < 511)
          setTuneC(w, w->tuneC + s);
        else
          endPass(w);
      } else {
        if (w->tuneC - s >= 0) setTuneC(w, w->tuneC - s);
        endPass(w);
      }
      break;
    case 461:
      if (!measure(w)) return;
      if (miglioretuneParam.swr > 1.05f && w->tuneL + 20 * s <= 510) {
        setTuneL(w, w->tuneL + 20 * s);
        w->tuneSampleCount = 0;
        w->tunePasses = 0;
        w->tuneProgramState = 462;
      } else {
        w->tuneProgramState = 463;
      }
      break;
    case 462:
      if (!measure(w)) return;
      if (w->tuneSampleCount < 20) {
        if (w->tuneL - s >= 0)
          setTuneL(w, w->tuneL - s);
        else
          w->tuneProgramState = 463;
      } else {
        w->tuneProgramState = 463;
      }
      break;
    case 463:
      if (!measure(w)) return;
      TuneEnd(w);
      w->tuneRecordMode = 0;
      EscAutoTune(w, 1);
      break;
    default:
      break;
  }
}

// The head of a step line, shared by TuneStep and TuneStepComplete.
std::string measurePoint(Works* w) {
  bool fault = (w->ampStatus1 & 2) != 0;
  float s = w->swr;
  if (fault) {
    s = 100.0f;
    w->tuneState = 2;
  }
  tuneParam = TunePoint{s, w->fwdPowerW.load(), w->tuneL.load(), w->tuneC.load(), w->tuneVal.load()};
  char buf[160];
  snprintf(buf, sizeof buf, "%d-%d) Err %sSWR %05.2f FWD %05.2f L %04d C %04d T %08x ", cnttune,
           w->tuneProgramState.load(), fault ? "1 " : "0 ", static_cast<double>(tuneParam.swr),
           static_cast<double>(tuneParam.fwdPowerW), tuneParam.L, tuneParam.C, tuneParam.tuneVal);
  cnttune += 1;
  return std::string(buf) + netLetters(tuneParam.tuneVal);
}

}  // namespace

void SetTuneSleep(TuneSleepFn fn) {
  Guard g(gTuneLock);
  gSleep = fn ? fn : realSleep;
}

void CtrlNuovoTune() {
  Guard g(gTuneLock);
  // A point read without power (SWR 0) tells nothing about the match; taken as
  // best it could never be beaten and would be stored.
  if (tuneParam.swr > 0 && tuneParam.swr < miglioretuneParam.swr) {
    miglioretuneParam = tuneParam;
    gBestSet = true;
  }
  for (int i = TUNE_HISTORY - 1; i > 0; --i) vTuneParam[i] = vTuneParam[i - 1];
  vTuneParam[0] = tuneParam;
}

int TuneStep(Works* w) {
  Guard g(gTuneLock);
  std::string line = measurePoint(w);
  CtrlNuovoTune();
  char buf[96];
  snprintf(buf, sizeof buf, " SWResc  %05.2f SWR[1] %05.2f SWR[0] %05.2f\n",
           static_cast<double>(w->swrEscAutoTune.load()), static_cast<double>(vTuneParam[1].swr),
           static_cast<double>(vTuneParam[0].swr));
  diag("%s%s", line.c_str(), buf);
  if (w->tuneRecordMode > 0) {
    int i = w->tuneSampleCount;
    if (i >= 0 && i < TUNE_SAMPLES) w->tuneSamples[i] = tuneParam.swr;
  }
  w->tuneSampleCount = w->tuneSampleCount + 1;
  float target = w->swrEscAutoTune;
  if (tuneParam.swr < target && tuneParam.swr > 0.01f) {
    diag("ESC AUTO TUNE TARGET FOUND! %05.2f ( %01.4f) FOUND!\n", static_cast<double>(tuneParam.swr),
         static_cast<double>(target));
    TuneEnd(w);
    EscAutoTune(w, 1);
    return 1;
  }
  return 0;
}

void TuneStepComplete(Works* w) {
  Guard g(gTuneLock);
  std::string line = measurePoint(w);
  diag("%s\n", line.c_str());
  if (tuneParam.swr > 0 && tuneParam.swr < miglioretuneParam.swr) {
    miglioretuneParam = tuneParam;
    gBestSet = true;
    diag("MIGLIORE:SWR %05.2f L %04d C %04d\n", static_cast<double>(tuneParam.swr), tuneParam.L, tuneParam.C);
  }
}

void TuneEnd(Works* w) {
  Guard g(gTuneLock);
  // Nothing was ever measured: there is no better setting than the present one.
  if (!gBestSet) {
    diag("miglioretuneParam none: setting kept TuneEnd\n");
    return;
  }
  tuneParam = miglioretuneParam;
  w->swr = tuneParam.swr;
  w->fwdPowerW = tuneParam.fwdPowerW;
  w->tuneL = tuneParam.L;
  w->tuneC = tuneParam.C;
  w->tuneVal = tuneParam.tuneVal;
  diag("miglioretuneParam %d-%d) SWR %05.2f FRW %05.2f L%4d C%4d T %08x %s (==>SWR %05.2f) TuneEnd\n", cnttune,
       w->tuneProgramState.load(), static_cast<double>(tuneParam.swr), static_cast<double>(tuneParam.fwdPowerW),
       tuneParam.L, tuneParam.C, tuneParam.tuneVal, netLetters(tuneParam.tuneVal).c_str(),
       static_cast<double>(w->swr.load()));
}

void Clr_vTuneParam(Works*) {
  Guard g(gTuneLock);
  diag("TUNE CLEAR\n");
  TunePoint none{TUNE_NO_POINT_SWR, 0, 0, 0, 0};
  tuneParam = none;
  miglioretuneParam = none;
  gBestSet = false;
  for (auto& p : vTuneParam) p = none;
}

void Clr_vTuneParam_fast(Works* w) {
  Guard g(gTuneLock);
  diag("TUNE CLEAR\n");
  // The codes are read from the word itself, which is what the amplifier has.
  uint32_t v = w->tuneVal;
  tuneParam =
      TunePoint{w->swr.load(), w->fwdPowerW.load(), DecodeInduttanzaFromTuneval(v), DecodeCapacitaFromTuneval(v), v};
}

void EscAutoTune(Works* w, int store) {
  Guard g(gTuneLock);
  if (miglioretuneParam.swr <= TUNE_MAX_STORE_SWR) {
    if (store == 1) InsertTuneToMem(w, w->bankIdx, w->antennaIdx);
  } else {
    AddErrore(w, ALARM_TUNE_MAX_SWR);
    diag("------- ERRORE MAX TUNE (%f)\n", static_cast<double>(tuneParam.swr));
  }
  gSleep(1000);
  IncPNTIn_CMDLinear(14, w);
  cnttune = 0;
  if (w->autoTuneMode & 1) w->tuneFlags.fetch_or(4);
  w->tsRow = -1;
  diag("------- Esc AutoTune (0x%x)\n", w->tuneFlags.load());
  w->tuneState = 0;
}

void TuneTask(Works* w) {
  Guard g(gTuneLock);
  // An abort from the keys may have ended the tune while this call waited.
  if (w->tuneState == 0) return;
  if (w->ampCmdBurst) return;
  int idx = std::clamp<int>(w->autoTuneMaxCycles, 0, 4);
  if (cnttune > SWRTimeoutCICLI[idx]) {
    diag("%d max cicli-> esco\n", cnttune);
    TuneEnd(w);
    EscAutoTune(w, 0);
    AddErrore(w, w->swrEscAutoTune != 0 ? ALARM_TUNE_SWR : ALARM_TUNE_TIMEOUT);
    AttivaDisattivaProtezione(w, 1);
    return;
  }
  int st = w->tuneProgramState;
  if (st >= TUNE_PROG_TABLE)
    stepTable(w, st);
  else if (st >= TUNE_PROG_FINE)
    stepFine(w, st);
  else
    stepComplete(w, st);
}

int TuneTableRow(Works* w) {
  int n = w->calRowCount;
  if (!w->calRows || n <= 0) return -1;
  int row = w->tsRow;
  if (row < 0 || row >= n) {
    // tsRow is -1 after every tune until the band follower runs again.
    row = -1;
    uint32_t f = static_cast<uint32_t>(w->freqHz.load());
    for (int i = 0; i + 1 < n; ++i)
      if (w->calRows[i].fStartHz <= f && f < w->calRows[i + 1].fStartHz) row = i;
    if (row < 0) return -1;
  }
  const CalRow& r = w->calRows[row];
  if (!validCode(r.startL[0]) || !validCode(r.startC[0])) return -1;
  return row;
}

void StartAutotune(Works* w) {
  Guard g(gTuneLock);
  if (w->atuBypass) return;
  w->tuneEndCode = 0;
  if (w->fineTune == 1) {
    diag("TUNE FINE------------!!!!!!!!!!!!!!!!!!!!!!!!!!\n ");
    w->tuneProgramState = TUNE_PROG_FINE;
  } else {
    char tipo = w->setup ? w->setup->autoTuneTipo.load() : '0';
    diag("TUNE COMPLETE------------ TIPO: %c !!!!!!!!!!!!!!!!!!!!!!!!!!\n ", tipo);
    if (tipo == '0') {
      w->tuneProgramState = TUNE_PROG_COMPLETE;
    } else {
      gRow = TuneTableRow(w);
      gRowPoints = 0;
      if (gRow >= 0) {
        const CalRow& r = w->calRows[gRow];
        while (gRowPoints < 5 && validCode(r.startL[gRowPoints]) && validCode(r.startC[gRowPoints])) gRowPoints += 1;
        w->tuneProgramState = TUNE_PROG_TABLE;
      } else {
        diag("no tuning table for %d Hz: complete search\n", w->freqHz.load());
        w->tuneProgramState = TUNE_PROG_COMPLETE;
      }
    }
  }
  w->tuneCounter = 0;
  // A tune restarted while one runs must not inherit its step count: the
  // table search waits for the carrier before it clears it.
  cnttune = 0;
  IncPNTIn_CMDLinear(18, w);
  IncPNTIn_CMDLinear(15, w);
  w->tsInput = 4095;
  IncPNTIn_CMDLinear(22, w);
  w->atuBypass = 0;
  IncPNTIn_CMDLinear(13, w);
  IncPNTIn_CMDLinear(17, w);
  // The receive-antenna command joins the burst: once tuneState is 1 the link
  // takes nothing more from the queue until the tune ends.
  if (w->ampStatus0 & 1) {
    w->rxAntenna = 0;
    IncPNTIn_CMDLinear(21, w);
  }
  w->ampCmdBurst = 1;
  w->tuneState = 1;
  diag("--------- START AUTO TUNE (%x) %i\n", w->tuneFlags.load(), w->tuneState.load());
}

void GoTune(Works* w) {
  // Held across the test and the abort: the link may end the tune meanwhile.
  Guard g(gTuneLock);
  if (w->tuneEnabled & 0x80) return;
  if (w->tuneState != 0) {
    diag("esc tune TUNEMENU\n");
    EscAutoTune(w, 0);
    return;
  }
  diag("c-START TUNE (%x)!!\n", w->tuneFlags.load());
  if (!(w->autoTuneMode & 1) || (w->tuneFlags & 8)) {
    diag("NO TUNE!!\n");
    w->uiNotice.fetch_or(0x20);
    return;
  }
  StartAutotune(w);
  diag("b-START TUNE %i!!\n", w->tuneProgramState.load());
  if (w->modeWorkIdx == 1) {
    // One change of the byte: a bit another thread sets meanwhile is kept.
    byte f = w->tuneFlags.load();
    while (!w->tuneFlags.compare_exchange_weak(f, static_cast<byte>((f & ~0x40) | 0x10))) {
    }
    diag("a-START TUNE!!\n");
  }
}
