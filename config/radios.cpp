// The CAT routes' settings file: parsing with range checks, the text written
// back, and the save through the /opt/set section.
#include "config/radios.h"

#include <cstdlib>

#include "config/persist.h"
#include "config/tablefile.h"
#include "platform/platform.h"

namespace {
// Base 0 lets the prefix pick the radix: "0xA4" gives 164, "19200" is read as decimal, and a
// leading zero means octal, so "010" gives 8. The whole text must be a number, and *out is written
// only on success.
bool parseInt(const std::string& v, int32_t* out) {
  if (v.empty() || v.size() > 10) return false;
  char* end = nullptr;
  const long long x = std::strtoll(v.c_str(), &end, 0);
  if (*end != '\0' || x < 0 || x > 0x7FFFFFFF) return false;
  *out = static_cast<int32_t>(x);
  return true;
}

bool portValid(const std::string& v) {
  // The size is tested first, so v[0] is read only from a non-empty path.
  if (v.empty() || v.size() > RADIO_PORT_MAX || v[0] != '/') return false;
  for (char c : v)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  return true;
}

void refused(const std::string& key, const std::string& value, const char* why) {
  logErr("radios.txt: %s '%s' refused (%s), default kept", key.c_str(), value.c_str(), why);
}
}  // namespace

bool RadioBaudValid(int32_t baud) {
  switch (baud) {
    case 1200:
    case 2400:
    case 4800:
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
      return true;
    default:
      return false;
  }
}

bool CivAddrValid(int32_t addr) { return addr >= 0x01 && addr <= 0xDF; }

RadioSettings ParseRadioSettings(FILE* f) {
  RadioSettings s;
  if (!f) return s;
  // Settings start at the defaults and each accepted line replaces one field, so a key given twice
  // ends with its last accepted value. Refused and unknown lines return true like the good ones.
  forEachTableLine(f, [&](const std::string& line) {
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] == ';') return true;
    const size_t b = line.find_first_of(" \t", a);
    const std::string key = line.substr(a, b == std::string::npos ? std::string::npos : b - a);
    std::string value;
    if (b != std::string::npos) {
      const size_t c = line.find_first_not_of(" \t", b);
      // The value runs to the last non-blank character, inner blanks included: "CivPort /dev/a b"
      // gives "/dev/a b", which portValid then refuses whole instead of taking "/dev/a".
      const size_t e = line.find_last_not_of(" \t");
      if (c != std::string::npos) value = line.substr(c, e - c + 1);
    }
    int32_t n = 0;
    if (key == "CivPort" || key == "KenwoodPort") {
      if (!portValid(value)) {
        refused(key, value, "an absolute device path of up to 63 characters");
        return true;
      }
      (key == "CivPort" ? s.civPort : s.kenwoodPort) = value;
    } else if (key == "CivBaud" || key == "KenwoodBaud") {
      if (!parseInt(value, &n) || !RadioBaudValid(n)) {
        refused(key, value, "1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200");
        return true;
      }
      (key == "CivBaud" ? s.civBaud : s.kenwoodBaud) = n;
    } else if (key == "CivAddr" || key == "CivCtrlAddr") {
      const bool ctrl = key == "CivCtrlAddr";
      // The controller range reaches 0xEF because its own default, 0xE0, lies above the station
      // range.
      if (!parseInt(value, &n) || !(ctrl ? n >= 0x01 && n <= 0xEF : CivAddrValid(n))) {
        refused(key, value, ctrl ? "0x01 to 0xEF" : "0x01 to 0xDF");
        return true;
      }
      (ctrl ? s.civCtrlAddr : s.civAddr) = static_cast<uint8_t>(n);
    } else {
      logErr("radios.txt: unknown key '%s' ignored", key.c_str());
    }
    return true;
  });
  // Compared after the last line, as the two keys may stand in either order. Both are reset
  // together: a file with only "CivCtrlAddr 0xA4" meets the default station address 0xA4, and
  // resetting civAddr alone would leave them equal.
  if (s.civAddr == s.civCtrlAddr) {
    logErr("radios.txt: CivAddr equals CivCtrlAddr 0x%02X, defaults kept", s.civAddr);
    s.civAddr = CIV_DEFAULT_ADDR;
    s.civCtrlAddr = CIV_DEFAULT_CTRL_ADDR;
  }
  return s;
}

RadioSettings LoadRadioSettings() {
  FILE* f = std::fopen(sysPath(RADIOS_FILE).c_str(), "r");
  if (!f) return RadioSettings{};
  RadioSettings s = ParseRadioSettings(f);
  std::fclose(f);
  return s;
}

std::string RadioSettingsText(const RadioSettings& s) {
  char buf[256];
  std::string out = "; CAT routes: Icom CI-V and Kenwood-style text (an absent port: CatSerialPort)\n";
  // An empty port is left out, since portValid would refuse an empty value on the next read.
  if (!s.civPort.empty()) out += "CivPort " + s.civPort + "\n";
  // The addresses go out in hexadecimal with the 0x prefix that parseInt needs to read them back.
  std::snprintf(buf, sizeof buf, "CivBaud %d\nCivAddr 0x%02X\nCivCtrlAddr 0x%02X\n", s.civBaud, s.civAddr,
                s.civCtrlAddr);
  out += buf;
  if (!s.kenwoodPort.empty()) out += "KenwoodPort " + s.kenwoodPort + "\n";
  std::snprintf(buf, sizeof buf, "KenwoodBaud %d\n", s.kenwoodBaud);
  return out + buf;
}

bool SaveRadioSettings(const RadioSettings& s) { return saveSetFile(RADIOS_FILE, RadioSettingsText(s)); }
