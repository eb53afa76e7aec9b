// Receive band filter table: file reading and writing, the one-hot filter
// choice sent to the amplifier, and the USB filter files. Runs on the monitor
// loop (selection) and the key thread (edits, USB list and check); the rows are
// guarded by the station tables lock.
#include "config/filters.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "config/persist.h"
#include "config/tablefile.h"
#include "platform/platform.h"
#include "state/queue.h"
#include "state/works.h"

const char FILTER_FILE[] = "/opt/set/filter.txt";

namespace {
const char FILTER_HEADER[] =
    ";Fstart(hz)\tFstop         enabled   : 1= abilitata, l'ordine delle righe corrisponde al filtro di attivazione   "
    "j23 ultimo by pass (0 ,54000000)  verso esterno\n";

struct ParsedRow {
  uint32_t start;
  uint32_t stop;
  byte flag;
};

ParsedRow parseRow(const std::string& line) {
  const char* p = line.c_str();
  ParsedRow r;
  r.start = parseUnsignedAuto(p);
  r.stop = parseUnsignedAuto(p);
  r.flag = static_cast<byte>(parseDecimal(p));
  return r;
}

// Blank lines are skipped like comments: the writer never makes them, and
// counting them would shift every following row onto the wrong relay.
bool isDataLine(const std::string& line) { return !line.empty() && line[0] != ';'; }

bool endsWithTxt(const char* name) {
  const size_t n = strlen(name);
  return n >= 4 && strcmp(name + n - 4, ".txt") == 0;
}

std::string usbFilePath(Works* w) {
  int sel = w->usbFileSel.load();
  if (sel < 0 || sel >= USB_FILES || sel >= w->usbFileCount.load()) return {};
  return sysPath(std::string("/mnt/") + w->usbFiles[sel].name);
}
}  // namespace

void LoadTabFiltriFrom(Works* w, FILE* f) {
  int row = 0;
  forEachTableLine(f, [&](const std::string& line) {
    if (!isDataLine(line)) return true;
    if (row >= FILTER_ROWS) return false;
    ParsedRow r = parseRow(line);
    {
      std::lock_guard<std::mutex> l(stationTablesMutex());
      w->filterTab[row].fStartHz = r.start;
      w->filterTab[row].fStopHz = r.stop;
      w->filterTab[row].enabled = r.flag;
    }
    diag("Filter %i %d,%d,%x\n", row, static_cast<int32_t>(r.start), static_cast<int32_t>(r.stop), r.flag);
    row++;
    return true;
  });
}

void LoadTabFiltri(Works* w) {
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    for (auto& r : w->filterTab) r.enabled = 0;
  }
  FILE* f = fopen(sysPath(FILTER_FILE).c_str(), "r");
  if (!f) {
    diag("Filter File not FOUND!!\n");
    return;
  }
  LoadTabFiltriFrom(w, f);
  fclose(f);
}

std::string TabFiltriText(Works* w) {
  std::string out = FILTER_HEADER;
  std::lock_guard<std::mutex> l(stationTablesMutex());
  for (const auto& r : w->filterTab) {
    char line[64];
    snprintf(line, sizeof line, "%d\t\t%d\t\t%i \n", static_cast<int32_t>(r.fStartHz), static_cast<int32_t>(r.fStopHz),
             r.enabled);
    out += line;
  }
  return out;
}

bool SaveTabFiltri(Works* w) {
  diag("SaveTabFiltri \n");
  return saveSetFile(
      FILTER_FILE, [w] { return TabFiltriText(w); }, true);
}

void SetFilterFromfreq(Works* w) {
  const int32_t f = w->freqHz.load();
  int chosen = -1;
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    for (int i = 0; i < FILTER_ROWS; i++) {
      const FilterRow& r = w->filterTab[i];
      if (r.enabled == 1 && static_cast<int32_t>(r.fStartHz) <= f && f <= static_cast<int32_t>(r.fStopHz)) {
        chosen = i;
        break;
      }
    }
  }
  if (chosen < 0) return;
  const byte mask = static_cast<byte>(1u << chosen);
  if (mask == w->filterMask.load()) return;
  w->filterMask = mask;
  IncPNTIn_CMDLinear(28, w);
  diag(">>>>>>>>>>>>>>> SET FILTER: %i!!\n", chosen + 1);
}

void EnDisFilter(Works* w, int value) {
  const int row = w->filterRowSel.load();
  if (row < 0 || row >= FILTER_ROWS) return;  // a page bug must not write past the table
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    w->filterTab[row].enabled = static_cast<byte>(value);
  }
  SetFilterFromfreq(w);
  SaveTabFiltri(w);
}

int ListFile_Filter(Works* w) {
  w->usbFileCheck = 0;
  const std::string dirPath = sysPath("/mnt");
  DIR* d = opendir(dirPath.c_str());
  if (!d) return 1;
  diag("---------------READ FILE... %i\n", 4);
  int count = 0;
  w->usbFileCount = 0;
  while (count < USB_FILES) {
    dirent* e = readdir(d);
    if (!e) break;
    // d_type is not filled by every file system; stat then decides.
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = stat((dirPath + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular || !endsWithTxt(e->d_name)) continue;
    // A longer name would not fit its entry, and a cut name opens another file.
    const size_t len = strlen(e->d_name);
    if (len >= sizeof(UsbFileEntry::name)) continue;
    UsbFileEntry& u = w->usbFiles[count];
    memcpy(u.name, e->d_name, len + 1);
    u.index = count;
    diag("- %s \n", u.name);
    count++;
    w->usbFileCount = count;
  }
  closedir(d);
  return 0;
}

int VeryfyFilterFileFrom(FILE* f) {
  int row = 0;
  int result = 0;
  forEachTableLine(f, [&](const std::string& line) {
    if (!isDataLine(line)) return true;
    ParsedRow r = parseRow(line);
    const int32_t start = static_cast<int32_t>(r.start);
    const int32_t stop = static_cast<int32_t>(r.stop);
    if (start < 0 || stop < 0 || r.flag > 1) {
      diag("!ERR USB Filter %i %d,%d,%x\n", row, start, stop, r.flag);
      result = 2;
      return false;
    }
    diag("USB Filter %i %d,%d,%x\n", row, start, stop, r.flag);
    row++;
    return true;
  });
  return result;
}

int VeryfyFilterFileUSB(Works* w) {
  const std::string path = usbFilePath(w);
  FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "r");
  if (!f) {
    diag("Filter File not FOUND!!\n");
    return 1;
  }
  const int r = VeryfyFilterFileFrom(f);
  fclose(f);
  return r;
}

int LoadFilterFileUSB(Works* w) {
  // The stick may have changed since the check: check again before the table goes.
  const int check = VeryfyFilterFileUSB(w);
  if (check != 0) return check;
  FILE* f = fopen(usbFilePath(w).c_str(), "r");
  if (!f) {
    diag("Filter File not FOUND!!\n");
    return 1;
  }
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    for (auto& r : w->filterTab) r.enabled = 0;
  }
  LoadTabFiltriFrom(w, f);
  fclose(f);
  SetFilterFromfreq(w);
  SaveTabFiltri(w);
  return 0;
}
