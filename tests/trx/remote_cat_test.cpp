// The remote CAT pass-through: splitting the transceiver's traffic into
// frames, the "DT;" port search, the Cat relay thread against the simulated
// CAT port, the checks before remote use, and no descriptor left behind over
// remote on/off cycles.
#include "trx/remote_cat.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/startup.h"
#include "config/settings.h"
#include "sandbox_fixture.h"
#include "sim/lib/zem_cat_model.h"
#include "state/alarms.h"

namespace {
std::mutex gFramesMutex;
std::vector<std::string> gFrames;

void captureFrame(Works*, const char* p, int n) {
  std::lock_guard<std::mutex> l(gFramesMutex);
  gFrames.emplace_back(p, static_cast<size_t>(n));
}
std::vector<std::string> frames() {
  std::lock_guard<std::mutex> l(gFramesMutex);
  return gFrames;
}
void clearFrames() {
  std::lock_guard<std::mutex> l(gFramesMutex);
  gFrames.clear();
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

// The frames the relay makes of a byte stream.
std::vector<std::string> relay(Works* w, const std::string& bytes) {
  clearFrames();
  CatCollector c;
  for (char b : bytes) {
    const int n = CatCollectByte(&c, b);
    if (n > 0) CatRelayMessage(w, c.buf, n);
  }
  return frames();
}
}  // namespace

TEST(CatRelay, OneFramePerMessageWithinTheBuffer) {
  TestWorks w;
  setCatFrameSender(captureFrame);
  const std::string long150 = "XX" + std::string(147, '1') + ";";
  const std::string run250(250, 'Z');
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"FA00014070000;MD2;", {"FA00014070000;", "MD2;"}},  // one burst, two messages
      {"FA0001407", {}},                                   // not ended yet
      {long150, {long150.substr(0, 123), long150.substr(123)}},
      {std::string(199, 'A') + ";", {std::string(123, 'A'), std::string(76, 'A') + ";"}},
      // 200 bytes without ";" are dropped; collecting starts again after them.
      {run250 + "RX;", {std::string(50, 'Z') + "RX;"}},
      {";", {";"}},
  };
  for (const Case& c : cases) EXPECT_EQ(relay(w.w, c.in), c.out) << c.in.substr(0, 20);
  setCatFrameSender(nullptr);
}

class RemoteCat : public ::testing::Test {
 protected:
  void SetUp() override {
    SET_SETUP_TEXT(w->setup->catPort, "/dev/QARNCAT");
    setCatFrameSender(captureFrame);
    clearFrames();
    catStartDelayMs = 0;
    w->alarmsMuted = 0;  // as once the amplifier has answered
  }
  void TearDown() override {
    w->setup->enableCAT = '0';
    if (thrCat.joinable()) thrCat.join();
    int fd = w->catFD.exchange(-1);
    if (fd >= 0) close(fd);
    for (auto& r : runners) r->stop();
    setCatFrameSender(nullptr);
    catStartDelayMs = 3000;
  }
  trxsim::ZemCatRunner& port(const std::string& dev, const std::string& id, bool usb = false, bool audio = true) {
    models.push_back(std::make_unique<trxsim::ZemCatModel>());
    models.back()->setIdentity(id);
    runners.push_back(std::make_unique<trxsim::ZemCatRunner>(*models.back()));
    std::string err;
    EXPECT_TRUE(runners.back()->start(sb.path(dev), usb ? sb.path("/run/lsusb.txt") : "", audio, &err)) << err;
    return *runners.back();
  }
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  std::vector<std::unique_ptr<trxsim::ZemCatModel>> models;
  std::vector<std::unique_ptr<trxsim::ZemCatRunner>> runners;
};

