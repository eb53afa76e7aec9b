// zemsim: the whole unit simulated on a PC. Makes a fresh sandbox root, starts
// the simulated peers and runs the controller (zemlum-sim) on that root until
// Ctrl-C, which goes through the controller's normal shutdown. The amplifier
// micro runs in-process on a pty linked at DIR/dev/ttyAMA0; control lines on
// standard input ("help") change its drive, frequency, antennas and faults.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sandbox.h"
#include "sim/lib/amp_calibration.h"
#include "sim/lib/civ_model.h"
#include "sim/lib/cli.h"
#include "sim/lib/ft817_model.h"
#include "sim/lib/kenwood_model.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "sim/lib/panel_sim.h"
#include "sim/lib/rf_model.h"
#include "sim/lib/trx_extio_model.h"
#include "sim/lib/trx_extio_runner.h"
#include "sim/lib/zem_cat_model.h"
#ifdef ZEM_VIEWER
#include "sim/viewer/server.h"
#endif

namespace {
volatile sig_atomic_t gStop = 0;
pid_t gController = -1;

void onSignal(int sig) {
  gStop = 1;
  if (gController > 0) kill(gController, sig == SIGINT ? SIGINT : SIGTERM);
}

std::string selfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.find_last_of('/'));
}

const char kOptions[] =
    "usage: zemsim [options]\n"
    "The whole unit simulated on a PC: a sandbox root, the simulated peers on\n"
    "pseudo-terminals, the controller (zemlum-sim) on that root and the panel viewer.\n"
    "  --root DIR              sandbox root (kept); default a new /tmp/zemsim.XXXXXX, removed at the end\n"
    "  --keep                  keep the new temporary root at the end\n"
    "  --fast-start            shorten the controller's start-up pauses to a twentieth\n"
    "  --unit-gpio-pacing      the panel keys polled every 2 ms and the supervisor's bit times slept, as on\n"
    "                          the unit (default: the GPIO thread sleeps until a key changes)\n"
    "  --http PORT|off         the panel viewer on 127.0.0.1:PORT (default 0: a free port)\n"
    "  --ws-port PORT          the controller's WebSocket service (zemremote) on PORT, 0 a free one; written\n"
    "                          as TcpPort into DIR/opt/set/setup.txt (default: the root's TcpPort, 6666; on a\n"
    "                          new root a free port when 6666 is taken)\n"
    "  --no-amp                no amplifier micro (another program may play it on DIR/dev/ttyAMA0)\n"
    "  --amp-model 60|120      the amplifier model (default 60)\n"
    "  --amp-freq HZ           frequency at the amplifier's input, 1000000-60000000 (default 7100000)\n"
    "  --amp-drive W           drive power at the input, 0-200 W (default 0)\n"
    "  --amp-ant1|2|3 NAME     antenna load on port 1, 2 or 3 (names: the 'antennas' control line)\n"
    "  --amp-seed N            seed of the fault draws\n"
    "  --amp-faults R,D,T,B[,S]  fractions 0-1 of commands rejected, dropped, truncated, damaged\n"
    "                          (and of micro restarts)\n"
    "  --amp-thermal-speed X   thermal model time factor, 0.01-1000\n"
    "  --amp-cal               write a calibration table for the model when the root has none\n"
    "  --trx extio             the maker's transceiver on DIR/dev/QARNSER; the bank's interface is set to\n"
    "                          ZUZEDE (first line of DIR/opt/set/antenna.txt)\n"
    "  --trx-freq HZ           its starting frequency (default 14070000)\n"
    "  --trx ft817             an FT-817 on DIR/dev/QARN817, bank 0 on the FT-817 interface\n"
    "  --trx civ|kenwood       an IC-705 (CI-V) or a KX3 (Kenwood-style) on DIR/dev/QARN817, bank 0 on\n"
    "                          its interface\n"
    "  --zem-cat               the maker's transceiver CAT port on DIR/dev/QARNCAT0, listed on USB\n"
    "  --zem-usb               the maker's transceiver on USB: its I/Q stream (two tones over noise)\n"
    "                          and its sound card hw:1 (DIR/run/audio-in.raw, DIR/run/audio-out.raw); the client's\n"
    "                          audio is played only with --trx extio too (its frames carry the transceiver's audio "
    "flag)\n"
    "  --hamlib-port N         the Hamlib NET rigctl server on 127.0.0.1:N, PTT allowed\n"
    "                          (writes DIR/opt/set/hamlib.txt)\n";

