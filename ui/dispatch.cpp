// Key command dispatch: the page actions of the panel keys, one table of
// handlers per page, and the operations they share with the remote commands
// (bank, interface, memory-table cell, filter-file exit). Runs on the
// panel-key thread; the manual tuner values change only under the
// tune-value lock shared with the amplifier link.
#include "ui/dispatch.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "amp/autotune.h"
#include "config/banks.h"
#include "config/filters.h"
#include "config/persist.h"
#include "config/settings.h"
#include "config/tablefile.h"
#include "config/tunemem.h"
#include "display/framebuffer.h"
#include "display/image.h"
#include "platform/platform.h"
#include "state/alarms.h"
#include "state/hooks.h"
#include "state/queue.h"
#include "state/works.h"
#include "ui/following.h"
#include "ui/menu.h"
#include "ui/pages.h"

namespace {

// uiNotice bits.
constexpr byte NOTE_SECOND_FN = 0x01;
// Set on the save page when the tune value to be stored decodes as bypass; the tuning page's keys
// clear it.
constexpr byte NOTE_BYPASS_NOT_SAVED = 0x02;
// Lasts until the next key press: DecodeTasto clears it before the page action, which may set it
// again.
constexpr byte NOTE_LOCKED = 0x10;
constexpr byte NOTE_TUNE_OFF = 0x20;
constexpr byte NOTE_BYPASS_ACTIVE = 0x40;

// fetch_or and fetch_and change only the given bits in one step, so a notice set meanwhile by
// another thread is not lost.
void noteSet(Works* w, byte bits) { w->uiNotice.fetch_or(bits); }
void noteClear(Works* w, byte bits) { w->uiNotice.fetch_and(static_cast<byte>(~bits)); }

// Key k has bit k - 1 in held, so key 6 is tested with 0x20. The key must be at least 1 for the
// shift to be valid; DecodeTasto lets only 1 to 6 through.
bool longPress(unsigned key, uint8_t held) { return (held & (1u << (key - 1))) != 0; }
bool transmitting(Works* w) { return (w->ampStatus1.load() & 1) != 0; }
// Wider than transmitting: status bits 1 and 2 and bit 3 of ampStatus3 also block a bank change.
bool ampBusy(Works* w) { return (w->ampStatus1.load() & 7) != 0 || (w->ampStatus3.load() & 8) != 0; }
bool tuningEnabled(Works* w) { return (w->autoTuneMode.load() & 1) != 0; }

// Opens an overlay page over the working area with the given picture.
void openOverlay(Works* w, byte bit, const char* picture) {
  // The flag is set before the framebuffer test, so the key logic follows the overlay even when
  // there is nothing to draw on.
  w->overlayFlags.fetch_or(bit);
  if (!w->fb) return;
  // One lock covers the picture name, its loading and the new background, so no other holder of
  // the lock can change the name in between.
  FrameGuard frame(fbLock());
  w->imageName.set(picture);
  getPng(w, 1);
  fbSetBack(w->fb);
}

void closeOverlay(Works* w, byte bit) {
  w->overlayFlags.fetch_and(static_cast<byte>(~bit));
  SetWorkImg(w);
}

void interfaceLabel(Works* w) {
  char name[8] = {};
  GetLblInterface(w->modeWorkIdx.load(), name);
  SetPexaLabel(6, PexaLabelIdx(2, 2), name);
}

// To the memory-table page, with its label and a valid row.
void toMemoryTable(Works* w) {
  // Label and row are made ready before the page number changes, so a thread that sees page 6
  // finds both valid.
  interfaceLabel(w);
  ClampAntTabRow(w);
  w->page = 6;
}

// Wraps v + 1 to 0 at n.
int nextWrap(int v, int n) { return v + 1 >= n || v + 1 < 0 ? 0 : v + 1; }

// ---- page 0: main ----
int mainPage(Works* w, unsigned key, uint8_t held) {
  const bool lng = longPress(key, held);
  // Close the status page first; VIEW and a long IN-ATT leave it open (the
  // long IN-ATT does nothing at all).
  if (key != 6 && !(key == 2 && lng) && EscFromStatus(w) == 1) return 0;
  switch (key) {
    case 1:
      // A short press steps the bank and a long one opens the memory table, but while the overlay
      // is up either press only closes it.
      if (!lng) {
        if (w->overlayFlags.load() & 2) {
          closeOverlay(w, 2);
        } else if (ampBusy(w)) {
          noteSet(w, NOTE_LOCKED);
        } else {
          diag("BANCO %x\n", w->ampStatus1.load());
          ChangeBanco(w);
          noteClear(w, NOTE_LOCKED);
        }
      } else if (w->overlayFlags.load() & 2) {
        closeOverlay(w, 2);
      } else {
        openOverlay(w, 2, "statusB");
        toMemoryTable(w);
      }
      return 0;
    case 2: {
      if (lng) return 0;
      int step = w->attStep.load() + 1;
      if (transmitting(w)) {
        if (w->ampStandby.load() == 1)
          AddErrore(w, ALARM_CMD_NOT_AVAILABLE);
        else if (step > 3)
          step = 0;
      } else if (step > 4) {
        step = 0;
      }
      w->attStep = step;
      // Steps 0 to 3 are also attenuator values. Step 4 leaves the attenuator at its last value
      // and queues command 20 only while ampStandby is 0. Receiving, the cycle is 0 to 4;
      // transmitting with ampStandby at 0, step 3 goes straight back to 0.
      if (step < 4) {
        w->attenuator = step;
        IncPNTIn_CMDLinear(14, w);
        if (w->ampStandby.load() == 1) {
          diag("------------- 2 SET AB0!!\n");
          IncPNTIn_CMDLinear(19, w);
        }
      } else if (w->ampStandby.load() == 0) {
        IncPNTIn_CMDLinear(20, w);
      }
      SaveToBank(w, w->bankIdx, w->antennaIdx);
      return 0;
    }
    case 3:
      w->antennaIdx = w->antennaIdx.load() + 1 > 2 ? 0 : w->antennaIdx.load() + 1;
      IncPNTIn_CMDLinear(7, w);
      SaveToBank(w, w->bankIdx, w->antennaIdx);
      return 0;
    case 4:
      w->page = 3;
      return 0;
    case 5:
      w->page = 1;
      return 0;
    case 6:
      if (lng) {
        openOverlay(w, 1, "status");
        w->page = 13;
        // Key 5 of page 13 does something only in debug mode, so its label is written only then.
        if (w->debugMode.load()) SetPexaLabel(13, PexaLabelIdx(5, 1), "SET 0att");
        return 0;
      }
      // With a GPIO error the press is used up here: fine tuning is dropped and the view stays as
      // it was.
      if (GPIO_Errori(w) == 1) {
        w->fineTune = 0;
        return 0;
      }
      // Views run from 1 to 5, so 5 is followed by 1 and not by 0. The overlays are dropped before
      // SetWorkImg, and both peak needles start again from 0.
      w->viewType = w->viewType.load() + 1 > 5 ? 1 : w->viewType.load() + 1;
      w->overlayFlags = 0;
      w->fwdPeakNeedle = 0;
      w->peakNeedle = 0;
      SetWorkImg(w);
      writeSetup(w);
      logInfo("type to %d\n", w->viewType.load());
      return 0;
    default:
      return 0;
  }
}

// ---- page 1: choosing a menu entry ----
int menuChoose(Works* w, unsigned key) {
  // At least 1, so that an empty menu still gives index 0 and not -1.
  const int count = w->menuCount.load() > 0 ? w->menuCount.load() : 1;
  switch (key) {
    case 1:
      // Bit 3 of serviceFlags holds the user in the menu: this key does not leave it, and menuEdit
      // stays on page 2 after ENTER.
      if (w->serviceFlags.load() & 8) return 0;
      noteClear(w, 0x08);
      w->page = 0;
      return 0;
    case 3: {
      w->menuItem = 0;
      int i = w->menuIdx.load();
      // Index 0 or one out of range is first moved to count, so the decrement lands on the last
      // entry: with 12 entries 0 becomes 12, then 11, while 5 simply becomes 4.
      if (i < 1 || i > count) i = count;
      w->menuIdx = i - 1;
      return 0;
    }
    case 4: {
      int i = w->menuIdx.load() + 1;
      w->menuItem = 0;
      w->menuIdx = i >= count || i < 0 ? 0 : i;
      return 0;
    }
    case 6: {
      const int i = w->menuIdx.load();
      // Checked against the size of menuPar, not against menuCount, because the index goes
      // straight into that array.
      if (i < 0 || i >= MENU_ENTRIES) return 0;
      if (!menuPar[i].items[0].readOnly) w->page = 2;
      return 0;
    }
    default:
      return 0;
  }
}

// ---- page 2: editing the selected value ----
int menuEdit(Works* w, unsigned key) {
  switch (key) {
    case 2:
      return ModifyParameter(w, MENU_LEFT);
    case 3:
      return ModifyParameter(w, MENU_RIGHT);
    case 4:
      return ModifyParameter(w, MENU_MINUS);
    case 5:
      return ModifyParameter(w, MENU_PLUS);
    case 6: {
      ModifyParameter(w, MENU_ENTER);
      // Read after ENTER has been handled, so an overlay opened by that call counts. The open
      // overlay tells which page the edit returns to: bit 1 the memory table, bit 2 the filters,
      // bit 3 the file list.
      const byte o = w->overlayFlags.load();
      if (o & 2) {
        toMemoryTable(w);
      } else if (o & 4) {
        w->page = 12;
      } else if (o & 8) {
        w->page = 14;
      } else if (!(w->serviceFlags.load() & 8)) {
        w->page = 1;
      }
      return 0;
    }
    default:
      return 0;
  }
}

// ---- page 3: tuning ----
void tuneKey(Works* w, int fine, const char* msg) {
  // msg is used as a format and must hold one %x, for the bypass value.
  diag(msg, w->atuBypass.load());
  if (w->atuBypass.load()) {
    noteSet(w, NOTE_BYPASS_ACTIVE);
    return;
  }
  noteClear(w, NOTE_BYPASS_NOT_SAVED);
  // GoTune takes no argument for the kind of tuning, so fineTune has to be set before the call.
  w->fineTune = fine;
  GoTune(w);
}

int tunePage(Works* w, unsigned key, uint8_t held) {
  switch (key) {
    case 1:
      w->fineTune = 0;
      noteClear(w, NOTE_BYPASS_NOT_SAVED | NOTE_TUNE_OFF | NOTE_BYPASS_ACTIVE);
      // While a tuning is under way the page stays, though the notices and the fine flag are
      // cleared all the same.
      if (w->tuneState.load() == 0) w->page = 0;
      return 0;
    case 2:
      tuneKey(w, 1, "xxxxx FINE AUTO TUNE_ByPass %x\n");
      return 0;
    case 3:
      tuneKey(w, 0, "xxxxx COMPLETE AUTO TUNE_ByPass %x\n");
      return 0;
    case 4:
      if (!tuningEnabled(w)) {
        noteSet(w, NOTE_TUNE_OFF);
        return 0;
      }
      w->fineTune = 0;
      noteClear(w, NOTE_BYPASS_NOT_SAVED);
      diag("xxxxx TUNE_ByPass %x\n", w->atuBypass.load());
      // Going into bypass needs just command 39; coming out, the tune values have to be loaded
      // again. Either way the new state is saved for the current bank and antenna.
      if (w->atuBypass.load() == 0) {
        w->atuBypass = 1;
        IncPNTIn_CMDLinear(39, w);
      } else {
        w->atuBypass = 0;
        GestioneLoadTuneVal(w, 1);
      }
      SaveToBank(w, w->bankIdx, w->antennaIdx);
      return 0;
    case 6:
      if (GPIO_Errori(w) == 1) {
        w->fineTune = 0;
        return 0;
      }
      w->fineTune = 0;
      noteClear(w, NOTE_BYPASS_NOT_SAVED);
      // A long press queues the commands in this fixed order. Command 9 joins them only when the
      // interface is not 0, so seven or eight are queued.
      if (longPress(key, held)) {
        diag("-------------RESET MACCHINA \n");
        IncPNTIn_CMDLinear(17, w);
        IncPNTIn_CMDLinear(13, w);
        if (w->modeWorkIdx.load() != 0) IncPNTIn_CMDLinear(9, w);
        for (int n : {22, 19, 21, 7, 14}) IncPNTIn_CMDLinear(n, w);
      } else if (!tuningEnabled(w)) {
        noteSet(w, NOTE_TUNE_OFF);
      } else if (w->manualTune.load()) {
        w->manualTune = 0;
      } else {
        w->manualTune = 1;
        IncPNTIn_CMDLinear(10, w);
        w->page = 4;
        ImpostaLblManuale(w);
      }
      return 0;
    default:
      return 0;
  }
}

// ---- page 4: manual tuning ----
// One L or C step under the tune-value lock; nothing is queued at a limit.
void stepLC(Works* w, bool inductor, int delta) {
  // The lock spans the read, the limit check, the write and the queuing, so the amplifier link
  // cannot change the value between them.
  WaitSemaforoTuneval(w);
  At<int>& v = inductor ? w->tuneL : w->tuneC;
  const int now = v.load();
  const int next = now + delta;
  // Both ends are hard stops: 511 + 1 gives 512, which is refused, and the value stays at 511
  // rather than wrapping.
  if (next >= 0 && next <= 511) {
    v = next;
    if (inductor)
      SetI(w, next);
    else
      SetC(w, next);
    IncPNTIn_CMDLinear(11, w);
  }
  StopSemaforoTuneval(w);
}

int manualPage(Works* w, unsigned key, uint8_t held) {
  const bool lng = longPress(key, held);
  switch (key) {
    case 1:
      if (!lng) {
        // Bit 1 of txTestFlags says whether the test transmission is wanted, and bit 0 is raised
        // with each start or stop. Going to the save page therefore stops the test, and the
        // current bank and antenna are offered as the place to save.
        w->txTestFlags.fetch_or(1);
        w->txTestFlags.fetch_and(static_cast<byte>(~2));
        w->saveBank = w->bankIdx.load();
        w->saveAntenna = w->antennaIdx.load();
        w->page = 8;
      } else if (w->tuneState.load() == 0) {
        WaitSemaforoTuneval(w);
        const byte m = w->tuneMode.load();
        // Modes go 1, 2, 3 and back to 1; a 0 also becomes 1. The step is refused while a tuning
        // is under way.
        w->tuneMode = m < 3 ? static_cast<byte>(m + 1) : 1;
        SetMode(w, w->tuneMode);
        IncPNTIn_CMDLinear(11, w);
        StopSemaforoTuneval(w);
      }
      return 0;
    case 2:
      stepLC(w, true, -1);
      // The 1 for a held key passes unchanged through pageAction and DecodeTasto to the caller,
      // setting a held L or C step apart from a short one.
      return lng ? 1 : 0;
    case 3:
      stepLC(w, true, +1);
      return lng ? 1 : 0;
    case 4:
      stepLC(w, false, -1);
      return lng ? 1 : 0;
    case 5:
      stepLC(w, false, +1);
      return lng ? 1 : 0;
    case 6:
      if (w->txTestFlags.load() & 2) {
        w->txTestFlags.fetch_or(1);
        w->txTestFlags.fetch_and(static_cast<byte>(~(2 | 0x10 | 0x20)));
        SetPexaLabel(4, PexaLabelIdx(6, 1), "StartTX");
      } else {
        // The receive antenna is switched off, and command 21 queued, before the start bits are
        // raised. Bit 0x10 records that this was done; stopping clears it.
        if (w->ampStatus0.load() & 1) {
          w->rxAntenna = 0;
          IncPNTIn_CMDLinear(21, w);
          w->txTestFlags.fetch_or(0x10);
        }
        w->txTestFlags.fetch_or(1 | 2);
        SetPexaLabel(4, PexaLabelIdx(6, 1), "StopTX");
      }
      return 0;
    default:
      return 0;
  }
}

// ---- page 5: link fault ----
int faultPage(Works* w, unsigned key) {
  const int f = w->threadFault.load();
  Pexasetup* s = w->setup;
  // The amplifier link (fault 1) keeps running and tries its port again every
  // second, so it is not started a second time: that would wait here for the
  // running thread. The other links end on their fault and are started again.
  if (key == 5) {
    if (f == 2) upHooks.StartThreadCATserial(w);  // only the FT-817 link raises fault 2
    if (f == 3) upHooks.StartThreadZEM(w);
    if (f == 5) upHooks.StartZemReadFFT(w);
    // FollowLinkFault reacts only to values above 0, so -1 keeps the fault page from opening again
    // until a new fault is raised.
    w->threadFault = -1;
  } else if (key == 6) {
    if (f == 2) s->enableCatSerial = '0';
    if (f == 3) s->enableSerial = '0';
    if (f == 5) s->enableFFT = '0';
    w->threadFault = -1;
  }
  return 0;
}

// ---- pages 6 to 11: memory table and utilities ----
int memoryPage(Works* w, unsigned key) {
  const int rows = w->antennaTabRows.load();
  switch (key) {
    case 1:
      closeOverlay(w, 2);
      w->page = 0;
      return 0;
    case 2:
      ChangeInterfaceBanco(w);
      interfaceLabel(w);
      return 0;
    case 3:
      if (rows > 0) {
        int r = w->antTabRowSel.load() - 1;
        // Stepping up from row 0, or from a row past the end, goes to the last row: with 4 rows, 0
        // becomes 3. An empty table is skipped, as it has no row to select.
        w->antTabRowSel = r < 0 || r >= rows ? rows - 1 : r;
      }
      return 0;
    case 4:
      if (rows > 0) {
        int r = w->antTabRowSel.load() + 1;
        w->antTabRowSel = r >= rows || r < 0 ? 0 : r;
      }
      return 0;
    case 5:
      w->page = 9;
      return 0;
    case 6:
      if (rows > 0) {
        // The row is checked again before editing because the edit page uses it as an index into
        // the table.
        ClampAntTabRow(w);
        w->antTabColSel = 0;
        w->page = 7;
      }
      return 0;
    default:
      return 0;
  }
}

int rowEditPage(Works* w, unsigned key) {
  switch (key) {
    case 1:
      LoadTabConfig(w, w->bankIdx);  // unsaved edits are dropped
      w->antTabColSel = -1;
      toMemoryTable(w);
      return 0;
    case 2:
      // The five columns 0 to 4 are the cases of ModifytabAntenna.
      w->antTabColSel = w->antTabColSel.load() - 1 < 0 ? 4 : w->antTabColSel.load() - 1;
      return 0;
    case 3:
      w->antTabColSel = w->antTabColSel.load() + 1 > 4 ? 0 : w->antTabColSel.load() + 1;
      return 0;
    case 4:
      ModifytabAntenna(w, 1);
      return 0;
    case 5:
      ModifytabAntenna(w, 0);
      return 0;
    case 6:
      // Until this save the edits exist only in the table in memory. The page stays open, so
      // editing can go on.
      SaveTabConfig(w, w->bankIdx);
      return 0;
    default:
      return 0;
  }
}

int saveTunePage(Works* w, unsigned key) {
  switch (key) {
    case 1:
      w->page = 0;
      return 0;
    case 2:
      w->saveBank = nextWrap(w->saveBank, BankCount(w));
      return 0;
    case 3:
      w->saveAntenna = nextWrap(w->saveAntenna, 3);
      return 0;
    case 6:
      if (DecodeModoFromTuneval(w->tuneVal.load()) == TUNE_MODE_BYPASS) {
        noteSet(w, NOTE_BYPASS_NOT_SAVED);
      } else {
        // The target's table is loaded first so that the insertion works on it and not on the
        // current bank's. LoadAllBankTable then brings the current bank back into memory; without
        // it later saves would write the wrong bank's tables.
        LoadTabAtu(w, w->saveBank, w->saveAntenna);
        InsertTuneToMem(w, w->saveBank, w->saveAntenna);
        LoadAllBankTable(w, w->bankIdx);
        ClampAntTabRow(w);
      }
      w->page = 3;
      return 0;
    default:
      return 0;
  }
}

int utilPage(Works* w, unsigned key) {
  if (key == 1) toMemoryTable(w);
  if (key == 2) {
    w->copyOrigin = w->bankIdx.load();
    w->page = 10;
  }
  if (key == 3) {
    w->resetBank = w->bankIdx.load();
    w->page = 11;
  }
  return 0;
}

void copyBank(Works* w) {
  const int from = w->copyOrigin.load();
  const int to = w->copyDest.load();
  // The tables in memory serve as the copy buffer, so all of the origin is loaded before anything
  // is saved to the destination.
  for (int a = 0; a < 3; a++) LoadTabAtu(w, from, a);
  // The load returns the origin's interface, which the save below needs to store with the
  // destination.
  const int iface = LoadTabConfig(w, from);
  for (int a = 0; a < 3; a++) SaveTabAtu(w, to, a);
  SaveTabConfigIface(w, to, iface);
  // The tables in memory are the origin's now: the current bank's come back,
  // so that later saves write the current bank's own tables.
  LoadAllBankTable(w, w->bankIdx);
  ClampAntTabRow(w);
}

int copyPage(Works* w, unsigned key) {
  const int banks = BankCount(w);
  if (key == 1) toMemoryTable(w);
  if (key == 2) w->copyOrigin = nextWrap(w->copyOrigin, banks);
  if (key == 3) w->copyDest = nextWrap(w->copyDest, banks);
  if (key == 6) {
    copyBank(w);
    toMemoryTable(w);
  }
  return 0;
}

void resetBanks(Works* w) {
  const int banks = BankCount(w);
  const int which = w->resetBank.load();
  for (int b = 0; b < banks; b++) {
    // A selection equal to the bank count matches no single bank and stands for all: with 5 banks,
    // 5 deletes every bank's files and 2 only those of bank 2.
    if (which != banks && b != which) continue;
    for (int k = 0; k < BANK_FILE_KINDS; k++) DeleteFileConf(w, b, k);
  }
  // The current bank's files may be among those deleted, so its tables are loaded again, and the
  // band remembered from the old ones is dropped.
  LoadAllBankTable(w, w->bankIdx);
  ClampAntTabRow(w);
  w->followedBand = -1;
}

int resetPage(Works* w, unsigned key) {
  const int banks = BankCount(w);
  if (key == 1) toMemoryTable(w);
  if (key == 2) {
    const int r = w->resetBank.load() + 1;  // banks itself stands for all
    // The range is one longer than nextWrap would give: with 4 banks the choice goes 3, 4 (all),
    // 0.
    w->resetBank = r > banks || r < 0 ? 0 : r;
  }
  if (key == 6) {
    resetBanks(w);
    toMemoryTable(w);
  }
  return 0;
}

// ---- pages 12 to 15: filters ----
int filterPage(Works* w, unsigned key) {
  switch (key) {
    case 1:
      if (w->overlayFlags.load() & 4) {
        closeOverlay(w, 4);
        w->page = 0;
      }
      return 0;
    case 2:
      w->filterRowSel = w->filterRowSel.load() - 1 < 0 ? 7 : w->filterRowSel.load() - 1;
      return 0;
    case 3:
      w->filterRowSel = w->filterRowSel.load() + 1 > 7 ? 0 : w->filterRowSel.load() + 1;
      return 0;
    case 5:
      EnDisFilter(w, 1);
      return 0;
    case 6:
      EnDisFilter(w, 0);
      return 0;
    default:
      return 0;
  }
}

int statusPage(Works* w, unsigned key) {
  if (key == 1) {
    EscFromStatus(w);
    w->page = 0;
  }
  if (key == 5 && w->debugMode.load()) SaveToBankDebug(w, w->bankIdx);
  return 0;
}

int fileListPage(Works* w, unsigned key) {
  const int n = w->usbFileCount.load();
  switch (key) {
    case 1:
      if (w->overlayFlags.load() & 8) ExitFromFilterLoad(w);
      return 0;
    case 2:
      if (n > 0) w->usbFileSel = w->usbFileSel.load() - 1 < 0 ? n - 1 : w->usbFileSel.load() - 1;
      // A verdict holds for one file only, so moving the selection resets it. 0 is unchecked, 1
      // refused, 2 accepted.
      w->usbFileCheck = 0;
      return 0;
    case 3:
      if (n > 0) w->usbFileSel = w->usbFileSel.load() + 1 >= n ? 0 : w->usbFileSel.load() + 1;
      w->usbFileCheck = 0;
      return 0;
    case 4:
      ListFile_Filter(w);
      return 0;
    case 6:
      if (n <= 0) return 0;
      if (VeryfyFilterFileUSB(w) == 0) {
        w->usbFileCheck = 2;
        w->page = 15;
      } else {
        w->usbFileCheck = 1;
      }
      return 0;
    default:
      return 0;
  }
}

int fileConfirmPage(Works* w, unsigned key) {
  if (key == 5) {
    w->usbFileCheck = 0;
    w->page = 14;
  }
  if (key == 6) {
    // The accepted file replaces the filter table; a file that changed on the
    // stick since the check is refused and the page reports it.
    if (LoadFilterFileUSB(w) != 0) {
      w->usbFileCheck = 1;
      w->page = 14;
      return 0;
    }
    ExitFromFilterLoad(w);
  }
  return 0;
}

int pageAction(Works* w, unsigned key, uint8_t held) {
  // The page is read once, so a handler that changes it does not cause the new page's handler to
  // run for the same key.
  switch (w->page.load()) {
    case 0:
      return mainPage(w, key, held);
    case 1:
      return menuChoose(w, key);
    case 2:
      return menuEdit(w, key);
    case 3:
      return tunePage(w, key, held);
    case 4:
      return manualPage(w, key, held);
    case 5:
      return faultPage(w, key);
    case 6:
      return memoryPage(w, key);
    case 7:
      return rowEditPage(w, key);
    case 8:
      return saveTunePage(w, key);
    case 9:
      return utilPage(w, key);
    case 10:
      return copyPage(w, key);
    case 11:
      return resetPage(w, key);
    case 12:
      return filterPage(w, key);
    case 13:
      return statusPage(w, key);
    case 14:
      return fileListPage(w, key);
    case 15:
      return fileConfirmPage(w, key);
    default:
      return 0;
  }
}
}  // namespace

