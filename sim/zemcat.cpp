// zemcat: the CAT port of the maker's transceiver, simulated, on a
// pseudo-terminal at DIR/dev/QARNCAT0 of a sandbox root; while it runs the
// sandbox's lsusb lists the transceiver and its sound card. Control lines on
// standard input send unsolicited bursts or change its answers ("help").
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/lib/cli.h"
#include "sim/lib/zem_cat_model.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

const char kHelp[] =
    "usage: zemcat --root DIR [--name QARNCATn] [--no-audio]\n"
    "The maker's transceiver CAT port on a pseudo-terminal at DIR/dev/NAME, listed\n"
    "(with its sound card) in DIR/run/lsusb.txt while it runs; control lines on\n"
    "standard input ('help' lists them).\n"
    "  --root DIR        the sandbox root\n"
    "  --name QARNCATn   the device name (default QARNCAT0)\n"
    "  --no-audio        do not list the sound card\n"
    "  --help            this text\n";
int bad(const std::string& why) { return cli::bad("zemcat", why); }
}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string name = "QARNCAT0";
  bool audio = true;
  if (cli::helpAsked(argc, argv, kHelp)) return 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-audio") {
      audio = false;
    } else if ((a == "--root" || a == "--name") && i + 1 >= argc) {
      return bad(a + " needs a value");
    } else if (a == "--root") {
      root = argv[++i];
    } else if (a == "--name") {
      name = argv[++i];
      if (name.rfind("QARNCAT", 0) != 0 || name.find('/') != std::string::npos)
        return bad("--name is QARNCAT followed by a number, not '" + name + "'");
    } else {
      return bad("unknown option '" + a + "'");
    }
  }
  if (root.empty()) return bad("--root DIR is required");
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
