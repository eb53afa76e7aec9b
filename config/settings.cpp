// Settings file: one line per setting, "Key: value". The key table below is the
// file format; the writer emits its rows in order, the reader takes them in any
// order. Called from start-up, the key and menu handlers (GPIO thread), the
// service keyboard and the remote on/off switches, so all of it runs under
// setupMutex.
#include "config/settings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "config/persist.h"
#include "platform/platform.h"
#include "state/works.h"

const char ACCESS_PASSWORD_FILE[] = "/opt/set/access.txt";

namespace {
const char SETUP_FILE[] = "/opt/set/setup.txt";
// Installation default of the remote access password, used until the
// installation provides its own in ACCESS_PASSWORD_FILE.
const char DEFAULT_ACCESS_PASSWORD[] = "zemlum";

// Not recursive. The entry points below take it once and then call the helpers above them, which
// expect it to be held; a helper that called setupText or writeSetup would lock up its own thread.
std::mutex gSetupMutex;

// width is the whole slot, terminator included, and must be at least 1. A longer value is cut to
// width - 1 characters, so the slot stays terminated.
void putText(char* slot, size_t width, const char* value) {
  size_t n = strnlen(value, width - 1);
  std::memcpy(slot, value, n);
  slot[n] = '\0';
}
// The slot must be a real array: for a plain char pointer sizeof would give the size of the
// pointer and cut the text there.
#define PUT(slot, value) putText(slot, sizeof(slot), value)

// "%d" conversion: true and the value when the text starts with a number.
// Out-of-range values are clamped instead of being undefined.
bool convInt(const char* s, int* out) {
  errno = 0;
  char* end = nullptr;
  // Leading blanks and a sign are accepted, and reading stops at the first character that is not a
  // digit: "12abc" gives 12. Text without a number returns false and leaves *out alone, so callers
  // keep the previous value.
  long long v = std::strtoll(s, &end, 10);
  if (end == s) return false;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *out = static_cast<int>(v);
  return true;
}

std::string fmtInt(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%d", v);
  return b;
}

// Integer part of a scaled value, as the file stores it. Float settings are
// scaled in float arithmetic, so 65.1 written as tenths gives 651, not 650.
int clampInt(double x) {
  // NaN is the one value that differs from itself. It and values beyond the int range must be
  // dealt with here, because casting them to int is undefined.
  if (!(x == x)) return 0;
  if (x > INT_MAX) return INT_MAX;
  if (x < INT_MIN) return INT_MIN;
  return static_cast<int>(x);
}
// A value read as n / factor must give n back: when the product lies within
// the float's own rounding of a whole number it is that number (1.06f x 100 is
// 105.99999); otherwise its integer part.
int scaledInt(double x) {
  if (!std::isfinite(x)) return clampInt(x);
  const double r = std::nearbyint(x);
  // The tolerance is relative, one millionth of the value. A real fraction is far outside it:
  // 105.5 is 0.5 away from its neighbour, against a tolerance of about 0.0001, and becomes 105.
  if (std::fabs(x - r) <= std::fabs(x) * 1e-6) return clampInt(r);
  return clampInt(x);
}
// The float is widened first and the product formed in double: 65.1f x 10 is about 650.99998,
// which scaledInt takes as 651 where a plain cast would give 650.
int scaled(float v, float factor) { return scaledInt(static_cast<double>(v) * static_cast<double>(factor)); }
int scaled(double v, double factor) { return scaledInt(v * factor); }

// Gives a digit only for 0 to 9; other values give some other character, which digitOk refuses
// when the file is read again.
char digitChar(int v) { return static_cast<char>(v + '0'); }

std::string fmtFloat(float v) {
  char b[64];
  // Six decimals are kept. The longest finite float has 39 digits before the point, so with sign,
  // point and decimals it fits the buffer.
  std::snprintf(b, sizeof b, "%f", static_cast<double>(v));
  return b;
}

// The audio chunk settings as read from the file, applied once it is read
// (their quotient depends on both, in whichever order they stand).
std::string gChunkText, gBufferingText;
// Only keeps the text, without judging it; if the key is repeated, the last one counts.
void readAudioTime(const char* v, std::string* slot) { *slot = v; }

// The largest Opus frame (120 ms at 48 kHz) bounds a chunk; the playback ring
// holds 200 chunks, which bounds the buffering.
constexpr double MAX_CHUNK_SAMPLES = 5760;
constexpr double MAX_BUFFERING_CHUNKS = 200;

// A float setting as a save writes it and the next start reads it back, so
// that what is checked is what will be stored.
bool audioTime(const std::string& text, float* out) {
  float f;
  if (text.empty() || std::sscanf(text.c_str(), "%f", &f) != 1 || !std::isfinite(f)) return false;
  // The second conversion reads what fmtFloat would store: "0.0000001" prints as 0.000000 and
  // comes back as 0, which chunkOk then refuses, though the first conversion gave a positive
  // number.
  return std::sscanf(fmtFloat(f).c_str(), "%f", out) == 1 && std::isfinite(*out);
}

// The factor 240 / 5 makes 48 samples for each unit of chunk: 10 gives 480, and 120 gives the
// maximum of 5760. At least one sample is required because applyAudioTimes cuts the count to an
// int, and a smaller chunk would become 0.
bool chunkOk(double chunk) {
  const double samples = chunk * 240 / 5;
  return chunk > 0 && samples >= 1 && samples <= MAX_CHUNK_SAMPLES;
}
// chunk must be above zero, which chunkOk ensures for a new value. With a chunk of 10, a buffering
// of 2000 gives 200 and is the largest accepted.
bool bufferingOk(double buffering, double chunk) {
  const double q = buffering / chunk;
  return buffering >= 0 && q <= MAX_BUFFERING_CHUNKS;
}

// Called once all lines are read, with setupMutex held. Each new value is first checked alone,
// then the two as a pair, and only then are the settings and the counts derived from them stored.
void applyAudioTimes(Works* w, Pexasetup* s) {
  const float oldChunk = s->chunkTime.load(), oldBuffering = s->bufferingTime.load();
  float newChunk = 0, newBuffering = 0;
  // An empty text means the key was absent or had no value: nothing is taken and, further down,
  // nothing is logged as refused.
  bool takeChunk = !gChunkText.empty() && audioTime(gChunkText, &newChunk) && chunkOk(newChunk);
  bool takeBuffering = !gBufferingText.empty() && audioTime(gBufferingText, &newBuffering) && newBuffering >= 0;
  // The pair must fit together; failing that, whichever of the two fits with
  // the other's previous value.
  if (!bufferingOk(takeBuffering ? newBuffering : oldBuffering, takeChunk ? newChunk : oldChunk)) {
    // The chunk is tried first, so it wins when either would fit alone. With 10 and 100 in force,
    // a new chunk of 1 and buffering of 1500 give 1500 chunks; the chunk with the old buffering
    // gives 100 and is taken, and the buffering stays at 100. A new chunk of 0.1 with buffering
    // 100 fails both as a pair and with the old buffering, so only the buffering is taken.
    if (takeChunk && bufferingOk(oldBuffering, newChunk))
      takeBuffering = false;
    else if (takeBuffering && bufferingOk(newBuffering, oldChunk))
      takeChunk = false;
    else
      takeChunk = takeBuffering = false;
  }
  if (!gChunkText.empty() && !takeChunk)
    logErr("ChunkTime %s refused, keeping %f", gChunkText.c_str(), static_cast<double>(oldChunk));
  if (!gBufferingText.empty() && !takeBuffering)
    logErr("BufferingTime %s refused, keeping %f", gBufferingText.c_str(), static_cast<double>(oldBuffering));
  // Runs even when neither value was taken, so chunkSamples and bufferingChunks always follow the
  // values in force. With the defaults 10 and 100 they become 480 and 10.
  const float chunk = takeChunk ? newChunk : oldChunk;
  const float buffering = takeBuffering ? newBuffering : oldBuffering;
  s->chunkTime = chunk;
  s->bufferingTime = buffering;
  w->chunkSamples = static_cast<int>(chunk * 240 / 5);
  w->bufferingChunks = static_cast<int>(buffering / chunk);
  // Emptied so that a text used once cannot be applied again.
  gChunkText.clear();
  gBufferingText.clear();
}

// One setting of the file. The key includes its colon and space; read gets the text just after it,
// and write appends the value alone, since buildFile adds the key and the line end. The functions
// are plain pointers and cannot capture, so everything they need comes in as arguments.
struct Row {
  const char* key;
  void (*read)(Works*, Pexasetup*, const char*);
  void (*write)(Works*, Pexasetup*, std::string&);
};

// Only the first character of the value is used, as it stands, and there is no numeric field: the
// character itself is the setting, so refreshSlots has no line for these rows.
#define FLAG(K, F)                                                     \
  {                                                                    \
    K, [](Works*, Pexasetup* s, const char* v) { s->F = v[0]; },       \
        [](Works*, Pexasetup* s, std::string& o) { o += s->F.load(); } \
  }
// Digit: the character is kept and its value (character minus '0') goes into
// the numeric field. A character outside LO..HI is refused like any other bad
// value: a fan mode of 3 or a fifth antenna would index past their tables.
bool digitOk(const char* key, const char* v, int lo, int hi) {
  // Only the first character is looked at: "12" passes as 1. An empty value has the terminator
  // there and is refused. The row returns before storing anything, so the character and the
  // numeric field stay in step.
  if (v[0] >= '0' + lo && v[0] <= '0' + hi) return true;
  logErr("%svalue %d refused, keeping the previous one", key, static_cast<int>(static_cast<unsigned char>(v[0])));
  return false;
}
// FIELD is pasted into the function body, so a w-> in it means the function's own parameter. The
// cast uses the type that load() returns, which lets fields of different widths share this macro.
#define DIGIT_IN(K, F, FIELD, LO, HI)                                                       \
  {                                                                                         \
    K,                                                                                      \
        [](Works* w, Pexasetup* s, const char* v) {                                         \
          if (!digitOk(K, v, LO, HI)) return;                                               \
          s->F = v[0];                                                                      \
          FIELD = static_cast<std::remove_reference_t<decltype(FIELD.load())>>(v[0] - '0'); \
        },                                                                                  \
        [](Works*, Pexasetup* s, std::string& o) { o += s->F.load(); }                      \
  }
#define DIGIT(K, F, FIELD) DIGIT_IN(K, F, FIELD, 0, 9)
// The text is kept as it stands, blanks included, and cut to the slot's size. The slot is the only
// copy of the setting.
#define TEXT(K, F)                                                \
  {                                                               \
    K, [](Works*, Pexasetup* s, const char* v) { PUT(s->F, v); }, \
        [](Works*, Pexasetup* s, std::string& o) { o += s->F; }   \
  }
// Number whose numeric field takes the "%d" result unchanged.
#define NUMBER(K, F, FIELD)                                     \
  {                                                             \
    K,                                                          \
        [](Works* w, Pexasetup* s, const char* v) {             \
          (void)w;                                              \
          PUT(s->F, v);                                         \
          int n;                                                \
          if (convInt(v, &n)) FIELD = n;                        \
        },                                                      \
        [](Works*, Pexasetup* s, std::string& o) { o += s->F; } \
  }
// Number whose numeric field is the value divided by DIV.
#define SCALED(K, F, FIELD, DIV)                                     \
  {                                                                  \
    K,                                                               \
        [](Works* w, Pexasetup* s, const char* v) {                  \
          (void)w;                                                   \
          PUT(s->F, v);                                              \
          int n;                                                     \
          if (convInt(v, &n)) FIELD = static_cast<float>(n / (DIV)); \
        },                                                           \
        [](Works*, Pexasetup* s, std::string& o) { o += s->F; }      \
  }

// Adding a key takes a row here, the new count in the check below and a default in
// initSetupLocked; a value with a numeric field also needs its line in refreshSlots, or a save
// writes the old text. Where a NUMBER or SCALED text holds no number, the slot takes the text but
// the field keeps its value, and the next save puts the field's value back into the slot.
const Row ROWS[] = {
    FLAG("EnableKeyb: ", enableKeyb),
    FLAG("EnableSpi: ", enableSpi),
    FLAG("EnableTouch: ", enableTouch),
    FLAG("DelayedTouch: ", delayedTouch),
    FLAG("EnableGPIO: ", enableGPIO),
    FLAG("EnableRead: ", enableRead),
    FLAG("EnableWrite: ", enableWrite),
    FLAG("EnableCAT: ", enableCAT),
    FLAG("EnableLinear: ", enableLinear),
    FLAG("EnableTime: ", enableTime),
    FLAG("WebSocket: ", webSocket),
    TEXT("Pitch: ", pitch),
    TEXT("Quality: ", quality),
    TEXT("AudioIn: ", audioIn),
    TEXT("InChannels: ", inChannels),
    NUMBER("AudioCompress: ", audioCompress, w->audioBitrate),
    TEXT("AudioOut: ", audioOut),
    {"Server: ",
     [](Works* w, Pexasetup* s, const char* v) {
       PUT(s->server, v);
       // Set from the slot and not from v, so that both hold the same text when a long name was
       // cut.
       w->serverAddr.set(s->server);
     },
     [](Works*, Pexasetup* s, std::string& o) { o += s->server; }},
    {"TcpPort: ",
     [](Works* w, Pexasetup*, const char* v) {
       // No text slot is used for this key: the writer formats tcpPort directly. Text without a
       // number leaves the port as it was.
       short n;
       if (std::sscanf(v, "%hd", &n) == 1) w->tcpPort = n;
     },
     [](Works* w, Pexasetup*, std::string& o) { o += fmtInt(w->tcpPort); }},
    TEXT("CatPort: ", catPort),
    TEXT("SerPort: ", serPort),
    TEXT("LinPort: ", linPort),
    {"NumAntenna: ",
     [](Works* w, Pexasetup* s, const char* v) {
       if (!digitOk("NumAntenna: ", v, 1, 3)) return;
       s->numAntenna = v[0];
       // The file counts antennas from 1 and the index from 0, so '3' becomes 2; refreshSlots adds
       // the 1 back.
       w->antennaIdx = v[0] - '0' - 1;
     },
     [](Works*, Pexasetup* s, std::string& o) { o += s->numAntenna.load(); }},
    DIGIT("EnablePwrPeak: ", enablePwrPeak, w->pwrPeakEnabled),
    DIGIT("TempMode: ", tempMode, w->tempMode),
    DIGIT("FreqSensIn: ", freqSensIn, w->freqSensIn),
    NUMBER("FreqPeriodTime: ", freqPeriodTime, w->freqPeriodTime),
    DIGIT_IN("Attenuator: ", attenuator, w->attenuator, 0, 3),
    DIGIT_IN("AttenuatorTune: ", attenuatorTune, w->attenuatorTune, 0, 3),
    SCALED("SWRescAutoTune: ", swrEscAutoTune, w->swrEscAutoTune, 100.0),
    DIGIT("ViewTimeStr: ", viewTimeStr, w->viewTimeStr),
    DIGIT("ViewTemp: ", viewTemp, w->viewTemp),
    SCALED("MaxTemperature: ", maxTemperature, w->maxTemperature, 10.0),
    SCALED("MaxTemperature2: ", maxTemperature2, w->maxTemperature2, 10.0),
    DIGIT("AutoTuneMaxCicli: ", autoTuneMaxCicli, w->autoTuneMaxCycles),
    DIGIT("PowerUnits: ", powerUnits, w->powerUnits),
    DIGIT_IN("SaveScreenIdx: ", saveScreenIdx, w->saveScreenIdx, 0, 4),
    DIGIT("AutoTuneMode: ", autoTuneMode, w->autoTuneMode),
    {"EnableFFT: ",
     [](Works*, Pexasetup* s, const char* v) {
       s->enableFFT = v[0];
       s->fftRunning = v[0];
     },
     [](Works*, Pexasetup* s, std::string& o) { o += s->enableFFT.load(); }},
    {"Divide: ",
     [](Works* w, Pexasetup* s, const char* v) {
       // The writer formats divideFactor itself, so refreshSlots leaves this slot alone and it
       // keeps the text last put into it. logSettings shows both for that reason.
       PUT(s->divide, v);
       w->divideFactor = std::atoi(v);
     },
     [](Works* w, Pexasetup*, std::string& o) { o += fmtInt(w->divideFactor); }},
    NUMBER("MaxTempAllowed: ", maxTempAllowed, w->maxTempAllowed),
    NUMBER("MaxTempAllowed2: ", maxTempAllowed2, w->maxTempAllowed2),
    NUMBER("PSpar1: ", pSpar1, w->pSpar1),
    NUMBER("PSpar2: ", pSpar2, w->pSpar2),
    DIGIT("Isteresi1: ", isteresi1, w->isteresi1),
    DIGIT("Isteresi2: ", isteresi2, w->isteresi2),
    NUMBER("PSpar3: ", pSpar3, w->pSpar3),
    NUMBER("PSpar4: ", pSpar4, w->pSpar4),
    {"OffsetPlot: ",
     [](Works* w, Pexasetup* s, const char* v) {
       PUT(s->offsetPlot, v);
       int n;
       // Tenths, as with the SCALED rows, but without their cast to float, as this field is a
       // double: "-15" gives -1.5.
       if (convInt(v, &n)) w->offsetPlot = n / 10.0;
     },
     [](Works*, Pexasetup* s, std::string& o) { o += s->offsetPlot; }},
    NUMBER("RefLevelPlot: ", refLevelPlot, w->refLevelPlot),
    NUMBER("RefPosPlot: ", refPosPlot, w->refPosPlot),
    NUMBER("PointDivPlot: ", pointDivPlot, w->pointDivPlot),
    TEXT("CatSerialPort: ", catSerialPort),
    {"TUNEenabled: ",
     [](Works* w, Pexasetup* s, const char* v) {
       PUT(s->tuneEnabled, v);
       int n;
       // A row of its own because the number is narrowed to a byte, where NUMBER would assign the
       // int as it is.
       if (convInt(v, &n)) w->tuneEnabled = static_cast<byte>(n);
     },
     [](Works*, Pexasetup* s, std::string& o) { o += s->tuneEnabled; }},
    NUMBER("NumBanco: ", numBanco, w->bankIdx),
    NUMBER("GMpar1: ", gmPar1, w->gmPar1),
    NUMBER("GMpar2: ", gmPar2, w->gmPar2),
    NUMBER("Peak_media: ", peakMedia, fattoremedia),
    SCALED("Peak_ValDec: ", peakValDec, PeakDecrement, 10.0),
    NUMBER("Peak_TimeDec: ", peakTimeDec, PeakDecrementTime),
    NUMBER("Peak_Time: ", peakTime, TimerPeakSec),
    NUMBER("MAXbank: ", maxBank, w->maxBank),
    SCALED("BTN_longpress_Time: ", btnLongpressTime, TIME_LONG_PRESS, 10.0),
    DIGIT("EnableDebug: ", enableDebug, w->debugMode),
    {"Enable1600: ",
     [](Works*, Pexasetup* s, const char* v) {
       s->enable1600 = v[0];
       s->fftRunning = '1';
     },
     [](Works*, Pexasetup* s, std::string& o) { o += s->enable1600.load(); }},
    DIGIT("EnableLOGTemp: ", enableLogTemp, w->logTempEnabled),
    NUMBER("AudioBuffers: ", audioBuffers, w->audioBuffers),
    FLAG("AutoTuneTipo: ", autoTuneTipo),
    NUMBER("CPUTempVentola: ", cpuTempVentola, w->cpuFanTemp),
    NUMBER("CPUPercVentola: ", cpuPercVentola, w->cpuFanPercent),
    // Both are taken at the end of the file, as a pair (see applyAudioTimes).
    {"ChunkTime: ", [](Works*, Pexasetup*, const char* v) { readAudioTime(v, &gChunkText); },
     [](Works*, Pexasetup* s, std::string& o) { o += fmtFloat(s->chunkTime.load()); }},
    {"BufferingTime: ", [](Works*, Pexasetup*, const char* v) { readAudioTime(v, &gBufferingText); },
     [](Works*, Pexasetup* s, std::string& o) { o += fmtFloat(s->bufferingTime.load()); }},
    DIGIT_IN("FANmode: ", fanMode, w->fanMode, 0, 2),
    DIGIT("ViewType: ", viewType, w->viewType),
};
// Stops the build when a row is added or lost without this count being changed too.
static_assert(sizeof(ROWS) / sizeof(ROWS[0]) == 74, "the settings file has 74 keys");

// The temporary string lives until the end of the whole statement, so its c_str() is still valid
// while putText copies it.
#define REFRESH_INT(slot, value) PUT(slot, fmtInt(value).c_str())

// Writing step 1: the text slots take the numeric fields.
void refreshSlots(Works* w, Pexasetup* s) {
  // The numeric fields are the ones that count, and this must run before buildFile, whose rows
  // mostly write the slots. Settings held only as text or as a flag have no line here, nor do
  // those whose row formats the number itself.
  s->numAntenna = digitChar(w->antennaIdx + 1);
  s->enablePwrPeak = digitChar(w->pwrPeakEnabled);
  s->tempMode = digitChar(w->tempMode);
  s->freqSensIn = digitChar(w->freqSensIn);
  s->attenuator = digitChar(w->attenuator);
  s->attenuatorTune = digitChar(w->attenuatorTune);
  s->viewTimeStr = digitChar(w->viewTimeStr);
  s->viewTemp = digitChar(w->viewTemp);
  s->autoTuneMaxCicli = digitChar(w->autoTuneMaxCycles);
  s->powerUnits = digitChar(w->powerUnits);
  s->saveScreenIdx = digitChar(w->saveScreenIdx);
  s->autoTuneMode = digitChar(w->autoTuneMode);
  s->isteresi1 = digitChar(w->isteresi1);
  s->isteresi2 = digitChar(w->isteresi2);
  // A debugMode of 2 is stored as 0, so that it lasts only until the next start; the reader would
  // otherwise accept the 2 and set it again.
  s->enableDebug = digitChar(w->debugMode == 2 ? 0 : w->debugMode.load());
  s->enableLogTemp = digitChar(w->logTempEnabled);
  s->fanMode = digitChar(w->fanMode);
  s->viewType = digitChar(w->viewType);

  REFRESH_INT(s->audioCompress, w->audioBitrate);
  REFRESH_INT(s->freqPeriodTime, w->freqPeriodTime);
  // The reverse of the division in the SCALED rows, and it has to be exact: 105 is read as 1.05f,
  // whose product is about 104.999995. Cutting that off would lose one unit with a save and a
  // read.
  REFRESH_INT(s->swrEscAutoTune, scaled(w->swrEscAutoTune.load(), 100.0f));
  REFRESH_INT(s->maxTemperature, scaled(w->maxTemperature.load(), 10.0f));
  REFRESH_INT(s->maxTemperature2, scaled(w->maxTemperature2.load(), 10.0f));
  REFRESH_INT(s->maxTempAllowed, w->maxTempAllowed);
  REFRESH_INT(s->maxTempAllowed2, w->maxTempAllowed2);
  REFRESH_INT(s->pSpar1, w->pSpar1);
  REFRESH_INT(s->pSpar2, w->pSpar2);
  REFRESH_INT(s->pSpar3, w->pSpar3);
  REFRESH_INT(s->pSpar4, w->pSpar4);
  // Both arguments are doubles here, which selects the double version of scaled; a float mixed
  // with a double would match neither version better and not compile.
  REFRESH_INT(s->offsetPlot, scaled(w->offsetPlot.load(), 10.0));
  REFRESH_INT(s->refLevelPlot, w->refLevelPlot);
  REFRESH_INT(s->refPosPlot, w->refPosPlot);
  REFRESH_INT(s->pointDivPlot, w->pointDivPlot);
  REFRESH_INT(s->gmPar1, w->gmPar1);
  REFRESH_INT(s->gmPar2, w->gmPar2);
  REFRESH_INT(s->peakMedia, fattoremedia);
  REFRESH_INT(s->peakValDec, scaled(PeakDecrement.load(), 10.0f));
  REFRESH_INT(s->peakTimeDec, PeakDecrementTime);
  REFRESH_INT(s->peakTime, TimerPeakSec);
  REFRESH_INT(s->maxBank, w->maxBank);
  REFRESH_INT(s->btnLongpressTime, scaled(TIME_LONG_PRESS.load(), 10.0f));
  REFRESH_INT(s->tuneEnabled, w->tuneEnabled);
  REFRESH_INT(s->numBanco, w->bankIdx);
  REFRESH_INT(s->audioBuffers, w->audioBuffers);
  REFRESH_INT(s->cpuTempVentola, w->cpuFanTemp);
  REFRESH_INT(s->cpuPercVentola, w->cpuFanPercent);
}

// Expects setupMutex to be held and the slots to be refreshed. It changes nothing itself, so
// settingsFileText can use it to give the same text without saving.
std::string buildFile(Works* w, Pexasetup* s) {
  std::string out;
  out.reserve(2048);
  for (const Row& r : ROWS) {
    // Going in before the value, the key also ensures that out is not empty when its last
    // character is looked at below.
    out += r.key;
    r.write(w, s, out);
    // The reader takes one CR off before the LF as a line end: a value that
    // ends in CR gets one more, so that it reads back unchanged.
    if (out.back() == '\r') out += '\r';
    out += '\n';
  }
  return out;
}

// Only the first line counts, and at most 12 characters of it. A missing file, an empty file or an
// empty first line gives the default.
std::string readAccessPassword() {
  FILE* f = std::fopen(sysPath(ACCESS_PASSWORD_FILE).c_str(), "r");
  if (!f) return DEFAULT_ACCESS_PASSWORD;
  char line[64] = {};
  std::string pw = DEFAULT_ACCESS_PASSWORD;
  if (std::fgets(line, sizeof line, f)) {
    size_t n = std::strlen(line);
    // The LF has to go first: in a line ending in CR LF the CR is last only after that.
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    if (n > 0) pw.assign(line, n > 12 ? 12 : n);
  }
  std::fclose(f);
  return pw;
}

// Needs setupMutex held. After InitGlobalVar only slots, flags and the two audio times are set
// here, not the numeric fields. A save copies those fields over their slots, so a default changed
// only in this function does not reach the file for a numeric setting.
void initSetupLocked(Works* w) {
  InitGlobalVar(w);
  w->accessPassword.set(readAccessPassword());
  Pexasetup* s = w->setup;

  // Every flag without a default of its own reads '1'; text slots likewise,
  // until their defaults below.
  auto fill = [](char* slot, size_t n) {
    // Fills all but the last byte, which takes the terminator, so n must be the full array size.
    std::memset(slot, '1', n - 1);
    slot[n - 1] = '\0';
  };
#define FILL(slot) fill(slot, sizeof(slot))
  for (At<char>* f :
       {&s->enableKeyb,     &s->enableSpi,     &s->enableTouch,  &s->delayedTouch,     &s->enableRead,
        &s->enableWrite,    &s->enableCAT,     &s->enableSerial, &s->enableLinear,     &s->enableTime,
        &s->enableGPIO,     &s->webSocket,     &s->enableFFT,    &s->fftRunning,       &s->enable1600,
        &s->numAntenna,     &s->enablePwrPeak, &s->tempMode,     &s->freqSensIn,       &s->attenuator,
        &s->attenuatorTune, &s->viewTimeStr,   &s->viewTemp,     &s->autoTuneMaxCicli, &s->powerUnits,
        &s->saveScreenIdx,  &s->autoTuneMode,  &s->isteresi1,    &s->isteresi2,        &s->enableCatSerial,
        &s->enableDebug,    &s->enableLogTemp, &s->autoTuneTipo, &s->fanMode,          &s->viewType})
    *f = '1';
  FILL(s->pitch);
  FILL(s->quality);
  FILL(s->audioIn);
  FILL(s->divide);
  FILL(s->inChannels);
  FILL(s->audioCompress);
  FILL(s->audioOut);
  FILL(s->server);
  FILL(s->catPort);
  FILL(s->serPort);
  FILL(s->linPort);
  FILL(s->freqPeriodTime);
  FILL(s->swrEscAutoTune);
  FILL(s->maxTemperature);
  FILL(s->maxTemperature2);
  FILL(s->maxTempAllowed);
  FILL(s->maxTempAllowed2);
  FILL(s->pSpar1);
  FILL(s->pSpar2);
  FILL(s->pSpar3);
  FILL(s->pSpar4);
  FILL(s->offsetPlot);
  FILL(s->refLevelPlot);
  FILL(s->refPosPlot);
  FILL(s->pointDivPlot);
  FILL(s->catSerialPort);
  FILL(s->tuneEnabled);
  FILL(s->numBanco);
  FILL(s->gmPar1);
  FILL(s->gmPar2);
  FILL(s->peakMedia);
  FILL(s->peakValDec);
  FILL(s->peakTimeDec);
  FILL(s->peakTime);
  FILL(s->maxBank);
  FILL(s->btnLongpressTime);
  FILL(s->audioBuffers);
  FILL(s->cpuTempVentola);
  FILL(s->cpuPercVentola);
  s->spare[0] = '1';
  s->spare[1] = '\0';
#undef FILL

  // For the settings that exist only as text, these values are what stays in force when the file
  // lacks the key.
  PUT(s->pitch, "2500");
  PUT(s->quality, "100");
  PUT(s->audioIn, "hw:1");
  PUT(s->inChannels, "1");
  PUT(s->audioCompress, "64000");
  PUT(s->audioOut, "hw:1");
  PUT(s->server, "127.0.0.1");
  PUT(s->catPort, "/dev/QARNCAT");
  PUT(s->serPort, "/dev/QARNSER");
  PUT(s->linPort, "/dev/ttyAMA0");
  PUT(s->catSerialPort, "/dev/QARN817");
  // Has to follow the loop that set '1' everywhere. Flags missing from this list and from the
  // single lines below keep that '1', for example enableKeyb, enableGPIO and enableTime.
  for (At<char>* f :
       {&s->enableSpi,     &s->enableTouch, &s->delayedTouch,     &s->enableCAT,  &s->enableRead,    &s->enableWrite,
        &s->enablePwrPeak, &s->enableFFT,   &s->tempMode,         &s->freqSensIn, &s->attenuator,    &s->attenuatorTune,
        &s->viewTimeStr,   &s->viewTemp,    &s->autoTuneMaxCicli, &s->powerUnits, &s->saveScreenIdx, &s->autoTuneMode,
        &s->autoTuneTipo,  &s->fanMode,     &s->viewType})
    *f = '0';
  s->webSocket = '1';
  s->numAntenna = '1';
  PUT(s->freqPeriodTime, "10");
  PUT(s->swrEscAutoTune, "0");
  // Slots of SCALED rows hold the multiplied number: "800" stands for 80.0 here, and the "5" of
  // btnLongpressTime for 0.5.
  PUT(s->maxTemperature, "800");
  PUT(s->maxTemperature2, "700");
  PUT(s->maxTempAllowed, "750");
  PUT(s->maxTempAllowed2, "850");
  PUT(s->pSpar1, "3");
  PUT(s->pSpar2, "150");
  s->isteresi1 = '3';
  s->isteresi2 = '3';
  PUT(s->pSpar3, "900");
  PUT(s->pSpar4, "100");
  PUT(s->offsetPlot, "0");
  PUT(s->refLevelPlot, "0");
  PUT(s->refPosPlot, "10");
  PUT(s->pointDivPlot, "10");
  PUT(s->tuneEnabled, "0");
  PUT(s->numBanco, "1");
  PUT(s->gmPar1, "2");
  PUT(s->gmPar2, "100");
  PUT(s->peakMedia, "2");
  PUT(s->peakValDec, "10");
  PUT(s->peakTimeDec, "1");
  PUT(s->peakTime, "3000");
  PUT(s->maxBank, "20");
  PUT(s->btnLongpressTime, "5");
  PUT(s->audioBuffers, "10");
  PUT(s->cpuTempVentola, "75");
  PUT(s->cpuPercVentola, "70");
  s->chunkTime = 10.0f;
  s->bufferingTime = 100.0f;
}

// Needs setupMutex held, and it stays held through the remount, the write and the flush, so other
// users of the settings wait that long. In return the text is built and saved in one step: of two
// saves, the later one holds the later state and is the one that stands.
bool writeSetupLocked(Works* w) {
  Pexasetup* s = w->setup;
  refreshSlots(w, s);
  return saveSetFile(SETUP_FILE, buildFile(w, s));
}

// Runs with setupMutex held by readSetup and so reads the slots directly. The dashes around each
// value make blanks at its ends visible in the log.
void logSettings(Works* w) {
  Pexasetup* s = w->setup;
  auto c = [](const char* k, const At<char>& v) { logInfo("%s-%c-", k, v.load()); };
  auto t = [](const char* k, const char* v) { logInfo("%s-%s-", k, v); };
  auto d = [](const char* k, int v) { logInfo("%s-%d-", k, v); };
  c("EnableKeyb: ", s->enableKeyb);
  c("EnableSpi: ", s->enableSpi);
  c("EnableTouch: ", s->enableTouch);
  c("DelayedTouch: ", s->delayedTouch);
  c("EnableGPIO: ", s->enableGPIO);
  c("EnableRead: ", s->enableRead);
  c("EnableWrite: ", s->enableWrite);
  c("EnableCAT: ", s->enableCAT);
  c("EnableLinear: ", s->enableLinear);
  c("EnableTime: ", s->enableTime);
  c("WebSocket: ", s->webSocket);
  t("Pitch: ", s->pitch);
  t("Quality: ", s->quality);
  t("AudioIn: ", s->audioIn);
  t("InChannels: ", s->inChannels);
  d("AudioCompress: ", w->audioBitrate);
  t("AudioOut: ", s->audioOut);
  t("Server: ", s->server);
  d("TcpPort: ", w->tcpPort);
  t("CatPort: ", s->catPort);
  t("SerPort: ", s->serPort);
  t("LinPort: ", s->linPort);
  c("NumAntenna: ", s->numAntenna);
  c("FANmode: ", s->fanMode);
  c("EnablePwrPeak: ", s->enablePwrPeak);
  c("TempMode: ", s->tempMode);
  c("FreqSensIn: ", s->freqSensIn);
  d("FreqPeriodTime: ", w->freqPeriodTime);
  c("Attenuator: ", s->attenuator);
  c("AttenuatorTune: ", s->attenuatorTune);
  // Shown as the whole number the file holds, so that the log can be compared with it line by
  // line: 1.5 appears as 150.
  d("SWRescAutoTune: ", scaled(w->swrEscAutoTune.load(), 100.0f));
  c("ViewTimeStr: ", s->viewTimeStr);
  c("ViewTemp: ", s->viewTemp);
  d("MaxTemperature: ", scaled(w->maxTemperature.load(), 10.0f));
  d("MaxTemperature2: ", scaled(w->maxTemperature2.load(), 10.0f));
  c("AutoTuneMaxCicli: ", s->autoTuneMaxCicli);
  c("PowerUnits: ", s->powerUnits);
  c("SaveScreenIdx: ", s->saveScreenIdx);
  c("AutoTuneMode: ", s->autoTuneMode);
  c("EnableFFT: ", s->enableFFT);
  // A variable argument list does no conversion to int, so load() is written out here; in the
  // calls through d the int parameter does it.
  logInfo("Divide: -%s- -%d-", s->divide, w->divideFactor.load());
  d("MaxTempAllowed: ", w->maxTempAllowed);
  d("MaxTempAllowed2: ", w->maxTempAllowed2);
  d("PSpar1: ", w->pSpar1);
  d("PSpar2: ", w->pSpar2);
  c("Isteresi1: ", s->isteresi1);
  c("Isteresi2: ", s->isteresi2);
  d("PSpar3: ", w->pSpar3);
  d("PSpar4: ", w->pSpar4);
  d("OffsetPlot: ", scaled(w->offsetPlot.load(), 1.0));
  d("RefLevelPlot: ", w->refLevelPlot);
  d("RefPosPlot: ", w->refPosPlot);
  d("PointDivPlot: ", w->pointDivPlot);
  t("CatSerialPort: ", s->catSerialPort);
  logInfo("TUNEenabled: -%i-", static_cast<int>(w->tuneEnabled.load()));
  logInfo("NumBanco: -%i-", w->bankIdx.load());
  d("GMpar1: ", w->gmPar1);
  d("GMpar2: ", w->gmPar2);
  d("Peak_media: ", fattoremedia);
  d("Peak_ValDec: ", scaled(PeakDecrement.load(), 10.0f));
  d("Peak_TimeDec: ", PeakDecrementTime);
  d("Peak_Time: ", TimerPeakSec);
  d("MAXbank: ", w->maxBank);
  d("BTN_longpress_Time: ", scaled(TIME_LONG_PRESS.load(), 10.0f));
  c("EnableDebug: ", s->enableDebug);
  c("Enable1600: ", s->enable1600);
  c("EnableLOGTemp: ", s->enableLogTemp);
  d("AudioBuffers: ", w->audioBuffers);
  c("AutoTuneTipo: ", s->autoTuneTipo);
  d("CPUTempVentola: ", w->cpuFanTemp);
  d("CPUPercVentola: ", w->cpuFanPercent);
  logInfo("ChunkTime: -%f-", static_cast<double>(s->chunkTime.load()));
  logInfo("BufferingTime: -%f-", static_cast<double>(s->bufferingTime.load()));
  c("FANmode: ", s->fanMode);
  c("ViewType: ", s->viewType);
}
}  // namespace

