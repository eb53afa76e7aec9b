// What the operator reads: status strip, notice line, TX box, alarm boxes, the
// information page and the table overlays, checked on the pixels of the back
// buffer. A text is judged by drawing the expected text alone on the same
// background and comparing the pixels of its box.
#include "ui/screens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/startup.h"
#include "config/banks.h"
#include "config/tablefile.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "ui/dispatch.h"
#include "ui/menu.h"
#include "ui/network.h"
#include "ui/pages.h"
#include "ui/tables.h"

namespace {

// The defaulted comparison checks all three channels exactly, so EXPECT_EQ on two colours allows
// no tolerance. Where blended glyph edges matter, the tests use the looser range checks below.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb kBg{10, 20, 30};
constexpr Rgb kCyan{0, 200, 255};
constexpr Rgb kGreen{0, 200, 0};
constexpr Rgb kGrey{250, 250, 250};
constexpr Rgb kOrange{250, 150, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kRed{250, 0, 0};
constexpr Rgb kAlarmRed{255, 30, 0};

struct Rect {
  int x0, y0, x1, y1;  // inclusive
};

// Writes four bytes per pixel in the order blue, green, red, zero, so it fits only the 32-bit
// frames made in SetUp. The tests call it between cases because the drawing functions add to what
// is already in the back buffer.
void fill(Framebuffer* fb, Rgb c) {
  for (unsigned o = 0; o < fb->size; o += 4) {
    fb->back[o] = static_cast<uint8_t>(c.b);
    fb->back[o + 1] = static_cast<uint8_t>(c.g);
    fb->back[o + 2] = static_cast<uint8_t>(c.r);
    fb->back[o + 3] = 0;
  }
}

// Steps by lineLength rather than width * 4, so padding at the end of a row would do no harm.
// Nothing is bounds-checked: callers keep x within 0..799 and y within 0..479. The bytes are
// swapped back from blue-first order.
Rgb pixel(Framebuffer* fb, int x, int y) {
  const uint8_t* p = fb->back + y * fb->lineLength + x * 4;
  return {p[2], p[1], p[0]};
}

// Pixels in r that satisfy pred.
template <class P>
int count(Framebuffer* fb, Rect r, P pred) {
  // Both ends of the rectangle are included, so {1, 303, 799, 303} looks at 799 pixels of a single
  // row. A rectangle whose end lies before its start gives 0.
  int n = 0;
  for (int y = r.y0; y <= r.y1; ++y)
    for (int x = r.x0; x <= r.x1; ++x) n += pred(pixel(fb, x, y)) ? 1 : 0;
  return n;
}

// Ranges rather than exact colours, so that softened glyph edges near full strength still count.
// kAlarmRed (255, 30, 0) passes as well, while kOrange fails on its green of 150.
bool reddish(Rgb p) { return p.r > 200 && p.g < 80 && p.b < 80; }
// The green window of 101 to 199 takes in kOrange at 150 and keeps out both reds and the
// near-white kGrey, whose green is 250.
bool orangeish(Rgb p) { return p.r > 200 && p.g > 100 && p.g < 200 && p.b < 60; }

// Shared fixture: the code under test draws into fb_, and shows() draws the expected text into
// ref_ and compares the two. GoogleTest builds a new fixture object for each test, so a Works
// state set in one test does not reach the next.
class Screens : public ::testing::Test {
 protected:
  // Runs once for the suite, so the fonts are loaded before the first test and stay for the rest.
  // The last argument is the slot that putString and shows() take: 0 for titles, 7 for an edited
  // cell, 8 for ordinary text and 10 for the alarm boxes.
  static void SetUpTestSuite() {
    Sandbox sandbox;  // the font paths are taken under its root
    TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24, 0);
    TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 24, 7);
    TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20, 8);
    TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 18, 10);
  }
  // Starting state for the tests: a meter view, route 0, power model '0' and the serial link off.
  // The link flag matters later, because the information page tests check whether drawing the page
  // has switched it to '1'.
  void SetUp() override {
    fb_ = fbMakeOffscreen(800, 480, 32);
    ref_ = fbMakeOffscreen(800, 480, 32);
    fill(fb_, kBg);
    w->fb = fb_;
    w->alarmsMuted = 0;
    w->setup->enableSerial = '0';
    w->powerModel = '0';
    w->viewType = 1;
    w->modeWorkIdx = 0;
    InitAlarmDesc(w.w);
  }
  void TearDown() override {
    fbFreeOffscreen(fb_);
    fbFreeOffscreen(ref_);
  }

  // The frame shows exactly text s at (x, y) in slot and colour over the
  // background bg, judged on the text's box cut to clip.
  ::testing::AssertionResult shows(int slot, int x, int y, const std::string& s, Rgb c, Rgb bg = kBg,
                                   Rect clip = {0, 0, 799, 479}) {
    // The reference frame is wiped on each call, so no earlier text remains in it. The background
    // has to be the one the text really sits on, such as the red of the TX box, because blended
    // glyph edges depend on it.
    fill(ref_, bg);
    putString(slot, x, y, s.c_str(), c.r, c.g, c.b, ref_);
    // The box spans 26 rows above the baseline to 7 below it, with 2 columns to spare at each
    // side, then is cut to clip. For a status text at y 298, rows 272..305 become 279..302 inside
    // statusBox(), which leaves out the outlines at 278 and 303.
    Rect box{std::max(x - 2, clip.x0), std::max(y - 26, clip.y0),
             std::min(x + getStringSpace(slot, s.c_str()) + 2, clip.x1), std::min(y + 7, clip.y1)};
    int ink = 0, diff = 0;
    for (int yy = box.y0; yy <= box.y1; ++yy)
      for (int xx = box.x0; xx <= box.x1; ++xx) {
        // Ink is counted on the reference alone. Without it, a font that failed to load or a clip
        // that misses the text would leave two plain backgrounds that match, and the check would
        // pass on nothing. An empty expected string therefore fails.
        if (!(pixel(ref_, xx, yy) == bg)) ++ink;
        // Only pixels of the clipped box are compared, so neighbouring drawings do not disturb the
        // result. Inside the box a single differing pixel is enough to fail.
        if (!(pixel(ref_, xx, yy) == pixel(fb_, xx, yy))) ++diff;
      }
    if (ink == 0) return ::testing::AssertionFailure() << "\"" << s << "\" draws nothing";
    if (diff != 0) return ::testing::AssertionFailure() << diff << " pixels differ from \"" << s << "\"";
    return ::testing::AssertionSuccess();
  }

  TestWorks w;
  // This frame is attached to w->fb and drawn on by the code under test. ref_ is not attached to
  // it, so only shows() writes there. Both are freed in TearDown.
  Framebuffer* fb_ = nullptr;
  Framebuffer* ref_ = nullptr;
};