int DecodeTasto(Works* w, unsigned int key, uint8_t held) {
  // Stamped before anything else, so a key that only wakes the screen also counts as activity.
  w->lastKeyTime = static_cast<int64_t>(time(nullptr));
  // The key that ends the screen saver is used up here and triggers no page action.
  if (w->screenSaverOn.load()) {
    w->overlayFlags = 0;
    SetWorkImg(w);
    w->screenSaverOn = 0;
    diag("----------> DISATTIVO SAVE SCREEN\n");
    return 0;
  }
  noteClear(w, NOTE_LOCKED);
  int r = 0;
  // Other key numbers still wake the screen and clear notices but reach no page.
  if (key >= 1 && key <= 6) r = pageAction(w, key, held);
  noteClear(w, NOTE_SECOND_FN);
  return r;
}

// Keeps the configured number within 1 to BANKS, so the wraps and loops over banks have at least
// one bank and stay within the supported range.
int BankCount(Works* w) {
  const int n = w->maxBank.load();
  return n < 1 ? 1 : n > BANKS ? BANKS : n;
}

// An empty table gives -1, meaning no row. Otherwise the row is brought to the nearest valid one:
// with 5 rows, 7 becomes 4 and -1 becomes 0. Needed after each load that may change the row count.
void ClampAntTabRow(Works* w) {
  const int rows = w->antennaTabRows.load();
  const int r = w->antTabRowSel.load();
  if (rows <= 0)
    w->antTabRowSel = -1;
  else if (r < 0)
    w->antTabRowSel = 0;
  else if (r >= rows)
    w->antTabRowSel = rows - 1;
}

