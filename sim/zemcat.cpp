// zemcat: the CAT port of the maker's transceiver, simulated, on a
// pseudo-terminal at DIR/dev/QARNCAT0 of a sandbox root; while it runs the
// sandbox's lsusb lists the transceiver and its sound card. Control lines on
// standard input send unsolicited bursts or change its answers ("help").
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/lib/zem_cat_model.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

int usage() {
  std::fprintf(stderr, "usage: zemcat --root DIR [--name QARNCATn] [--no-audio]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string name = "QARNCAT0";
  bool audio = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-audio") {
      audio = false;
    } else if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--name" && i + 1 < argc && std::string(argv[i + 1]).rfind("QARNCAT", 0) == 0) {
      name = argv[++i];
    } else {
      return usage();
    }
  }
  if (root.empty()) return usage();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  trxsim::ZemCatModel model;
  trxsim::ZemCatRunner runner(model);
  std::string err;
  if (!runner.start(root + "/dev/" + name, root + "/run/lsusb.txt", audio, &err)) {
    std::fprintf(stderr, "zemcat: %s\n", err.c_str());
    return 1;
  }
  std::fprintf(stderr, "zemcat: transceiver CAT port on %s (%s/dev/%s)\n", runner.slavePath().c_str(), root.c_str(),
               name.c_str());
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
      std::fputs(line == "help" ? trxsim::zemCatHelp().c_str() : zemCatControl(runner, model, line).c_str(), stderr);
      line.clear();
    }
  }
  runner.stop();
  return 0;
}
