// The amplifier microcontroller model: command parsing and replies, relays,
// protections, identity pages, and the power, current and thermal model that
// produce its raw readings. All public calls take the one mutex; the pty
// runner's thread and control threads call in.
#include "sim/lib/micro_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ampsim {
namespace {

// The controller's built-in meter coefficients (used when it has no table).
constexpr double kBuiltinKF = 5.156579e-6;
constexpr double kBuiltinKR = 3.3262754e-6;
constexpr double kBuiltinKI = 5.5078103e-6;
constexpr double kBuiltinKRcorr = -0.007;

// The board's NTC (10 kOhm at 25 C) in a divider with 10 kOhm on a 12-bit ADC.
constexpr double kNtcT[34] = {-40, -35, -30, -25, -20, -15, -10, -5, 0,  5,  10, 15,  20,  25,  30,  35,  40,
                              45,  50,  55,  60,  65,  70,  75,  80, 85, 90, 95, 100, 105, 110, 115, 120, 125};
constexpr double kNtcR[34] = {347.808, 248.591, 179.973, 131.832, 97.679, 73.119, 55.301, 42.257, 32.582,
                              25.324,  19.847,  15.679,  12.478,  10.000, 8.068,  6.552,  5.353,  4.399,
                              3.635,   3.020,   2.521,   2.115,   1.783,  1.510,  1.284,  1.096,  0.939,
                              0.808,   0.698,   0.605,   0.527,   0.460,  0.403,  0.354};

constexpr double kAdcFullScaleA = 14.05;  // current sensor: 4096 counts

struct PaRating {
  double ratedW, gainDb, vdd;
};
PaRating paRating(int model) { return model == 120 ? PaRating{120.0, 15.0, 48.0} : PaRating{60.0, 13.0, 13.8}; }

bool digitsAt(const std::string& s, size_t pos, size_t n) {
  if (s.size() < pos + n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[pos + i]))) return false;
  return true;
}

// Hex digits of one case only, as the controller formats them.
bool caseHexAt(const std::string& s, size_t pos, size_t n, bool upper) {
  if (s.size() < pos + n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}
bool lowerHexAt(const std::string& s, size_t pos, size_t n) { return caseHexAt(s, pos, n, false); }
bool upperHexAt(const std::string& s, size_t pos, size_t n) { return caseHexAt(s, pos, n, true); }

int num(const std::string& s, size_t pos, size_t n) { return std::atoi(s.substr(pos, n).c_str()); }

// A reading on the 12-bit converter; a table with a zero coefficient can make
// the value undefined, which reads as nothing.
int clampRaw(double v) { return std::isnan(v) ? 0 : static_cast<int>(std::lround(std::clamp(v, 0.0, 4095.0))); }

std::string hexBytes(const uint8_t* b, size_t n) {
  std::string out;
  char d[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(d, sizeof d, "%02X", b[i]);
    out += d;
  }
  return out;
}

}  // namespace

uint8_t crc8Maxim(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = p[i];
    for (int k = 0; k < 8; ++k) {
      const bool mix = ((crc ^ b) & 1) != 0;
      crc >>= 1;
      if (mix) crc ^= 0x8C;
      b >>= 1;
    }
  }
  return crc;
}

std::string frameReply(std::string_view text) {
  char d[3];
  std::snprintf(d, sizeof d, "%02X", crc8Maxim(text.data(), text.size()));
  return std::string(d) + std::string(text);
}

std::string frameCommand(std::string_view text) {
  char d[3];
  std::snprintf(d, sizeof d, "%02x", crc8Maxim(text.data(), text.size()));
  return std::string(d) + std::string(text);
}