void ChangeBanco(Works* w) {
  int b = w->bankIdx.load() + 1;
  if (b >= BankCount(w) || b < 0) b = 0;
  // The new index is stored and written to the settings before its tables are loaded. followedBand
  // goes to -1 at the end because the remembered band belonged to the previous bank.
  w->bankIdx = b;
  writeSetup(w);
  LoadAllBankTable(w, b);
  ClampAntTabRow(w);
  w->followedBand = -1;
}

void ChangeInterfaceBanco(Works* w) {
  const int m = w->modeWorkIdx.load() + 1;
  w->modeWorkIdx = m >= MODE_WORK_COUNT || m < 0 ? 0 : m;
  SetModeWorkIDX(w);
  SaveToBank(w, w->bankIdx, w->antennaIdx);
}

void ModifytabAntenna(Works* w, int minus) {
  const int row = w->antTabRowSel.load();
  {
    // The row is checked under the lock, since the row count could otherwise change between the
    // check and the edit.
    std::lock_guard<std::mutex> l(stationTablesMutex());
    if (row < 0 || row >= w->antennaTabRows.load() || row >= ANTENNA_ROWS) return;
    AntennaRow& r = w->antennaTab[row];
    switch (w->antTabColSel.load()) {
      case 0: {
        float p = r.pwr + (minus ? -0.1f : 0.1f);
        // Rounds to the nearest tenth so that repeated steps do not pile up float error: 2.3 + 0.1
        // gives about 24 + 0.5, cut to 24, so 2.4. The half takes the sign of p because the cast
        // cuts towards zero. Power then stops at 0 and 5 without wrapping.
        p = static_cast<float>(static_cast<int>(p * 10.0f + (p < 0 ? -0.5f : 0.5f))) / 10.0f;
        r.pwr = p < 0.0f ? 0.0f : p > 5.0f ? 5.0f : p;
        break;
      }
      case 1: {
        // Plus wraps from 3 to 0 but minus stops at 0. A stored 7 is first taken as 3, so minus
        // makes it 2.
        int a = r.attIdx > 3 ? 3 : r.attIdx;  // a step beyond the table's four
        if (minus)
          a = a > 0 ? a - 1 : 0;
        else
          a = a + 1 > 3 ? 0 : a + 1;
        r.attIdx = static_cast<byte>(a);
        break;
      }
      case 2:
        r.ampEnable = r.ampEnable ? 0 : 1;
        break;
      case 3: {
        // Antennas in the table count from 1 to 3, unlike antennaIdx, which runs from 0 to 2.
        // Minus from 1, or from a stored 0, gives 3.
        int a = r.antenna;
        if (minus)
          a = a - 1 <= 0 ? 3 : a - 1;
        else
          a = a + 1 > 3 ? 1 : a + 1;
        r.antenna = static_cast<byte>(a);
        break;
      }
      case 4:
        r.atuBypass = r.atuBypass ? 0 : 1;
        break;
      default:
        break;
    }
  }
}

void ExitFromFilterLoad(Works* w) {
  // Shared by cancelling the file list and by a successful load, so both leave no selection or
  // verdict behind for the next visit.
  w->loadFileArmed = 0;
  w->usbFileCount = 0;
  w->usbFileSel = 0;
  w->usbFileCheck = 0;
  closeOverlay(w, 8);
  w->page = 0;
}

// The fault page opens only from the main page with no overlay, so a menu or an edit is not
// interrupted. The fault stays in threadFault, and a later call shows it once the main page is
// back.
void FollowLinkFault(Works* w) {
  if (w->threadFault.load() > 0 && w->page.load() == 0 && w->overlayFlags.load() == 0) w->page = 5;
}
