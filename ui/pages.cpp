// Screen model: the page table and its labels, the settings-menu entry table,
// the soft-key bar and the background of each view. The bar is drawn by the
// monitor loop (and once by start-up); labels are written by the key thread,
// the amplifier link and band following, under the label lock.
#include "ui/pages.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "config/tunemem.h"
#include "display/framebuffer.h"
#include "display/image.h"
#include "display/text.h"
#include "state/alarms.h"
#include "ui/menu.h"
#include "ui/monitor.h"
#include "ui/plot.h"
#include "ui/screens.h"

PexaPage Pexamenu[PEXA_PAGES];
MenuEntry menuPar[MENU_ENTRIES];

namespace {
std::mutex gLabelMutex;

// The pages as InitMenuPexa leaves them; "" marks a variable line written
// from works below. Leading spaces centre the texts in their cells by eye.
struct PageRow {
  const char* labels[PEXA_LABELS];
  byte marks;
};
const PageRow kPages[16] = {
    {{"  MEM", "", " IN-ATT", "", "   ANT", "", "  TUNE", " ", "   SET", " ", "   VIEW ", ""},
     PEXA_MARK_KEY1 | PEXA_MARK_KEY6},
    {{" BACK ", " ", "  ", " ", "    UP", " ", "  DOWN", " ", " ", " ", "  ENTER", " "}, 0},
    {{" ", " ", " < ", " ", "   > ", " ", "      - ", " ", "     + ", " ", "  ENTER", " "}, 0},
    {{" BACK ", " ", " TUNE F", "   Off", " TUNE C", "   Off", "   ATU", "", "   ", " ", "MANUAL", "Tune"}, 0},
    {{" BACK ", "", " down L", " ", "   up L", " ", " down C", " ", "   up C", " ", "STARTTX", " "}, PEXA_MARK_KEY1},
    {{"  ", " ", "  ", " ", "    ", " ", "     ", " ", " Retry", " ", "Cancel", " "}, 0},
    {{" BACK", " ", " INTERF", "", "    UP", " ", "  DOWN", " ", "   UTIL", " ", " ENTER", " "}, 0},
    {{"BACK", " ", "  <", " ", "    >", " ", "  - ", " ", " + ", " ", "SAVE", " "}, 0},
    {{"  ESC", " ", "  BANK", "", "   ANT", "", " ", " ", " ", " ", "   SAVE", " "}, 0},
    {{"BACK", " ", "  COPY", " ", "   RESET", " ", "  ", " ", " ", " ", " ", " "}, 0},
    {{"BACK", " ", " ORIGIN", "", "  DEST", "", "  ", " ", " ", " ", " START", "COPY"}, 0},
    {{"BACK", " ", " BANK", "", "  ", " ", "  ", " ", " ", " ", " START", "RESET"}, 0},
    {{" ESC", " ", "    UP", " ", "  DOWN", " ", " ", " ", "Enable", " ", "Disable", " "}, 0},
    {{"BACK", " ", " ", " ", "  ", " ", "  ", " ", " ", " ", " ", " "}, 0},
    {{"BACK", " ", "    UP", " ", "  DOWN", " ", " USB", "Search", " ", " ", "  LOAD", " File"}, 0},
    {{" ", " ", " ", " ", " ", " ", " ", " ", " NO", " ", "  YES", " "}, 0},
};

// The settings entries in list order: id, section, item, cursor keys used.
struct MenuRow {
  int id;
  const char* section;
  const char* item;
  byte usesCursor;
};
const MenuRow kMenu[MENU_ENTRIES] = {
    {1, "MEMORY BANKS", "Max Banks Number", 0},
    {2, "FILTERS", "Rx Filters Settings", 0},
    {4, "MODALITY", "ZEM-LUM Use Mode", 0},
    {10, "TIME", "Long Press Time", 0},
    {11, "TIME", "Screensaver Timeout", 0},
    {15, "PEAK POWER METER", "Activation", 0},
    {16, "PEAK POWER METER", "Release Time", 0},
    {20, "TUNE", "Enable Tune", 0},
    {21, "TUNE", "Force Attenuator", 0},
    {22, "TUNE", "Target SWR (0=Off)", 0},
    {23, "TUNE", "Auto Tune Timeout", 0},
    {24, "TUNE", "ATU Installed", 0},
    {30, "MAIN WINDOW", "Powers Unit", 0},
    {31, "MAIN WINDOW", "Temperatures Unit", 0},
    {40, "PLOT", "Ref Lev", 0},
    {41, "PLOT", "Ref Pos", 0},
    {42, "PLOT", "Point Div", 0},
    {43, "PLOT", "Offset", 0},
    {50, "LAN", "IP", 1},
    {51, "LAN", "Subnet", 1},
    {52, "LAN", "Gateway", 1},
    {53, "LAN", "DNS", 1},
    {60, "TEMPERATURE", "P1 Alarm Set Point", 0},
    {61, "TEMPERATURE", "P2 Alarm Set Point", 0},
    {65, "FAN CONTROL", "Work Mode", 0},
    {70, "FREQ", "Period", 0},
    {90, "SERVICE", "Factory Default", 0},
    {91, "SERVICE", "Remote Service", 0},
    {92, "SERVICE", "Software Update (UI)", 0},
    {93, "SERVICE", "Firmware Update", 0},
    {94, "SERVICE", "Turn Off Hardware", 0},
    {95, "FILE", "Load File", 0},
};

// Soft-key cells: fill range, line 1 and line 2 text x.
struct Cell {
  int x0, x1, text1, text2;
};
const Cell kCells[6] = {{0, 130, 20, 30},     {133, 263, 143, 153}, {266, 396, 276, 286},
                        {399, 529, 409, 419}, {532, 662, 542, 552}, {665, 799, 675, 695}};
const int kTopEdges[6][2] = {{1, 130}, {134, 263}, {267, 396}, {400, 530}, {533, 663}, {666, 799}};
const int kSeparators[6] = {130, 263, 396, 529, 662, 799};

constexpr int BAR_TOP = 420;
constexpr int BAR_ROWS = 60;

// Copies src cut to fit size bytes with its NUL.
void copyCut(char* dst, size_t size, const char* src) {
  const size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void setLabelf(int page, int label, const char* fmt, int v) {
  char text[PEXA_TEXT + 8];
  snprintf(text, sizeof text, fmt, v);
  SetPexaLabel(page, label, text);
}

const char* attText(int a) { return AttVectStr[a >= 0 && a <= 4 ? a : 0]; }

void drawBar(const SoftKeyBar& b, Framebuffer* fb) {
  for (int y = BAR_TOP; y < BAR_TOP + BAR_ROWS; y++)
    for (const Cell& c : kCells) DrawHorizontalLine(c.x0, y, c.x1, 40, 40, 40, fb, 0);
  if (b.marks != 0) {
    if (b.marks & PEXA_MARK_KEY1) {
      DrawHorizontalLine(2, 478, 128, 250, 150, 0, fb, 0);
      DrawHorizontalLine(2, 479, 128, 250, 150, 0, fb, 0);
    }
    if (b.marks & PEXA_MARK_KEY6) {
      DrawHorizontalLine(667, 478, 797, 250, 150, 0, fb, 0);
      DrawHorizontalLine(667, 479, 797, 250, 150, 0, fb, 0);
    }
  }
  for (const auto& e : kTopEdges) DrawHorizontalLine(e[0], BAR_TOP, e[1], 120, 120, 120, fb, 0);
  for (int x : kSeparators) DrawLine(x, BAR_TOP, x, BAR_TOP + BAR_ROWS - 1, 120, 120, 120, fb, 0);
  for (int i = 0; i < PEXA_LABELS; i++)
    putString(i % 2 == 0 ? 0 : 1, b.x[i], i % 2 == 0 ? 445 : 472, b.text[i], 250, 150, 0, fb);
}

// The rendered bar of the last pass and the picture pixels it was drawn
// over: when the texts and the picture under the bar are the same again, the
// rows are copied instead of drawn (the twelve labels are most of a frame's
// drawing). Only the columns that no cell fill or separator covers show the
// picture through the bar, so only they are compared.
struct Range {
  int offset, length;  // bytes in a row
};
struct BarCache {
  bool on = true;
  bool valid = false;
  SoftKeyBar texts{};
  int width = 0;
  unsigned lineLength = 0;
  std::vector<Range> open;     // bytes of a row that show the picture inside the bar
  std::vector<uint8_t> under;  // those bytes of every bar row before drawing
  std::vector<uint8_t> drawn;  // the bar rows after drawing
  bool onPicture = false;      // the rows held only the picture of gen when kept
  uint32_t gen = 0;
  uint32_t id = 0;  // names drawn for the framebuffer (fbFillDeferred): a new one each time it is drawn
};
BarCache gBar;  // monitor loop and start-up, under the frame lock

// Bytes of a bar row that the fills and separators leave to the picture
// (texts over them blend with it), and the row's padding past the pixels,
// as runs: the gaps between the cells are a few pixels wide.
std::vector<Range> openBytes(const Framebuffer* fb) {
  std::vector<bool> covered(static_cast<size_t>(fb->width), false);
  for (const Cell& c : kCells)
    for (int x = c.x0; x < c.x1 && x < fb->width; x++) covered[static_cast<size_t>(x)] = true;
  for (int x : kSeparators)
    if (x < fb->width) covered[static_cast<size_t>(x)] = true;
  std::vector<Range> out;
  auto add = [&out](int from, int n) {
    if (!out.empty() && out.back().offset + out.back().length == from)
      out.back().length += n;
    else
      out.push_back({from, n});
  };
  const int bpp = static_cast<int>(fb->bytesPerPixel);
  for (int x = 0; x < fb->width; x++)
    if (!covered[static_cast<size_t>(x)]) add(x * bpp, bpp);
  const int pixels = fb->width * bpp;
  if (static_cast<int>(fb->lineLength) > pixels) add(pixels, static_cast<int>(fb->lineLength) - pixels);
  return out;
}

void gatherOpen(const uint8_t* rows, unsigned lineLength, const std::vector<Range>& open, std::vector<uint8_t>& out) {
  out.clear();
  for (int r = 0; r < BAR_ROWS; r++) {
    const uint8_t* row = rows + static_cast<size_t>(r) * lineLength;
    for (const Range& o : open) out.insert(out.end(), row + o.offset, row + o.offset + o.length);
  }
}

// A few bytes at a time: memcmp costs more than the 8 bytes of a gap.
bool sameBytes(const uint8_t* a, const uint8_t* b, int n) {
  for (; n >= 4; n -= 4, a += 4, b += 4) {
    uint32_t u, v;
    std::memcpy(&u, a, 4);
    std::memcpy(&v, b, 4);
    if (u != v) return false;
  }
  for (; n > 0; --n)
    if (*a++ != *b++) return false;
  return true;
}

bool sameOpen(const uint8_t* rows, unsigned lineLength, const std::vector<Range>& open, const std::vector<uint8_t>& v) {
  const uint8_t* kept = v.data();
  for (int r = 0; r < BAR_ROWS; r++) {
    const uint8_t* row = rows + static_cast<size_t>(r) * lineLength;
    for (const Range& o : open) {
      if (!sameBytes(row + o.offset, kept, o.length)) return false;
      kept += o.length;
    }
  }
  return true;
}

void drawBarCached(const SoftKeyBar& b, Framebuffer* fb) {
  const size_t off = static_cast<size_t>(BAR_TOP) * fb->lineLength;
  const size_t n = static_cast<size_t>(BAR_ROWS) * fb->lineLength;
  if (fb->height < BAR_TOP + BAR_ROWS || fb->size < off + n || !gBar.on) {
    drawBar(b, fb);
    return;
  }
  uint8_t* rows = fb->back + off;
  const bool same = gBar.valid && gBar.texts == b && gBar.lineLength == fb->lineLength && gBar.width == fb->width;
  // Rows the pass left to the bar (SetBackLeavingBar): the bar kept on this
  // picture fills them whole, and the picture is not copied there first;
  // when the rows still hold it from the last pass, nothing is copied.
  if (same && gBar.onPicture && gBar.gen == fb->pictureGen &&
      fbFillDeferred(fb, BAR_TOP, BAR_TOP + BAR_ROWS, gBar.drawn.data(), gBar.id))
    return;
  fbPrepare(fb, BAR_TOP, BAR_TOP + BAR_ROWS - 1);
  // Nothing drawn over the rows since the picture the bar was kept on was
  // copied there: the open bytes need no comparing.
  const bool onPicture = gBar.onPicture && gBar.gen == fb->pictureGen &&
                         fbUntouched(fb, 0, BAR_TOP, fb->width - 1, BAR_TOP + BAR_ROWS - 1);
  if (same && (onPicture || sameOpen(rows, fb->lineLength, gBar.open, gBar.under))) {
    // Found the same on another picture: kept on this one from now on, when
    // the rows hold nothing but it.
    if (!onPicture && fbUntouched(fb, 0, BAR_TOP, fb->width - 1, BAR_TOP + BAR_ROWS - 1)) {
      gBar.onPicture = true;
      gBar.gen = fb->pictureGen;
    }
    fbDamage(fb, 0, BAR_TOP, fb->width - 1, BAR_TOP + BAR_ROWS - 1);
    std::memcpy(rows, gBar.drawn.data(), n);
    return;
  }
  if (gBar.width != fb->width || gBar.lineLength != fb->lineLength || gBar.open.empty()) gBar.open = openBytes(fb);
  gatherOpen(rows, fb->lineLength, gBar.open, gBar.under);
  gBar.onPicture = fbUntouched(fb, 0, BAR_TOP, fb->width - 1, BAR_TOP + BAR_ROWS - 1);
  gBar.gen = fb->pictureGen;
  drawBar(b, fb);
  gBar.drawn.assign(rows, rows + n);
  static uint32_t ids = 0;
  gBar.id = ++ids == 0 ? ++ids : ids;
  gBar.texts = b;
  gBar.width = fb->width;
  gBar.lineLength = fb->lineLength;
  gBar.valid = true;
}

void setBarText(SoftKeyBar& b, int label, const char* text, int x) {
  copyCut(b.text[label], PEXA_TEXT, text);
  b.x[label] = x;
}
}  // namespace

namespace {
// The content of each part as last drawn: its key and the id it was given.
struct PartContent {
  PartKey key;
  uint32_t id = 0;
};
PartContent gParts[FB_PARTS];  // under the frame lock
uint32_t gPartIds = 0;
}  // namespace

static_assert(PART_METERS < FB_PARTS, "every part has a slot of its own");

PartKey& PartKey::add(const void* p, size_t n) {
  if (n > CAPACITY - size) {
    overflow = true;
    return *this;
  }
  std::memcpy(bytes + size, p, n);
  size += n;
  return *this;
}

PartKey& PartKey::add(const char* text) { return add(text, std::strlen(text) + 1); }

bool PartKey::operator==(const PartKey& o) const {
  return !overflow && !o.overflow && size == o.size && std::memcmp(bytes, o.bytes, size) == 0;
}

bool PartInPlace(Framebuffer* fb, PassPart part, const PartKey& key) {
  const int slot = static_cast<int>(part);
  if (!fb || slot < 0 || slot >= FB_PARTS) return false;
  FrameGuard frame(fbLock());
  PartContent& c = gParts[slot];
  if (c.id == 0 || !(c.key == key)) {
    c.key = key;
    c.id = ++gPartIds == 0 ? ++gPartIds : gPartIds;
  }
  return fbPartBegin(fb, slot, c.id);
}

void PartDrawn(Framebuffer* fb, PassPart part) {
  if (!fb) return;
  FrameGuard frame(fbLock());
  fbPartEnd(fb, static_cast<int>(part));
}

void SetBackLeavingBar(Framebuffer* fb) {
  FrameGuard frame(fbLock());
  if (gBar.on)
    fbSetBackExcept(fb, BAR_TOP, BAR_TOP + BAR_ROWS);
  else
    fbSetBack(fb);
}

void pagesSetBarCache(bool on) {
  FrameGuard frame(fbLock());
  gBar.on = on;
  gBar.valid = false;
}

void SetPexaLabel(int page, int label, const char* text) {
  if (page < 0 || page >= PEXA_PAGES || label < 0 || label >= PEXA_LABELS || !text) return;
  std::lock_guard<std::mutex> l(gLabelMutex);
  copyCut(Pexamenu[page].labels[label], PEXA_TEXT, text);
}

std::string PexaLabel(int page, int label) {
  if (page < 0 || page >= PEXA_PAGES || label < 0 || label >= PEXA_LABELS) return {};
  std::lock_guard<std::mutex> l(gLabelMutex);
  return Pexamenu[page].labels[label];
}

byte PexaMarks(int page) {
  if (page < 0 || page >= PEXA_PAGES) return 0;
  std::lock_guard<std::mutex> l(gLabelMutex);
  return Pexamenu[page].marks;
}

PexaPage PexaPageCopy(int page) {
  if (page < 0 || page >= PEXA_PAGES) return PexaPage{};
  std::lock_guard<std::mutex> l(gLabelMutex);
  return Pexamenu[page];
}

void GetLblInterface(int index, char* dest) {
  if (index < 0 || index >= MODE_WORK_COUNT || !dest) return;
  std::memcpy(dest, MODEwork[index], sizeof MODEwork[index]);
}

void InitMenuPexa(Works* w) {
  {
    std::lock_guard<std::mutex> l(gLabelMutex);
    std::memset(Pexamenu, 0, sizeof Pexamenu);
    for (int p = 0; p < 16; p++) {
      for (int i = 0; i < PEXA_LABELS; i++) copyCut(Pexamenu[p].labels[i], PEXA_TEXT, kPages[p].labels[i]);
      Pexamenu[p].marks = kPages[p].marks;
    }
  }
  // Variable lines from the present values.
  setLabelf(0, PexaLabelIdx(1, 2), "BANK %i", w->bankIdx.load());
  char att[PEXA_TEXT + 16];
  snprintf(att, sizeof att, "  %.7sdB", attText(w->attenuator.load()));
  SetPexaLabel(0, PexaLabelIdx(2, 2), att);
  setLabelf(0, PexaLabelIdx(3, 2), "     %d", w->antennaIdx.load() + 1);
  setLabelf(0, PexaLabelIdx(6, 2), "    %d", w->viewType.load());
  SetPexaLabel(3, PexaLabelIdx(4, 2), w->atuBypass.load() == 1 ? "   ByP" : "   On");
  SetPexaLabel(4, PexaLabelIdx(1, 2), " ");
  char name[8] = " ";
  GetLblInterface(w->modeWorkIdx.load(), name);
  SetPexaLabel(6, PexaLabelIdx(2, 2), name);
  setLabelf(8, PexaLabelIdx(2, 2), "   %i", w->saveBank.load());
  setLabelf(8, PexaLabelIdx(3, 2), "     %i", w->saveAntenna.load() + 1);
  setLabelf(10, PexaLabelIdx(2, 2), "    %i", w->copyOrigin.load());
  setLabelf(10, PexaLabelIdx(3, 2), "    %i", w->copyDest.load());
  setLabelf(11, PexaLabelIdx(2, 2), "    %i", w->resetBank.load());
  if (w->debugMode.load() != 0) SetPexaLabel(13, PexaLabelIdx(5, 1), "SET 0att");

  std::memset(menuPar, 0, sizeof menuPar);
  for (int i = 0; i < MENU_ENTRIES; i++) {
    MenuEntry& e = menuPar[i];
    e.id = kMenu[i].id;
    copyCut(e.section, sizeof e.section, kMenu[i].section);
    copyCut(e.items[0].label, sizeof e.items[0].label, kMenu[i].item);
    e.items[0].usesCursor = kMenu[i].usesCursor;
    e.itemCount = 1;
  }
  w->menuCount = MENU_ENTRIES;
}

void SetModeWorkLabel(Works* w) {
  if (w->page.load() != 0) return;
  setLabelf(0, PexaLabelIdx(1, 2), "BANK%i", w->bankIdx.load());
}

void SetAttenuatorLabel(Works* w) {
  if (w->page.load() != 0) return;
  char text[PEXA_TEXT + 8];
  if (w->ampStandby.load() == 1)
    snprintf(text, sizeof text, "  %s", "StdBy");
  else
    snprintf(text, sizeof text, "  %.7sdB", attText(w->attenuator.load()));
  SetPexaLabel(0, PexaLabelIdx(2, 2), text);
}

void LabelByPassATU(Works* w) {
  if (w->page.load() != 3) return;
  SetPexaLabel(3, PexaLabelIdx(4, 2), w->atuBypass.load() == 1 ? "   ByP" : "   On");
}

void LabelByPassPexa(Works* w, const char* text) {
  if (w->page.load() != 3) return;
  SetPexaLabel(3, PexaLabelIdx(4, 2), text);
}

void ImpostaLblManuale(Works* w) {
  if (w->page.load() != 4) return;
  switch (DecodeModoFromTuneval(w->tuneVal.load())) {
    case TUNE_MODE_CL:
      SetPexaLabel(4, PexaLabelIdx(1, 2), "CL");
      break;
    case TUNE_MODE_LC:
      SetPexaLabel(4, PexaLabelIdx(1, 2), "LC");
      break;
    case TUNE_MODE_NONE:
    case TUNE_MODE_BYPASS:
      SetPexaLabel(4, PexaLabelIdx(1, 2), "ByP");
      break;
    default:
      break;
  }
  char text[PEXA_TEXT + 16];
  snprintf(text, sizeof text, "     %u", static_cast<unsigned>(w->tuneL.load()));
  SetPexaLabel(4, PexaLabelIdx(3, 2), text);
  snprintf(text, sizeof text, "     %u", static_cast<unsigned>(w->tuneC.load()));
  SetPexaLabel(4, PexaLabelIdx(5, 2), text);
}

void LblMenuAntenna(Works* w) {
  if (w->page.load() != 6) return;
  char name[8] = {};
  const int idx = w->modeWorkIdx.load();
  if (idx < 0 || idx >= MODE_WORK_COUNT) return;
  GetLblInterface(idx, name);
  SetPexaLabel(6, PexaLabelIdx(2, 2), name);
}

void LabelSAVEATU(Works* w) {
  if (w->page.load() != 8) return;
  setLabelf(8, PexaLabelIdx(2, 2), "   %i", w->saveBank.load());
  setLabelf(8, PexaLabelIdx(3, 2), "     %i", w->saveAntenna.load() + 1);
}

void LblCOPY(Works* w) {
  if (w->page.load() != 10) return;
  setLabelf(10, PexaLabelIdx(2, 2), "    %i", w->copyOrigin.load());
  setLabelf(10, PexaLabelIdx(3, 2), "    %i", w->copyDest.load());
}

void LblRESET(Works* w) {
  if (w->page.load() != 11) return;
  if (w->resetBank.load() == w->maxBank.load())
    SetPexaLabel(11, PexaLabelIdx(2, 2), "  ALL");
  else
    setLabelf(11, PexaLabelIdx(2, 2), "    %i", w->resetBank.load());
}

void LabelAntennaAuto(Works* w, int antenna) {
  if (w->page.load() != 0) return;
  setLabelf(0, PexaLabelIdx(3, 2), "Auto %d", antenna);
}

void LabelManualNetwork(Works* w, const char* text) {
  if (w->page.load() != 4) return;
  SetPexaLabel(4, PexaLabelIdx(1, 2), text);
}

bool SoftKeyBar::operator==(const SoftKeyBar& o) const {
  return marks == o.marks && std::memcmp(x, o.x, sizeof x) == 0 && std::memcmp(text, o.text, sizeof text) == 0;
}

SoftKeyBar SoftKeyBarFor(Works* w) {
  const int page = w->page.load();

  // Page 3: the key of the running kind of tune says whether it runs.
  if (page == 3 && (w->tuneEnabled.load() & 0x80) == 0) {
    const int label = w->fineTune.load() == 1 ? PexaLabelIdx(2, 2) : PexaLabelIdx(3, 2);
    SetPexaLabel(3, label, w->tuneState.load() != 0 ? "    On" : "   Off");
  }
  // Page 0 variable lines.
  setLabelf(0, PexaLabelIdx(3, 2), "     %d", w->antennaIdx.load() + 1);
  SetAttenuatorLabel(w);
  SetModeWorkLabel(w);
  setLabelf(0, PexaLabelIdx(6, 2), "    %d", w->viewType.load());
  LblCOPY(w);
  LblRESET(w);
  LabelSAVEATU(w);
  ImpostaLblManuale(w);
  LabelByPassATU(w);
  LblMenuAntenna(w);

  const PexaPage p = PexaPageCopy(page);
  SoftKeyBar b{};
  b.marks = p.marks;
  for (int k = 0; k < 6; k++) {
    setBarText(b, 2 * k, p.labels[2 * k], kCells[k].text1);
    setBarText(b, 2 * k + 1, p.labels[2 * k + 1], kCells[k].text2);
  }
  const int idx = w->menuIdx.load();
  const int item = w->menuItem.load();
  const MenuItem* sel =
      idx >= 0 && idx < MENU_ENTRIES && item >= 0 && item < MENU_ITEM_SLOTS ? &menuPar[idx].items[item] : nullptr;
  // Page 2: "<" and ">" only for the items that move a cursor.
  if (page == 2 && sel && sel->usesCursor == 0) {
    setBarText(b, PexaLabelIdx(2, 1), " ", 143);
    setBarText(b, PexaLabelIdx(2, 2), " ", 143);
    setBarText(b, PexaLabelIdx(3, 1), " ", 286);
    setBarText(b, PexaLabelIdx(3, 2), " ", 286);
  }
  // Key 6 resets an alarm on the main and the tuning page.
  if ((page == 0 || page == 3) && VerifyError(w)) {
    setBarText(b, PexaLabelIdx(6, 1), "RESET", 690);
    setBarText(b, PexaLabelIdx(6, 2), " Error ", 695);
  } else if (page == 1 && sel && sel->readOnly == 1) {
    setBarText(b, PexaLabelIdx(6, 1), " ", 685);
    setBarText(b, PexaLabelIdx(6, 2), " ", 715);
  }
  return b;
}

void LoadButtons(Works* w, SerParams params) {
  FrameGuard frame(fbLock());
  drawBarCached(SoftKeyBarFor(w), w->fb);

  // Page content: menu, overlays and status strip, alarm boxes, info page, TX box.
  DrawParameters(w);
  DrawError(w);
  ViewStatusInfo(w, params);
  ViewStatusTX(w);
}

void SetWorkImg(Works* w) {
  FrameGuard frame(fbLock());
  const int view = w->viewType.load();
  const bool big = w->powerModel.load() == '1';
  if (view == 4) {
    divX = 16;
    w->plotSpanHz = 160000;
    xRangeEnd = 854;
  } else if (view == 5) {
    divX = 8;
    w->plotSpanHz = 80000;
    xRangeEnd = 427;
  }
  const char* name = view == 2 ? (big ? "img3b" : "img3") : view >= 4 ? "m5a" : (big ? "img1b" : "img1");
  w->imageName.set(name);
  getPng(w, 1);
  fbSetBack(w->fb);
  if (w->modeWorkIdx.load() != 1) w->setup->enableSerial = '0';
}

int EscFromStatus(Works* w) {
  if ((w->overlayFlags.load() & 0x01) == 0) return 0;
  w->overlayFlags.fetch_and(static_cast<byte>(~0x01));
  SetWorkImg(w);
  return 1;
}
