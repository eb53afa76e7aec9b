// Line reader and number parsing for the table files, and the station tables
// lock. Pure helpers, called from whichever thread loads a table.
#include "config/tablefile.h"

#include <cctype>
#include <climits>

std::mutex& stationTablesMutex() {
  static std::mutex m;
  return m;
}

void forEachTableLine(FILE* f, const std::function<bool(const std::string&)>& fn) {
  std::string line;
  bool any = false;
  for (;;) {
    int c = getc(f);
    if (c == EOF || c == '\n') {
      // End of file right after a newline adds no empty line: "a\n" gives one call, and so does
      // "a" without a newline.
      if (c == EOF && !any) return;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > TABLE_LINE_MAX) line.resize(TABLE_LINE_MAX);
      if (!fn(line) || c == EOF) return;
      line.clear();
      any = false;
      continue;
    }
    any = true;
    // One byte beyond the limit is kept so a CR there can still be removed.
    if (line.size() <= TABLE_LINE_MAX) line.push_back(static_cast<char>(c));
  }
}

namespace {
const char* skipSpace(const char* p) {
  while (*p && isspace(static_cast<unsigned char>(*p))) p++;
  return p;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above both bases, so a terminating NUL or any other character ends the digit loops.
  return 99;
}
}  // namespace

uint32_t parseUnsignedAuto(const char*& p) {
  const char* s = skipSpace(p);
  bool neg = false;
  if (*s == '+' || *s == '-') {
    neg = *s == '-';
    s++;
  }
  int base = 10;
  // The prefix counts only with a hex digit behind it; "0xg" falls to the octal branch, gives 0
  // and leaves p at the x.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digitValue(s[2]) < 16) {
    base = 16;
    s += 2;
  } else if (s[0] == '0') {
    base = 8;
  }
  if (digitValue(*s) >= base) return 0;  // no number: p stays
  uint64_t v = 0;
  bool over = false;
  while (digitValue(*s) < base) {
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digitValue(*s));
    // Clamping at each step keeps the 64-bit product from overflowing, while the remaining digits
    // are still consumed so p ends behind the number.
    if (v > UINT32_MAX) {
      over = true;
      v = UINT32_MAX;
    }
    s++;
  }
  p = s;
  if (over) return UINT32_MAX;
  uint32_t r = static_cast<uint32_t>(v);
  // A minus wraps modulo 2^32, so "-1" gives 4294967295.
  return neg ? static_cast<uint32_t>(0u - r) : r;
}

int32_t parseDecimal(const char*& p, bool* ok) {
  const char* s = skipSpace(p);
  bool neg = false;
  if (*s == '+' || *s == '-') {
    neg = *s == '-';
    s++;
  }
  if (!isdigit(static_cast<unsigned char>(*s))) {
    if (ok) *ok = false;
    return 0;
  }
  int64_t v = 0;
  while (isdigit(static_cast<unsigned char>(*s))) {
    // Once v passes 2^33 further digits are skipped but not added; v is then already beyond the
    // int32 limits, so the clamp below still gives the right end.
    if (v <= INT64_C(1) << 33) v = v * 10 + (*s - '0');
    s++;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  p = s;
  if (ok) *ok = true;
  return static_cast<int32_t>(v);
}
