// Screen model of the front panel: the soft-key page table Pexamenu with its
// label texts and second-function marks, the settings-menu entry table
// menuPar, the soft-key bar (LoadButtons), the label operations that rewrite
// the variable lines, and the choice of background picture per view. Labels
// are written from the key thread, the amplifier link and the monitor loop,
// and read by the monitor loop; they go through one lock (the functions below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "state/works.h"

constexpr int PEXA_PAGES = 20;   // pages 0-15 in use
constexpr int PEXA_LABELS = 12;  // label 2k is line 1, 2k+1 line 2 of key k+1
constexpr int PEXA_TEXT = 12;    // bytes with the NUL

// Second-function marks.
constexpr byte PEXA_MARK_KEY1 = 0x01;
constexpr byte PEXA_MARK_KEY6 = 0x20;

struct PexaPage {
  char labels[PEXA_LABELS][PEXA_TEXT];
  byte marks;
};

// The page table. Read and written only through the functions below, which
// hold the label lock.
extern PexaPage Pexamenu[PEXA_PAGES];

// Stores a label text, cut to 11 characters; an out-of-range page or label is ignored.
void SetPexaLabel(int page, int label, const char* text);
// Label index of key (1-6) and line (1-2).
constexpr int PexaLabelIdx(int key, int line) { return 2 * (key - 1) + (line - 1); }
std::string PexaLabel(int page, int label);
byte PexaMarks(int page);
// A consistent copy of a whole page (labels and marks).
PexaPage PexaPageCopy(int page);

// ---- settings-menu table (the menu draws and edits through it) ----
constexpr int MENU_ITEM_SLOTS = 10;
constexpr int MENU_ENTRIES = 32;  // the 32nd is "FILE" / "Load File"

struct MenuItem {
  char label[24];   // "Software Update (UI)" is 20 characters
  byte readOnly;    // 1: ENTER does not open editing, and the key is hidden
  byte usesCursor;  // 1: "<" and ">" move a cursor (the LAN items)
};

struct MenuEntry {
  int id;
  char section[20];
  MenuItem items[MENU_ITEM_SLOTS];
  int itemCount;
};

// Built once by InitMenuPexa before any thread but start-up reads it; never
// changed afterwards, so it is read without a lock.
extern MenuEntry menuPar[MENU_ENTRIES];

// Fills Pexamenu (bank, attenuator and antenna lines from works) and menuPar,
// and sets menuCount. Start-up, before the first LoadButtons.
void InitMenuPexa(Works* works);

// What the bar shows this pass: the twelve texts at their x and the marks.
// Runs the label operations of the page first (they rewrite its variable
// lines); the alarm reset and the hidden menu keys replace labels here only.
struct SoftKeyBar {
  char text[PEXA_LABELS][PEXA_TEXT];
  int x[PEXA_LABELS];
  byte marks;
  bool operator==(const SoftKeyBar& o) const;
};
SoftKeyBar SoftKeyBarFor(Works* works);

// Draws the soft-key bar of the present page into the back buffer, then the
// page content (menu, overlays, status strip, alarm boxes, info page, TX box).
// The parameter block is the copy the monitor loop took; handed to the info page.
void LoadButtons(Works* works, SerParams params);
// fbSetBack for a pass that draws the bar: its rows are left for the kept
// bar to fill (or get the picture as soon as anything else needs them).
void SetBackLeavingBar(Framebuffer* fb);

// Background of the present view into the background and back buffers, and
// the view's plot settings.
void SetWorkImg(Works* works);
// Closes the status page: 1 when it was open (background restored), else 0.
int EscFromStatus(Works* works);

// ---- label operations: each acts only on its own page ----
void SetModeWorkLabel(Works* works);                   // page 0 key 1 line 2: "BANK%i"
void SetAttenuatorLabel(Works* works);                 // page 0 key 2 line 2: "  StdBy" / "  %sdB"
void LabelByPassATU(Works* works);                     // page 3 key 4 line 2: "   ByP" / "   On"
void LabelByPassPexa(Works* works, const char* text);  // page 3 key 4 line 2
void ImpostaLblManuale(Works* works);                  // page 4 keys 1, 3, 5 line 2
void LblMenuAntenna(Works* works);                     // page 6 key 2 line 2: interface name
void LabelSAVEATU(Works* works);                       // page 8 keys 2, 3 line 2
void LblCOPY(Works* works);                            // page 10 keys 2, 3 line 2
void LblRESET(Works* works);                           // page 11 key 2 line 2
// Page 0 key 3 line 2 after the band follower switched the antenna: "Auto %d".
void LabelAntennaAuto(Works* works, int antenna);
// Page 4 key 1 line 2: network type text of the manual tuner setting.
void LabelManualNetwork(Works* works, const char* text);

// Interface name of index 0-4 (MODEwork) into dest (8 bytes); other indexes copy nothing.
void GetLblInterface(int index, char* dest);

// ---- parts of a pass left in place while they stay the same ----
// The parts the monitor loop's pass draws the same from pass to pass: while
// every input of one is the same as when it was drawn and nothing else drew
// over it, the back buffer and the screen keep it (fbPartBegin).
enum PassPart { PART_STATUS_LINE, PART_STATUS_BOXES, PART_STATUS_READINGS, PART_ALARMS, PART_TX_BOX, PART_METERS };
// The inputs of a part's drawing as bytes, in order: the values its texts
// are formatted from (a float by its bits: -0 and 0 print apart), the texts
// it takes as they are, positions and colours. No allocation: a monitor pass
// makes one for every part.
struct PartKey {
  static constexpr size_t CAPACITY = 512;
  char bytes[CAPACITY];
  size_t size = 0;
  bool overflow = false;  // more than fits: never taken for the same
  PartKey& add(const void* p, size_t n);
  PartKey& add(int v) { return add(&v, sizeof v); }
  PartKey& add(float v) { return add(&v, sizeof v); }
  PartKey& add(const char* text);  // with its NUL
  bool operator==(const PartKey& o) const;
};
// What a part shows (its texts, the ends of its lines), made from its inputs
// only when they are not the ones it was last made from: values that change
// in their last bits (a smoothed temperature) are formatted again, the pass
// where they do not is spared it. Under the frame lock.
template <class Look>
struct PartLook {
  PartKey inputs;
  Look look{};
  bool valid = false;
  template <class Make>
  const Look& of(const PartKey& in, Make make) {
    if (!valid || !(in == inputs)) {
      look = make();
      inputs = in;
      valid = true;
    }
    return look;
  }
};
// Whether the part is still in place for key, which holds every input of
// its drawing (the picture is the frame buffer's to know): then the caller
// draws nothing. Otherwise the caller draws it and then calls PartDrawn.
bool PartInPlace(Framebuffer* fb, PassPart part, const PartKey& key);
void PartDrawn(Framebuffer* fb, PassPart part);

// Soft-key bar drawing caches the rendered bar while its texts and the picture
// under it stay the same; off draws every pass afresh (tests and benchmarks
// compare the pixels).
void pagesSetBarCache(bool on);
