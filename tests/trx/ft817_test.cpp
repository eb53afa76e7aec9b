// The FT-817 follower: the answer decoding as a table, then the CatSerial
// thread against the simulated FT-817 on a pseudo-terminal (following, the
// time-out and its re-poll, damaged answers, a port that goes away).
#include "trx/ft817.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "app/startup.h"
#include "config/settings.h"
#include "peer_port.h"
#include "sandbox_fixture.h"
#include "sim/lib/ft817_model.h"

namespace {
const std::string kTimeout = "<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n";

int countLines(const LogCapture& log, LogLevel level, const std::string& text) {
  int n = 0;
  for (auto& [l, t] : log.lines()) n += (l == level && t == text) ? 1 : 0;
  return n;
}
}  // namespace

TEST(Ft817Decode, AnswersTable) {
  struct Case {
    uint8_t b[5];
    bool decoded;
    int32_t hz;
  } cases[] = {
      {{0x01, 0x42, 0x34, 0x56, 0x00}, true, 14234560},
      {{0x43, 0x21, 0x00, 0x00, 0x0C}, true, 432100000},
      {{0x99, 0x99, 0x99, 0x99, 0xFF}, true, 999999990},  // the largest, mode byte ignored
      {{0x00, 0x00, 0x00, 0x00, 0x00}, true, 0},
      {{0x01, 0x4A, 0x00, 0x00, 0x00}, false, 0},  // low nibble above 9
      {{0xA1, 0x40, 0x00, 0x00, 0x00}, false, 0},  // high nibble above 9
      {{0x01, 0x40, 0x00, 0x0F, 0x00}, false, 0},  // last frequency byte
  };
  TestWorks w;
  catSerialSleepScale = 0;
  for (const Case& c : cases) {
    LogCapture log;
    w->catFreqHz = 7000000;
    lastCommandSent = FT817_READ_FREQ_MODE;
    DecodeCatSerialCmd(w.w, c.b, 5);
    EXPECT_EQ(w->catFreqHz.load(), c.decoded ? c.hz : 7000000) << hex(std::string(c.b, c.b + 5));
    EXPECT_EQ(lastCommandSent.load(), 0);
    char line[96];
    snprintf(line, sizeof line, "CAT FT817 freq not decoded :  %02x %02x %02x %02x %02x\n", c.b[0], c.b[1], c.b[2],
             c.b[3], c.b[4]);
    EXPECT_EQ(log.contains(LogLevel::Diag, line), !c.decoded) << line;
  }
  // No frequency poll outstanding: an answer is not taken.
  const uint8_t a[5] = {0x01, 0x42, 0x34, 0x56, 0x00};
  lastCommandSent = 0;
  DecodeCatSerialCmd(w.w, a, 5);
  EXPECT_EQ(w->catFreqHz.load(), 7000000);
  catSerialSleepScale = 1;

  for (int b : {0x00, 0x09, 0x90, 0x99}) EXPECT_EQ(VerifyByteFreq(static_cast<uint8_t>(b)), 0) << b;
  for (int b : {0x0A, 0xA0, 0x9F, 0xFF}) EXPECT_EQ(VerifyByteFreq(static_cast<uint8_t>(b)), 1) << b;
}

// The follower thread against the simulated FT-817 at /dev/QARN817.
class Ft817Link : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startPeerAt(sb, runner, "/dev/QARN817"));
    SET_SETUP_TEXT(w->setup->catSerialPort, "/dev/QARN817");
    w->setup->enableCatSerial = '1';
    w->modeWorkIdx = 2;
    model.setFrequency(14070000);
  }
  void TearDown() override {
    stopThread();
    runner.stop();
  }
  void start() {
    StartThreadCATserial(w.w);
    ASSERT_TRUE(thrCatSer.joinable());
  }
  void stopThread() {
    w->setup->enableCatSerial = '0';
    if (thrCatSer.joinable()) thrCatSer.join();
  }
  bool follows(int32_t hz, int ms = 3000) {
    return waitFor([&] { return w->catFreqHz.load() == hz; }, ms);
  }
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  trxsim::Ft817Model model;
  trxsim::Ft817Runner runner{model};
};

TEST_F(Ft817Link, FollowsTheDialOnAPortSetTo38400With2StopBits) {
  start();
  ASSERT_TRUE(follows(14070000));
  EXPECT_TRUE(log.contains(LogLevel::Info, "Init CATSerial Port /dev/QARN817"));
  for (uint32_t hz : {7100000u, 50125000u, 1838000u}) {
    model.setFrequency(hz);
    EXPECT_TRUE(follows(static_cast<int32_t>(hz))) << hz << " got " << w->catFreqHz.load();
  }
  // The simulated radio refuses a line at another speed or with one stop bit.
  EXPECT_EQ(runner.stats().badLine, 0u);
  EXPECT_EQ(runner.stats().ignored, 0u);
  EXPECT_GE(w->catSerFD.load(), 0);
  stopThread();
  EXPECT_EQ(w->catSerFD.load(), -1);
}

