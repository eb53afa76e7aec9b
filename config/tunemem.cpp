// Tuner word coding, frequency slots, the per-antenna tune tables and their
// files, recall and store, and the tune-value lock. The word is changed by the
// key thread and the amplifier link under the lock; the tables are guarded by
// the station tables lock (key thread, end of a tune, monitor loop).
#include "config/tunemem.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/persist.h"
#include "config/tablefile.h"
#include "platform/platform.h"
#include "state/hooks.h"

// ---------------------------------------------------------------------------
// Tuner word.

namespace {
constexpr uint32_t maskOf(const int (&bits)[9]) {
  uint32_t m = 0;
  for (int b : bits) m |= 1u << b;
  return m;
}
// SetC and SetI also clear the spare bits 22 and 17, so an old word never
// leaves stray bits behind.
constexpr uint32_t C_CLEAR = maskOf(TUNE_C_BITS) | (1u << 22);
constexpr uint32_t L_CLEAR = maskOf(TUNE_L_BITS) | (1u << 17);

// Bit k of the code goes to word position bits[k]. Only the low nine bits count, so a code of 512
// scatters to 0 and 513 acts like 1.
uint32_t scatter(int code, const int (&bits)[9]) {
  uint32_t word = 0;
  for (int k = 0; k < 9; k++)
    if (code & (1 << k)) word |= 1u << bits[k];
  return word;
}

int gather(uint32_t word, const int (&bits)[9]) {
  int code = 0;
  for (int k = 0; k < 9; k++)
    if (word & (1u << bits[k])) code |= 1 << k;
  return code;
}

// Keeps the index inside the three antenna tables: a negative antenna uses the first, anything
// above 2 the last.
int clampAntenna(int a) { return a < 0 ? 0 : a > 2 ? 2 : a; }
}  // namespace

uint32_t TuneWordSetC(uint32_t word, int code) { return (word & ~C_CLEAR) | scatter(code, TUNE_C_BITS); }
uint32_t TuneWordSetL(uint32_t word, int code) { return (word & ~L_CLEAR) | scatter(code, TUNE_L_BITS); }

// The load and the store are separate steps and no lock is taken here; the caller has to hold the
// tune-value lock, or a change made in between is lost. The decoded tuneC is not updated,
// ReadTnePar does that.
void SetC(Works* w, int code) { w->tuneVal = TuneWordSetC(w->tuneVal.load(), code); }
void SetI(Works* w, int code) { w->tuneVal = TuneWordSetL(w->tuneVal.load(), code); }

// Keeps four things in step: tuneMode, the network bits of the word, atuBypass and the label.
// TUNE_MODE_NONE is sent out as bypass in the word, though tuneMode itself keeps the value passed
// in.
void SetMode(Works* w, int mode) {
  w->tuneMode = static_cast<byte>(mode);
  uint32_t bit;
  const char* label;
  switch (mode) {
    case TUNE_MODE_CL:
      bit = TUNE_BIT_CL;
      label = "CL";
      break;
    case TUNE_MODE_LC:
      bit = TUNE_BIT_LC;
      label = " LC";
      break;
    case TUNE_MODE_NONE:
    case TUNE_MODE_BYPASS:
      bit = TUNE_BIT_BYPASS;
      label = "ByP";
      break;
    default:
      return;
  }
  // All network bits are cleared first so that exactly one is left; DecodeModoFromTuneval reports
  // a mix of them as no mode.
  w->tuneVal = (w->tuneVal.load() & ~TUNE_NET_BITS) | bit;
  w->atuBypass = bit == TUNE_BIT_BYPASS ? 1 : 0;
  upHooks.LabelManualNetwork(w, label);
}

int DecodeCapacitaFromTuneval(uint32_t word) { return gather(word, TUNE_C_BITS); }
int DecodeInduttanzaFromTuneval(uint32_t word) { return gather(word, TUNE_L_BITS); }

int DecodeModoFromTuneval(uint32_t word) {
  switch (word & TUNE_NET_BITS) {
    case 0:
      return TUNE_MODE_NONE;
    case TUNE_BIT_CL:
      return TUNE_MODE_CL;
    case TUNE_BIT_LC:
      return TUNE_MODE_LC;
    case TUNE_BIT_BYPASS:
      return TUNE_MODE_BYPASS;
    default:
      diag("DecodeModoFromTuneval -> tune: 0x%x \n", word & TUNE_NET_BITS);
      return TUNE_MODE_NONE;
  }
}

// Rebuilds the decoded fields from the word, which is the source of truth. A word without a usable
// network bit is turned into bypass through SetMode, so this call can change the word too; its C
// and L codes stay as they are.
void ReadTnePar(Works* w) {
  const uint32_t word = w->tuneVal.load();
  w->tuneC = DecodeCapacitaFromTuneval(word);
  w->tuneL = DecodeInduttanzaFromTuneval(word);
  const int mode = DecodeModoFromTuneval(word);
  w->tuneMode = static_cast<byte>(mode);
  if (mode == TUNE_MODE_NONE) SetMode(w, TUNE_MODE_BYPASS);
}