// For callers that need several settings to belong together. While holding it they must not call
// setupText, setSetupText or the read and write functions here, which lock it again.
std::mutex& setupMutex() { return gSetupMutex; }

std::string setupText(const char* slot) {
  std::lock_guard<std::mutex> l(gSetupMutex);
  // The copy is made before the lock is released, so the caller's string stays valid and whole
  // when the slot is changed later.
  return std::string(slot);
}

void setSetupText(char* slot, size_t width, const std::string& value) {
  std::lock_guard<std::mutex> l(gSetupMutex);
  // width must be the slot's full size, as putText relies on it. Only the text changes: for a
  // setting with a numeric field the next save replaces it with that field's value, so such a
  // setting has to be changed in its field.
  putText(slot, width, value.c_str());
}

// Sets the defaults without touching the settings file; readSetup does the same first and then
// reads the file over them.
void initSetup(Works* w) {
  std::lock_guard<std::mutex> l(gSetupMutex);
  initSetupLocked(w);
}

// Returns what saveSetFile reports: false when the file system could not be made writable or the
// write failed. The settings in memory stay as they are either way.
bool writeSetup(Works* w) {
  std::lock_guard<std::mutex> l(gSetupMutex);
  return writeSetupLocked(w);
}

std::string settingsFileText(Works* w) {
  std::lock_guard<std::mutex> l(gSetupMutex);
  // A side effect to know of: the slots are brought up to date here too, though nothing is written
  // to the file system.
  refreshSlots(w, w->setup);
  return buildFile(w, w->setup);
}

