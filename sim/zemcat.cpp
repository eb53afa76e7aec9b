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
  cli::stopOnSignals();
  trxsim::ZemCatModel model;
  trxsim::ZemCatRunner runner(model);
  std::string err;
  if (!runner.start(root + "/dev/" + name, root + "/run/lsusb.txt", audio, &err)) {
    std::fprintf(stderr, "zemcat: %s\n", err.c_str());
    return 1;
  }
  std::fprintf(stderr, "zemcat: transceiver CAT port on %s (%s/dev/%s)\n", runner.slavePath().c_str(), root.c_str(),
               name.c_str());
  cli::serveControlLines(
      [&](const std::string& line) {
        return line == "help" ? trxsim::zemCatHelp() : zemCatControl(runner, model, line);
      },
      stderr);
  runner.stop();
  return 0;
}
