// zem817: an FT-817-compatible transceiver, simulated, on a pseudo-terminal
// linked at a given path (the controller's CatSerialPort, e.g.
// DIR/dev/QARN817). Control lines on standard input turn the dial and inject
// faults ("help" lists them). Ends on Ctrl-C, SIGTERM or end of input.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/lib/ft817_model.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

int usage() {
  std::fprintf(stderr, "usage: zem817 --link PATH [--freq HZ] [--mode N]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string link;
  trxsim::Ft817Model radio;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--link") {
      link = v;
    } else if ((a == "--freq" || a == "--mode") && ft817Control(radio, a.substr(2) + " " + v) == "ok\n") {
      continue;
    } else {
      return usage();
    }
  }
  if (link.empty()) return usage();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  trxsim::Ft817Runner runner(radio);
  std::string err;
  if (!runner.start(link, &err)) {
    std::fprintf(stderr, "zem817: %s\n", err.c_str());
    return 1;
  }
  std::fprintf(stderr, "zem817: FT-817 on %s (%s), %u Hz\n", runner.slavePath().c_str(), link.c_str(),
               radio.frequency());
  std::string line;
  while (!gStop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t k = 0; k < n; ++k) {
      if (buf[k] != '\n') {
        line += buf[k];
        continue;
      }
      std::fputs(trxsim::ft817Control(radio, line).c_str(), stderr);
      line.clear();
    }
  }
  runner.stop();
  return 0;
}
