// RF model: tuner banks and networks, antenna impedances, the exhaustive
// tuner search and the fixed set of tuning cases. No state of its own: every
// function is safe from any thread.
#include "sim/lib/rf_model.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace rfsim {
namespace {

constexpr double kC0 = 299792458.0;
constexpr double kPi = std::numbers::pi;

// Relay word bit of each code bit, bit 0 first.
constexpr std::array<int, 9> kLBits = {1, 3, 5, 7, 13, 11, 9, 19, 21};
constexpr std::array<int, 9> kCBits = {15, 2, 4, 6, 14, 12, 10, 8, 20};
constexpr int kBitBypass = 16;
constexpr int kBitLC = 18;
constexpr int kBitCL = 23;

// Least significant steps of the banks; the larger parts are the usual
// binary series with a few per cent of tolerance, so that the SWR surface has
// the small steps a real tuner shows at the code boundaries.
constexpr double kLStepH = 0.04e-6;
constexpr double kCStepF = 8e-12;
constexpr std::array<double, 9> kLTol = {1.03, 0.98, 1.015, 0.99, 1.02, 0.975, 1.01, 0.985, 1.005};
constexpr std::array<double, 9> kCTol = {0.97, 1.02, 0.99, 1.025, 0.985, 1.01, 0.995, 1.015, 0.99};
constexpr double kLResidualH = 0.0;  // wiring inductance, folded into the smallest step
constexpr double kQInductor = 120.0;
constexpr double kQCapacitor = 1500.0;

double omega(double f) { return 2.0 * kPi * f; }

Cplx seriesL(int code, double f) {
  const double w = omega(f);
  const double xl = w * (kLResidualH + inductanceH(code));
  return Cplx(xl / kQInductor, xl);
}

Cplx shuntC(int code, double f) {
  const double b = omega(f) * capacitanceF(code);
  return Cplx(b / kQCapacitor, b);
}

double gammaSq(Cplx z) {
  const Cplx g = (z - kZ0) / (z + kZ0);
  return std::norm(g);
}

double swrFromGammaSq(double g2) {
  const double r = std::sqrt(g2);
  if (r >= 1.0 - 1e-12) return 1e9;
  return (1.0 + r) / (1.0 - r);
}

// Element impedance of a wire antenna as an open lossy line whose loss stands
// for radiation: finite at anti-resonance, about 73 ohms at half wave.
Cplx wireElement(double halfLenM, double zLine, double rHalfWave, double f) {
  // Electrical length of one arm, rad; the end effect makes a wire act about
  // 5 % longer than it is, so a dipole cut to 0.475 wavelengths resonates.
  const double y = omega(f) / kC0 * halfLenM * 1.05;
  double rm;
  if (y <= kPi) {
    rm = rHalfWave * std::pow(2.0 * y / kPi, 2.0);
  } else {
    rm = std::max(rHalfWave * 1.4, rHalfWave * 4.0 - (y - kPi) * (rHalfWave * 2.6) / (kPi / 2.0));
  }
  const Cplx g(rm / zLine, y);
  const Cplx cothv = std::cosh(g) / std::sinh(g);
  return zLine * cothv;
}

Cplx throughLine(Cplx zl, const Antenna& a, double f) {
  if (a.feedM <= 0.0) return zl;
  const double alpha = a.feedDb100m10MHz * std::sqrt(f / 10e6) / 8.686 / 100.0;
  const double beta = omega(f) / (kC0 * a.feedVf);
  const Cplx t = std::tanh(Cplx(alpha, beta) * a.feedM);
  return kZ0 * (zl + kZ0 * t) / (kZ0 + zl * t);
}

double bankSum(const std::array<double, 9>& tol, double step) {
  double s = 0.0;
  for (int i = 0; i < 9; ++i) s += tol[static_cast<size_t>(i)] * step * static_cast<double>(1 << i);
  return s;
}

// Lossless L-network element values for a load; false when the network
// cannot match it with non-negative parts.
bool solveL(Cplx z, double f, Network net, double* lH, double* cF) {
  const double w = omega(f);
  const double r = z.real(), x = z.imag();
  if (net == Network::CL) {
    // Shunt C at the input, series L to the load; needs R < 50.
    if (!(r < kZ0) || r <= 0) return false;
    const double x1 = std::sqrt(r * (kZ0 - r));
    const double xl = x1 - x;
    if (xl < 0) return false;
    *lH = xl / w;
    *cF = x1 / (r * r + x1 * x1) / w;
    return true;
  }
  if (net != Network::LC) return false;
  // Shunt C across the load, series L at the input; needs G < 1/50.
  const Cplx y = 1.0 / z;
  const double g = y.real(), b = y.imag();
  if (!(g < 1.0 / kZ0) || g <= 0) return false;
  const double b2 = std::sqrt(g / kZ0 - g * g);
  const double bc = b2 - b;
  if (bc < 0) return false;
  *cF = bc / w;
  *lH = b2 / (g * g + b2 * b2) / w;
  return true;
}

bool matchable(Cplx z, double f) {
  const double lMax = bankSum(kLTol, kLStepH), cMax = bankSum(kCTol, kCStepF);
  for (Network n : {Network::CL, Network::LC}) {
    double l = 0, c = 0;
    if (solveL(z, f, n, &l, &c) && l <= lMax && c <= cMax) return true;
  }
  return false;
}

// Small deterministic generator for the fixed case list.
struct Lcg {
  uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
  }
};

}  // namespace

