// The amplifier micro model: frame checksums, the command/reply table, the
// status reply's layout and readings, pads, bypass, latched protections and
// their reset, restarts, the thermal model and seeded fault injection.
#include "sim/lib/micro_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "sim/lib/micro_runner.h"

using ampsim::frameCommand;
using ampsim::frameReply;
using ampsim::MicroConfig;
using ampsim::MicroModel;

namespace {

// What the controller makes of a status reply (its own decoding, repeated
// here so that the test does not depend on the controller's link code).
struct St {
  int s0, s1, s2, s3, in, fwd, refl, cur, t1, t2, peak;
};
int hexv(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
int dec4(const std::string& s, size_t p) { return std::atoi(s.substr(p, 4).c_str()); }
St parseSt(const std::string& t) {
  EXPECT_EQ(t.size(), 37u) << t;
  EXPECT_EQ(t.substr(0, 2), "ST");
  return St{hexv(t[2]),  hexv(t[3]),  hexv(t[28]) | hexv(t[29]) << 4,
            hexv(t[30]), dec4(t, 4),  dec4(t, 8),
            dec4(t, 12), dec4(t, 16), dec4(t, 20),
            dec4(t, 24), dec4(t, 32)};
}
constexpr double K0 = 5.156579e-6, K1 = 3.3262754e-6, K2 = 5.5078103e-6, K3 = -0.007;

// The controller's thermistor conversion (table and interpolation as the
// controller does it), to check the model's raw readings against.
double calcTemp(int raw) {
  static const double t[34] = {-40, -35, -30, -25, -20, -15, -10, -5, 0,  5,  10, 15,  20,  25,  30,  35,  40,
                               45,  50,  55,  60,  65,  70,  75,  80, 85, 90, 95, 100, 105, 110, 115, 120, 125};
  static const double r[34] = {347.808, 248.591, 179.973, 131.832, 97.679, 73.119, 55.301, 42.257, 32.582,
                               25.324,  19.847,  15.679,  12.478,  10.000, 8.068,  6.552,  5.353,  4.399,
                               3.635,   3.020,   2.521,   2.115,   1.783,  1.510,  1.284,  1.096,  0.939,
                               0.808,   0.698,   0.605,   0.527,   0.460,  0.403,  0.354};
  const double R = raw * 10.0 / (4095 - raw);
  int i = 0;
  while (i < 34 && !(r[i] < R)) ++i;
  double T;
  if (i == 0)
    T = -40;
  else if (i == 34)
    T = 101;
  else
    T = (t[i] - t[i - 1]) / (r[i] - r[i - 1]) * (R - r[i - 1]) + t[i - 1];
  if (T < -10) T = -10;
  if (T > 100) T = 101;
  return T;
}

// Sends one command text and returns the reply text after checking its frame.
std::string ask(MicroModel& m, const std::string& cmd) {
  const std::string wire = m.feed(frameCommand(cmd));
  if (wire.size() < 3) return wire;
  const std::string text = wire.substr(2);
  EXPECT_EQ(wire, frameReply(text)) << "checksum of " << text;
  return text;
}

St status(MicroModel& m) { return parseSt(ask(m, "ST;")); }

MicroConfig onDummy(double drive = 2.0, uint32_t f = 14100000) {
  MicroConfig c;
  c.antennas[0] = "dummy";
  c.driveW = drive;
  c.freqHz = f;
  return c;
}

}  // namespace

TEST(MicroCrc, KnownValuesAndFraming) {
  EXPECT_EQ(ampsim::crc8Maxim("123456789", 9), 0xA1);
  EXPECT_EQ(ampsim::crc8Maxim("ST;", 3), 0x4D);
  EXPECT_EQ(ampsim::crc8Maxim("", 0), 0x00);
  EXPECT_EQ(frameCommand("ST;"), "4dST;");
  EXPECT_EQ(frameReply("ST;"), "4DST;");
}

TEST(MicroProtocol, CommandReplyTable) {
  // Rows run in order on one model; later rows see what earlier ones set.
  static const char* const kRows[][2] = {
      {"VSM;", "VSM001.012;"},
      {"SA2;", "SA2;"},
      {"SA4;", "SA&;"},
      {"FS10100;", "FS10100;"},  // input 1, 1000 ms gate: 1 Hz steps
      {"FM;", "FM100007100000;"},
      {"FA00014070000;", "FA00014070000;"},
      {"MT100800000;", "MT100800000;"},
      {"MT;", "MT100800000;"},
      {"MT1ZZ;", "MT&;"},
      {"CPFFFF;", "CPFFFF;"},
      {"AT10;", "AT10;"},
      {"AT12;", "AT&;"},
      {"MP1;", "MP1;"},
      {"MP0;", "MP0;"},
      {"AB0;", "AB0;"},
      {"AB1;", "AB1;"},
      {"AN1;", "AN1;"},
      {"TS4095409515003700;", "TS4095409515003700;"},
      {"FN1050;", "FN1050;"},
      {"FN2100;", "FN2100;"},
      {"FN1101;", "FN&;"},
      {"PS0003015009000100;", "PS0003015009000100;"},
      {"SF30000ab;", "SF30000ab;"},
      {"SF3000080;", "SF3000080;"},
      {"SF12345ff;", "SF&;"},  // not the relay command's fixed head
      {"SF30000AB;", "SF&;"},  // the mask goes in lower case
      {"CPffff;", "CP&;"},     // the reset mask goes in upper case
      {"MT100800abc;", "MT&;"},
      {"CM1.5;", "CM&;"},  // one digit and nine decimals
      {"MR0;", "MR0;"},
      {"GM00020100;", "GM00020100;"},
      {"GS;", "GS0000000000;"},
      {"GS0200000000;", "GS0200000000;"},
      {"GS;", "GS0200000000;"},
      {"ER0000;",
       "ER0000"
       "5A4C3036302D30303031333700000000"
       "00000000000000000000000000000000;"},
      {"ER0001;",
       "ER0001"
       "41310000000000000000000000000000"
       "00000000000000000000000000000000;"},
      {"ER0002;",
       "ER0002"
       "3030"
       "30312E303300"
       "000000000000000000000000000000000000000000000000;"},
      {"ER0003;",
       "ER0003"
       "312E303030303030303030"
       "000000000000000000000000000000000000000000;"},
      {"ER0004;", "ER&;"},
      {"CM1.000000000;", "CM1.000000000;"},
      {"CM2.500000000;", "CM&;"},
      {"XY;", "XY?;"},
  };
  MicroModel m;
  for (const auto& row : kRows) EXPECT_EQ(ask(m, row[0]), row[1]) << "command " << row[0];
  const ampsim::MicroSnapshot s = m.snapshot();
  EXPECT_EQ(s.antennaPort, 2);
  EXPECT_EQ(s.tuneWord, 0x00800000u);
  EXPECT_EQ(s.ctrlFreqHz, 14070000u);
  EXPECT_EQ(s.filterMask, 0x80);
  EXPECT_EQ(s.fanPercent, 100);
  EXPECT_EQ(s.fanMode, 2);
  EXPECT_TRUE(s.rxAntenna);
  EXPECT_EQ(s.pads, 2);
}

TEST(MicroProtocol, IdentityOf120WModelAndFramingErrors) {
  MicroConfig c;
  c.model = 120;
  c.region = '1';
  MicroModel m(c);
  const std::string p2 = ask(m, "ER0002;");
  EXPECT_EQ(p2.substr(0, 10), "ER00023131");                             // region '1' (USA), model '1' (120 W)
  EXPECT_EQ(ask(m, "ER0003;").substr(6, 22), "302E393835303030303030");  // 0.985000000

  // A command with a wrong checksum, an upper-case checksum or anything
  // before its checksum is refused with "!" and counted; one split across
  // writes is answered once it is complete.
  EXPECT_EQ(m.feed("00ST;"), frameReply("ST!;"));
  EXPECT_EQ(m.feed("4DST;"), frameReply("ST!;"));
  EXPECT_EQ(m.feed("zz4dST;"), frameReply("4d!;"));
  EXPECT_EQ(m.feed(" 4dST;"), frameReply("dS!;"));
  EXPECT_EQ(m.feed("4d"), "");
  EXPECT_EQ(m.feed("ST;").substr(2, 2), "ST");
  EXPECT_EQ(m.feed(";"), "");
  // Noise without an end spoils the frame it runs into, not the next one.
  EXPECT_EQ(m.feed(std::string(200, 'x')), "");
  EXPECT_EQ(m.feed(frameCommand("VSM;")), frameReply("xx!;"));
  EXPECT_EQ(m.feed(frameCommand("VSM;")), frameReply("VSM001.012;"));
  EXPECT_EQ(m.snapshot().refused, 6u);
  // Bodies the protocol does not allow count too.
  m.feed(frameCommand("SF12345ff;"));
  m.feed(frameCommand("XY;"));
  EXPECT_EQ(m.snapshot().refused, 8u);
}

TEST(MicroStatus, FreshMicroReportsBypassAndRestart) {
  MicroModel m;
  const std::string t = ask(m, "ST;");
  const St s = parseSt(t);
  EXPECT_EQ(s.s0, 0);
  EXPECT_EQ(s.s1, ampsim::kS1Bypass);
  // Low nibble first: the restart bit 7 shows as "08" at positions 28, 29.
  EXPECT_EQ(t.substr(28, 2), "08");
  EXPECT_EQ(s.s2, ampsim::kS2Restart);
  EXPECT_EQ(s.in, 0);
  EXPECT_EQ(s.fwd, 0);
  ask(m, "MR0;");
  EXPECT_EQ(status(m).s2, 0);
}

TEST(MicroStatus, ReadingsAgreeWithBuiltInCoefficients) {
  struct Case {
    const char* ant;
    double wantSwr;
  } cases[] = {{"dummy", 1.0}, {"r100", 2.0}};
  for (const Case& k : cases) {
    MicroConfig c = onDummy(2.0);
    c.antennas[0] = k.ant;
    MicroModel m(c);
    ask(m, "MT100010000;");  // tuner bypassed
    ask(m, "AB0;");
    const St s = status(m);
    const ampsim::MicroSnapshot snap = m.snapshot();
    EXPECT_EQ(s.s1 & ampsim::kS1Tx, ampsim::kS1Tx);
    EXPECT_EQ(s.s1 & ampsim::kS1Bypass, 0);
    const double in = K2 * s.in * s.in, fwd = K0 * s.fwd * s.fwd;
    const double refl = std::max(0.0, K1 * s.refl * s.refl + K3 * fwd);
    EXPECT_NEAR(in, 2.0, 0.01);
    EXPECT_NEAR(fwd, snap.fwdW, 0.05);
    EXPECT_GT(fwd, 30.0);  // 13 dB of gain
    const double rho = std::sqrt(refl / fwd);
    EXPECT_NEAR((1 + rho) / (1 - rho), k.wantSwr, 0.05) << k.ant;
    EXPECT_NEAR(s.cur / 4096.0 * 14.05, snap.currentA, 0.01);
    EXPECT_GT(snap.currentA, 4.0);
  }
}

TEST(MicroStatus, CalibrationRowsAreUsedLikeTheController) {
  MicroConfig c = onDummy(2.0, 7100000);
  c.cal = {{1800000, 2.5e-5, 2.0e-5, 1.0e-5, -0.01}, {10000000, 1e-6, 1e-6, 1e-6, 0}, {54000000, 0, 0, 0, 0}};
  MicroModel m(c);
  ask(m, "AB0;");
  St s = status(m);
  EXPECT_NEAR(2.5e-5 * s.fwd * s.fwd, m.snapshot().fwdW, 0.2);
  EXPECT_NEAR(1.0e-5 * s.in * s.in, 2.0, 0.02);
  // Beyond the last row's start the controller reads coefficient 1.
  m.setFrequency(55000000);
  m.setDrive(0.5);
  ask(m, "CPFFFF;");  // 55 MHz is out of band: clear that latch first
  s = status(m);
  EXPECT_LE(s.fwd, 1);
}

TEST(MicroStatus, AttenuatorPadsAndBypass) {
  MicroModel m(onDummy(1.0));
  ask(m, "AB0;");
  const St none = status(m);
  ask(m, "AT11;");
  const St both = status(m);
  EXPECT_EQ(both.s0, ampsim::kS0Pad2 | ampsim::kS0Pad3);
  // 5 dB less drive into the transistors, the input reading unchanged.
  EXPECT_EQ(both.in, none.in);
  const double ratio = (K0 * both.fwd * both.fwd) / (K0 * none.fwd * none.fwd);
  EXPECT_NEAR(10 * std::log10(ratio), -5.0, 0.3);
  ask(m, "AT01;");
  EXPECT_EQ(status(m).s0, ampsim::kS0Pad2);
  // In bypass the drive goes straight through.
  EXPECT_EQ(ask(m, "AB1;"), "AB1;");
  const St byp = status(m);
  EXPECT_EQ(byp.s1 & ampsim::kS1Bypass, ampsim::kS1Bypass);
  EXPECT_NEAR(K0 * byp.fwd * byp.fwd, 0.98, 0.05);
}

// Linear at low drive, compressing towards the rating: overdrive holds the
// output at the rated power, never past the meter's full scale.
TEST(MicroStatus, OutputCompressesTowardsTheRatedPower) {
  struct Case {
    int model;
    double driveW, minW, maxW;
  } cases[] = {
      {60, 0.1, 1.99, 2.0},  // 13 dB gain, no compression to speak of
      {60, 1.0, 19.5, 20.0},   {60, 3.0, 45.0, 55.0},  {60, 30.0, 59.0, 60.0},
      {60, 200.0, 59.9, 60.0}, {120, 1.0, 31.0, 31.7}, {120, 200.0, 119.9, 120.0},
  };
  for (const Case& c : cases) {
    MicroConfig cfg = onDummy(c.driveW);
    cfg.model = c.model;
    MicroModel m(cfg);
    ask(m, "AB0;");
    const double out = m.snapshot().fwdW;
    EXPECT_GE(out, c.minW) << c.model << " W model, " << c.driveW << " W drive";
    EXPECT_LE(out, c.maxW) << c.model << " W model, " << c.driveW << " W drive";
  }
}

// The settings the controls set, as the viewer reads them back.
TEST(MicroControl, StateLineShowsWhatTheControlsSet) {
  MicroModel m(onDummy(0.0));
  for (const char* l : {"drive 2.5", "freq 14070000", "ant 3 dipole20", "ambient 31", "faults 0 0.1 0 0.25"})
    EXPECT_EQ(ampsim::microControl(m, l), "ok\n") << l;
  EXPECT_EQ(ampsim::microControl(m, "state")
                .rfind("state drive=2.5 freq=14070000 ant1=dummy ant2=dummy "
                       "ant3=dipole20 board=25.0 sink=25.0 ambient=31 reject=0 drop=0.1 "
                       "trunc=0 badcrc=0.25\n",
                       0),
            0u)
      << ampsim::microControl(m, "state");
  EXPECT_NE(ampsim::microControl(m, "status").find("loads: port 1 dummy, port 2 dummy, port 3 dipole20\n"),
            std::string::npos);
  // Only the faults the micro latches: nothing, or a bit it has not, is refused.
  for (const char* l : {"fault 0", "fault 128", "fault 160"})
    EXPECT_EQ(ampsim::microControl(m, l).rfind("error", 0), 0u) << l;
  EXPECT_EQ(ampsim::microControl(m, "fault 66"), "ok\n");
}

TEST(MicroProtection, LatchesHoldUntilResetAndForceBypass) {
  struct Case {
    const char* name;
    void (*arrange)(MicroModel&);
    int s1Bits, s2Bits;
  } cases[] = {
      {"injected REFL", [](MicroModel& m) { m.latchFault(ampsim::kS2Refl); }, 0, ampsim::kS2Refl},
      {"reflected over threshold",
       [](MicroModel& m) {
         m.setAntenna(1, "r100");
         ask(m, "TS4095409501003700;");
       },
       0, ampsim::kS2Refl},
      {"current over threshold", [](MicroModel& m) { ask(m, "TS4095409515000500;"); }, 0, ampsim::kS2Iout},
      {"high SWR",
       [](MicroModel& m) {
         rfsim::Antenna a;
         a.fixedZ = {300.0, 0.0};
         m.setAntenna(1, a);
         ask(m, "TS4095409540953700;");  // keep the reflected-power trip out of it
       },
       ampsim::kS1HighSwr, 0},
      {"out of band", [](MicroModel& m) { m.setFrequency(12000000); }, 0, ampsim::kS2Band},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MicroModel m(onDummy(2.0));
    ask(m, "MR0;");
    ask(m, "MT100010000;");
    ask(m, "AB0;");
    k.arrange(m);
    St s = status(m);
    EXPECT_EQ(s.s1 & ampsim::kS1HighSwr, k.s1Bits);
    EXPECT_EQ(s.s2, k.s2Bits);
    EXPECT_EQ(s.s1 & (ampsim::kS1Latched | ampsim::kS1Bypass), ampsim::kS1Latched | ampsim::kS1Bypass);
    // Out of line: the power reading falls to the drive alone.
    EXPECT_LT(K0 * s.fwd * s.fwd, 2.1);
    EXPECT_EQ(ask(m, "AB0;"), "AB1;");
    // The latch survives the cause going away, until the reset.
    m.setDrive(0.0);
    EXPECT_EQ(status(m).s2, k.s2Bits);
    EXPECT_EQ(ask(m, "CPFFFF;"), "CPFFFF;");
    s = status(m);
    EXPECT_EQ(s.s2, 0);
    EXPECT_EQ(s.s1, 0);
    EXPECT_EQ(ask(m, "AB0;"), "AB0;");
  }
}

TEST(MicroProtection, ProtectionModeHoldsThePaOffAndResetMaskIsSelective) {
  MicroModel m(onDummy(2.0));
  ask(m, "MR0;");
  ask(m, "AB0;");
  ask(m, "MP1;");
  St s = status(m);
  EXPECT_EQ(s.s1 & ampsim::kS1Latched, ampsim::kS1Latched);
  EXPECT_EQ(s.s1 & ampsim::kS1Bypass, 0);
  EXPECT_LT(K0 * s.fwd * s.fwd, 0.5);
  ask(m, "MP0;");
  EXPECT_GT(K0 * status(m).fwd * status(m).fwd, 30.0);

  m.latchFault(ampsim::kS2Iout | ampsim::kS2Fwd);
  m.latchHighSwr();
  ask(m, "CP0001;");
  s = status(m);
  EXPECT_EQ(s.s2, ampsim::kS2Fwd);
  EXPECT_EQ(s.s1 & ampsim::kS1HighSwr, ampsim::kS1HighSwr);
  ask(m, "CP0200;");
  EXPECT_EQ(status(m).s1 & ampsim::kS1HighSwr, 0);
}

TEST(MicroProtection, InputPowerOnReceiveAntennaIsNotLatched) {
  MicroModel m(onDummy(1.0));
  ask(m, "MR0;");
  ask(m, "AN1;");
  EXPECT_EQ(status(m).s2, ampsim::kS2InputOnRx);
  m.setDrive(0);
  EXPECT_EQ(status(m).s2, 0);
}

TEST(MicroRestart, RestartAndFirmwareResetStartFromPowerUp) {
  MicroModel m(onDummy(0.0));
  ask(m, "MR0;");
  ask(m, "AB0;");
  ask(m, "AT11;");
  ask(m, "SA3;");
  ask(m, "MT100800010;");
  m.restart();
  St s = status(m);
  EXPECT_EQ(s.s2, ampsim::kS2Restart);
  EXPECT_EQ(s.s0, 0);
  EXPECT_EQ(s.s1, ampsim::kS1Bypass);
  EXPECT_EQ(ask(m, "MT;"), "MT100000000;");
  EXPECT_EQ(m.snapshot().antennaPort, 1);
  ask(m, "MR0;");
  // The firmware-update reset gets no answer and restarts the micro.
  EXPECT_EQ(m.feed(frameCommand("MR1;")), "");
  EXPECT_EQ(status(m).s2, ampsim::kS2Restart);
  EXPECT_EQ(m.snapshot().restarts, 2u);
}

TEST(MicroThermal, RawReadingsRoundTripThroughTheThermistorTable) {
  for (double t = -10.0; t <= 100.0; t += 0.7) EXPECT_NEAR(calcTemp(MicroModel::tempToRaw(t)), t, 0.15) << t;
  EXPECT_EQ(calcTemp(MicroModel::tempToRaw(130.0)), 101.0);
  EXPECT_EQ(calcTemp(MicroModel::tempToRaw(-30.0)), -10.0);
}

TEST(MicroThermal, DissipationHeatsAndFansCool) {
  // Ten simulated minutes of carrier at a few fan speeds, and one idle.
  auto run = [](double drive, const char* fan) {
    MicroModel m(onDummy(drive));
    ask(m, "AB0;");
    ask(m, fan);
    m.advance(600.0);
    const St s = status(m);
    return std::make_pair(calcTemp(s.t1), calcTemp(s.t2));
  };
  const auto idle = run(0.0, "FN1100;");
  const auto fanFull = run(3.0, "FN1100;");
  const auto fanHalf = run(3.0, "FN1050;");
  const auto fanOff = run(3.0, "FN1000;");
  EXPECT_NEAR(idle.second, 25.0, 1.0);
  EXPECT_GT(fanFull.second, idle.second + 5.0);
  EXPECT_GT(fanHalf.second, fanFull.second + 3.0);
  EXPECT_GT(fanOff.second, fanHalf.second + 3.0);
  EXPECT_GT(fanOff.first, fanFull.first);
  EXPECT_GT(fanFull.first, idle.first);
  // The heat sink runs hotter than the board under load.
  EXPECT_GT(fanHalf.second, fanHalf.first);

  // A hot amplifier cools once the carrier stops, faster with the fans on.
  MicroModel a(onDummy(0.0)), b(onDummy(0.0));
  a.setTemperatures(60, 80);
  b.setTemperatures(60, 80);
  ask(a, "FN1100;");
  ask(b, "FN1000;");
  a.advance(300);
  b.advance(300);
  EXPECT_LT(a.snapshot().sinkC, b.snapshot().sinkC - 5.0);
  EXPECT_LT(b.snapshot().sinkC, 80.0);
}

TEST(MicroFaults, RatesFollowTheSeedAndEachFaultLooksRight) {
  MicroConfig c;
  c.seed = 42;
  c.faults = {0.05, 0.10, 0.05, 0.10, 0.05};
  auto run = [&](uint64_t seed, std::string* wire) {
    MicroConfig k = c;
    k.seed = seed;
    MicroModel m(k);
    const std::string good = frameReply("VSM001.012;");
    int ok = 0, rejected = 0, empty = 0, cut = 0, bad = 0;
    for (int i = 0; i < 20000; ++i) {
      const std::string r = m.feed(frameCommand("VSM;"));
      *wire += r + "|";
      if (r == good)
        ++ok;
      else if (r == frameReply("VS?;"))
        ++rejected;
      else if (r.empty())
        ++empty;
      else if (r.back() != ';' && good.compare(0, r.size(), r) == 0)
        ++cut;
      else if (r.substr(2) == good.substr(2) && r.substr(0, 2) != good.substr(0, 2))
        ++bad;
    }
    const ampsim::MicroSnapshot s = m.snapshot();
    EXPECT_EQ(ok + rejected + empty + cut + bad, 20000);
    EXPECT_EQ(static_cast<int>(s.rejected), rejected);
    // No answer: a lost reply or a restart in the middle of the command.
    EXPECT_EQ(static_cast<int>(s.dropped + s.restarts), empty);
    EXPECT_EQ(static_cast<int>(s.truncated), cut);
    EXPECT_EQ(static_cast<int>(s.corrupted), bad);
    EXPECT_NEAR(rejected, 1000, 150);
    EXPECT_NEAR(static_cast<double>(s.dropped), 2000, 200);
    EXPECT_NEAR(static_cast<double>(s.restarts), 1000, 150);
    EXPECT_NEAR(cut, 1000, 150);
    EXPECT_NEAR(bad, 2000, 200);
  };
  std::string a, b, other;
  run(42, &a);
  run(42, &b);
  run(43, &other);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);

