// The tuner relay word and its coding, the frequency slots of the tune memory,
// the three per-antenna tables of the loaded bank with their files, the recall
// and store of a setting, and the tune-value lock. The word is shared by the
// key thread, the monitor loop and the amplifier link (under the lock); the
// tables by the key thread, the end of a tune and the band follower.
#pragma once

#include <cstdint>
#include <string>

#include "state/works.h"

// ---- tuner word ----
// Word bits of the capacitor code: bit k of C goes to word bit TUNE_C_BITS[k].
constexpr int TUNE_C_BITS[9] = {15, 2, 4, 6, 14, 12, 10, 8, 20};
constexpr int TUNE_L_BITS[9] = {1, 3, 5, 7, 13, 11, 9, 19, 21};
constexpr uint32_t TUNE_BIT_BYPASS = 1u << 16;
constexpr uint32_t TUNE_BIT_LC = 1u << 18;
constexpr uint32_t TUNE_BIT_CL = 1u << 23;
constexpr uint32_t TUNE_NET_BITS = TUNE_BIT_BYPASS | TUNE_BIT_LC | TUNE_BIT_CL;

// Network types as tuneMode holds them.
constexpr byte TUNE_MODE_NONE = 0;
constexpr byte TUNE_MODE_CL = 1;
constexpr byte TUNE_MODE_LC = 2;
constexpr byte TUNE_MODE_BYPASS = 3;

// Pure coding helpers on a word.
uint32_t TuneWordSetC(uint32_t word, int code);
uint32_t TuneWordSetL(uint32_t word, int code);

void SetC(Works* w, int code);
void SetI(Works* w, int code);
void SetMode(Works* w, int mode);
int DecodeCapacitaFromTuneval(uint32_t word);
int DecodeInduttanzaFromTuneval(uint32_t word);
int DecodeModoFromTuneval(uint32_t word);
void ReadTnePar(Works* w);

// ---- the tune-value lock (tuneValLock in works) ----
// Waits while another thread holds it (1 us between tests) and takes it. A lock
// held for more than two seconds, or a stop of the program, ends the wait: the
// holder is taken to be lost, the lock is taken over and false is returned.
bool WaitSemaforoTuneval(Works* w);
void StopSemaforoTuneval(Works* w);

// ---- frequency slots ----
constexpr int TUNE_SLOT_LAST = 4649;  // slot of 54 MHz, the top of the slot table

struct AtuSegment {
  int32_t fStart = 0;     // segment start, Hz
  int32_t fEnd = 0;       // segment end (start of the next one), Hz
  int firstSlot = 0;      // first slot of the segment
  int nextFirstSlot = 0;  // first slot after it: the neighbour range is [firstSlot, nextFirstSlot)
};

int AtuIdxSearch(int32_t freqHz, AtuSegment* seg = nullptr);
int32_t AtuFreqfromIdx(int slot);

// ---- tables and files ----
// File of a bank (0..19; others use bank 0's) and antenna 0..2.
std::string AtuFileName(int bank, int antenna);

void LoadTabAtu(Works* w, int bank, int antenna);
// Fills the antenna's table from an open tune-memory file (the reading rules).
void LoadTabAtuFrom(Works* w, FILE* f, int antenna);
// The file text SaveTabAtu writes for the antenna's table.
std::string TabAtuText(Works* w, int antenna);
bool SaveTabAtu(Works* w, int bank, int antenna);

void SaveTuneValsuTabRam(const TuneEntry& e, int slot, int antenna, Works* w);
TuneEntry LoadTuneValFromTabRam(int slot, int antenna, Works* w);
int SearchBestTune(Works* w, int slot, int rangeFirst, int rangeEnd, int antenna);
int EsisteTuneValInTabRam(Works* w, int slot, int rangeFirst, int rangeEnd, int antenna);

// Recall for freqHz; returns true when the word was changed.
bool LoadTuneFromMEM(Works* w, int antenna);
void InsertTuneToMem(Works* w, int bank, int antenna);

// ---- link states 27, 39 and 40 ----
// Each takes the tune-value lock, prepares tuneVal for the state (27 recall for
// freqHz and antennaIdx, 39 bypass, 40 reset to an empty CL network), writes
// the command text "MT1%08X;" into out while still holding the lock, releases
// the lock and returns the text length (0 for any other state).
int TuneWordCommand(Works* w, int state, char* out, size_t outSize);
