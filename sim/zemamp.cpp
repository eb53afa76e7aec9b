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
#include "sim/lib/cli.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"

namespace {

// The ranges stated here repeat the limits that main passes to cli::number; a change to one needs
// the other.
const char kHelp[] =
    "usage: zemamp --link PATH [options]\n"
    "The amplifier's microcontroller, simulated, on a pseudo-terminal linked at PATH;\n"
    "control lines on standard input ('help' lists them). Ends on Ctrl-C or SIGTERM.\n"
    "  --link PATH           where the pseudo-terminal is linked (e.g. DIR/dev/ttyAMA0)\n"
    "  --model 60|120        the amplifier model (default 60)\n"
    "  --region eu|usa       region code of its identity\n"
    "  --freq HZ             frequency at the input, 1000000-60000000\n"
    "  --drive W             drive power at the input, 0-200 W\n"
    "  --ant1|2|3 NAME       antenna load on a port (--list-antennas)\n"
    "  --seed N              seed of the fault draws\n"
    "  --reject|--drop|--truncate|--bad-crc|--restart-rate R   fraction 0-1 of commands that go wrong\n"
    "  --noise F             rms fraction of noise on the power readings, 0-1\n"
    "  --fm-needs-drive      the frequency is measured only with drive\n"
    "  --thermal-speed X     thermal model time factor, 0.01-1000\n"
    "  --ambient C           air temperature, -40-60\n"
    "  --reply-delay-ms N    delay before each reply, 0-10000\n"
    "  --cal CONFIG.TXT      calibration table to follow\n"
    "  --list-antennas       the antenna names, then exit\n"
    "  --print-cal           print a calibration table for the model, then exit\n"
    "  --help                this text\n";

int bad(const std::string& why) { return cli::bad("zemamp", why); }
}  // namespace

