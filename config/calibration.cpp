// Calibration table, fan curves and unit name (read by the start-up code before
// the link thread runs, so the tables need no lock afterwards), and the
// temperature log, written by the link thread and the monitor loop under one
// lock. The files are made per amplifier by hand, so every line is checked.
#include "config/calibration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "config/persist.h"
#include "platform/platform.h"

namespace {
// Turns the hand-made text files into numeric tables in Works and writes temperature records back
// out as text. Input goes one way: a file is read whole into a string, cut into lines, cut into
// tokens and converted, and a line that fails is logged and left out while the rest still count.
// Parsing works on plain memory, apart from the Read functions that open the files and store the
// result. Fan curve 0 has to be read before curves 1 and 2, because those copy it when their own
// file is missing or has no points.
const char CONFIG_FILE[] = "/opt/set/config.txt";
const char NAME_FILE[] = "/opt/set/name.txt";
const char LOG_FILE[] = "/opt/set/LOGtemp.txt";
const char* const FAN_FILES[3] = {"/opt/set/ventola.txt", "/opt/set/ventolaSSB.txt", "/opt/set/ventolaDIG.txt"};
const char* const FAN_NAMES[3] = {"ventola.txt", "ventolaSSB.txt", "ventolaDIG.txt"};

// Nothing here is ever that big; a larger file is read only this far.
constexpr size_t FILE_MAX = 1 << 20;

const FanPoint DEFAULT_FAN_CURVE[3] = {{45.0f, 70}, {50.0f, 80}, {55.0f, 100}};

// Returns false only when the file can't be opened, so an empty file succeeds with an empty string
// and callers must handle that case themselves.
bool readText(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char buf[4096];
  size_t n;
  while (out->size() < FILE_MAX && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  if (out->size() > FILE_MAX) {
    logErr("%s longer than %zu bytes, the rest is ignored", path.c_str(), FILE_MAX);
    out->resize(FILE_MAX);
  }
  std::fclose(f);
  return true;
}

// Calls fn(line, length, number) for each line, without its LF and then one CR.
template <class Fn>
void forEachLine(const char* data, size_t len, Fn fn) {
  size_t i = 0;
  int number = 0;
  while (i < len) {
    size_t j = i;
    while (j < len && data[j] != '\n') ++j;
    size_t n = j - i;
    if (n > 0 && data[i + n - 1] == '\r') --n;
    fn(data + i, n, ++number);
    i = j + 1;
  }
}

// The semicolon must be the very first character. After a leading space the line counts as data
// and is refused when its first token does not convert.
bool isComment(const char* p, size_t n) { return n > 0 && p[0] == ';'; }

// Runs of blanks count as one separator and blanks at either end vanish, so no token is ever
// empty. The converters rely on that, since toFloat and toInt have no check of their own for an
// empty string.
std::vector<std::string> tokens(const char* p, size_t n) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < n) {
    while (i < n && blank(p[i])) ++i;
    size_t j = i;
    while (j < n && !blank(p[j])) ++j;
    if (j > i) out.emplace_back(p + i, j - i);
    i = j;
  }
  return out;
}

// Whole-token conversions: "12x" or "08" (not octal) is an error, never a
// number followed by the start of the next field.
bool toU32(const std::string& s, uint32_t* v) {
  // strtoull accepts a minus sign and wraps the value round, so "-1" would otherwise not be seen
  // as an error.
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x10" reads as 16 and "010" as 8. In "08" the
  // conversion stops after the 0, the end check sees the leftover 8 and the token is refused.
  unsigned long long x = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end != s.c_str() + s.size() || x > 0xFFFFFFFFull) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

// The isfinite test refuses "nan" and "inf" as well as numbers too large for a float, which strtof
// returns as infinity. No errno check is needed for those.
bool toFloat(const std::string& s, float* v) {
  char* end = nullptr;
  float x = std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(x)) return false;
  *v = x;
  return true;
}

