// The RF model: tuner word coding, bank values, network sanity, antennas and
// the exhaustive search with its fixed set of tuning cases.
#include "sim/lib/rf_model.h"

#include <gtest/gtest.h>

#include <set>

using namespace rfsim;

TEST(RfTuneWord, CodesLandOnTheirRelayBits) {
  // All-ones codes light exactly the documented bits.
  EXPECT_EQ(encodeTuneWord({Network::SeriesL, 0, 511}), (1u << 2) | (1u << 4) | (1u << 6) | (1u << 8) | (1u << 10) |
                                                            (1u << 12) | (1u << 14) | (1u << 15) | (1u << 20));
  EXPECT_EQ(encodeTuneWord({Network::SeriesL, 511, 0}), (1u << 1) | (1u << 3) | (1u << 5) | (1u << 7) | (1u << 9) |
                                                            (1u << 11) | (1u << 13) | (1u << 19) | (1u << 21));
  EXPECT_EQ(encodeTuneWord({Network::Bypass, 0, 0}), 1u << 16);
  EXPECT_EQ(encodeTuneWord({Network::LC, 0, 0}), 1u << 18);
  EXPECT_EQ(encodeTuneWord({Network::CL, 0, 0}), 1u << 23);
  for (int l : {0, 1, 2, 77, 256, 511})
    for (int c : {0, 1, 128, 300, 511})
      for (Network n : {Network::CL, Network::LC, Network::Bypass, Network::SeriesL}) {
        const TunerSetting d = decodeTuneWord(encodeTuneWord({n, l, c}));
        EXPECT_EQ(d.l, l);
        EXPECT_EQ(d.c, c);
        EXPECT_EQ(d.net, n);
      }
  // Bypass wins over the network relays, CL over LC.
  EXPECT_EQ(decodeTuneWord((1u << 16) | (1u << 23)).net, Network::Bypass);
  EXPECT_EQ(decodeTuneWord((1u << 18) | (1u << 23)).net, Network::CL);
}

TEST(RfBanks, ValuesGrowWithTheCode) {
  EXPECT_EQ(inductanceH(0), 0.0);
  EXPECT_EQ(capacitanceF(0), 0.0);
  EXPECT_NEAR(inductanceH(511), 20.4e-6, 0.5e-6);
  EXPECT_NEAR(capacitanceF(511), 4.09e-9, 0.1e-9);
  for (int bit = 0; bit < 8; ++bit) {
    EXPECT_GT(inductanceH(2 << bit), inductanceH(1 << bit) * 1.8);
    EXPECT_GT(capacitanceF(2 << bit), capacitanceF(1 << bit) * 1.8);
  }
}

TEST(RfNetworks, BypassAndSymmetrySanity) {
  const Cplx dummy(50, 0);
  EXPECT_DOUBLE_EQ(swrOf(tunerInput({Network::Bypass, 300, 300}, dummy, 14e6)), 1.0);
  EXPECT_NEAR(swrOf(Cplx(100, 0)), 2.0, 1e-12);
  EXPECT_NEAR(swrOf(Cplx(25, 0)), 2.0, 1e-12);
  const Cplx loads[] = {{12, -30}, {150, 80}, {50, 0}, {400, -200}};
  for (const Cplx z : loads)
    for (double f : {1.85e6, 7.1e6, 28.5e6}) {
      // With no capacitance both networks are the same series inductor; with
      // no inductance both put the capacitor straight across the load.
      for (int l : {0, 5, 100})
        EXPECT_NEAR(std::abs(tunerInput({Network::CL, l, 0}, z, f) - tunerInput({Network::LC, l, 0}, z, f)), 0.0, 1e-9);
      for (int c : {0, 7, 300})
        EXPECT_NEAR(std::abs(tunerInput({Network::CL, 0, c}, z, f) - tunerInput({Network::LC, 0, c}, z, f)), 0.0, 1e-9);
    }
  // Low-resistance loads want CL (capacitor at the input), high ones LC.
  const SearchResult low = exhaustiveSearch(Cplx(12, 5), 7.1e6);
  const SearchResult high = exhaustiveSearch(Cplx(300, 0), 7.1e6);
  EXPECT_EQ(low.best.net, Network::CL);
  EXPECT_EQ(high.best.net, Network::LC);
  EXPECT_LT(low.bestSwr, 1.15);
  EXPECT_LT(high.bestSwr, 1.15);
  EXPECT_NEAR(low.bypassSwr, swrOf(Cplx(12, 5)), 1e-12);
  // The reported optimum is what the network gives for that setting.
  EXPECT_NEAR(swrOf(tunerInput(high.best, Cplx(300, 0), 7.1e6)), high.bestSwr, 1e-9);
}