// ---------------------------------------------------------------------------
// Tune-value lock.

bool WaitSemaforoTuneval(Works* w) {
  const int64_t until = monoMs() + 2000;
  byte expected = 0;
  while (!w->tuneValLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    // A failed exchange writes the value it found into expected. Without this reset the next try
    // would compare against 1 and succeed on a lock that is still held.
    expected = 0;
    if (monoMs() > until || w->running.load() == 0) {
      logErr("tune value lock held too long, taken over");
      // Both results leave the lock set for the caller, who releases it with StopSemaforoTuneval;
      // false only tells that it was taken over after two seconds or at shutdown.
      w->tuneValLock.store(1, std::memory_order_release);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1));
  }
  return true;
}

void StopSemaforoTuneval(Works* w) { w->tuneValLock.store(0, std::memory_order_release); }

// ---------------------------------------------------------------------------
// Frequency slots: each row opens a segment up to the next row's start, cut in
// slots of its step; the last row only closes the table.

namespace {
struct AtuStep {
  int32_t fStart;
  int32_t step;
};
// The step of -1 in the last row is the stop mark for AtuIdxSearch. Slot numbers are counted
// through from the first row, so changing a start or a step renumbers the slots above it and
// stored tune files no longer match.
constexpr AtuStep tabAtuStep[23] = {
    {0, 2000},         {1800000, 2000},   {2000000, 4000},   {3500000, 4000},   {4000000, 5000},   {5330000, 5000},
    {5400000, 5000},   {7000000, 5000},   {7300000, 5000},   {10100000, 10000}, {10150000, 10000}, {14000000, 10000},
    {14350000, 10000}, {18000000, 10000}, {18170000, 10000}, {21000000, 20000}, {21500000, 25000}, {24850000, 25000},
    {25000000, 25000}, {28000000, 25000}, {29700000, 50000}, {50000000, 50000}, {54000000, -1},
};
constexpr int ATU_ROWS = 23;

// i must not be the closing row, since row i + 1 is read. Each segment is a whole number of steps,
// for example 14000000 to 14350000 by 10000 gives 35.
int segSlots(int i) { return (tabAtuStep[i + 1].fStart - tabAtuStep[i].fStart) / tabAtuStep[i].step; }
}  // namespace

// Adds up the slots of the segments passed, then the nearest step inside the one found. 14074000
// Hz: 3110 slots lie below 14 MHz, (74000 + 5000) / 10000 gives 7, so the slot is 3117. There is
// no upper limit, so callers must expect slots beyond the table.
int AtuIdxSearch(int32_t freqHz, AtuSegment* seg) {
  // A negative frequency is nonsense from a peer; it is taken as 0 rather than
  // walked to the top segment.
  const int64_t f = freqHz < 0 ? 0 : freqHz;
  int passed = 0;
  int i = 0;
  while (tabAtuStep[i + 1].step != -1 && !(f >= tabAtuStep[i].fStart && f < tabAtuStep[i + 1].fStart)) {
    passed += segSlots(i);
    i++;
  }
  // i is now the segment holding f, or the last one (50 to 54 MHz) for any higher f.
  const int64_t start = tabAtuStep[i].fStart;
  const int64_t end = tabAtuStep[i + 1].fStart;
  const int64_t step = tabAtuStep[i].step;
  // Half a step is added to round to the nearest slot. Near a segment's end this gives the first
  // slot of the next one: 1999500 Hz gives 900 + 100 = 1000, the slot of 2000000 Hz, while seg
  // still describes the lower segment.
  int64_t slot = passed + (f - start + step / 2) / step;
  if (f > end) slot += 1;
  if (seg) {
    seg->fStart = static_cast<int32_t>(start);
    seg->fEnd = static_cast<int32_t>(end);
    seg->firstSlot = passed;
    seg->nextFirstSlot = passed + segSlots(i);
  }
  return static_cast<int>(slot);
}

// Gives the frequency at the slot's centre, not the one tuned: 3117 gives 14070000. A slot on a
// segment border matches the lower segment first, with the same result: 1000 gives 1800000 + 100 *
// 2000 = 2000000, the start of the next.
int32_t AtuFreqfromIdx(int slot) {
  if (slot < 0) return 0;
  int first = 0;
  for (int i = 0; i < ATU_ROWS - 1; i++) {
    const int n = segSlots(i);
    if (slot <= first + n) return tabAtuStep[i].fStart + (slot - first) * tabAtuStep[i].step;
    first += n;
  }
  // Above 54 MHz the slots carry the extra 1 that the search adds there; the
  // written frequency undoes it so the file shows the frequency that was tuned.
  const int64_t f = int64_t{50000000} + int64_t{slot - 4569 - 1} * 50000;
  return f > INT32_MAX ? INT32_MAX : static_cast<int32_t>(f);
}

