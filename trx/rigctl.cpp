// The Hamlib network server (rigctld protocol), thread `Rigctl`. One
// non-blocking loop serves up to RIGCTL_CLIENTS connections, each client's
// lines answered in order; commands that need the FT-817 wait for their job
// without holding up the other clients. A client is bounded in everything it
// can hold: its slot, its line, its unread answers and its idle time. What
// it asks for is read from the state record and the route of the present
// bank; keying goes through the FT-817 follower, and never while the
// amplifier is protecting, tuning or changing band.
#include "trx/rigctl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/platform.h"
#include "state/alarms.h"
#include "state/works.h"
#include "trx/civ.h"
#include "trx/kenwood.h"

std::thread thrRigctl;
std::atomic<char> rigctlEnable{'0'};

namespace {
// ---- limits: what one client can hold ----
constexpr int RIGCTL_CLIENTS = 8;
constexpr size_t kMaxBacklog = 64 * 1024;  // unread answers before the client is dropped
constexpr size_t kMaxPending = 4 * 1024;   // lines read ahead while a command waits
constexpr int64_t kIdleMs = 300 * 1000;    // silence before the connection is closed
constexpr int64_t kJobWaitMs = 10 * 1000;  // an FT-817 job that takes longer has failed
constexpr int kLinesPerPass = 32;          // fairness between clients
constexpr size_t kRefusedLogged = 256;     // refused addresses remembered for the log

std::mutex gCfgMutex;
HamlibConfig gCfg;
std::atomic<int> gListenPort{0};
std::atomic<int> gClientCount{0};

// ---- the command table ----
enum CmdId {
  C_GET_FREQ,
  C_SET_FREQ,
  C_GET_MODE,
  C_SET_MODE,
  C_GET_VFO,
  C_SET_VFO,
  C_GET_PTT,
  C_SET_PTT,
  C_GET_SPLIT,
  C_SET_SPLIT,
  C_GET_LEVEL,
  C_SET_LEVEL,
  C_GET_FUNC,
  C_SET_FUNC,
  C_GET_POWERSTAT,
  C_SET_POWERSTAT,
  C_CHK_VFO,
  C_DUMP_STATE,
  C_GET_INFO,
  C_GET_LOCK,
  C_QUIT,
  C_QUIT2,
};

struct CmdRow {
  char letter;       // 0: long name only
  const char* name;  // the long name, also the extended form's header
  int minArgs, maxArgs;
  bool set;  // a set answers "RPRT 0" on success, a get its values
};
// One row per command, in CmdId order.
const CmdRow kCmds[] = {
    {'f', "get_freq", 0, 0, false},     {'F', "set_freq", 1, 1, true},     {'m', "get_mode", 0, 0, false},
    {'M', "set_mode", 1, 2, true},      {'v', "get_vfo", 0, 0, false},     {'V', "set_vfo", 1, 1, true},
    {'t', "get_ptt", 0, 0, false},      {'T', "set_ptt", 1, 1, true},      {'s', "get_split_vfo", 0, 0, false},
    {'S', "set_split_vfo", 2, 2, true}, {'l', "get_level", 1, 1, false},   {'L', "set_level", 2, 2, true},
    {'u', "get_func", 1, 1, false},     {'U', "set_func", 2, 2, true},     {0, "get_powerstat", 0, 0, false},
    {0, "set_powerstat", 1, 1, true},   {0, "chk_vfo", 0, 0, false},       {0, "dump_state", 0, 0, false},
    {'_', "get_info", 0, 0, false},     {0, "get_lock_mode", 0, 0, false}, {'q', "quit", 0, 0, true},
    {'Q', "quit", 0, 0, true},
};
constexpr int kCmdCount = static_cast<int>(sizeof kCmds / sizeof kCmds[0]);

// The levels that exist, from the amplifier's readings (hamlib/rig.h bits).
constexpr uint64_t LVL_SWR = uint64_t{1} << 28;
constexpr uint64_t LVL_RFPOWER_METER = uint64_t{1} << 32;
constexpr uint64_t LVL_RFPOWER_METER_WATTS = uint64_t{1} << 39;
constexpr uint64_t LVL_TEMP_METER = uint64_t{1} << 48;
const char kLevelNames[] = "SWR RFPOWER_METER RFPOWER_METER_WATTS TEMP_METER";

// FT-817 mode bytes and Hamlib's names and mode bits.
struct ModeRow {
  uint8_t ft817;
  const char* name;
  uint64_t bit;
};
const ModeRow kModes[] = {{0x00, "LSB", 1u << 3}, {0x01, "USB", 1u << 2},  {0x02, "CW", 1u << 1},
                          {0x03, "CWR", 1u << 7}, {0x04, "AM", 1u << 0},   {0x06, "WFM", 1u << 6},
                          {0x08, "FM", 1u << 5},  {0x0A, "RTTY", 1u << 4}, {0x0C, "PKTFM", 1u << 12}};
constexpr uint64_t kFt817Modes = 0x10FF;
// The other routes do not report a mode: any may be in use.
constexpr uint64_t kAnyMode = 0x1FF;

const char* const kVfoNames[] = {"VFOA", "VFOB", "MEM"};
// Hamlib's VFO bits for the routes: A; A and B; A, B and memory.
constexpr uint32_t kVfoA = 1, kVfoAB = 3, kVfoABMem = 3 | (1u << 28);

bool printable(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
  return true;
}

// Builds one answer in the plain or the extended form.
class Answer {
 public:
  explicit Answer(const RigctlCmd& c) : c_(c) {}
  Answer& value(const char* label, const std::string& v) {
    vals_.emplace_back(label, v);
    return *this;
  }
  std::string done(int err) const {
    const bool set = c_.id >= 0 && kCmds[c_.id].set;
    std::string s;
    if (c_.sep) {
      s = c_.name + ":";
      for (const std::string& a : c_.args) s += " " + a;
      s += c_.sep;
      if (err == 0)
        for (const auto& [label, v] : vals_) s += (*label ? std::string(label) + ": " : std::string()) + v + c_.sep;
      return s + "RPRT " + std::to_string(-err) + "\n";
    }
    if (err != 0 || set) return "RPRT " + std::to_string(-err) + "\n";
    for (const auto& v : vals_) s += v.second + "\n";
    return s;
  }

