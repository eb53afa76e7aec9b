// The amplifier command set: one row per link state with the two letters that
// retries and log lines name, the text sent and its side effects, walked by the
// link thread's command step. Also the initial command sequence, which any
// thread may queue.
#include "amp/commands.h"

#include <cstdio>
#include <string>

#include "amp/link.h"
#include "config/tunemem.h"
#include "platform/platform.h"
#include "state/hooks.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
using Build = int (*)(Works*, char*, size_t);
using Effect = void (*)(Works*, const char* text);

enum : unsigned {
  CMD_NO_REPLY = 1,   // the link parks instead of waiting for a reply
  CMD_TUNE_LOCK = 2,  // reads and changes the tuner word under the tune-value lock
};

struct CmdRow {
  int state;
  char letters[3];
  Build build;    // formats the text; 0 when there is nothing to send
  Effect before;  // changes made before the text is formatted
  Effect after;   // changes and log line once the text is out
  unsigned flags;
};

int fmt(char* b, size_t n, const char* text) { return std::snprintf(b, n, "%s", text); }
unsigned u(uint32_t v) { return static_cast<unsigned>(v); }

int textTuneVal(Works* w, char* b, size_t n) { return std::snprintf(b, n, "MT1%08X;", u(w->tuneVal.load())); }
void echo(Works*, const char* t) { diag(">> %s\n", t); }

int fanText(Works* w, char* b, size_t n) {
  int mode = w->fanMode.load();
  // A fan mode outside 0..2 has no command; nothing is sent for it.
  if (mode < 0 || mode > 2) return 0;
  return std::snprintf(b, n, mode == 0 ? "FN1%03d;" : "FN2%03d;", w->fanPercent.load());
}

int generalSettingsText(Works* w, char* b, size_t n) {
  std::string gs = w->generalSettings.get();
  // Not read from the micro yet: there is nothing to write back. The write
  // is kept pending and follows the read (see the GS reply).
  if (gs.size() < 2) {
    if (!w->gsWritePending.exchange(1)) {
      diag("GS write waits for the general settings\n");
      IncPNTIn_CMDLinear(LS_GS_READ, w);
    }
    return 0;
  }
  return std::snprintf(b, n, "GS%s;", gs.c_str());
}

void generalSettingsMode(Works* w, const char*) {
  std::string gs = w->generalSettings.get();
  if (gs.size() < 2) return;
  unsigned char c = static_cast<unsigned char>(gs[1]);
  c = w->modeWorkIdx.load() == 0 ? static_cast<unsigned char>(c | 2) : static_cast<unsigned char>(c & ~2u);
  gs[1] = static_cast<char>(c);
  w->generalSettings.set(gs);
}

