// Key dispatch driven with key sequences: what each press leaves in the
// state record, the command ring and the bank files.
#include "ui/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amp/autotune.h"
#include "app/startup.h"
#include "config/banks.h"
#include "config/tunemem.h"
#include "display/framebuffer.h"
#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "ui/menu.h"
#include "ui/pages.h"

namespace {
std::vector<int> drain(Works* w) {
  std::vector<int> out;
  for (int s; (s = TakeCMDLinear(w)) >= 0;) out.push_back(s);
  return out;
}

// A short press, or a long press / auto-repeat step of the key.
int shortKey(Works* w, unsigned k) { return DecodeTasto(w, k, 0); }
int heldKey(Works* w, unsigned k) { return DecodeTasto(w, k, static_cast<uint8_t>(1u << (k - 1))); }

struct Keys : ::testing::Test {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  Framebuffer* fb = nullptr;
  void SetUp() override {
    fb = fbMakeOffscreen(800, 480, 32);
    w->fb = fb;
    w->autoTuneMode = 1;
    w->maxBank = 3;
    w->alarmsMuted = 0;
    InitTabAntenna(w.w, 0);
    InitMenuPexa(w.w);
    SetTuneSleep([](int32_t) {});
    drain(w.w);
  }
  void TearDown() override {
    JoinMenuActions();
    SetTuneSleep(nullptr);
    w->fb = nullptr;
    fbFreeOffscreen(fb);
  }
};

TEST_F(Keys, ScreenSaverWakeDoesNothingElse) {
  for (unsigned k = 1; k <= 6; k++) {
    w->page = 0;
    w->screenSaverOn = 1;
    w->overlayFlags = 2;
    w->lastKeyTime = 0;
    EXPECT_EQ(shortKey(w.w, k), 0);
    EXPECT_EQ(w->screenSaverOn, 0);
    EXPECT_EQ(w->overlayFlags, 0);
    EXPECT_EQ(w->page, 0) << k;
    EXPECT_NE(w->lastKeyTime, 0);
    EXPECT_TRUE(drain(w.w).empty()) << k;
  }
  EXPECT_TRUE(log.contains(LogLevel::Diag, "----------> DISATTIVO SAVE SCREEN\n"));
}

TEST_F(Keys, InputAttenuatorCycles) {
  struct Case {
    const char* name;
    int status1;  // bit 0 transmitting
    int standby;
    std::vector<int> steps;  // attStep after each of six presses
    std::vector<int> cmds;   // commands queued by the first press
    bool alarm;
  } cases[] = {
      {"receive", 0, 0, {1, 2, 3, 4, 0, 1}, {14}, false},
      {"transmit", 1, 0, {1, 2, 3, 0, 1, 2}, {14}, false},
      // In standby while transmitting the cycle still advances, unwrapped,
      // and every press raises "CMD not available".
      {"transmit in standby", 1, 1, {1, 2, 3, 4, 5, 6}, {14, 19}, true},
  };
  for (const Case& c : cases) {
    w->page = 0;
    w->attStep = 0;
    w->ampStatus1 = static_cast<byte>(c.status1);
    w->ampStandby = static_cast<byte>(c.standby);
    DeleteErrore(w.w, ALARM_CMD_NOT_AVAILABLE);
    for (size_t i = 0; i < c.steps.size(); i++) {
      shortKey(w.w, 2);
      EXPECT_EQ(w->attStep, c.steps[i]) << c.name << " press " << i;
      const std::vector<int> cmds = drain(w.w);
      if (i == 0) {
        EXPECT_EQ(cmds, c.cmds) << c.name;
      }
    }
    EXPECT_EQ(ExistError(w.w, ALARM_CMD_NOT_AVAILABLE), c.alarm ? 1 : 0) << c.name;
  }
  // From the receive cycle: standby position queues the bypass command.
  w->ampStatus1 = 0;
  w->ampStandby = 0;
  w->attStep = 3;
  shortKey(w.w, 2);
  EXPECT_EQ(drain(w.w), std::vector<int>{20});
  EXPECT_TRUE(sb.exists("/opt/set/antenna.txt"));  // saved to the bank
}

TEST_F(Keys, MenuUpDownWrapAndBack) {
  w->page = 0;
  shortKey(w.w, 5);
  ASSERT_EQ(w->page, 1);
  ASSERT_EQ(w->menuCount, 32);
  w->menuIdx = 0;
  shortKey(w.w, 3);
  EXPECT_EQ(w->menuIdx, 31);  // "Load File", the last entry
  EXPECT_EQ(menuPar[31].id, 95);
  shortKey(w.w, 4);
  EXPECT_EQ(w->menuIdx, 0);
  shortKey(w.w, 3);
  shortKey(w.w, 3);
  EXPECT_EQ(w->menuIdx, 30);
  EXPECT_EQ(menuPar[30].id, 94);
  shortKey(w.w, 6);
  EXPECT_EQ(w->page, 2);
  shortKey(w.w, 6);  // ENTER confirms and returns to the list
  EXPECT_EQ(w->page, 1);
  // Armed software update keeps the user in the menu.
  w->serviceFlags = 8;
  shortKey(w.w, 1);
  EXPECT_EQ(w->page, 1);
  w->serviceFlags = 0;
  shortKey(w.w, 1);
  EXPECT_EQ(w->page, 0);
  shortKey(w.w, 5);
  EXPECT_EQ(w->menuIdx, 30);  // SET returns to the last entry
}

TEST_F(Keys, ManualTuneLimitsUnderAutoRepeat) {
  w->page = 3;
  shortKey(w.w, 6);
  ASSERT_EQ(w->page, 4);
  EXPECT_EQ(drain(w.w), std::vector<int>{10});
  struct Case {
    unsigned key;
    int start;
    bool inductor;
    int want;
  } cases[] = {
      {3, 509, true, 511},  // up L stops at 511
      {2, 2, true, 0},      // down L stops at 0
      {5, 509, false, 511},
      {4, 2, false, 0},
  };
  for (const Case& c : cases) {
    w->tuneL = c.start;
    w->tuneC = c.start;
    int queued = 0;
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(heldKey(w.w, c.key), 1);  // keeps repeating while held
      queued += static_cast<int>(drain(w.w).size());
    }
    EXPECT_EQ(c.inductor ? w->tuneL.load() : w->tuneC.load(), c.want) << c.key;
    EXPECT_EQ(queued, 2) << c.key;  // a word per step, none past the limit
    const uint32_t word = w->tuneVal.load();
    EXPECT_EQ(c.inductor ? DecodeInduttanzaFromTuneval(word) : DecodeCapacitaFromTuneval(word), c.want);
  }
  EXPECT_EQ(shortKey(w.w, 3), 0);  // a short press does not ask for repetition
  EXPECT_EQ(w->tuneValLock, 0);
  drain(w.w);

