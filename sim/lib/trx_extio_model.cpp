// The simulated transceiver's frames and commands. Callbacks (drive, frequency)
// are called after the lock is released, so they may call into other models.
#include "sim/lib/trx_extio_model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace trxsim {

namespace {
// Turns a simulated radio state into a byte stream, and command text back into state changes. A
// normal tick yields a spectrum frame followed by a parameter frame, both wrapped by encodeFrame;
// one-shot requests replace them with junk or cut them short. Bytes from the controller collect
// until ';' and then alter the same state that the setters and control lines change, so later
// ticks show the result. The mutex is not recursive: code already holding it reads the shown
// frequency through shownLocked, and driveChanged must be entered without it.
constexpr int kBins = 1024;
constexpr double kHzPerBin = 187.5;
constexpr int kCentreBin = 512;
constexpr int kSpectrumLen = kBins + 170;
constexpr int kFloor = 72;  // -120 dB

// Values 10 to 15 become ':' to '?', the characters that follow '9', not the letters A to F.
char digit(int v) { return static_cast<char>('0' + (v & 0x0F)); }

// Sends the most significant nibble first, the reverse of the length digits in encodeFrame:
// 14070000 is 0x00D6B0F0 and goes out as "00=6;0?0".
void putNibbles(std::string& out, uint32_t v, int count) {
  for (int i = count - 1; i >= 0; i--) out += digit(static_cast<int>(v >> (4 * i)));
}

uint32_t frequencyOf(const TrxState& s, Vfo v) { return v == Vfo::Mem ? s.freqMem : v == Vfo::B ? s.freqB : s.freqA; }
}  // namespace

const char kTrxHelp[] =
    "trx: freq HZ | vfo a|b|mem | mode 0..15 | tx on|off | rxant 0|1 | stall | garbage | trx status\n";

// Only the low 16 bits of the size reach the header, so a payload must stay below 65536 bytes. A
// spectrum of 1194 bytes is 0x04AA and gets the digits "::40"; the 31 parameter bytes get "?100".
std::string encodeFrame(int type, char subtype, const std::string& payload) {
  std::string out;
  out += static_cast<char>(type);
  out += subtype;
  const unsigned n = static_cast<unsigned>(payload.size());
  for (int i = 0; i < 4; i++) out += digit(static_cast<int>(n >> (4 * i)));
  return out + payload;
}

std::string encodeParameters(const TrxState& s, Vfo target) {
  const bool showB = s.vfo == Vfo::B;
  const bool toB = target == Vfo::B;
  const bool toMem = target == Vfo::Mem;
  std::string p;
  // The VFO shown and the VFO reported have separate bits, so a reader can tell them apart: with B
  // shown, a frame for A starts with 0x20 and one for B with 0x30.
  p += static_cast<char>((showB ? 0x20 : 0) | (toB ? 0x10 : 0) | (toMem ? 0x01 : 0));
  putNibbles(p, frequencyOf(s, target), 8);
  // A memory has no mode of its own and uses that of A, the same rule as in setMode.
  const int mode = toB ? s.modeB : s.modeA;
  p += static_cast<char>(0x80 | (s.tx ? 0x40 : 0) | (mode & 0x0F));
  p += static_cast<char>(0x40 | 0x01);  // main volume selected, every switch on
  p += static_cast<char>(0x40 | (s.rxAnt ? 0x20 : 0) | (s.squelch & 0x0F));
  p += static_cast<char>(0x80 | (2 << 3) | 1);  // filter settings
  p += static_cast<char>(0x40 | 3);
  p += static_cast<char>(0x30 | (s.nr & 0x0F));
  p += static_cast<char>(0x30 | (s.nb & 0x0F));
  p += static_cast<char>(0x60 | 4);
  p += static_cast<char>(0x60 | 9);
  p += static_cast<char>(0x30 | 2);
  p += static_cast<char>(0x60 | (1 << 2) | 2);
  p += static_cast<char>(0x40 | (s.att ? 0x10 : 0) | (s.lp ? 0x08 : 0) | ((s.an & 3) << 1) | 1);
  p += static_cast<char>(211);
  p += static_cast<char>(s.volume & 0x7F);
  putNibbles(p, static_cast<uint32_t>(s.pitch), 3);
  putNibbles(p, static_cast<uint32_t>(s.shift) & 0xFFFFFu, 5);
  return p;
}

double tqToWatts(int tq) { return tq > 0 ? tq / 1000.0 : 0.0; }

TrxExtioModel::TrxExtioModel(uint64_t seed) : rng_(seed) {}

