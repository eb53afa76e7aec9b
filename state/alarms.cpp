// Alarm and warning registry. The active list, its count, alarmCtl and the label
// lines live in works and change only under works->alarmMutex; every thread may
// raise or remove an alarm. The reset action (key thread) and its completion
// (amplifier link thread, on a status reply) queue amplifier commands.
#include "state/alarms.h"

#include <cstdio>

#include "platform/platform.h"
#include "state/hooks.h"
#include "state/queue.h"

namespace {
struct AlarmRow {
  byte flags;
  const char* line1;
  const char* line2;
};

// The code table: flags and the two label lines as the boxes show them.
const AlarmRow kAlarmTable[ALARM_CODES] = {
    {2, "1-High", "temperature"},      // 0 temperature 1 back after an alarm
    {3, "HI SWR", "error"},            // 1 high-SWR fault of the amplifier
    {1, "1-High", "temperature"},      // 2 temperature 1 over its limit
    {3, "PWR IN", "error"},            // 3 drive present on the receive antenna
    {4, "Comm", "warn "},              // 4 link gave up a command; line 2 becomes "Err XX"
    {4, "Remote warn", "Usb"},         // 5 spectrum device missing
    {4, "Audio", "not found"},         // 6 remote sound card missing
    {4, "ZEM mode", "not activated"},  // 7 remote use without the ext-IO link
    {4, "ZEM EXTIO", "warning"},       // 8 ext-IO link timed out
    {0, "Audio read", "warning"},      // 9 audio capture stopped
    {0, "Audio write", "warning"},     // 10 audio playback stopped
    {0, "Web socket", "warning"},      // 11
    {4, "Auto Tune", "timeout"},       // 12
    {4, "Auto Tune", "SWR warning"},   // 13
    {4, "Auto Tune", "ZEM aborts"},    // 14
    {3, "Error", "---"},               // 15 amplifier fault; line 2 names it
    {4, "Micro Reset", "warning"},     // 16 the micro restarted
    {4, "CMD not", "available"},       // 17 key refused in this state
    {4, "Auto Tune", "Max SWR"},       // 18
    {6, "Band warn", "StdBy"},         // 19 band fault, amplifier in standby
    {4, "Remote warn", "Cat"},         // 20 remote CAT port missing
    {2, "2-High", "temperature"},      // 21 temperature 2 back after an alarm
    {1, "2-High", "temperature"},      // 22 temperature 2 over its limit
    {2, "2-Warning", "temperature"},   // 23 temperature 1 just below its limit
    {2, "2-Warning", "temperature"},   // 24 temperature 2 just below its limit
    {1, "Error Open", ""},             // 25 ext-IO port cannot be opened; line 2 is its path
    {1, "Error", "Soket Close"},       // 26
};

void copyLine(char (&dst)[30], const char* src) { std::snprintf(dst, sizeof dst, "%s", src); }

// Callers hold alarmMutex.
void fillLocked(Works* w) {
  if (w->alarmDescFilled) return;
  for (int i = 0; i < ALARM_CODES; i++) {
    w->alarmDesc[i].flags = kAlarmTable[i].flags;
    copyLine(w->alarmDesc[i].line1, kAlarmTable[i].line1);
    copyLine(w->alarmDesc[i].line2, kAlarmTable[i].line2);
  }
  w->alarmDescFilled = true;
}

bool validCode(int code) { return code >= 0 && code < ALARM_CODES; }

int findLocked(Works* w, int code) {
  int n = w->alarmCount.load();
  for (int i = 0; i < n; i++)
    if (w->alarmCodes[i] == code) return i;
  return -1;
}

// Removes the entry at position pos (callers hold alarmMutex).
void removeAtLocked(Works* w, int pos) {
  int n = w->alarmCount.load();
  int code = w->alarmCodes[pos];
  for (int i = pos; i < n - 1; i++) w->alarmCodes[i] = w->alarmCodes[i + 1];
  w->alarmCount = n - 1;
  diag("Del ERROR: N: %i err:%i\n", n - 1, code);
}

// Removes, from the front, every entry that matches; an entry that
// moves forward is examined too.
template <class Pred>
void removeWhereLocked(Works* w, Pred match) {
  int i = 0;
  while (i < w->alarmCount.load()) {
    int code = w->alarmCodes[i];
    if (!match(code)) {
      i++;
      continue;
    }
    diag("Del temp err: %i (%i , %i)\n", code, i, w->alarmCount.load());
    if (code == ALARM_SERPORT_OPEN) {
      i++;  // not removable
      continue;
    }
    removeAtLocked(w, i);
  }
}

bool isTemperatureCode(int code) {
  return code == ALARM_TEMP1_HIGH || code == ALARM_TEMP2_HIGH || code == ALARM_TEMP1_WARN || code == ALARM_TEMP2_WARN;
}
}  // namespace