// ---------------------------------------------------------------------------
// Tables and files.

std::string AtuFileName(int bank, int antenna) {
  char name[48];
  const int a = clampAntenna(antenna) + 1;
  // Banks 1 to 19 have files of their own; any other bank number shares the one without a suffix.
  // Bank 3 with antenna 2 gives atu_ant3_b3.txt, bank 0 gives atu_ant3.txt.
  if (bank >= 1 && bank <= 19)
    snprintf(name, sizeof name, "/opt/set/atu_ant%d_b%d.txt", a, bank);
  else
    snprintf(name, sizeof name, "/opt/set/atu_ant%d.txt", a);
  return name;
}

// Adds rows to the table without clearing it, so slots not named in the file keep their entry and
// the last row for a slot wins. LoadTabAtu clears first.
void LoadTabAtuFrom(Works* w, FILE* f, int antenna) {
  const int a = clampAntenna(antenna);
  int counted = 0;
  forEachTableLine(f, [&](const std::string& line) {
    if (line.empty() || line[0] == ';') return true;
    if (counted >= TUNE_SLOTS) return false;
    // Rejected rows count as well, which bounds the reading of a damaged file; blank lines and
    // comments do not.
    counted++;
    const char* p = line.c_str();
    bool ok = false;
    const int32_t slot = parseDecimal(p, &ok);
    if (!ok || slot < 0 || slot >= TUNE_SLOTS) {
      diag("LoadTabAtu Errore idx\n");
      fputs("LoadTabAtu Errore idx", stdout);
      fflush(stdout);
      return true;
    }
    parseDecimal(p);  // the slot frequency: written for people, not read back
    TuneEntry e;
    // A missing field reads as 0, so a row cut off after the frequency stores an entry that is not
    // valid.
    e.valid = static_cast<byte>(parseDecimal(p));
    e.mode = static_cast<byte>(parseDecimal(p));
    e.L = static_cast<int16_t>(parseDecimal(p));
    e.C = static_cast<int16_t>(parseDecimal(p));
    std::lock_guard<std::mutex> l(stationTablesMutex());
    w->tuneMem[a][slot] = e;
    return true;
  });
}

void LoadTabAtu(Works* w, int bank, int antenna) {
  const int a = clampAntenna(antenna);
  {
    // Cleared before the file is opened, so a bank without a file ends up empty instead of keeping
    // the previous bank's tunes. The lock must be released before LoadTabAtuFrom, which takes it
    // again for each row.
    std::lock_guard<std::mutex> l(stationTablesMutex());
    for (auto& e : w->tuneMem[a]) e = TuneEntry{};
  }
  FILE* f = fopen(sysPath(AtuFileName(bank, a)).c_str(), "r");
  if (!f) return;
  LoadTabAtuFrom(w, f, a);
  fclose(f);
}

// Writes only valid entries, with the fields in the order LoadTabAtuFrom reads them. It takes the
// station tables lock, so the caller must not hold it.
std::string TabAtuText(Works* w, int antenna) {
  const int a = clampAntenna(antenna);
  std::string out;
  std::lock_guard<std::mutex> l(stationTablesMutex());
  for (int slot = 0; slot < TUNE_SLOTS; slot++) {
    const TuneEntry& e = w->tuneMem[a][slot];
    if (!e.valid) continue;
    char line[96];
    snprintf(line, sizeof line, "%d %d %d %d %d %d\n", slot, static_cast<int>(AtuFreqfromIdx(slot)), e.valid, e.mode,
             e.L, e.C);
    out += line;
  }
  return out;
}

bool SaveTabAtu(Works* w, int bank, int antenna) {
  diag("SaveTabAtu Bank%i , antenna %i\n", bank, antenna);
  return saveSetFile(
      AtuFileName(bank, antenna), [w, antenna] { return TabAtuText(w, antenna); }, true);
}

void SaveTuneValsuTabRam(const TuneEntry& e, int slot, int antenna, Works* w) {
  // Needed because a frequency far above the table gives a slot past its end; such a tune is
  // dropped silently.
  if (slot < 0 || slot >= TUNE_SLOTS) return;
  std::lock_guard<std::mutex> l(stationTablesMutex());
  w->tuneMem[clampAntenna(antenna)][slot] = e;
}

TuneEntry LoadTuneValFromTabRam(int slot, int antenna, Works* w) {
  if (slot < 0 || slot >= TUNE_SLOTS) return TuneEntry{};
  TuneEntry e;
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    e = w->tuneMem[clampAntenna(antenna)][slot];
  }
  // A stored bypass is recalled as a CL network with its codes.
  if (e.mode == TUNE_MODE_BYPASS) e.mode = TUNE_MODE_CL;
  return e;
}

