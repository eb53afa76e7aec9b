// RF model of the amplifier's output side: the tuner's switched inductor and
// capacitor banks in their CL, LC and bypass networks, and the antennas on the
// three ports, whose impedance changes with frequency. Pure functions and value
// types; callers (the micro model, tests, the tuning benchmark) hold any state.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace rfsim {

using Cplx = std::complex<double>;

constexpr double kZ0 = 50.0;
constexpr int kCodeMax = 511;

// Network of the tuner as the relays put it in line.
enum class Network : uint8_t { Bypass, CL, LC, SeriesL };

// What a tuner word does to the relays.
struct TunerSetting {
  Network net = Network::Bypass;
  int l = 0;  // inductor code 0..511
  int c = 0;  // capacitor code 0..511
};

// Relay word layout: the nine C and nine L bits are scattered over the word,
// bits 16, 18 and 23 choose bypass, LC and CL.
uint32_t encodeTuneWord(const TunerSetting& s);
TunerSetting decodeTuneWord(uint32_t word);

// Bank values for a code, with the small tolerances of real parts.
double inductanceH(int code);
double capacitanceF(int code);

// Input impedance seen by the power sensor for a load impedance at f.
Cplx tunerInput(const TunerSetting& s, Cplx zLoad, double freqHz);

double reflectionMag(Cplx z);  // |gamma| against 50 ohms
double swrOf(Cplx z);          // 1 .. 1e9
// SWR the sensor sees for a relay word in front of a load.
double swrForWord(uint32_t word, Cplx zLoad, double freqHz);

// The lossless L-network solution for a load in CL or LC, as the nearest bank
// codes; false when that network cannot match the load within the banks.
bool networkSolution(Cplx zLoad, double freqHz, Network net, int* l, int* c);

// An antenna: an element (dipole, vertical, end-fed wire or a fixed
// impedance) behind an optional transformer and a coax feed line.
struct Antenna {
  enum class Kind : uint8_t { Fixed, Dipole, Vertical, EndFed } kind = Kind::Fixed;
  std::string name;
  Cplx fixedZ{50.0, 0.0};        // Kind::Fixed
  double elementM = 0.0;         // dipole: total length; vertical/end-fed: wire length
  double groundOhm = 0.0;        // vertical: ground loss
  double turnsRatio = 1.0;       // impedance ratio of the transformer at the feed point (9 for a 9:1 unun)
  double feedM = 0.0;            // coax length, 0 for none
  double feedVf = 0.66;          // velocity factor
  double feedDb100m10MHz = 2.0;  // loss in dB per 100 m at 10 MHz (grows with sqrt f)
};

Cplx antennaImpedance(const Antenna& a, double freqHz);

// The antennas the simulator offers by name.
const std::vector<Antenna>& antennaLibrary();
// By name, from the library or the fixed tuning cases below; nullptr when unknown.
const Antenna* findAntenna(const std::string& name);

// The best setting over every code pair of both networks, and the bypass.
struct SearchResult {
  TunerSetting best;
  double bestSwr = 0.0;
  double bypassSwr = 0.0;
};
SearchResult exhaustiveSearch(Cplx zLoad, double freqHz);

// A fixed tuning case: an antenna at one frequency.
struct LoadCase {
  std::string name;
  uint32_t freqHz = 0;
  Antenna antenna;
  Cplx z() const { return antennaImpedance(antenna, freqHz); }
};
// At least 50 cases over every band from 160 m to 6 m, bypass SWR 1.5 .. 10;
// the same list on every call.
std::vector<LoadCase> benchmarkLoads();

// The amateur bands the amplifier covers (start, stop in Hz).
struct Band {
  const char* name;
  uint32_t lo, hi;
};
const std::vector<Band>& hamBands();
bool inHamBand(uint32_t freqHz);

}  // namespace rfsim