// Inside of status box k of the first row (its outline excluded).
Rect statusBox(int k) {
  static constexpr int xs[7][2] = {{1, 110}, {115, 260}, {265, 400}, {405, 520}, {525, 600}, {605, 710}, {715, 799}};
  return {xs[k][0] + 1, 279, xs[k][1] - 1, 302};
}

TEST_F(Screens, StatusStripBoxes) {
  // Fills the name and frequency limits of one antenna row. The row counts only once
  // antennaTabRows covers it, which is set after the three calls.
  auto row = [&](int i, const char* name, uint32_t a, uint32_t b) {
    std::snprintf(w->antennaTab[i].name, sizeof w->antennaTab[i].name, "%s", name);
    w->antennaTab[i].fStartHz = a;
    w->antennaTab[i].fStopHz = b;
  };
  // 14150000 lies in this row and in the next, and the later one wins with "Band:20mX"; 14300000
  // lies only in this one. The third row is there to prove that its name is not shown: from
  // 26000000 to 28000000, both ends included, the box reads "NOPA".
  row(0, "20m", 14000000, 14350000);
  row(1, "20mX", 14100000, 14200000);  // overlaps: the last matching row names the band
  row(2, "CB", 26000000, 28000000);
  w->antennaTabRows = 3;
  // Each case sets the fields it needs and names the box and the x where its text starts.
  // Attenuator step 2 reads 3 dB, and the out-of-range 9 reads 5 dB, the text of the highest step,
  // instead of indexing past the end.
  struct Case {
    const char* what;
    void (*set)(Works*);
    int box, textX;
    const char* text;
    Rgb colour;
  } cases[] = {
      {"band of the last row", [](Works* x) { x->freqHz = 14150000; }, 2, 275, "Band:20mX", kCyan},
      {"band of one row", [](Works* x) { x->freqHz = 14300000; }, 2, 275, "Band:20m", kCyan},
      {"no row", [](Works* x) { x->freqHz = 7100000; }, 2, 275, "Band:---", kCyan},
      {"27 MHz whatever the table", [](Works* x) { x->freqHz = 27000000; }, 2, 275, "NOPA", kCyan},
      {"lower CB edge", [](Works* x) { x->freqHz = 26000000; }, 2, 275, "NOPA", kCyan},
      {"upper CB edge", [](Works* x) { x->freqHz = 28000000; }, 2, 275, "NOPA", kCyan},
      {"just above CB", [](Works* x) { x->freqHz = 28000001; }, 2, 275, "Band:---", kCyan},
      {"standby", [](Works* x) { x->ampStandby = 1; }, 3, 415, "Att StdBy", kCyan},
      {"attenuator", [](Works* x) { x->attenuator = 2; }, 3, 415, "Att 3dB", kCyan},
      {"attenuator from a file out of range", [](Works* x) { x->attenuator = 9; }, 3, 415, "Att 5dB", kCyan},
      {"coax both", [](Works* x) { x->ampStatus0 = 1; }, 1, 125, "Coax:RX+TX", kCyan},
      {"coax one", [](Works* x) { x->ampStatus0 = 2; }, 1, 125, "  Coax:RTX", kCyan},
      {"antenna", [](Works* x) { x->antennaIdx = 2; }, 4, 535, "Ant 3", kCyan},
      {"ATU bypass", [](Works* x) { x->atuBypass = 1; }, 5, 615, "Atu: ByP", kCyan},
      {"ATU on", [](Works* x) { x->atuBypass = 0; }, 5, 615, "Atu: On", kCyan},
      {"local", [](Works* x) { x->remoteMode = 0; }, 6, 725, "Local", kCyan},
      {"remote", [](Works* x) { x->remoteMode = 1; }, 6, 725, "Remote", kCyan},
      {"remote failed", [](Works* x) { x->remoteMode = 1, x->remoteError = 1; }, 6, 725, "Remote", kRed},
      {"interface", [](Works* x) { x->modeWorkIdx = 2; }, 0, 10, " FT-817", kCyan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill(fb_, kBg);
    // Undoes what earlier cases set. Standby and the attenuator share box 3, and remote and its
    // error share box 6, so a leftover value could change a later text. The fields not listed here
    // are set outright by the cases that check them.
    w->freqHz = 0, w->ampStandby = 0, w->attenuator = 0, w->remoteMode = 0, w->remoteError = 0;
    c.set(w.w);
    DrawMainViewParameters(w.w);
    EXPECT_TRUE(shows(8, c.textX, 298, c.text, c.colour, kBg, statusBox(c.box)));
  }
  // The outlines of the first row.
  EXPECT_EQ(pixel(fb_, 265, 290), (Rgb{200, 200, 200}));
  // These probes read the frame left by the last case of the loop. Rows 278 and 303 are the top
  // and bottom lines that statusBox() leaves out, and x 262 falls between a box ending at 260 and
  // one starting at 265.
  EXPECT_EQ(pixel(fb_, 300, 278), (Rgb{200, 200, 200}));
  EXPECT_EQ(pixel(fb_, 300, 303), (Rgb{200, 200, 200}));
  EXPECT_EQ(pixel(fb_, 262, 290), kBg);  // the gap between two boxes
}

TEST_F(Screens, TemperatureAndSupplyRow) {
  // Three-digit Fahrenheit values run the left text past its box to x 418,
  // over the start of the supply text: the right text is judged from x 420.
  const Rect left{2, 308, 399, 331}, right{420, 308, 798, 331};
  // In Fahrenheit these become 50 * 1.8 + 32 = 122.0, 45.5 * 1.8 + 32 = 113.9 and 40 * 1.8 + 32 =
  // 104.0.
  w->temp1C = 50.0f, w->temp2C = 45.5f, w->cpuTempC = 40.0f;
  w->currentRaw = 2048.0f;  // 7.0 A
  // The same reading gives a different voltage for each model. For model '0', 100 gives 21.6333 *
  // 100 / 255 = 8.48, drawn as 08.5V, and 255 gives 21.6, which is above 20 and becomes dashes.
  // For model '1', 255 gives 63.8 and 50 gives 12.5.
  struct Case {
    int tempMode;
    byte model;
    byte reading;
    const char* temps;
    const char* supply;
  } cases[] = {
      {0, '0', 100, "PA1:50.0°C   P2:45.5°C    CPU:40.0°C", "PA Voltage: 08.5V       Current: 07.0A"},
      {1, '0', 100, "PA1:122.0°F   P2:113.9°F    CPU:104.0°F", "PA Voltage: 08.5V       Current: 07.0A"},
      // The 60 W model's supply above 20 V is a bad sample; the 120 W model's is real.
      {0, '0', 255, "PA1:50.0°C   P2:45.5°C    CPU:40.0°C", "PA Voltage: -----       Current: 07.0A"},
      {0, '1', 255, "PA1:50.0°C   P2:45.5°C    CPU:40.0°C", "PA Voltage: 63.8V       Current: 07.0A"},
      {0, '1', 50, "PA1:50.0°C   P2:45.5°C    CPU:40.0°C", "PA Voltage: 12.5V       Current: 07.0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.supply);
    fill(fb_, kBg);
    w->tempMode = c.tempMode;
    w->powerModel = c.model;
    w->panelData[3] = c.reading;
    DrawMainViewParameters(w.w);
    EXPECT_TRUE(shows(8, 10, 327, c.temps, kGreen, kBg, left));
    EXPECT_TRUE(shows(8, 415, 327, c.supply, kGreen, kBg, right));
  }
}

TEST_F(Screens, Conversions) {
  EXPECT_FLOAT_EQ(ConversionCelsius_to_Fahrenheit(0), 32);
  // The two scales meet at -40, so this also catches a wrong sign or offset that the freezing
  // point alone might not show.
  EXPECT_FLOAT_EQ(ConversionCelsius_to_Fahrenheit(-40), -40);
  EXPECT_FLOAT_EQ(ConversionCelsius_to_Fahrenheit(100), 212);
  // An unknown model such as 'x' uses the scale of model '0': 3.3 * 118 / 18 = 21.6333 at full
  // reading, so a reading of 18 gives about 1.527. The reading 0x1FF is masked to 0xFF and gives
  // the full 63.8.
  struct Case {
    byte model;
    unsigned reading;
    float volts;
  } cases[] = {
      {'0', 255, 21.6333f}, {'1', 255, 63.8f},
      {'1', 0x1FF, 63.8f},  // only the low 8 bits count
      {'0', 0, 0.0f},       {'x', 18, 3.3f * 118 * 18 / 255 / 18},
  };
  for (const Case& c : cases) {
    w->powerModel = c.model;
    EXPECT_NEAR(CalvTensVadcAmp(w.w, c.reading), c.volts, 1e-3) << c.model << " " << c.reading;
  }
}

TEST_F(Screens, NoticeLineShowsTheLowestSetBit) {
  // Cases with two bits set prove the priority: 0x21 shows the text of 0x01, not that of 0x20.
  // Bits are not combined into one message and the higher one is not shown.
  struct Case {
    byte bits;
    const char* text;  // nullptr: nothing
  } cases[] = {
      {0x01 | 0x20, "Entering second function..."},
      {0x02 | 0x04, "ATU ByPass not saved!"},
      {0x04, "Set to Local Mode: Remote not started. Verify connections."},
      {0x10 | 0x40, "Locked operation."},
      {0x20, "TUNE not Enabled."},
      {0x40, "ByPass active."},
      {0x08, nullptr},  // the update screen is the menu's
      {0x00, nullptr},
  };
  // Starts at row 334, below the temperature and supply row, which is judged down to 331. Without
  // that cut, the empty cases would count the green text above as a notice.
  const Rect line{0, 325 + 9, 799, 356};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bits));
    fill(fb_, kBg);
    w->uiNotice = c.bits;
    DrawMainViewParameters(w.w);
    if (c.text) {
      EXPECT_TRUE(shows(8, 5, 350, c.text, kGrey, kBg, line));
    } else {
      EXPECT_EQ(count(fb_, line, [](Rgb p) { return !(p == kBg); }), 0);
    }
  }
}

