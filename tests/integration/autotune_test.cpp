// A complete automatic tune end to end: the real `Linear` thread on a
// pseudo-terminal against the simulated amplifier micro with a mismatched
// antenna and a carrier at its input; the tune key (GoTune) on the test thread.
// The tune must end below the SWR the antenna shows in bypass, store its word
// in the tune memory file, and a later recall of the frequency must send it.
#include "amp/autotune.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "amp/commands.h"
#include "amp/link.h"
#include "app/startup.h"
#include "config/settings.h"
#include "config/tunemem.h"
#include "peer_port.h"
#include "sandbox_fixture.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "sim/lib/rf_model.h"
#include "state/queue.h"

namespace {
const rfsim::LoadCase* loadNamed(const std::vector<rfsim::LoadCase>& all, const std::string& name) {
  for (const auto& l : all)
    if (l.name == name) return &l;
  return nullptr;
}
}  // namespace

TEST(AutoTuneIntegration, CompleteTuneStoresAndIsRecalled) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  const std::vector<rfsim::LoadCase> loads = rfsim::benchmarkLoads();
  const rfsim::LoadCase* lc = loadNamed(loads, "20m-endfed-3");
  ASSERT_NE(lc, nullptr);
  const double bypassSwr = rfsim::swrForWord(TUNE_BIT_BYPASS, lc->z(), lc->freqHz);
  ASSERT_GT(bypassSwr, 2.0);

  ampsim::MicroModel model;
  model.setAntenna(1, lc->antenna);
  model.setFrequency(lc->freqHz);
  ampsim::MicroRunner runner(model);
  ASSERT_TRUE(startPeerAt(sb, runner, "/dev/ttyAMA0"));
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  w->setup->enableLinear = '1';
  w->setup->autoTuneTipo = '0';
  w->modeWorkIdx = 0;  // Generic: the amplifier's transmit bit says the carrier is on
  w->freqHz = static_cast<int>(lc->freqHz);
  w->autoTuneMode = 1;
  w->bankIdx = 0;
  w->antennaIdx = 0;
  linearSleepScale = 1;

  InitMicroCmd(w.w);
  StartThreadLinear(w.w);
  ASSERT_TRUE(waitFor([&] { return (w->alarmsMuted.load() & 1) == 0 && QueueEmptyCMDLinear(w.w); }, 20000));

  // The transceiver keys a carrier; the amplifier reports it.
  model.setDrive(5.0);
  ASSERT_TRUE(waitFor([&] { return (w->ampStatus1.load() & 1) != 0; }, 5000));

  w->fineTune = 0;
  GoTune(w.w);
  ASSERT_EQ(w->tuneState.load(), 1);
  ASSERT_TRUE(waitFor([&] { return w->tuneState.load() == 0; }, 90000));
  // The link leaves the amplifier on the word the tune ended with.
  const uint32_t word = w->tuneVal.load();
  ASSERT_TRUE(waitFor([&] { return model.snapshot().tuneWord == word; }, 5000));

  const double tunedSwr = rfsim::swrForWord(word, lc->z(), lc->freqHz);
  EXPECT_LT(tunedSwr, bypassSwr);
  EXPECT_LT(tunedSwr, 2.0);
  EXPECT_NEAR(model.snapshot().swr, tunedSwr, 1e-6);
  EXPECT_EQ(w->alarmCount.load(), 0);

  // Stored in memory and in the file of bank 0, antenna 1.
  const int slot = AtuIdxSearch(w->freqHz.load());
  const int L = DecodeInduttanzaFromTuneval(word), C = DecodeCapacitaFromTuneval(word);
  const int mode = DecodeModoFromTuneval(word);
  ASSERT_TRUE(mode == TUNE_MODE_CL || mode == TUNE_MODE_LC);
  char line[64];
  std::snprintf(line, sizeof line, "%d %d 1 %d %d %d\n", slot, AtuFreqfromIdx(slot), mode, L, C);
  EXPECT_NE(sb.readFile("/opt/set/atu_ant1.txt").find(line), std::string::npos) << line;

  // A later visit: the tuner was reset meanwhile and the table is read back
  // from the file; the recall sends the stored word.
  IncPNTIn_CMDLinear(40, w.w);
  ASSERT_TRUE(waitFor([&] { return model.snapshot().tuneWord == TUNE_BIT_CL; }, 5000));
  for (TuneEntry& e : w->tuneMem[0]) e = TuneEntry{};
  LoadTabAtu(w.w, 0, 0);
  IncPNTIn_CMDLinear(27, w.w);
  EXPECT_TRUE(waitFor([&] { return model.snapshot().tuneWord == word; }, 5000))
      << std::hex << model.snapshot().tuneWord << " " << word << " " << w->tuneVal.load();

  w->running = 0;
  thrLin.join();
  close(w->linFD.load());
  runner.stop();
}

// Pressing a tune key while the tune runs aborts it: nothing stored, the
// attenuator command sent, the link back to its idle rhythm.
TEST(AutoTuneIntegration, SecondPressAbortsTheTune) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  ampsim::MicroModel model;
  model.setAntenna(1, "dipole40");
  model.setFrequency(7100000);
  ampsim::MicroRunner runner(model);
  ASSERT_TRUE(startPeerAt(sb, runner, "/dev/ttyAMA0"));
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  w->setup->enableLinear = '1';
  w->setup->autoTuneTipo = '0';
  w->modeWorkIdx = 0;
  w->freqHz = 7100000;
  w->autoTuneMode = 1;
  linearSleepScale = 1;
  StartThreadLinear(w.w);
  model.setDrive(5.0);
  ASSERT_TRUE(waitFor([&] { return (w->ampStatus1.load() & 1) != 0; }, 5000));

  // Every measured step counts here, recording or not.
  const int counted = w->tuneSampleCount.load();
  GoTune(w.w);
  ASSERT_TRUE(waitFor([&] { return w->tuneSampleCount.load() >= counted + 5 || w->tuneState.load() == 0; }, 20000));
  ASSERT_EQ(w->tuneState.load(), 1);
  GoTune(w.w);
  EXPECT_EQ(w->tuneState.load(), 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "esc tune TUNEMENU\n"));
  // The link goes back to polling status and frequency.
  const uint64_t before = model.snapshot().commands;
  EXPECT_TRUE(waitFor([&] { return model.snapshot().commands > before + 10; }, 5000));
  EXPECT_EQ(w->tuneState.load(), 0);
  EXPECT_FALSE(sb.exists("/opt/set/atu_ant1.txt"));

  w->running = 0;
  thrLin.join();
  close(w->linFD.load());
  runner.stop();
}