void InitAlarmDesc(Works* w) {
  std::lock_guard<std::mutex> l(w->alarmMutex);
  fillLocked(w);
}

void AddErrore(Works* w, int code) {
  if (!validCode(code)) return;
  if (w->alarmsMuted.load() & 1) return;
  // The ext-IO port's path is the second line of its alarm (read before our lock).
  std::string serPort = code == ALARM_SERPORT_OPEN && w->setup ? upHooks.setupText(w->setup->serPort) : std::string();
  std::lock_guard<std::mutex> l(w->alarmMutex);
  fillLocked(w);
  if (findLocked(w, code) >= 0) return;
  if (code == ALARM_SERPORT_OPEN) copyLine(w->alarmDesc[code].line2, serPort.c_str());
  int n = w->alarmCount.load();
  w->alarmCodes[n] = code;
  w->alarmCount = n + 1;
  diag("Add: N: %i err:%i\n", n + 1, code);
  byte flags = w->alarmDesc[code].flags;
  if ((flags & ALARM_F_PROTECT) && !(w->alarmCtl.load() & ALARM_CTL_PROTECT)) {
    w->alarmCtl = w->alarmCtl.load() | ALARM_CTL_PROTECT;
    diag(" -->set protezione 0x%x\n", w->alarmCtl.load());
  }
  if ((flags & ALARM_F_RESETKEY) && !(w->alarmCtl.load() & ALARM_CTL_RESETKEY)) {
    w->alarmCtl = w->alarmCtl.load() | ALARM_CTL_RESETKEY;
    diag(" -->tasto reset errore 0x%x\n", w->alarmCtl.load());
  }
}

void DeleteErrore(Works* w, int code) {
  if (code == ALARM_SERPORT_OPEN) return;
  std::lock_guard<std::mutex> l(w->alarmMutex);
  int pos = findLocked(w, code);
  if (pos >= 0) removeAtLocked(w, pos);
}

int ExistError(Works* w, int code) {
  std::lock_guard<std::mutex> l(w->alarmMutex);
  return findLocked(w, code) >= 0 ? 1 : 0;
}

int ExistAnError(Works* w) {
  std::lock_guard<std::mutex> l(w->alarmMutex);
  return w->alarmCount.load() > 0 ? w->alarmCodes[0] : -1;
}

int VerifyError(Works* w) {
  std::lock_guard<std::mutex> l(w->alarmMutex);
  int n = w->alarmCount.load();
  for (int i = 0; i < n; i++)
    if (!isTemperatureCode(w->alarmCodes[i])) return 1;
  return 0;
}

void VerifyWarningTemporanei(Works* w) {
  std::lock_guard<std::mutex> l(w->alarmMutex);
  fillLocked(w);
  removeWhereLocked(w, [w](int code) { return (w->alarmDesc[code].flags & ALARM_F_RESETKEY) != 0; });
}

void VerifyWarningTemporaneiDopoResetBias(Works* w) {
  std::lock_guard<std::mutex> l(w->alarmMutex);
  removeWhereLocked(w, [](int) { return true; });
}

AlarmDesc GetAlarmDesc(Works* w, int code) {
  std::lock_guard<std::mutex> l(w->alarmMutex);
  fillLocked(w);
  return validCode(code) ? w->alarmDesc[code] : AlarmDesc{};
}

int GetAlarmList(Works* w, int codes[ALARM_CODES]) {
  std::lock_guard<std::mutex> l(w->alarmMutex);
  int n = w->alarmCount.load();
  for (int i = 0; i < n; i++) codes[i] = w->alarmCodes[i];
  return n;
}

void SetAlarmLine2(Works* w, int code, const char* text) {
  if (!validCode(code)) return;
  std::lock_guard<std::mutex> l(w->alarmMutex);
  fillLocked(w);
  copyLine(w->alarmDesc[code].line2, text);
}

void ClearAlarmCtlBits(Works* w, byte mask) {
  std::lock_guard<std::mutex> l(w->alarmMutex);
  w->alarmCtl = static_cast<byte>(w->alarmCtl.load() & ~mask);
}

