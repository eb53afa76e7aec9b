// The CI-V and Kenwood-style routes end to end, as the FT-817 one: the route's
// thread reads the simulated radio, a monitor-like pass copies catFreqHz and
// runs the band following, and the amplifier link carries the result to the
// simulated micro. Three bands must reach the micro as filter, antenna and
// tuner word; a silent radio holds the band and following resumes; garbage,
// cut answers and refusals are survived. Debian's rigctl, when installed,
// must read and set the simulated radios' frequency.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "amp/commands.h"
#include "amp/link.h"
#include "app/startup.h"
#include "config/banks.h"
#include "config/filters.h"
#include "config/settings.h"
#include "config/tunemem.h"
#include "peer_port.h"
#include "sandbox_fixture.h"
#include "sim/lib/civ_model.h"
#include "sim/lib/kenwood_model.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "state/queue.h"
#include "trx/civ.h"
#include "trx/kenwood.h"
#include "ui/following.h"

namespace {

// What a test needs of a simulated radio, whichever protocol it speaks.
struct Radio {
  std::function<bool(Sandbox&, const std::string&)> start;
  std::function<void()> stop;
  std::function<void(uint32_t)> setFreq;
  // Read back by the test after a set request, to see that the value reached the radio itself and
  // not only the controller's own state.
  std::function<uint32_t()> freq;
  std::function<void(bool)> setSilent;
  std::vector<std::function<void()>> faults;  // garbage, cut, refusals
  // followsThreeBands reads this sum after all the faults have been injected and still expects 0.
  std::function<uint64_t()> refusedFromController;
  std::function<bool(int32_t)> request;  // the hub's set request
};

// model is declared before runner because runner is built from it: members are initialised in this
// order and destroyed in the reverse one.
struct Civ {
  trxsim::CivModel model;
  trxsim::CivRunner runner{model};
  // The callbacks capture this, so the Civ object has to stay in place for as long as the returned
  // Radio is used; the tests keep it as a local around the whole run.
  Radio radio() {
    Radio r;
    r.start = [this](Sandbox& sb, const std::string& port) {
      model.setEcho(true);  // a one-wire interface reads our frames back
      return static_cast<bool>(startPeerAt(sb, runner, port));
    };
    r.stop = [this] { runner.stop(); };
    r.setFreq = [this](uint32_t hz) { model.setFrequency(hz); };
    r.freq = [this] { return model.frequency(); };
    r.setSilent = [this](bool on) { model.setSilent(on); };
    r.faults = {[this] { model.injectGarbage(); }, [this] { model.injectCut(); }, [this] { model.injectCollision(); },
                [this] { model.injectNg(); }, [this] { model.injectBadBcd(); }};
    r.refusedFromController = [this] {
      const trxsim::CivStats s = runner.stats();
      return s.malformed + s.ng + s.badLine;
    };
    return r;
  }
};

// Same shape as Civ, with the same lifetime rule for the callbacks. Its fault list differs: a busy
// answer and a bad digit take the place of the collision, the refusal and the bad BCD.
struct Kenwood {
  trxsim::KenwoodModel model;
  trxsim::KenwoodRunner runner{model};
  Radio radio() {
    Radio r;
    r.start = [this](Sandbox& sb, const std::string& port) { return static_cast<bool>(startPeerAt(sb, runner, port)); };
    r.stop = [this] { runner.stop(); };
    r.setFreq = [this](uint32_t hz) { model.setFrequency(hz); };
    r.freq = [this] { return model.frequency(); };
    r.setSilent = [this](bool on) { model.setSilent(on); };
    r.faults = {[this] { model.injectGarbage(); }, [this] { model.injectCut(); }, [this] { model.injectBusy(); },
                [this] { model.injectBadDigit(); }};
    r.refusedFromController = [this] {
      const trxsim::KenwoodStats s = runner.stats();
      return s.malformed + s.unknown + s.badLine;
    };
    return r;
  }
};

// Runs the whole scenario for one protocol. header becomes the first line of the antenna table and
// must make the table load select mode; timeoutText is the Diag line expected once the radio falls
// silent; request is the route's own set function.
void followsThreeBands(Radio radio, const char* header, int mode, const char* timeoutText,
                       const std::function<bool(Works*, int32_t)>& request) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  // A row's position gives the filter bit the micro must show: 14070000 falls in the fourth range,
  // index 3, so 1 << 3; 7050000 gives 1 << 2 and 21100000 gives 1 << 4.
  sb.writeFile("/opt/set/filter.txt",
               ";c\n1800000 2000000 1\n3500000 4000000 1\n7000000 7300000 1\n10000000 15000000 1\n"
               "18000000 22000000 1\n0 0 0\n0 0 0\n0 54000000 1\n");
  // The fifth column is the antenna: 1, 2 and 3 for 40m, 20m and 15m. Each band gets its own, so a
  // wrong row shows up in the antenna as well as in the filter.
  sb.writeFile("/opt/set/antenna.txt", std::string(header) +
                                           "\n40m 7000000 7300000 1 1 0 0 0.0\n"
                                           "20m 14000000 14350000 1 2 0 0 0.0\n"
                                           "15m 21000000 21450000 1 3 0 0 0.0\n");
  // One memory file per antenna, each line ending in mode, L and C. The 20m line ends in 2 300 17,
  // which has to come back as the LC word with L 300 and C 17.
  sb.writeFile("/opt/set/atu_ant1.txt", std::to_string(AtuIdxSearch(7050000)) + " 7050000 1 2 120 40\n");
  sb.writeFile("/opt/set/atu_ant2.txt", std::to_string(AtuIdxSearch(14070000)) + " 14070000 1 2 300 17\n");
  sb.writeFile("/opt/set/atu_ant3.txt", std::to_string(AtuIdxSearch(21100000)) + " 21100000 1 2 200 33\n");
  LoadTabFiltri(w.w);
  std::vector<CalRow> cal(2);
  cal[0].fStartHz = 1800000;
  cal[1].fStartHz = 54000000;
  for (auto& r : cal) {
    r.kF = 5.156579e-6f;
    r.kR = 3.3262754e-6f;
    r.kI = 5.5078103e-6f;
  }
  // Works only borrows the rows. cal must not be resized while the threads run, and the pointer is
  // cleared at the end because cal, declared after w, is destroyed first.
  w->calRows = cal.data();
  w->calRowCount = 2;

