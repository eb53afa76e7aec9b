// zemsim: the whole unit simulated on a PC. Makes a fresh sandbox root, starts
// the simulated peers and runs the controller (zemlum-sim) on that root until
// Ctrl-C, which goes through the controller's normal shutdown. The amplifier
// micro runs in-process on a pty linked at DIR/dev/ttyAMA0; control lines on
// standard input ("help") change its drive, frequency, antennas and faults.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sandbox.h"
#include "sim/lib/amp_calibration.h"
#include "sim/lib/ft817_model.h"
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

int usage() {
  std::fprintf(
      stderr,
      "usage: zemsim [--root DIR] [--fast-start] [--no-amp] [--amp-model 60|120] [--amp-freq HZ]\n"
      "              [--amp-drive W] [--amp-ant1|2|3 NAME] [--amp-seed N]\n"
      "              [--amp-faults REJECT,DROP,TRUNCATE,BADCRC[,RESTART]] [--amp-thermal-speed X] [--amp-cal]\n"
      "              [--sup-version N] [--sup-12v N] [--sup-15v N] [--sup-supply N] [--http PORT|off] [--help]\n"
      "              [--trx extio [--trx-freq HZ]] [--trx ft817] [--zem-cat]\n"
      "  --trx extio: the maker's transceiver on DIR/dev/QARNSER, and the bank's interface set to ZUZEDE\n"
      "               (first line of DIR/opt/set/antenna.txt; without the file the default table has it)\n");
  return 2;
}