  // Long BACK cycles the network type; short BACK asks for receive and goes to the save page.
  w->tuneMode = 3;
  heldKey(w.w, 1);
  EXPECT_EQ(w->tuneMode, 1);
  EXPECT_EQ(drain(w.w), std::vector<int>{11});
  w->bankIdx = 1;
  shortKey(w.w, 1);
  EXPECT_EQ(w->page, 8);
  EXPECT_EQ(w->saveBank, 1);
  EXPECT_EQ(w->txTestFlags & 3, 1);
}

TEST_F(Keys, StartTxTogglesTheTransmitTest) {
  w->page = 4;
  w->ampStatus0 = 1;  // separate receive antenna
  shortKey(w.w, 6);
  EXPECT_EQ(w->txTestFlags & 0x13, 0x13);
  EXPECT_EQ(drain(w.w), std::vector<int>{21});
  EXPECT_EQ(PexaLabel(4, PexaLabelIdx(6, 1)), "StopTX");
  shortKey(w.w, 6);
  EXPECT_EQ(w->txTestFlags & 0x33, 0x01);
  EXPECT_EQ(PexaLabel(4, PexaLabelIdx(6, 1)), "StartTX");
}

TEST_F(Keys, TuneKeyDuringATuneAbortsIt) {
  w->page = 3;
  w->tuneState = 1;
  shortKey(w.w, 2);
  EXPECT_EQ(w->tuneState, 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "esc tune TUNEMENU\n"));
  EXPECT_EQ(w->page, 3);
  // Without a tune the same key starts one; bypass or tune off refuse.
  drain(w.w);
  shortKey(w.w, 2);
  EXPECT_EQ(w->tuneState, 1);
  EXPECT_EQ(w->fineTune, 1);
  w->tuneState = 0;
  w->atuBypass = 1;
  shortKey(w.w, 3);
  EXPECT_EQ(w->tuneState, 0);
  EXPECT_TRUE(w->uiNotice & 0x40);
  w->atuBypass = 0;
  w->autoTuneMode = 0;
  shortKey(w.w, 3);
  EXPECT_EQ(w->tuneState, 0);
  EXPECT_TRUE(w->uiNotice & 0x20);
}