 private:
  const RigctlCmd& c_;
  std::vector<std::pair<const char*, std::string>> vals_;
};

std::string fmtFloat(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%f", v);
  return b;
}

bool parseInt(const std::string& s, long lo, long hi, long* out) {
  if (s.empty() || s.size() > 12) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Every VFO name Hamlib knows: a valid name this route cannot select is "not
// available", anything else an invalid parameter.
bool hamlibVfoName(const std::string& n) {
  static const char* const kNames[] = {"VFOA", "VFOB", "VFOC",  "MEM",   "Main", "Sub",  "currVFO", "VFO",
                                       "TX",   "RX",   "MainA", "MainB", "SubA", "SubB", "MainC",   "SubC"};
  for (const char* k : kNames)
    if (n == k) return true;
  return false;
}

std::string dumpState(const RigctlView& v) {
  const uint64_t modes = v.route == 2 ? kFt817Modes : kAnyMode;
  const uint32_t vfos = v.route == 2 ? kVfoAB : v.route == 1 ? kVfoABMem : kVfoA;
  const bool canKey = v.route == 2 && v.pttAllowed;
  char line[160];
  std::string s = "1\n2\n0\n";
  for (const auto& [lo, hi] : v.bands) {
    std::snprintf(line, sizeof line, "%u.000000 %u.000000 0x%llx -1 -1 0x%x 0x0\n", lo, hi,
                  static_cast<unsigned long long>(modes), vfos);
    s += line;
  }
  s += "0 0 0 0 0 0 0\n";
  s += "0 0 0 0 0 0 0\n";
  std::snprintf(line, sizeof line, "0x%llx %d\n0 0\n", static_cast<unsigned long long>(modes), v.route == 2 ? 10 : 1);
  s += line;
  s += "0 0\n0\n0\n0\n0\n\n\n";
  std::snprintf(
      line, sizeof line, "0x0\n0x0\n0x%llx\n0x0\n0x0\n0x0\n",
      static_cast<unsigned long long>(LVL_SWR | LVL_RFPOWER_METER | LVL_RFPOWER_METER_WATTS | LVL_TEMP_METER));
  s += line;
  s += "vfo_ops=0x0\n";
  s += std::string("ptt_type=") + (canKey ? "0x1" : "0x0") + "\n";
  s += "targetable_vfo=0x0\nhas_set_vfo=0\nhas_get_vfo=1\n";
  s += std::string("has_set_freq=") + (v.route >= 2 && v.route <= 4 ? "1" : "0") + "\n";
  s += "has_get_freq=1\nhas_set_conf=0\nhas_get_conf=0\nhas_power2mW=0\nhas_mW2power=0\n";
  s += "rig_model=2\nrigctld_version=ZemLum " + std::string(ZEM_VERSION) + " (rigctld protocol)\ndone\n";
  return s;
}

std::shared_ptr<Ft817Job> job(uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t op, int64_t expireAfterMs) {
  auto j = std::make_shared<Ft817Job>();
  const uint8_t c[5] = {p0, p1, p2, p3, op};
  std::memcpy(j->cmd, c, 5);
  j->answerLen = 1;
  j->expireMs = expireAfterMs > 0 ? monoMs() + expireAfterMs : 0;
  return j;
}

uint8_t bcd(uint32_t two) { return static_cast<uint8_t>(((two / 10) << 4) | (two % 10)); }

RigctlStep level(const RigctlView& v, const RigctlCmd& c) {
  RigctlStep st;
  Answer a(c);
  const std::string& n = c.args[0];
  double x = 0;
  if (n == "?") {
    st.text = a.value("", kLevelNames).done(RIG_OK);
    return st;
  }
  if (n == "SWR") {
    x = std::clamp(v.swr, 0.0f, 100.0f);
  } else if (n == "RFPOWER_METER_WATTS") {
    x = std::max(v.fwdW, 0.0f);
  } else if (n == "RFPOWER_METER") {
    x = v.maxW > 0 ? std::clamp(v.fwdW / v.maxW, 0.0f, 1.0f) : 0.0;
  } else if (n == "TEMP_METER") {
    x = v.tempC;
  } else {
    // A level name this station has no reading for, or not a level name.
    const bool name = n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789") == std::string::npos;
    st.text = a.done(name ? RIG_ENAVAIL : RIG_EINVAL);
    return st;
  }
  st.text = a.value("", fmtFloat(x)).done(RIG_OK);
  return st;
}

RigctlStep setFreq(const RigctlView& v, const RigctlCmd& c) {
  RigctlStep st;
  Answer a(c);
  if (v.route < 2 || v.route > 4) return st.text = a.done(RIG_ENAVAIL), st;
  char* end = nullptr;
  const double hz = std::strtod(c.args[0].c_str(), &end);
  // The FT-817's eight BCD digits count 10 Hz steps; the CI-V and Kenwood
  // routes take whole hertz up to the same bound.
  if (end == c.args[0].c_str() || *end != '\0' || !std::isfinite(hz) || hz < 1 || hz > 999999990.0)
    return st.text = a.done(RIG_EINVAL), st;
  if (v.tuneRefusal) return st.text = a.done(RIG_ERJCTED), st;
  if (v.route != 2) {
    st.setHz = static_cast<int32_t>(std::lround(hz));
    st.text = a.done(RIG_OK);
    return st;
  }
  const uint32_t d = static_cast<uint32_t>(std::lround(hz / 10.0));
  st.job = job(bcd(d / 1000000 % 100), bcd(d / 10000 % 100), bcd(d / 100 % 100), bcd(d % 100), 0x01, 2000);
  st.job->afterPoll = true;
  return st;
}

RigctlStep setMode(const RigctlView& v, const RigctlCmd& c) {
  RigctlStep st;
  Answer a(c);
  const ModeRow* m = nullptr;
  for (const ModeRow& r : kModes)
    if (c.args[0] == r.name) m = &r;
  long width = 0;
  const bool widthOk = c.args.size() < 2 || parseInt(c.args[1], -1, 1000000, &width);
  if (!widthOk) return st.text = a.done(RIG_EINVAL), st;
  if (v.route != 2) return st.text = a.done(RIG_ENAVAIL), st;
  if (!m) return st.text = a.done(RIG_EINVAL), st;
  st.job = job(m->ft817, 0, 0, 0, 0x07, 2000);
  return st;
}

RigctlStep setPtt(const RigctlView& v, const RigctlCmd& c) {
  RigctlStep st;
  Answer a(c);
  long on = 0;
  // 1 PTT, 2 PTT from the microphone, 3 PTT for data: all key the radio.
  if (!parseInt(c.args[0], 0, 3, &on)) return st.text = a.done(RIG_EINVAL), st;
  if (v.route != 2 || !v.pttAllowed) return st.text = a.done(RIG_ENAVAIL), st;
  if (on && v.keyRefusal) return st.text = a.done(RIG_ERJCTED), st;
  // Keying is stale after a second; releasing is always sent.
  st.job = job(0, 0, 0, 0, on ? 0x08 : 0x88, on ? 1000 : 0);
  st.keying = on ? 1 : -1;
  return st;
}
}  // namespace

bool ParseRigctlLine(const std::string& raw, RigctlCmd* cmd) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> tok;
  size_t i = 0;
  while (i < line.size() && tok.size() <= RIGCTL_MAX_ARGS + 1) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) tok.push_back(line.substr(i, j - i));
    i = j;
  }
  *cmd = RigctlCmd();
  if (tok.empty()) return false;
  std::string t = tok[0];
  if (std::strchr("+;|,", t[0])) {
    cmd->sep = t[0] == '+' ? '\n' : t[0];
    t.erase(0, 1);
  }
  cmd->name = t;
  // Bytes outside printable ASCII never make a command (and are never echoed).
  if (!printable(line)) {
    cmd->name.clear();
    return true;
  }
  for (int k = 0; k < kCmdCount && !t.empty(); k++) {
    const bool hit = t[0] == '\\' ? t.compare(1, std::string::npos, kCmds[k].name) == 0
                                  : (t.size() == 1 && t[0] == kCmds[k].letter && kCmds[k].letter != 0);
    if (hit) {
      cmd->id = k;
      cmd->name = kCmds[k].name;
      break;
    }
  }
  cmd->args.assign(tok.begin() + 1, tok.end());
  return true;
}