void help() {
  std::fputs(kOptions, stdout);
  std::fputs(panelsim::supervisorHelp(), stdout);
  std::fputs(
      "  --help                  this text\n\n"
      "Control lines on standard input (also 'help' there):\n",
      stdout);
  std::fputs("quit | exit              end the run, as Ctrl-C does\n", stdout);
  std::fputs(panelsim::panelControlHelp(), stdout);
  trxsim::TrxExtioModel trxForHelp;
  std::fputs(trxsim::trxControl(trxForHelp, "help").c_str(), stdout);
  std::fputs(trxsim::ft817Help().c_str(), stdout);
  std::fputs(trxsim::zemCatHelp().c_str(), stdout);
  std::fputs(
      "drive W | freq HZ | ant PORT NAME | antennas | cases | faults REJECT DROP TRUNC BADCRC [RESTART] |\n"
      "fault BITS | swrfault | restart | busy 0|1 | temp BOARD SINK | ambient C | status   (amplifier micro)\n",
      stdout);
}

int bad(const std::string& why) { return cli::bad("zemsim", why); }

// The controller's WebSocket port as the root's settings file has it (its
// default when the file or the line is missing).
int settingsTcpPort(const std::string& setupPath) {
  std::ifstream f(setupPath);
  int port = 6666;
  for (std::string l; std::getline(f, l);)
    if (l.rfind("TcpPort: ", 0) == 0) port = static_cast<uint16_t>(std::atoi(l.c_str() + 9));
  return port;
}

// Whether a TCP port can be bound on every address, as the controller binds
// it; port 0 asks for a free one, returned in *got.
bool tcpPortFree(int port, int* got) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  socklen_t len = sizeof a;
  if (ok && got) {
    ok = getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    *got = ntohs(a.sin_port);
  }
  close(fd);
  return ok;
}

// Sets TcpPort in the settings file, keeping every other line; a missing
// file gets only this line (the controller takes its defaults for the rest).
bool writeTcpPort(const std::string& setupPath, int port, std::string* error) {
  std::string text;
  bool found = false;
  {
    std::ifstream f(setupPath);
    for (std::string l; std::getline(f, l);) {
      if (l.rfind("TcpPort: ", 0) == 0) {
        l = "TcpPort: " + std::to_string(port);
        found = true;
      }
      text += l + "\n";
    }
  }
  if (!found) text += "TcpPort: " + std::to_string(port) + "\n";
  std::ofstream out(setupPath, std::ios::trunc);
  out << text;
  out.close();
  if (!out) *error = "cannot write " + setupPath;
  return static_cast<bool>(out);
}

bool number(const char* opt, const char* v, double lo, double hi, bool whole, double* out, std::string* why) {
  return cli::number(opt, v, lo, hi, whole, out, why);
}

std::string antennaNames() {
  std::string names;
  for (const rfsim::Antenna& a : rfsim::antennaLibrary()) names += (names.empty() ? "" : ", ") + a.name;
  return names + ", or a tuning case's name (the 'cases' control line lists them)";
}

// Whether the file holds text past its first `from` bytes (a reused root keeps
// an older run's lines).
bool hasText(const std::string& path, const char* text, long from) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  if (from > 0 && std::fseek(f, from, SEEK_SET) != 0) {
    std::fclose(f);
    return false;
  }
  char buf[4096];
  bool found = false;
  std::string carry;
  for (size_t n; !found && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
    carry.append(buf, n);
    found = carry.find(text) != std::string::npos;
    if (carry.size() > 64) carry.erase(0, carry.size() - 64);
  }
  std::fclose(f);
  return found;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Follows a growing log file from a position: whether a text appeared in the
// lines added since the last look.
struct LogFollower {
  std::string path;
  long pos = 0;
  std::string carry;
  bool saw(const char* text) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    bool found = false;
    if (std::fseek(f, pos, SEEK_SET) == 0) {
      char buf[4096];
      for (size_t n; !found && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        pos += static_cast<long>(n);
        carry.append(buf, n);
        found = carry.find(text) != std::string::npos;
        if (carry.size() > 256) carry.erase(0, carry.size() - 256);
      }
    }
    std::fclose(f);
    return found;
  }
};

// Makes the bank's interface ZUZEDE: the first line of an existing band table
// becomes "!Zem"; without a table the controller's default already is.
bool selectExtIoInterface(const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return true;
  std::string text;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  const size_t nl = text.find('\n');
  if (text.compare(0, nl, "!Zem") == 0) return true;
  text.replace(0, nl == std::string::npos ? text.size() : nl, "!Zem");
  f = std::fopen(path.c_str(), "w");
  if (!f || std::fputs(text.c_str(), f) < 0) {
    *error = "cannot write " + path;
    if (f) std::fclose(f);
    return false;
  }
  std::fclose(f);
  return true;
}

