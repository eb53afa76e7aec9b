// The settings menu: value texts and edit limits entry by entry, the saves
// behind ENTER, the slow confirmations (factory reset, software update) and
// the menu's pixels.
#include "ui/menu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "config/banks.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "trx/remote_cat.h"
#include "ui/dispatch.h"
#include "ui/network.h"
#include "ui/pages.h"

namespace {
// Besides filling the buffer, the call points LAN_vect and LAN_idx at the address being shown when
// the entry is an address; LanOctetEditor relies on that.
std::string value(Works* w, int index) {
  char t[64];
  LoadParameterMenu(w, t, index, 0, sizeof t);
  return t;
}

// TearDown joins the menu actions first, because one still running could use the record or the
// framebuffer. The long-press time and the peak release time are globals outside the Works record,
// so they are put back by hand or later tests would start from edited values.
struct Menu : ::testing::Test {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  Framebuffer* fb = nullptr;
  void SetUp() override {
    fb = fbMakeOffscreen(800, 480, 32);
    w->fb = fb;
    w->alarmsMuted = 0;
    InitMenuPexa(w.w);
  }
  void TearDown() override {
    JoinMenuActions();
    w->fb = nullptr;
    fbFreeOffscreen(fb);
    TIME_LONG_PRESS = 0.5f;
    TimerPeakSec = 3000;
  }
  // Selects the entry and applies the edit codes; returns the value text after each.
  std::vector<std::string> edits(int index, const std::vector<int>& codes) {
    // The codes act on the entry chosen by menuIdx and build on each other, so each returned text
    // includes the effect of all codes before it.
    w->menuIdx = index;
    std::vector<std::string> out;
    for (int c : codes) {
      ModifyParameter(w.w, c);
      out.push_back(value(w.w, index));
    }
    return out;
  }
};

using V = std::vector<std::string>;
constexpr int M = MENU_MINUS, P = MENU_PLUS, L = MENU_LEFT, R = MENU_RIGHT;

// The start values sit at or near a limit, so a few codes show whether an entry stops or wraps.
// Max banks wraps both ways between 2 and 20. The screensaver wraps from 60min up to 5min but
// stops at 5min going down. Target SWR jumps from 1.00 straight to 0.00 and back. Point div walks
// 1, 2, 5, 10, 20 and stops at both ends. The release time moves by 10 and is cut at the limit:
// 4995 becomes 5000, not 5005.
TEST_F(Menu, EditLimitsAndWraps) {
  struct Case {
    const char* name;
    int index;
    std::function<void(Works*)> start;
    std::vector<int> codes;
    V want;
  } cases[] = {
      {"max banks +", 0, [](Works* x) { x->maxBank = 19; }, {P, P, M}, {"20", "2", "20"}},
      {"long press up", 3, [](Works*) { TIME_LONG_PRESS = 4.8f; }, {P, P, P}, {"4.9sec", "5.0sec", "5.0sec"}},
      {"long press down", 3, [](Works*) { TIME_LONG_PRESS = 0.5f; }, {M, M, M}, {"0.4sec", "0.3sec", "0.3sec"}},
      {"screensaver",
       4,
       [](Works* x) { x->saveScreenIdx = 3; },
       {P, P, M, M, L},
       {"60min", "5min", "5min", "5min", "5min"}},
      {"target swr down", 9, [](Works* x) { x->swrEscAutoTune = 1.01f; }, {M, M, P}, {"1.00", "0.00", "1.00"}},
      {"target swr top", 9, [](Works* x) { x->swrEscAutoTune = 9.99f; }, {P, P}, {"10.00", "10.00"}},
      {"point div up", 16, [](Works* x) { x->pointDivPlot = 1; }, {P, P, P, P, P}, {"2", "5", "10", "20", "20"}},
      {"point div down", 16, [](Works* x) { x->pointDivPlot = 20; }, {M, M, M, M, M}, {"10", "5", "2", "1", "1"}},
      {"tune timeout",
       10,
       [](Works* x) { x->autoTuneMaxCycles = 4; },
       {M, P, M, R},
       {"25sec", "25sec", "20sec", "20sec"}},
      {"work mode", 24, [](Works* x) { x->fanMode = 0; }, {M, M, P}, {"SSB", "Hi Perf", "SSB"}},
      {"work mode stored 2", 24, [](Works* x) { x->fanMode = 2; }, {L}, {"DIG"}},
      {"force attenuator", 8, [](Works* x) { x->attenuatorTune = 2; }, {M, L, P}, {"5dB", "0dB", "2dB"}},
      {"release time", 6, [](Works*) { TimerPeakSec = 4995; }, {P, P, M}, {"5000ms", "5000ms", "4990ms"}},
      {"ref lev", 14, [](Works* x) { x->refLevelPlot = 95; }, {P, P, M}, {"105dBm", "105dBm", "95dBm"}},
      {"ref pos", 15, [](Works* x) { x->refPosPlot = 1; }, {M, M, P}, {"0", "0", "1"}},
      {"offset", 17, [](Works* x) { x->offsetPlot = 199.9; }, {P, P}, {"200.00dBm", "200.00dBm"}},
      {"period", 25, [](Works* x) { x->freqPeriodTime = 20; }, {M, M, L}, {"10ms", "10ms", "10ms"}},
      {"atu installed", 11, [](Works* x) { x->tuneEnabled = 0; }, {R, L}, {"No", "Yes"}},
      {"temperature unit", 13, [](Works* x) { x->tempMode = 0; }, {P}, {"Fahrenheit"}},
  };
  for (auto& c : cases) {
    // The start function writes the stored value directly, which keeps a case independent of the
    // edits made before it.
    c.start(w.w);
    EXPECT_EQ(edits(c.index, c.codes), c.want) << c.name;
  }
}

TEST_F(Menu, SetPointsInCelsiusWithLimits) {
  w->tempMode = 1;  // Fahrenheit elsewhere; the set points stay in Celsius
  w->maxTemperature = 74.95f;
  // The literal is split before the C because a hex escape takes in every hex digit that follows:
  // "\xB0C" would be read as one oversized escape.
  EXPECT_EQ(edits(22, {P, P}), (V{"75.00\xC2\xB0"
                                  "C",
                                  "75.00\xC2\xB0"
                                  "C"}));  // limit 75
  w->maxTemperature2 = 20.05f;
  EXPECT_EQ(edits(23, {M, M}), (V{"20.00\xC2\xB0"
                                  "C",
                                  "20.00\xC2\xB0"
                                  "C"}));
}

// ModifyParameter returns 1 when a held key should go on repeating and 0 when one press makes one
// step. For the address entry the cursor move to the left repeats too. Just the answer is checked,
// so the values the edits leave behind don't matter.
TEST_F(Menu, AutoRepeatAnswers) {
  struct Case {
    int index;
    int code;
    int repeat;
  } cases[] = {{6, P, 1},  {9, M, 1},  {14, P, 1}, {16, P, 1}, {17, M, 1}, {18, P, 1}, {18, L, 1},
               {22, P, 1}, {25, P, 1}, {0, P, 0},  {3, P, 0},  {15, P, 0}, {7, P, 0}};
  for (const Case& c : cases) {
    w->menuIdx = c.index;
    EXPECT_EQ(ModifyParameter(w.w, c.code), c.repeat) << c.index;
  }
}

TEST_F(Menu, LanOctetEditor) {
  SplitAddr("192.168.1.10", IP_v);
  CntIP = 3;
  // The cursor starts on octet 3: plus makes 10 into 11, right wraps to octet 0, two minuses take
  // 192 to 190, two lefts go back over the wrap to octet 2, and plus makes 1 into 2. Cursor moves
  // leave the text unchanged.
  EXPECT_EQ(edits(18, {P, R, M, M, L, L, P}), (V{"192.168.1.11", "192.168.1.11", "191.168.1.11", "190.168.1.11",
                                                 "190.168.1.11", "190.168.1.11", "190.168.2.11"}));
  EXPECT_EQ(CntIP, 2);
  // The cursor is kept between visits and shown by the drawing.
  value(w.w, 18);
  EXPECT_EQ(LAN_vect, IP_v);
  EXPECT_EQ(LAN_idx, 2);
  // A gateway edited from none is written back.
  Gateway_none = 1;
  std::memset(Gateway_v, 0, 4);
  CntGateway = 3;
  // The last octet wraps from 0 to 255 without borrowing from its neighbours, and the edit itself
  // clears Gateway_none.
  edits(20, {M});
  EXPECT_EQ(value(w.w, 20), "0.0.0.255");
  EXPECT_EQ(Gateway_none, 0);
}

TEST_F(Menu, EnterSavesTheSettingsFile) {
  TIME_LONG_PRESS = 0.5f;
  w->page = 2;
  edits(3, {P, P});
  // Editing changes the value in memory alone; the file gets it on ENTER. Two steps from 0.5 give
  // 0.7 seconds, written in tenths as 7.
  EXPECT_EQ(sb.readFile("/opt/set/setup.txt").find("BTN_longpress_Time: 7\n"), std::string::npos);
  DecodeTasto(w.w, 6, 0);  // ENTER
  EXPECT_NE(sb.readFile("/opt/set/setup.txt").find("BTN_longpress_Time: 7\n"), std::string::npos);
  EXPECT_EQ(w->page, 1);

  // The frequency period also goes to the amplifier.
  ClearCMDLinear(w.w);
  w->page = 2;
  edits(25, {P});
  DecodeTasto(w.w, 6, 0);
  // TakeCMDLinear hands out the oldest command, so the ring had to be cleared before the edit for
  // 12 to come first.
  EXPECT_EQ(TakeCMDLinear(w.w), 12);
  EXPECT_NE(sb.readFile("/opt/set/setup.txt").find("FreqPeriodTime: 20\n"), std::string::npos);
}

// An armed entry makes ENTER open its own page and set an overlay bit (4 for the filters, 8 for
// the file list) instead of returning to the menu list. Key 1 then leaves for page 0, not the
// menu, and takes the overlay bit and the file arming with it.
TEST_F(Menu, OverlayEntriesOpenTheirPages) {
  w->page = 2;
  edits(1, {P});  // filters armed
  DecodeTasto(w.w, 6, 0);
  EXPECT_EQ(w->page, 12);
  EXPECT_EQ(w->overlayFlags & 4, 4);
  DecodeTasto(w.w, 1, 0);  // ESC
  EXPECT_EQ(w->page, 0);
  EXPECT_EQ(w->overlayFlags, 0);

  w->page = 2;
  edits(31, {P});  // Load File
  DecodeTasto(w.w, 6, 0);
  EXPECT_EQ(w->page, 14);
  EXPECT_EQ(w->overlayFlags & 8, 8);
  DecodeTasto(w.w, 1, 0);
  EXPECT_EQ(w->page, 0);
  EXPECT_EQ(w->loadFileArmed, 0);
}

// The reset deletes bank files and returns settings to their start values, but the socket, the
// remote connection, the power model, the frequency and the panel command describe the running
// session and must survive. Bank 19 lies beyond the configured 7 banks, so the deletion may not
// stop at maxBank.
TEST_F(Menu, FactoryResetKeepsTheLiveState) {
  sb.writeFile("/opt/set/antenna_b4.txt", "!Gen\n");
  sb.writeFile("/opt/set/atu_ant2_b19.txt", "");
  w->wsFD = 17;
  w->remoteConnected = 1;
  w->powerModel = '1';
  w->freqHz = 7100000;
  w->panelCmd = 255;
  w->maxBank = 7;
  w->factoryArmed = 1;
  w->menuIdx = 26;
  w->ampStatus1 = 1;  // transmitting: refused
  ModifyParameter(w.w, MENU_ENTER);
  // Joining before the check gives an action started in spite of the refusal time to delete the
  // file and be noticed.
  JoinMenuActions();
  EXPECT_TRUE(sb.exists("/opt/set/antenna_b4.txt"));
  EXPECT_TRUE(w->uiNotice & 0x10);
  w->ampStatus1 = 0;
  // No new arming is needed here: the refusal left factoryArmed set, and only the completed reset
  // clears it.
  ModifyParameter(w.w, MENU_ENTER);
  JoinMenuActions();
  EXPECT_FALSE(sb.exists("/opt/set/antenna_b4.txt"));
  EXPECT_FALSE(sb.exists("/opt/set/atu_ant2_b19.txt"));
  EXPECT_EQ(w->maxBank, 3);  // the start value
  EXPECT_EQ(w->wsFD, 17);
  EXPECT_EQ(w->remoteConnected, 1);
  EXPECT_EQ(w->powerModel, '1');
  EXPECT_EQ(w->freqHz, 7100000);
  EXPECT_EQ(w->panelCmd, 255);
  EXPECT_EQ(w->factoryArmed, 0);
  EXPECT_TRUE(sb.exists("/opt/set/setup.txt"));
}

TEST_F(Menu, SoftwareUpdateResults) {
  // An empty pause function keeps the slow confirmation from really waiting.
  SetMenuPause([](int) {});
  const std::string standIn = commandText(Cmd::UpdateScript);
  const std::string standIn2 = commandText(Cmd::UpdateScriptSvc);
  struct Case {
    const char* script;  // "" keeps the sandbox stand-in (prints ALLOK)
    int lanState;
    byte service;
    int result;
    bool reboot;
  } cases[] = {
      {"", 1, 8, 0, true},
      {"printf 'QARNE err:7\\n'", 1, 8, 7, false},
      {"printf 'progress\\n'", 1, 8, 255, false},       // neither line: -1 as a byte
      {"printf 'QARNE err:3\\n'", 0, 8 | 2, 3, false},  // the service path runs without an offer
      {"", 0, 8, 0, false},                             // nothing offered: nothing runs
  };
  for (const Case& c : cases) {
    // A log left by an earlier case would look like a reboot in this one.
    std::remove(sb.path("/run/reboot.log").c_str());
    setProfileCommand(Cmd::UpdateScript, *c.script ? c.script : standIn);
    // An empty script selects the saved command text. The last case has one, so both commands end
    // on the texts they had at the start.
    setProfileCommand(Cmd::UpdateScriptSvc, *c.script ? c.script : standIn2);
    w->lanState = c.lanState;
    w->serviceFlags = c.service;
    // 99 is no expected result, so a case that runs nothing still has to write its 0.
    w->updateResult = 99;
    w->menuIdx = 28;
    ModifyParameter(w.w, MENU_ENTER);
    // Looked at before the join: the notice has to be up while the update may still be running.
    EXPECT_TRUE(w->uiNotice & 0x08);
    JoinMenuActions();
    EXPECT_EQ(w->updateResult, c.result) << c.script;
    EXPECT_EQ(sb.exists("/run/reboot.log"), c.reboot) << c.script;
  }
  SetMenuPause(nullptr);
  // Refused while transmitting; with the entry off the update screen closes.
  w->ampStatus1 = 1;
  // Cleared first so that the exact comparison proves the refusal bit came alone, without the
  // update screen's 0x08.
  w->uiNotice = 0;
  ModifyParameter(w.w, MENU_ENTER);
  EXPECT_EQ(w->uiNotice, 0x10);
  w->ampStatus1 = 0;
  w->serviceFlags = 0;
  w->uiNotice = 0x08;
  ModifyParameter(w.w, MENU_ENTER);
  EXPECT_EQ(w->uiNotice, 0);
  // Arming removes the marker.
  sb.writeFile("/opt/good", "");
  ModifyParameter(w.w, MENU_PLUS);
  EXPECT_EQ(w->serviceFlags, 8);
  EXPECT_FALSE(sb.exists("/opt/good"));
}

// Switching to remote use checks all three conditions and raises an alarm for each that fails,
// rather than stopping at the first. The mode stays 0 until all of them pass.
TEST_F(Menu, RemoteUseNeedsTheHardware) {
  w->menuIdx = 2;
  w->setup->enableFFT = '0';
  w->setup->enableSerial = '0';
  ModifyParameter(w.w, MENU_PLUS);
  EXPECT_EQ(w->remoteMode, 0);
  EXPECT_EQ(w->remoteError, 1);
  EXPECT_EQ(ExistError(w.w, ALARM_REMOTE_USB), 1);     // no check installed: not found
  EXPECT_EQ(ExistError(w.w, ALARM_AUDIO_MISSING), 1);  // no sound card
  EXPECT_EQ(ExistError(w.w, ALARM_ZEM_MODE), 1);       // ext-IO link off
  // From here the hooks report settings found (0) and one sound card, so with the ext-IO link
  // enabled the same switch goes through and clears remoteError.
  remoteSettingsCheck = [](Works*) { return 0; };
  remoteAudioCount = [](Works*) { return 1; };
  w->setup->enableSerial = '1';
  ModifyParameter(w.w, MENU_LEFT);
  EXPECT_EQ(w->remoteMode, 1);
  EXPECT_EQ(w->remoteError, 0);
  EXPECT_EQ(value(w.w, 2), "Remote");
  ModifyParameter(w.w, MENU_RIGHT);
  EXPECT_EQ(w->remoteMode, 0);
  // The hooks are globals; left on these fixed answers they would report hardware to later tests
  // as well.
  remoteSettingsCheck = Find_Remote_Settings;
  remoteAudioCount = Get_AudioZEM;
}

// The three lines of the menu: band colours, the selected value at the right
// edge, and on page 2 the cursor octet of an address in light grey.
TEST_F(Menu, DrawsTheMenuBand) {
  // The pixel counts need real glyphs, and the fonts must be in their slots before the first
  // drawing. Slot 7 is also the one the value widths are measured with below.
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24, 0);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22, 1);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 24, 7);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20, 8);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 21, 11);
  // Pixels are stored blue, green, red, so the bytes are turned round to compare as 0xRRGGBB. Rows
  // are lineLength bytes apart, which need not equal the width times 4.
  auto px = [&](int x, int y) {
    const uint8_t* p = fb->back + static_cast<size_t>(y) * fb->lineLength + static_cast<size_t>(x) * 4;
    return (static_cast<unsigned>(p[2]) << 16) | (static_cast<unsigned>(p[1]) << 8) | p[0];
  };
  // Both ends of each range are included, and only exact matches count: blended pixels at glyph
  // edges don't, which is why the text checks ask for a minimum.
  auto countColour = [&](int x0, int x1, int y0, int y1, unsigned c) {
    int n = 0;
    for (int y = y0; y <= y1; y++)
      for (int x = x0; x <= x1; x++) n += px(x, y) == c ? 1 : 0;
    return n;
  };
  w->page = 1;
  w->menuIdx = 18;
  SplitAddr("10.20.30.40", IP_v);
  CntIP = 1;
  DrawParameters(w.w);
  EXPECT_EQ(px(5, 290), 0x282828u);
  EXPECT_EQ(px(5, 320), 0x505050u);
  EXPECT_EQ(px(795, 364), 0x282828u);
  EXPECT_EQ(px(5, 365), 0u);
  EXPECT_GT(countColour(600, 790, 312, 338, 0xFFFFFFu), 20);  // selected value, white on page 1

  // Each drawing starts from a black buffer, or pixels of the previous one would be counted again.
  std::memset(fb->back, 0, fb->size);
  w->page = 2;
  DrawParameters(w.w);
  // "10." orange, "20" light grey, ".30.40" orange, ending at x 790.
  const int wAfter = getStringSpace(7, ".30.40");
  // The value ends at x 790, so the pieces are located from the right: ".30.40" fills the last
  // wAfter pixels and the cursor octet "20" the wCur pixels before them.
  const int wCur = getStringSpace(7, "20");
  EXPECT_GT(countColour(790 - wAfter - wCur, 790 - wAfter - 1, 312, 338, 0xFAFAFAu), 5);
  // (slanted glyphs may reach a few pixels into the next piece)
  EXPECT_EQ(countColour(790 - wAfter + 4, 790, 312, 338, 0xFAFAFAu), 0);
  EXPECT_GT(countColour(790 - wAfter + 4, 790, 312, 338, 0xFA9600u), 5);

  // Lowered under the status page; nothing at all while a link fault shows.
  std::memset(fb->back, 0, fb->size);
  w->overlayFlags = 1;
  DrawParameters(w.w);
  EXPECT_EQ(px(5, 300), 0u);
  // Row 370 was below the band in the first drawing; the selected line's colour there shows the
  // shift.
  EXPECT_EQ(px(5, 370), 0x505050u);
  std::memset(fb->back, 0, fb->size);
  w->threadFault = 1;
  DrawParameters(w.w);
  // Rows 280 to 420 inclusive are 141 rows of 800 pixels, and every one must still be black.
  EXPECT_EQ(countColour(0, 799, 280, 420, 0u), 800 * 141);

  // The update line.
  w->threadFault = 0;
  w->overlayFlags = 0;
  w->uiNotice = 0x08;
  w->lanState = 2;
  w->requiredFwMajor = 1;
  w->requiredFwMinor = 12;
  std::memset(fb->back, 0, fb->size);
  DrawParameters(w.w);
  // The line appears below the band, in rows 385 to 405. Its wording isn't checked, only that
  // enough light text is there.
  EXPECT_GT(countColour(5, 600, 385, 405, 0xFAFAFAu), 20);
}
}  // namespace