// Base 10 here, unlike toU32, so "08" is a valid 8 and negative numbers are accepted.
bool toInt(const std::string& s, int* v) {
  errno = 0;
  char* end = nullptr;
  long long x = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size() || x < INT32_MIN || x > INT32_MAX) return false;
  *v = static_cast<int>(x);
  return true;
}

// power / reading^2, or the built-in value when the reading gives no number.
float coefficient(float power, float reading, float builtin, const char* what, int line) {
  // The square is tested rather than the reading, because a tiny reading can underflow to 0 when
  // squared. Power 50 with reading 5 gives 50 / 25 = 2; a power of 0 with a usable reading gives a
  // valid coefficient of 0.
  const float sq = reading * reading;
  const float k = sq != 0.0f ? power / sq : 0.0f;
  if (sq == 0.0f || !std::isfinite(k)) {
    logErr("config.txt line %d: %s reading %g gives no coefficient, built-in %g used", line, what,
           static_cast<double>(reading), static_cast<double>(builtin));
    return builtin;
  }
  return k;
}

constexpr int CONFIG_FIELDS = 24;

// One row from its numbers; false (and why) for a number that does not read.
bool parseRow(const std::vector<std::string>& tok, int line, CalRow* row, float* inPower, float* inReading,
              std::string* why) {
  // Zero-filled because a row may have fewer than 24 items: the missing ones then count as 0, and
  // a missing reading leads to the built-in coefficient.
  float num[11] = {};  // items 3..13
  int ints[11] = {};   // items 14..24
  uint32_t freq[2] = {};
  // Items after the 24th are ignored, so extra text at the end of a row does no harm and the index
  // stays inside the three arrays.
  const int n = static_cast<int>(tok.size()) < CONFIG_FIELDS ? static_cast<int>(tok.size()) : CONFIG_FIELDS;
  for (int i = 0; i < n; ++i) {
    bool ok = i < 2 ? toU32(tok[i], &freq[i]) : i < 13 ? toFloat(tok[i], &num[i - 2]) : toInt(tok[i], &ints[i - 13]);
    if (!ok) {
      *why = "item " + std::to_string(i + 1) + " \"" + tok[i].substr(0, 32) + "\" is not a number";
      return false;
    }
  }
  // The row is filled only after every item has converted, so a refused line leaves it untouched.
  row->fStartHz = freq[0];
  row->fStopHz = freq[1];
  row->kF = coefficient(num[0], num[1], CAL_BUILTIN_KF, "forward", line);
  row->kR = coefficient(num[2], num[3], CAL_BUILTIN_KR, "reflected", line);
  row->kI = coefficient(num[4], num[5], CAL_BUILTIN_KI, "input", line);
  row->kRcorr = num[6];
  row->thPwIn = num[7];
  row->thCurrent = num[8];
  row->thRefl = num[9];
  row->thFwd = num[10];
  // L and C alternate in the file: items 14 and 15 are pair 0, items 22 and 23 are pair 4, and
  // item 24 is the step.
  for (int k = 0; k < 5; ++k) {
    row->startL[k] = ints[2 * k];
    row->startC[k] = ints[2 * k + 1];
  }
  row->tuneStep = ints[10];
  *inPower = num[4];
  *inReading = num[5];
  return true;
}

// Counts blank lines and lines that are refused later, so the result is only an upper limit for
// the report and the reservation, never the number of stored rows.
int countRows(const char* data, size_t len) {
  int count = 0;
  forEachLine(data, len, [&](const char* p, size_t n, int) { count += isComment(p, n) ? 0 : 1; });
  return count;
}

// The amplifier supply in volts from the supervisor's 8-bit reading.
float ampSupplyVolts(int reading, byte powerModel) {
  // Full scale is 3.3 V at reading 255, then scaled by k / 18: model '1' reaches 3.3 * 348 / 18 =
  // 63.8 V, the others about 21.6 V.
  const double k = powerModel == '1' ? 348.0 : 118.0;
  return static_cast<float>((reading & 0xFF) * 3.3 * k / 255.0 / 18.0);
}