int help() {
  std::printf(
      "usage: zemsim [options]: the whole unit simulated on a PC\n"
      "  --root DIR        sandbox root (default: a new /tmp/zemsim.XXXXXX)\n"
      "  --fast-start      shorten the start-up pauses\n"
      "  --no-amp          no amplifier micro; the --amp-* options set it up (forms below)\n"
      "  --http PORT|off   the panel viewer on 127.0.0.1:PORT (default 0: a free port)\n");
  std::fputs(panelsim::supervisorHelp(), stdout);
  std::printf("control lines on standard input:\n");
  std::fputs(panelsim::panelControlHelp(), stdout);
  std::fflush(stdout);
  usage();
  return 0;
}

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
  bool fast = false;
  bool withAmp = true;
  bool makeCal = false;
  ampsim::MicroConfig amp;
  panelsim::SupervisorOptions sup;
  bool withExtIo = false;  // --trx extio
  uint32_t trxFreq = 14070000;
  bool trxFt817 = false;  // FT-817 at DIR/dev/QARN817, bank 0 on the FT-817 interface
  bool zemCat = false;    // the transceiver's CAT port at DIR/dev/QARNCAT0, listed on USB
  int httpPort = 0;       // the viewer's port: 0 a free one, -1 none
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    std::string supError;
    const int supTaken = panelsim::parseSupervisorOption(a, more ? argv[i + 1] : nullptr, &sup, &supError);
    if (supTaken < 0) {
      std::fprintf(stderr, "zemsim: %s\n", supError.c_str());
      return 2;
    }
    if (supTaken > 0) {
      ++i;
    } else if (a == "--help") {
      return help();
    } else if (a == "--http" && more) {
      const std::string v = argv[++i];
      char* end = nullptr;
      const long p = std::strtol(v.c_str(), &end, 10);
      if (v == "off") {
        httpPort = -1;
      } else if (v.empty() || *end != '\0' || p < 0 || p > 65535) {
        std::fprintf(stderr, "zemsim: --http takes a port from 0 to 65535 (0: a free one) or 'off', not '%s'\n",
                     v.c_str());
        return 2;
      } else {
        httpPort = static_cast<int>(p);
      }
    } else if (a == "--root" && more) {
      root = argv[++i];
    } else if (a == "--fast-start") {
      fast = true;
    } else if (a == "--amp-cal") {
      makeCal = true;
    } else if (a == "--no-amp") {
      withAmp = false;
    } else if (a == "--amp-model" && more) {
      amp.model = std::atoi(argv[++i]);
      if (amp.model != 60 && amp.model != 120) return usage();
    } else if (a == "--amp-freq" && more) {
      amp.freqHz = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--amp-drive" && more) {
      amp.driveW = std::atof(argv[++i]);
    } else if ((a == "--amp-ant1" || a == "--amp-ant2" || a == "--amp-ant3") && more) {
      const int port = a[9] - '1';
      amp.antennas[port] = argv[++i];
      if (!rfsim::findAntenna(amp.antennas[port])) {
        std::fprintf(stderr, "zemsim: unknown antenna %s\n", amp.antennas[port].c_str());
        return 2;
      }
    } else if (a == "--amp-seed" && more) {
      amp.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--amp-faults" && more) {
      if (!parseFaults(argv[++i], &amp.faults)) return usage();
    } else if (a == "--trx" && more && std::string(argv[i + 1]) == "ft817") {
      trxFt817 = true;
      ++i;
    } else if (a == "--zem-cat") {
      zemCat = true;
    } else if (a == "--amp-thermal-speed" && more) {
      amp.thermalSpeed = std::atof(argv[++i]);
    } else if (a == "--trx" && more && std::string(argv[i + 1]) == "extio") {
      withExtIo = true;
      ++i;
    } else if (a == "--trx-freq" && more) {
      trxFreq = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return usage();
    }
  }
  if (root.empty()) {
    char tmpl[] = "/tmp/zemsim.XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("zemsim: mkdtemp");
      return 1;
    }
    root = tmpl;
  }
  std::fprintf(stderr, "zemsim: sandbox root %s\n", root.c_str());
  std::fprintf(stderr, "zemsim: framebuffer file %s/dev/fb0 (800 x 480, 4 bytes a pixel)\n", root.c_str());
  std::fprintf(stderr, "zemsim: screen picture: %s/../tools/zemshot %s screen.png\n", selfDir().c_str(), root.c_str());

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
  // The supervisor's readings, read by the sandbox's GPIO block; a key or
  // keyboard event written after the controller let go must not kill us.
  if (!panelsim::writeSupervisorConf(root, sup, &error)) {
    std::fprintf(stderr, "zemsim: %s\n", error.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  panelsim::PowerWatch power(root + "/run/supervisor.log");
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
  if (trxFt817) {
    const std::string table = root + "/opt/set/antenna.txt";
    if (access(table.c_str(), F_OK) != 0) {
      FILE* f = std::fopen(table.c_str(), "w");
      const char* rows =
          "!817\n160m 1800000 2000000 1 1 0 0 0.0\n80m 3500000 4000000 1 1 0 0 0.0\n"
          "40m 7000000 7300000 1 1 0 0 0.0\n30m 10100000 10150000 1 2 0 0 0.0\n"
          "20m 14000000 14350000 1 2 0 0 0.0\n17m 18068000 18168000 1 2 0 0 0.0\n"
          "15m 21000000 21450000 1 3 0 0 0.0\n12m 24890000 24990000 1 3 0 0 0.0\n"
          "10m 28000000 29700000 1 3 0 0 0.0\n6m 50000000 54000000 0 3 1 0 0.0\n";
      if (!f || std::fputs(rows, f) < 0) {
        std::fprintf(stderr, "zemsim: cannot write %s\n", table.c_str());
        if (f) std::fclose(f);
        return 1;
      }
      std::fclose(f);
    }
    radio.setFrequency(amp.freqHz);
    if (!radioRunner.start(root + "/dev/QARN817", &error)) {
      std::fprintf(stderr, "zemsim: FT-817: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "zemsim: FT-817 on %s (%s/dev/QARN817)\n", radioRunner.slavePath().c_str(), root.c_str());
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
    if (l == "help") return (trxFt817 ? trxsim::ft817Help() : "") + (zemCat ? trxsim::zemCatHelp() : "");
    if (zemCat && l.rfind("cat ", 0) == 0) {
      *alsoMicro = false;
      return zemCatControl(catRunner, catModel, l);
    }
    if (!trxFt817) return "";
    const std::string word = l.substr(0, l.find(' '));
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
  auto control = [&](const std::string& l) -> std::string {
    std::lock_guard<std::mutex> lock(controlMutex);
    const bool help = l == "help";
    std::string answer = panelsim::panelControl(root, l);
    if (help) answer += panelsim::panelControlHelp();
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
  int status = 0;
  std::string line;
  bool stdinOpen = true;
  for (;;) {
    const pid_t done = waitpid(gController, &status, WNOHANG);
    if (done == gController) break;
    if (done < 0 && errno != EINTR) break;
    // The supervisor switched the hardware off: no shutdown, as at a power cut.
    if (power.switchedOff()) {
      std::fprintf(stderr, "zemsim: supervisor turned the hardware off (0x85): controller cut off\n");
      kill(gController, SIGKILL);
    }
    // Between checks on the controller, serve control lines for the peers.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (!stdinOpen || poll(&p, 1, 200) <= 0) {
      if (!stdinOpen) poll(nullptr, 0, 200);
      continue;
    }
    char buf[256];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      stdinOpen = false;
      continue;
    }
    for (ssize_t k = 0; k < n; ++k) {
      if (buf[k] != '\n') {
        line += buf[k];
        continue;
      }
      std::fputs(control(line).c_str(), stderr);
      line.clear();
    }
  }
  trxRunner.stop();
#ifdef ZEM_VIEWER
  if (view) view->stop();
#endif
  microRunner.stop();
  radioRunner.stop();
  catRunner.stop();
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  std::fprintf(stderr, "zemsim: controller ended with status %d\n", rc);
  return rc;
}