// Options are applied to cfg in the order given, so of a repeated option the last one counts, and
// the first bad one ends the run before a pseudo-terminal is opened. The model and its runner are
// made only from the complete cfg.
int main(int argc, char** argv) {
  if (cli::helpAsked(argc, argv, kHelp)) return 0;
  ampsim::MicroConfig cfg;
  std::string link;
  int delay = 0;
  bool printCal = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string why;
    double x = 0;
    // Acts at its place in the argument list: a bad option before it is still reported, those
    // after it are not looked at. No --link is needed.
    if (a == "--list-antennas") {
      for (const rfsim::Antenna& ant : rfsim::antennaLibrary()) std::printf("%s\n", ant.name.c_str());
      return 0;
    }
    if (a == "--print-cal" || a == "--fm-needs-drive") {
      // Only noted here and carried out after the loop, so that "--print-cal --model 120" prints
      // the table of model 120.
      printCal |= a == "--print-cal";
      cfg.fmNeedsDrive |= a == "--fm-needs-drive";
      continue;
    }
    // Must name every option that has a branch below. One missing here is refused as unknown, and
    // one listed without a branch would be accepted with its value and do nothing.
    static const char* const kValued[] = {"--link",          "--model",    "--region",  "--freq",          "--drive",
                                          "--ant1",          "--ant2",     "--ant3",    "--seed",          "--reject",
                                          "--drop",          "--truncate", "--bad-crc", "--restart-rate",  "--noise",
                                          "--thermal-speed", "--ambient",  "--cal",     "--reply-delay-ms"};
    bool valued = false;
    for (const char* k : kValued) valued |= a == k;
    if (!valued) return bad("unknown option '" + a + "'");
    if (i + 1 >= argc) return bad(a + " needs a value");
    // The next argument is taken as the value whatever it looks like, even when it starts with
    // dashes.
    const char* v = argv[++i];
    // The five fault options differ only in the field they set, so one range check of 0 to 1
    // serves them all. Null for the others leads on to the branches below.
    double* faultRate = a == "--reject"         ? &cfg.faults.reject
                        : a == "--drop"         ? &cfg.faults.drop
                        : a == "--truncate"     ? &cfg.faults.truncate
                        : a == "--bad-crc"      ? &cfg.faults.badChecksum
                        : a == "--restart-rate" ? &cfg.faults.restart
                                                : nullptr;
    if (faultRate) {
      if (!cli::number(a.c_str(), v, 0, 1, false, faultRate, &why)) return bad(why);
    } else if (a == "--link") {
      if (*v == '\0') return bad("--link needs a path");
      link = v;
    } else if (a == "--model") {
      if (std::strcmp(v, "60") != 0 && std::strcmp(v, "120") != 0)
        return bad(std::string("--model is 60 or 120, not '") + v + "'");
      // Only the two exact texts get here, so atoi needs no error check.
      cfg.model = std::atoi(v);
    } else if (a == "--region") {
      if (std::strcmp(v, "eu") != 0 && std::strcmp(v, "usa") != 0)
        return bad(std::string("--region is eu or usa, not '") + v + "'");
      cfg.region = std::strcmp(v, "usa") == 0 ? '1' : '0';
    } else if (a == "--freq") {
      if (!cli::number("--freq", v, 1000000, 60000000, true, &x, &why)) return bad(why);
      // The limit of 60000000 fits well within 32 bits, so the conversion cannot overflow.
      cfg.freqHz = static_cast<uint32_t>(x);
    } else if (a == "--drive") {
      if (!cli::number("--drive", v, 0, 200, false, &x, &why)) return bad(why);
      cfg.driveW = x;
    } else if (a == "--ant1" || a == "--ant2" || a == "--ant3") {
      if (!rfsim::findAntenna(v)) return bad(a + ": unknown antenna '" + v + "' (zemamp --list-antennas lists them)");
      // Character 5 is the digit of the port: for --ant2 it is '2', and '2' - '1' gives index 1.
      cfg.antennas[a[5] - '1'] = v;
    } else if (a == "--seed") {
      // The value passes through a double, which holds whole numbers exactly up to 2^53, about
      // 9.007e15. The limit stays below that, so a seed is not rounded.
      if (!cli::number("--seed", v, 0, 9.0e15, true, &x, &why)) return bad(why);
      cfg.seed = static_cast<uint64_t>(x);
    } else if (a == "--noise") {
      if (!cli::number("--noise", v, 0, 1, false, &x, &why)) return bad(why);
      cfg.readingNoise = x;
    } else if (a == "--thermal-speed") {
      if (!cli::number("--thermal-speed", v, 0.01, 1000, false, &x, &why)) return bad(why);
      cfg.thermalSpeed = x;
    } else if (a == "--ambient") {
      if (!cli::number("--ambient", v, -40, 60, false, &x, &why)) return bad(why);
      cfg.ambientC = x;
    } else if (a == "--cal") {
      // An unreadable table is not a usage error, so it returns 1 directly instead of going
      // through bad().
      if (!ampsim::readCalibrationFile(v, &cfg.cal)) {
        std::fprintf(stderr, "zemamp: cannot read the calibration table %s\n", v);
        return 1;
      }
    } else if (a == "--reply-delay-ms") {
      if (!cli::number("--reply-delay-ms", v, 0, 10000, true, &x, &why)) return bad(why);
      delay = static_cast<int>(x);
    }
  }
  // Comes before the check for --link, which printing does not need.
  if (printCal) {
    // The table that matches this model, for the controller's /opt/set/config.txt.
    std::fputs(ampsim::calibrationFileText(cfg.model).c_str(), stdout);
    return 0;
  }
  if (link.empty()) return bad("--link PATH is required");

  cli::stopOnSignals();

  ampsim::MicroModel model(cfg);
  // Declared after the model, so it is destroyed first, while the model it was given still exists.
  ampsim::MicroRunner runner(model);
  std::string error;
  if (!runner.start(link, &error, delay)) {
    std::fprintf(stderr, "zemamp: %s\n", error.c_str());
    return 1;
  }
  // Goes to stderr, since stdout carries the answers to the control lines.
  std::fprintf(stderr, "zemamp: %d W micro on %s (linked at %s)\n", cfg.model, runner.slavePath().c_str(),
               link.c_str());
  cli::serveControlLines([&](const std::string& line) { return ampsim::microControl(model, line); }, stdout);
  runner.stop();
  return 0;
}
