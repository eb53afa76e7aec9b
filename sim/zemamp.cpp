// zemamp: the amplifier's microcontroller, simulated, on a pseudo-terminal
// linked at a given path, so that a controller (or any program) can talk to
// it. Control lines on standard input change the drive, frequency, antennas
// and faults while it runs ("help" lists them). Ends on Ctrl-C or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/lib/amp_calibration.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: zemamp --link PATH [--model 60|120] [--region eu|usa] [--freq HZ] [--drive W]\n"
               "              [--ant1 NAME] [--ant2 NAME] [--ant3 NAME] [--seed N] [--reject R] [--drop R]\n"
               "              [--truncate R] [--bad-crc R] [--restart-rate R] [--noise RMS] [--fm-needs-drive]\n"
               "              [--thermal-speed X] [--ambient C] [--reply-delay-ms N] [--cal CONFIG.TXT]\n"
               "              [--list-antennas] [--print-cal]\n");
  return 2;
}

bool rate(const char* s, double* v) {
  char* end = nullptr;
  *v = std::strtod(s, &end);
  return *end == '\0' && *v >= 0 && *v <= 1;
}
}  // namespace

int main(int argc, char** argv) {
  ampsim::MicroConfig cfg;
  std::string link;
  int delay = 0;
  bool printCal = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasArg = i + 1 < argc;
    auto next = [&] { return argv[++i]; };
    if (a == "--list-antennas") {
      for (const rfsim::Antenna& ant : rfsim::antennaLibrary()) std::printf("%s\n", ant.name.c_str());
      return 0;
    } else if (a == "--print-cal") {
      printCal = true;
    } else if (a == "--fm-needs-drive") {
      cfg.fmNeedsDrive = true;
    } else if (!hasArg) {
      return usage();
    } else if (a == "--link") {
      link = next();
    } else if (a == "--model") {
      cfg.model = std::atoi(next());
      if (cfg.model != 60 && cfg.model != 120) return usage();
    } else if (a == "--region") {
      const std::string r = next();
      if (r != "eu" && r != "usa") return usage();
      cfg.region = r == "usa" ? '1' : '0';
    } else if (a == "--freq") {
      cfg.freqHz = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
    } else if (a == "--drive") {
      cfg.driveW = std::atof(next());
    } else if (a == "--ant1" || a == "--ant2" || a == "--ant3") {
      const int port = a[5] - '1';
      cfg.antennas[port] = next();
      if (!rfsim::findAntenna(cfg.antennas[port])) {
        std::fprintf(stderr, "zemamp: unknown antenna %s (see --list-antennas)\n", cfg.antennas[port].c_str());
        return 2;
      }
    } else if (a == "--seed") {
      cfg.seed = std::strtoull(next(), nullptr, 10);
    } else if (a == "--reject") {
      if (!rate(next(), &cfg.faults.reject)) return usage();
    } else if (a == "--drop") {
      if (!rate(next(), &cfg.faults.drop)) return usage();
    } else if (a == "--truncate") {
      if (!rate(next(), &cfg.faults.truncate)) return usage();
    } else if (a == "--bad-crc") {
      if (!rate(next(), &cfg.faults.badChecksum)) return usage();
    } else if (a == "--restart-rate") {
      if (!rate(next(), &cfg.faults.restart)) return usage();
    } else if (a == "--noise") {
      cfg.readingNoise = std::atof(next());
    } else if (a == "--thermal-speed") {
      cfg.thermalSpeed = std::atof(next());
    } else if (a == "--ambient") {
      cfg.ambientC = std::atof(next());
    } else if (a == "--cal") {
      const char* path = next();
      if (!ampsim::readCalibrationFile(path, &cfg.cal)) {
        std::fprintf(stderr, "zemamp: cannot read %s\n", path);
        return 1;
      }
    } else if (a == "--reply-delay-ms") {
      delay = std::atoi(next());
    } else {
      return usage();
    }
  }
  if (printCal) {
    // The table that matches this model, for the controller's /opt/set/config.txt.
    std::fputs(ampsim::calibrationFileText(cfg.model).c_str(), stdout);
    return 0;
  }
  if (link.empty()) return usage();

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  ampsim::MicroModel model(cfg);
  ampsim::MicroRunner runner(model);
  std::string error;
  if (!runner.start(link, &error, delay)) {
    std::fprintf(stderr, "zemamp: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "zemamp: %d W micro on %s (linked at %s)\n", cfg.model, runner.slavePath().c_str(),
               link.c_str());
  std::string line;
  bool stdinOpen = true;
  while (!gStop) {
    if (!stdinOpen) {
      poll(nullptr, 0, 200);
      continue;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      stdinOpen = false;  // keep serving until a signal
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      const std::string answer = ampsim::microControl(model, line);
      std::fputs(answer.c_str(), stdout);
      std::fflush(stdout);
      line.clear();
    }
  }
  runner.stop();
  return 0;
}