  // A rejected command is not carried out; a restart loses the command and
  // shows in the next status.
  MicroConfig r;
  r.faults.reject = 1.0;
  MicroModel m(r);
  EXPECT_EQ(m.feed(frameCommand("SA3;")), frameReply("SA?;"));
  EXPECT_EQ(m.snapshot().antennaPort, 1);
  MicroModel q;
  ask(q, "MR0;");
  q.setFaultRates({0, 0, 0, 0, 1.0});
  EXPECT_EQ(q.feed(frameCommand("SA3;")), "");
  q.setFaultRates({});
  EXPECT_EQ(status(q).s2, ampsim::kS2Restart);
  EXPECT_EQ(q.snapshot().antennaPort, 1);
}

TEST(MicroProtocol, AnyFrameGetsOneWellFormedReplyOrNone) {
  // Random one-frame texts, mostly with a right checksum: every answer is one frame
  // whose upper-case checksum matches, and the micro keeps answering after.
  static const char kAlphabet[] = "0123456789ABCDEFSTMRGPNVWXYZaf?&!";
  uint64_t s = 7;
  auto rnd = [&](uint64_t n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (s >> 33) % n;
  };
  MicroModel m(onDummy(1.0));
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const uint64_t len = 1 + rnd(20);
    for (uint64_t k = 0; k < len; ++k) text += kAlphabet[rnd(sizeof kAlphabet - 1)];
    if (text.back() != ';') text += ';';
    std::string wire = frameCommand(text);
    if (rnd(4) == 0) wire[1] = wire[1] == '0' ? '1' : '0';
    const std::string out = m.feed(wire);
    if (out.empty()) continue;
    ASSERT_GE(out.size(), 3u) << wire;
    EXPECT_EQ(out, frameReply(out.substr(2))) << wire;
    EXPECT_EQ(out.find(';'), out.size() - 1) << wire;
  }
  m.feed(";");  // whatever was pending is cut off here
  m.restart();
  EXPECT_EQ(ask(m, "VSM;"), "VSM001.012;");
}

TEST(MicroStatus, DetectorNoiseIsSeededAndCentred) {
  auto readings = [](double noise, uint64_t seed) {
    MicroConfig c = onDummy(2.0);
    c.readingNoise = noise;
    c.seed = seed;
    MicroModel m(c);
    ask(m, "AB0;");
    std::vector<int> fwd;
    for (int i = 0; i < 400; ++i) fwd.push_back(status(m).fwd);
    return fwd;
  };
  const std::vector<int> quiet = readings(0.0, 1);
  for (int v : quiet) EXPECT_EQ(v, quiet[0]);
  const std::vector<int> noisy = readings(0.02, 1);
  EXPECT_EQ(noisy, readings(0.02, 1));
  EXPECT_NE(noisy, readings(0.02, 2));
  double mean = 0, lo = 1e9, hi = 0;
  for (int v : noisy) {
    mean += K0 * v * v / noisy.size();
    lo = std::min(lo, K0 * v * v);
    hi = std::max(hi, K0 * v * v);
  }
  const double truth = K0 * quiet[0] * quiet[0];
  EXPECT_NEAR(mean, truth, truth * 0.005);
  EXPECT_GT(hi - lo, truth * 0.03);
  EXPECT_LT(hi - lo, truth * 0.08);
}
