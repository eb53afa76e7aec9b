// The table overlays: memory table of the current bank, receive-filter table
// and the filter-file list of the USB stick. Drawn in the monitor-loop thread
// while the key thread edits; the tables are copied under the station-tables
// lock and drawn from the copy, so a row is never half old, half new.
#include "ui/tables.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/tablefile.h"
#include "display/text.h"
#include "state/works.h"
#include "ui/monitor.h"
#include "ui/pages.h"

namespace {

constexpr int kSlotTitle = 0;
constexpr int kSlotEdit = 7;
constexpr int kSlotText = 8;

struct Rgb {
  unsigned r, g, b;
};
constexpr Rgb kOrange{250, 150, 0};
constexpr Rgb kGrey{250, 250, 250};
constexpr Rgb kEdit{255, 0, 0};

void text(Works* w, int slot, int x, int y, const char* s, Rgb c) { putStringRun(slot, x, y, s, c.r, c.g, c.b, w->fb); }

int rowBaseline(int row) { return 130 + 22 * row; }

// A step read from a bank file indexes the attenuator texts: keep it inside.
const char* attText(int step) { return AttVectStr[step < 0 ? 0 : step > 3 ? 3 : step]; }

}  // namespace

void DrawMemoryTable(Works* w) {
  AntennaRow rows[ANTENNA_ROWS];
  int count;
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    count = w->antennaTabRows.load();
    if (count < 0) count = 0;
    if (count > ANTENNA_ROWS) count = ANTENNA_ROWS;
    memcpy(static_cast<void*>(rows), w->antennaTab, sizeof rows);
  }
  char buf[80];
  char iface[9] = {};
  GetLblInterface(w->modeWorkIdx.load(), iface);
  snprintf(buf, sizeof buf, " Memory Table Bank %i - Interface: %s", w->bankIdx.load(), iface);
  text(w, kSlotTitle, 100, 50, buf, kOrange);
  text(w, kSlotText, 50, 100, "N     Band     Pwr    Att(dB)  AmpEnable    Ant       Atu", kGrey);

  const int selRow = w->antTabRowSel.load();
  const int selCol = w->antTabColSel.load();
  for (int r = 0; r < count; ++r) {
    const AntennaRow& row = rows[r];
    const Rgb colour = r == selRow ? kOrange : kGrey;
    const int y = rowBaseline(r);
    // One cell of an editable column: red in the edit font while it is edited.
    auto cell = [&](int col, int x, const char* s) {
      if (r == selRow && col == selCol)
        text(w, kSlotEdit, x, y, s, kEdit);
      else
        text(w, kSlotText, x, y, s, colour);
    };
    snprintf(buf, sizeof buf, "%i", r + 1);
    text(w, kSlotText, 50, y, buf, colour);
    char name[sizeof row.name + 1];
    memcpy(name, row.name, sizeof row.name);
    name[sizeof row.name] = '\0';
    text(w, kSlotText, 90, y, name, colour);
    // Limits below 0.1 W mean "no limit".
    if (static_cast<int>(row.pwr * 1000) < 100)
      snprintf(buf, sizeof buf, "---");
    else
      snprintf(buf, sizeof buf, "%2.1f", static_cast<double>(row.pwr));
    cell(0, 170, buf);
    cell(1, 250, attText(row.attIdx));
    cell(2, 350, row.ampEnable == 1 ? "On" : "Off");
    snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(row.antenna));
    cell(3, 470, buf);
    cell(4, 540, row.atuBypass == 1 ? "Off" : "On");
  }
}

void DrawFilterTable(Works* w) {
  FilterRow rows[FILTER_ROWS];
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    memcpy(static_cast<void*>(rows), w->filterTab, sizeof rows);
  }
  text(w, kSlotTitle, 250, 50, "FILTER SETTINGS", kOrange);
  text(w, kSlotText, 50, 100, "N    Start (Hz)                 Stop(Hz)                   Enabled", kGrey);
  const int sel = w->filterRowSel.load();
  char buf[16];
  for (int r = 0; r < FILTER_ROWS; ++r) {
    const Rgb colour = r == sel ? kOrange : kGrey;
    const int y = rowBaseline(r);
    snprintf(buf, sizeof buf, "%i", r + 1);
    text(w, kSlotText, 50, y, buf, colour);
    snprintf(buf, sizeof buf, "%u", rows[r].fStartHz);
    text(w, kSlotText, 90, y, buf, colour);
    snprintf(buf, sizeof buf, "%u", rows[r].fStopHz);
    text(w, kSlotText, 290, y, buf, colour);
    text(w, kSlotText, 490, y, rows[r].enabled == 1 ? "On" : "Off", colour);
  }
}

void DrawFilterFileList(Works* w) {
  text(w, kSlotTitle, 250, 50, "FILTER LOAD FILE", kOrange);
  int count = w->usbFileCount.load();
  if (count < 0) count = 0;
  if (count > USB_FILES) count = USB_FILES;
  const int sel = w->usbFileSel.load();
  // With no file listed the message keeps the grey of an unselected row.
  Rgb last = kGrey;
  char buf[16];
  for (int k = 0; k < count; ++k) {
    last = k == sel ? kOrange : kGrey;
    const int y = 130 + 30 * k;
    snprintf(buf, sizeof buf, "%i", k + 1);
    text(w, kSlotText, 50, y, buf, last);
    char name[sizeof(UsbFileEntry::name)];
    const char* src = w->usbFiles[k].name;
    const size_t n = strnlen(src, sizeof name - 1);
    memcpy(name, src, n);
    name[n] = '\0';
    text(w, kSlotText, 90, y, name, last);
  }
  const int check = w->usbFileCheck.load();
  if (check == 1)
    text(w, kSlotText, 50, 400, "Warning! Filter File Format Error!", last);
  else if (check == 2)
    text(w, kSlotText, 50, 400, "Do you really want to load this new Filter File?", last);
}

int DrawOverlayTables(Works* w) {
  const byte ov = w->overlayFlags.load();
  if (ov & 0x02) {
    DrawMemoryTable(w);
    return 1;
  }
  if (ov & 0x04) {
    DrawFilterTable(w);
    return 1;
  }
  if (ov & 0x08) {
    DrawFilterFileList(w);
    return 1;
  }
  return 0;
}