namespace {
void setAlarmCtlBits(Works* w, byte mask) {
  std::lock_guard<std::mutex> l(w->alarmMutex);
  w->alarmCtl = static_cast<byte>(w->alarmCtl.load() | mask);
}
}  // namespace

void ResetBiasCmd(Works* w) {
  if (w->ampStatus2.load() != 0 || (w->ampStatus1.load() & 0x02)) {
    IncPNTIn_CMDLinear(LS_CP_RESET, w);
    diag(">>> ERRORI: RESET Protezione AMPL!\n");
  }
  if (w->ampStatus2.load() & 0x80) upHooks.InitMicroCmd(w);
  IncPNTIn_CMDLinear(LS_MP_OFF, w);
  IncPNTIn_CMDLinear(w->ampStandby.load() == 1 ? LS_AB_ON : LS_AB_OFF, w);
  IncPNTIn_CMDLinear(LS_AT_WANTED, w);
}

void ClearDisplayError(Works* w) {
  setAlarmCtlBits(w, ALARM_CTL_RESET_SENT);
  DeleteErrore(w, ALARM_TUNE_TIMEOUT);
  DeleteErrore(w, ALARM_TUNE_SWR);
  DeleteErrore(w, ALARM_TUNE_ZEM_ABORT);
  diag(" -->reset protezione %c\n", static_cast<char>(w->ampStatus1.load()));
}

void VerificaEsistonoErrori(Works* w) {
  int first = ExistAnError(w);
  if (first < 0) return;
  diag("FOUND ERR: %d \n", first);
  ResetBiasCmd(w);
  VerifyWarningTemporaneiDopoResetBias(w);
}

void GestErroreRemote(Works* w) {
  Pexasetup* s = w->setup;
  diag(">>> RESTART REMOTE: %i %i audio %x %x\n", w->remoteMode.load(), static_cast<int>(w->remoteError.load()),
       static_cast<unsigned>(static_cast<byte>(s->enableWrite.load())),
       static_cast<unsigned>(static_cast<byte>(s->enableRead.load())));
  if (w->remoteMode.load() != 1 || w->remoteError.load() != 1) return;
  diag(">>> RESTART REMOTE!\n");
  upHooks.StartStoppedRemoteServices(w, true);
}

void GestErrore(Works* w) {
  diag(">>> ERRORI: GestErrore\n");
  if (ExistError(w, ALARM_MICRO_RESET)) {
    upHooks.InitMicroCmd(w);
    DeleteErrore(w, ALARM_MICRO_RESET);
    diag("DELETE Err RESET MICRO\n");
  }
  byte ctl = w->alarmCtl.load();
  if (ctl & ALARM_CTL_PROTECT) {
    diag(">>> ERRORI: ResetBiasCmd\n");
    ResetBiasCmd(w);
    w->ampCmdBurst = 1;
    w->errorRecoveryPhase = 1;
  } else if (ctl & ALARM_CTL_RESETKEY) {
    VerifyWarningTemporanei(w);
    ClearAlarmCtlBits(w, ALARM_CTL_RESETKEY);
  } else if (ExistAnError(w) >= 0) {
    diag(">>> ERRORI2: VerificaEsistonoErrori\n");
    VerificaEsistonoErrori(w);
  }
  GestErroreRemote(w);
  w->followedBand = -1;
  diag(">>> END GEST ERRORE!! %i\n", -1);
}

int GPIO_Errori(Works* w) {
  if (w->alarmCtl.load() != 0) {
    diag("----------> 1- ERRORI!!\n");
    GestErrore(w);
    return 1;
  }
  if (ExistAnError(w) < 0) return 0;
  GestErroreRemote(w);
  if (isTemperatureCode(ExistAnError(w))) {
    diag("----------> 2- ERRORI!!\n");
    return 0;
  }
  diag("----------> 3- ERRORI!!\n");
  VerificaEsistonoErrori(w);
  return 1;
}

void GestErroreSerial(Works* w) {
  ClearDisplayError(w);
  if (w->alarmCtl.load() & ALARM_CTL_PROTECT) VerifyWarningTemporaneiDopoResetBias(w);
  if (w->alarmCtl.load() & ALARM_CTL_RESETKEY) {
    VerifyWarningTemporanei(w);
    ClearAlarmCtlBits(w, ALARM_CTL_RESETKEY);
  }
  if (ExistAnError(w) >= 0) VerificaEsistonoErrori(w);
  w->followedBand = -1;
}