// The notice, the memory table overlay and the debug lines are all requested at once, so the test
// proves that service bit 0x04 is checked ahead of them. Only the line at y 400 may appear.
TEST_F(Screens, FirmwareUpdateLineReplacesEverything) {
  w->serviceFlags = 0x04;
  w->uiNotice = 0x01;
  w->overlayFlags = 0x02;
  w->debugMode = 1;
  DrawMainViewParameters(w.w);
  EXPECT_TRUE(shows(8, 10, 400, "FW UPDATE: please update firmware with FlashMagic and then reset hardware", kGrey));
  EXPECT_EQ(count(fb_, {0, 0, 799, 375}, [](Rgb p) { return !(p == kBg); }), 0);
}

// With overlay bit 0x01 set, DrawMainViewParameters leaves the whole frame alone, even with a
// notice pending. The page itself is drawn by ViewStatusInfo.
TEST_F(Screens, StatusPageAloneDrawsNoStrip) {
  w->overlayFlags = 0x01;
  w->uiNotice = 0x01;
  DrawMainViewParameters(w.w);
  EXPECT_EQ(count(fb_, {0, 0, 799, 479}, [](Rgb p) { return !(p == kBg); }), 0);
}

TEST_F(Screens, DebugLines) {
  w->debugMode = 1;
  // Values of different lengths show the padding to four digits: 12 becomes 0012 and 6789 stays as
  // it is. The amplifier reading 0xAB is printed as hexadecimal.
  w->rawInPower = 12, w->rawFwdPower = 345, w->rawReflPower = 6789;
  w->panelData[3] = 0xAB;
  w->sensorFreqHz = 14074000, w->tuneL = 7, w->tuneC = 300;
  w->tuneVal = 1u << 18;  // LC
  w->swr = 1.234f, w->inPowerW = 2.3f;
  DrawMainViewParameters(w.w);
  EXPECT_TRUE(shows(8, 15, 245, "PW 0012 FWD 0345 REFL 6789  (AB)", kRed));
  EXPECT_TRUE(shows(8, 510, 245, "freq 14074000 L7,C300,LC", kRed));
  EXPECT_TRUE(shows(8, 345, 165, "SWR:1.23", kRed));
  EXPECT_TRUE(shows(8, 550, 135, "PWR IN:2.3", kRed));
}