TEST_F(RemoteCat, SearchProbesTheLastNameFirstAndWantsDT001) {
  EXPECT_EQ(VerifyCAT(w.w), -1);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "No CAT serial port found\n"));

  port("/dev/QARNCAT0", "DT001;");
  port("/dev/QARNCAT1", "DT002;");
  ASSERT_EQ(VerifyCAT(w.w), 0);
  EXPECT_GE(w->catFD.load(), 0);
  const int first = log.indexOf(LogLevel::Info, "Opened  /dev/QARNCAT1");
  const int refused = log.indexOf(LogLevel::Info, "Cannot connect ZEM using /dev/QARNCAT1");
  const int second = log.indexOf(LogLevel::Info, "Opened  /dev/QARNCAT0");
  EXPECT_TRUE(first >= 0 && first < refused && refused < second) << first << " " << refused << " " << second;
  EXPECT_TRUE(log.contains(LogLevel::Info, "Received \"DT002\" /dev/QARNCAT1"));
  EXPECT_TRUE(
      log.contains(LogLevel::Diag, "CAT serial found:  /dev/QARNCAT0---------------------------------------------\n"));
  EXPECT_EQ(models[0]->commands(), std::vector<std::string>{"DT;"});
  EXPECT_EQ(runners[0]->badLineBytes(), 0u);  // 115200 baud

  // Nothing answers: one second per path, then a refusal.
  models[0]->setSilent(true);
  const int64_t t0 = monoMs();
  EXPECT_EQ(VerifyCAT(w.w), -1);
  EXPECT_GE(monoMs() - t0, 900);
  EXPECT_EQ(w->catFD.load(), -1);
  EXPECT_TRUE(log.contains(LogLevel::Err, "Unable to open device /dev/QARNCAT"));
}

TEST_F(RemoteCat, RelaysEveryMessageAndStopsWithTheRemoteCatAlarm) {
  trxsim::ZemCatRunner& r = port("/dev/QARNCAT0", "DT001;");
  w->setup->enableCAT = '1';
  StartThreadCAT(w.w);
  ASSERT_TRUE(waitFor([&] { return status_cat.load() == 1; }, 5000));
  ASSERT_TRUE(r.send("FA00007100000;MD3;SM00012;"));
  EXPECT_TRUE(waitFor([&] { return frames().size() == 3; }, 3000));
  EXPECT_EQ(frames(), (std::vector<std::string>{"FA00007100000;", "MD3;", "SM00012;"}));
  // The client's command reaches the transceiver and its answer comes back.
  clearFrames();
  EXPECT_EQ(writeCatPort(w.w, "FA;", 3), 3);
  EXPECT_TRUE(waitFor([&] { return frames() == std::vector<std::string>{"FA00014070000;"}; }, 3000));

  w->setup->enableCAT = '0';
  thrCat.join();
  EXPECT_EQ(w->catFD.load(), -1);
  EXPECT_EQ(writeCatPort(w.w, "FA;", 3), -1);
  EXPECT_EQ(ExistError(w.w, ALARM_REMOTE_CAT), 1);
  EXPECT_EQ(w->remoteError.load(), 1);

  // A transceiver that goes away stops the relay the same way.
  DeleteErrore(w.w, ALARM_REMOTE_CAT);
  w->remoteError = 0;
  w->setup->enableCAT = '1';
  StartThreadCAT(w.w);
  ASSERT_TRUE(waitFor([&] { return status_cat.load() == 1; }, 5000));
  r.stop();
  ASSERT_TRUE(waitFor([&] { return w->setup->enableCAT.load() == '0'; }, 3000));
  thrCat.join();
  EXPECT_EQ(ExistError(w.w, ALARM_REMOTE_CAT), 1);
  EXPECT_EQ(w->catFD.load(), -1);
}

