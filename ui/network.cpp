// Network settings and the network-information check. The address globals are
// filled at start-up and edited by the menu (GPIO thread); the information
// thread writes lanText and lanState while the monitor loop draws them.
#include "ui/network.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config/persist.h"
#include "platform/platform.h"
#include "state/hooks.h"
#include "state/works.h"

char IP[32], NetMask[32], Gateway[32], DNS[32];
uint8_t IP_v[4], NetMask_v[4], Gateway_v[4], DNS_v[4];
uint8_t Gateway_none, DNS_none;
uint8_t* LAN_vect = IP_v;
int LAN_idx = 3;

std::mutex& lanMutex() {
  static std::mutex m;
  return m;
}

namespace {
const char INTERFACES[] = "/etc/network/interfaces";

// The first token of a line (after leading blanks) and its value: the rest
// after the token and one blank, less its last character (the line end).
bool keywordValue(const char* line, const char* kw, char* out) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  size_t k = std::strlen(kw);
  if (std::strncmp(p, kw, k) != 0 || p[k] != ' ') return false;
  const char* v = p + k + 1;
  size_t n = std::strlen(v);
  // Only the line end goes: a last line without one keeps its last character.
  while (n > 0 && (v[n - 1] == '\n' || v[n - 1] == '\r')) --n;
  if (n == 0) return false;
  if (n > 31) n = 31;
  std::memcpy(out, v, n);
  out[n] = '\0';
  return true;
}
}  // namespace

void SplitAddr(const char* text, uint8_t* octets) {
  const char* p = text;
  for (int i = 0; i < 4 && p; ++i) {
    octets[i] = static_cast<uint8_t>(std::atoi(p));
    p = std::strchr(p, '.');
    if (p) ++p;
  }
}

void SplitAddrInv(char* text, const uint8_t* o) { std::snprintf(text, 32, "%i.%i.%i.%i", o[0], o[1], o[2], o[3]); }

int ModifyIP(int code, int cursor, uint8_t* o) {
  if (cursor < 0 || cursor > 3) return cursor;
  switch (code) {
    case 1:
      o[cursor] = static_cast<uint8_t>(o[cursor] - 1);
      break;
    case 2:
      o[cursor] = static_cast<uint8_t>(o[cursor] + 1);
      break;
    case 3:
      return cursor - 1 < 0 ? 3 : cursor - 1;
    case 4:
      return cursor + 1 > 3 ? 0 : cursor + 1;
    default:
      break;
  }
  return cursor;
}

int ReadLanParam() {
  DNS[0] = '\0';
  Gateway[0] = '\0';
  FILE* f = std::fopen(sysPath(INTERFACES).c_str(), "r");
  if (!f) {
    diag("Error opening network connection configuration file. CODE: %d\n", errno);
    return -1;
  }
  IP[0] = NetMask[0] = '\0';
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    if (keywordValue(line, "address", IP)) diag("ip: %s\n", IP);
    if (keywordValue(line, "netmask", NetMask)) diag("NetMask: %s\n", NetMask);
    keywordValue(line, "gateway", Gateway);
    keywordValue(line, "nameserver", DNS);
  }
  SplitAddr(IP, IP_v);
  SplitAddr(NetMask, NetMask_v);
  if (Gateway[0] != '\0') {
    SplitAddr(Gateway, Gateway_v);
    Gateway_none = 0;
    diag("gateway: %s\n", Gateway);
  } else {
    Gateway_none = 1;
  }
  if (DNS[0] != '\0') {
    SplitAddr(DNS, DNS_v);
    DNS_none = 0;
    diag("DNS: %s\n", DNS);
  } else {
    DNS_none = 1;
  }
  std::fclose(f);
  diag("ReadLanParam DNS_none=%d Gateway_none=%d\n", DNS_none, Gateway_none);
  return 0;
}

