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
#include <string>
#include <vector>

#include "platform/sandbox.h"
#include "sim/lib/amp_calibration.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"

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
      "              [--zem-usb]\n");
  return 2;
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
  bool zemUsb = false;  // the transceiver's USB I/Q stream and its sound card
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--root" && more) {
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
    } else if (a == "--zem-usb") {
      zemUsb = true;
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
  int status = 0;
  std::string line;
  bool stdinOpen = true;
  for (;;) {
    const pid_t done = waitpid(gController, &status, WNOHANG);
    if (done == gController) break;
    if (done < 0 && errno != EINTR) break;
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
      if (withAmp) std::fputs(ampsim::microControl(micro, line).c_str(), stderr);
      line.clear();
    }
  }
  microRunner.stop();
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  std::fprintf(stderr, "zemsim: controller ended with status %d\n", rc);
  return rc;
}