MicroModel::MicroModel(MicroConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.model != 120) cfg_.model = 60;
  for (int i = 0; i < 3; ++i) {
    const rfsim::Antenna* a = rfsim::findAntenna(cfg_.antennas[i]);
    ant_[i] = a ? *a : *rfsim::findAntenna("dummy");
    antName_[i] = a ? cfg_.antennas[i] : "dummy";
  }
  // The seed is hashed into the state: a plain multiple of splitmix's own
  // increment would make seed n+1 the sequence of seed n shifted by one draw.
  uint64_t seedState = cfg_.seed ^ 0x1234567ULL;
  rng_ = splitmix(&seedState);
  noiseRng_ = cfg_.seed ^ 0xC0FFEE5EED5ULL;
  driveW_ = std::max(0.0, cfg_.driveW);
  freq_ = cfg_.freqHz;
  boardC_ = sinkC_ = cfg_.ambientC;
  powerUp();
}

void MicroModel::powerUp() {
  bypass_ = true;
  protMode_ = false;
  rxAnt_ = false;
  busy_ = false;
  restarted_ = true;
  pad2_ = pad3_ = false;
  port_ = 1;
  fan_ = 100;
  fanMode_ = 1;
  fsInput_ = 0;
  fsPeriodMs_ = 100;
  tuneWord_ = 0;
  ctrlFreq_ = 0;
  filterMask_ = 0;
  latched2_ = 0;
  latchedSwr_ = false;
  const int ts[4] = {4095, 4095, 1500, 3700};
  std::copy(ts, ts + 4, ts_);
  std::fill(ps_, ps_ + 4, 0);
  std::fill(gm_, gm_ + 2, 0);
  gs_ = "0000000000";
  multiplier_ = 1.0;
  peakRaw_ = 0;
  inbuf_.clear();
}