bool parseFaults(const char* s, ampsim::FaultRates* f) {
  double v[5] = {0, 0, 0, 0, 0};
  const int n = std::sscanf(s, "%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4]);
  if (n != 4 && n != 5) return false;
  for (double x : v)
    if (x < 0 || x > 1) return false;
  *f = {v[0], v[1], v[2], v[3], v[4]};
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  std::string root;
  bool keep = false;
  bool fast = false;
  bool unitGpio = false;
  bool withAmp = true;
  bool makeCal = false;
  ampsim::MicroConfig amp;
  panelsim::SupervisorOptions sup;
  bool withExtIo = false;  // --trx extio
  uint32_t trxFreq = 14070000;
  bool trxFt817 = false;  // FT-817 at DIR/dev/QARN817, bank 0 on the FT-817 interface
  std::string trxRig;     // "civ" or "kenwood": that radio at DIR/dev/QARN817, bank 0 on its interface
  bool zemCat = false;    // the transceiver's CAT port at DIR/dev/QARNCAT0, listed on USB
  int httpPort = 0;       // the viewer's port: 0 a free one, -1 none
  int wsPort = -1;        // --ws-port: -1 the root's own, 0 a free one
  bool zemUsb = false;    // the transceiver's USB I/Q stream and its sound card
  int hamlibPort = 0;     // the Hamlib server's port, 0 none
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    std::string why;
    double x = 0;
    const int supTaken = panelsim::parseSupervisorOption(a, v, &sup, &why);
    if (supTaken < 0) return bad(why);
    if (supTaken > 0) {
      ++i;
      continue;
    }
    if (a == "--help" || a == "-h") {
      help();
      return 0;
    }
    // Flags without a value.
    if (a == "--fast-start" || a == "--amp-cal" || a == "--no-amp" || a == "--zem-cat" || a == "--keep" ||
        a == "--zem-usb" || a == "--unit-gpio-pacing") {
      unitGpio |= a == "--unit-gpio-pacing";
      zemUsb |= a == "--zem-usb";
      fast |= a == "--fast-start";
      makeCal |= a == "--amp-cal";
      withAmp &= a != "--no-amp";
      zemCat |= a == "--zem-cat";
      keep |= a == "--keep";
      continue;
    }
    if (a == "--hamlib-port") {
      if (!v || !number("--hamlib-port", v, 1, 65535, true, &x, &why)) return bad(v ? why : a + " needs a value");
      hamlibPort = static_cast<int>(x);
      ++i;
      continue;
    }
    static const char* const kValued[] = {
        "--root",     "--http",     "--amp-model",  "--amp-freq",          "--amp-drive", "--amp-ant1", "--amp-ant2",
        "--amp-ant3", "--amp-seed", "--amp-faults", "--amp-thermal-speed", "--trx",       "--trx-freq", "--ws-port"};
    bool valued = false;
    for (const char* k : kValued) valued |= a == k;
    if (!valued) return bad("unknown option '" + a + "'");
    if (!v) return bad(a + " needs a value");
    ++i;
    if (a == "--root") {
      if (*v == '\0') return bad("--root needs a directory");
      root = v;
    } else if (a == "--http") {
      if (std::strcmp(v, "off") == 0) {
        httpPort = -1;
      } else if (!number("--http", v, 0, 65535, true, &x, &why)) {
        return bad(why + " (0: a free port; off: no viewer)");
      } else {
        httpPort = static_cast<int>(x);
      }
    } else if (a == "--ws-port") {
      if (!number("--ws-port", v, 0, 65535, true, &x, &why)) return bad(why + " (0: a free port)");
      wsPort = static_cast<int>(x);
    } else if (a == "--amp-model") {
      if (std::strcmp(v, "60") != 0 && std::strcmp(v, "120") != 0)
        return bad(std::string("--amp-model is 60 or 120, not '") + v + "'");
      amp.model = std::atoi(v);
    } else if (a == "--amp-freq") {
      if (!number("--amp-freq", v, 1000000, 60000000, true, &x, &why)) return bad(why);
      amp.freqHz = static_cast<uint32_t>(x);
    } else if (a == "--amp-drive") {
      if (!number("--amp-drive", v, 0, 200, false, &x, &why)) return bad(why);
      amp.driveW = x;
    } else if (a == "--amp-ant1" || a == "--amp-ant2" || a == "--amp-ant3") {
      const int port = a[9] - '1';
      if (!rfsim::findAntenna(v)) return bad(a + ": unknown antenna '" + v + "'; the antennas are: " + antennaNames());
      amp.antennas[port] = v;
    } else if (a == "--amp-seed") {
      if (!number("--amp-seed", v, 0, 9.0e15, true, &x, &why)) return bad(why);
      amp.seed = static_cast<uint64_t>(x);
    } else if (a == "--amp-faults") {
      if (!parseFaults(v, &amp.faults))
        return bad(std::string("--amp-faults takes four or five fractions 0-1 separated by commas, not '") + v + "'");
    } else if (a == "--amp-thermal-speed") {
      if (!number("--amp-thermal-speed", v, 0.01, 1000, false, &x, &why)) return bad(why);
      amp.thermalSpeed = x;
    } else if (a == "--trx") {
      if (std::strcmp(v, "extio") == 0)
        withExtIo = true;
      else if (std::strcmp(v, "ft817") == 0)
        trxFt817 = true;
      else if (std::strcmp(v, "civ") == 0 || std::strcmp(v, "kenwood") == 0)
        trxRig = v;
      else
        return bad(std::string("--trx is extio, ft817, civ or kenwood, not '") + v + "'");
    } else if (a == "--trx-freq") {
      if (!number("--trx-freq", v, 1000000, 60000000, true, &x, &why)) return bad(why);
      trxFreq = static_cast<uint32_t>(x);
    }
  }
  const bool tempRoot = root.empty();
  if (root.empty()) {
    char tmpl[] = "/tmp/zemsim.XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::fprintf(stderr, "zemsim: cannot make a temporary root in /tmp: %s\n", std::strerror(errno));
      return 1;
    }
    root = tmpl;
  }
  // A temporary root goes when zemsim ends, on every path, after the peers
  // (declared later, so ended first) have removed their links.
  struct RootRemover {
    std::string dir;
    ~RootRemover() {
      if (!dir.empty() && nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        std::fprintf(stderr, "zemsim: could not remove %s: %s\n", dir.c_str(), std::strerror(errno));
    }
  } remover{tempRoot && !keep ? root : std::string()};
  std::fprintf(stderr, "zemsim: sandbox root %s%s\n", root.c_str(),
               tempRoot ? (keep ? " (kept at the end: --keep)" : " (removed at the end; --keep keeps it)") : "");

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // The peers' device links go into the sandbox's /dev, so it must exist
  // before the controller (which would make it too) is started.
  std::string error;
  if (!prepareSandbox(root, &error)) {
    std::fprintf(stderr, "zemsim: %s\n", error.c_str());
    return 1;
  }
  // Where this run's supervisor and controller lines start (a reused root
  // keeps older ones).
  struct stat supLog {};
  const long supFrom =
      stat((root + "/run/supervisor.log").c_str(), &supLog) == 0 ? static_cast<long>(supLog.st_size) : 0;
  struct stat sysLog {};
  LogFollower syslog{root + "/run/syslog",
                     stat((root + "/run/syslog").c_str(), &sysLog) == 0 ? static_cast<long>(sysLog.st_size) : 0,
                     {}};
  // One simulator a root: a second one would fight over the peers' links.
  const std::string lockPath = root + "/run/zemsim.lock";
  const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "zemsim: %s\n",
                 lockFd < 0 ? ("cannot open " + lockPath + ": " + std::strerror(errno)).c_str()
                            : ("another zemsim runs on " + root + " (it holds " + lockPath + ")").c_str());
    remover.dir.clear();
    return 1;
  }
  // The supervisor's readings, read by the sandbox's GPIO block; a key or
  // keyboard event written after the controller let go must not kill us.
  if (!panelsim::writeSupervisorConf(root, sup, &error)) {
    std::fprintf(stderr, "zemsim: %s\n", error.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  panelsim::PowerWatch power(root + "/run/supervisor.log");
  // The transceiver on USB: its I/Q stream (two tones over noise) and its
  // sound card, listed for the sandbox's lsusb.
  if (zemUsb) {
    const std::string conf = root + "/run/kavusb.conf";
    FILE* f = std::fopen(conf.c_str(), "wx");
    if (f) {
      std::fputs("product zem\ntone 18750 -30\ntone -56250 -50\nnoise -100\n", f);
      std::fclose(f);
    }
    FILE* l = std::fopen((root + "/run/lsusb.txt").c_str(), "a");
    if (!l || std::fputs("Bus 001 Device 005: ID 1209:5a01 KAV ZEM transceiver\n"
                         "Bus 001 Device 006: ID 0d8c:01af C-Media Electronics, Inc. USB Audio\n",
                         l) < 0) {
      std::fprintf(stderr, "zemsim: cannot write %s/run/lsusb.txt\n", root.c_str());
      if (l) std::fclose(l);
      return 1;
    }
    std::fclose(l);
    std::fprintf(stderr,
                 "zemsim: transceiver on USB (%s), sound card hw:1 (capture %s/run/audio-in.raw, playback "
                 "%s/run/audio-out.raw)\n",
                 conf.c_str(), root.c_str(), root.c_str());
  }
  // The micro's readings follow whatever calibration table the controller
  // will read; --amp-cal writes one for the model when the root has none.
  const std::string calPath = root + "/opt/set/config.txt";
  if (makeCal && access(calPath.c_str(), F_OK) != 0) {
    FILE* f = std::fopen(calPath.c_str(), "w");
    if (!f || std::fputs(ampsim::calibrationFileText(amp.model).c_str(), f) < 0) {
      std::fprintf(stderr, "zemsim: cannot write %s\n", calPath.c_str());
      if (f) std::fclose(f);
      return 1;
    }
    std::fclose(f);
  }
  ampsim::readCalibrationFile(calPath, &amp.cal);
  ampsim::MicroModel micro(amp);
  ampsim::MicroRunner microRunner(micro);
  if (withAmp) {
    if (!microRunner.start(root + "/dev/ttyAMA0", &error)) {
      std::fprintf(stderr, "zemsim: amplifier micro: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "zemsim: %d W amplifier micro on %s (%s/dev/ttyAMA0)\n", amp.model,
                 microRunner.slavePath().c_str(), root.c_str());
  }

  // The maker's transceiver on the ext-IO port: its carrier drives the
  // amplifier model, which also measures its frequency.
  trxsim::TrxExtioModel trx;
  trxsim::TrxExtioRunner trxRunner(trx);
  if (withExtIo) {
    if (!selectExtIoInterface(root + "/opt/set/antenna.txt", &error)) {
      std::fprintf(stderr, "zemsim: %s\n", error.c_str());
      return 1;
    }
    trx.setDriveSink([&micro](double watts) { micro.setDrive(watts); });
    trx.setFreqSink([&micro](uint32_t hz) { micro.setFrequency(hz); });
    trx.setFrequency(trxFreq);
    if (!trxRunner.start(root + "/dev/QARNSER", &error)) {
      std::fprintf(stderr, "zemsim: transceiver: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "zemsim: transceiver ext-IO port on %s (%s/dev/QARNSER), %u Hz\n",
                 trxRunner.slavePath().c_str(), root.c_str(), trxFreq);
  }

  // The FT-817 and the transceiver's CAT port. With the FT-817, a root
  // without a station table gets one for the FT-817 interface, one antenna
  // row per band, so the controller follows the radio from the start.
  trxsim::Ft817Model radio;
  trxsim::Ft817Runner radioRunner(radio);
  trxsim::ZemCatModel catModel;
  trxsim::ZemCatRunner catRunner(catModel);
  // A root without station tables gets them for every bank, one antenna row
  // per band, for the FT-817, CI-V or Kenwood interface with --trx ft817, civ
  // or kenwood, and for the Generic one (the amplifier's own frequency
  // measurement) without a transceiver, so
  // that the controller follows the band from the start and a bank change
  // (MEM) finds a route this run provides; --trx extio keeps the controller's
  // default tables, which are the maker's transceiver's.
  if (!withExtIo) {
    const char* header = trxFt817 ? "!817" : trxRig == "civ" ? "!CIV" : trxRig == "kenwood" ? "!Ken" : "!Gen";
    for (int bank = 0; bank < 20; ++bank) {
      const std::string path = root + (bank == 0 ? std::string("/opt/set/antenna.txt")
                                                 : "/opt/set/antenna_b" + std::to_string(bank) + ".txt");
      if (access(path.c_str(), F_OK) == 0) continue;
      FILE* f = std::fopen(path.c_str(), "w");
      const char* rows =
          "160m 1800000 2000000 1 1 0 0 0.0\n80m 3500000 4000000 1 1 0 0 0.0\n"
          "40m 7000000 7300000 1 1 0 0 0.0\n30m 10100000 10150000 1 2 0 0 0.0\n"
          "20m 14000000 14350000 1 2 0 0 0.0\n17m 18068000 18168000 1 2 0 0 0.0\n"
          "15m 21000000 21450000 1 3 0 0 0.0\n12m 24890000 24990000 1 3 0 0 0.0\n"
          "10m 28000000 29700000 1 3 0 0 0.0\n6m 50000000 54000000 0 3 1 0 0.0\n";
      if (!f || std::fprintf(f, "%s\n%s", header, rows) < 0) {
        std::fprintf(stderr, "zemsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        if (f) std::fclose(f);
        return 1;
      }
      std::fclose(f);
    }
  }
  // The controller's WebSocket service: a port another program (a second
  // zemsim) holds would leave it with only "Binding error 98" in its log.
  const std::string setupPath = root + "/opt/set/setup.txt";
  const bool ownSetup = access(setupPath.c_str(), F_OK) == 0;
  int tcpPort = wsPort > 0 ? wsPort : settingsTcpPort(setupPath);
  if (wsPort == 0 || (wsPort < 0 && !ownSetup && !tcpPortFree(tcpPort, nullptr))) {
    const int taken = tcpPort;
    if (!tcpPortFree(0, &tcpPort)) {
      std::fprintf(stderr, "zemsim: no free TCP port for the WebSocket service\n");
      return 1;
    }
    if (wsPort < 0)
      std::fprintf(stderr,
                   "zemsim: TCP port %d is taken (another zemsim?): the WebSocket service uses %d (--ws-port)\n", taken,
                   tcpPort);
  }
  if ((wsPort >= 0 || tcpPort != settingsTcpPort(setupPath)) && !writeTcpPort(setupPath, tcpPort, &error)) {
    std::fprintf(stderr, "zemsim: %s\n", error.c_str());
    return 1;
  }
  if (!tcpPortFree(tcpPort, nullptr))
    std::fprintf(stderr,
                 "zemsim: TCP port %d, where the controller's WebSocket service (zemremote) listens, is taken (another "
                 "zemsim?): the service will not start; --ws-port PORT chooses another, --ws-port 0 a free one\n",
                 tcpPort);
  if (hamlibPort > 0) {
    const std::string conf = root + "/opt/set/hamlib.txt";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f ||
        std::fprintf(f, "Enable: 1\nAddress: 127.0.0.1\nPort: %d\nAllow: 127.0.0.0/8\nPTT: 1\n", hamlibPort) < 0) {
      std::fprintf(stderr, "zemsim: cannot write %s\n", conf.c_str());
      if (f) std::fclose(f);
      return 1;
    }
    std::fclose(f);
    std::fprintf(stderr, "zemsim: Hamlib NET rigctl server on 127.0.0.1:%d (rigctl -m 2 -r 127.0.0.1:%d)\n", hamlibPort,
                 hamlibPort);
  }
  if (trxFt817) {
    radio.setFrequency(amp.freqHz);
    // A CAT master that turns the dial moves the carrier the amplifier measures.
    radio.setFreqSink([&micro](uint32_t hz) { micro.setFrequency(hz); });
    if (!radioRunner.start(root + "/dev/QARN817", &error)) {
      std::fprintf(stderr, "zemsim: FT-817: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "zemsim: FT-817 on %s (%s/dev/QARN817)\n", radioRunner.slavePath().c_str(), root.c_str());
  }
  trxsim::CivModel civ;
  trxsim::CivRunner civRunner(civ);
  trxsim::KenwoodModel kenwood;
  trxsim::KenwoodRunner kenwoodRunner(kenwood);
  if (!trxRig.empty()) {
    const bool isCiv = trxRig == "civ";
    civ.setFrequency(amp.freqHz);
    kenwood.setFrequency(amp.freqHz);
    const bool ok =
        isCiv ? civRunner.start(root + "/dev/QARN817", &error) : kenwoodRunner.start(root + "/dev/QARN817", &error);
    if (!ok) {
      std::fprintf(stderr, "zemsim: %s: %s\n", trxRig.c_str(), error.c_str());
      return 1;
    }
    std::fprintf(stderr, "zemsim: %s radio on %s (%s/dev/QARN817)\n", isCiv ? "CI-V" : "Kenwood-style",
                 (isCiv ? civRunner.slavePath() : kenwoodRunner.slavePath()).c_str(), root.c_str());
  }
  if (zemCat) {
    if (!catRunner.start(root + "/dev/QARNCAT0", root + "/run/lsusb.txt", true, &error)) {
      std::fprintf(stderr, "zemsim: transceiver CAT port: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "zemsim: transceiver CAT port on %s (%s/dev/QARNCAT0)\n", catRunner.slavePath().c_str(),
                 root.c_str());
  }
  // Control lines of these peers: their answer ("" when not theirs); alsoMicro
  // tells whether the micro takes the line too.
  auto catPeersControl = [&](const std::string& l, bool* alsoMicro) -> std::string {
    *alsoMicro = true;
    if (l == "help")
      return (trxFt817 ? trxsim::ft817Help() : "") + (trxRig == "civ" ? trxsim::civHelp() : "") +
             (trxRig == "kenwood" ? trxsim::kenwoodHelp() : "") + (zemCat ? trxsim::zemCatHelp() : "");
    if (zemCat && l.rfind("cat ", 0) == 0) {
      *alsoMicro = false;
      return zemCatControl(catRunner, catModel, l);
    }
    const std::string word = l.substr(0, l.find(' '));
    if (!trxRig.empty()) {
      // The dial moves the carrier that the amplifier measures too; the
      // other lines are the radio's alone.
      *alsoMicro = word == "freq";
      const std::string a = trxRig == "civ" ? trxsim::civControl(civ, l) : trxsim::kenwoodControl(kenwood, l);
      if (a.rfind("error: unknown", 0) == 0) *alsoMicro = true;
      return a.rfind("error: unknown", 0) == 0 ? "" : a;
    }
    if (!trxFt817) return "";
    // The dial moves the carrier that the amplifier measures too.
    if (word == "freq") return trxsim::ft817Control(radio, l);
    for (const char* w : {"mode", "silent", "answer", "badbcd", "drop", "extra", "ft817"})
      if (word == w) {
        *alsoMicro = false;
        return trxsim::ft817Control(radio, l);
      }
    return "";
  };

  // Installed side by side; in the build tree the controller sits one level up.
  std::string controller = selfDir() + "/zemlum-sim";
  if (access(controller.c_str(), X_OK) != 0) controller = selfDir() + "/../zemlum-sim";
  std::vector<std::string> args = {controller, "--root", root};
  if (fast) args.push_back("--fast-start");
  if (unitGpio) args.push_back("--unit-gpio-pacing");
  gController = fork();
  if (gController == 0) {
    // The controller gets Ctrl-C from us, not from the terminal's group.
    setpgid(0, 0);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    execv(controller.c_str(), av.data());
    std::perror("zemsim: exec zemlum-sim");
    _exit(127);
  }
  if (gController < 0) {
    std::perror("zemsim: fork");
    return 1;
  }
  // Every control line, from standard input or from the viewer, goes here:
  // the panel, then the transceivers, then the amplifier micro; "help"
  // collects every peer's lines.
  std::mutex controlMutex;
  const char kQuitHelp[] = "quit | exit              end the run, as Ctrl-C does\n";
  auto control = [&](const std::string& l) -> std::string {
    std::lock_guard<std::mutex> lock(controlMutex);
    const bool help = l == "help";
    if (l == "quit" || l == "exit") {
      gStop = 1;
      kill(gController, SIGINT);
      return "zemsim: ending the run (the controller's own shutdown)\n";
    }
    std::string answer = panelsim::panelControl(root, l);
    if (help) answer += std::string(kQuitHelp) + panelsim::panelControlHelp();
    bool microToo = answer.empty() || help;
    if (withExtIo && (help || (microToo && trxsim::isTrxControl(l)))) {
      answer += trxsim::trxControl(trx, l);
      microToo = help;
    }
    if (microToo) {
      bool alsoMicro = true;
      answer += catPeersControl(l, &alsoMicro);
      microToo = microToo && (alsoMicro || help);
    }
    if (withAmp && microToo) answer += ampsim::microControl(micro, l);
    if (answer.empty()) answer = "error: unknown line (help lists them)\n";
    return answer;
  };
#ifdef ZEM_VIEWER
  std::unique_ptr<viewer::Server> view;
  if (httpPort >= 0) {
    std::vector<std::string> loads;
    for (const rfsim::Antenna& ant : rfsim::antennaLibrary()) loads.push_back(ant.name);
    for (const rfsim::LoadCase& k : rfsim::benchmarkLoads()) loads.push_back(k.name);
    view = std::make_unique<viewer::Server>(root, control, loads);
    if (!view->start(httpPort, &error)) {
      std::fprintf(stderr, "zemsim: panel viewer: %s\n", error.c_str());
      kill(gController, SIGTERM);
      waitpid(gController, nullptr, 0);
      return 1;
    }
    std::fprintf(stderr, "zemsim: panel viewer at http://127.0.0.1:%d/\n", view->port());
  }
#else
  if (httpPort > 0) std::fprintf(stderr, "zemsim: this build has no panel viewer (no cpp-httplib)\n");
#endif
  // The ready block, once the panel is live (below).
  std::string running = "controller zemlum-sim (pid " + std::to_string(gController) + ")";
  if (withAmp) running += ", " + std::to_string(amp.model) + " W amplifier micro";
  if (withExtIo) running += ", transceiver (ext-IO)";
  if (trxFt817) running += ", FT-817";
  if (!trxRig.empty()) running += trxRig == "civ" ? ", CI-V radio" : ", Kenwood-style radio";
  if (zemCat) running += ", transceiver CAT port";
  std::string viewerLine = "none (--http off)";
#ifdef ZEM_VIEWER
  if (view) viewerLine = "http://127.0.0.1:" + std::to_string(view->port()) + "/  (panel, keys and controls)";
#else
  viewerLine = "none (built without cpp-httplib)";
#endif
  std::string zemshot = selfDir() + "/../tools/zemshot";
  if (char* real = realpath(zemshot.c_str(), nullptr)) {
    zemshot = real;
    std::free(real);
  }
  std::string zemremote = selfDir() + "/../tools/zemremote";
  if (char* real = realpath(zemremote.c_str(), nullptr)) {
    zemremote = real;
    std::free(real);
  }
  const int64_t startedMs = monoMs();
  bool ready = false;
  bool extIoNoted = withExtIo;
  auto readyBlock = [&](bool live) {
    std::fprintf(stderr,
                 "\nzemsim: ready -------------------------------------------------------------\n"
                 "%s"
                 "  running     %s\n"
                 "  root        %s%s\n"
                 "  viewer      %s\n"
                 "  keys        type 'press 5' / 'release 5' here, or send those lines to %s/run/panel.sock\n"
                 "  control     type 'help' here for every control line (drive, freq, ant, fault, ...)\n"
                 "  remote      %s --port %d (password zemlum)\n"
                 "  screenshot  %s %s screen.png\n"
                 "  logs        %s/run/syslog (the controller's), %s/run/supervisor.log\n"
                 "  stop        Ctrl-C or 'quit' (the controller's own shutdown)\n"
                 "  The lines above and below this block are the unit's own console output.\n"
                 "----------------------------------------------------------------------------\n\n",
                 live ? "  The panel is live: its start-up has ended.\n"
                      : "  The panel has not ended its start-up after 120 s (are its keys off?).\n",
                 running.c_str(), root.c_str(), tempRoot && !keep ? " (removed at the end)" : "", viewerLine.c_str(),
                 root.c_str(), zemremote.c_str(), tcpPort, zemshot.c_str(), root.c_str(), root.c_str(), root.c_str());
  };
  int64_t lastLogLook = 0;
  int status = 0;
  // Between checks on the controller, serve control lines for the peers;
  // the loop ends with the controller.
  cli::serveControlLines(control, stderr, [&] {
    for (;;) {
      const pid_t done = waitpid(gController, &status, WNOHANG);
      if (done == gController || (done < 0 && errno != EINTR)) return false;
      if (done >= 0) break;
    }
    // The supervisor hears 0xB5 when the loading screen and its countdown
    // end; without the panel keys it never does.
    if (!ready && !gStop) {
      const bool live = hasText(root + "/run/supervisor.log", "0xB5", supFrom);
      if (live || monoMs() - startedMs > 120000) {
        ready = true;
        readyBlock(live);
      }
    }
    // The maker's transceiver's route without one on its port: the
    // controller says only that it cannot open the device.
    if (!extIoNoted && monoMs() - lastLogLook > 1000) {
      lastLogLook = monoMs();
      if (syslog.saw("Unable to open device /dev/QARNSER")) {
        extIoNoted = true;
        std::fprintf(stderr,
                     "zemsim: no transceiver on the ext-IO port (%s/dev/QARNSER), which the controller opens for "
                     "a bank on the ZUZEDE interface (\"!Zem\" in its band table) and for the status page: start "
                     "zemsim with --trx extio for one, or give the bank another interface.\n",
                     root.c_str());
      }
    }
    // The supervisor switched the hardware off: no shutdown, as at a power cut.
    if (power.switchedOff()) {
      std::fprintf(stderr, "zemsim: supervisor turned the hardware off (0x85): controller cut off\n");
      kill(gController, SIGKILL);
    }
    return true;
  });
  trxRunner.stop();
#ifdef ZEM_VIEWER
  if (view) view->stop();
#endif
  microRunner.stop();
  radioRunner.stop();
  catRunner.stop();
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  std::fprintf(stderr, "zemsim: controller ended with status %d\n", rc);
  if (tempRoot && !keep) std::fprintf(stderr, "zemsim: removing %s\n", root.c_str());
  return rc;
}