TEST_F(Ft817Link, SilenceTimesOutPausesAndPollsAgain) {
  start();
  ASSERT_TRUE(follows(14070000));
  model.setSilent(true);
  ASSERT_TRUE(waitFor([&] { return log.contains(LogLevel::Diag, kTimeout); }, 4000));
  // Each missing answer costs one poll, 1.5 s of waiting and 1 s of pause.
  const uint64_t polls = runner.stats().commands;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(runner.stats().commands, polls) << "polled during the pause";
  ASSERT_TRUE(waitFor([&] { return runner.stats().commands > polls; }, 2000));
  model.setFrequency(3650000);
  model.setSilent(false);
  EXPECT_TRUE(follows(3650000, 5000));
}

TEST_F(Ft817Link, DamagedAnswersNeverGiveAWrongFrequency) {
  start();
  ASSERT_TRUE(follows(14070000));
  // Sample every value the follower publishes while the answers are damaged.
  std::set<int32_t> seen;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      seen.insert(w->catFreqHz.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Non-BCD byte: logged and skipped; the next answer decodes.
  model.injectBadBcd();
  ASSERT_TRUE(waitFor([&] {
    for (auto& [l, t] : log.lines())
      if (t.rfind("CAT FT817 freq not decoded :  01 4a", 0) == 0) return true;
    return false;
  }));
  // One byte too many: the next poll starts on a clean input, so the later
  // answers are not shifted.
  model.injectExtraByte();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  model.setFrequency(21200000);
  EXPECT_TRUE(follows(21200000));
  // A lost byte: the time-out recovers the framing.
  model.injectDrop();
  model.setFrequency(28500000);
  EXPECT_TRUE(follows(28500000, 6000));
  EXPECT_EQ(countLines(log, LogLevel::Diag, kTimeout), 1);
  sampling = false;
  sampler.join();
  seen.insert(w->catFreqHz.load());
  EXPECT_EQ(seen, (std::set<int32_t>{14070000, 21200000, 28500000}));
}

TEST_F(Ft817Link, APortThatGoesAwayIsReportedAndReopened) {
  start();
  ASSERT_TRUE(follows(14070000));
  runner.stop();  // the transceiver's cable pulled
  ASSERT_TRUE(waitFor([&] { return w->threadFault.load() == 2; }, 3000));
  EXPECT_EQ(w->threadFaultText.get().rfind("CAT: ", 0), 0u) << w->threadFaultText.get();
  EXPECT_EQ(w->catSerFD.load(), -1);
  model.setFrequency(18100000);
  ASSERT_TRUE(startPeerAt(sb, runner, "/dev/QARN817"));
  EXPECT_TRUE(follows(18100000, 5000));
  EXPECT_EQ(w->threadFault.load(), 0);
  EXPECT_EQ(w->threadFaultText.get(), "");
}

TEST_F(Ft817Link, EndsOnItsFlagAndOnShutdown) {
  start();
  ASSERT_TRUE(follows(14070000));
  stopThread();
  EXPECT_FALSE(thrCatSer.joinable());
  // Switched off and on again at once: the old thread gives way to the new.
  w->setup->enableCatSerial = '1';
  start();
  w->setup->enableCatSerial = '0';
  w->setup->enableCatSerial = '1';
  start();
  model.setFrequency(10120000);
  EXPECT_TRUE(follows(10120000));
  w->running = 0;
  thrCatSer.join();
  EXPECT_EQ(w->catSerFD.load(), -1);
}

TEST(Ft817Start, OnlyForTheFt817InterfaceAndAMissingPortIsALinkFault) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  SET_SETUP_TEXT(w->setup->catSerialPort, "/dev/QARN817");
  w->setup->enableCatSerial = '1';
  w->modeWorkIdx = 1;
  StartThreadCATserial(w.w);
  EXPECT_FALSE(thrCatSer.joinable());
  w->modeWorkIdx = 2;
  StartThreadCATserial(w.w);
  ASSERT_TRUE(thrCatSer.joinable());
  thrCatSer.join();  // ends by itself: nothing to follow
  EXPECT_EQ(w->threadFault.load(), 2);
  EXPECT_EQ(w->threadFaultText.get(), "CAT: Unable to open device /dev/QARN817");
  EXPECT_TRUE(log.contains(LogLevel::Err, "Unable to open device /dev/QARN817"));
}