TEST_F(Keys, MachineResetSequenceOnLongManual) {
  w->page = 3;
  w->modeWorkIdx = 1;
  heldKey(w.w, 6);
  EXPECT_EQ(drain(w.w), (std::vector<int>{17, 13, 9, 22, 19, 21, 7, 14}));
  w->modeWorkIdx = 0;
  heldKey(w.w, 6);
  EXPECT_EQ(drain(w.w), (std::vector<int>{17, 13, 22, 19, 21, 7, 14}));
}

// Four files of every bank; START RESET removes one bank's or all of them.
TEST_F(Keys, StartResetOneBankOrAll) {
  auto fill = [&] {
    for (int b = 0; b < 3; b++)
      for (int k = 0; k < BANK_FILE_KINDS; k++) sb.writeFile(BankFileName(b, k), "; kept\n");
  };
  auto present = [&](int b) {
    int n = 0;
    for (int k = 0; k < BANK_FILE_KINDS; k++) n += sb.exists(BankFileName(b, k)) ? 1 : 0;
    return n;
  };
  fill();
  w->bankIdx = 1;
  w->page = 6;
  shortKey(w.w, 5);  // UTIL
  shortKey(w.w, 3);  // RESET
  ASSERT_EQ(w->page, 11);
  EXPECT_EQ(w->resetBank, 1);
  shortKey(w.w, 6);
  EXPECT_EQ(w->page, 6);
  EXPECT_EQ(present(0), 4);
  EXPECT_EQ(present(1), 0);
  EXPECT_EQ(present(2), 4);
  EXPECT_EQ(w->followedBand, -1);

  fill();
  w->page = 11;
  w->resetBank = 2;
  shortKey(w.w, 2);
  EXPECT_EQ(w->resetBank, 3);  // maxBank stands for all
  shortKey(w.w, 6);
  for (int b = 0; b < 3; b++) EXPECT_EQ(present(b), 0) << b;
  w->page = 11;
  shortKey(w.w, 2);
  EXPECT_EQ(w->resetBank, 0);  // wraps after "all"
}

// After a copy the current bank's own tables are back in memory, and the copy
// carries the origin's interface.
TEST_F(Keys, CopyBankReloadsTheCurrentBank) {
  sb.writeFile("/opt/set/antenna.txt", "!817\n40m 7000000 7300000 1 2 0 1 1.5\n");
  sb.writeFile("/opt/set/antenna_b1.txt", "!Gen\n20m 14000000 14350000 0 3 1 0 0.0\n");
  w->bankIdx = 1;
  LoadAllBankTable(w.w, 1);
  ASSERT_EQ(w->modeWorkIdx, 0);
  w->page = 9;
  shortKey(w.w, 2);  // COPY: origin = current bank
  ASSERT_EQ(w->page, 10);
  shortKey(w.w, 2);
  shortKey(w.w, 2);  // origin 1 -> 2 -> 0
  EXPECT_EQ(w->copyOrigin, 0);
  w->copyDest = 1;
  shortKey(w.w, 3);
  EXPECT_EQ(w->copyDest, 2);
  shortKey(w.w, 6);
  EXPECT_EQ(w->page, 6);
  EXPECT_EQ(sb.readFile("/opt/set/antenna_b2.txt"), "!817\n40m 7000000 7300000 1 2 0 1 1.5\n");
  EXPECT_EQ(w->antennaTabRows, 1);
  EXPECT_STREQ(w->antennaTab[0].name, "20m");  // bank 1's table, not the origin's
  EXPECT_EQ(w->modeWorkIdx, 0);
}