std::string RigctlErrorAnswer(const RigctlCmd& c, int err) { return Answer(c).done(err); }

RigctlStep RigctlExecute(const RigctlView& v, const RigctlCmd& c) {
  RigctlStep st;
  Answer a(c);
  if (c.id < 0) {
    st.text = "RPRT -" + std::to_string(RIG_EINVAL) + "\n";
    return st;
  }
  const CmdRow& row = kCmds[c.id];
  if (static_cast<int>(c.args.size()) < row.minArgs || static_cast<int>(c.args.size()) > row.maxArgs) {
    st.text = a.done(RIG_EINVAL);
    return st;
  }
  const std::string vfo = kVfoNames[std::clamp(v.vfo, 0, 2)];
  switch (c.id) {
    case C_GET_FREQ:
      // Nothing read from the FT-817 yet: say so rather than answer 0 Hz.
      if (v.route >= 2 && v.freqHz <= 0) return st.text = a.done(RIG_ETIMEOUT), st;
      st.text = a.value("Frequency", std::to_string(v.freqHz)).done(RIG_OK);
      return st;
    case C_SET_FREQ:
      return setFreq(v, c);
    case C_GET_MODE:
      if (v.route != 2) return st.text = a.done(RIG_ENAVAIL), st;
      for (const ModeRow& m : kModes)
        if (v.ft817Mode == m.ft817) return st.text = a.value("Mode", m.name).value("Passband", "0").done(RIG_OK), st;
      st.text = a.done(v.ft817Mode < 0 ? RIG_ETIMEOUT : RIG_ENAVAIL);
      return st;
    case C_SET_MODE:
      return setMode(v, c);
    case C_GET_VFO:
      st.text = a.value("VFO", vfo).done(RIG_OK);
      return st;
    case C_SET_VFO:
      if (!hamlibVfoName(c.args[0])) return st.text = a.done(RIG_EINVAL), st;
      // The shown VFO is the transceiver's choice: only "stay" is possible.
      st.text = a.done(c.args[0] == vfo || c.args[0] == "currVFO" || c.args[0] == "VFO" ? RIG_OK : RIG_ENAVAIL);
      return st;
    case C_GET_PTT:
      if (v.route == 1) return st.text = a.value("PTT", v.extioTx ? "1" : "0").done(RIG_OK), st;
      if (v.route != 2) return st.text = a.done(RIG_ENAVAIL), st;
      st.job = job(0, 0, 0, 0, 0xF7, 2000);
      return st;
    case C_SET_PTT:
      return setPtt(v, c);
    case C_GET_SPLIT:
      st.text = a.value("Split", "0").value("TX VFO", vfo).done(RIG_OK);
      return st;
    case C_SET_SPLIT: {
      // Split off is what every route has; turning it on none can.
      long on = 0;
      if (!parseInt(c.args[0], 0, 1, &on) || !hamlibVfoName(c.args[1])) return st.text = a.done(RIG_EINVAL), st;
      st.text = a.done(on ? RIG_ENAVAIL : RIG_OK);
      return st;
    }
    case C_GET_LEVEL:
      return level(v, c);
    case C_GET_POWERSTAT:
      st.text = a.value("Power Status", "1").done(RIG_OK);
      return st;
    case C_CHK_VFO:
      st.text = c.sep ? "ChkVFO: 0\n" : "0\n";
      return st;
    case C_DUMP_STATE:
      st.text = dumpState(v);
      return st;
    case C_GET_INFO: {
      static const char* const kRoutes[] = {"Generic", "ext-IO", "FT-817", "CI-V", "Kenwood"};
      st.text =
          a.value("Info", std::string("ZemLum amplifier controller, ") + kRoutes[std::clamp(v.route, 0, 4)] + " route")
              .done(RIG_OK);
      return st;
    }
    case C_GET_LOCK:
      // The front panel has no lock a client could see or change.
      st.text = a.value("Locked", "0").done(RIG_OK);
      return st;
    case C_QUIT:
    case C_QUIT2:
      st.text = "RPRT 0\n";
      st.quit = true;
      return st;
    default:  // set_level, get_func, set_func, set_powerstat
      st.text = a.done(RIG_ENAVAIL);
      return st;
  }
}

