// The controller as FT-817 CAT master: jobs other threads queue for the
// CatSerial thread, sent one between two polls, against the simulated radio.
// A job ends in every case (answered, no answer, stale, link gone) and the
// follower's own poll, answer and time-out go on as before.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "config/settings.h"
#include "sandbox_fixture.h"
#include "sim/lib/ft817_model.h"
#include "trx/ft817.h"

namespace {
std::shared_ptr<Ft817Job> makeJob(std::vector<uint8_t> cmd, int answerLen = 1, int64_t expireMs = 0) {
  auto j = std::make_shared<Ft817Job>();
  for (size_t i = 0; i < 5; i++) j->cmd[i] = cmd[i];
  j->answerLen = answerLen;
  j->expireMs = expireMs;
  return j;
}

class Ft817Master : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(runner.start(sb.path("/dev/QARN817"), &err)) << err;
    SET_SETUP_TEXT(w->setup->catSerialPort, "/dev/QARN817");
    w->setup->enableCatSerial = '1';
    w->modeWorkIdx = 2;
    model.setFrequency(14070000);
  }
  void TearDown() override {
    stop();
    runner.stop();
  }
  void start() {
    StartThreadCATserial(w.w);
    ASSERT_TRUE(waitFor([&] { return w->catFreqHz.load() == 14070000; }));
  }
  void stop() {
    w->setup->enableCatSerial = '0';
    if (thrCatSer.joinable()) thrCatSer.join();
  }
  bool ends(const std::shared_ptr<Ft817Job>& j, int ms = 8000) {
    return waitFor([&] { return j->state.load() != 0; }, ms);
  }
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  trxsim::Ft817Model model;
  trxsim::Ft817Runner runner{model};
};
}  // namespace

TEST_F(Ft817Master, JobsGoBetweenPollsAndEveryOneEnds) {
  // No follower: nothing is taken that nobody would send.
  EXPECT_FALSE(Ft817Submit(makeJob({0, 0, 0, 0, 0xF7})));
  start();

  // A set frequency ends once a poll shows the new dial.
  auto set = makeJob({0x00, 0x70, 0x50, 0x00, 0x01});
  set->afterPoll = true;
  ASSERT_TRUE(Ft817Submit(set));
  ASSERT_TRUE(ends(set));
  EXPECT_EQ(set->state.load(), 1);
  EXPECT_EQ(set->answer[0], 0x00);
  EXPECT_EQ(w->catFreqHz.load(), 7050000);
  EXPECT_EQ(model.frequency(), 7050000u);

  // A burst: at most FT817_JOB_QUEUE wait, and polls go on between them.
  const uint64_t before = model.stats().commands;
  std::vector<std::shared_ptr<Ft817Job>> burst;
  int refused = 0;
  for (int i = 0; i < FT817_JOB_QUEUE + 4; i++) {
    auto j = makeJob({0, 0, 0, 0, 0xF7});
    if (Ft817Submit(j))
      burst.push_back(j);
    else
      refused++;
  }
  EXPECT_GE(refused, 3);
  // Releasing PTT is never refused, however full the queue, and goes first.
  auto release = makeJob({0, 0, 0, 0, 0x88});
  EXPECT_TRUE(Ft817Submit(release, true));
  ASSERT_TRUE(ends(release));
  EXPECT_EQ(release->state.load(), 1);
  EXPECT_EQ(release->answer[0], 0xF0);  // it was not keyed
  for (auto& j : burst) {
    ASSERT_TRUE(ends(j));
    EXPECT_EQ(j->state.load(), 1);
    EXPECT_EQ(j->answer[0], 0xFF);  // receiving
  }
  EXPECT_GE(model.stats().commands - before, 2 * burst.size());

  // Stale before it could be sent: never reaches the radio.
  const uint64_t sets = model.stats().sets;
  auto stale = makeJob({0, 0, 0, 0, 0x08}, 1, monoMs() - 1);
  ASSERT_TRUE(Ft817Submit(stale));
  ASSERT_TRUE(ends(stale));
  EXPECT_EQ(stale->state.load(), -2);
  EXPECT_FALSE(model.transmitting());
  EXPECT_EQ(model.stats().sets, sets);

  // A silent radio: the job fails after its time-out, and the poll's own
  // time-out still comes.
  model.setSilent(true);
  auto lost = makeJob({0, 0, 0, 0, 0xF7});
  ASSERT_TRUE(Ft817Submit(lost));
  ASSERT_TRUE(ends(lost));
  EXPECT_EQ(lost->state.load(), -1);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "CAT FT817 command f7 not answered\n"));
  EXPECT_TRUE(
      waitFor([&] { return log.contains(LogLevel::Diag, "<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n"); }, 6000));
  model.setSilent(false);
  model.setFrequency(3650000);
  EXPECT_TRUE(waitFor([&] { return w->catFreqHz.load() == 3650000; }, 6000));

  // The follower ends: what still waits fails, and nothing more is taken.
  model.setSilent(true);
  std::vector<std::shared_ptr<Ft817Job>> left;
  for (int i = 0; i < 3; i++) {
    left.push_back(makeJob({0, 0, 0, 0, 0xF7}));
    ASSERT_TRUE(Ft817Submit(left.back()));
  }
  stop();
  for (auto& j : left) {
    EXPECT_NE(j->state.load(), 0);
    EXPECT_NE(j->state.load(), 1);
  }
  EXPECT_FALSE(Ft817Submit(makeJob({0, 0, 0, 0, 0xF7})));
}