TEST_F(Screens, TxBoxOnlyWhileTransmittingOnAMeterView) {
  // Status 3 still shows the box, so bit 0 decides and not equality with 1. View 4 and an open
  // table overlay each suppress the box although that bit is set.
  struct Case {
    int view;
    byte overlay, status1;
    bool box;
  } cases[] = {{1, 0, 1, true}, {3, 0, 3, true}, {4, 0, 1, false}, {1, 2, 1, false}, {2, 0, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view * 100 + c.overlay * 10 + c.status1);
    fill(fb_, kBg);
    w->viewType = c.view, w->overlayFlags = c.overlay, w->ampStatus1 = c.status1;
    ViewStatusTX(w.w);
    if (c.box) {
      // Probes just inside and just outside the red area: rows 176 and 209 are filled, rows 174
      // and 210 are not. The white text is then judged against red, as its edges are blended with
      // the fill.
      EXPECT_EQ(pixel(fb_, 376, 176), kRed);
      EXPECT_EQ(pixel(fb_, 429, 209), kRed);
      EXPECT_EQ(pixel(fb_, 376, 174), kBg);
      EXPECT_EQ(pixel(fb_, 376, 210), kBg);
      EXPECT_TRUE(shows(8, 390, 200, "TX", kWhite, kRed, {376, 176, 428, 208}));
    } else {
      EXPECT_EQ(count(fb_, {370, 170, 440, 215}, [](Rgb p) { return !(p == kBg); }), 0);
    }
  }
}

// The key columns of the alarm boxes; a probe point inside each fill away from its text.
constexpr int kCols[6][2] = {{5, 130}, {133, 263}, {266, 396}, {399, 529}, {532, 662}, {665, 795}};

TEST_F(Screens, AlarmBoxesNewestLeftRightAligned) {
  // Codes with flags bit 0 (red) and without (orange), added in this order.
  const int codes[] = {1, 4, 15, 12, 3, 16, 26};
  // Fewer than six alarms leave the left columns empty: with three active, columns 3 to 5 hold 15,
  // 4 and 1. Each new alarm goes to the left of the older ones; the seventh pushes out code 1, the
  // first added.
  struct Case {
    int active;
    std::vector<int> shown;  // codes per column, left to right; -1 empty
  } cases[] = {
      {1, {-1, -1, -1, -1, -1, 1}},
      {3, {-1, -1, -1, 15, 4, 1}},
      {6, {16, 3, 12, 15, 4, 1}},
      {7, {26, 16, 3, 12, 15, 4}},  // the oldest is not shown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    fill(fb_, kBg);
    // Empties the alarm list before the case adds its own codes, so that the order of adding,
    // which decides the columns, starts afresh.
    VerifyWarningTemporaneiDopoResetBias(w.w);
    for (int i = 0; i < c.active; ++i) AddErrore(w.w, codes[i]);
    DrawError(w.w);
    for (int col = 0; col < 6; ++col) {
      SCOPED_TRACE(col);
      const int x0 = kCols[col][0], x1 = kCols[col][1];
      // Near the top right corner, three columns in from the edge and above the first text line,
      // so it reads the plain fill. For the last column this is (792, 372).
      const Rgb probe = pixel(fb_, x1 - 3, 372);
      if (c.shown[col] < 0) {
        EXPECT_EQ(count(fb_, {x0, 368, x1 + 1, 416}, [](Rgb p) { return !(p == kBg); }), 0);
        continue;
      }
      const AlarmDesc d = GetAlarmDesc(w.w, c.shown[col]);
      // The expected colour comes from the alarm's own description, so the test follows the table:
      // red with the error flag, orange without.
      const Rgb fillColour = (d.flags & ALARM_F_ERROR) ? kAlarmRed : kOrange;
      EXPECT_EQ(probe, fillColour);
      EXPECT_EQ(pixel(fb_, x0, 380), kWhite);
      EXPECT_EQ(pixel(fb_, x1, 380), kWhite);
      EXPECT_EQ(pixel(fb_, x1, 415), kWhite);
      EXPECT_EQ(pixel(fb_, x0 + 1, 370), kWhite);
      // The two lines are only 20 rows apart, less than the height of a text box. The clips part
      // them at row 394: uncut, the second line's box would begin at 384 and take in the first
      // line's glyphs.
      EXPECT_TRUE(shows(10, x0 + 4, 390, d.line1, kGrey, fillColour, {x0 + 1, 371, x1 - 1, 393}));
      EXPECT_TRUE(shows(10, x0 + 4, 410, d.line2, kGrey, fillColour, {x0 + 1, 395, x1 - 1, 414}));
    }
  }
  // An open overlay hides them.
  fill(fb_, kBg);
  w->overlayFlags = 0x04;
  DrawError(w.w);
  EXPECT_EQ(count(fb_, {0, 368, 799, 416}, [](Rgb p) { return !(p == kBg); }), 0);
}

TEST_F(Screens, ResetLabelRule) {
  // Codes 2, 22, 23 and 24 do not offer a reset by themselves, but one other code among them is
  // enough, as in {22, 4}. The empty list comes after a case that offered it, so it also proves
  // that the list was cleared.
  struct Case {
    std::vector<int> codes;
    int offered;
  } cases[] = {
      {{22}, 0}, {{2, 23, 24}, 0}, {{1}, 1}, {{22, 4}, 1}, {{9, 2}, 1}, {{}, 0},
  };
  for (const Case& c : cases) {
    VerifyWarningTemporaneiDopoResetBias(w.w);
    for (int code : c.codes) AddErrore(w.w, code);
    EXPECT_EQ(VerifyError(w.w), c.offered) << testing::PrintToString(c.codes);
  }
}