uint32_t encodeTuneWord(const TunerSetting& s) {
  uint32_t w = 0;
  for (int i = 0; i < 9; ++i) {
    if (s.l & (1 << i)) w |= 1u << kLBits[static_cast<size_t>(i)];
    if (s.c & (1 << i)) w |= 1u << kCBits[static_cast<size_t>(i)];
  }
  switch (s.net) {
    case Network::Bypass:
      w |= 1u << kBitBypass;
      break;
    case Network::LC:
      w |= 1u << kBitLC;
      break;
    case Network::CL:
      w |= 1u << kBitCL;
      break;
    case Network::SeriesL:
      break;
  }
  return w;
}

TunerSetting decodeTuneWord(uint32_t word) {
  TunerSetting s;
  for (int i = 0; i < 9; ++i) {
    if (word & (1u << kLBits[static_cast<size_t>(i)])) s.l |= 1 << i;
    if (word & (1u << kCBits[static_cast<size_t>(i)])) s.c |= 1 << i;
  }
  // The bypass relay shorts the whole tuner; the CL relay wins over the LC one
  // when a word drives both (the capacitor bank can only sit on one side).
  if (word & (1u << kBitBypass))
    s.net = Network::Bypass;
  else if (word & (1u << kBitCL))
    s.net = Network::CL;
  else if (word & (1u << kBitLC))
    s.net = Network::LC;
  else
    s.net = Network::SeriesL;
  return s;
}

double inductanceH(int code) {
  double h = 0.0;
  for (int i = 0; i < 9; ++i)
    if (code & (1 << i)) h += kLTol[static_cast<size_t>(i)] * kLStepH * static_cast<double>(1 << i);
  return h;
}

double capacitanceF(int code) {
  double c = 0.0;
  for (int i = 0; i < 9; ++i)
    if (code & (1 << i)) c += kCTol[static_cast<size_t>(i)] * kCStepF * static_cast<double>(1 << i);
  return c;
}

Cplx tunerInput(const TunerSetting& s, Cplx zLoad, double freqHz) {
  switch (s.net) {
    case Network::Bypass:
      return zLoad;
    case Network::SeriesL:
      return zLoad + seriesL(s.l, freqHz);
    case Network::CL:
      return 1.0 / (1.0 / (zLoad + seriesL(s.l, freqHz)) + shuntC(s.c, freqHz));
    case Network::LC:
      return seriesL(s.l, freqHz) + 1.0 / (1.0 / zLoad + shuntC(s.c, freqHz));
  }
  return zLoad;
}

double reflectionMag(Cplx z) { return std::sqrt(gammaSq(z)); }

double swrForWord(uint32_t word, Cplx zLoad, double freqHz) {
  return swrOf(tunerInput(decodeTuneWord(word), zLoad, freqHz));
}