uint64_t MicroModel::splitmix(uint64_t* state) {
  // splitmix64: the same sequence on every platform for a given seed.
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t MicroModel::nextRandom() { return splitmix(&rng_); }

double MicroModel::uniform() { return static_cast<double>(nextRandom() >> 11) * (1.0 / 9007199254740992.0); }

void MicroModel::coefficients(double* kF, double* kR, double* kI, double* kRcorr) const {
  if (cfg_.cal.empty()) {
    *kF = kBuiltinKF;
    *kR = kBuiltinKR;
    *kI = kBuiltinKI;
    *kRcorr = kBuiltinKRcorr;
    return;
  }
  // The same row choice as the controller makes: a row covers up to the next
  // row's start, the last row only closes the table, anything else reads 1.
  *kF = *kR = *kI = *kRcorr = 1.0;
  for (size_t i = 0; i + 1 < cfg_.cal.size(); ++i) {
    if (cfg_.cal[i].startHz <= freq_ && freq_ < cfg_.cal[i + 1].startHz) {
      *kF = cfg_.cal[i].kF;
      *kR = cfg_.cal[i].kR;
      *kI = cfg_.cal[i].kI;
      *kRcorr = cfg_.cal[i].kRcorr;
      return;
    }
  }
}

bool MicroModel::forcedBypass() const { return (latched2_ & (0x1F | kS2Band)) != 0 || latchedSwr_; }

MicroModel::Rf MicroModel::computeRf() const {
  Rf r;
  const PaRating pa = paRating(cfg_.model);
  r.inW = driveW_;
  r.tx = driveW_ > 0.05;
  r.currentA = 0.25;  // control board and relays
  if (!r.tx) return r;
  const bool byp = bypass_ || forcedBypass();
  if (byp) {
    r.outW = 0.98 * driveW_;
  } else {
    const double padDb = (pad2_ ? 2.0 : 0.0) + (pad3_ ? 3.0 : 0.0);
    const double pin = driveW_ * std::pow(10.0, -padDb / 10.0);
    r.paOn = !protMode_;
    if (r.paOn) {
      // Linear well below the rating, compressing towards the rated power as a
      // real amplifier does (Rapp's curve, smoothness 4 in power): overdrive
      // holds the output at about the rating instead of past it.
      const double linear = std::pow(10.0, pa.gainDb / 10.0) * pin;
      r.outW = linear / std::pow(1.0 + std::pow(linear / pa.ratedW, 4.0), 0.25);
    } else {
      r.outW = 0.05 * pin;  // bias off: only leakage gets through
    }
  }
  const rfsim::Cplx zAnt = rfsim::antennaImpedance(ant_[port_ - 1], freq_);
  const rfsim::Cplx zIn = rfsim::tunerInput(rfsim::decodeTuneWord(tuneWord_), zAnt, freq_);
  const double g = rfsim::reflectionMag(zIn);
  r.swr = rfsim::swrOf(zIn);
  r.fwdW = r.outW;
  r.reflW = g * g * r.outW;
  if (r.paOn) {
    const double bias = 0.5;  // A while keyed
    const double pdc = pa.vdd * bias + r.outW / 0.55;
    r.currentA += pdc / pa.vdd;
    r.dissW = pdc - r.outW + r.reflW;
  }
  return r;
}

void MicroModel::checkTrips(const Rf& rf) {
  if (!rf.paOn) return;
  double kF, kR, kI, kRc;
  coefficients(&kF, &kR, &kI, &kRc);
  const int rawIn = clampRaw(std::sqrt(rf.inW / kI));
  const int rawF = clampRaw(std::sqrt(rf.fwdW / kF));
  const int rawR = clampRaw(std::sqrt(std::max(0.0, rf.reflW - kRc * rf.fwdW) / kR));
  const int rawI = clampRaw(rf.currentA / kAdcFullScaleA * 4096.0);
  if (rawI > ts_[3]) latched2_ |= kS2Iout;
  if (rawR > ts_[2]) latched2_ |= kS2Refl;
  if (rawF > ts_[1] || rawIn > ts_[0]) latched2_ |= kS2Fwd;
  if (rf.swr > cfg_.swrTrip && rf.fwdW >= cfg_.swrTripMinFrac * paRating(cfg_.model).ratedW) latchedSwr_ = true;
  if (!rfsim::inHamBand(freq_)) latched2_ |= kS2Band;
}

uint8_t MicroModel::status0() const {
  return static_cast<uint8_t>((rxAnt_ ? kS0RxAnt : 0) | (pad2_ ? kS0Pad2 : 0) | (pad3_ ? kS0Pad3 : 0));
}

uint8_t MicroModel::status1(const Rf& rf) const {
  uint8_t s = 0;
  if (rf.tx) s |= kS1Tx;
  if (latchedSwr_) s |= kS1HighSwr;
  if (latched2_ != 0 || latchedSwr_ || protMode_) s |= kS1Latched;
  if (bypass_ || forcedBypass()) s |= kS1Bypass;
  return s;
}

uint8_t MicroModel::status2(const Rf& rf) const {
  uint8_t s = latched2_;
  if (rf.tx && rxAnt_) s |= kS2InputOnRx;
  if (restarted_) s |= kS2Restart;
  return s;
}

int MicroModel::tempToRaw(double c) {
  c = std::isnan(c) ? 25.0 : std::clamp(c, -40.0, 125.0);
  size_t i = 0;
  while (i + 2 < 34 && c > kNtcT[i + 1]) ++i;
  const double r = kNtcR[i] + (c - kNtcT[i]) * (kNtcR[i + 1] - kNtcR[i]) / (kNtcT[i + 1] - kNtcT[i]);
  const double raw = 4095.0 * r / (10.0 + r);
  return static_cast<int>(std::clamp(std::lround(raw), 1L, 4094L));
}

std::string MicroModel::statusLocked() {
  const Rf rf = computeRf();
  checkTrips(rf);
  const Rf now = computeRf();  // a trip switches the PA out at once
  double kF, kR, kI, kRc;
  coefficients(&kF, &kR, &kI, &kRc);
  // Detector noise, from its own generator so that the fault sequence of a
  // seed does not depend on it.
  auto jitter = [&] {
    if (cfg_.readingNoise <= 0) return 1.0;
    const double u = static_cast<double>(splitmix(&noiseRng_) >> 11) * (1.0 / 9007199254740992.0);
    return std::max(0.0, 1.0 + cfg_.readingNoise * std::sqrt(3.0) * (2.0 * u - 1.0));
  };
  const double fwdW = now.fwdW * jitter(), reflW = now.reflW * jitter();
  const int rawIn = clampRaw(std::sqrt(now.inW * jitter() / kI));
  const int rawF = clampRaw(std::sqrt(fwdW / kF));
  const int rawR = clampRaw(std::sqrt(std::max(0.0, reflW - kRc * fwdW) / kR));
  const int rawI = clampRaw(now.currentA / kAdcFullScaleA * 4096.0);
  const int peak = std::max(peakRaw_, rawF);
  peakRaw_ = 0;
  const uint8_t s2 = status2(now);
  char buf[64];
  std::snprintf(buf, sizeof buf, "ST%X%X%04d%04d%04d%04d%04d%04d%X%X%X0%04d;", status0(), status1(now), rawIn, rawF,
                rawR, rawI, tempToRaw(boardC_), tempToRaw(sinkC_), s2 & 0x0F, s2 >> 4, busy_ ? kS3Busy : 0, peak);
  return buf;
}

std::string MicroModel::pageReply(int page) const {
  uint8_t b[32] = {0};
  auto put = [&](size_t at, const char* s) { std::memcpy(b + at, s, std::min(std::strlen(s), sizeof b - 1 - at)); };
  const bool big = cfg_.model == 120;
  switch (page) {
    case 0:
      // As a real unit's: the status page shows both on one line with the
      // region and the model after them.
      put(0, big ? "ZL120-004711" : "ZL060-000137");
      break;
    case 1:
      put(0, big ? "A3" : "A1");
      break;
    case 2:
      b[0] = static_cast<uint8_t>(cfg_.region == '1' ? '1' : '0');
      b[1] = static_cast<uint8_t>(big ? '1' : '0');
      put(2, "01.03");  // hardware version, NUL-terminated in its 6 bytes
      break;
    case 3:
      put(0, big ? "0.985000000" : "1.000000000");
      break;
    default:
      break;
  }
  char head[8];
  std::snprintf(head, sizeof head, "ER000%d", page);
  return std::string(head) + hexBytes(b, sizeof b) + ";";
}

std::string MicroModel::handle(const std::string& text) {
  const std::string body = text.substr(0, text.size() - 1);  // without ";"
  const std::string letters = body.size() >= 2 ? body.substr(0, 2) : std::string("??");
  const std::string bad = letters + "&;";
  auto echo = [&] { return text; };
  char buf[64];

  if (body == "VSM") return "VSM" + cfg_.fwVersion + ";";
  if (body == "ST") return statusLocked();
  if (letters == "SA") {
    if (body.size() != 3 || body[2] < '1' || body[2] > '3') return bad;
    port_ = body[2] - '0';
    return echo();
  }
  if (body == "FM") {
    uint32_t f = 0;
    if (!cfg_.fmNeedsDrive || driveW_ > 0.05) {
      // A gate of fsPeriodMs counts in steps of 1000 / period Hz.
      const uint32_t res = static_cast<uint32_t>(std::max(1, 1000 / std::max(1, fsPeriodMs_)));
      f = freq_ / res * res;
    }
    std::snprintf(buf, sizeof buf, "FM%d%011u;", fsInput_, f);
    return buf;
  }
  if (letters == "FA") {
    if (body.size() != 13 || !digitsAt(body, 2, 11)) return bad;
    ctrlFreq_ = static_cast<uint32_t>(std::strtoul(body.substr(2).c_str(), nullptr, 10));
    return echo();
  }
  if (body == "MT") {
    std::snprintf(buf, sizeof buf, "MT1%08X;", tuneWord_);
    return buf;
  }
  if (letters == "MT") {
    if (body.size() != 11 || body[2] != '1' || !upperHexAt(body, 3, 8)) return bad;
    tuneWord_ = static_cast<uint32_t>(std::strtoul(body.substr(3).c_str(), nullptr, 16));
    std::snprintf(buf, sizeof buf, "MT1%08X;", tuneWord_);
    return buf;
  }
  if (letters == "FS") {
    if (body.size() != 7 || !digitsAt(body, 2, 5)) return bad;
    fsInput_ = body[2] - '0';
    fsPeriodMs_ = num(body, 3, 4) * 10;
    return echo();
  }
  if (letters == "CP") {
    if (body.size() != 6 || !upperHexAt(body, 2, 4)) return bad;
    const unsigned mask = static_cast<unsigned>(std::strtoul(body.substr(2).c_str(), nullptr, 16));
    // Low byte: the fault word's latches; high byte: the status word's (high SWR).
    latched2_ &= static_cast<uint8_t>(~(mask & 0x5F));
    if (mask & (static_cast<unsigned>(kS1HighSwr) << 8)) latchedSwr_ = false;
    return echo();
  }
  if (letters == "AT") {
    if (body.size() != 4 || (body[2] != '0' && body[2] != '1') || (body[3] != '0' && body[3] != '1')) return bad;
    pad3_ = body[2] == '1';
    pad2_ = body[3] == '1';
    return echo();
  }
  if (letters == "MP") {
    if (body.size() != 3 || (body[2] != '0' && body[2] != '1')) return bad;
    protMode_ = body[2] == '1';
    return echo();
  }
  if (letters == "AB") {
    if (body.size() != 3 || (body[2] != '0' && body[2] != '1')) return bad;
    bypass_ = body[2] == '1';
    // A latched fault keeps the amplifier out of line whatever is asked.
    return (bypass_ || forcedBypass()) ? "AB1;" : "AB0;";
  }
  if (letters == "AN") {
    if (body.size() != 3 || (body[2] != '0' && body[2] != '1')) return bad;
    rxAnt_ = body[2] == '1';
    return echo();
  }
  if (letters == "TS") {
    if (body.size() != 18 || !digitsAt(body, 2, 16)) return bad;
    for (int i = 0; i < 4; ++i) ts_[i] = num(body, 2 + 4 * static_cast<size_t>(i), 4);
    return echo();
  }
  if (letters == "FN") {
    if (body.size() != 6 || (body[2] != '1' && body[2] != '2') || !digitsAt(body, 3, 3)) return bad;
    const int pct = num(body, 3, 3);
    if (pct > 100) return bad;
    fanMode_ = body[2] - '0';
    fan_ = pct;
    return echo();
  }
  if (letters == "PS") {
    if (body.size() != 18 || !digitsAt(body, 2, 16)) return bad;
    for (int i = 0; i < 4; ++i) ps_[i] = num(body, 2 + 4 * static_cast<size_t>(i), 4);
    return echo();
  }
  if (letters == "SF") {
    if (body.size() != 9 || body.compare(2, 5, "30000") != 0 || !lowerHexAt(body, 7, 2)) return bad;
    filterMask_ = static_cast<uint8_t>(std::strtoul(body.substr(7).c_str(), nullptr, 16));
    return echo();
  }
  if (letters == "MR") {
    if (body == "MR0") {
      restarted_ = false;
      return echo();
    }
    if (body == "MR1") {
      // Jumps to the boot loader, which finds no new firmware and starts again.
      powerUp();
      ++nRestart_;
      return "";
    }
    return bad;
  }
  if (letters == "GM") {
    if (body.size() != 10 || !digitsAt(body, 2, 8)) return bad;
    gm_[0] = num(body, 2, 4);
    gm_[1] = num(body, 6, 4);
    return echo();
  }
  if (letters == "GS") {
    if (body.size() == 2) return "GS" + gs_ + ";";
    if (body.size() != 12) return bad;
    gs_ = body.substr(2);
    return "GS" + gs_ + ";";
  }
  if (letters == "ER") {
    if (body.size() != 6 || body.compare(2, 3, "000") != 0 || body[5] < '0' || body[5] > '3') return bad;
    return pageReply(body[5] - '0');
  }
  if (letters == "CM") {
    // One integer digit and nine decimals, as "%01.09f" writes them.
    const std::string arg = body.substr(2);
    if (arg.size() != 11 || !digitsAt(arg, 0, 1) || arg[1] != '.' || !digitsAt(arg, 2, 9)) return bad;
    const double v = std::strtod(arg.c_str(), nullptr);
    if (!(v > 0.0 && v < 2.0)) return bad;
    multiplier_ = v;
    return echo();
  }
  return letters + "?;";
}

std::string MicroModel::feed(std::string_view bytes) {
  std::lock_guard<std::mutex> lk(m_);
  std::string out;
  for (char ch : bytes) {
    inbuf_ += ch;
    if (ch != ';') {
      // Line noise without a terminator is thrown away rather than kept forever.
      if (inbuf_.size() > 96) inbuf_.clear();
      continue;
    }
    std::string frame;
    frame.swap(inbuf_);
    if (frame.size() < 3) {
      ++nRefused_;  // a lone ";" or a checksum without text
      continue;
    }
    // The controller sends exactly two lower-case hex digits, then the text
    // they are the checksum of: nothing before them, no other case.
    const bool sumOk =
        lowerHexAt(frame, 0, 2) && static_cast<uint8_t>(std::strtoul(frame.substr(0, 2).c_str(), nullptr, 16)) ==
                                       crc8Maxim(frame.data() + 2, frame.size() - 2);
    const std::string text = frame.substr(2);
    const std::string letters = text.size() >= 3 ? text.substr(0, 2) : std::string("??");
    ++nCmd_;
    std::string reply;
    // One draw per command decides its fate, so each rate is the fraction of
    // commands it hits and a seed always gives the same sequence.
    const FaultRates& f = cfg_.faults;
    const double u = uniform();
    const double toReject = f.reject, toDrop = toReject + f.drop, toCut = toDrop + f.truncate,
                 toBad = toCut + f.badChecksum, toRestart = toBad + f.restart;
    if (!sumOk) {
      ++nRefused_;
      reply = letters + "!;";
    } else if (u < toReject) {
      ++nReject_;
      out += frameReply(letters + "?;");
      continue;
    } else if (u >= toBad && u < toRestart) {
      // A brown-out or watchdog reset before the answer went out.
      ++nRestart_;
      powerUp();
      continue;
    } else {
      reply = handle(text);
      // A body the protocol does not allow ("&") or an unknown command ("?").
      if (reply.size() == letters.size() + 2 && (reply[2] == '&' || reply[2] == '?')) ++nRefused_;
    }
    if (reply.empty()) continue;
    std::string wire = frameReply(reply);
    if (u >= toReject && u < toDrop) {
      ++nDrop_;
      continue;
    }
    if (u >= toDrop && u < toCut) {
      ++nTrunc_;
      wire.resize(1 + nextRandom() % (wire.size() - 1));
    } else if (u >= toCut && u < toBad) {
      ++nBad_;
      char d[3];
      std::snprintf(d, sizeof d, "%02X", crc8Maxim(reply.data(), reply.size()) ^ 0xA5);
      wire[0] = d[0];
      wire[1] = d[1];
    }
    out += wire;
  }
  return out;
}

void MicroModel::advance(double seconds) {
  std::lock_guard<std::mutex> lk(m_);
  if (seconds <= 0) return;
  double left = seconds * std::max(0.0, cfg_.thermalSpeed);
  while (left > 0) {
    const double dt = std::min(left, 0.5);
    left -= dt;
    const Rf rf = computeRf();
    checkTrips(rf);
    const Rf now = computeRf();
    double kF, kR, kI, kRc;
    coefficients(&kF, &kR, &kI, &kRc);
    peakRaw_ = std::max(peakRaw_, clampRaw(std::sqrt(now.fwdW / kF)));
    // Two nodes: the heat sink takes the transistors' loss and loses it to
    // the air, far better with the fans running; the board sits on the sink
    // and has a few watts of its own.
    const double fan = fan_ / 100.0;
    const double gSinkAir = 0.5 + 2.5 * fan, gBoardAir = 0.3 + 0.7 * fan, gCouple = 1.0;
    const double cSink = 900.0, cBoard = 200.0;
    const double ta = cfg_.ambientC;
    const double pSink = 0.9 * now.dissW, pBoard = 2.0 + 0.1 * now.dissW;
    const double dSink = (pSink - gSinkAir * (sinkC_ - ta) - gCouple * (sinkC_ - boardC_)) / cSink;
    const double dBoard = (pBoard - gBoardAir * (boardC_ - ta) + gCouple * (sinkC_ - boardC_)) / cBoard;
    sinkC_ += dSink * dt;
    boardC_ += dBoard * dt;
  }
}

void MicroModel::setDrive(double watts) {
  std::lock_guard<std::mutex> lk(m_);
  driveW_ = std::max(0.0, watts);
}

void MicroModel::setFrequency(uint32_t hz) {
  std::lock_guard<std::mutex> lk(m_);
  freq_ = hz;
}

bool MicroModel::setAntenna(int port, const std::string& name) {
  const rfsim::Antenna* a = rfsim::findAntenna(name);
  if (!a || port < 1 || port > 3) return false;
  std::lock_guard<std::mutex> lk(m_);
  ant_[port - 1] = *a;
  antName_[port - 1] = name;
  return true;
}

void MicroModel::setAntenna(int port, const rfsim::Antenna& a) {
  std::lock_guard<std::mutex> lk(m_);
  if (port < 1 || port > 3) return;
  ant_[port - 1] = a;
  antName_[port - 1] = a.name;
}

void MicroModel::setFaultRates(const FaultRates& f) {
  std::lock_guard<std::mutex> lk(m_);
  cfg_.faults = f;
}

void MicroModel::latchFault(uint8_t status2Bits) {
  std::lock_guard<std::mutex> lk(m_);
  latched2_ |= static_cast<uint8_t>(status2Bits & 0x5F);
}

void MicroModel::latchHighSwr() {
  std::lock_guard<std::mutex> lk(m_);
  latchedSwr_ = true;
}

void MicroModel::setBusy(bool busy) {
  std::lock_guard<std::mutex> lk(m_);
  busy_ = busy;
}

void MicroModel::restart() {
  std::lock_guard<std::mutex> lk(m_);
  powerUp();
  ++nRestart_;
}

void MicroModel::setTemperatures(double boardC, double sinkC) {
  std::lock_guard<std::mutex> lk(m_);
  boardC_ = boardC;
  sinkC_ = sinkC;
}

void MicroModel::setAmbient(double c) {
  std::lock_guard<std::mutex> lk(m_);
  cfg_.ambientC = c;
}

std::string MicroModel::statusText() {
  std::lock_guard<std::mutex> lk(m_);
  return statusLocked();
}

MicroSnapshot MicroModel::snapshot() const {
  std::lock_guard<std::mutex> lk(m_);
  MicroSnapshot s;
  const Rf rf = computeRf();
  s.status[0] = status0();
  s.status[1] = status1(rf);
  s.status[2] = status2(rf);
  s.status[3] = busy_ ? kS3Busy : 0;
  s.bypass = bypass_ || forcedBypass();
  s.protectionMode = protMode_;
  s.rxAntenna = rxAnt_;
  s.antennaPort = port_;
  s.pads = (pad3_ ? 2 : 0) | (pad2_ ? 1 : 0);
  s.fanPercent = fan_;
  s.fanMode = fanMode_;
  s.tuneWord = tuneWord_;
  s.freqHz = freq_;
  s.ctrlFreqHz = ctrlFreq_;
  s.filterMask = filterMask_;
  std::copy(ts_, ts_ + 4, s.thresholds);
  s.driveW = rf.inW;
  s.fwdW = rf.fwdW;
  s.reflW = rf.reflW;
  s.swr = rf.swr;
  s.currentA = rf.currentA;
  s.dissipationW = rf.dissW;
  s.boardC = boardC_;
  s.sinkC = sinkC_;
  s.generalSettings = gs_;
  s.multiplier = multiplier_;
  s.commands = nCmd_;
  s.rejected = nReject_;
  s.dropped = nDrop_;
  s.truncated = nTrunc_;
  s.corrupted = nBad_;
  s.restarts = nRestart_;
  s.refused = nRefused_;
  std::copy(antName_, antName_ + 3, s.loads);
  s.ambientC = cfg_.ambientC;
  s.faults = cfg_.faults;
  return s;
}

}  // namespace ampsim
