// The sandbox GPIO block: register semantics, the panel socket, and the
// supervisor model refusing a master that breaks the link's bit timing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/gpio.h"
#include "sandbox_fixture.h"

namespace {
class GpioModel : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    ASSERT_EQ(gpioOpen(&err), GpioOpen::Ok);
  }
  void TearDown() override { gpioClose(); }
  static bool level(int pin) { return (gpioRead(GPIO_LEV0) >> pin) & 1; }
  Sandbox sb;
};

TEST_F(GpioModel, SetClearLevelAndFunctionSelect) {
  // GPIO 16 as output (word 1, bits 18-20).
  gpioWrite(GPIO_FSEL0 + 1, 1u << 18);
  EXPECT_EQ(gpioRead(GPIO_FSEL0 + 1), 1u << 18);
  EXPECT_FALSE(level(16));
  gpioWrite(GPIO_SET0, 1u << 16);
  EXPECT_TRUE(level(16));
  gpioWrite(GPIO_SET0, 0);  // zero bits change nothing
  EXPECT_TRUE(level(16));
  gpioWrite(GPIO_CLR0, 1u << 16);
  EXPECT_FALSE(level(16));
  // The latch keeps its value while the pin is an input; the level is then
  // the pin's pull (GPIO 16 is pulled down at power-on).
  gpioWrite(GPIO_SET0, 1u << 16);
  gpioWrite(GPIO_FSEL0 + 1, 0);
  EXPECT_FALSE(level(16));
  gpioWrite(GPIO_FSEL0 + 1, 1u << 18);
  EXPECT_TRUE(level(16));
  EXPECT_EQ(gpioRead(GPIO_SET0), 0u);
}

TEST_F(GpioModel, PullUpLatchesOnlyWithItsProcedureAndKeysPullToGround) {
  EXPECT_FALSE(level(23));
  gpioWrite(GPIO_PUD, 2);
  gpioDelayUs(5);
  gpioWrite(GPIO_PUDCLK0, 1u << 23);
  gpioDelayUs(5);
  gpioWrite(GPIO_PUD, 0);
  gpioWrite(GPIO_PUDCLK0, 0);
  EXPECT_TRUE(level(23));
  EXPECT_FALSE(level(24));  // not clocked, keeps its pull-down
  gpioSimKey(2, true);
  EXPECT_FALSE(level(23));
  gpioSimKey(2, false);
  EXPECT_TRUE(level(23));
  // A clock without a control value set first latches nothing new.
  gpioWrite(GPIO_PUDCLK0, 1u << 24);
  gpioDelayUs(5);
  gpioWrite(GPIO_PUDCLK0, 0);
  EXPECT_FALSE(level(24));
}

TEST_F(GpioModel, PanelSocketPressesAndReleasesKeys) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = sb.path("/run/panel.sock");
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Key 3 is GPIO 24: an input with nothing pulling it up reads low, so
  // watch the key through the model's level with a pull-up on it first.
  gpioWrite(GPIO_PUD, 2);
  gpioDelayUs(5);
  gpioWrite(GPIO_PUDCLK0, 0x3Fu << 22);
  gpioDelayUs(5);
  gpioWrite(GPIO_PUD, 0);
  gpioWrite(GPIO_PUDCLK0, 0);

  struct Case {
    const char* line;
    const char* reply;
    uint32_t keysLow;  // key pins reading low afterwards
  } cases[] = {
      {"press 3", "ok", 1u << 2},
      {"press 3", "ok", 1u << 2},
      {"press 6\r", "ok", (1u << 2) | (1u << 5)},
      {"release 3", "ok", 1u << 5},
      {"press 7", "error: key must be 1 to 6", 1u << 5},
      {"press 0", "error: key must be 1 to 6", 1u << 5},
      {"press 12", "error: key must be 1 to 6", 1u << 5},
      {"press", "error: unknown command (press K or release K)", 1u << 5},
      {"push 1", "error: unknown command (press K or release K)", 1u << 5},
      {"", "error: unknown command (press K or release K)", 1u << 5},
      {"release 6", "ok", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sayLine(fd, c.line), c.reply) << c.line;
    EXPECT_EQ(~(gpioRead(GPIO_LEV0) >> 22) & 0x3F, c.keysLow) << c.line;
  }
  std::string longLine(500, 'x');
  EXPECT_EQ(sayLine(fd, longLine), "error: line too long");
  EXPECT_EQ(sayLine(fd, "press 1"), "ok");
  close(fd);
}

// The GPIO thread's sleep between polls ends when a key changes after it
// read the count, or at the stop; a key change before the sleep ends it at
// once, and a press of a key already down is no change.
TEST_F(GpioModel, WaitForTheInputsEndsOnAKeyChangeOrTheStop) {
  ASSERT_TRUE(gpioInputsNotify());
  using Clock = std::chrono::steady_clock;
  auto waitEnds = [](uint32_t seq, const std::function<void()>& meanwhile) {
    std::atomic<bool> ended{false};
    std::thread t([&] {
      gpioWaitInputs(60 * 1000000LL, seq);
      ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    meanwhile();
    const bool ok = waitFor([&] { return ended.load(); }, 10000);
    if (!ok) {
      stopCommands();  // do not leave the thread asleep
      t.join();
      resetCommands();
      return false;
    }
    t.join();
    return true;
  };

  uint32_t seq = gpioInputSeq();
  EXPECT_TRUE(gpioSimKey(2, true));
  EXPECT_NE(gpioInputSeq(), seq);
  const auto t0 = Clock::now();
  gpioWaitInputs(60 * 1000000LL, seq);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));

  seq = gpioInputSeq();
  EXPECT_TRUE(gpioSimKey(2, true));
  EXPECT_EQ(gpioInputSeq(), seq);

  EXPECT_TRUE(waitEnds(gpioInputSeq(), [] { gpioSimKey(2, false); }));
  EXPECT_TRUE(waitEnds(gpioInputSeq(), [] { stopCommands(); }));
  resetCommands();
}

// A master that clocks a command out with no waits is not understood.
TEST_F(GpioModel, SupervisorRefusesACommandClockedTooFast) {
  gpioWrite(GPIO_FSEL0, (1u << 12) | (1u << 18));  // GPIO 4 and 6 outputs
  const uint8_t cmd = 0xD0;
  for (int i = 7; i >= 0; --i) {
    gpioWrite(GPIO_SET0, 1u << 6);
    gpioWrite((cmd >> i) & 1 ? GPIO_SET0 : GPIO_CLR0, 1u << 4);
    gpioWrite(GPIO_CLR0, 1u << 6);
  }
  std::string log = sb.readFile("/run/supervisor.log");
  EXPECT_NE(log.find("timing fault: command 0xD0 refused"), std::string::npos) << log;
}
}  // namespace