TEST_F(Keys, MemoryTableWithoutRowsIgnoresTheCursorKeys) {
  sb.writeFile("/opt/set/antenna.txt", "!Gen\n; no rows\n");
  LoadAllBankTable(w.w, 0);
  ASSERT_EQ(w->antennaTabRows, 0);
  w->antTabRowSel = 5;
  w->page = 0;
  heldKey(w.w, 1);  // MEM long opens the table
  ASSERT_EQ(w->page, 6);
  EXPECT_EQ(w->antTabRowSel, -1);
  for (unsigned k : {3u, 4u, 6u}) shortKey(w.w, k);
  EXPECT_EQ(w->antTabRowSel, -1);
  EXPECT_EQ(w->page, 6);  // ENTER does not open a row that is not there

  InitTabAntenna(w.w, 0);
  w->antTabRowSel = 40;
  shortKey(w.w, 5);
  shortKey(w.w, 1);  // UTIL, BACK: the selection is clamped on entry
  EXPECT_EQ(w->antTabRowSel, ANTENNA_ROWS - 1);
  shortKey(w.w, 4);
  EXPECT_EQ(w->antTabRowSel, 0);
  shortKey(w.w, 3);
  EXPECT_EQ(w->antTabRowSel, ANTENNA_ROWS - 1);
}

TEST_F(Keys, RowEditorSteps) {
  w->page = 6;
  w->antTabRowSel = 0;
  shortKey(w.w, 6);
  ASSERT_EQ(w->page, 7);
  AntennaRow& r = w->antennaTab[0];
  r.attIdx = 9;  // a step out of the table's range from a file
  r.antenna = 1;
  r.pwr = 4.95f;
  struct Step {
    int col;
    unsigned key;  // 4 "-", 5 "+"
  } steps[] = {{0, 5}, {0, 5}, {1, 4}, {1, 5}, {3, 4}, {2, 5}, {4, 4}};
  for (const Step& s : steps) {
    w->antTabColSel = s.col;
    shortKey(w.w, s.key);
  }
  EXPECT_FLOAT_EQ(r.pwr, 5.0f);
  EXPECT_EQ(r.attIdx, 3);  // 9 taken as 3: "-" gives 2, "+" 3
  EXPECT_EQ(r.antenna, 3);
  w->antTabColSel = 0;
  shortKey(w.w, 2);
  EXPECT_EQ(w->antTabColSel, 4);
  shortKey(w.w, 3);
  EXPECT_EQ(w->antTabColSel, 0);
  shortKey(w.w, 6);  // SAVE writes the bank's table
  EXPECT_NE(sb.readFile("/opt/set/antenna.txt").find("160m 1800000 2000000"), std::string::npos);
  shortKey(w.w, 1);
  EXPECT_EQ(w->page, 6);
  EXPECT_EQ(w->antTabColSel, -1);
}

TEST_F(Keys, BankChangeRefusedWhileBusy) {
  w->page = 0;
  w->ampStatus1 = 1;
  shortKey(w.w, 1);
  EXPECT_EQ(w->bankIdx, 0);
  EXPECT_TRUE(w->uiNotice & 0x10);
  w->ampStatus1 = 0;
  w->ampStatus3 = 0;
  shortKey(w.w, 1);
  EXPECT_EQ(w->bankIdx, 1);
  EXPECT_FALSE(w->uiNotice & 0x10);
  EXPECT_NE(sb.readFile("/opt/set/setup.txt").find("NumBanco: 1\n"), std::string::npos);
  w->maxBank = 40;  // beyond the 20 banks that have files
  w->bankIdx = 19;
  shortKey(w.w, 1);
  EXPECT_EQ(w->bankIdx, 0);
}

