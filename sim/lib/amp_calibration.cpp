// Calibration table of the simulated amplifier and its reader. Start points
// come from the RF model: the L-network solutions of a few typical loads at
// the middle of each band.
#include "sim/lib/amp_calibration.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/lib/rf_model.h"

namespace ampsim {

std::string calibrationFileText(int model) {
  const bool big = model == 120;
  // Meter points (watts at a raw reading) and thresholds of the model: the
  // 60 W unit keeps the controller's built-in scale, the 120 W one needs a
  // coarser forward and reflected scale to stay inside 12 bits.
  const double fwdW = big ? 140.0 : 80.0, fwdRaw = big ? 4095 : 3939;
  const double reflW = big ? 20.0 : 10.0, reflRaw = 1734;
  const double inW = 5.0, inRaw = 953;
  const double kRcorr = -0.007;
  const double thIn = 6.0, thCur = big ? 8.0 : 12.0, thRefl = big ? 30.0 : 15.0, thFwd = big ? 135.0 : 75.0;
  const rfsim::Cplx loads[5] = {{50, 0}, {25, 0}, {100, 0}, {20, 25}, {150, -75}};

  std::string out =
      ";start stop fwdW fwdRaw reflW reflRaw inW inRaw kRcorr PWIN current REFL FWD L0 C0 L1 C1 L2 C2 L3 C3 L4 C4 "
      "step\n";
  out += big ? "; simulated 120 W unit\n" : "; simulated 60 W unit\n";
  char line[512];
  for (const rfsim::Band& b : rfsim::hamBands()) {
    // The first row reaches down to the bottom of the 160 m filter.
    const uint32_t start = &b == &rfsim::hamBands().front() ? 1800000 : b.lo;
    const double mid = (b.lo + b.hi) / 2.0;
    int pts[5][2];
    for (int i = 0; i < 5; ++i) {
      int l = 0, c = 0;
      if (!rfsim::networkSolution(loads[i], mid, rfsim::Network::CL, &l, &c) &&
          !rfsim::networkSolution(loads[i], mid, rfsim::Network::LC, &l, &c))
        l = c = 0;
      pts[i][0] = l;
      pts[i][1] = c;
    }
    const int step = mid < 6e6 ? 8 : mid < 15e6 ? 4 : mid < 30e6 ? 2 : 1;
    std::snprintf(line, sizeof line,
                  "%u %u %.1f %.0f %.1f %.0f %.1f %.0f %.3f %.1f %.1f %.1f %.1f %d %d %d %d %d %d %d %d %d %d %d\n",
                  start, b.hi, fwdW, fwdRaw, reflW, reflRaw, inW, inRaw, kRcorr, thIn, thCur, thRefl, thFwd, pts[0][0],
                  pts[0][1], pts[1][0], pts[1][1], pts[2][0], pts[2][1], pts[3][0], pts[3][1], pts[4][0], pts[4][1],
                  step);
    out += line;
  }
  // The last row only closes the one before it.
  std::snprintf(line, sizeof line,
                "54000000 60000000 %.1f %.0f %.1f %.0f %.1f %.0f %.3f 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1\n", fwdW, fwdRaw,
                reflW, reflRaw, inW, inRaw, kRcorr);
  out += line;
  return out;
}

std::vector<CalRow> parseCalibration(const std::string& text) {
  std::vector<CalRow> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == ';') continue;
    std::istringstream f(line);
    std::string tok[9];
    for (std::string& t : tok) f >> t;
    CalRow r;
    r.startHz = static_cast<uint32_t>(std::strtoul(tok[0].c_str(), nullptr, 0));
    auto coeff = [&](int w, int raw) {
      const double watts = std::atof(tok[w].c_str()), reading = std::atof(tok[raw].c_str());
      return reading != 0.0 ? static_cast<double>(static_cast<float>(watts / (reading * reading))) : 1.0;
    };
    r.kF = coeff(2, 3);
    r.kR = coeff(4, 5);
    r.kI = coeff(6, 7);
    r.kRcorr = static_cast<float>(std::atof(tok[8].c_str()));
    rows.push_back(r);
  }
  return rows;
}

bool readCalibrationFile(const std::string& path, std::vector<CalRow>* rows) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *rows = parseCalibration(s.str());
  return true;
}

}  // namespace ampsim
