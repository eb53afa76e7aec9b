// The controller with its panel and service keyboard on a sandbox root: keys
// pressed through the panel socket reach the dispatcher, the supervisor gets
// its start-up commands and poll cycle, and F12 on the keyboard stops it all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "display/panel_keys.h"
#include "peer_port.h"
#include "sandbox_fixture.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"

namespace {
const char SETUP[] =
    "EnableKeyb: 1\nEnableGPIO: 1\nEnableRead: 0\nEnableWrite: 0\nEnableCAT: 0\nEnableLinear: 1\n"
    "EnableTime: 0\nWebSocket: 0\nEnableFFT: 0\nAudioCompress: 64000\n";

std::mutex gMutex;
std::vector<std::pair<unsigned, uint8_t>> gKeys;
int record(Works*, unsigned key, uint8_t held) {
  std::lock_guard<std::mutex> l(gMutex);
  gKeys.emplace_back(key, held);
  return 0;
}
size_t keyCount() {
  std::lock_guard<std::mutex> l(gMutex);
  return gKeys.size();
}

std::vector<std::string> commands(const Sandbox& sb) {
  std::vector<std::string> out;
  std::istringstream in(sb.readFile("/run/supervisor.log"));
  std::string date, time, what;
  while (in >> date >> time && std::getline(in, what)) out.push_back(what.substr(1));
  return out;
}

TEST(Panel, KeysReachTheDispatcherSupervisorCyclesAndF12StopsEverything) {
  Sandbox sb(0.01);
  sb.writeFile("/opt/set/setup.txt", SETUP);
  // The amplifier link runs too, against the simulated micro, so that F12
  // has more than the panel's threads to stop.
  ampsim::MicroModel micro;
  ampsim::MicroRunner runner(micro);
  ASSERT_TRUE(startPeerAt(sb, runner, "/dev/ttyAMA0"));
  gKeys.clear();
  setPanelKeySink(record);
  LogCapture log;
  std::atomic<int> rc{-1};
  std::thread main([&] { rc = controllerMain(); });
  ASSERT_TRUE(waitFor(startupComplete, 30000));

  // Keys through the panel socket: a short press of 2, a long one of 6.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sb.path("/run/panel.sock").c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(sayLine(fd, "press 2"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sayLine(fd, "release 2"), "ok");
  ASSERT_TRUE(waitFor([] { return keyCount() == 1; }, 5000));
  EXPECT_EQ(sayLine(fd, "press 6"), "ok");
  ASSERT_TRUE(waitFor([] { return keyCount() == 2; }, 5000));
  EXPECT_EQ(sayLine(fd, "release 6"), "ok");
  close(fd);

  // The whole poll cycle after the start-up commands.
  ASSERT_TRUE(waitFor([&] { return commands(sb).size() >= 7; }, 20000));

  // F12 on the service keyboard.
  int kbd = open(sb.path("/dev/input/by-id/sim-event-kbd").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(kbd, 0) << strerror(errno);
  input_event ev{};
  ev.type = EV_KEY;
  ev.code = KEY_F12;
  ev.value = 1;
  ASSERT_EQ(write(kbd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  const bool ended = waitFor([&] { return rc.load() != -1; }, 15000);
  if (!ended) requestStop();
  main.join();
  close(kbd);
  runner.stop();
  setPanelKeySink(nullptr);
  ASSERT_TRUE(ended);
  EXPECT_EQ(rc.load(), 0);

  {
    std::lock_guard<std::mutex> l(gMutex);
    EXPECT_EQ(gKeys, (std::vector<std::pair<unsigned, uint8_t>>{{2, 0}, {6, 0x20}}));
  }
  std::vector<std::string> c = commands(sb);
  ASSERT_GE(c.size(), 7u);
  // B0 first; the poll cycle may come before the start-up's C5, which comes
  // before the loading screen's B5.
  EXPECT_EQ(c[0], "0xB0");
  const auto c5 = std::find(c.begin(), c.end(), "0xC5");
  EXPECT_NE(c5, c.end());
  EXPECT_GT(std::find(c.begin(), c.end(), "0xB5"), c5);
  std::vector<std::string> cycle;
  for (const std::string& s : c)
    if (s >= "0xD0" && s <= "0xD3") cycle.push_back(s);
  ASSERT_GE(cycle.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(cycle.begin(), cycle.begin() + 4),
            (std::vector<std::string>{"0xD1", "0xD2", "0xD3", "0xD0"}));
  EXPECT_EQ(sb.readFile("/run/supervisor.log").find("fault"), std::string::npos);

  for (const char* line :
       {"Exited by KEY_F12", "GPIO operations end\n", "Zuzavuvorore joined Key end", "Zuzavuvorore joined GPIO end"})
    EXPECT_TRUE(log.contains(LogLevel::Info, line)) << line;
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Closed!\n"));
}
}  // namespace
