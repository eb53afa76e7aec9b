// Command-line helpers of the simulator programs (see cli.h).
#include "sim/lib/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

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

bool number(const char* opt, const char* v, double lo, double hi, bool whole, double* out, std::string* why) {
  char* end = nullptr;
  errno = 0;
  const double x = whole ? static_cast<double>(std::strtoll(v, &end, 10)) : std::strtod(v, &end);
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

}  // namespace cli