std::string RigctlJobAnswer(const RigctlCmd& c, const Ft817Job& j) {
  Answer a(c);
  if (j.state.load() != 1) return a.done(RIG_ETIMEOUT);
  switch (c.id) {
    case C_GET_PTT:
      // The TX status byte has bit 7 clear while the radio transmits.
      return a.value("PTT", (j.answer[0] & 0x80) == 0 ? "1" : "0").done(RIG_OK);
    case C_SET_PTT:
      // 0xF0: the radio already was in the state asked for.
      return a.done(j.answer[0] == 0x00 || j.answer[0] == 0xF0 ? RIG_OK : RIG_ERJCTED);
    default:
      return a.done(j.answer[0] == 0x00 ? RIG_OK : RIG_ERJCTED);
  }
}

// ---------------------------------------------------------------------------
// The server.

void RigctlConfigure(const HamlibConfig& cfg) {
  std::lock_guard<std::mutex> l(gCfgMutex);
  gCfg = cfg;
  rigctlEnable = cfg.enabled ? '1' : '0';
}

void RigctlReadConfig() { RigctlConfigure(ReadHamlibFile()); }

int RigctlListenPort() { return gListenPort.load(); }
int RigctlClientCount() { return gClientCount.load(); }

namespace {
struct Client {
  int fd = -1;
  uint32_t addr = 0;
  std::string peer;
  std::string in;           // bytes read, not yet a whole line
  std::string out;          // answers not yet written
  size_t lineLen = 0;       // bytes of the line being read
  bool discarding = false;  // inside an over-long line
  bool quitting = false;    // close once the answers are out
  bool eof = false;         // the client sent all it will: answer it, then close
  int64_t lastInputMs = 0;
  // The command waiting for its FT-817 job.
  RigctlCmd waitCmd;
  std::shared_ptr<Ft817Job> waitJob;
  int waitKeying = 0;
  int64_t waitSinceMs = 0;
};

struct Server {
  Works* w = nullptr;
  HamlibConfig cfg;
  int listenFd = -1;
  std::vector<Client> clients;
  std::set<uint32_t> refusedLogged;
  bool refusedOverflowLogged = false;
  int64_t fullLoggedMs = -1000000;
  // The client that keyed the radio (its descriptor), -1 when none.
  int pttHolder = -1;
  std::vector<std::pair<uint32_t, uint32_t>> bands;
  int64_t refusalLoggedMs = -1000000;
  // Client events logged in the present minute: a client that connects,
  // misbehaves and comes back must not fill the log.
  int64_t logWindowMs = -1000000;
  int logCount = 0;
};

constexpr int kLogPerMinute = 20;

bool logAllowed(Server& s) {
  const int64_t now = monoMs();
  if (now - s.logWindowMs > 60000) {
    s.logWindowMs = now;
    s.logCount = 0;
  }
  return s.logCount++ < kLogPerMinute;
}

std::string addrText(uint32_t a) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}