std::string localTimeText() {
  time_t now = time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char buf[80];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

bool appendAll(const std::string& path, const std::string& text) {
  // There is no O_CREAT on purpose of the log format: a missing file makes this fail instead of
  // starting a log without its header.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t k = write(fd, p, left);
    if (k < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += k;
    left -= static_cast<size_t>(k);
  }
  // fsync and close stand before the && so that both run even after a failed write. The descriptor
  // is thus released on every path, and one failure is enough to return false.
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

// Held from the remount to read-write until after the remount back, so one thread can't make the
// mount read-only while the other is still writing.
std::mutex gLogMutex;
}  // namespace

// ---------------------------------------------------------------------------
std::vector<CalRow> ParseConfigText(const char* data, size_t len) {
  std::vector<CalRow> rows;
  const int expected = countRows(data, len);
  diag("N row Config File %d \n", expected);
  rows.reserve(expected < CAL_ROWS_MAX ? static_cast<size_t>(expected) : CAL_ROWS_MAX);
  bool full = false;
  forEachLine(data, len, [&](const char* p, size_t n, int line) {
    if (isComment(p, n)) return;
    if (n > CAL_LINE_MAX) {
      logErr("config.txt line %d: longer than %zu characters, refused", line, CAL_LINE_MAX);
      return;
    }
    // Checked before parsing, so lines beyond the limit cost no conversion, and the flag keeps the
    // log to one message however many follow.
    if (rows.size() >= static_cast<size_t>(CAL_ROWS_MAX)) {
      if (!full) logErr("config.txt: more than %d rows, line %d and after refused", CAL_ROWS_MAX, line);
      full = true;
      return;
    }
    CalRow row;
    float inPower = 0, inReading = 0;
    std::string why;
    if (!parseRow(tokens(p, n), line, &row, &inPower, &inReading, &why)) {
      logErr("config.txt line %d refused: %s", line, why.c_str());
      return;
    }
    diag(
        "->%u,%u,%02.07f,%02.07f,%02.07f,%02.07f (%02.02f,%02.02f) Soglie: PWIN %02.01f, Corrente: %02.01f, REFL: "
        "%02.01f, FWD: %02.01f\n",
        row.fStartHz, row.fStopHz, static_cast<double>(row.kF), static_cast<double>(row.kR),
        static_cast<double>(row.kI), static_cast<double>(row.kRcorr), static_cast<double>(inPower),
        static_cast<double>(inReading), static_cast<double>(row.thPwIn), static_cast<double>(row.thCurrent),
        static_cast<double>(row.thRefl), static_cast<double>(row.thFwd));
    diag("\ttunepar: %d %d, %d %d, %d %d, %d %d, %d %d, step:%d\n", row.startL[0], row.startC[0], row.startL[1],
         row.startC[1], row.startL[2], row.startC[2], row.startL[3], row.startC[3], row.startL[4], row.startC[4],
         row.tuneStep);
    rows.push_back(row);
  });
  // Only reports: rows stay in file order and none is dropped. The row number counts accepted
  // rows, not file lines, and the first break in the order ends the check.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].fStartHz < rows[i - 1].fStartHz) {
      logErr("config.txt: rows not in increasing order of start frequency (row %zu)", i + 1);
      break;
    }
  }
  return rows;
}

void ReadConfigFile(Works* w) {
  // Cleared first so that a file that can't be opened leaves an empty table, whatever calRows
  // still points to.
  w->calRowCount = 0;
  std::string text;
  if (!readText(sysPath(CONFIG_FILE), &text)) {
    diag("Config File not FOUND!!");
    logErr("can't open /opt/set/config.txt");
    return;
  }
  std::vector<CalRow> rows = ParseConfigText(text.data(), text.size());
  CalRow* block = nullptr;
  if (!rows.empty()) {
    block = new CalRow[rows.size()];
    std::copy(rows.begin(), rows.end(), block);
  }
  CalRow* old = w->calRows;
  // Works owns this new[] array. The new block is stored before the old one is deleted, so the
  // pointer never refers to freed memory; with no rows it is null.
  w->calRows = block;
  w->calRowCount = static_cast<int>(rows.size());
  delete[] old;
}