TEST_F(Keys, SaveTuneRefusesBypass) {
  w->page = 8;
  w->saveBank = 2;
  shortKey(w.w, 2);
  EXPECT_EQ(w->saveBank, 0);
  w->tuneVal = TUNE_BIT_BYPASS;
  shortKey(w.w, 6);
  EXPECT_TRUE(w->uiNotice & 0x02);
  EXPECT_EQ(w->page, 3);
  EXPECT_FALSE(sb.exists("/opt/set/atu_ant1.txt"));
  w->page = 8;
  w->tuneVal = TuneWordSetL(TuneWordSetC(TUNE_BIT_CL, 40), 50);
  shortKey(w.w, 3);  // antenna 2
  shortKey(w.w, 6);
  EXPECT_TRUE(sb.exists("/opt/set/atu_ant2.txt"));
}

TEST_F(Keys, LinkFaultPage) {
  w->page = 0;
  w->threadFault = 3;
  FollowLinkFault(w.w);
  ASSERT_EQ(w->page, 5);
  w->setup->enableSerial = '1';
  shortKey(w.w, 6);  // Cancel: the ext-IO link is switched off
  EXPECT_EQ(w->setup->enableSerial, '0');
  EXPECT_EQ(w->threadFault, -1);
  // With an overlay open the page is left alone.
  w->page = 0;
  w->threadFault = 2;
  w->overlayFlags = 2;
  FollowLinkFault(w.w);
  EXPECT_EQ(w->page, 0);
}

TEST_F(Keys, ViewCyclesAndLongOpensStatus) {
  w->page = 0;
  w->viewType = 5;
  w->fwdPeakNeedle = 1.0f;
  shortKey(w.w, 6);
  EXPECT_EQ(w->viewType, 1);
  EXPECT_EQ(w->fwdPeakNeedle, 0.0f);
  EXPECT_NE(sb.readFile("/opt/set/setup.txt").find("ViewType: 1\n"), std::string::npos);
  w->debugMode = 1;
  heldKey(w.w, 6);
  EXPECT_EQ(w->page, 13);
  EXPECT_EQ(w->overlayFlags, 1);
  EXPECT_EQ(PexaLabel(13, PexaLabelIdx(5, 1)), "SET 0att");
  shortKey(w.w, 1);
  EXPECT_EQ(w->page, 0);
  EXPECT_EQ(w->overlayFlags, 0);
  // An active alarm makes VIEW its reset key.
  AddErrore(w.w, ALARM_HI_SWR);
  w->viewType = 2;
  w->fineTune = 1;
  shortKey(w.w, 6);
  EXPECT_EQ(w->fineTune, 0);
}

// On the main page every key but VIEW closes an open status page first and
// does nothing else; a long IN-ATT does nothing at all, the page stays open.
TEST_F(Keys, StatusPageOnTheMainPageAndTheLongInputAttenuator) {
  for (unsigned key = 1; key <= 5; key++) {
    for (bool held : {false, true}) {
      SCOPED_TRACE("key " + std::to_string(key) + (held ? " long" : " short"));
      w->page = 0;
      w->overlayFlags = 1;
      w->attStep = 0;
      w->antennaIdx = 0;
      drain(w.w);
      if (held)
        heldKey(w.w, key);
      else
        shortKey(w.w, key);
      EXPECT_EQ(w->overlayFlags, key == 2 && held ? 1 : 0);
      EXPECT_EQ(w->page, 0);
      EXPECT_EQ(w->attStep, 0);
      EXPECT_EQ(w->antennaIdx, 0);
      EXPECT_TRUE(QueueEmptyCMDLinear(w.w));
    }
  }
}