// clang-format off
const CmdRow kCmdTable[] = {
  // firmware version query
  {LS_VS, "VS", [](Works*, char* b, size_t n) { return fmt(b, n, "VSM;"); }, nullptr, nullptr, 0},
  // status poll
  {LS_ST, "ST", [](Works*, char* b, size_t n) { return fmt(b, n, "ST;"); }, nullptr, nullptr, 0},
  // antenna 1..3
  {LS_SA, "SA", [](Works* w, char* b, size_t n) { return std::snprintf(b, n, "SA%d;", w->antennaIdx.load() + 1); },
   nullptr, nullptr, 0},
  // measured frequency query
  {LS_FM, "FM", [](Works*, char* b, size_t n) { return fmt(b, n, "FM;"); }, nullptr, nullptr, 0},
  // operating frequency, 11 digits
  {LS_FA, "FA", [](Works* w, char* b, size_t n) {
     return std::snprintf(b, n, "FA%011u;", u(static_cast<uint32_t>(w->freqHz.load()))); }, nullptr, nullptr, 0},
  // tuner word query (the reply is not used)
  {LS_MT_QUERY, "MT", [](Works*, char* b, size_t n) { return fmt(b, n, "MT;"); }, nullptr, nullptr, 0},
  // tuner word; the bypass follows its bit 16
  {LS_MT_SEND, "MT", textTuneVal, nullptr,
   [](Works* w, const char*) { w->atuBypass = static_cast<byte>((w->tuneVal.load() >> 16) & 1); }, 0},
  // frequency sensor input and measuring period in tens of ms
  {LS_FS, "SF", [](Works* w, char* b, size_t n) {
     return std::snprintf(b, n, "FS%01d%04d;", w->freqSensIn.load(), w->freqPeriodTime.load() / 10); },
   nullptr, nullptr, 0},
  // reset of the micro's latched protections
  {LS_CP_RESET, "CP", [](Works*, char* b, size_t n) { return fmt(b, n, "CPFFFF;"); }, nullptr, nullptr, 0},
  // 14..16 attenuator: sent through SetAttenuatorCMD (see SendLinearCmd)
  // protection mode off
  {LS_MP_OFF, "MP", [](Works*, char* b, size_t n) { return fmt(b, n, "MP0;"); }, nullptr, nullptr, 0},
  // protection mode on
  {LS_MP_ON, "MP", [](Works*, char* b, size_t n) { return fmt(b, n, "MP1;"); }, nullptr, nullptr, 0},
  // bypass off
  {LS_AB_OFF, "AB", [](Works*, char* b, size_t n) { return fmt(b, n, "AB0;"); }, nullptr,
   [](Works* w, const char*) { w->ampStandbyCmd = 0; diag(">> AB0;\n"); }, 0},
  // bypass on; the attenuator key cycle shows standby
  {LS_AB_ON, "AB", [](Works*, char* b, size_t n) { return fmt(b, n, "AB1;"); }, nullptr,
   [](Works* w, const char*) { w->ampStandbyCmd = 1; w->attStep = 4; diag(">> AB1;\n"); }, 0},
  // receive antenna on (1) or off (0)
  {LS_AN, "AN", [](Works* w, char* b, size_t n) { return std::snprintf(b, n, "AN%d;", w->rxAntenna.load()); },
   nullptr, echo, 0},
  // protection thresholds in raw units
  {LS_TS, "TS", [](Works* w, char* b, size_t n) {
     return std::snprintf(b, n, "TS%04u%04u%04u%04u;", u(w->tsInput.load()), u(w->tsForward.load()),
                          u(w->tsReflected.load()), u(w->tsCurrent.load())); }, nullptr, nullptr, 0},
  // fan percentage from the curve
  {LS_FN, "FN", fanText, nullptr, [](Works* w, const char* t) {
     w->fanCmdPending = 0; w->fanPercentSent = w->fanPercent.load(); diag(">> ++++FAN SET :  %s\n", t); }, 0},
  // protection parameters
  {LS_PS, "PS", [](Works* w, char* b, size_t n) {
     return std::snprintf(b, n, "PS%04d%04d%04d%04d;", w->pSpar1.load(), w->pSpar2.load(), w->pSpar3.load(),
                          w->pSpar4.load()); }, nullptr, echo, 0},
  // tuner word remembered for this frequency and antenna
  {LS_MT_MEM, "MT", textTuneVal, [](Works* w, const char*) {
     LoadTuneFromMEM(w, w->antennaIdx.load());
     w->atuBypass = 0; }, nullptr, CMD_TUNE_LOCK},
  // band filter relays
  {LS_SF, "SF", [](Works* w, char* b, size_t n) {
     return std::snprintf(b, n, "SF30000%02x;", static_cast<unsigned>(w->filterMask.load())); }, nullptr, echo, 0},
  // micro reset for the firmware update: the link falls silent
  {LS_MR_UPDATE, "MR", [](Works*, char* b, size_t n) { return fmt(b, n, "MR1;"); }, nullptr,
   [](Works* w, const char*) { w->serviceFlags.fetch_or(4); w->page = 0; },
   CMD_NO_REPLY},
  // arms the micro-restart detection through its reply
  {LS_MR_ARM, "MR", [](Works*, char* b, size_t n) { return fmt(b, n, "MR0;"); }, nullptr, nullptr, 0},
  // generic-mode parameters
  {LS_GM, "GM", [](Works* w, char* b, size_t n) {
     return std::snprintf(b, n, "GM%04d%04d;", w->gmPar1.load(), w->gmPar2.load()); }, nullptr, echo, 0},
  // read the general settings
  {LS_GS_READ, "GS", [](Works*, char* b, size_t n) { return fmt(b, n, "GS;"); }, nullptr,
   [](Works*, const char* t) { diag(">>r: %s\n", t); }, 0},
  // write the general settings; bit 1 of the second character is the Generic interface
  {LS_GS_WRITE, "GS", generalSettingsText, generalSettingsMode, nullptr, 0},
  // EEPROM pages 0..2: serial number, second identification, region/model/hardware
  {LS_ER0, "ER", [](Works*, char* b, size_t n) { return fmt(b, n, "ER0000;"); }, nullptr, nullptr, 0},
  {LS_ER1, "ER", [](Works*, char* b, size_t n) { return fmt(b, n, "ER0001;"); }, nullptr, nullptr, 0},
  {LS_ER2, "ER", [](Works*, char* b, size_t n) { return fmt(b, n, "ER0002;"); }, nullptr, nullptr, 0},
  // tuner bypassed: bit 16 set, bits 18 and 23 clear
  {LS_MT_BYPASS, "MT", textTuneVal, [](Works* w, const char*) {
     w->atuBypass = 1;
     w->tuneVal = (w->tuneVal.load() | (1u << 16)) & ~((1u << 18) | (1u << 23)); }, nullptr, CMD_TUNE_LOCK},
  // tuner reset: everything off but bit 23
  {LS_MT_RESET, "MT", textTuneVal, [](Works* w, const char*) {
     w->atuBypass = 0; w->tuneC = 0; w->tuneL = 0; w->tuneVal = 1u << 23; }, nullptr, CMD_TUNE_LOCK},
  // fan percentage from the processor temperature
  {LS_FN_CPU, "FN", [](Works* w, char* b, size_t n) { return std::snprintf(b, n, "FN1%03d;", w->cpuFanWanted.load()); },
   nullptr, [](Works* w, const char* t) {
     w->fanCmdPending = 0; w->fanPercentSent = w->cpuFanWanted.load(); diag(">>CPU %s\n", t); }, 0},
  // power multiplier, one integer digit and nine decimals
  {LS_CM, "CM", [](Works* w, char* b, size_t n) { return std::snprintf(b, n, "CM%01.09f;", w->powerMultiplier.load()); },
   nullptr, [](Works*, const char* t) { diag("--------------------------------------------- MOLTIPLICATORE %s \n", t); }, 0},
  // EEPROM page 3: power multiplier
  {LS_ER3, "ER", [](Works*, char* b, size_t n) { return fmt(b, n, "ER0003;"); }, nullptr, nullptr, 0},
};
// clang-format on