std::string TrxExtioModel::spectrumPayload(uint32_t centre) {
  std::string p(kSpectrumLen, static_cast<char>(kFloor));
  std::uniform_int_distribution<int> noise(-3, 3);
  for (auto& c : p) c = static_cast<char>(kFloor + noise(rng_));
  // Carriers at fixed frequencies every 37.5 kHz, of different strengths.
  const double lo = centre - kCentreBin * kHzPerBin;
  const double hi = centre + (kBins - kCentreBin) * kHzPerBin;
  // Starts at the first multiple of 37500 inside the span, so retuning moves the carriers across
  // the bins. For a centre of 14070000, lo is 13974000 and the first carrier is multiple 373 at
  // 13987500: bin 72, level 30 + 3 * 12 = 66.
  for (double f = std::ceil(lo / 37500.0) * 37500.0; f < hi; f += 37500.0) {
    const int bin = static_cast<int>(std::lround((f - lo) / kHzPerBin));
    const int level = 30 + static_cast<int>(std::fmod(f / 37500.0, 5.0)) * 12;
    for (int d = -2; d <= 2; d++) {
      const int b = bin + d;
      // Carriers near an edge have skirts outside the bins, and one just below hi can round to bin
      // 1024. Without this test they would overwrite the trailing bytes or index before the
      // string.
      if (b < 0 || b >= kBins) continue;
      // Replaces the noise instead of adding to it. The strongest peak is 72 + 78 = 150, above
      // 127, so a reader has to take these bytes as unsigned.
      p[static_cast<size_t>(b)] = static_cast<char>(kFloor + level - 9 * std::abs(d));
    }
  }
  return p;
}

std::string TrxExtioModel::nextTick(int* pauseMs) {
  std::lock_guard<std::mutex> l(m_);
  *pauseMs = 0;
  ticks_++;
  // Garbage goes before a pending stall, which stays set for the following tick.
  if (garbage_) {
    garbage_ = false;
    // Bytes that start no frame: high bytes, a frame type with a signed
    // length, one with letters for length digits.
    std::string g;
    // The lower bound of 15 keeps out 0 and 1, the type bytes that real frames start with.
    std::uniform_int_distribution<int> b(15, 255);
    for (int i = 0; i < 40; i++) g += static_cast<char>(b(rng_));
    // The literal is split because "\x011" would be read as one longer hex escape; the next one
    // needs its explicit length because a zero byte would end it.
    g += std::string("\x01") + "1-001";
    g += std::string("\x00", 1) + "0zz00";
    return g;
  }
  const uint32_t shown = shownLocked();
  std::string out = encodeFrame(0, '0', spectrumPayload(shown));
  // Alternate frames report the VFO not shown, as the transceiver does when
  // both are live; the controller must keep the one shown.
  const Vfo other = s_.vfo == Vfo::B ? Vfo::A : Vfo::B;
  // The VFO not shown is reported on ticks 3, 7, 11 and so on, and never while a memory is shown.
  out += encodeFrame(1, '1', encodeParameters(s_, (ticks_ % 4 == 3 && s_.vfo != Vfo::Mem) ? other : s_.vfo));
  if (stall_) {
    stall_ = false;
    // Both frames together are 1200 + 37 = 1237 bytes, so the cut at 618 falls inside the spectrum
    // payload and the parameter frame is lost whole.
    out.resize(out.size() / 2);
    *pauseMs = 2500;
  }
  return out;
}

// Commands may arrive split over several calls or many in one. Drive changes are only noted under
// the lock and reported once at the end: "TU120;TQ0500;TX2;" from receive gives a single sink call
// with 0.5 W.
void TrxExtioModel::feed(const std::string& bytes) {
  bool drive = false;
  {
    std::lock_guard<std::mutex> l(m_);
    for (char c : bytes) {
      if (c != ';') {
        // Bytes beyond 64 are dropped, but the shortened text is still recorded at the next ';'.
        if (pending_.size() < 64) pending_ += c;
        continue;
      }
      TrxCommand cmd{pending_, true};
      pending_.clear();
      const std::string& t = cmd.text;
      if (t == "RX") {
        drive = drive || s_.tx;
        s_.tx = false;
        s_.tuneCarrier = false;
        s_.tuneArmed = false;
      } else if (t == "TU120") {
        s_.tuneArmed = true;
      } else if (t == "TX2") {
        drive = drive || !s_.tx;
        s_.tx = true;
        // Arming outlasts this command; "RX" is what clears it.
        s_.tuneCarrier = s_.tuneArmed;
      } else if (t.size() == 6 && t.compare(0, 2, "TQ") == 0 &&
                 t.find_first_not_of("0123456789", 2) == std::string::npos) {
        s_.tq = std::atoi(t.c_str() + 2);
        drive = drive || s_.tx;
      } else {
        cmd.known = false;
      }
      cmds_.push_back(cmd);
    }
  }
  if (drive) driveChanged();
}

// Copies the sink and works out the power under the lock, then calls the sink outside it. The
// power comes from the state at that moment, not from the command that led here.
void TrxExtioModel::driveChanged() {
  DriveSink sink;
  double watts = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    sink = drive_;
    // A tune carrier without a power asked for runs at 2 W.
    if (s_.tx) watts = s_.tq > 0 ? tqToWatts(s_.tq) : 2.0;
  }
  if (sink) sink(watts);
}

uint32_t TrxExtioModel::shownLocked() const { return frequencyOf(s_, s_.vfo); }

void TrxExtioModel::setFrequency(uint32_t hz) {
  FreqSink sink;
  {
    std::lock_guard<std::mutex> l(m_);
    (s_.vfo == Vfo::Mem ? s_.freqMem : s_.vfo == Vfo::B ? s_.freqB : s_.freqA) = hz;
    sink = freq_;
  }
  if (sink) sink(hz);
}

