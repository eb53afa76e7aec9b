// Automatic antenna tuning: the complete, fine and table-driven searches for the
// lowest SWR, one step per status reply, and the start and end of a tune. The
// steps run on the amplifier link thread (TuneTask); the key thread and the
// monitor loop start a tune (StartAutotune, GoTune) and end it (EscAutoTune).
// The tuning points below are shared by them under one lock held by every call.
#pragma once

#include <cstdint>

struct Works;

// One measured point of a search.
struct TunePoint {
  float swr = 0;
  float fwdPowerW = 0;
  int L = 0;
  int C = 0;
  uint32_t tuneVal = 0;
};

constexpr int TUNE_HISTORY = 10;
constexpr float TUNE_NO_POINT_SWR = 999.0f;  // SWR of a cleared point
constexpr float TUNE_MAX_STORE_SWR = 6.0f;   // a tune ending above it stores nothing

extern TunePoint tuneParam;                 // measured last
extern TunePoint miglioretuneParam;         // best so far
extern TunePoint vTuneParam[TUNE_HISTORY];  // newest first
extern int cnttune;                         // steps since the program started
extern int cnttunefine;                     // steps in the present fine walk

// First states of the three programs.
constexpr int TUNE_PROG_COMPLETE = 0;
constexpr int TUNE_PROG_FINE = 200;
constexpr int TUNE_PROG_TABLE = 450;

// One step of the running program; the link calls it after each status reply
// while tuneState is 1.
void TuneTask(Works* works);
// Measures the present point into the history and the best point; ends the tune
// when the target SWR is reached and returns 1 then, else 0.
int TuneStep(Works* works);
// Measures the present point and updates the best point only.
void TuneStepComplete(Works* works);
// tuneParam becomes the best point when lower, and enters the history.
void CtrlNuovoTune();
// Restores the best point as the present setting.
void TuneEnd(Works* works);
void Clr_vTuneParam(Works* works);
void Clr_vTuneParam_fast(Works* works);
// Ends a tune; with store 1 a result good enough goes into the tune memory.
void EscAutoTune(Works* works, int store);

// Queues the commands that open a tune and starts the program (fineTune and the
// tune type of the settings choose it).
void StartAutotune(Works* works);
// The tune keys: starts a tune, or aborts the one running.
void GoTune(Works* works);

// The calibration row the table-driven search reads for the present frequency
// (tsRow when it is a row, else the row covering freqHz), -1 when there is none
// or its first start point is no valid code pair.
int TuneTableRow(Works* works);

// The pauses the link thread takes inside a tune (3, 5, 10 ms and 1 s at the
// end). Tests and the benchmark replace them; nullptr restores the real sleep.
using TuneSleepFn = void (*)(int32_t ms);
void SetTuneSleep(TuneSleepFn fn);