// ---------------------------------------------------------------------------
int ParseVentolaText(const char* data, size_t len, int curve, FanPoint out[FAN_CURVE_MAX]) {
  const char* name = curve >= 0 && curve < 3 ? FAN_NAMES[curve] : "fan file";
  diag("N %i row - Ventola File %i \n", countRows(data, len), curve);
  int count = 0;
  bool full = false;
  forEachLine(data, len, [&](const char* p, size_t n, int line) {
    if (isComment(p, n)) return;
    std::vector<std::string> tok = tokens(p, n);
    if (tok.empty()) return;  // a blank line is no point (it would read as 0 C, fan off)
    if (n > CAL_LINE_MAX) {
      logErr("%s line %d: longer than %zu characters, refused", name, line, CAL_LINE_MAX);
      return;
    }
    if (count >= FAN_CURVE_MAX) {
      if (!full) logErr("%s: more than %d points, line %d and after refused", name, FAN_CURVE_MAX, line);
      full = true;
      return;
    }
    float t = 0, pct = 0;
    if (tok.size() < 2 || !toFloat(tok[0], &t) || !toFloat(tok[1], &pct)) {
      logErr("%s line %d refused: not a temperature and a percentage", name, line);
      return;
    }
    // The percentage goes out as three digits: keep it a percentage.
    if (pct < 0.0f || pct >= 101.0f) {
      logErr("%s line %d refused: fan percentage %g outside 0..100", name, line, static_cast<double>(pct));
      return;
    }
    out[count].tempC = t;
    // The fraction is cut off, which is why the check above allows anything below 101: 100.9 is
    // stored as 100.
    out[count].percent = static_cast<int>(pct);
    diag("->t:%.02f: %d \n", static_cast<double>(t), out[count].percent);
    ++count;
  });
  for (int i = 1; i < count; ++i) {
    if (out[i].tempC < out[i - 1].tempC) {
      logErr("%s: temperatures not in increasing order (line of point %d)", name, i + 1);
      break;
    }
  }
  return count;
}

namespace {
void useFallbackCurve(Works* w, int curve) {
  if (curve == 0) {
    for (int i = 0; i < 3; ++i) w->fanCurve[i] = DEFAULT_FAN_CURVE[i];
    w->fanCurveRows = 3;
  } else {
    // Curves 1 and 2 take whatever the normal curve holds now, be it from its file or from the
    // defaults. If curve 0 has not been read yet, its row count may be 0 and the copy is empty.
    FanPoint* dst = curve == 1 ? w->fanCurveSSB : w->fanCurveDIG;
    int rows = w->fanCurveRows.load();
    rows = rows < 0 ? 0 : rows > FAN_CURVE_MAX ? FAN_CURVE_MAX : rows;
    for (int i = 0; i < rows; ++i) dst[i] = w->fanCurve[i];
    (curve == 1 ? w->fanCurveSSBRows : w->fanCurveDIGRows) = rows;
  }
  const int rows = w->fanCurveRows.load();
  for (int i = 0; i < rows && i < FAN_CURVE_MAX; ++i)
    diag("->FAN :%.02f: %d \n", static_cast<double>(w->fanCurve[i].tempC), w->fanCurve[i].percent);
}
}  // namespace

void ReadVentolaFile(Works* w, int curve) {
  if (curve < 0 || curve > 2) {
    logErr("fan curve %d does not exist", curve);
    return;
  }
  FanPoint* dst = curve == 0 ? w->fanCurve : curve == 1 ? w->fanCurveSSB : w->fanCurveDIG;
  At<int>& rows = curve == 0 ? w->fanCurveRows : curve == 1 ? w->fanCurveSSBRows : w->fanCurveDIGRows;
  // Set to 0 before the points change and to the final count only after they are copied, so the
  // count never covers points that are half replaced.
  rows = 0;
  std::string text;
  if (!readText(sysPath(FAN_FILES[curve]), &text)) {
    diag("Ventola File %i not FOUND!!\n", curve);
    logErr("can't open %s", FAN_FILES[curve]);
    useFallbackCurve(w, curve);
    return;
  }
  FanPoint points[FAN_CURVE_MAX];
  const int n = ParseVentolaText(text.data(), text.size(), curve, points);
  if (n == 0) {
    logErr("%s has no fan points, %s used", FAN_FILES[curve], curve == 0 ? "the default curve" : "the normal curve");
    useFallbackCurve(w, curve);
    return;
  }
  for (int i = 0; i < n; ++i) dst[i] = points[i];
  rows = n;
}

