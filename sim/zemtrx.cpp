// zemtrx: the maker's transceiver, simulated on its external-IO port: a
// pseudo-terminal linked at a given path (a sandbox's DIR/dev/QARNSER) that
// streams parameter frames and spectrum lines and obeys the controller's
// requests. Control lines on standard input change frequency, VFO, mode,
// transmit and receive antenna, or cut a frame ("help" lists them). Ends on
// Ctrl-C or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/lib/trx_extio_model.h"
#include "sim/lib/trx_extio_runner.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

int usage() {
  std::fprintf(stderr, "usage: zemtrx --link PATH [--freq HZ] [--tick-ms N] [--seed N]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string link;
  long freq = 0;
  int tick = 100;
  unsigned long long seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--link") {
      link = v;
    } else if (a == "--freq") {
      freq = std::atol(v);
    } else if (a == "--tick-ms") {
      tick = std::atoi(v);
      if (tick < 5 || tick > 10000) return usage();
    } else if (a == "--seed") {
      seed = std::strtoull(v, nullptr, 10);
    } else {
      return usage();
    }
  }
  if (link.empty()) return usage();

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  trxsim::TrxExtioModel model(seed);
  if (freq > 0) model.setFrequency(static_cast<uint32_t>(freq));
  trxsim::TrxExtioRunner runner(model);
  std::string error;
  if (!runner.start(link, &error, tick)) {
    std::fprintf(stderr, "zemtrx: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "zemtrx: transceiver ext-IO port on %s (linked at %s)\n", runner.slavePath().c_str(),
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
      std::fputs(trxsim::trxControl(model, line).c_str(), stdout);
      std::fflush(stdout);
      line.clear();
    }
  }
  runner.stop();
  return 0;
}
