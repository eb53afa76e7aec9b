// The Hamlib network server: programs on the LAN (loggers, digital-mode
// programs) reach the station through the rigctld protocol that Hamlib's
// "NET rigctl" model speaks, asking the controller rather than the
// transceiver for the frequency, the amplifier's readings and, on the FT-817
// route, keying. One thread, `Rigctl`; the command parser and the answers are
// plain functions so that they can be tested and fuzzed without a socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/hamlib.h"
#include "trx/ft817.h"

struct Works;

extern std::thread thrRigctl;
// '1' once a valid configuration asks for the server (set by RigctlConfigure).
extern std::atomic<char> rigctlEnable;
// Takes the configuration the next Rigctl thread serves. Port 0 (tests)
// listens on a free port; RigctlListenPort tells which.
void RigctlConfigure(const HamlibConfig& cfg);
// Reads HAMLIB_FILE and configures the server from it.
void RigctlReadConfig();
// Thread entry: serves clients while `running` is non-zero.
void Rigctl(Works* works);
// The port listened on, 0 while the server is not listening.
int RigctlListenPort();
// Clients connected now (diagnostics and tests).
int RigctlClientCount();

// ---- protocol, without the socket ----

constexpr size_t RIGCTL_MAX_LINE = 256;
constexpr int RIGCTL_MAX_ARGS = 4;

// One command line.
struct RigctlCmd {
  int id = -1;       // row of the command table, -1 unknown
  char sep = 0;      // 0: plain answers; else the extended form's separator
  std::string name;  // the command's long name ("get_freq"), or what was written
  std::vector<std::string> args;
};
// False for a line with nothing to do (empty or blank).
bool ParseRigctlLine(const std::string& line, RigctlCmd* cmd);

// What the server sees of the station when it answers one command.
struct RigctlView {
  int route = 0;  // the bank's interface: 0 Generic, 1 ext-IO (the maker's transceiver), 2 FT-817
  int64_t freqHz = 0;
  int vfo = 0;         // ext-IO: 0 VFO A, 1 VFO B, 2 memory; VFO A elsewhere
  int ft817Mode = -1;  // FT-817: mode byte of the last answer, -1 none yet
  int extioTx = 0;     // ext-IO: the transceiver transmits
  float swr = 0;       // as the panel shows it
  float fwdW = 0;
  float maxW = 60;  // the amplifier model's rated output
  float tempC = 0;  // the hotter of the amplifier's two sensors
  bool pttAllowed = false;
  const char* keyRefusal = nullptr;                  // why keying is refused now; nullptr: it may key
  const char* tuneRefusal = nullptr;                 // why a frequency change is refused now
  std::vector<std::pair<uint32_t, uint32_t>> bands;  // the filter table's ranges
};

// What to do for one command: the whole answer, or an FT-817 job whose
// result RigctlJobAnswer turns into the answer.
struct RigctlStep {
  std::string text;
  std::shared_ptr<Ft817Job> job;
  int keying = 0;  // T: 1 keys, -1 unkeys, 0 neither
  // F on the CI-V and Kenwood routes: the frequency to hand to the route's
  // thread (its request, which it interleaves with its polls); text is the
  // answer once the request is taken.
  int32_t setHz = 0;
  bool quit = false;
};
RigctlStep RigctlExecute(const RigctlView& view, const RigctlCmd& cmd);
// The answer to a command whose job ended (state 1) or failed (else).
std::string RigctlJobAnswer(const RigctlCmd& cmd, const Ft817Job& job);
// The answer for a command whose job never ended in time, or was refused.
std::string RigctlErrorAnswer(const RigctlCmd& cmd, int hamlibError);

// Hamlib's error numbers (hamlib/rig.h), answered as "RPRT -n".
constexpr int RIG_OK = 0;
constexpr int RIG_EINVAL = 1;
constexpr int RIG_ETIMEOUT = 5;
constexpr int RIG_EIO = 6;
constexpr int RIG_ERJCTED = 9;
constexpr int RIG_ENAVAIL = 11;