// Switching VFO changes the frequency on the air, so the sink gets the frequency of the newly
// shown one.
void TrxExtioModel::setVfo(Vfo v) {
  FreqSink sink;
  uint32_t hz = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    s_.vfo = v;
    sink = freq_;
    hz = shownLocked();
  }
  if (sink) sink(hz);
}

void TrxExtioModel::setMode(int mode) {
  std::lock_guard<std::mutex> l(m_);
  (s_.vfo == Vfo::B ? s_.modeB : s_.modeA) = mode & 0x0F;
}

void TrxExtioModel::setTransmit(bool on) {
  {
    std::lock_guard<std::mutex> l(m_);
    // An unchanged state causes no drive call and keeps the carrier flag, so "tx on" during a tune
    // carrier leaves it marked as one.
    if (s_.tx == on) return;
    s_.tx = on;
    s_.tuneCarrier = false;
  }
  driveChanged();
}

void TrxExtioModel::setRxAntenna(bool on) {
  std::lock_guard<std::mutex> l(m_);
  s_.rxAnt = on;
}

void TrxExtioModel::requestStall() {
  std::lock_guard<std::mutex> l(m_);
  stall_ = true;
}

void TrxExtioModel::requestGarbage() {
  std::lock_guard<std::mutex> l(m_);
  garbage_ = true;
}

void TrxExtioModel::setDriveSink(DriveSink s) {
  std::lock_guard<std::mutex> l(m_);
  drive_ = std::move(s);
}

void TrxExtioModel::setFreqSink(FreqSink s) {
  std::lock_guard<std::mutex> l(m_);
  freq_ = std::move(s);
}

TrxState TrxExtioModel::state() const {
  std::lock_guard<std::mutex> l(m_);
  return s_;
}

std::vector<TrxCommand> TrxExtioModel::commands() const {
  std::lock_guard<std::mutex> l(m_);
  return cmds_;
}

uint32_t TrxExtioModel::shownFrequency() const {
  std::lock_guard<std::mutex> l(m_);
  return shownLocked();
}

std::string TrxExtioModel::statusLine() const {
  std::lock_guard<std::mutex> l(m_);
  char buf[256];
  int unknown = 0;
  for (const auto& c : cmds_) unknown += c.known ? 0 : 1;
  std::snprintf(
      buf, sizeof buf, "trx %s %u Hz (A %u B %u M %u) mode %d | %s%s | rxant %d | TQ %d | commands %zu unknown %d\n",
      s_.vfo == Vfo::A   ? "A"
      : s_.vfo == Vfo::B ? "B"
                         : "MEM",
      shownLocked(), s_.freqA, s_.freqB, s_.freqMem, s_.vfo == Vfo::B ? s_.modeB : s_.modeA, s_.tx ? "TX" : "RX",
      s_.tuneCarrier ? " (tune carrier)" : "", s_.rxAnt ? 1 : 0, s_.tq, cmds_.size(), unknown);
  return buf;
}

// Splits on white space and matches the word count too, so surplus words end in the error at the
// bottom, except after "help". A blank line gets an empty answer, not an error.
std::string trxControl(TrxExtioModel& m, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> a;
  for (std::string w; in >> w;) a.push_back(w);
  if (a.empty()) return "";
  const std::string& c = a[0];
  char* end = nullptr;
  if (c == "freq" && a.size() == 2) {
    const long v = std::strtol(a[1].c_str(), &end, 10);
    // Checking *end refuses trailing text such as "14.07"; a number too large for long is clamped
    // by strtol and then fails the range test.
    if (*end != '\0' || v < 100000 || v > 99999999) return "error: freq 100000..99999999 Hz\n";
    m.setFrequency(static_cast<uint32_t>(v));
    return "ok\n";
  }
  if (c == "vfo" && a.size() == 2) {
    if (a[1] == "a")
      m.setVfo(Vfo::A);
    else if (a[1] == "b")
      m.setVfo(Vfo::B);
    else if (a[1] == "mem")
      m.setVfo(Vfo::Mem);
    else
      return "error: vfo a|b|mem\n";
    return "ok\n";
  }
  if (c == "mode" && a.size() == 2) {
    const long v = std::strtol(a[1].c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 15) return "error: mode 0..15\n";
    m.setMode(static_cast<int>(v));
    return "ok\n";
  }
  if (c == "tx" && a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
    m.setTransmit(a[1] == "on");
    return "ok\n";
  }
  if (c == "rxant" && a.size() == 2 && (a[1] == "0" || a[1] == "1")) {
    m.setRxAntenna(a[1] == "1");
    return "ok\n";
  }
  if (c == "stall" && a.size() == 1) {
    m.requestStall();
    return "ok\n";
  }
  if (c == "garbage" && a.size() == 1) {
    m.requestGarbage();
    return "ok\n";
  }
  if (c == "trx" && a.size() == 2 && a[1] == "status") return m.statusLine();
  if (c == "help") return kTrxHelp;
  return "error: unknown or malformed control line (try help)\n";
}

}  // namespace trxsim
