// zemsim's panel side: the supervisor options and the switch-off watch.
#include "sim/lib/panel_sim.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sandbox_fixture.h"

namespace {
TEST(PanelSim, SupervisorOptions) {
  struct Case {
    const char* opt;
    const char* value;
    int taken;
    int version, v12;
  } cases[] = {
      {"--sup-version", "0x21", 1, 0x21, -1}, {"--sup-12v", "140", 1, -1, 140},   {"--sup-12v", "255", 1, -1, 255},
      {"--sup-12v", "256", -1, -1, -1},       {"--sup-12v", "-1", -1, -1, -1},    {"--sup-12v", "12.5", -1, -1, -1},
      {"--sup-12v", "", -1, -1, -1},          {"--sup-12v", nullptr, -1, -1, -1}, {"--amp-freq", "7000000", 0, -1, -1},
  };
  for (const Case& c : cases) {
    panelsim::SupervisorOptions o;
    std::string error;
    EXPECT_EQ(panelsim::parseSupervisorOption(c.opt, c.value, &o, &error), c.taken) << c.opt << " " << c.value;
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.v12, c.v12);
    EXPECT_EQ(!error.empty(), c.taken < 0) << error;
  }
}

TEST(PanelSim, PowerWatchSeesOnlyANewSwitchOff) {
  Sandbox sb;
  const std::string log = sb.path("/run/supervisor.log");
  std::ofstream(log) << "2026-01-01 10:00:00.000 0xB0\n2026-01-01 10:00:01.000 0x85\n";
  panelsim::PowerWatch watch(log);
  EXPECT_FALSE(watch.switchedOff());  // an earlier run's switch-off
  std::ofstream(log, std::ios::app) << "2026-01-01 11:00:00.000 0xD1\n2026-01-01 11:00:00.5";
  EXPECT_FALSE(watch.switchedOff());
  std::ofstream(log, std::ios::app) << "00 timing fault: command 0x85 refused\n2026-01-01 11:00:01.000 0x8";
  EXPECT_FALSE(watch.switchedOff());
  std::ofstream(log, std::ios::app) << "5\n";
  EXPECT_TRUE(watch.switchedOff());
  EXPECT_FALSE(watch.switchedOff());
}
}  // namespace
