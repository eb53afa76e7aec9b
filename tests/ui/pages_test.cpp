// Screen model: the page table and the menu table as built at start-up, what
// the soft-key bar shows for a few states, the label operations and the
// background choice per model and view.
#include "ui/pages.h"

#include <gtest/gtest.h>

#include <string>

#include "display/framebuffer.h"
#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "ui/plot.h"

namespace {
// Sets fields of the works, asks for the soft-key bar of a page and compares texts, key positions
// and image names. The fixture fills in bank, attenuator, antenna and view before InitMenuPexa,
// because the tables take their first texts from them. bar() then selects a page, and
// SoftKeyBarFor also rewrites stored labels of that page, so results are read from the returned
// bar or through PexaLabel.
struct Pages : ::testing::Test {
  Sandbox box;
  TestWorks w;
  void SetUp() override {
    w->alarmsMuted = 0;
    w->bankIdx = 3;
    w->attenuator = 1;
    w->antennaIdx = 1;
    w->viewType = 2;
    w->modeWorkIdx = 0;
    w->ampStandby = 0;
    InitMenuPexa(w.w);
  }
  SoftKeyBar bar(int page) {
    w->page = page;
    return SoftKeyBarFor(w.w);
  }
};

// Reads the tables before bar() has rewritten a label, so the bank still has its space. The
// antenna text is one above its index: antennaIdx 1 reads 2.
TEST_F(Pages, TablesAsBuiltKeepTheirSpacesAndMarks) {
  const struct {
    int page, label;
    const char* text;
  } cases[] = {
      {0, 0, "  MEM"},     {0, 1, "BANK 3"},  {0, 3, "  2dB"},    {0, 5, "     2"},   {0, 10, "   VIEW "},
      {0, 11, "    2"},    {1, 0, " BACK "},  {1, 2, "  "},       {2, 6, "      - "}, {3, 3, "   Off"},
      {3, 10, "MANUAL"},   {3, 11, "Tune"},   {4, 10, "STARTTX"}, {5, 8, " Retry"},   {6, 3, "Generic"},
      {7, 0, "BACK"},      {8, 3, "   0"},    {8, 5, "     1"},   {9, 4, "   RESET"}, {11, 11, "RESET"},
      {12, 10, "Disable"}, {14, 7, "Search"}, {14, 11, " File"},  {15, 10, "  YES"},  {13, 8, " "},
  };
  for (const auto& c : cases) EXPECT_EQ(PexaLabel(c.page, c.label), c.text) << c.page << "/" << c.label;
  EXPECT_EQ(PexaMarks(0), PEXA_MARK_KEY1 | PEXA_MARK_KEY6);
  EXPECT_EQ(PexaMarks(4), PEXA_MARK_KEY1);
  for (int p : {1, 2, 3, 5, 6, 13, 15}) EXPECT_EQ(PexaMarks(p), 0) << p;

  EXPECT_EQ(w->menuCount, 32);
  EXPECT_EQ(menuPar[0].id, 1);
  EXPECT_STREQ(menuPar[0].section, "MEMORY BANKS");
  EXPECT_STREQ(menuPar[0].items[0].label, "Max Banks Number");
  EXPECT_EQ(menuPar[30].id, 94);
  EXPECT_STREQ(menuPar[30].items[0].label, "Turn Off Hardware");
  EXPECT_STREQ(menuPar[28].items[0].label, "Software Update (UI)");  // all 20 characters
  EXPECT_EQ(menuPar[31].id, 95);
  EXPECT_STREQ(menuPar[31].section, "FILE");
  for (int i = 0; i < MENU_ENTRIES; i++) {
    EXPECT_EQ(menuPar[i].itemCount, 1) << i;
    // Entries 18 to 21 alone use the cursor keys; the editing page shows or hides those keys by
    // this flag.
    EXPECT_EQ(menuPar[i].items[0].usesCursor, i >= 18 && i <= 21 ? 1 : 0) << i;
    EXPECT_EQ(menuPar[i].items[0].readOnly, 0) << i;
  }

  // The debug mode shows the zero-attenuator key on the status page.
  w->debugMode = 1;
  // The debug text goes in when the tables are built, so they are built again after the flag
  // changes.
  InitMenuPexa(w.w);
  EXPECT_EQ(PexaLabel(13, PexaLabelIdx(5, 1)), "SET 0att");
}

TEST_F(Pages, MainPageLinesBankWithoutSpaceStandbyAndAlarmReset) {
  SoftKeyBar b = bar(0);
  EXPECT_STREQ(b.text[1], "BANK3");
  EXPECT_STREQ(b.text[3], "  2dB");
  EXPECT_STREQ(b.text[5], "     2");
  EXPECT_STREQ(b.text[11], "    2");
  EXPECT_EQ(b.x[0], 20);
  EXPECT_EQ(b.x[11], 695);
  EXPECT_STREQ(b.text[10], "   VIEW ");

  w->ampStandby = 1;
  EXPECT_STREQ(bar(0).text[3], "  StdBy");
  w->ampStandby = 0;
  for (int a = 0; a < 4; a++) {
    w->attenuator = a;
    EXPECT_EQ(std::string(bar(0).text[3]), std::string("  ") + AttVectStr[a] + "dB");
  }

  // A temperature warning keeps key 6; any other alarm makes it the reset key on pages 0 and 3.
  AddErrore(w.w, ALARM_TEMP2_HIGH);
  // The temperature alarm is checked first because it stays active when the second one is added,
  // and the second changes the key.
  EXPECT_STREQ(bar(0).text[10], "   VIEW ");
  AddErrore(w.w, ALARM_HI_SWR);
  for (int p : {0, 3}) {
    b = bar(p);
    EXPECT_STREQ(b.text[10], "RESET") << p;
    EXPECT_EQ(b.x[10], 690) << p;
    EXPECT_STREQ(b.text[11], " Error ") << p;
  }
  EXPECT_STREQ(bar(4).text[10], "STARTTX");
}

TEST_F(Pages, EditingPageHidesTheCursorKeysWhereTheItemHasNoCursor) {
  w->menuIdx = 18;  // IP
  SoftKeyBar b = bar(2);
  EXPECT_STREQ(b.text[2], " < ");
  EXPECT_STREQ(b.text[4], "   > ");
  w->menuIdx = 0;  // Max Banks Number
  b = bar(2);
  // A hidden key keeps its label slot but gets a single space as text; labels 2 and 3 then share
  // position 143.
  for (int l : {2, 3, 4, 5}) EXPECT_STREQ(b.text[l], " ") << l;
  EXPECT_EQ(b.x[2], 143);
  EXPECT_EQ(b.x[3], 143);
  EXPECT_EQ(b.x[5], 286);
}

// Stored values differ in base: saveAntenna 2 shows as 3, while copyOrigin 1 and copyDest 5 show
// as they are. A resetBank equal to maxBank (9) reads ALL, and tuneVal 0 reads ByP.
TEST_F(Pages, LabelOperationsWriteOnlyTheirOwnPage) {
  w->saveBank = 4;
  w->saveAntenna = 2;
  w->copyOrigin = 1;
  w->copyDest = 5;
  w->maxBank = 9;
  w->resetBank = 9;
  w->modeWorkIdx = 2;
  w->tuneL = 17;
  w->tuneC = 250;
  w->tuneVal = 0;
  const struct {
    int page, label;
    const char* text;
  } cases[] = {{8, 3, "   4"},    {8, 5, "     3"}, {10, 3, "    1"},  {10, 5, "    5"},   {11, 3, "  ALL"},
               {6, 3, " FT-817"}, {4, 1, "ByP"},    {4, 5, "     17"}, {4, 9, "     250"}, {3, 7, "   On"}};
  // Another page is shown: nothing changes.
  for (const auto& c : cases) {
    // The old text is taken before page 0 is drawn. None of the cases lies on page 0, so each must
    // keep its text although the fields behind it have already changed.
    const std::string before = PexaLabel(c.page, c.label);
    bar(0);
    EXPECT_EQ(PexaLabel(c.page, c.label), before) << c.page << "/" << c.label;
  }
  for (const auto& c : cases) {
    bar(c.page);
    EXPECT_EQ(PexaLabel(c.page, c.label), c.text) << c.page << "/" << c.label;
  }
  w->resetBank = 2;
  bar(11);
  EXPECT_EQ(PexaLabel(11, 3), "    2");
  w->atuBypass = 1;
  bar(3);
  EXPECT_EQ(PexaLabel(3, 7), "   ByP");

  // The running tune's kind says "On" on page 3, the other key keeps its text.
  w->fineTune = 1;
  w->tuneState = 1;
  bar(3);
  EXPECT_EQ(PexaLabel(3, 3), "    On");
  EXPECT_EQ(PexaLabel(3, 5), "   Off");
  w->tuneState = 0;
  bar(3);
  EXPECT_EQ(PexaLabel(3, 3), "   Off");
  // With the ATU marked not installed both keep their last texts.
  w->tuneEnabled = 0x80;
  // The last drawing left Off, so a running tune would show here as On if the 0x80 mark were
  // ignored.
  w->tuneState = 1;
  bar(3);
  EXPECT_EQ(PexaLabel(3, 3), "   Off");

  // Labels are cut to 11 characters.
  SetPexaLabel(5, 0, "0123456789ABCDEF");
  EXPECT_EQ(PexaLabel(5, 0), "0123456789A");
  // A page outside the table is ignored on writing and reads as empty text.
  SetPexaLabel(99, 0, "x");
  EXPECT_EQ(PexaLabel(99, 0), "");

  char name[8] = "keep";
  GetLblInterface(5, name);
  EXPECT_STREQ(name, "keep");
  GetLblInterface(1, name);
  EXPECT_STREQ(name, "ZUZEDE");
  GetLblInterface(3, name);
  EXPECT_STREQ(name, "  CI-V");
  GetLblInterface(4, name);
  EXPECT_STREQ(name, "Kenwood");
}

// View 4 spans 160000 Hz in 16 divisions with xRangeEnd 854; view 5 has half of each, so a
// division is 10000 Hz in both. Model '1' gets the images ending in b for views 1 to 3, while view
// 5 uses m5a for both models.
TEST_F(Pages, BackgroundPerModelAndViewAndStatusPageClose) {
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  w->fb = fb;
  const struct {
    char model;
    int view;
    const char* image;
    int divX, span, xEnd;
  } cases[] = {{'0', 1, "img1", 0, 0, 0},      {'1', 1, "img1b", 0, 0, 0},    {'0', 2, "img3", 0, 0, 0},
               {'1', 2, "img3b", 0, 0, 0},     {'1', 3, "img1b", 0, 0, 0},    {'1', 4, "m5a", 16, 160000, 854},
               {'0', 5, "m5a", 8, 80000, 427}, {'1', 5, "m5a", 8, 80000, 427}};
  for (const auto& c : cases) {
    w->powerModel = c.model;
    w->viewType = c.view;
    SetWorkImg(w.w);
    EXPECT_EQ(w->imageName.get(), c.image) << c.model << c.view;
    if (c.divX) {
      EXPECT_EQ(divX, c.divX);
      EXPECT_EQ(w->plotSpanHz, c.span);
      EXPECT_EQ(xRangeEnd, c.xEnd);
    }
  }
  // Away from the maker's transceiver the ext-IO link is switched off.
  w->setup->enableSerial = '1';
  w->modeWorkIdx = 1;
  SetWorkImg(w.w);
  EXPECT_EQ(w->setup->enableSerial, '1');
  w->modeWorkIdx = 0;
  SetWorkImg(w.w);
  EXPECT_EQ(w->setup->enableSerial, '0');

  w->overlayFlags = 0x02;
  w->imageName.set("statusB");
  // With flag 0x02 the call returns 0 and leaves flags and image alone. With 0x01 it clears the
  // flag, returns 1 and brings back the image for the current model and view.
  EXPECT_EQ(EscFromStatus(w.w), 0);
  EXPECT_EQ(w->overlayFlags, 0x02);
  EXPECT_EQ(w->imageName.get(), "statusB");
  w->overlayFlags = 0x01;
  w->viewType = 2;
  w->powerModel = '0';
  EXPECT_EQ(EscFromStatus(w.w), 1);
  EXPECT_EQ(w->overlayFlags, 0);
  EXPECT_EQ(w->imageName.get(), "img3");
  fbFreeOffscreen(fb);
}
}  // namespace