  ampsim::MicroModel micro;
  ampsim::MicroRunner microRunner(micro);
  ASSERT_TRUE(startPeerAt(sb, microRunner, "/dev/ttyAMA0"));
  ASSERT_TRUE(radio.start(sb, "/dev/QARN817"));
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  SET_SETUP_TEXT(w->setup->catSerialPort, "/dev/QARN817");
  w->setup->enableLinear = '1';
  // Left at '0' so that the thread found joinable further down is there because of the table load,
  // not because of this setup.
  w->setup->enableCatSerial = '0';
  linearSleepScale = 1;
  radio.setFreq(14070000);
  micro.setFrequency(14070000);

  InitMicroCmd(w.w);
  StartThreadLinear(w.w);
  ASSERT_TRUE(waitFor([&] { return (w->alarmsMuted.load() & 1) == 0 && QueueEmptyCMDLinear(w.w); }));
  // The bank's interface starts the route, as a bank change does.
  LoadAllBankTable(w.w, 0);
  ASSERT_EQ(w->modeWorkIdx.load(), mode);
  ASSERT_TRUE(thrCatSer.joinable());
  // With 0 here the first non-zero reading counts as a change, so the following runs even if the
  // frequency was already 14070000.
  w->freqHz = 0;

  std::atomic<bool> passes{true};
  // Stands in for the monitor loop. From here to the join only EXPECT is used: an ASSERT would
  // return with this thread still joinable, and destroying it would terminate the program.
  std::thread monitor([&] {
    while (passes) {
      const int f = w->catFreqHz.load();
      // 0 means there is no reading yet and is not followed. freqHz is stored before the call,
      // which is handed nothing but w.
      if (f != 0 && f != w->freqHz.load()) {
        w->freqHz = f;
        FollowFrequencyChange(w.w);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });

  const uint32_t word20 = TuneWordSetL(TuneWordSetC(TUNE_BIT_LC, 17), 300);
  const uint32_t word40 = TuneWordSetL(TuneWordSetC(TUNE_BIT_LC, 40), 120);
  const uint32_t word15 = TuneWordSetL(TuneWordSetC(TUNE_BIT_LC, 33), 200);
  // Filter, antenna and word are compared within one snapshot, so values from two different
  // moments cannot add up to a match.
  auto reached = [&](uint8_t filter, int antenna, uint32_t word) {
    return waitFor([&] {
      const ampsim::MicroSnapshot s = micro.snapshot();
      return s.filterMask == filter && s.antennaPort == antenna && s.tuneWord == word;
    });
  };
  // Streamed into the EXPECT lines, which evaluate it only on failure, so it shows the state after
  // the wait has run out.
  auto describe = [&] {
    const ampsim::MicroSnapshot s = micro.snapshot();
    char t[128];
    snprintf(t, sizeof t, "filter %02x antenna %d tune %08X, followed %d", s.filterMask, s.antennaPort, s.tuneWord,
             w->catFreqHz.load());
    return std::string(t);
  };
  // The micro keeps a frequency of its own, so both models are moved together, as when the
  // amplifier measures the carrier of the radio it follows.
  auto dial = [&](uint32_t hz) {
    radio.setFreq(hz);
    micro.setFrequency(hz);
  };
  EXPECT_TRUE(reached(1 << 3, 2, word20)) << describe();
  dial(7050000);
  EXPECT_TRUE(reached(1 << 2, 1, word40)) << describe();
  dial(21100000);
  EXPECT_TRUE(reached(1 << 4, 3, word15)) << describe();

  // A silent radio: the time-out shows, the band stays, the next answer is
  // followed.
  radio.setSilent(true);
  EXPECT_TRUE(waitFor([&] { return log.contains(LogLevel::Diag, timeoutText); }, 4000));
  EXPECT_EQ(w->freqHz.load(), 21100000);
  EXPECT_EQ(micro.snapshot().antennaPort, 3);
  // The dial moves while the radio is still silent, so the new band can only be learnt from an
  // answer given after the silence.
  dial(14070000);
  radio.setSilent(false);
  EXPECT_TRUE(reached(1 << 3, 2, word20)) << describe();

  // Damaged answers one after another, then a dial change that must arrive.
  for (auto& fault : radio.faults) fault();
  dial(7050000);
  EXPECT_TRUE(reached(1 << 2, 1, word40)) << describe();
  for (auto& fault : radio.faults) fault();
  dial(21100000);
  EXPECT_TRUE(reached(1 << 4, 3, word15)) << describe();

  // The hub's set request reaches the radio and is read back.
  EXPECT_FALSE(request(w.w, 0));
  // 0 is turned down, while 7060000 is accepted. The wait below needs both ends to agree: the
  // radio's own frequency and the value the route has read back.
  EXPECT_TRUE(request(w.w, 7060000));
  EXPECT_TRUE(waitFor([&] { return radio.freq() == 7060000 && w->catFreqHz.load() == 7060000; })) << describe();
  EXPECT_EQ(radio.refusedFromController(), 0u);
  EXPECT_EQ(micro.snapshot().rejected, 0u);

  // The monitor stops first because it still calls the following on w. The route ends next through
  // its enable flag, then the link through running, and the simulated peers go last, when no
  // thread uses their ports.
  passes = false;
  monitor.join();
  w->setup->enableCatSerial = '0';
  thrCatSer.join();
  // The route closes its port itself and leaves -1 behind, whereas the link's descriptor is closed
  // here after its thread has ended.
  EXPECT_EQ(w->catSerFD.load(), -1);
  w->running = 0;
  thrLin.join();
  close(w->linFD.load());
  radio.stop();
  microRunner.stop();
  w->calRows = nullptr;
  w->calRowCount = 0;
}

// rigctl's output for a command line, or "" when it could not run.
std::string rigctl(const std::string& args) {
  // The timeout keeps a hanging rigctl from blocking the test run, and stderr is dropped so that
  // only its answers are returned.
  const std::string cmd = "timeout 20 rigctl " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // The exit status is not passed on; callers judge a run by the text it printed and by the
  // model's frequency.
  pclose(p);
  return out;
}

bool haveRigctl() { return std::system("command -v rigctl >/dev/null 2>&1") == 0; }

}  // namespace

TEST(CatRoutesFollowing, CivThreeBandsSilenceAndDamage) {
  Civ civ;
  followsThreeBands(civ.radio(), "!CIV", MODE_WORK_CIV, "<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CI-V!!!!\n",
                    CivRequestFrequency);
}

TEST(CatRoutesFollowing, KenwoodThreeBandsSilenceAndDamage) {
  Kenwood kw;
  followsThreeBands(kw.radio(), "!Ken", MODE_WORK_KENWOOD, "<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL KENWOOD!!!!\n",
                    KenwoodRequestFrequency);
}

// Runs the route alone, without amplifier, bank table or monitor pass, so the mode and the enable
// flag are set by hand and catFreqHz is checked directly.
TEST(CatRoutesFollowing, KenwoodRadioWithoutIfIsPolledWithFa) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  Kenwood kw;
  kw.model.setIfAnswered(false);
  kw.model.setFrequency(18100000);
  ASSERT_TRUE(startPeerAt(sb, kw.runner, "/dev/QARN817"));
  SET_SETUP_TEXT(w->setup->catSerialPort, "/dev/QARN817");
  w->setup->enableCatSerial = '1';
  w->modeWorkIdx = MODE_WORK_KENWOOD;
  StartThreadCATserial(w.w);
  EXPECT_TRUE(waitFor([&] { return w->catFreqHz.load() == 18100000; }));
  kw.model.setFrequency(10120000);
  EXPECT_TRUE(waitFor([&] { return w->catFreqHz.load() == 10120000; }));
  EXPECT_TRUE(log.contains(LogLevel::Info, "Kenwood CAT: the radio does not answer IF, polling FA"));
  // While IF says the radio transmits, the band it transmits on stays.
  kw.model.setIfAnswered(true);
  // The running thread is ended and joined before a new one is started, so that a fresh route
  // meets a radio that now answers IF.
  w->setup->enableCatSerial = '0';
  thrCatSer.join();
  w->setup->enableCatSerial = '1';
  StartThreadCATserial(w.w);
  // Transmit is switched on before the dial moves; the other way round, an answer given in receive
  // could already carry 14070000.
  kw.model.setTransmit(true);
  kw.model.setFrequency(14070000);
  // Counted after both changes: at least six further answers must arrive, so the unchanged
  // frequency below cannot simply be due to a route that stopped asking.
  const trxsim::KenwoodStats before = kw.runner.stats();
  EXPECT_TRUE(waitFor([&] { return kw.runner.stats().answers > before.answers + 5; }));
  EXPECT_EQ(w->catFreqHz.load(), 10120000);
  kw.model.setTransmit(false);
  EXPECT_TRUE(waitFor([&] { return w->catFreqHz.load() == 14070000; }));
  w->running = 0;
  thrCatSer.join();
  kw.runner.stop();
}