void VerifyTemperature(Works* w) {
  // The lower bound comes first, so the allowed maximum has the last word: with 85 allowed, 95
  // becomes 85 and 5 becomes 20, but with 15 allowed the result is 15. No lock is taken, because
  // readSetup calls this while holding setupMutex.
  if (w->maxTemperature < 20.0f) w->maxTemperature = 20.0f;
  if (w->maxTemperature > static_cast<float>(w->maxTempAllowed))
    w->maxTemperature = static_cast<float>(w->maxTempAllowed);
  if (w->maxTemperature2 < 20.0f) w->maxTemperature2 = 20.0f;
  if (w->maxTemperature2 > static_cast<float>(w->maxTempAllowed2))
    w->maxTemperature2 = static_cast<float>(w->maxTempAllowed2);
}

void readSetup(Works* w) {
  std::lock_guard<std::mutex> l(gSetupMutex);
  // The defaults go in first, so a key the file lacks, or whose value is refused, is left with a
  // defined value instead of one from an earlier read.
  initSetupLocked(w);
  FILE* f = std::fopen(sysPath(SETUP_FILE).c_str(), "r");
  if (!f) {
    diag("Init Setup! ");
    // Without a file the defaults are saved at once, so that the next start finds one. The Locked
    // version is needed because the mutex is already held.
    writeSetupLocked(w);
    logErr("can't open /opt/set/setup.txt");
    return;
  }
  char line[100];
  // Both must start empty, or a key missing from this file could take its value from an earlier
  // text.
  gChunkText.clear();
  gBufferingText.clear();
  while (std::fgets(line, sizeof line, f)) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    for (const Row& r : ROWS) {
      size_t k = std::strlen(r.key);
      // The colon and space in the key are part of the comparison, so "MaxTemperature: " does not
      // match a "MaxTemperature2: " line. A line that matches no key is skipped without a message,
      // and the next save drops it. A repeated key is read each time and the last accepted value
      // stands.
      if (std::strncmp(line, r.key, k) == 0) {
        r.read(w, w->setup, line + k);
        break;
      }
    }
  }
  // Must wait for the end of the loop, as the two audio keys may stand anywhere in the file.
  applyAudioTimes(w, w->setup);
  // Also only after the loop, since the allowed maximum may come later in the file than the
  // temperature it limits. A corrected value is in memory only until the next save.
  VerifyTemperature(w);
  std::fclose(f);
  // Comes last, so that the log shows the values in force after both corrections and not the raw
  // lines of the file.
  logSettings(w);
}