TEST(RfAntennas, ImpedancesVaryWithFrequencyAndResonate) {
  EXPECT_EQ(antennaLibrary().size(), 11u);
  ASSERT_NE(findAntenna("dipole40"), nullptr);
  EXPECT_EQ(findAntenna("nonesuch"), nullptr);
  EXPECT_DOUBLE_EQ(swrOf(antennaImpedance(*findAntenna("dummy"), 3.6e6)), 1.0);
  // A 40 m dipole is usable on 40 m and far off on 20 m's neighbour 30 m.
  const Antenna& d = *findAntenna("dipole40");
  EXPECT_LT(swrOf(antennaImpedance(d, 7.1e6)), 2.0);
  EXPECT_GT(swrOf(antennaImpedance(d, 10.12e6)), 3.0);
  // The bare element: near 73 ohms at half wave, capacitive when short.
  Antenna bare = d;
  bare.feedM = 0;
  double best = 1e9, fRes = 0;
  for (double f = 6.0e6; f < 8.5e6; f += 5e3) {
    const double x = std::abs(antennaImpedance(bare, f).imag());
    if (x < best) best = x, fRes = f;
  }
  EXPECT_NEAR(fRes, 7.1e6, 0.4e6);
  EXPECT_NEAR(antennaImpedance(bare, fRes).real(), 73, 15);
  EXPECT_LT(antennaImpedance(bare, 3.6e6).imag(), -300);
}

TEST(RfBenchmark, FixedCasesCoverEveryBandAndTuneDown) {
  const std::vector<LoadCase> cases = benchmarkLoads();
  ASSERT_GE(cases.size(), 50u);
  std::set<std::string> bands;
  for (const LoadCase& k : cases) {
    const double s = swrOf(k.z());
    EXPECT_GE(s, 1.5) << k.name;
    EXPECT_LE(s, 10.0) << k.name;
    EXPECT_TRUE(inHamBand(k.freqHz)) << k.name;
    for (const Band& b : hamBands())
      if (k.freqHz >= b.lo && k.freqHz <= b.hi) bands.insert(b.name);
  }
  EXPECT_EQ(bands.size(), hamBands().size());
  // A case can be put on a port by its name.
  ASSERT_NE(findAntenna(cases[3].name), nullptr);
  EXPECT_EQ(findAntenna(cases[3].name)->elementM, cases[3].antenna.elementM);
  // Same list every time.
  const std::vector<LoadCase> again = benchmarkLoads();
  ASSERT_EQ(again.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(again[i].name, cases[i].name);
    EXPECT_EQ(again[i].freqHz, cases[i].freqHz);
  }
  // A few spread over the range: the exhaustive optimum is a real match.
  for (size_t i : {size_t{0}, cases.size() / 2, cases.size() - 1}) {
    const SearchResult r = exhaustiveSearch(cases[i].z(), cases[i].freqHz);
    EXPECT_LT(r.bestSwr, 1.3) << cases[i].name;
    EXPECT_LT(r.bestSwr, r.bypassSwr) << cases[i].name;
  }
}

TEST(RfNetworks, AnalyticSolutionLandsNearTheOptimum) {
  struct Case {
    Cplx z;
    double f;
    Network net;
    bool solvable;
  } cases[] = {
      {{12, 5}, 7.1e6, Network::CL, true},
      {{12, 5}, 7.1e6, Network::LC, false},
      {{300, 0}, 7.1e6, Network::LC, true},
      {{300, 0}, 7.1e6, Network::CL, false},
      {{20, 25}, 28.5e6, Network::LC, true},
      {{20, 25}, 28.5e6, Network::CL, false},
      {{150, -75}, 1.9e6, Network::LC, true},
      {{2000, 0}, 1.85e6, Network::LC, false},  // would need more inductance than the bank has
  };
  for (const Case& k : cases) {
    int l = -1, c = -1;
    EXPECT_EQ(networkSolution(k.z, k.f, k.net, &l, &c), k.solvable) << k.z << " " << k.f;
    if (!k.solvable) continue;
    EXPECT_LT(swrForWord(encodeTuneWord({k.net, l, c}), k.z, k.f), 1.5) << k.z << " " << k.f;
  }
}