void LoadNameZEMLUM(Works* w) {
  FILE* f = std::fopen(sysPath(NAME_FILE).c_str(), "r");
  if (!f) {
    w->unitName.set("");
    return;
  }
  // Lines of up to 99 characters: the last one read is the name, line end included.
  char buf[100];
  // Stays empty when the file has no lines. A line over 99 characters arrives in pieces, and the
  // last piece is what remains.
  std::string name;
  while (std::fgets(buf, sizeof buf, f)) name = buf;
  std::fclose(f);
  w->unitName.set(name);
  diag("************ NOME: %s\n", name.c_str());
}

// ---------------------------------------------------------------------------
const char TEMP_LOG_HEADER[] = ";TX,Temp1,Temp2,FDD,SWR\n";

std::string FormatTempLogRecord(const TempLogSample& s, int kind) {
  char buf[160];
  // snprintf cuts the text at the buffer size instead of overrunning it. The widths are minimums:
  // 5 degrees prints as "05.0" and 105 as "105.0".
  snprintf(buf, sizeof buf, "%04.01f,%04.01f,%02.01fW,%03.02f,%04.01fV,%04.01fA", static_cast<double>(s.temp1C),
           static_cast<double>(s.temp2C), static_cast<double>(s.fwdPowerW), static_cast<double>(s.swr),
           static_cast<double>(s.ampVolts), static_cast<double>(s.currentA));
  std::string line = s.dateTime;
  line += s.transmitting ? " , 1," : " , 0,";
  line += buf;
  line += kind == 1 ? " -> protezione attiva\n" : "\n";
  return line;
}

void LogTempFunction(Works* w, int kind) {
  // The link thread (protection events, log start) and the monitor loop (the
  // periodic record) both write here; one at a time, remounts included.
  std::lock_guard<std::mutex> l(gLogMutex);
  // Every path after a successful remount must reach remountSetRo at the end, so add no early
  // return below this point.
  if (!remountSetRw()) {
    diag("can't mount rw /opt/set/ error %d\n", errno);
    return;
  }
  const std::string path = sysPath(LOG_FILE);
  // A log that is already absent counts as deleted, hence no error for ENOENT.
  if (kind == -1) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      logErr("can't remove /opt/set/LOGtemp.txt error %d (%s)", errno, strerror(errno));
  } else {
    TempLogSample s;
    s.dateTime = localTimeText();
    // Only bit 0 decides; the other status bits are ignored.
    s.transmitting = (w->ampStatus1.load() & 1) != 0;
    s.temp1C = w->temp1C.load();
    s.temp2C = w->temp2C.load();
    s.fwdPowerW = w->fwdPowerW.load();
    s.swr = w->swr.load();
    s.ampVolts = ampSupplyVolts(w->ampVoltageAdc.load(), w->powerModel.load());
    // Raw 4096 corresponds to 14.05 A, so 2048 gives 7.025 A. The double constants keep the
    // division from being done in integers.
    s.currentA = static_cast<float>(w->currentRaw.load() / 4096.0 * 14.05);
    const std::string record = FormatTempLogRecord(s, kind);
    struct stat st {};
    // A new log is written whole (header and first record) and renamed into
    // place; later records are single appends, so a power cut can cost at
    // most the last line.
    const bool ok = stat(path.c_str(), &st) != 0 && errno == ENOENT
                        ? atomicWriteFile(path, std::string(TEMP_LOG_HEADER) + record)
                        : appendAll(path, record);
    if (!ok) logErr("can't write /opt/set/LOGtemp.txt error %d (%s)", errno, strerror(errno));
  }
  remountSetRo();
}