// Why keying the transmitter through the amplifier is refused now.
const char* keyRefusal(Works* w) {
  if (w->alarmCtl.load() & (ALARM_CTL_PROTECT | ALARM_CTL_RESETKEY)) return "a latched alarm";
  if (VerifyError(w)) return "an alarm";
  if (w->tuneState.load() != 0 || w->manualTune.load() != 0 || (w->tuneFlags.load() & 0x1E) != 0) return "a tune";
  if (w->followedBand.load() == -1 || w->freqHz.load() != w->lastFreqHz.load()) return "a band change";
  return nullptr;
}

RigctlView view(Server& s) {
  Works* w = s.w;
  RigctlView v;
  v.route = w->modeWorkIdx.load();
  v.pttAllowed = s.cfg.pttAllowed;
  v.bands = s.bands;
  v.swr = w->swr.load();
  v.fwdW = w->fwdPowerW.load();
  v.maxW = w->powerModel.load() == '1' ? 120.0f : 60.0f;
  v.tempC = std::max(w->temp1C.load(), w->temp2C.load());
  v.keyRefusal = keyRefusal(w);
  // Moving the dial under power would switch the filters while they carry it.
  if ((w->ampStatus1.load() & 0x01) != 0 || s.pttHolder >= 0) v.tuneRefusal = "transmitting";
  if (v.route == 2) {
    v.freqHz = w->catFreqHz.load();
    v.ft817Mode = catModeByte.load();
  } else if (v.route == 3 || v.route == 4) {
    v.freqHz = v.route == 3 ? CivReadFrequency(w) : KenwoodReadFrequency(w);
  } else if (v.route == 1) {
    // The parameter record is the ext-IO link's, under its lock.
    SerParams p;
    {
      std::lock_guard<std::mutex> l(*w->serMut);
      p = *w->serParams;
    }
    v.freqHz = p.freqShown;
    v.vfo = p.memTarget ? 2 : p.vfoBShown ? 1 : 0;
    v.extioTx = p.txOn == 1;
  } else {
    v.freqHz = w->sensorFreqHz.load();
  }
  return v;
}