TEST_F(Screens, InformationPage) {
  w->overlayFlags = 0x01;
  w->page = 13;
  std::snprintf(w->version, sizeof w->version, "1.5");
  w->ampFwVersion.set("001.002");
  w->ampHwVersion.set("H3");
  w->ampSerial.set("ZL12345");
  w->ampSerialExt.set("X9");
  w->regionCode = '1';
  w->powerModel = '1';
  w->fwdPowerW = 100.0f, w->reflPowerW = 2.5f, w->inPowerW = 4.0f, w->swr = 1.3f;
  // The operating, measured and serial frequencies all differ, so the expected
  // "7100000Hz(7100010)" can come only from freqHz followed by p.freqHz. A mix-up with the
  // measured 7099990 would show.
  w->freqHz = 7100000, w->sensorFreqHz = 7099990;
  SerParams p;
  p.freqHz = 7100010;
  w->currentRaw = 4096.0f;
  w->temp1C = 35.25f, w->temp2C = 40.0f, w->cpuTempC = 45.1f, w->gpuTempC = 47.2f;
  w->maxTemperature = 70.0f, w->fanPercentSent = 40;
  std::snprintf(IP, sizeof IP, "192.168.1.10");
  std::snprintf(NetMask, sizeof NetMask, "255.255.255.0");
  std::snprintf(Gateway, sizeof Gateway, "192.168.1.1");
  std::snprintf(DNS, sizeof DNS, "8.8.8.8");
  w->ampStatus0 = 0x05, w->ampStatus1 = 0x80;
  w->retryTotal = 123456789, w->retryStops = 42;  // a large counter is drawn whole
  // The first byte is printed as hexadecimal, 1f. The next two count quarter volts: 70 / 4 = 17.5
  // and 90 / 4 = 22.5.
  w->panelData[0] = 0x1F, w->panelData[1] = 70, w->panelData[2] = 90, w->panelData[3] = 50;
  w->dateTimeText.set("2026-12-18 18:00:00");
  ViewStatusInfo(w.w, p);
  // A null caption marks a line that continues the group above and has only a value. Baselines are
  // 22 rows apart.
  struct Line {
    int y;
    const char* caption;
    const char* value;
  } lines[] = {
      {110, "VERSION", "SW ver. 1.5, FW ver. 001.002, HW ver. H3"},
      {132, "SN", "ZL12345 (X9), TYPE: USA, MAXPOWER: 120W"},
      {154, "POWER", "FWD:100.0, RFL:2.5 , PW:4.0, SWR:1.3"},
      // The operating frequency on every route, not the amplifier's measurement.
      {176, "FREQUENCY", "7100000Hz(7100010)"},
      {198, "TEMPERATURE", "Current:014.1A (4096.0), Tbrd:35.25°C, Thsk:40.00°C"},
      {220, nullptr, "CPU:45.1°C, GPU:47.2°C"},
      {242, nullptr, "Set Point Alarm 70.00°C, FAN: 40%"},
      {264, "LAN", "IP:192.168.1.10, NetMask:255.255.255.0 "},
      {286, nullptr, "Gateway:192.168.1.1, DNS:8.8.8.8 "},
      {308, "STATUS", "State 0x05 0x80,ES:123456789,ER:42"},
      {330, nullptr, "EXT IO connected"},
      {352, "AMPL", "ver. 1f, V12: 17.5V, V15: 22.5V, Vamp: 12.5V"},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.value);
    if (l.caption) {
      // Captions are judged up to x 175 and values from 178, so neither disturbs the other. The
      // clip is 21 rows high, one less than the line spacing, which keeps the lines above and
      // below out.
      EXPECT_TRUE(shows(8, 5, l.y, l.caption, kWhite, kBg, {0, l.y - 16, 175, l.y + 4}));
    }
    EXPECT_TRUE(shows(8, 180, l.y, l.value, kWhite, kBg, {178, l.y - 16, 799, l.y + 4}));
  }
  EXPECT_TRUE(shows(8, 300, 400, "2026-12-18 18:00:00", kWhite));
  EXPECT_EQ(w->setup->enableSerial.load(), '0');  // not the maker's transceiver: the link stays off
}

TEST_F(Screens, InformationPageVariants) {
  w->overlayFlags = 0x01;
  w->page = 6;  // not page 13: no date line
  w->dateTimeText.set("2026-12-18 18:00:00");
  w->tempMode = 1;
  // Expected in Fahrenheit: 35 gives 95, 40 gives 104, 45 gives 113, 50 gives 122 and the set
  // point 70 gives 158. The board and heatsink values keep two decimals, the others one.
  w->temp1C = 35.0f, w->temp2C = 40.0f, w->cpuTempC = 45.0f, w->gpuTempC = 50.0f, w->maxTemperature = 70.0f;
  w->regionCode = '7', w->powerModel = '9';  // unknown codes: empty texts
  w->ampSerial.set("S"), w->ampSerialExt.set("E");
  w->freqHz = 14000000, w->sensorFreqHz = 13999000;
  w->setup->enableSerial = '0';
  w->modeWorkIdx = 1;  // the maker's transceiver: the page starts its link to report on it
  AddErrore(w.w, ALARM_ZEM_EXTIO);
  SerParams p;
  p.freqHz = 14000000;
  ViewStatusInfo(w.w, p);
  EXPECT_EQ(w->setup->enableSerial.load(), '1');
  EXPECT_TRUE(shows(8, 180, 132, "S (E), TYPE: , MAXPOWER: ", kWhite, kBg, {178, 116, 799, 136}));
  EXPECT_TRUE(shows(8, 180, 176, "14000000Hz(14000000)", kWhite, kBg, {178, 160, 799, 180}));
  EXPECT_TRUE(
      shows(8, 180, 198, "Current:000.0A (000.0), Tbrd:95.00°F, Thsk:104.00°F", kWhite, kBg, {178, 182, 799, 202}));
  EXPECT_TRUE(shows(8, 180, 220, "CPU:113.0°F, GPU:122.0°F", kWhite, kBg, {178, 204, 799, 224}));
  EXPECT_TRUE(shows(8, 180, 242, "Set Point Alarm 158.0°F, FAN: 0%", kWhite, kBg, {178, 226, 799, 246}));
  EXPECT_TRUE(shows(8, 180, 330, "No EXT IO data", kWhite, kBg, {178, 314, 799, 334}));
  EXPECT_EQ(count(fb_, {250, 380, 799, 410}, [](Rgb px) { return !(px == kBg); }), 0);

  // Drawing again after removing the alarm shows that the line follows the current alarm list and
  // does not keep its first answer.
  DeleteErrore(w.w, ALARM_ZEM_EXTIO);
  fill(fb_, kBg);
  ViewStatusInfo(w.w, p);
  EXPECT_TRUE(shows(8, 180, 330, "EXT IO connected", kWhite, kBg, {178, 314, 799, 334}));

  // Closed page: nothing.
  fill(fb_, kBg);
  w->overlayFlags = 0x02;
  ViewStatusInfo(w.w, p);
  EXPECT_EQ(count(fb_, {0, 0, 799, 479}, [](Rgb px) { return !(px == kBg); }), 0);
  // The link the page started ends with the controller.
  w->running = 0;
  // The thread has to end before the fixture's state is destroyed, so running is cleared first and
  // the join waits for it. The joinable() test is needed because joining a std::thread that was
  // never started throws.
  if (thrSer.joinable()) thrSer.join();
}

