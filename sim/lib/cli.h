// Command-line helpers shared by the simulator programs: --help on standard
// output, errors that name the option and what was wrong, checked numbers.
#pragma once

#include <csignal>
#include <functional>
#include <string>

namespace cli {

// When argv holds --help or -h: prints text on standard output and returns
// true (the program then exits 0).
bool helpAsked(int argc, char** argv, const char* text);
// "PROG: WHY (PROG --help lists the options)" on standard error; returns 2.
int bad(const char* prog, const std::string& why);
// v as a number within lo..hi (whole: an integer), the whole text being the
// number; otherwise why says so, naming opt and v.
bool number(const char* opt, const char* v, double lo, double hi, bool whole, double* out, std::string* why);

// SIGINT and SIGTERM set the flag that serveControlLines watches.
void stopOnSignals();
bool stopRequested();
// Reads control lines from standard input and writes each answer to out,
// while tick (called at least every 200 ms) returns true; by default until a
// stop signal. Standard input ending (a peer run in the background) does not
// end the loop.
void serveControlLines(const std::function<std::string(const std::string&)>& control, FILE* out,
                       const std::function<bool()>& tick = {});

}  // namespace cli