void releasePtt(Server& s, const char* why) {
  if (s.pttHolder < 0) return;
  s.pttHolder = -1;
  auto j = std::make_shared<Ft817Job>();
  j->cmd[4] = 0x88;
  const bool queued = Ft817Submit(j, true);
  if (logAllowed(s)) logInfo("Hamlib server: PTT released (%s)%s", why, queued ? "" : ", FT-817 link not running");
}

void closeClient(Server& s, size_t i, const char* why) {
  Client& c = s.clients[i];
  if (why && logAllowed(s)) logInfo("Hamlib client %s closed: %s", c.peer.c_str(), why);
  if (s.pttHolder == c.fd) releasePtt(s, "client gone");
  close(c.fd);
  s.clients.erase(s.clients.begin() + static_cast<long>(i));
}

bool openListener(Server& s) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.cfg.port);
  a.sin_addr.s_addr = htonl(s.cfg.listenAddr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    logErr("Hamlib server: cannot listen on %s:%u: %s", addrText(s.cfg.listenAddr).c_str(), s.cfg.port,
           std::strerror(errno));
    close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  s.listenFd = fd;
  gListenPort = ntohs(a.sin_port);
  logInfo("Hamlib server listening on %s:%d", addrText(s.cfg.listenAddr).c_str(), gListenPort.load());
  return true;
}

void serveClient(Server& s, Client& c);
bool readClient(Client& c);
bool writeClient(Client& c);