TEST_F(RemoteCat, ChecksBeforeRemoteUse) {
  // Nothing on USB.
  EXPECT_EQ(Find_Remote_Settings(w.w), 1);
  EXPECT_EQ(Get_AudioZEM(w.w), 0);
  // On USB (listed by the CAT port's peer) but its CAT port refuses the probe.
  trxsim::ZemCatRunner& r = port("/dev/QARNCAT0", "DT002;", true, false);
  EXPECT_EQ(Find_Remote_Settings(w.w), 2);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "---CAT: Unable to open device /dev/QARNCAT\n"));
  // The port answers, the sound card is missing; the port is not left open.
  models[0]->setIdentity("DT001;");
  EXPECT_EQ(Find_Remote_Settings(w.w), 3);
  EXPECT_EQ(w->catFD.load(), -1);
  EXPECT_EQ(VerifyAudioZEM(w.w), 0);
  r.stop();
  // Everything there.
  port("/dev/QARNCAT0", "DT001;", true, true);
  EXPECT_EQ(Find_Remote_Settings(w.w), 0);
  EXPECT_GE(w->catFD.load(), 0);
  EXPECT_EQ(VerifyAudioZEM(w.w), 1);
  EXPECT_EQ(Get_AudioZEM(w.w), 1);
  EXPECT_TRUE(
      log.contains(LogLevel::Diag,
                   "----------------- Bus 001 Device 005: ID 0d8c:01af C-Media Electronics, Inc. USB Audio Device\n"));
}

TEST_F(RemoteCat, NoDescriptorLeftAfterTwentyRemoteCycles) {
  port("/dev/QARNCAT0", "DT002;");  // a second device that refuses
  port("/dev/QARNCAT1", "DT001;", true, true);
  sb.writeFile("/dev/QARNCAT2", "");  // opens, but is no serial port
  // One cycle first, so lazily made descriptors (the log, libraries) exist.
  auto cycle = [&] {
    ASSERT_EQ(Find_Remote_Settings(w.w), 0);
    w->setup->enableCAT = '1';
    StartThreadCAT(w.w);
    ASSERT_TRUE(waitFor([&] { return status_cat.load() == 1; }, 5000));
    w->setup->enableCAT = '0';
    thrCat.join();
    ASSERT_EQ(w->catFD.load(), -1);
  };
  cycle();
  const int before = openDescriptors();
  for (int i = 0; i < 20; i++) cycle();
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(log.contains(LogLevel::Info, "Cannot set /dev/QARNCAT2, error 25 -Inappropriate ioctl for device"));
}

TEST_F(RemoteCat, SwitchedOffDuringTheSearchLeavesNoAlarm) {
  port("/dev/QARNCAT0", "DT001;");
  models[0]->setSilent(true);  // the probe waits its full second
  w->setup->enableCAT = '1';
  StartThreadCAT(w.w);
  ASSERT_TRUE(waitFor([&] { return log.contains(LogLevel::Info, "Sent \"DT;\" /dev/QARNCAT0"); }, 3000));
  w->setup->enableCAT = '0';
  thrCat.join();
  EXPECT_EQ(ExistError(w.w, ALARM_REMOTE_CAT), 0);
  EXPECT_EQ(w->remoteError.load(), 0);
  EXPECT_EQ(w->catFD.load(), -1);
}

// Remote use switched off and on again before the relay noticed: the old
// relay gives its port up to the new one without touching the flag or
// raising the CAT alarm, and the new one relays.
TEST_F(RemoteCat, QuickOffAndOnHandsOverToANewRelay) {
  trxsim::ZemCatRunner& r = port("/dev/QARNCAT0", "DT001;");
  w->setup->enableCAT = '1';
  StartThreadCAT(w.w);
  ASSERT_TRUE(waitFor([&] { return status_cat.load() == 1; }, 5000));
  w->setup->enableCAT = '0';
  w->setup->enableCAT = '1';
  StartThreadCAT(w.w);
  EXPECT_EQ(w->setup->enableCAT.load(), '1');
  ASSERT_TRUE(waitFor([&] { return status_cat.load() == 1; }, 5000));
  ASSERT_TRUE(r.send("IF001;"));
  EXPECT_TRUE(waitFor([&] { return frames() == std::vector<std::string>{"IF001;"}; }, 3000));
  EXPECT_EQ(ExistError(w.w, ALARM_REMOTE_CAT), 0);
  EXPECT_EQ(w->remoteError.load(), 0);
}
