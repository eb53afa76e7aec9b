// Following the maker's transceiver end to end: the simulated transceiver on
// the ext-IO pty, the simulated amplifier micro on the amplifier pty, the real
// `Serial` and `Linear` threads, and on a third thread the monitor loop's
// interface-1 steps (parameter copy, frequency change, transmit flag, receive
// antenna, tune supervision) as the monitor pass runs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "amp/autotune.h"
#include "amp/commands.h"
#include "amp/link.h"
#include "app/startup.h"
#include "config/banks.h"
#include "config/filters.h"
#include "config/settings.h"
#include "config/tunemem.h"
#include "peer_port.h"
#include "sandbox_fixture.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "sim/lib/rf_model.h"
#include "sim/lib/trx_extio_model.h"
#include "sim/lib/trx_extio_runner.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "ui/following.h"

namespace {
// The interface-1 part of one monitor pass.
class MonitorPasses {
 public:
  explicit MonitorPasses(Works* w) : w_(w) {
    th_ = std::thread([this] {
      while (run_.load()) {
        pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }
  ~MonitorPasses() {
    run_ = false;
    th_.join();
  }

 private:
  void pass() {
    Works* w = w_;
    SerParams p;
    getParameters(w, &p);
    const bool ampTx = (w->ampStatus1.load() & 1) != 0;
    if (!ampTx) w->freqHz = static_cast<int>(p.freqHz);
    if (!ampTx && (w->freqHz.load() != w->lastFreqHz.load() || w->followedBand.load() == -1)) {
      IncPNTIn_CMDLinear(9, w);
      FollowFrequencyChange(w);
      w->lastFreqHz = w->freqHz.load();
      w->fineTune = 0;
    }
    w->trxTransmitting = p.txOn == 1 ? 1 : 0;
    if (!ampTx && p.rxAnt != w->rxAntenna.load() && w->tuneState.load() != 1 && w->trxTransmitting.load() == 0 &&
        (w->txTestFlags.load() & 0x30) == 0) {
      w->rxAntenna = p.rxAnt;
      IncPNTIn_CMDLinear(21, w);
    }
    if (w->autoTuneMode.load() & 1) supervise();
    if (w->commAlarmTimer.load() > 0) w->commAlarmTimer = w->commAlarmTimer.load() - 1;
  }
  void endWait(bool resetCounts) {
    if (mark_ + 10 < cnt_) {
      w_->tuneFlags.fetch_and(static_cast<byte>(~(0x02 | 0x10 | 0x08)));
      if (resetCounts) cnt_ = mark_ = 0;
    } else {
      if (mark_ == 0) mark_ = cnt_;
      cnt_++;
    }
  }
  void supervise() {
    Works* w = w_;
    const bool tx = w->trxTransmitting.load() == 1;
    const byte f = w->tuneFlags.load();
    if (tx && !(f & 0x12)) {
      if (w->txTestFlags.load() == 0 && w->tuneStartDelay.load() == 0) {
        StartAutotune(w);
        w->tuneFlags.fetch_or(0x02);
        cnt_ = mark_ = 0;
      } else if (w->tuneStartDelay.load() > 0) {
        w->tuneStartDelay = w->tuneStartDelay.load() - 1;
      }
    } else if (tx && (f & 0x08)) {
      endWait(false);
    } else if (!tx && (f & 0x08)) {
      endWait(true);
    } else if (f & 0x10) {
      if (!tx && !(f & 0x40)) {
        if (QueueEmptyCMDLinear(w)) {
          w->tuneFlags.fetch_or(0x20);
          cnt_ = mark_ = 0;
        }
      } else if (!tx && (f & 0x40)) {
        if (cnt_ < 31) {
          cnt_++;
        } else {
          EscAutoTune(w, 0);
          AddErrore(w, ALARM_TUNE_ZEM_ABORT);
          w->tuneFlags.fetch_and(static_cast<byte>(~(0x10 | 0x40)));
        }
      } else if (tx && !(f & 0x40)) {
        cnt_ = mark_ = 0;
      }
    }
  }
  Works* w_;
  int cnt_ = 0, mark_ = 0;
  std::atomic<bool> run_{true};
  std::thread th_;
};

struct Station {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  std::vector<CalRow> cal;
  ampsim::MicroModel micro;
  ampsim::MicroRunner microRunner{micro};
  trxsim::TrxExtioModel trx;
  trxsim::TrxExtioRunner trxRunner{trx};

  explicit Station(const std::string& antennaTable) {
    sb.writeFile("/opt/set/filter.txt",
                 ";c\n1800000 2000000 1\n3500000 4000000 1\n7000000 7300000 1\n10000000 15000000 1\n"
                 "0 0 0\n0 0 0\n0 0 0\n0 54000000 1\n");
    sb.writeFile("/opt/set/antenna.txt", antennaTable);
    LoadTabFiltri(w.w);
    LoadAllBankTable(w.w, 0);
    cal.resize(3);
    cal[0].fStartHz = 1800000;
    cal[1].fStartHz = 10000000;
    cal[2].fStartHz = 54000000;
    for (auto& r : cal) {
      r.kF = 5.156579e-6f;
      r.kR = 3.3262754e-6f;
      r.kI = 5.5078103e-6f;
      r.kRcorr = -0.007f;
      r.thPwIn = 5.0f;
      r.thCurrent = 7.0f;
      r.thFwd = 60.0f;
      r.thRefl = 6.0f;
    }
    w->calRows = cal.data();
    w->calRowCount = 3;
    // The transceiver's carrier drives the amplifier; the amplifier measures
    // the transceiver's frequency.
    trx.setDriveSink([this](double watts) { micro.setDrive(watts); });
    trx.setFreqSink([this](uint32_t hz) { micro.setFrequency(hz); });
    SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
    SET_SETUP_TEXT(w->setup->serPort, "/dev/QARNSER");
    w->setup->enableLinear = '1';
    w->setup->enableSerial = '1';
    w->setup->enable1600 = '0';
    w->setup->autoTuneTipo = '0';
    w->modeWorkIdx = 1;
    w->followedBand = -1;
    linearSleepScale = 1;
  }
  bool start(uint32_t hz) {
    trx.setFrequency(hz);
    ::testing::AssertionResult ok = startPeerAt(sb, microRunner, "/dev/ttyAMA0");
    if (ok) ok = startPeerAt(sb, trxRunner, "/dev/QARNSER", 20);
    if (!ok) {
      ADD_FAILURE() << ok.message();
      return false;
    }
    InitMicroCmd(w.w);
    StartThreadLinear(w.w);
    StartThreadZEM(w.w);
    return waitFor([&] { return (w->alarmsMuted.load() & 1) == 0 && QueueEmptyCMDLinear(w.w); }, 20000);
  }
  ~Station() {
    w->running = 0;
    if (thrLin.joinable()) thrLin.join();
    if (thrSer.joinable()) thrSer.join();
    if (w->linFD.load() >= 0) close(w->linFD.load());
    trxRunner.stop();
    microRunner.stop();
    w->calRows = nullptr;
    w->calRowCount = 0;
  }
  std::vector<std::string> trxCommands() const {
    std::vector<std::string> out;
    for (const auto& c : trx.commands()) out.push_back(c.known ? c.text : "?" + c.text);
    return out;
  }
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}
}  // namespace

TEST(ExtIoFollowing, TransceiverFrequencyReachesTheAmplifier) {
  Station st(
      "!Zem\n"
      "40m 7000000 7300000 1 1 1 0 1.0\n"
      "20m 14000000 14350000 1 2 0 1 2.5\n"
      "6m 50000000 54000000 0 3 0 2 0.0\n");
  st.sb.writeFile("/opt/set/atu_ant2.txt", "3115 14050000 1 2 300 17\n");
  LoadTabAtu(st.w.w, 0, 1);
  ASSERT_TRUE(st.start(14070000));
  MonitorPasses monitor(st.w.w);
  const uint32_t stored = TuneWordSetL(TuneWordSetC(TUNE_BIT_LC, 17), 300);

  struct Step {
    uint32_t hz;
    uint8_t filter;
    int antenna;
    bool bypass;
    uint32_t word;
    int tq;  // drive power the transceiver was asked for, -1: unchanged
  } steps[] = {
      {14070000, 1 << 3, 2, false, stored, 2500},
      {7100000, 1 << 2, 1, false, (stored & ~TUNE_NET_BITS) | TUNE_BIT_BYPASS, 1000},
      {50100000, 1 << 7, 3, true, TUNE_BIT_CL, 1000},  // no power in the row: nothing asked
  };
  for (const auto& s : steps) {
    st.trx.setFrequency(s.hz);
    EXPECT_TRUE(waitFor(
        [&] {
          const ampsim::MicroSnapshot m = st.micro.snapshot();
          return m.filterMask == s.filter && m.antennaPort == s.antenna && m.bypass == s.bypass && m.tuneWord == s.word;
        },
        10000))
        << s.hz;
    EXPECT_TRUE(waitFor([&] { return st.trx.state().tq == s.tq; }, 5000)) << s.hz << ": TQ " << st.trx.state().tq;
    EXPECT_EQ(st.w->freqHz.load(), static_cast<int>(s.hz));
  }
  // VFO B holds 7.1 MHz in the model; the alternate frames that report it
  // must not have moved the band meanwhile, and switching to it does.
  st.trx.setVfo(trxsim::Vfo::B);
  EXPECT_TRUE(waitFor([&] { return st.micro.snapshot().filterMask == (1 << 2); }, 10000));

  // The receive antenna the transceiver asks for reaches the amplifier.
  st.trx.setRxAntenna(true);
  EXPECT_TRUE(waitFor([&] { return st.micro.snapshot().rxAntenna; }, 10000));
  st.trx.setRxAntenna(false);
  EXPECT_TRUE(waitFor([&] { return !st.micro.snapshot().rxAntenna; }, 10000));
  for (const auto& c : st.trxCommands()) EXPECT_NE(c[0], '?') << c;
  EXPECT_EQ(st.micro.snapshot().rejected, 0u);
}

TEST(ExtIoFollowing, TransmitPausesFollowing) {
  Station st(
      "!Zem\n"
      "40m 7000000 7300000 1 1 0 0 1.0\n"
      "20m 14000000 14350000 1 2 0 0 1.0\n");
  ASSERT_TRUE(st.start(14070000));
  MonitorPasses monitor(st.w.w);
  ASSERT_TRUE(waitFor([&] { return st.micro.snapshot().filterMask == (1 << 3); }, 10000));
  st.trx.setTransmit(true);
  ASSERT_TRUE(waitFor([&] { return (st.w->ampStatus1.load() & 1) != 0; }, 5000));
  EXPECT_TRUE(waitFor([&] { return st.w->trxTransmitting.load() == 1; }, 5000));
  st.trx.setFrequency(7100000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(st.micro.snapshot().filterMask, 1 << 3);  // no band change under power
  EXPECT_EQ(st.w->freqHz.load(), 14070000);
  st.trx.setTransmit(false);
  EXPECT_TRUE(waitFor([&] { return st.micro.snapshot().filterMask == (1 << 2); }, 10000));
  EXPECT_EQ(st.w->trxTransmitting.load(), 0);
}

// The tune key with the maker's transceiver: the controller asks for the tune
// carrier, tunes on it, stores the result and sends the transceiver back to
// receive; the supervision then clears its flags.
TEST(ExtIoFollowing, TuneOnTransmitRunsAndStores) {
  const std::vector<rfsim::LoadCase> loads = rfsim::benchmarkLoads();
  const rfsim::LoadCase* lc = nullptr;
  for (const auto& l : loads)
    if (l.name == "20m-endfed-3") lc = &l;
  ASSERT_NE(lc, nullptr);
  Station st(
      "!Zem\n"
      "20m 14000000 14350000 1 1 0 0 4.0\n");
  st.micro.setAntenna(1, lc->antenna);
  st.w->autoTuneMode = 1;
  st.w->bankIdx = 0;
  ASSERT_TRUE(st.start(lc->freqHz));
  MonitorPasses monitor(st.w.w);
  ASSERT_TRUE(waitFor([&] { return st.trx.state().tq == 4000 && QueueEmptyCMDLinear(st.w.w); }, 10000));
  const double bypassSwr = rfsim::swrForWord(TUNE_BIT_BYPASS, lc->z(), lc->freqHz);

  st.w->fineTune = 0;
  GoTune(st.w.w);
  ASSERT_EQ(st.w->tuneState.load(), 1);
  // The carrier is asked for and comes: the amplifier sees the band's drive.
  ASSERT_TRUE(waitFor([&] { return st.trx.state().tuneCarrier; }, 5000)) << st.trx.statusLine();
  EXPECT_TRUE(waitFor([&] { return st.micro.snapshot().driveW > 3.9; }, 2000));
  ASSERT_TRUE(waitFor([&] { return st.w->tuneState.load() == 0; }, 90000));
  // Back to receive, flags cleared by the supervision.
  EXPECT_TRUE(waitFor([&] { return !st.trx.state().tx; }, 5000));
  EXPECT_TRUE(waitFor([&] { return st.w->tuneFlags.load() == 0x40; }, 5000)) << std::hex << +st.w->tuneFlags.load();
  EXPECT_EQ(st.micro.snapshot().driveW, 0.0);

  const std::vector<std::string> cmds = st.trxCommands();
  std::string order;
  for (const auto& c : cmds)
    if (c == "TU120" || c == "TX2" || c == "RX") order += c + ";";
  EXPECT_EQ(order, "TU120;TX2;RX;");
  EXPECT_TRUE(contains(cmds, "TQ4000"));

  const uint32_t word = st.w->tuneVal.load();
  EXPECT_LT(rfsim::swrForWord(word, lc->z(), lc->freqHz), bypassSwr);
  const int slot = AtuIdxSearch(st.w->freqHz.load());
  char line[64];
  std::snprintf(line, sizeof line, "%d %d 1 %d %d %d\n", slot, AtuFreqfromIdx(slot), DecodeModoFromTuneval(word),
                DecodeInduttanzaFromTuneval(word), DecodeCapacitaFromTuneval(word));
  EXPECT_NE(st.sb.readFile("/opt/set/atu_ant1.txt").find(line), std::string::npos) << line;
  EXPECT_EQ(ExistError(st.w.w, ALARM_TUNE_ZEM_ABORT), 0);
}

// Tune on transmit: the operator keys the transceiver on a band that needs the
// tuner; the supervision starts a tune on that carrier, and at its end the
// transceiver is sent back to receive and the result is stored.
TEST(ExtIoFollowing, OperatorTransmitStartsATune) {
  const std::vector<rfsim::LoadCase> loads = rfsim::benchmarkLoads();
  const rfsim::LoadCase* lc = nullptr;
  for (const auto& l : loads)
    if (l.name == "20m-endfed-3") lc = &l;
  ASSERT_NE(lc, nullptr);
  Station st(
      "!Zem\n"
      "20m 14000000 14350000 1 1 0 0 3.0\n");
  st.micro.setAntenna(1, lc->antenna);
  st.w->autoTuneMode = 1;
  ASSERT_TRUE(st.start(lc->freqHz));
  MonitorPasses monitor(st.w.w);
  ASSERT_TRUE(waitFor([&] { return st.trx.state().tq == 3000 && QueueEmptyCMDLinear(st.w.w); }, 10000));

  st.trx.setTransmit(true);
  ASSERT_TRUE(waitFor([&] { return st.w->tuneState.load() == 1; }, 5000));
  // The monitor loop marks the tune as its own just after starting it.
  EXPECT_TRUE(waitFor([&] { return (st.w->tuneFlags.load() & 0x02) != 0; }, 5000));
  ASSERT_TRUE(waitFor([&] { return st.w->tuneState.load() == 0; }, 90000));
  EXPECT_TRUE(waitFor([&] { return !st.trx.state().tx; }, 5000));
  EXPECT_TRUE(waitFor([&] { return st.w->tuneFlags.load() == 0; }, 5000)) << std::hex << +st.w->tuneFlags.load();
  const std::vector<std::string> cmds = st.trxCommands();
  EXPECT_TRUE(contains(cmds, "RX"));
  EXPECT_FALSE(contains(cmds, "TX2"));  // the operator's own carrier was used
  const uint32_t word = st.w->tuneVal.load();
  const int slot = AtuIdxSearch(st.w->freqHz.load());
  char line[64];
  std::snprintf(line, sizeof line, "%d %d 1 %d %d %d\n", slot, AtuFreqfromIdx(slot), DecodeModoFromTuneval(word),
                DecodeInduttanzaFromTuneval(word), DecodeCapacitaFromTuneval(word));
  EXPECT_NE(st.sb.readFile("/opt/set/atu_ant1.txt").find(line), std::string::npos) << line;
  // Receive again and the flags clear: a second transmit would tune again.
  EXPECT_EQ(st.w->trxTransmitting.load(), 0);
}
