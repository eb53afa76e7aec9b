// Memory banks and their band tables: names of the bank files, defaults,
// reading and writing the band table, storing the present amplifier state,
// loading a bank and deleting bank files. Runs at start-up and on the key and
// menu thread; the band follower reads the rows under the station tables lock.
#include "config/banks.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "config/persist.h"
#include "config/tablefile.h"
#include "config/tunemem.h"
#include "platform/platform.h"
#include "state/alarms.h"
#include "state/hooks.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
// The CAT follower interface last switched to; the FT-817 one at start.
std::atomic<int> gCatRouteMode{2};

const char* headerOf(int iface) {
  switch (iface) {
    case 1:
      return "!Zem";
    case 2:
      return "!817";
    case 3:
      return "!CIV";
    case 4:
      return "!Ken";
    default:
      return "!Gen";
  }
}

struct DefaultBand {
  const char* name;
  uint32_t start;
  uint32_t stop;
};
constexpr DefaultBand defaultBands[ANTENNA_ROWS] = {
    {"160m", 1800000, 2000000},  {"80m", 3500000, 4000000},   {"60m", 5330500, 5450000},   {"40m", 7000000, 7300000},
    {"30m", 10100000, 10150000}, {"20m", 14000000, 14350000}, {"17m", 18068000, 18168000}, {"15m", 21000000, 21450000},
    {"12m", 24890000, 24990000}, {"10m", 28000000, 29700000}, {"6m", 50000000, 54000000},
};

// The same rule without taking the lock (callers hold it).
void initTabAntennaLocked(Works* w, int keep) {
  for (int i = 0; i < ANTENNA_ROWS; i++) {
    AntennaRow& r = w->antennaTab[i];
    snprintf(r.name, sizeof r.name, "%s", defaultBands[i].name);
    r.fStartHz = defaultBands[i].start;
    r.fStopHz = defaultBands[i].stop;
    if (keep == 0) {
      r.ampEnable = 0;
      r.antenna = 1;
      r.atuBypass = 1;
      r.attIdx = 0;
      r.pwr = 0.0f;
    }
  }
  w->antennaTabRows = ANTENNA_ROWS;
}

float parseFloat(const char*& p) {
  char* end = nullptr;
  float v = strtof(p, &end);
  if (end == p) return 0.0f;
  p = end;
  return v;
}

// A data row: the name is what stands before the first blank among the first
// 7 characters (else the first 7 characters), the numbers start after that
// blank (else at the ninth character).
void parseBandRow(const std::string& line, AntennaRow* r) {
  const size_t lim = line.size() < 7 ? line.size() : 7;
  size_t blank = std::string::npos;
  for (size_t i = 0; i < lim; i++)
    if (line[i] == ' ') {
      blank = i;
      break;
    }
  size_t nameLen = blank == std::string::npos ? lim : blank;
  // A NUL inside the line ends the name as it would in the unit's text buffers.
  nameLen = strnlen(line.c_str(), nameLen);
  memcpy(r->name, line.data(), nameLen);
  r->name[nameLen] = '\0';
  const size_t from = blank == std::string::npos ? 8 : blank + 1;
  const char* p = line.c_str() + (from < line.size() ? from : line.size());
  if (strlen(line.c_str()) < from) p = "";  // the numbers would begin past a NUL
  r->fStartHz = parseUnsignedAuto(p);
  r->fStopHz = parseUnsignedAuto(p);
  r->ampEnable = static_cast<byte>(parseDecimal(p));
  r->antenna = static_cast<byte>(parseDecimal(p));
  r->atuBypass = static_cast<byte>(parseDecimal(p));
  r->attIdx = static_cast<byte>(parseDecimal(p));
  r->pwr = parseFloat(p);
}
}  // namespace

std::string BankFileName(int bank, int kind) {
  if (kind >= 0 && kind <= 2) return AtuFileName(bank, kind);
  char name[48];
  if (bank >= 1 && bank <= 19)
    snprintf(name, sizeof name, "/opt/set/antenna_b%d.txt", bank);
  else
    snprintf(name, sizeof name, "/opt/set/antenna.txt");
  return name;
}

void InitTabAntenna(Works* w, int keep) {
  std::lock_guard<std::mutex> l(stationTablesMutex());
  initTabAntennaLocked(w, keep);
}

int LoadTabConfigFrom(Works* w, FILE* f) {
  int iface = 1;
  int rows = 0;
  std::lock_guard<std::mutex> l(stationTablesMutex());
  for (auto& r : w->antennaTab) r.ampEnable = 0;
  forEachTableLine(f, [&](const std::string& line) {
    if (line.empty() || line[0] == ';') return true;
    if (line[0] == '!') {
      const std::string tag = line.substr(1, 3);
      if (tag == "Gen") iface = 0;
      if (tag == "Zem") iface = 1;
      if (tag == "817") iface = 2;
      if (tag == "CIV") iface = 3;
      if (tag == "Ken") iface = 4;
      if (tag != "Gen" && tag != "Zem" && tag != "817" && tag != "CIV" && tag != "Ken")
        logErr("band table: unknown interface '%s', header ignored", line.substr(0, 4).c_str());
      return true;
    }
    if (rows >= ANTENNA_ROWS) return false;
    parseBandRow(line, &w->antennaTab[rows]);
    rows++;
    return true;
  });
  w->antennaTabRows = rows;
  for (int i = 0; i < rows; i++) {
    if (w->antennaTab[i].fStartHz == 0 || w->antennaTab[i].fStopHz == 0) {
      initTabAntennaLocked(w, 1);
      diag("Error Reinit antenna\n");
      break;
    }
  }
  w->followedBand = -1;
  return iface;
}