TEST_F(Keys, InterfaceSwitchesTheLinks) {
  w->setup->enableSerial = '1';
  w->setup->enableCatSerial = '1';
  w->modeWorkIdx = 1;
  w->page = 6;
  shortKey(w.w, 2);  // ZUZEDE -> FT-817
  EXPECT_EQ(w->modeWorkIdx, 2);
  EXPECT_EQ(w->setup->enableSerial, '0');
  EXPECT_EQ(w->setup->enableCatSerial, '1');
  EXPECT_EQ(drain(w.w), std::vector<int>{35});
  EXPECT_EQ(PexaLabel(6, PexaLabelIdx(2, 2)), " FT-817");
  // The CI-V and Kenwood-style followers take the CAT port in turn (no
  // radio here: each ends on its missing port).
  shortKey(w.w, 2);
  EXPECT_EQ(w->modeWorkIdx, 3);
  EXPECT_EQ(w->setup->enableCatSerial, '1');
  EXPECT_EQ(PexaLabel(6, PexaLabelIdx(2, 2)), "  CI-V");
  EXPECT_EQ(sb.readFile("/opt/set/antenna.txt").rfind("!CIV\n", 0), 0u);
  shortKey(w.w, 2);
  EXPECT_EQ(w->modeWorkIdx, 4);
  EXPECT_EQ(PexaLabel(6, PexaLabelIdx(2, 2)), "Kenwood");
  EXPECT_EQ(sb.readFile("/opt/set/antenna.txt").rfind("!Ken\n", 0), 0u);
  shortKey(w.w, 2);  // -> Generic: both off
  EXPECT_EQ(w->modeWorkIdx, 0);
  EXPECT_EQ(w->setup->enableCatSerial, '0');
  EXPECT_EQ(sb.readFile("/opt/set/antenna.txt").rfind("!Gen\n", 0), 0u);
  if (thrCatSer.joinable()) thrCatSer.join();
}
}  // namespace

namespace {
// The filter file from the stick: LOAD checks it, YES makes it the table;
// a bad file stays on the list page with its error.
TEST_F(Keys, FilterFileFromTheStick) {
  sb.writeFile("/mnt/bad.txt", "1800000 2000000 2\n");
  sb.writeFile("/mnt/good.txt", "; stick\n1800000 2000000 1\n3500000 4000000 0\n");
  w->loadFileArmed = 1;
  w->menuIdx = 31;
  w->page = 2;
  shortKey(w.w, 6);  // ENTER on "Load File": the list
  ASSERT_EQ(w->page, 14);
  ASSERT_EQ(w->usbFileCount, 2);
  int good = std::string(w->usbFiles[0].name) == "good.txt" ? 0 : 1;
  w->usbFileSel = 1 - good;
  shortKey(w.w, 6);  // LOAD the bad one
  EXPECT_EQ(w->usbFileCheck, 1);
  EXPECT_EQ(w->page, 14);
  shortKey(w.w, good == 0 ? 2 : 3);  // UP or DOWN onto the good one
  EXPECT_EQ(w->usbFileSel, good);
  EXPECT_EQ(w->usbFileCheck, 0);
  shortKey(w.w, 6);
  ASSERT_EQ(w->page, 15);
  EXPECT_EQ(w->usbFileCheck, 2);
  shortKey(w.w, 5);  // NO: back to the list
  EXPECT_EQ(w->page, 14);
  shortKey(w.w, 6);
  shortKey(w.w, 6);  // YES
  EXPECT_EQ(w->page, 0);
  EXPECT_EQ(w->overlayFlags & 8, 0);
  EXPECT_EQ(w->loadFileArmed, 0);
  EXPECT_EQ(w->filterTab[0].fStartHz, 1800000u);
  EXPECT_EQ(w->filterTab[0].enabled, 1);
  EXPECT_NE(sb.readFile("/opt/set/filter.txt").find("3500000"), std::string::npos);
}
}  // namespace