// On the FT-817 and Generic routes (no ext-IO link of their own) the page
// shows the operating frequency and the ext-IO line by alarm 8, as on the
// maker's route, and starts no link.
TEST_F(Screens, InformationPageOnTheOtherRoutes) {
  w->overlayFlags = 0x01;
  w->page = 13;
  w->freqHz = 21000000, w->sensorFreqHz = 20999000;
  SerParams p;
  p.freqHz = 0;
  for (int route : {0, 2}) {
    // The order matters: the second route begins with the alarm left by the first, so the branch
    // without an alarm has to delete it explicitly. On the very first pass there is nothing to
    // delete.
    for (bool alarm : {false, true}) {
      SCOPED_TRACE("route " + std::to_string(route) + (alarm ? " alarm 8" : ""));
      w->modeWorkIdx = route;
      w->setup->enableSerial = '0';
      if (alarm)
        AddErrore(w.w, ALARM_ZEM_EXTIO);
      else
        DeleteErrore(w.w, ALARM_ZEM_EXTIO);
      fill(fb_, kBg);
      ViewStatusInfo(w.w, p);
      EXPECT_TRUE(shows(8, 180, 176, "21000000Hz(0)", kWhite, kBg, {178, 160, 799, 180}));
      EXPECT_TRUE(shows(8, 180, 330, alarm ? "No EXT IO data" : "EXT IO connected", kWhite, kBg, {178, 314, 799, 334}));
      EXPECT_EQ(w->setup->enableSerial.load(), '0');
    }
  }
}

// ---- table overlays ----

class Tables : public Screens {
 protected:
  void row(int i, const char* name, float pwr, byte att, byte amp, byte ant, byte byp) {
    AntennaRow& r = w->antennaTab[i];
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.pwr = pwr, r.attIdx = att, r.ampEnable = amp, r.antenna = ant, r.atuBypass = byp;
  }
  // Box of one table cell. Rows are 22 apart with the first baseline at 130, so row 1 has its
  // baseline at 152 and covers rows 136 to 156, without touching row 0, which ends at 134.
  Rect cell(int row, int x0, int x1) { return {x0 - 2, 130 + 22 * row - 16, x1, 130 + 22 * row + 4}; }
};

TEST_F(Tables, MemoryTableRowsAndPowerLimit) {
  // The rows are chosen for the edges of the formatting. A power of 0.09 is drawn as dashes while
  // 0.1 is drawn as a number. The last column is inverted: atuBypass 0 reads "On" and 1 reads
  // "Off".
  row(0, "160m", 0.09f, 0, 1, 1, 0);
  row(1, "80m", 0.1f, 3, 0, 2, 1);
  // Step 9 is drawn as "5", the same as step 3, and antenna 12 as the single hexadecimal digit
  // "c".
  row(2, "40m", 45.5f, 9, 1, 12, 0);  // an attenuator step from a file above 3
  w->antennaTabRows = 3;
  w->bankIdx = 4;
  w->modeWorkIdx = 1;
  // The row selection and the column selection are separate: row 1 is highlighted in orange, and
  // column -1 means that no cell of it is being edited.
  w->antTabRowSel = 1;
  w->antTabColSel = -1;
  w->overlayFlags = 0x02;
  DrawMainViewParameters(w.w);
  EXPECT_TRUE(shows(0, 100, 50, " Memory Table Bank 4 - Interface: ZUZEDE", kOrange));
  EXPECT_TRUE(shows(8, 50, 100, "N     Band     Pwr    Att(dB)  AmpEnable    Ant       Atu", kGrey));
  struct Cell {
    int row, x, x1;
    const char* text;
  } cells[] = {
      {0, 50, 85, "1"},   {0, 90, 165, "160m"}, {0, 170, 245, "---"},  {0, 250, 345, "0"}, {0, 350, 465, "On"},
      {0, 470, 535, "1"}, {0, 540, 640, "On"},  {1, 170, 245, "0.1"},  {1, 250, 345, "5"}, {1, 350, 465, "Off"},
      {1, 470, 535, "2"}, {1, 540, 640, "Off"}, {2, 170, 245, "45.5"}, {2, 250, 345, "5"}, {2, 470, 535, "c"},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(std::to_string(c.row) + " " + c.text);
    EXPECT_TRUE(shows(8, c.x, 130 + 22 * c.row, c.text, c.row == 1 ? kOrange : kGrey, kBg, cell(c.row, c.x, c.x1)));
  }
  // No cell is being edited: nothing red anywhere, the selection stays orange.
  EXPECT_EQ(count(fb_, {0, 0, 799, 479}, reddish), 0);
  EXPECT_GT(count(fb_, cell(1, 50, 640), orangeish), 0);
  // No row past the table's rows, and no status strip under the overlay.
  EXPECT_EQ(count(fb_, {0, 130 + 22 * 3 - 14, 799, 369}, [](Rgb p) { return !(p == kBg); }), 0);
}