const CmdRow* findRow(int state) {
  for (const CmdRow& r : kCmdTable)
    if (r.state == state) return &r;
  return nullptr;
}

int attenuatorOf(Works* w, int state) {
  if (state == LS_AT_WANTED) return w->attenuator.load();
  if (state == LS_AT_TUNE) return w->attenuatorTune.load();
  return 3;  // LS_AT_BOTH
}

bool isAttenuatorState(int state) { return state >= LS_AT_WANTED && state <= LS_AT_BOTH; }

const char* attenuatorText(int value) {
  static const char* const texts[4] = {"AT00;", "AT01;", "AT10;", "AT11;"};
  return value >= 0 && value <= 3 ? texts[value] : nullptr;
}

// Sends a formatted command; false when the port refused it.
bool sendText(Works* w, const char* text, int len) { return writeLinearPort(w->linFD.load(), text, len, w); }
}  // namespace

int FormatLinearCmd(Works* w, int state, char* buf, size_t size, char letters[2]) {
  if (isAttenuatorState(state)) {
    const char* t = attenuatorText(attenuatorOf(w, state));
    letters[0] = 'A';
    letters[1] = 'T';
    return t ? std::snprintf(buf, size, "%s", t) : 0;
  }
  const CmdRow* r = findRow(state);
  if (!r) return 0;
  letters[0] = r->letters[0];
  letters[1] = r->letters[1];
  int len = r->build(w, buf, size);
  return len > 0 && static_cast<size_t>(len) < size ? len : 0;
}

namespace {
// 1 sent, 0 no command for the value, -1 the port refused it.
int setAttenuator(Works* w, int value, int state) {
  LastCmdSent(w, 'A', 'T', state);
  const char* t = attenuatorText(value);
  if (!t) return 0;
  diag(">> %s\n", t);
  if (!sendText(w, t, 5)) return -1;
  linearProcessStatus = LS_WAIT_REPLY;
  return 1;
}
}  // namespace

void SetAttenuatorCMD(Works* w, int value, int state) {
  // No command exists for a value outside 0..3: nothing goes out.
  if (setAttenuator(w, value, state) == 0) NextCmdPriority(w, LS_ST);
}

int BuildLinearCmd(Works* w, int state, char* text, size_t size) {
  const CmdRow* r = findRow(state);
  if (!r) return 0;
  const bool lock = (r->flags & CMD_TUNE_LOCK) != 0;
  if (lock) WaitSemaforoTuneval(w);
  if (r->before) r->before(w, nullptr);
  int len = r->build(w, text, size);
  if (lock) StopSemaforoTuneval(w);
  if (len <= 0 || static_cast<size_t>(len) >= size) return 0;
  return len;
}

int SendLinearCmd(Works* w, int state) {
  if (isAttenuatorState(state)) return setAttenuator(w, attenuatorOf(w, state), state);
  const CmdRow* r = findRow(state);
  if (!r) return 0;
  char text[64];
  int len = BuildLinearCmd(w, state, text, sizeof text);
  if (len == 0) {
    // Nothing goes out (a fan mode without a command): the fan logic must
    // not wait for it.
    if (state == LS_FN || state == LS_FN_CPU) w->fanCmdPending = 0;
    return 0;
  }
  LastCmdSent(w, r->letters[0], r->letters[1], state);
  if (!sendText(w, text, len)) return -1;
  if (r->after) r->after(w, text);
  linearProcessStatus = (r->flags & CMD_NO_REPLY) ? LS_PARKED : LS_WAIT_REPLY;
  return 1;
}

void InitMicroCmd(Works* w) {
  diag("Init CRT ... \n");
  for (int s : {LS_VS, LS_ER0, LS_ER1, LS_ER2, LS_ER3, LS_MP_OFF}) IncPNTIn_CMDLinear(s, w);
  w->tsRow = -1;
  upHooks.SearchCambioSoglie_TS(w);
  w->fanPercent = 100;
  w->fanPercentSet = 100;
  for (int s : {LS_FN, LS_AN, LS_SA, LS_FS, LS_MT_SEND, LS_PS, LS_GM, LS_GS_READ, LS_CP_RESET, LS_MR_ARM, LS_CM})
    IncPNTIn_CMDLinear(s, w);
}
