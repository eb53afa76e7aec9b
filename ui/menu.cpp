// The settings menu: one row per entry (value text, edit keys, ENTER), the
// menu's three lines in the working area, and the slow confirmations (network
// save, remote use, factory reset, service shell, software update, power-off)
// run on one worker thread so that the panel-key thread keeps polling. Edits
// run on the panel-key thread, drawing on the monitor loop.
#include "ui/menu.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "amp/commands.h"
#include "config/banks.h"
#include "config/filters.h"
#include "config/settings.h"
#include "display/framebuffer.h"
#include "display/image.h"
#include "display/text.h"
#include "platform/platform.h"
#include "state/alarms.h"
#include "state/hooks.h"
#include "state/queue.h"
#include "state/shared.h"
#include "state/works.h"
#include "trx/remote_cat.h"
#include "ui/dispatch.h"
#include "ui/network.h"
#include "ui/pages.h"
#include "ui/screens.h"

// Both checks go through pointers so that another function can stand in for the default.
// switchUseMode tests each for null: without the first it assumes result 1, without the second a
// count of 0, and either one keeps remote use off.
RemoteCheckFn remoteSettingsCheck = Find_Remote_Settings;
RemoteCheckFn remoteAudioCount = Get_AudioZEM;

namespace {
// Bits of uiNotice. They are set with fetch_or and cleared with fetch_and, so one notice never
// wipes another raised by a different thread.
constexpr byte NOTE_UPDATE = 0x08;
constexpr byte NOTE_LOCKED = 0x10;

// ---- the worker of slow confirmations ----
std::mutex gActionMutex;
// Touched only under gActionMutex. The busy flag is a separate atomic so that the worker can clear
// it, and others can read it, without taking that mutex.
std::thread gAction;
std::atomic<bool> gActionBusy{false};

// Starts fn on the worker; a second action while one runs is refused.
bool runAction(Works* w, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(gActionMutex);
  // The test and the setting of the flag both happen under the mutex, so two callers cannot both
  // find the worker free. The caller gets false and the panel gets the notice; nothing is queued
  // for later.
  if (gActionBusy.load()) {
    diag("menu: an action is still running\n");
    w->uiNotice.fetch_or(NOTE_LOCKED);
    return false;
  }
  // A finished worker is still joinable, and assigning to a joinable std::thread ends the program.
  // The join is short because the busy flag is already down, which the worker does as its last
  // step.
  if (gAction.joinable()) gAction.join();
  gActionBusy = true;
  gAction = std::thread([fn] {
    fn();
    gActionBusy = false;
  });
  return true;
}

MenuPauseFn gPause = nullptr;

// A pause that ends early when the controller stops.
void pauseWhileRunning(Works* w, int ms) {
  // A replacement pause takes over the whole wait, including any early end at a stop; the loop
  // below is then not used.
  if (gPause) {
    gPause(ms);
    return;
  }
  const int64_t until = monoMs() + ms;
  while (w->running.load() != 0 && monoMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Gate for the factory reset and both updates: bit 0 of ampStatus1 or bit 3 of ampStatus3 is
// enough to refuse them.
bool ampLocked(Works* w) { return (w->ampStatus1.load() & 1) != 0 || (w->ampStatus3.load() & 8) != 0; }

// Cuts the text to n - 1 characters and always ends it with a zero. The "%s" keeps a percent sign
// in the text from being read as a format.
void put(char* d, size_t n, const char* s) { std::snprintf(d, n, "%s", s); }
const char* onOff(bool on) { return on ? "ON" : "OFF"; }
bool changes(int code) { return code == MENU_MINUS || code == MENU_PLUS; }
bool cursorKey(int code) { return code == MENU_LEFT || code == MENU_RIGHT; }
void save(Works* w) { writeSetup(w); }
// Rounds to the menu's step so that repeated steps do not drift.
double roundTo(double v, double step) { return std::round(v / step) * step; }

template <class T>
void toggle(At<T>& f) {
  // Any non-zero value counts as on, so a field holding 5 goes to 0 and then to 1.
  f = f.load() ? 0 : 1;
}

// ---- value texts ----
struct Lan {
  char* text;
  uint8_t* octets;
  std::atomic<int>* cursor;
  uint8_t* none;
};
// Ties menu positions 18 to 21 to their address data, so it must move together with isLan and
// ROWS. The default branch answers for 21 and for any other index, which is why LoadParameterMenu
// asks isLan first. IP and subnet have no "none" marker, hence the null that editLan tests.
Lan lanOf(int index) {
  switch (index) {
    case 18:
      return {IP, IP_v, &CntIP, nullptr};
    case 19:
      return {NetMask, NetMask_v, &CntNetMask, nullptr};
    case 20:
      return {Gateway, Gateway_v, &CntGateway, &Gateway_none};
    default:
      return {DNS, DNS_v, &CntDNS, &DNS_none};
  }
}
bool isLan(int index) { return index >= 18 && index <= 21; }

const char* const FAN_MODES[3] = {"Hi Perf", "SSB", "DIG"};

// Keeps a stored index inside its text table whatever the settings hold: with hi = 2, a 7 reads
// entry 2 and a -1 reads entry 0. The stored value itself is not changed.
int clampIdx(int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; }

// ---- edit actions, by entry ----
int editMaxBanks(Works* w, int code) {
  // Wraps within 2 to 20: "+" on 20 gives 2 and "-" on 2 gives 20. The edit keys change only the
  // live value; a cursor key or ENTER writes it to the settings.
  if (code == MENU_PLUS) w->maxBank = w->maxBank.load() + 1 > 20 ? 2 : w->maxBank.load() + 1;
  if (code == MENU_MINUS) w->maxBank = w->maxBank.load() - 1 < 2 ? 20 : w->maxBank.load() - 1;
  if (cursorKey(code)) save(w);
  return 0;
}

void enterFilters(Works* w) {
  // The value armed with the edit keys takes effect only here. Overlay bit 4 is set even without a
  // framebuffer; only the drawing is skipped then.
  if (w->filtersArmed.load()) {
    w->overlayFlags.fetch_or(4);
    if (w->fb) {
      // Held over the image load and the switch of the back picture, so that no other holder of
      // the frame lock draws between the two.
      FrameGuard frame(fbLock());
      w->imageName.set("statusB");
      getPng(w, 1);
      fbSetBack(w->fb);
    }
  } else {
    // The bit is cleared before SetWorkImg, so the working picture is chosen with the overlay
    // already closed.
    w->overlayFlags.fetch_and(static_cast<byte>(~4));
    SetWorkImg(w);
  }
}

// Remote use switched on only when the remote hardware is all there.
void switchUseMode(Works* w) {
  Pexasetup* s = w->setup;
  // Leaving remote use needs no checks. This runs on an edit key and changes only the mode; the
  // threads follow when ENTER reaches enterUseMode.
  if (w->remoteMode.load() == 1) {
    w->remoteMode = 0;
    return;
  }
  // With enableFFT at anything but '0' the mode is switched on at once, without the hardware,
  // audio and serial checks below.
  if (s->enableFFT.load() != '0') {
    w->remoteMode = 1;
    return;
  }
  // Starts at a failing value, so a missing check function counts as a failure and not as a pass.
  int i = 1;
  if (remoteSettingsCheck)
    i = remoteSettingsCheck(w);
  else
    diag("remote hardware check not available\n");
  const int j = remoteAudioCount ? remoteAudioCount(w) : 0;
  const char ser = s->enableSerial.load();
  diag("j=%d i=%d enaser=%c\n", j, i, ser);
  if (i == 0 && ser == '1' && j != 0) {
    w->remoteMode = 1;
    w->remoteError = 0;
    diag("Remote GO!\n");
    return;
  }
  // remoteMode stays as it was, and each failed condition raises its own alarm. With i = 2, j = 0
  // and ser = '0', for example, one key press adds ALARM_REMOTE_CAT, ALARM_AUDIO_MISSING and
  // ALARM_ZEM_MODE.
  w->remoteError = 1;
  if (i == 1) AddErrore(w, ALARM_REMOTE_USB);
  if (i == 2) AddErrore(w, ALARM_REMOTE_CAT);
  if (i == 3) AddErrore(w, ALARM_AUDIO_READ);
  if (j == 0) AddErrore(w, ALARM_AUDIO_MISSING);
  if (ser != '1') AddErrore(w, ALARM_ZEM_MODE);
  diag("Remote ERROR!\n");
}

void enterUseMode(Works* w) {
  runAction(w, [w] {
    Pexasetup* s = w->setup;
    if (w->remoteMode.load() == 1) {
      // The socket thread is started first and only when webSocket is still '0'. Setting it to '1'
      // keeps a second ENTER from starting that thread again.
      if (s->webSocket.load() == '0') {
        s->webSocket = '1';
        upHooks.StartThreadSoket(w);
      }
      upHooks.StartThreadCommRemote(w);
    } else {
      upHooks.ExitThreadRemote(w);
    }
  });
}

int editLongPress(Works* w, int code) {
  if (changes(code)) {
    // Rounding after each step keeps the value on tenths, and the limits are applied last: 0.3
    // minus 0.1 rounds to 0.2 and is raised back to 0.3. The upper end is 5.0 seconds.
    float t = static_cast<float>(roundTo(TIME_LONG_PRESS.load() + (code == MENU_PLUS ? 0.1 : -0.1), 0.1));
    TIME_LONG_PRESS = t > 5.0f ? 5.0f : t < 0.3f ? 0.3f : t;
  } else {
    save(w);
  }
  return 0;
}

int editScreenSaver(Works* w, int code) {
  if (!changes(code)) return 0;
  const int v = w->saveScreenIdx.load() + (code == MENU_PLUS ? 1 : -1);
  w->saveScreenIdx = v > 4 || v < 0 ? 0 : v;  // an index below 0 is taken as above 4
  return 0;
}

int editPeakTime(Works* w, int code) {
  if (!changes(code)) {
    save(w);
    return 0;
  }
  // Steps of 10 ms, held between 0 and 5000 with no wrap. The 1 returned asks for auto-repeat,
  // which suits the long range.
  const int v = TimerPeakSec.load() + (code == MENU_PLUS ? 10 : -10);
  TimerPeakSec = v < 0 ? 0 : v > 5000 ? 5000 : v;
  return 1;
}

int editForceAtt(Works* w, int code) {
  if (code == MENU_ENTER) return 0;
  // All four edit keys step upwards, "-" included: 0, 1, 2, 3 and back to 0.
  const int v = w->attenuatorTune.load() + 1;
  w->attenuatorTune = v > 3 || v < 0 ? 0 : v;
  return 0;
}

int editTargetSwr(Works* w, int code) {
  double v = w->swrEscAutoTune.load();
  if (code == MENU_MINUS) {
    v = roundTo(v - 0.01, 0.01);
    // Values between 0 and 1 are jumped over in both directions: "-" on 1.00 gives 0.99 and so 0,
    // while "+" on 0 gives 0.01 and so 1.00. The setting is therefore 0 or lies between 1.00 and
    // 10.00.
    if (v < 1.0) v = 0.0;
  } else if (code == MENU_PLUS) {
    v = roundTo(v + 0.01, 0.01);
    if (v < 1.0) v = 1.0;
  } else if (!cursorKey(code)) {
    return 0;
  }
  w->swrEscAutoTune = static_cast<float>(v < 0.0 ? 0.0 : v > 10.0 ? 10.0 : v);
  if (cursorKey(code)) save(w);
  return changes(code) ? 1 : 0;
}

int editTuneTimeout(Works* w, int code) {
  if (!changes(code)) return 0;
  // "+" means a longer time-out, that is a lower index.
  const int v = w->autoTuneMaxCycles.load() + (code == MENU_PLUS ? -1 : 1);
  // Both ends lead to index 0: "+" on 0 gives -1 and stays at 0, and "-" on 4 gives 5 and jumps to
  // 0, the longest time-out.
  w->autoTuneMaxCycles = static_cast<byte>(v > 4 || v < 0 ? 0 : v);
  return 0;
}

int editAtuInstalled(Works* w, int code) {
  if (code == MENU_ENTER) return 0;
  // Bit 0x80 set means that no tuner is installed, as vAtu shows. The exclusive-or flips that bit
  // alone and leaves the other bits of tuneEnabled untouched.
  w->tuneEnabled.fetch_xor(0x80);
  diag("----------> SAVE ATU: 0x%0X\n", w->tuneEnabled.load());
  return 0;
}

int editRefLevel(Works* w, int code) {
  if (!changes(code)) {
    save(w);
    return 0;
  }
  const int v = w->refLevelPlot.load();
  // The limit is tested before the step, so values on multiples of ten stop exactly at 100 and at
  // -300.
  if (code == MENU_PLUS && v < 100) w->refLevelPlot = v + 10;
  if (code == MENU_MINUS && v > -300) w->refLevelPlot = v - 10;
  return 1;
}

int editRefPos(Works* w, int code) {
  const int v = w->refPosPlot.load();
  if (code == MENU_PLUS && v < 10) w->refPosPlot = v + 1;
  if (code == MENU_MINUS && v > 0) w->refPosPlot = v - 1;
  if (cursorKey(code)) save(w);
  return 0;
}

int editPointDiv(Works* w, int code) {
  if (!changes(code)) {
    save(w);
    return 0;
  }
  int v = w->pointDivPlot.load();
  if (code == MENU_PLUS && v < 20) {
    // Doubling gives 1, 2, 4, with the 4 replaced by 5, then 10 and 20. Going down, whole-number
    // halving follows the same steps: 20, 10, 5, 2, 1. A value below 1 rises to 1.
    v = v < 1 ? 1 : v * 2;
    if (v == 4) v = 5;  // 1, 2, 5, 10, 20
  }
  if (code == MENU_MINUS && v > 1) v /= 2;
  w->pointDivPlot = v;
  return 1;
}

int editOffset(Works* w, int code) {
  if (!changes(code)) {
    save(w);
    return 0;
  }
  const double v = w->offsetPlot.load();
  // Each step is rounded to a tenth, since repeated additions of 0.1 in binary would slowly move
  // away from the displayed figure.
  if (code == MENU_PLUS && v < 200) w->offsetPlot = roundTo(v + 0.1, 0.1);
  if (code == MENU_MINUS && v > -200) w->offsetPlot = roundTo(v - 0.1, 0.1);
  return 1;
}

int editLan(Works* w, int code) {
  const Lan lan = lanOf(w->menuIdx.load());
  if (code == MENU_ENTER) return 0;
  // Held from the octet change to the new text, because the drawing reads the same octets, cursor
  // and text through LoadParameterMenu on another thread.
  std::lock_guard<std::mutex> l(lanMutex());
  lan.cursor->store(ModifyIP(code, lan.cursor->load(), lan.octets));
  // An address edited from nothing is an address now: it is written back.
  if (changes(code) && lan.none) *lan.none = 0;
  // Must follow ModifyIP, so that the text matches the octets just edited. Nothing is stored yet;
  // that waits for ENTER and enterLan.
  SplitAddrInv(lan.text, lan.octets);
  return 1;
}

void enterLan(Works* w) {
  runAction(w, [w] { SaveLanParam(w); });
}

int editSetPoint(Works* w, int code, At<float>& field) {
  // The new set point is stored before VerifyTemperature runs, because that call receives only the
  // Works and has to find the value there. Cursor keys save after the check, not before it.
  if (changes(code)) field = static_cast<float>(roundTo(field.load() + (code == MENU_PLUS ? 0.1 : -0.1), 0.1));
  if (code == MENU_ENTER) return 0;
  VerifyTemperature(w);
  if (cursorKey(code)) save(w);
  return changes(code) ? 1 : 0;
}
int editP1(Works* w, int code) { return editSetPoint(w, code, w->maxTemperature); }
int editP2(Works* w, int code) { return editSetPoint(w, code, w->maxTemperature2); }

void enterFanMode(Works* w) {
  // Raised only when the choice is confirmed by ENTER or a cursor key, not at each "-" or "+"
  // step.
  w->fanModeChanged = 1;
  save(w);
}

int editFanMode(Works* w, int code) {
  const int v = w->fanMode.load();
  // The keys move between 0 and 1 only. A stored 2 is still shown by vFan; from there "+" gives 0
  // and "-" gives 1.
  if (code == MENU_PLUS) w->fanMode = static_cast<byte>(v + 1 > 1 ? 0 : v + 1);
  if (code == MENU_MINUS) w->fanMode = static_cast<byte>(v - 1 < 0 || v - 1 > 1 ? 1 : v - 1);
  if (cursorKey(code)) enterFanMode(w);
  return 0;
}

int editPeriod(Works* w, int code) {
  const int v = w->freqPeriodTime.load();
  // Steps of 10 ms from 10 to 10000. The amplifier hears of the new period only at ENTER, when
  // enterPeriod queues the command and saves.
  if (code == MENU_PLUS && v < 10000) w->freqPeriodTime = v + 10;
  if (code == MENU_MINUS && v > 10) w->freqPeriodTime = v - 10;
  return changes(code) ? 1 : 0;
}

void enterPeriod(Works* w) {
  IncPNTIn_CMDLinear(12, w);
  save(w);
}

// Factory reset of what comes from the settings and the tables; the live
// connection state (client socket, amplifier identity and thresholds, the
// operating point, the supervisor slot) stays as it is.
void factoryReset(Works* w) {
  for (int b = 0; b < BANKS; b++)
    for (int k = 0; k < BANK_FILE_KINDS; k++) DeleteFileConf(w, b, k);
  // Copied before InitGlobalVar and put back only after readSetup, so that neither the defaults
  // nor the settings just re-read replace the live state. A new field that must survive the reset
  // needs both a copy here and a line in the restoring block.
  const int wsFD = w->wsFD, connected = w->remoteConnected, freq = w->freqHz, lastFreq = w->lastFreqHz;
  const byte region = w->regionCode, model = w->powerModel, standby = w->ampStandby, reload = w->reloadImage;
  const byte panel = w->panelCmd, panelPending = w->panelCmdPending, tsDefaults = w->tsDefaults;
  const uint32_t tsIn = w->tsInput, tsFwd = w->tsForward, tsRefl = w->tsReflected, tsCur = w->tsCurrent;
  const int tsRow = w->tsRow, remote = w->remoteMode;
  InitGlobalVar(w);
  initSetup(w);
  writeSetup(w);
  readSetup(w);
  w->wsFD = wsFD;
  w->remoteConnected = connected;
  w->freqHz = freq;
  w->lastFreqHz = lastFreq;
  w->regionCode = region;
  w->powerModel = model;
  w->ampStandby = standby;
  w->reloadImage = reload;
  w->panelCmd = panel;
  w->panelCmdPending = panelPending;
  w->tsDefaults = tsDefaults;
  // The thresholds go back together with tsRow and tsDefaults. SearchCambioSoglie_TS skips sending
  // when the row is unchanged, so these must keep describing the same set of values.
  w->tsInput = tsIn;
  w->tsForward = tsFwd;
  w->tsReflected = tsRefl;
  w->tsCurrent = tsCur;
  w->tsRow = tsRow;
  w->remoteMode = remote;
  VerifyTemperature(w);
  for (int code : {0, 2, 21, 22, 23, 24}) DeleteErrore(w, code);
  InitMicroCmd(w);
  // Loads the tables of the bank selected after the reset. The row selection can be clamped only
  // afterwards, as it depends on the number of rows loaded.
  LoadAllBankTable(w, w->bankIdx);
  ClampAntTabRow(w);
  // Matches neither a table row nor the 100 that GestioneAntennaAutomatica stores when no row
  // fits, so no band counts as followed.
  w->followedBand = -1;
  // Disarmed at the end, so another ENTER does nothing until the entry is set again.
  w->factoryArmed = 0;
  // The default view may differ from the one on the screen.
  SetWorkImg(w);
  diag("factory default done\n");
}

void enterFactory(Works* w) {
  if (!w->factoryArmed.load()) return;
  // Refused while the amplifier is locked or a tune is under way, since the reset rewrites state
  // that both rely on. The entry stays armed, so ENTER can simply be pressed again later.
  if (ampLocked(w) || w->tuneState.load() != 0) {
    w->uiNotice.fetch_or(NOTE_LOCKED);
    return;
  }
  runAction(w, [w] { factoryReset(w); });
}

void enterRemoteService(Works* w) {
  if (!(w->serviceFlags.load() & 2)) return;
  runAction(w, [] {
    upHooks.RemoteConnection();
    diag("Start REMOTE SRV\n");
  });
}

int editSoftwareUpdate(Works* w, int code) {
  if (code == MENU_ENTER) return 0;
  // Bit 8 arms the update. Arming also calls DeleteLastGoodLink, and softwareUpdate calls it once
  // more before the update starts.
  if (w->serviceFlags.load() & 8) {
    w->serviceFlags.fetch_and(static_cast<byte>(~8));
  } else {
    upHooks.DeleteLastGoodLink();
    w->serviceFlags.fetch_or(8);
  }
  return 0;
}

void softwareUpdate(Works* w) {
  upHooks.DeleteLastGoodLink();
  pauseWhileRunning(w, 2000);
  bool ran = false;
  int result = -1;
  // The service route wins when bit 2 is set, whatever lanState says. Otherwise lanState must be
  // 1; in any other case nothing runs, updateResult stays at 0 and there is no reboot.
  if (w->serviceFlags.load() & 2) {
    diag("!!!!!!!!!!!!!!!!!!!Start SERVICE AGG UI...\n");
    result = upHooks.ReadSystemGetpack2(w);
    diag("!!!!!!!!!!!!!!!!!!!AGG SW SERVICE end: exit %i\n", result);
    ran = true;
  } else if (w->lanState.load() == 1) {
    diag("!!!!!!!!!!!!!!!!!!!Start AGG UI...\n");
    result = upHooks.ReadSystemGetpack(w);
    diag("!!!!!!!!!!!!!!!!!!!AGG SW end: exit %i\n", result);
    ran = true;
  }
  if (!ran) return;
  // Stored as a byte, so a result of -1 is shown as 255. Zero is the only success.
  w->updateResult = static_cast<byte>(result);
  if (result != 0) return;
  diag("!!!!!!!!!!!!!!!!!!!AGG SW Wait 5s to exit... %i\n", result);
  pauseWhileRunning(w, 5000);
  // The pause before it also ends early when the controller stops, so running is tested again to
  // keep a stop from turning into a reboot.
  if (w->running.load() != 0) runCmd(Cmd::Reboot);
}

void enterSoftwareUpdate(Works* w) {
  if (ampLocked(w)) {
    w->uiNotice.fetch_or(NOTE_LOCKED);
    return;
  }
  if (!(w->serviceFlags.load() & 8)) {
    w->uiNotice.fetch_and(static_cast<byte>(~NOTE_UPDATE));
    return;
  }
  // Cleared before the notice goes up: drawUpdateLine reads 0 as "in progress", and an old error
  // code would otherwise show at the start of a new run.
  w->updateResult = 0;
  w->uiNotice.fetch_or(NOTE_UPDATE);
  runAction(w, [w] { softwareUpdate(w); });
}

void enterFirmwareUpdate(Works* w) {
  if (ampLocked(w)) {
    w->uiNotice.fetch_or(NOTE_LOCKED);
  } else if (w->serviceFlags.load() & 1) {
    // Only queues the command, so no worker is needed. Without bit 1 armed, ENTER clears bit 4
    // instead.
    IncPNTIn_CMDLinear(30, w);
    diag("Start AGGFW\n");
  } else {
    w->serviceFlags.fetch_and(static_cast<byte>(~4));
  }
}

void enterTurnOff(Works* w) {
  // Acts only when armed, so an ENTER pressed while paging through the menu does not switch the
  // hardware off.
  if (!w->turnOffArmed.load()) return;
  runAction(w, [w] { upHooks.SendPanelCmd(w, 0x85); });
}

void enterLoadFile(Works* w) {
  if (w->loadFileArmed.load()) {
    w->overlayFlags.fetch_or(8);
    if (w->fb) {
      FrameGuard frame(fbLock());
      w->imageName.set("statusB");
      getPng(w, 1);
      fbSetBack(w->fb);
    }
    // Called after the frame guard has gone out of scope, and also when there is no framebuffer.
    ListFile_Filter(w);
  } else {
    w->overlayFlags.fetch_and(static_cast<byte>(~8));
    SetWorkImg(w);
  }
}

// ---- the entry table ----
// value: the text shown; edit: "-", "+", "<", ">" (returns the auto-repeat
// answer); enter: the confirmation. Simple toggles name their field through
// the toggle row functions below.
using ValueFn = void (*)(Works*, char*, size_t);
using EditFn = int (*)(Works*, int);
using EnterFn = void (*)(Works*);

// Toggle entries: the edit keys (all four) flip the value; ENTER saves.
#define TOGGLE_EDIT(name, expr)   \
  int name(Works* w, int code) {  \
    if (code != MENU_ENTER) expr; \
    return 0;                     \
  }
// Entries with a field of their own swap it between 0 and 1. Those that share a byte, as in
// autoTuneMode and serviceFlags, use fetch_xor on one bit so that the neighbouring flags survive.
TOGGLE_EDIT(editFilters, toggle(w->filtersArmed))
TOGGLE_EDIT(editPeak, w->pwrPeakEnabled = w->pwrPeakEnabled.load() ? 0 : 1)
TOGGLE_EDIT(editTuneOn, w->autoTuneMode.fetch_xor(1))
TOGGLE_EDIT(editPowers, w->powerUnits = w->powerUnits.load() ? 0 : 1)
TOGGLE_EDIT(editTemps, w->tempMode = w->tempMode.load() ? 0 : 1)
TOGGLE_EDIT(editFactory, toggle(w->factoryArmed))
TOGGLE_EDIT(editRemoteSvc, w->serviceFlags.fetch_xor(2))
TOGGLE_EDIT(editFirmware, w->serviceFlags.fetch_xor(1))
TOGGLE_EDIT(editTurnOff, toggle(w->turnOffArmed))
TOGGLE_EDIT(editLoadFile, toggle(w->loadFileArmed))
#undef TOGGLE_EDIT

int editUseMode(Works* w, int code) {
  if (code != MENU_ENTER) switchUseMode(w);
  return 0;
}

void vMaxBanks(Works* w, char* d, size_t n) { std::snprintf(d, n, "%d", w->maxBank.load()); }
void vFilters(Works* w, char* d, size_t n) { put(d, n, onOff(w->filtersArmed.load())); }
void vUseMode(Works* w, char* d, size_t n) { put(d, n, w->remoteMode.load() == 1 ? "Remote" : "Local"); }
void vLongPress(Works*, char* d, size_t n) {
  std::snprintf(d, n, "%01.01fsec", static_cast<double>(TIME_LONG_PRESS.load()));
}
void vSaver(Works* w, char* d, size_t n) { put(d, n, SaveScreenVal[clampIdx(w->saveScreenIdx.load(), 4)]); }
void vPeak(Works* w, char* d, size_t n) { put(d, n, onOff(w->pwrPeakEnabled.load())); }
void vPeakTime(Works*, char* d, size_t n) { std::snprintf(d, n, "%ims", TimerPeakSec.load()); }
void vTuneOn(Works* w, char* d, size_t n) { put(d, n, onOff(w->autoTuneMode.load() & 1)); }
void vForceAtt(Works* w, char* d, size_t n) {
  std::snprintf(d, n, "%sdB", AttVectStr[clampIdx(w->attenuatorTune.load(), 3)]);
}
void vSwr(Works* w, char* d, size_t n) {
  std::snprintf(d, n, "%02.02f", static_cast<double>(w->swrEscAutoTune.load()));
}
void vTimeout(Works* w, char* d, size_t n) { put(d, n, SWRTimeout[clampIdx(w->autoTuneMaxCycles.load(), 4)]); }
void vAtu(Works* w, char* d, size_t n) { put(d, n, (w->tuneEnabled.load() & 0x80) ? "No" : "Yes"); }
void vPowers(Works* w, char* d, size_t n) { put(d, n, w->powerUnits.load() ? "dBm" : "Watt"); }
void vTemps(Works* w, char* d, size_t n) { put(d, n, w->tempMode.load() ? "Fahrenheit" : "Celsius"); }
void vRefLev(Works* w, char* d, size_t n) { std::snprintf(d, n, "%ddBm", w->refLevelPlot.load()); }
void vRefPos(Works* w, char* d, size_t n) { std::snprintf(d, n, "%d", w->refPosPlot.load()); }
void vPointDiv(Works* w, char* d, size_t n) { std::snprintf(d, n, "%d", w->pointDivPlot.load()); }
void vOffset(Works* w, char* d, size_t n) { std::snprintf(d, n, "%3.02fdBm", w->offsetPlot.load()); }
void vLan(Works*, char*, size_t) {}  // LoadParameterMenu handles the four addresses
void vP1(Works* w, char* d, size_t n) {
  std::snprintf(d, n,
                "%02.02f\xC2\xB0"
                "C",
                static_cast<double>(w->maxTemperature.load()));
}
void vP2(Works* w, char* d, size_t n) {
  std::snprintf(d, n,
                "%02.02f\xC2\xB0"
                "C",
                static_cast<double>(w->maxTemperature2.load()));
}
void vFan(Works* w, char* d, size_t n) { put(d, n, FAN_MODES[clampIdx(w->fanMode.load(), 2)]); }
void vPeriod(Works* w, char* d, size_t n) { std::snprintf(d, n, "%dms", w->freqPeriodTime.load()); }
void vFactory(Works* w, char* d, size_t n) { put(d, n, w->factoryArmed.load() ? "Set Default" : "No Default"); }
void vRemoteSvc(Works* w, char* d, size_t n) { put(d, n, onOff(w->serviceFlags.load() & 2)); }
void vSwUpdate(Works* w, char* d, size_t n) { put(d, n, onOff(w->serviceFlags.load() & 8)); }
void vFwUpdate(Works* w, char* d, size_t n) { put(d, n, onOff(w->serviceFlags.load() & 1)); }
void vTurnOff(Works* w, char* d, size_t n) { put(d, n, onOff(w->turnOffArmed.load())); }
void vLoadFile(Works* w, char* d, size_t n) { put(d, n, onOff(w->loadFileArmed.load())); }

// One row per menu entry. ModifyParameter sends ENTER to enter and every other key code to edit,
// and LoadParameterMenu calls value. None of the three is tested for null, so each row must fill
// them all.
struct MenuRow {
  ValueFn value;
  EditFn edit;
  EnterFn enter;
};
// The position is the menu index and must match menuPar. Moving the address rows also means
// changing isLan and lanOf, which use the numbers 18 to 21.
const MenuRow ROWS[MENU_ENTRIES] = {
    {vMaxBanks, editMaxBanks, save},                       // 0 Max Banks Number
    {vFilters, editFilters, enterFilters},                 // 1 Rx Filters Settings
    {vUseMode, editUseMode, enterUseMode},                 // 2 ZEM-LUM Use Mode
    {vLongPress, editLongPress, save},                     // 3 Long Press Time
    {vSaver, editScreenSaver, save},                       // 4 Screensaver Timeout
    {vPeak, editPeak, save},                               // 5 Peak Activation
    {vPeakTime, editPeakTime, save},                       // 6 Peak Release Time
    {vTuneOn, editTuneOn, save},                           // 7 Enable Tune
    {vForceAtt, editForceAtt, save},                       // 8 Force Attenuator
    {vSwr, editTargetSwr, save},                           // 9 Target SWR
    {vTimeout, editTuneTimeout, save},                     // 10 Auto Tune Timeout
    {vAtu, editAtuInstalled, save},                        // 11 ATU Installed
    {vPowers, editPowers, save},                           // 12 Powers Unit
    {vTemps, editTemps, save},                             // 13 Temperatures Unit
    {vRefLev, editRefLevel, save},                         // 14 Ref Lev
    {vRefPos, editRefPos, save},                           // 15 Ref Pos
    {vPointDiv, editPointDiv, save},                       // 16 Point Div
    {vOffset, editOffset, save},                           // 17 Offset
    {vLan, editLan, enterLan},                             // 18 IP
    {vLan, editLan, enterLan},                             // 19 Subnet
    {vLan, editLan, enterLan},                             // 20 Gateway
    {vLan, editLan, enterLan},                             // 21 DNS
    {vP1, editP1, save},                                   // 22 P1 Alarm Set Point
    {vP2, editP2, save},                                   // 23 P2 Alarm Set Point
    {vFan, editFanMode, enterFanMode},                     // 24 Work Mode
    {vPeriod, editPeriod, enterPeriod},                    // 25 Period
    {vFactory, editFactory, enterFactory},                 // 26 Factory Default
    {vRemoteSvc, editRemoteSvc, enterRemoteService},       // 27 Remote Service
    {vSwUpdate, editSoftwareUpdate, enterSoftwareUpdate},  // 28 Software Update
    {vFwUpdate, editFirmware, enterFirmwareUpdate},        // 29 Firmware Update
    {vTurnOff, editTurnOff, enterTurnOff},                 // 30 Turn Off Hardware
    {vLoadFile, editLoadFile, enterLoadFile},              // 31 Load File
};

// ---- drawing ----
constexpr unsigned OR = 250, OG = 150, OB = 0;  // orange

void drawRightAligned(Works* w, int slot, int y, const char* text, unsigned r, unsigned g, unsigned b) {
  // The text ends at x = 790: one that is 100 wide starts at 690. The width must be measured with
  // the same font slot that draws it.
  putString(slot, 790 - getStringSpace(slot, text), y, text, r, g, b, w->fb);
}

void drawOtherLine(Works* w, int index, int y) {
  const MenuEntry& e = menuPar[index];
  char text[48];
  std::snprintf(text, sizeof text, "%d -", e.id);
  putString(1, 20, y, text, OR, OG, OB, w->fb);
  putString(1, 70, y, e.section, OR, OG, OB, w->fb);
  putString(1, 350, y, e.items[0].label, OR, OG, OB, w->fb);
  // Reuses the buffer that held the entry number, which has been drawn by now. For an address
  // entry this call also repoints LAN_vect and LAN_idx.
  LoadParameterMenu(w, text, index, 0, sizeof text);
  drawRightAligned(w, 11, y, text, OR, OG, OB);
}

// The address being edited: the cursor octet light grey, the others orange.
void drawLanPieces(Works* w, int y) {
  std::unique_lock<std::mutex> lan(lanMutex());
  // The octets and the cursor are copied under the lock and drawn without it, so a key press
  // neither waits for the drawing nor changes the address halfway through.
  const uint8_t o[4] = {LAN_vect[0], LAN_vect[1], LAN_vect[2], LAN_vect[3]};
  const int cursor = LAN_idx;
  lan.unlock();
  char after[24], cur[8], before[24];
  switch (cursor) {
    case 0:
      std::snprintf(after, sizeof after, ".%i.%i.%i", o[1], o[2], o[3]);
      std::snprintf(before, sizeof before, " ");
      break;
    case 1:
      std::snprintf(after, sizeof after, ".%i.%i", o[2], o[3]);
      std::snprintf(before, sizeof before, "%i.", o[0]);
      break;
    case 2:
      std::snprintf(after, sizeof after, ".%i", o[3]);
      std::snprintf(before, sizeof before, "%i.%i.", o[0], o[1]);
      break;
    default:
      std::snprintf(after, sizeof after, " ");
      std::snprintf(before, sizeof before, "%i.%i.%i.", o[0], o[1], o[2]);
      break;
  }
  std::snprintf(cur, sizeof cur, "%i", o[cursor < 0 || cursor > 3 ? 3 : cursor]);
  // Built from right to left, each piece placed by its own width. With widths 60, 20 and 80 for
  // after, cur and before, they start at 730, 710 and 630.
  int x = 790 - getStringSpace(7, after);
  putString(7, x, y, after, OR, OG, OB, w->fb);
  x -= getStringSpace(7, cur);
  putString(7, x, y, cur, 250, 250, 250, w->fb);
  x -= getStringSpace(7, before);
  putString(7, x, y, before, OR, OG, OB, w->fb);
}

void drawUpdateLine(Works* w) {
  char text[96];
  // Tests the same two conditions as softwareUpdate, so a progress or error text appears only
  // where an update can run. The other lanState values explain why none does.
  if ((w->serviceFlags.load() & 2) || w->lanState.load() == 1) {
    if (w->updateResult.load() == 0)
      std::snprintf(text, sizeof text, "Update UI in progress: Wait for reset (max 5 min)");
    else
      std::snprintf(text, sizeof text, "Update UI error %i ", w->updateResult.load());
  } else if (w->lanState.load() == 2) {
    std::snprintf(text, sizeof text, "UI update: please first update the FW version at %d.%d",
                  w->requiredFwMajor.load(), w->requiredFwMinor.load());
  } else {
    std::snprintf(text, sizeof text, "UI is running last version");
  }
  putString(8, 5, 400, text, 250, 250, 250, w->fb);
}

void drawMenu(Works* w) {
  const bool low = (w->overlayFlags.load() & 1) != 0;
  const int dy = low ? 50 : 0;
  // A count outside 1 to MENU_ENTRIES falls back to the full table, which keeps the index and its
  // neighbours inside menuPar.
  const int count = w->menuCount.load() < 1 || w->menuCount.load() > MENU_ENTRIES ? MENU_ENTRIES : w->menuCount.load();
  int idx = w->menuIdx.load();
  if (idx < 0 || idx >= count) idx = 0;
  for (int y = 285 + dy; y <= 364 + dy; y++) {
    const bool mid = y > 310 + dy && y < 340 + dy;
    const unsigned c = mid ? 80 : 40;
    DrawHorizontalLine(1, y, 799, c, c, c, w->fb, 0);
  }
  // The neighbours wrap: with 32 entries, index 0 has 31 above it and 1 below, and index 31 has 0
  // below it.
  drawOtherLine(w, idx == 0 ? count - 1 : idx - 1, 305 + dy);
  drawOtherLine(w, idx + 1 >= count ? 0 : idx + 1, 360 + dy);

  const MenuEntry& e = menuPar[idx];
  int item = w->menuItem.load();
  if (item < 0 || item >= MENU_ITEM_SLOTS) item = 0;
  char text[48];
  std::snprintf(text, sizeof text, "%d -", e.id);
  const int y = 335 + dy;
  putString(7, 20, y, text, 255, 255, 255, w->fb);
  putString(7, 70, y, e.section, 255, 255, 255, w->fb);
  putString(7, 350, y, e.items[item].label, 255, 255, 255, w->fb);
  // Must come after both drawOtherLine calls. With entry 19 selected, they leave LAN_vect on the
  // address of entry 20; this call sets it back to 19 before drawLanPieces reads it.
  LoadParameterMenu(w, text, idx, item, sizeof text);
  if (w->page.load() == 1)
    drawRightAligned(w, 0, y, text, 255, 255, 255);
  else if (isLan(idx))
    drawLanPieces(w, y);
  else
    drawRightAligned(w, 7, y, text, 250, 250, 250);
  if (w->uiNotice.load() & NOTE_UPDATE) drawUpdateLine(w);
}
}  // namespace

void LoadParameterMenu(Works* w, char* dest, int index, int, size_t size) {
  if (!dest || size == 0) return;
  dest[0] = '\0';
  if (index < 0 || index >= MENU_ENTRIES) return;
  if (isLan(index)) {
    const Lan lan = lanOf(index);
    std::lock_guard<std::mutex> l(lanMutex());
    SplitAddrInv(lan.text, lan.octets);
    // Leaves the address and cursor for drawLanPieces, which relies on the latest call having been
    // made for the selected entry. The item argument has no part in the result.
    LAN_vect = lan.octets;
    LAN_idx = lan.cursor->load();
    put(dest, size, lan.text);
    return;
  }
  ROWS[index].value(w, dest, size);
}

int ModifyParameter(Works* w, int code) {
  const int i = w->menuIdx.load();
  if (i < 0 || i >= MENU_ENTRIES) return 0;
  const MenuRow& row = ROWS[i];
  // ENTER never asks for auto-repeat, so a held key cannot confirm twice through this answer. An
  // index outside the table was already turned away, with 0 as well.
  if (code == MENU_ENTER) {
    row.enter(w);
    return 0;
  }
  const int r = row.edit(w, code);
  return r;
}

void DrawParameters(Works* w) {
  // Comes before the page is read, because it may switch to the link-fault page, and the menu must
  // not be drawn over that.
  FollowLinkFault(w);
  if (w->threadFault.load() > 0 || !w->fb) return;
  const int page = w->page.load();
  if (page == 1 || page == 2) {
    drawMenu(w);
    return;
  }
  DrawMainViewParameters(w);
}

// Reads the atomic without the mutex, which JoinMenuActions keeps for its whole wait.
bool MenuActionBusy() { return gActionBusy.load(); }

// Null brings back the timed wait. The pointer is a plain variable read by the worker, so set it
// before an action starts.
void SetMenuPause(MenuPauseFn fn) { gPause = fn; }

bool JoinMenuActions(int64_t waitMs) {
  // Held throughout the wait, so no new action can start while the stop is under way.
  std::lock_guard<std::mutex> l(gActionMutex);
  if (!gAction.joinable()) return true;
  // An update script or a service shell may run for minutes: the stop waits
  // a bounded time and then leaves it behind.
  const int64_t until = monoMs() + waitMs;
  while (gActionBusy.load() && monoMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (gActionBusy.load()) {
    logErr("menu action still running at the stop, not waited for");
    // A std::thread that is still joinable when it is destroyed ends the program, so a worker that
    // outlasts the wait has to be detached. False tells the caller that it is still running and
    // may still use the Works.
    gAction.detach();
    return false;
  }
  gAction.join();
  return true;
}