int SaveLanParam(Works* w) {
  if (runCmd(Cmd::RemountRootRwLan) != 0) {
    logErr("can't mount rw / %d", errno);
    diag("can't mount rw / %d", errno);
    return -1;
  }
  const std::string path = sysPath(INTERFACES);
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    diag("Error opening network connection configuration file. CODE: %d\n", errno);
    if (runCmd(Cmd::RemountRootRo) != 0) logErr("can't mount ro / %d", errno);
    return -1;
  }
  // Lines are kept whole, however many there are, so a save never drops the
  // end of a longer file.
  std::vector<std::string> lines;
  char buf[128];
  std::string cur;
  while (std::fgets(buf, sizeof buf, f)) {
    cur += buf;
    if (!cur.empty() && cur.back() == '\n') {
      lines.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  std::fclose(f);

  std::string out;
  char rep[64];
  std::unique_lock<std::mutex> lan(lanMutex());
  for (const std::string& l : lines) {
    if (l.rfind("address", 0) == 0) {
      std::snprintf(rep, sizeof rep, "address %d.%d.%d.%d\n", IP_v[0], IP_v[1], IP_v[2], IP_v[3]);
      out += rep;
      diag("--->new ip: %s \n", rep);
    } else if (l.rfind("netmask", 0) == 0) {
      std::snprintf(rep, sizeof rep, "netmask %d.%d.%d.%d\n", NetMask_v[0], NetMask_v[1], NetMask_v[2], NetMask_v[3]);
      out += rep;
    } else if (l.rfind("gateway", 0) == 0) {
      if (Gateway_none)
        std::snprintf(rep, sizeof rep, "gateway \n");
      else
        std::snprintf(rep, sizeof rep, "gateway %d.%d.%d.%d\n", Gateway_v[0], Gateway_v[1], Gateway_v[2], Gateway_v[3]);
      out += rep;
    } else if (l.rfind("nameserver", 0) == 0) {
      if (DNS_none)
        std::snprintf(rep, sizeof rep, "nameserver \n");
      else
        std::snprintf(rep, sizeof rep, "nameserver %d.%d.%d.%d\n", DNS_v[0], DNS_v[1], DNS_v[2], DNS_v[3]);
      out += rep;
    } else {
      out += l;
    }
  }
  lan.unlock();
  const bool written = atomicWriteFile(path, out);
  const int writeErr = errno;
  // The root file system goes back to read-only whatever the write did.
  if (runCmd(Cmd::RemountRootRo) != 0) logErr("can't mount ro / %d", errno);
  if (!written) {
    diag("Error opening network connection configuration file. CODE: %d\n", writeErr);
    return -1;
  }
  int st = runCmd(Cmd::NetworkRestart);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (w->lanInfoBusy.load() == 0) upHooks.StartThreadLANinfo(w);
  return st;
}

void ParseLanVersionLine(Works* w, const char* first) {
  auto num = [](const char* s, size_t from, size_t n) {
    char b[8] = {};
    for (size_t i = 0; i < n && s[from + i]; ++i) b[i] = s[from + i];
    return std::atoi(b);
  };
  size_t len = std::strlen(first);
  if (len < 6) return;
  int offMajor = num(first, 0, 2);
  if (offMajor == 10) offMajor = 1;
  int offMinor = num(first, 3, 3);
  size_t p = 6;
  while (p < 32 && p < len && first[p] == ' ') ++p;
  int reqMajor = p < len ? num(first, p, 3) : 0;
  int reqMinor = p + 4 < len ? num(first, p + 4, 3) : 0;
  w->requiredFwMajor = reqMajor;
  w->requiredFwMinor = reqMinor;
  int curMajor = num(w->version, 0, 2);
  int curMinor = num(w->version, 3, 3);
  std::string fw = w->ampFwVersion.get();
  int fwMajor = num(fw.c_str(), 0, 3);
  int fwMinor = fw.size() > 4 ? num(fw.c_str(), 4, 3) : 0;
  bool newer = offMajor > curMajor || (offMajor == curMajor && offMinor > curMinor);
  if (!newer) return;
  bool fwOlder = fwMajor < reqMajor || (fwMajor == reqMajor && fwMinor < reqMinor);
  w->lanState = fwOlder ? 2 : 1;
}

void ReadLANconnection(Works* w) {
  w->lanState = 0;
  w->lanText.set("No Conn");
  bool ok = false;
  std::string out = readCmd(Cmd::MyQarn, &ok);
  if (!ok) {
    logErr("cannot start my_qarn");
    upHooks.requestStopWithStatus(1);
    return;
  }
  // Pieces of at most 31 characters, one line each.
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < out.size()) {
    size_t nl = out.find('\n', i);
    size_t end = nl == std::string::npos ? out.size() : nl + 1;
    size_t n = end - i > 31 ? 31 : end - i;
    pieces.push_back(out.substr(i, n));
    i += n;
  }
  if (pieces.empty()) return;
  std::string text = pieces.back();
  // Any status but one starting with "No" (such as "No Conn") lets the offer
  // be read; "Online" must not hide a new version.
  if (text.rfind("No", 0) != 0) ParseLanVersionLine(w, pieces.front().c_str());
  for (char& c : text)
    if (c == '\n' || c == '\t') c = '\0';
  w->lanText.set(text.c_str());
}

void LANInfoThread(Works* w) {
  w->lanInfoBusy = 1;
  ReadLANconnection(w);
  w->lanInfoTime = static_cast<int64_t>(time(nullptr));
  w->lanInfoBusy = 0;
}
