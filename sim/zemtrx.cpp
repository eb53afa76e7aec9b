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

#include "sim/lib/cli.h"
#include "sim/lib/trx_extio_model.h"
#include "sim/lib/trx_extio_runner.h"

namespace {

const char kHelp[] =
    "usage: zemtrx --link PATH [--freq HZ] [--tick-ms N] [--seed N]\n"
    "The maker's transceiver as its external-IO port shows it, on a pseudo-terminal\n"
    "linked at PATH; control lines on standard input ('help' lists them).\n"
    "  --link PATH     where the pseudo-terminal is linked (e.g. DIR/dev/QARNSER)\n"
    "  --freq HZ       starting frequency, 1000000-60000000\n"
    "  --tick-ms N     one parameter frame and one spectrum line every N ms, 5-10000 (default 100)\n"
    "  --seed N        seed of the spectrum's noise\n"
    "  --help          this text\n";
int bad(const std::string& why) { return cli::bad("zemtrx", why); }
}  // namespace

int main(int argc, char** argv) {
  std::string link;
  long freq = 0;
  int tick = 100;
  unsigned long long seed = 1;
  if (cli::helpAsked(argc, argv, kHelp)) return 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != "--link" && a != "--freq" && a != "--tick-ms" && a != "--seed") return bad("unknown option '" + a + "'");
    if (i + 1 >= argc) return bad(a + " needs a value");
    const char* v = argv[++i];
    std::string why;
    double x = 0;
    if (a == "--link") {
      link = v;
    } else if (a == "--freq") {
      if (!cli::number("--freq", v, 1000000, 60000000, true, &x, &why)) return bad(why);
      freq = static_cast<long>(x);
    } else if (a == "--tick-ms") {
      if (!cli::number("--tick-ms", v, 5, 10000, true, &x, &why)) return bad(why);
      tick = static_cast<int>(x);
    } else {
      if (!cli::number("--seed", v, 0, 9.0e15, true, &x, &why)) return bad(why);
      seed = static_cast<unsigned long long>(x);
    }
  }
  if (link.empty()) return bad("--link PATH is required");

  cli::stopOnSignals();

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
  cli::serveControlLines([&](const std::string& line) { return trxsim::trxControl(model, line); }, stdout);
  runner.stop();
  return 0;
}
