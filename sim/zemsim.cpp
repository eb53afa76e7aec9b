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
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "sim/lib/panel_sim.h"
#include "sim/lib/rf_model.h"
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
      "              [--sup-version N] [--sup-12v N] [--sup-15v N] [--sup-supply N] [--http PORT|off] [--help]\n");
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
  int httpPort = 0;  // the viewer's port: 0 a free one, -1 none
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
    } else if (a == "--amp-thermal-speed" && more) {
      amp.thermalSpeed = std::atof(argv[++i]);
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
  // Every control line, from standard input or from the viewer, goes here.
  std::mutex controlMutex;
  auto control = [&](const std::string& l) -> std::string {
    std::lock_guard<std::mutex> lock(controlMutex);
    std::string answer = panelsim::panelControl(root, l);
    if (l == "help") answer += panelsim::panelControlHelp();
    if (answer.empty() || l == "help") {
      if (withAmp)
        answer += ampsim::microControl(micro, l);
      else if (answer.empty())
        answer = "error: no amplifier micro (--no-amp)\n";
    }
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
#ifdef ZEM_VIEWER
  if (view) view->stop();
#endif
  microRunner.stop();
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  std::fprintf(stderr, "zemsim: controller ended with status %d\n", rc);
  return rc;
}
