// zemrig: an Icom CI-V radio (IC-705) or a Kenwood-style text CAT radio
// (Elecraft KX3, K3, QRP Labs, truSDX), simulated, on a pseudo-terminal linked
// at a given path (the controller's CAT port, e.g. DIR/dev/QARN817). Control
// lines on standard input turn the dial and inject faults ("help" lists them).
// Ends on Ctrl-C, SIGTERM or end of input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/lib/civ_model.h"
#include "sim/lib/cli.h"
#include "sim/lib/kenwood_model.h"

namespace {

const char kHelp[] =
    "usage: zemrig civ|kenwood [--link PATH] [--freq HZ] [--baud N] [--addr 0xNN]\n"
    "A CI-V or Kenwood-style transceiver's CAT port on a pseudo-terminal linked at PATH\n"
    "(printed when no PATH is given); control lines on standard input ('help' lists them).\n"
    "  --link PATH   where the pseudo-terminal is linked (e.g. DIR/dev/QARN817)\n"
    "  --freq HZ     dial frequency\n"
    "  --baud N      line speed (CI-V 19200, Kenwood-style 38400 by default)\n"
    "  --addr 0xNN   CI-V address of the radio (0xA4, the IC-705)\n"
    "  --echo        CI-V: read back every byte, as a one-wire interface does\n"
    "  --help        this text\n";
int bad(const std::string& why) { return cli::bad("zemrig", why); }

// Shared tail of both radio kinds: starts the runner, blocks while control lines are served, then
// stops it. The control callable holds main's radio by reference, which is valid because serve
// returns before main's locals go. A failed start gives exit code 1 and no control line is read.
template <class Runner, class Control>
int serve(Runner& runner, const std::string& link, const char* what, Control control) {
  cli::stopOnSignals();
  std::string err;
  if (!runner.start(link, &err)) {
    std::fprintf(stderr, "zemrig: %s\n", err.c_str());
    return 1;
  }
  // The third and fourth fields are both empty without --link, so the line then ends at the
  // pseudo-terminal's own path with no trailing space.
  std::fprintf(stderr, "zemrig: %s on %s%s%s\n", what, runner.slavePath().c_str(), link.empty() ? "" : " ",
               link.c_str());
  cli::serveControlLines(control, stderr);
  runner.stop();
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (cli::helpAsked(argc, argv, kHelp)) return 0;
  if (argc < 2) return bad("civ or kenwood first");
  const std::string kind = argv[1];
  if (kind != "civ" && kind != "kenwood") return bad("civ or kenwood, not '" + kind + "'");
  std::string link;
  std::string freq;
  std::string addr;
  bool echo = false;
  // The default speed depends on the kind, so the kind has to be known before the options are
  // read; --baud then overrides it.
  int baud = kind == "civ" ? 19200 : 38400;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--echo" && kind == "civ") {
      echo = true;
      continue;
    }
    // Checked before the value, so a mistyped last option is reported as unknown rather than as
    // lacking a value. With kenwood, --addr and --echo also end here.
    if (a != "--link" && a != "--freq" && a != "--baud" && !(a == "--addr" && kind == "civ"))
      return bad("unknown option '" + a + "'");
    if (i + 1 >= argc) return bad(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--link") link = v;
    if (a == "--freq") freq = v;
    if (a == "--addr") addr = v;
    if (a == "--baud") {
      // Text that does not start with a number becomes 0, which the list below rejects.
      baud = std::atoi(v.c_str());
      if (baud != 4800 && baud != 9600 && baud != 19200 && baud != 38400 && baud != 57600 && baud != 115200)
        return bad("--baud is 4800, 9600, 19200, 38400, 57600 or 115200");
    }
  }
  if (kind == "civ") {
    trxsim::CivModel radio;
    radio.setEcho(echo);
    // Options go through the same path as typed control lines: --freq 7100000 is applied as "freq
    // 7100000", so both get the same checks. An empty value counts as not given.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"freq", freq}, {"addr", addr}}) {
      if (value.empty()) continue;
      const std::string answer = trxsim::civControl(radio, key + " " + value);
      // Anything but exactly "ok\n" is a refusal; only the answer's first line is shown, or all of
      // it when it has no newline.
      if (answer != "ok\n") return bad("--" + key + " '" + value + "': " + answer.substr(0, answer.find('\n')));
    }
    trxsim::CivRunner runner(radio, baud);
    return serve(runner, link, "CI-V radio", [&](const std::string& l) { return trxsim::civControl(radio, l); });
  }
  trxsim::KenwoodModel radio;
  if (!freq.empty()) {
    const std::string answer = trxsim::kenwoodControl(radio, "freq " + freq);
    if (answer != "ok\n") return bad("--freq '" + freq + "': " + answer.substr(0, answer.find('\n')));
  }
  // Created after the start frequency is set, so a program opening the port finds the requested
  // dial from the start.
  trxsim::KenwoodRunner runner(radio, baud);
  return serve(runner, link, "Kenwood-style radio",
               [&](const std::string& l) { return trxsim::kenwoodControl(radio, l); });
}