TEST_F(Tables, EditedCellIsRedInTheEditFont) {
  // Left and right limits of the five editable columns, in the order of antTabColSel: power,
  // attenuator, amplifier enable, antenna, ATU. The row number and the band name are not among
  // them.
  const int xs[5][2] = {{170, 245}, {250, 345}, {350, 465}, {470, 535}, {540, 640}};
  const char* texts[5] = {"12.0", "2", "On", "3", "On"};
  row(0, "20m", 10.0f, 0, 0, 0, 1);
  row(1, "17m", 12.0f, 1, 1, 3, 0);
  w->antennaTabRows = 2;
  w->antTabRowSel = 1;
  w->overlayFlags = 0x02;
  for (int col = 0; col < 5; ++col) {
    SCOPED_TRACE(col);
    fill(fb_, kBg);
    w->antTabColSel = col;
    DrawMemoryTable(w.w);
    // Slot 7 is the oblique font, so a red cell in the ordinary font would fail too. The counts
    // that follow look to the left, to the right and at the row above, to show that the red does
    // not spread.
    EXPECT_TRUE(shows(7, xs[col][0], 152, texts[col], {255, 0, 0}, kBg, cell(1, xs[col][0], xs[col][1])));
    // Only that cell is red; the other row's same column is not.
    EXPECT_EQ(count(fb_, {0, 0, xs[col][0] - 3, 479}, reddish), 0);
    EXPECT_EQ(count(fb_, {xs[col][1] + 1, 0, 799, 479}, reddish), 0);
    EXPECT_EQ(count(fb_, cell(0, xs[col][0], xs[col][1]), reddish), 0);
  }
}

// Goes through the key handler instead of setting the selection directly, to prove that leaving
// the editor also resets the edited column. The page numbers are asserted on the way, since the
// same key acts differently on different pages.
TEST_F(Tables, RowEditorThroughTheKeysLeavesNoRedCellAfterBack) {
  Sandbox sandbox;  // BACK reloads the bank file
  InitMenuPexa(w.w);
  InitTabAntenna(w.w, 0);
  w->antTabColSel = -1;
  w->page = 0;
  DecodeTasto(w.w, 1, 0x01);  // MEM, long: the memory table
  ASSERT_EQ(w->page.load(), 6);
  DecodeTasto(w.w, 4, 0);  // DOWN
  DecodeTasto(w.w, 6, 0);  // ENTER: row editor on the power column
  ASSERT_EQ(w->page.load(), 7);
  DecodeTasto(w.w, 3, 0);  // > attenuator column
  fill(fb_, kBg);
  DrawMainViewParameters(w.w);
  // The cell opens on power, and one step to the right moves the red to the attenuator. DOWN had
  // already moved the selection to row 1, so both checks look there.
  EXPECT_GT(count(fb_, cell(1, 248, 345), reddish), 0);
  EXPECT_EQ(count(fb_, cell(1, 168, 245), reddish), 0);
  DecodeTasto(w.w, 1, 0);  // BACK
  ASSERT_EQ(w->page.load(), 6);
  fill(fb_, kBg);
  DrawMainViewParameters(w.w);
  EXPECT_EQ(count(fb_, {0, 0, 799, 479}, reddish), 0);
  EXPECT_GT(count(fb_, cell(1, 50, 640), orangeish), 0);
}

TEST_F(Tables, FilterTableAlwaysEightRows) {
  // All rows are cleared and one is filled, so the table must still draw the seven empty ones, as
  // "0", "0" and "Off". The row count does not depend on the contents, unlike in the memory table.
  for (auto& f : w->filterTab) f = FilterRow{};  // an empty filter file
  w->filterTab[2] = {7000000, 7300000, 1};
  w->filterRowSel = 2;
  w->overlayFlags = 0x04;
  DrawMainViewParameters(w.w);
  EXPECT_TRUE(shows(0, 250, 50, "FILTER SETTINGS", kOrange));
  for (int r = 0; r < 8; ++r) {
    SCOPED_TRACE(r);
    const Rgb c = r == 2 ? kOrange : kGrey;
    EXPECT_TRUE(shows(8, 50, 130 + 22 * r, std::to_string(r + 1), c, kBg, cell(r, 50, 85)));
    EXPECT_TRUE(shows(8, 90, 130 + 22 * r, r == 2 ? "7000000" : "0", c, kBg, cell(r, 90, 285)));
    EXPECT_TRUE(shows(8, 290, 130 + 22 * r, r == 2 ? "7300000" : "0", c, kBg, cell(r, 290, 485)));
    EXPECT_TRUE(shows(8, 490, 130 + 22 * r, r == 2 ? "On" : "Off", c, kBg, cell(r, 490, 700)));
  }
  EXPECT_EQ(count(fb_, {0, 130 + 22 * 8 - 16, 799, 369}, [](Rgb p) { return !(p == kBg); }), 0);
}