// Nearest valid entry in rangeFirst up to but not including rangeEnd, or -1. The strict comparison
// lets the lower slot win a tie: for slot 3117 with entries at 3115 and 3119 it returns 3115.
int SearchBestTune(Works* w, int slot, int rangeFirst, int rangeEnd, int antenna) {
  const int a = clampAntenna(antenna);
  int best = -1;
  // Starting at the width of the range means an entry must be closer than that to count.
  int64_t bestDist = int64_t{rangeEnd} - rangeFirst;
  const int lo = rangeFirst < 0 ? 0 : rangeFirst;
  const int hi = rangeEnd > TUNE_SLOTS ? TUNE_SLOTS : rangeEnd;
  std::lock_guard<std::mutex> l(stationTablesMutex());
  for (int s = lo; s < hi; s++) {
    if (!w->tuneMem[a][s].valid) continue;
    const int64_t d = s > slot ? int64_t{s} - slot : int64_t{slot} - s;
    if (d < bestDist) {
      bestDist = d;
      best = s;
    }
  }
  return best;
}

// The result is inverted: 0 means a usable tune exists, in the slot itself or elsewhere in the
// range, and 1 means none.
int EsisteTuneValInTabRam(Works* w, int slot, int rangeFirst, int rangeEnd, int antenna) {
  if (LoadTuneValFromTabRam(slot, antenna, w).valid) return 0;
  return SearchBestTune(w, slot, rangeFirst, rangeEnd, antenna) >= 0 ? 0 : 1;
}

// Tries the exact slot, then the nearest stored one within the same segment, never a neighbouring
// segment. True means the word was changed; false covers both nothing stored and a tuner already
// set that way.
bool LoadTuneFromMEM(Works* w, int antenna) {
  const int32_t freq = w->freqHz.load();
  AtuSegment seg;
  int used = AtuIdxSearch(freq, &seg);
  TuneEntry e = LoadTuneValFromTabRam(used, antenna, w);
  if (!e.valid) {
    used = SearchBestTune(w, used, seg.firstSlot, seg.nextFirstSlot, antenna);
    if (used < 0) return false;
    e = LoadTuneValFromTabRam(used, antenna, w);
  }
  // The fields are refreshed from the word first, so the comparison below is with what the word
  // really holds.
  const uint32_t word = w->tuneVal.load();
  w->tuneC = DecodeCapacitaFromTuneval(word);
  w->tuneL = DecodeInduttanzaFromTuneval(word);
  w->tuneMode = static_cast<byte>(DecodeModoFromTuneval(word));
  if (!e.valid) return false;
  // A recalled entry never has bypass as its mode, so a word in bypass always differs here and the
  // stored network is switched in.
  if (e.C == w->tuneC.load() && e.L == w->tuneL.load() && e.mode == w->tuneMode.load()) return false;
  SetC(w, e.C);
  SetI(w, e.L);
  SetMode(w, e.mode);
  ReadTnePar(w);
  diag(">>>>>>>>>>>>>>> MEMTUNE: load a Tune for %d idx:%d -> C %d I %d!!\n", static_cast<int>(freq), used, e.C, e.L);
  return true;
}

void InsertTuneToMem(Works* w, int bank, int antenna) {
  const int32_t freq = w->freqHz.load();
  const int slot = AtuIdxSearch(freq);
  diag("--------------> Save Tune To File idx %d (idx:%d)\n", static_cast<int>(freq), slot);
  const uint32_t word = w->tuneVal.load();
  const int c = DecodeCapacitaFromTuneval(word);
  const int l = DecodeInduttanzaFromTuneval(word);
  const int mode = DecodeModoFromTuneval(word);
  diag("-------------- Save TuneVal C:%i, L:%i, M:%c\n", c, l, static_cast<char>('0' + mode));
  TuneEntry e;
  e.valid = 1;
  e.mode = static_cast<byte>(mode);
  e.L = static_cast<int16_t>(l);
  e.C = static_cast<int16_t>(c);
  // The table must be updated before the save, because the file text is built from it. The whole
  // file of this antenna and bank is rewritten, and an earlier tune in the same slot is replaced.
  SaveTuneValsuTabRam(e, slot, antenna, w);
  SaveTabAtu(w, bank, antenna);
}

// ---------------------------------------------------------------------------
// Link states that send the tuner word after changing it.

int TuneWordCommand(Works* w, int state, char* out, size_t outSize) {
  // Other states return 0 and leave out untouched.
  if (state != 27 && state != 39 && state != 40) return 0;
  return upHooks.BuildLinearCmd(w, state, out, outSize);
}
