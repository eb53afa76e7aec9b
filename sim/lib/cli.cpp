// Command-line helpers of the simulator programs (see cli.h).
#include "sim/lib/cli.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

// Scans each argument, so --help works at any position. argv[0] is skipped because it is the
// program name.
bool helpAsked(int argc, char** argv, const char* text) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(text, stdout);
      return true;
    }
  return false;
}

int bad(const char* prog, const std::string& why) {
  std::fprintf(stderr, "%s: %s (%s --help lists the options)\n", prog, why.c_str(), prog);
  return 2;
}

// errno is cleared first because strtoll and strtod report overflow only through it. *out is
// written only on success, so a caller's default survives a refused value.
bool number(const char* opt, const char* v, double lo, double hi, bool whole, double* out, std::string* why) {
  char* end = nullptr;
  errno = 0;
  const double x = whole ? static_cast<double>(std::strtoll(v, &end, 10)) : std::strtod(v, &end);
  // An empty string leaves end on its terminator and would pass as 0, hence the separate test.
  // "12k" stops at the k and is refused, and isfinite turns away "inf" and "nan".
  if (*v == '\0' || errno != 0 || *end != '\0' || !std::isfinite(x) || x < lo || x > hi) {
    char b[200];
    std::snprintf(b, sizeof b, "%s takes %s from %.10g to %.10g, not '%.40s'", opt,
                  whole ? "a whole number" : "a number", lo, hi, v);
    *why = b;
    return false;
  }
  *out = x;
  return true;
}

namespace {
// The handler does nothing but set this flag, whose type may be written from a signal handler.
volatile sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }
}  // namespace

void stopOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stopRequested() { return gStop != 0; }

void serveControlLines(const std::function<std::string(const std::string&)>& control, FILE* out,
                       const std::function<bool()>& tick) {
  std::string line;
  bool stdinOpen = true;
  while (tick ? tick() : !gStop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (!stdinOpen || poll(&p, 1, 200) <= 0) {
      // An ended standard input would make poll return at once, so waiting on no descriptor paces
      // the loop at 200 ms instead.
      if (!stdinOpen) poll(nullptr, 0, 200);
      continue;
    }
    char buf[256];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      stdinOpen = false;
      continue;
    }
    // One read may hold several lines or part of one; line keeps the unfinished part for the next
    // read.
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      std::fputs(control(line).c_str(), out);
      std::fflush(out);
      line.clear();
    }
  }
}

}  // namespace cli
