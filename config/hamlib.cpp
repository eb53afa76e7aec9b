// /opt/set/hamlib.txt: "Key: value" lines (Enable, Address, Port, Allow, PTT),
// ";" comments and blank lines. Every key but Allow appears at most once; a
// line that is not understood keeps the server off rather than guessing, as
// it decides who may key the transmitter. Read at start-up by the main thread.
#include "config/hamlib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/persist.h"
#include "platform/platform.h"

const char HAMLIB_FILE[] = "/opt/set/hamlib.txt";

namespace {
// No line of this file is anywhere near this long; longer is damage.
constexpr size_t kMaxLine = 512;

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) b--;
  return s.substr(a, b - a);
}

// Dotted IPv4 with exactly four parts 0-255, digits only.
bool parseIPv4(const std::string& s, uint32_t* out) {
  uint32_t v = 0;
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
    const size_t start = i;
    uint32_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
      n = n * 10 + static_cast<uint32_t>(s[i++] - '0');
    if (i == start || n > 255) return false;
    v = (v << 8) | n;
  }
  if (i != s.size()) return false;
  *out = v;
  return true;
}

bool parseNet(const std::string& s, HamlibNet* net) {
  const size_t slash = s.find('/');
  uint32_t addr = 0;
  if (!parseIPv4(s.substr(0, slash), &addr)) return false;
  int bits = 32;
  if (slash != std::string::npos) {
    const std::string b = s.substr(slash + 1);
    if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos) return false;
    bits = std::atoi(b.c_str());
    if (bits > 32) return false;
  }
  net->mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  net->addr = addr & net->mask;
  return true;
}

std::string ipText(uint32_t a) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}

int maskBits(uint32_t m) {
  int n = 0;
  while (m & 0x80000000u) {
    n++;
    m <<= 1;
  }
  return n;
}

bool parseFlag(const std::string& v, bool* out) {
  if (v != "0" && v != "1") return false;
  *out = v == "1";
  return true;
}

// One "Key: value" line into cfg; the reason when it is not understood.
bool parseLine(const std::string& line, HamlibConfig* cfg, unsigned* seen, std::string* why) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return *why = "not \"Key: value\"", false;
  const std::string key = trim(line.substr(0, colon));
  const std::string value = trim(line.substr(colon + 1));
  static const char* const kKeys[] = {"Enable", "Address", "Port", "Allow", "PTT"};
  int k = -1;
  for (int i = 0; i < 5; i++)
    if (key == kKeys[i]) k = i;
  if (k < 0) return *why = "unknown key \"" + key + "\"", false;
  if (k != 3 && (*seen & (1u << k))) return *why = key + " given twice", false;
  *seen |= 1u << k;
  switch (k) {
    case 0:
      if (!parseFlag(value, &cfg->enabled)) return *why = "Enable is 0 or 1", false;
      return true;
    case 1:
      if (!parseIPv4(value, &cfg->listenAddr)) return *why = "Address is an IPv4 address such as 0.0.0.0", false;
      return true;
    case 2: {
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
        return *why = "Port is 1-65535", false;
      const long p = std::strtol(value.c_str(), nullptr, 10);
      if (p < 1 || p > 65535) return *why = "Port is 1-65535", false;
      cfg->port = static_cast<uint16_t>(p);
      return true;
    }
    case 3: {
      // Networks separated by spaces or commas.
      std::string v = value;
      for (char& c : v)
        if (c == ',' || c == '\t') c = ' ';
      size_t i = 0, taken = 0;
      while (i < v.size()) {
        while (i < v.size() && v[i] == ' ') i++;
        const size_t end = std::min(v.find(' ', i), v.size());
        if (end == i) break;
        HamlibNet net;
        if (!parseNet(v.substr(i, end - i), &net))
          return *why = "\"" + v.substr(i, end - i) + "\" is not a network such as 192.168.1.0/24", false;
        // A handful of networks is all a station has; more is damage.
        if (cfg->allowed.size() >= 32) return *why = "more than 32 networks", false;
        cfg->allowed.push_back(net);
        taken++;
        i = end;
      }
      if (taken == 0) return *why = "Allow needs a network such as 192.168.1.0/24", false;
      return true;
    }
    default:
      if (!parseFlag(value, &cfg->pttAllowed)) return *why = "PTT is 0 or 1", false;
      return true;
  }
}
}  // namespace

bool ParseHamlibConfig(const std::string& text, HamlibConfig* out, int* badLine, std::string* why) {
  HamlibConfig cfg;
  cfg.enabled = true;  // the file's presence asks for the server
  unsigned seen = 0;
  int n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    n++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool ok = true;
    if (line.size() > kMaxLine) {
      *why = "line too long";
      ok = false;
    } else if (line.find('\0') != std::string::npos) {
      *why = "not text";
      ok = false;
    } else {
      const std::string t = trim(line);
      if (!t.empty() && t[0] != ';') ok = parseLine(t, &cfg, &seen, why);
    }
    if (!ok) {
      *badLine = n;
      *out = HamlibConfig();
      return false;
    }
  }
  // Without an Allow line only the unit itself may connect: who may ask for
  // the transmitter is the owner's choice, never a default.
  if (cfg.allowed.empty()) cfg.allowed.push_back({0x7F000000u, 0xFF000000u});
  *out = cfg;
  return true;
}

std::string FormatHamlibConfig(const HamlibConfig& c) {
  std::string s = "; Hamlib NET rigctl server (rigctld protocol) for logging and digital-mode programs\n";
  s += std::string("Enable: ") + (c.enabled ? "1" : "0") + "\n";
  s += "Address: " + ipText(c.listenAddr) + "\n";
  s += "Port: " + std::to_string(c.port) + "\n";
  for (const HamlibNet& n : c.allowed) s += "Allow: " + ipText(n.addr) + "/" + std::to_string(maskBits(n.mask)) + "\n";
  s += std::string("PTT: ") + (c.pttAllowed ? "1" : "0") + "\n";
  return s;
}

HamlibConfig ReadHamlibFile() {
  HamlibConfig cfg;
  FILE* f = std::fopen(sysPath(HAMLIB_FILE).c_str(), "r");
  if (!f) return cfg;
  std::string text;
  char buf[1024];
  // A sane file is a few hundred bytes; a huge one is damage and stays off.
  for (size_t k; (k = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536;) text.append(buf, k);
  std::fclose(f);
  if (text.size() >= 65536) {
    logErr("%s too large, Hamlib server off", HAMLIB_FILE);
    return cfg;
  }
  int line = 0;
  std::string why;
  if (!ParseHamlibConfig(text, &cfg, &line, &why)) {
    logErr("%s line %d: %s, Hamlib server off", HAMLIB_FILE, line, why.c_str());
    return HamlibConfig();
  }
  return cfg;
}

bool SaveHamlibFile(const HamlibConfig& cfg) { return saveSetFile(HAMLIB_FILE, FormatHamlibConfig(cfg)); }

bool HamlibClientAllowed(const HamlibConfig& cfg, uint32_t addr) {
  for (const HamlibNet& n : cfg.allowed)
    if ((addr & n.mask) == n.addr) return true;
  return false;
}