// With every slot taken, clients that have already hung up (their close
// still waiting to be read) make room before a new client is refused.
void reapGone(Server& s) {
  for (size_t i = s.clients.size(); i-- > 0;) {
    Client& c = s.clients[i];
    pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
    if (!readClient(c)) {
      closeClient(s, i, nullptr);
      continue;
    }
    serveClient(s, c);
    writeClient(c);
    if (!c.waitJob) closeClient(s, i, nullptr);
  }
}

void acceptClients(Server& s) {
  for (int k = 0; k < 16; k++) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = accept4(s.listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const uint32_t addr = ntohl(a.sin_addr.s_addr);
    if (!HamlibClientAllowed(s.cfg, addr)) {
      close(fd);
      // Once per address: a scan must not fill the log.
      if (s.refusedLogged.count(addr) == 0 && s.refusedLogged.size() < kRefusedLogged) {
        s.refusedLogged.insert(addr);
        logInfo("Hamlib server: connection from %s refused (network not allowed)", addrText(addr).c_str());
      } else if (s.refusedLogged.count(addr) == 0 && !s.refusedOverflowLogged) {
        s.refusedOverflowLogged = true;
        logInfo("Hamlib server: more refused addresses, no longer logged");
      }
      continue;
    }
    if (static_cast<int>(s.clients.size()) >= RIGCTL_CLIENTS) reapGone(s);
    if (static_cast<int>(s.clients.size()) >= RIGCTL_CLIENTS) {
      close(fd);
      if (monoMs() - s.fullLoggedMs > 10000) {
        s.fullLoggedMs = monoMs();
        logInfo("Hamlib server: %d clients connected, %s refused", RIGCTL_CLIENTS, addrText(addr).c_str());
      }
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Client c;
    c.fd = fd;
    c.addr = addr;
    c.peer = addrText(addr) + ":" + std::to_string(ntohs(a.sin_port));
    c.lastInputMs = monoMs();
    s.clients.push_back(std::move(c));
  }
}

void queueAnswer(Client& c, const std::string& text) { c.out += text; }

// One command line of a client: answered now, or its job started.
void runLine(Server& s, Client& c, const std::string& line) {
  RigctlCmd cmd;
  if (!ParseRigctlLine(line, &cmd)) return;
  RigctlStep st = RigctlExecute(view(s), cmd);
  if (st.keying == 1 && st.job == nullptr) {
    // Refused: say why in the log, at most every few seconds.
    const RigctlView v = view(s);
    if (v.keyRefusal && monoMs() - s.refusalLoggedMs > 5000) {
      s.refusalLoggedMs = monoMs();
      logInfo("Hamlib client %s: PTT refused during %s", c.peer.c_str(), v.keyRefusal);
    }
  }
  if (st.setHz > 0) {
    const int route = view(s).route;
    const bool taken = route == 3   ? CivRequestFrequency(s.w, st.setHz)
                       : route == 4 ? KenwoodRequestFrequency(s.w, st.setHz)
                                    : false;
    queueAnswer(c, taken ? st.text : RigctlErrorAnswer(cmd, RIG_ENAVAIL));
    return;
  }
  if (st.job) {
    if (!Ft817Submit(st.job, st.keying == -1)) {
      queueAnswer(c, RigctlErrorAnswer(cmd, RIG_EIO));
      return;
    }
    // A keying request counts as held from now: if the answer is lost, a
    // disconnect still releases it.
    if (st.keying == 1) s.pttHolder = c.fd;
    if (st.keying == -1 && s.pttHolder >= 0) s.pttHolder = -1;
    c.waitCmd = cmd;
    c.waitJob = st.job;
    c.waitKeying = st.keying;
    c.waitSinceMs = monoMs();
    return;
  }
  queueAnswer(c, st.text);
  if (st.quit) c.quitting = true;
}

// The answer of a finished job, then the lines that waited behind it.
void serveClient(Server& s, Client& c) {
  if (c.waitJob) {
    if (c.waitJob->state.load() == 0 && monoMs() - c.waitSinceMs < kJobWaitMs) return;
    const bool ok = c.waitJob->state.load() == 1;
    queueAnswer(c, ok ? RigctlJobAnswer(c.waitCmd, *c.waitJob) : RigctlErrorAnswer(c.waitCmd, RIG_ETIMEOUT));
    c.waitJob.reset();
  }
  for (int n = 0; n < kLinesPerPass && !c.waitJob && !c.quitting; n++) {
    const size_t nl = c.in.find('\n');
    if (nl == std::string::npos) return;
    const std::string line = c.in.substr(0, nl);
    c.in.erase(0, nl + 1);
    runLine(s, c, line);
  }
}

// Reads what a client sent. False when the connection failed; an orderly
// end of its input (a program piping its commands in) still gets its answers.
bool readClient(Client& c) {
  if (c.eof) return true;
  char buf[4096];
  const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) {
    c.eof = true;
    return true;
  }
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  c.lastInputMs = monoMs();
  for (ssize_t i = 0; i < n; i++) {
    const char ch = buf[i];
    if (c.discarding) {
      c.discarding = ch != '\n';
      continue;
    }
    if (ch == '\n') {
      c.in += ch;
      c.lineLen = 0;
    } else if (c.lineLen >= RIGCTL_MAX_LINE) {
      // Too long for any command: answered as one invalid line at once, the
      // rest of it dropped as it comes.
      c.in.erase(c.in.size() - c.lineLen);
      c.in += "\x01\n";
      c.lineLen = 0;
      c.discarding = true;
    } else {
      c.in += ch;
      c.lineLen++;
    }
  }
  return true;
}

