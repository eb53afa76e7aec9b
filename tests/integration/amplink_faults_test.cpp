// The `Linear` thread against the simulated micro with a quarter of its
// replies damaged and a sixth cut short: what the initial sequence reads and
// arms (alarm unmute, identity pages, restart arming, general settings) still
// arrives, a later write and a latched fault get through, and the controller
// never sends a frame the micro must refuse. ZEM_FAULT_SEEDS (for example
// "1,2,3") chooses the seeds; the default is two seeds that lost information
// before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "amp/commands.h"
#include "amp/link.h"
#include "app/startup.h"
#include "config/settings.h"
#include "peer_port.h"
#include "sandbox_fixture.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "state/alarms.h"
#include "state/queue.h"

namespace {
std::vector<uint64_t> seeds() {
  const char* e = std::getenv("ZEM_FAULT_SEEDS");
  std::stringstream in(e && *e ? e : "3,16");
  std::vector<uint64_t> out;
  for (std::string s; std::getline(in, s, ',');) out.push_back(std::strtoull(s.c_str(), nullptr, 10));
  return out;
}
}  // namespace

TEST(AmpLinkFaults, NothingTheMicroSaysIsLost) {
  for (uint64_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Sandbox sb;
    LogCapture log;
    TestWorks w;
    ampsim::MicroConfig cfg;
    cfg.model = 120;
    cfg.seed = seed;
    cfg.faults.truncate = 0.15;
    cfg.faults.badChecksum = 0.25;
    ampsim::MicroModel model(cfg);
    ampsim::MicroRunner runner(model);
    ASSERT_TRUE(startPeerAt(sb, runner, "/dev/ttyAMA0"));
    SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
    w->setup->enableLinear = '1';
    w->modeWorkIdx = 0;
    linearSleepScale = 1;

    InitMicroCmd(w.w);
    StartThreadLinear(w.w);
    const bool settled = waitFor(
        [&] {
          return (w->alarmsMuted.load() & 1) == 0 && w->powerModel.load() == '1' && !w->ampSerial.get().empty() &&
                 w->ampFwVersion.get() == "001.012" && w->ampHwVersion.get() == "01.03" &&
                 w->powerMultiplier.load() == 0.985 && (w->microResetFlags.load() & 1) &&
                 w->generalSettings.get() == "0000000000" && QueueEmptyCMDLinear(w.w);
        },
        180000);
    EXPECT_TRUE(settled);
    EXPECT_EQ(w->alarmsMuted.load() & 1, 0) << "CP";
    EXPECT_EQ(w->powerModel.load(), '1') << "ER page 2";
    EXPECT_EQ(w->ampFwVersion.get(), "001.012") << "VS";
    EXPECT_FALSE(w->ampSerial.get().empty()) << "ER page 0";
    EXPECT_DOUBLE_EQ(w->powerMultiplier.load(), 0.985) << "ER page 3";
    EXPECT_EQ(w->microResetFlags.load() & 1, 1) << "MR0";
    EXPECT_EQ(w->generalSettings.get(), "0000000000") << "GS read";

    // A general-settings write and a latched fault get through as well.
    IncPNTIn_CMDLinear(LS_GS_WRITE, w.w);
    EXPECT_TRUE(waitFor([&] { return model.snapshot().generalSettings == "0200000000"; }, 60000)) << "GS write";
    model.latchFault(ampsim::kS2Iout);
    EXPECT_TRUE(waitFor([&] { return ExistError(w.w, ALARM_AMP_FAULT) == 1; }, 60000)) << "fault alarm";

    w->running = 0;
    thrLin.join();
    runner.stop();
    const ampsim::MicroSnapshot s = model.snapshot();
    EXPECT_EQ(s.refused, 0u);
    EXPECT_GT(s.truncated + s.corrupted, 0u);
    std::printf("seed %llu: %llu commands, %llu cut, %llu damaged, %d give-ups, settled %d\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(s.commands),
                static_cast<unsigned long long>(s.truncated), static_cast<unsigned long long>(s.corrupted),
                w->retryStops.load(), settled ? 1 : 0);
    if (w->linFD.load() >= 0) close(w->linFD.load());
  }
}
