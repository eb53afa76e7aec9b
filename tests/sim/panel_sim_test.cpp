// zemsim's panel side: the supervisor options, the switch-off watch and the
// panel keys.
#include "sim/lib/panel_sim.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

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

// The controller's panel socket as the sandbox serves it: every line is
// answered "ok" and recorded.
struct FakePanel {
  Sandbox sb;
  int listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<std::string> lines;
  std::thread thread;
  FakePanel() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sb.path("/run/panel.sock").c_str());
    EXPECT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listenFd, 4);
    thread = std::thread([this] {
      for (;;) {
        const int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0 || stop) {
          if (fd >= 0) close(fd);
          return;
        }
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') line += c;
        {
          std::lock_guard<std::mutex> l(m);
          lines.push_back(line);
        }
        (void)!write(fd, "ok\n", 3);
        close(fd);
      }
    });
  }
  ~FakePanel() {
    stop = true;
    shutdown(listenFd, SHUT_RDWR);
    thread.join();
    close(listenFd);
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(m);
    return lines;
  }
};

// The panel takes one key at a time: a press while another is down is
// refused with the reason, and never reaches the panel.
TEST(PanelSim, APressWhileAnotherKeyIsHeldIsRefused) {
  FakePanel panel;
  const std::string root = panel.sb.root();
  EXPECT_EQ(panelsim::panelControl(root, "press 2"), "ok\n");
  EXPECT_EQ(panelsim::panelControl(root, "press 2"), "ok\n");  // the same key again is harmless
  EXPECT_EQ(panelsim::panelControl(root, "press 4"), "error: key 2 is held down; 'release 2' first\n");
  EXPECT_EQ(panelsim::panelControl(root, "release 2"), "ok\n");
  EXPECT_EQ(panelsim::panelControl(root, "press 4"), "ok\n");
  EXPECT_EQ(panelsim::panelControl(root, "release 4"), "ok\n");
  EXPECT_EQ(panel.seen(), (std::vector<std::string>{"press 2", "press 2", "release 2", "press 4", "release 4"}));
}
}  // namespace