bool writeClient(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  return true;
}

void serve(Server& s) {
  std::vector<pollfd> fds;
  while (s.w->running.load() != 0) {
    fds.clear();
    fds.push_back({s.listenFd, POLLIN, 0});
    bool busy = false;
    for (Client& c : s.clients) {
      short ev = 0;
      // Read ahead only so far while a command waits: the socket holds the rest.
      if (c.in.size() < kMaxPending && !c.quitting && !c.eof) ev |= POLLIN;
      if (!c.out.empty()) ev |= POLLOUT;
      fds.push_back({c.fd, ev, 0});
      busy |= c.waitJob != nullptr || (!c.waitJob && c.in.find('\n') != std::string::npos);
    }
    // A waiting job is looked at every few milliseconds, the stop flag at
    // least ten times a second.
    poll(fds.data(), fds.size(), busy ? 5 : 100);
    if (fds[0].revents & POLLIN) acceptClients(s);
    const int64_t now = monoMs();
    for (size_t i = s.clients.size(); i-- > 0;) {
      Client& c = s.clients[i];
      // Clients accepted in this pass have no entry yet.
      const short re = i + 1 < fds.size() && fds[i + 1].fd == c.fd ? fds[i + 1].revents : 0;
      if ((re & (POLLIN | POLLHUP | POLLERR)) && !readClient(c)) {
        closeClient(s, i, nullptr);
        continue;
      }
      serveClient(s, c);
      if (!writeClient(c)) {
        closeClient(s, i, nullptr);
        continue;
      }
      if (c.out.size() > kMaxBacklog) {
        closeClient(s, i, "does not read its answers");
        continue;
      }
      const bool linesLeft = !c.quitting && c.in.find('\n') != std::string::npos;
      if ((c.quitting || c.eof) && c.out.empty() && !c.waitJob && !linesLeft) {
        closeClient(s, i, nullptr);
        continue;
      }
      if (now - c.lastInputMs > kIdleMs && !c.waitJob) closeClient(s, i, "idle");
    }
    gClientCount = static_cast<int>(s.clients.size());
    // Keying held while the amplifier starts protecting or tuning ends at once.
    if (s.pttHolder >= 0) {
      if (const char* why = keyRefusal(s.w)) releasePtt(s, why);
    }
  }
}
}  // namespace

void Rigctl(Works* w) {
  Server s;
  s.w = w;
  {
    std::lock_guard<std::mutex> l(gCfgMutex);
    s.cfg = gCfg;
  }
  // The filter table as loaded at start-up: the bands the unit serves.
  for (const FilterRow& r : w->filterTab)
    if (r.enabled && r.fStopHz > r.fStartHz) s.bands.emplace_back(r.fStartHz, r.fStopHz);
  if (!openListener(s)) return;
  serve(s);
  releasePtt(s, "server stopping");
  while (!s.clients.empty()) closeClient(s, s.clients.size() - 1, nullptr);
  gClientCount = 0;
  close(s.listenFd);
  gListenPort = 0;
  logInfo("Hamlib server stopped");
}
