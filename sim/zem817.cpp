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

#include "sim/lib/cli.h"
#include "sim/lib/ft817_model.h"

namespace {

const char kHelp[] =
    "usage: zem817 --link PATH [--freq HZ] [--mode N]\n"
    "An FT-817-compatible transceiver's CAT port on a pseudo-terminal linked at PATH;\n"
    "control lines on standard input ('help' lists them).\n"
    "  --link PATH   where the pseudo-terminal is linked (e.g. DIR/dev/QARN817)\n"
    "  --freq HZ     dial frequency\n"
    "  --mode N      mode byte of the answer (0 LSB, 1 USB, 2 CW, ...)\n"
    "  --help        this text\n";
int bad(const std::string& why) { return cli::bad("zem817", why); }
}  // namespace

int main(int argc, char** argv) {
  std::string link;
  trxsim::Ft817Model radio;
  if (cli::helpAsked(argc, argv, kHelp)) return 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != "--link" && a != "--freq" && a != "--mode") return bad("unknown option '" + a + "'");
    if (i + 1 >= argc) return bad(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--link") {
      link = v;
      continue;
    }
    // The model's own control line checks the value.
    const std::string answer = ft817Control(radio, a.substr(2) + " " + v);
    if (answer != "ok\n") return bad(a + " '" + v + "': " + answer.substr(0, answer.find('\n')));
  }
  if (link.empty()) return bad("--link PATH is required");
  cli::stopOnSignals();
  trxsim::Ft817Runner runner(radio);
  std::string err;
  if (!runner.start(link, &err)) {
    std::fprintf(stderr, "zem817: %s\n", err.c_str());
    return 1;
  }
  std::fprintf(stderr, "zem817: FT-817 on %s (%s), %u Hz\n", runner.slavePath().c_str(), link.c_str(),
               radio.frequency());
  cli::serveControlLines([&](const std::string& line) { return trxsim::ft817Control(radio, line); }, stderr);
  runner.stop();
  return 0;
}