int LoadTabConfig(Works* w, int bank) {
  FILE* f = fopen(sysPath(BankFileName(bank, 3)).c_str(), "r");
  if (!f) {
    {
      std::lock_guard<std::mutex> l(stationTablesMutex());
      for (auto& r : w->antennaTab) r.ampEnable = 0;
    }
    InitTabAntenna(w, 0);
    // The follower must apply the defaults as it would a loaded table.
    w->followedBand = -1;
    return 1;
  }
  const int iface = LoadTabConfigFrom(w, f);
  fclose(f);
  return iface;
}

std::string TabConfigText(Works* w) {
  std::string out = std::string(headerOf(w->modeWorkIdx.load())) + "\n";
  std::lock_guard<std::mutex> l(stationTablesMutex());
  int rows = w->antennaTabRows.load();
  if (rows > ANTENNA_ROWS) rows = ANTENNA_ROWS;
  for (int i = 0; i < rows; i++) {
    const AntennaRow& r = w->antennaTab[i];
    char line[128];
    snprintf(line, sizeof line, "%s %d %d %i %i %i %i %2.1f\n", r.name, static_cast<int32_t>(r.fStartHz),
             static_cast<int32_t>(r.fStopHz), r.ampEnable, r.antenna, r.atuBypass, r.attIdx,
             static_cast<double>(r.pwr));
    out += line;
  }
  return out;
}

bool SaveTabConfig(Works* w, int bank) {
  return saveSetFile(
      BankFileName(bank, 3), [w] { return TabConfigText(w); }, true);
}

bool SaveTabConfigIface(Works* w, int bank, int iface) {
  return saveSetFile(BankFileName(bank, 3), [w, iface] {
    std::string text = TabConfigText(w);
    const size_t nl = text.find('\n');
    text.replace(0, nl, headerOf(iface));
    return text;
  });
}

void SetModeWorkIDX(Works* w) {
  Pexasetup* s = w->setup;
  switch (w->modeWorkIdx.load()) {
    case 1:
      if (s->enableSerial.load() == '0') {
        s->enableSerial = '1';
        upHooks.StartThreadZEM(w);
      }
      if (s->enableCatSerial.load() == '1') s->enableCatSerial = '0';
      break;
    case 2:
    case 3:
    case 4:
      if (s->enableSerial.load() == '1') {
        s->enableSerial = '0';
        DeleteErrore(w, ALARM_ZEM_EXTIO);
      }
      {
        // One CAT follower runs at a time: switching between them starts the
        // new one (the starter ends the old). The FT-817 follower is started
        // as before, when its flag comes on.
        const int mode = w->modeWorkIdx.load();
        const bool was = s->enableCatSerial.load() == '1';
        s->enableCatSerial = '1';
        if (!was || mode != 2 || gCatRouteMode.load() != 2) upHooks.StartThreadCATserial(w);
        gCatRouteMode = mode;
      }
      break;
    default:
      if (s->enableSerial.load() == '1') {
        s->enableSerial = '0';
        DeleteErrore(w, ALARM_ZEM_EXTIO);
      }
      if (s->enableCatSerial.load() == '1') s->enableCatSerial = '0';
      break;
  }
  IncPNTIn_CMDLinear(35, w);
}

void SaveToBank(Works* w, int bank, int antenna) {
  const int32_t f = w->freqHz.load();
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    const int rows = w->antennaTabRows.load();
    for (int i = 0; i < rows && i < ANTENNA_ROWS; i++) {
      AntennaRow& r = w->antennaTab[i];
      if (static_cast<int32_t>(r.fStartHz) <= f && f <= static_cast<int32_t>(r.fStopHz)) {
        r.antenna = static_cast<byte>(antenna + 1);
        r.atuBypass = w->atuBypass.load();
        r.attIdx = static_cast<byte>(w->attenuator.load());
        r.ampEnable = w->attStep.load() <= 3 ? 1 : 0;
        break;
      }
    }
  }
  SaveTabConfig(w, bank);
}

void SaveToBankDebug(Works* w, int bank) {
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    for (auto& r : w->antennaTab) {
      r.antenna = 1;
      r.atuBypass = 1;
      r.attIdx = 0;
      r.ampEnable = 1;
    }
  }
  SaveTabConfig(w, bank);
  if (w->attenuator.load() != 0) {
    w->attenuator = 0;
    IncPNTIn_CMDLinear(14, w);
  }
  if (w->antennaIdx.load() != 0) {
    w->antennaIdx = 0;
    IncPNTIn_CMDLinear(7, w);
  }
  IncPNTIn_CMDLinear(39, w);
  diag("---------------OK SAVE BANK DEBUG!!!\n");
}

void LoadAllBankTable(Works* w, int bank) {
  w->modeWorkIdx = LoadTabConfig(w, bank);
  for (int a = 0; a < 3; a++) LoadTabAtu(w, bank, a);
  SetModeWorkIDX(w);
}

void DeleteFileConf(Works*, int bank, int kind) {
  if (!remountSetRw()) {
    diag("can't mount rw /opt/set/ error %d\n", errno);
    return;
  }
  if (bank >= 0 && bank < BANKS && kind >= 0 && kind < BANK_FILE_KINDS) {
    // Removed directly: no shell line is built from a file name.
    const std::string path = sysPath(BankFileName(bank, kind));
    if (unlink(path.c_str()) != 0 && errno != ENOENT) logErr("can't delete file bank %d", bank);
  }
  remountSetRo();
}