TEST(CatRoutesFollowing, RigctlReadsAndSetsBothSimulatedRadios) {
  if (!haveRigctl()) GTEST_SKIP() << "rigctl (libhamlib-utils) is not installed";
  {
    trxsim::CivModel m;
    trxsim::CivRunner r(m);
    std::string err;
    ASSERT_TRUE(r.start("", &err)) << err;
    m.setFrequency(14070000);
    // One rigctl run reads, sets and reads again, so its output must hold the old and the new
    // frequency; the model is then asked directly whether the set arrived.
    const std::string out = rigctl("-m 3085 -r " + r.slavePath() + " -s 19200 f F 7050000 f");
    EXPECT_NE(out.find("14070000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("7050000\n"), std::string::npos) << out;
    EXPECT_EQ(m.frequency(), 7050000u) << out;
  }
  // Two rigctl radio types are tried, each on a new model and runner, so the second does not start
  // from the 21100000 the first one set.
  for (const char* model : {"2045", "2029"}) {
    trxsim::KenwoodModel m;
    trxsim::KenwoodRunner r(m);
    std::string err;
    ASSERT_TRUE(r.start("", &err)) << err;
    m.setFrequency(14074000);
    const std::string out = rigctl(std::string("-m ") + model + " -r " + r.slavePath() + " -s 38400 f F 21100000 f");
    EXPECT_NE(out.find("14074000\n"), std::string::npos) << model << ": " << out;
    EXPECT_NE(out.find("21100000\n"), std::string::npos) << model << ": " << out;
    EXPECT_EQ(m.frequency(), 21100000u) << model << ": " << out;
  }
}