bool networkSolution(Cplx zLoad, double freqHz, Network net, int* l, int* c) {
  double lH = 0, cF = 0;
  if (!solveL(zLoad, freqHz, net, &lH, &cF)) return false;
  if (lH > bankSum(kLTol, kLStepH) || cF > bankSum(kCTol, kCStepF)) return false;
  // Nearest code by value: the banks are binary, so a walk from the top bit
  // down gives the code just below, and the next code up is the other choice.
  auto nearest = [](double want, double (*value)(int)) {
    int code = 0;
    for (int bit = 8; bit >= 0; --bit)
      if (value(code | (1 << bit)) <= want) code |= 1 << bit;
    if (code < kCodeMax && value(code + 1) - want < want - value(code)) ++code;
    return code;
  };
  *l = nearest(lH, inductanceH);
  *c = nearest(cF, capacitanceF);
  return true;
}
double swrOf(Cplx z) { return swrFromGammaSq(gammaSq(z)); }

Cplx antennaImpedance(const Antenna& a, double freqHz) {
  Cplx z;
  switch (a.kind) {
    case Antenna::Kind::Fixed:
      z = a.fixedZ;
      break;
    case Antenna::Kind::Dipole: {
      const double h = a.elementM / 2.0;
      z = wireElement(h, 120.0 * (std::log(2.0 * h / 1e-3) - 1.0), 73.0, freqHz);
      break;
    }
    case Antenna::Kind::Vertical:
    case Antenna::Kind::EndFed:
      z = a.groundOhm + wireElement(a.elementM, 60.0 * (std::log(2.0 * a.elementM / 1e-3) - 1.0), 36.5, freqHz);
      break;
  }
  if (a.turnsRatio > 0.0 && a.turnsRatio != 1.0) z /= a.turnsRatio;
  return throughLine(z, a, freqHz);
}

const std::vector<Antenna>& antennaLibrary() {
  static const std::vector<Antenna> lib = [] {
    std::vector<Antenna> v;
    auto fixed = [&](const char* n, Cplx z) {
      Antenna a;
      a.name = n;
      a.fixedZ = z;
      v.push_back(a);
    };
    auto wire = [&](const char* n, Antenna::Kind k, double len, double ground, double ratio, double feed) {
      Antenna a;
      a.name = n;
      a.kind = k;
      a.elementM = len;
      a.groundOhm = ground;
      a.turnsRatio = ratio;
      a.feedM = feed;
      v.push_back(a);
    };
    fixed("dummy", Cplx(50.0, 0.0));
    fixed("r100", Cplx(100.0, 0.0));
    fixed("r25j30", Cplx(25.0, 30.0));
    wire("dipole80", Antenna::Kind::Dipole, 39.6, 0.0, 1.0, 25.0);
    wire("dipole40", Antenna::Kind::Dipole, 20.1, 0.0, 1.0, 20.0);
    wire("dipole20", Antenna::Kind::Dipole, 10.1, 0.0, 1.0, 15.0);
    wire("doublet", Antenna::Kind::Dipole, 31.0, 0.0, 4.0, 15.0);
    wire("vertical20", Antenna::Kind::Vertical, 5.0, 10.0, 1.0, 10.0);
    wire("vertical6", Antenna::Kind::Vertical, 1.42, 2.0, 1.0, 10.0);
    wire("endfed", Antenna::Kind::EndFed, 20.5, 15.0, 9.0, 10.0);
    wire("longwire", Antenna::Kind::EndFed, 25.0, 20.0, 9.0, 0.0);
    return v;
  }();
  return lib;
}

const Antenna* findAntenna(const std::string& name) {
  for (const Antenna& a : antennaLibrary())
    if (a.name == name) return &a;
  // The fixed tuning cases too, so that one can be put on a port by name.
  static const std::vector<LoadCase> cases = benchmarkLoads();
  for (const LoadCase& k : cases)
    if (k.name == name) return &k.antenna;
  return nullptr;
}