TEST_F(Tables, FilterFileListAndItsMessages) {
  std::snprintf(w->usbFiles[0].name, sizeof w->usbFiles[0].name, "filter_a.txt");
  std::snprintf(w->usbFiles[1].name, sizeof w->usbFiles[1].name, "filter_b.txt");
  w->usbFileCount = 2;
  w->overlayFlags = 0x08;
  // The check value picks the message: 2 asks for confirmation, 1 reports a format error and 0
  // draws nothing. The message takes the colour of the last file row, so it is orange when file 1
  // is selected and grey when file 0 is.
  struct Case {
    int sel, check;
    const char* message;
    Rgb colour;  // of the last row drawn
  } cases[] = {
      {1, 2, "Do you really want to load this new Filter File?", kOrange},
      {0, 1, "Warning! Filter File Format Error!", kGrey},
      {0, 0, nullptr, kGrey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    fill(fb_, kBg);
    w->usbFileSel = c.sel, w->usbFileCheck = c.check;
    DrawMainViewParameters(w.w);
    EXPECT_TRUE(shows(0, 250, 50, "FILTER LOAD FILE", kOrange));
    for (int k = 0; k < 2; ++k) {
      const Rgb rc = k == c.sel ? kOrange : kGrey;
      // File rows are 30 apart instead of 22, so the clip is taller than a table cell: the first
      // row covers 112 to 135 and the second starts at 142.
      const Rect r{0, 130 + 30 * k - 18, 799, 130 + 30 * k + 5};
      EXPECT_TRUE(shows(8, 50, 130 + 30 * k, std::to_string(k + 1), rc, kBg, {48, r.y0, 85, r.y1}));
      EXPECT_TRUE(shows(8, 90, 130 + 30 * k, k ? "filter_b.txt" : "filter_a.txt", rc, kBg, r));
    }
    const Rect msg{0, 380, 799, 406};
    if (c.message) {
      EXPECT_TRUE(shows(8, 50, 400, c.message, c.colour, kBg, msg));
    } else {
      EXPECT_EQ(count(fb_, msg, [](Rgb p) { return !(p == kBg); }), 0);
    }
  }
}

}  // namespace

namespace {

// The soft-key bar and page content as LoadButtons draws them.
class ScreenFrame : public Screens {
 protected:
  // A static suite setup in a derived fixture hides the base one, so the base has to be called by
  // name to load its fonts. Slot 1 is added for the second line of the RESET key. The sandbox is a
  // new one because the base's ended with its function.
  static void SetUpTestSuite() {
    Screens::SetUpTestSuite();
    Sandbox sandbox;
    TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22, 1);
  }
  void SetUp() override {
    Screens::SetUp();
    // The tests wipe the frame and draw again, so the key bar must be drawn in full on each call.
    // The switch is not part of the fixture's state, so TearDown has to turn it back on.
    pagesSetBarCache(false);
    InitMenuPexa(w.w);
  }
  void TearDown() override {
    pagesSetBarCache(true);
    Screens::TearDown();
  }
};

TEST_F(ScreenFrame, KeySixOffersResetForErrorsButNotForTemperatureAlarms) {
  const Rgb cell{40, 40, 40};
  const Rect line1{667, 421, 798, 450}, line2{667, 452, 798, 476};  // above the second-function mark
  // On the main page a case without reset expects the VIEW label in the same place. On page 1 the
  // key has another use, so the test only requires that RESET is not there, even with an error
  // that would offer it on pages 0 and 3.
  struct Case {
    int page;
    std::vector<int> codes;
    bool reset;
  } cases[] = {
      {0, {ALARM_TEMP2_HIGH}, false},  // alarm 22 alone keeps the key
      {0, {ALARM_TEMP1_WARN, ALARM_TEMP2_WARN}, false},
      {0, {ALARM_TEMP2_HIGH, ALARM_HI_SWR}, true},
      {3, {ALARM_COMM}, true},
      {1, {ALARM_COMM}, false},  // only the main and tuning pages
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page * 100 + static_cast<int>(c.codes.size()));
    VerifyWarningTemporaneiDopoResetBias(w.w);
    for (int code : c.codes) AddErrore(w.w, code);
    w->page = c.page;
    fill(fb_, kBg);
    LoadButtons(w.w, SerParams{});
    if (c.reset) {
      EXPECT_TRUE(shows(0, 690, 445, "RESET", kOrange, cell, line1));
      EXPECT_TRUE(shows(1, 695, 472, " Error ", kOrange, cell, line2));
    } else if (c.page == 0) {
      EXPECT_TRUE(shows(0, 675, 445, "   VIEW ", kOrange, cell, line1));
    } else {
      EXPECT_FALSE(shows(0, 690, 445, "RESET", kOrange, cell, line1));
    }
  }
}

TEST_F(ScreenFrame, PageContentAndAlarmBoxesOnTheMainPage) {
  w->page = 0;
  w->freqHz = 27000000;
  w->ampStatus1 = 1;
  AddErrore(w.w, ALARM_HI_SWR);
  LoadButtons(w.w, SerParams{});
  EXPECT_TRUE(shows(8, 275, 298, "NOPA", kCyan, kBg, statusBox(2)));
  EXPECT_EQ(pixel(fb_, 792, 372), kAlarmRed);  // the one alarm in the rightmost column
  EXPECT_EQ(pixel(fb_, 376, 176), kRed);       // TX box
  // The status page covers the strip and the alarm row.
  fill(fb_, kBg);
  // The overlay bit and the page number are set together: the bit makes the information page draw
  // and suppresses the strip. The alarm is still active here, so the missing box at (792, 372) is
  // due to the overlay.
  w->overlayFlags = 0x01;
  w->page = 13;
  LoadButtons(w.w, SerParams{});
  // (the information lines run across the strip's rows; its outline is not there)
  EXPECT_LT(count(fb_, {1, 303, 799, 303}, [](Rgb p) { return p == Rgb{200, 200, 200}; }), 20);
  EXPECT_EQ(pixel(fb_, 792, 372), kBg);
  EXPECT_TRUE(shows(8, 5, 308, "STATUS", kWhite, kBg, {0, 292, 175, 312}));
}

// The unit setting applies to the strip but not to this menu value. The strip converts 20, 30 and
// 40 to 68.0, 86.0 and 104.0, while the stored set point of 70 is still listed in Celsius.
TEST_F(ScreenFrame, FahrenheitStripWithCelsiusMenu) {
  w->tempMode = 1;
  w->maxTemperature = 70.0f;
  w->temp1C = 20.0f, w->temp2C = 30.0f, w->cpuTempC = 40.0f;
  DrawMainViewParameters(w.w);
  EXPECT_TRUE(shows(8, 10, 327, "PA1:68.0°F   P2:86.0°F    CPU:104.0°F", kGreen, kBg, {2, 308, 399, 331}));
  char value[32];
  LoadParameterMenu(w.w, value, 22, 0);  // P1 Alarm Set Point
  EXPECT_STREQ(value, "70.00°C");
}

}  // namespace