SearchResult exhaustiveSearch(Cplx zLoad, double freqHz) {
  std::array<Cplx, kCodeMax + 1> zl{}, yc{};
  for (int i = 0; i <= kCodeMax; ++i) {
    zl[static_cast<size_t>(i)] = seriesL(i, freqHz);
    yc[static_cast<size_t>(i)] = shuntC(i, freqHz);
  }
  SearchResult r;
  r.bypassSwr = swrOf(zLoad);
  double best = 2.0;
  // CL: the capacitor sits at the input, so it is the inner loop.
  for (int l = 0; l <= kCodeMax; ++l) {
    const Cplx y1 = 1.0 / (zLoad + zl[static_cast<size_t>(l)]);
    for (int c = 0; c <= kCodeMax; ++c) {
      const double g = gammaSq(1.0 / (y1 + yc[static_cast<size_t>(c)]));
      if (g < best) {
        best = g;
        r.best = {Network::CL, l, c};
      }
    }
  }
  const Cplx yLoad = 1.0 / zLoad;
  for (int c = 0; c <= kCodeMax; ++c) {
    const Cplx z2 = 1.0 / (yLoad + yc[static_cast<size_t>(c)]);
    for (int l = 0; l <= kCodeMax; ++l) {
      const double g = gammaSq(zl[static_cast<size_t>(l)] + z2);
      if (g < best) {
        best = g;
        r.best = {Network::LC, l, c};
      }
    }
  }
  r.bestSwr = swrFromGammaSq(best);
  return r;
}

const std::vector<Band>& hamBands() {
  static const std::vector<Band> bands = {
      {"160m", 1810000, 2000000},  {"80m", 3500000, 4000000},   {"60m", 5330000, 5405000},
      {"40m", 7000000, 7300000},   {"30m", 10100000, 10150000}, {"20m", 14000000, 14350000},
      {"17m", 18068000, 18168000}, {"15m", 21000000, 21450000}, {"12m", 24890000, 24990000},
      {"10m", 28000000, 29700000}, {"6m", 50000000, 54000000},
  };
  return bands;
}

bool inHamBand(uint32_t freqHz) {
  for (const Band& b : hamBands())
    if (freqHz >= b.lo && freqHz <= b.hi) return true;
  return false;
}

std::vector<LoadCase> benchmarkLoads() {
  constexpr int kPerBand = 5;
  std::vector<LoadCase> out;
  Lcg rng{0x5eed2026ULL};
  for (const Band& band : hamBands()) {
    int got = 0;
    for (int tries = 0; got < kPerBand && tries < 20000; ++tries) {
      const double f = band.lo + rng.next() * (band.hi - band.lo);
      const double lambda = kC0 / f;
      Antenna a;
      const int kind = static_cast<int>(rng.next() * 4.0);
      // Elements cut for somewhere near the band, so that a tuner has work
      // to do but the feed point is not hopeless.
      const double cut = 0.75 + rng.next() * 0.6;
      switch (kind) {
        case 0:
          a.kind = Antenna::Kind::Dipole;
          a.elementM = 0.48 * lambda * cut;
          break;
        case 1:
          a.kind = Antenna::Kind::Vertical;
          a.elementM = 0.24 * lambda * cut;
          a.groundOhm = 2.0 + rng.next() * 25.0;
          break;
        case 2:
          a.kind = Antenna::Kind::EndFed;
          a.elementM = 0.48 * lambda * cut;
          a.groundOhm = 10.0 + rng.next() * 20.0;
          a.turnsRatio = 9.0;
          break;
        default:
          a.kind = Antenna::Kind::Dipole;
          a.elementM = (0.6 + rng.next() * 0.8) * lambda;
          a.turnsRatio = 4.0;
          break;
      }
      a.feedM = rng.next() < 0.2 ? 0.0 : 2.0 + rng.next() * 38.0;
      const uint32_t fHz = static_cast<uint32_t>(f);
      const Cplx z = antennaImpedance(a, fHz);
      const double s = swrOf(z);
      if (!(s >= 1.5 && s <= 10.0) || !matchable(z, fHz)) continue;
      static const char* kinds[] = {"dipole", "vertical", "endfed", "doublet"};
      char name[64];
      std::snprintf(name, sizeof name, "%s-%s-%d", band.name, kinds[kind], got + 1);
      a.name = name;
      out.push_back(LoadCase{name, fHz, a});
      ++got;
    }
  }
  return out;
}

}  // namespace rfsim
