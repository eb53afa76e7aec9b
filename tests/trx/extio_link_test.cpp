// The `Serial` thread on a pseudo-terminal that the test drives byte by byte:
// frames in, the requests out in their order, garbage and stalls, the time-out
// alarm with its hold-off, a cut payload, a port that hangs up, the thread's end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "app/startup.h"
#include "config/settings.h"
#include "sandbox_fixture.h"
#include "sim/lib/pty.h"
#include "state/alarms.h"
#include "trx/extio.h"

namespace {
// The test's own frame bytes: type, subtype, length digits low first.
std::string frame(int type, char sub, const std::string& payload) {
  std::string f(1, static_cast<char>(type));
  f += sub;
  for (int i = 0; i < 4; i++) f += static_cast<char>('0' + ((payload.size() >> (4 * i)) & 15));
  return f + payload;
}

// A parameter payload carrying only byte 0 and the frequency, VFO A.
std::string params(uint32_t hz) {
  std::string p(1, '\0');
  for (int i = 7; i >= 0; i--) p += static_cast<char>('0' + ((hz >> (4 * i)) & 15));
  return p;
}

int countLines(const LogCapture& log, LogLevel level, const std::string& text) {
  int n = 0;
  for (const auto& l : log.lines()) n += (l.first == level && l.second == text) ? 1 : 0;
  return n;
}

class ExtIoLink : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(sb.path("/dev").c_str(), 0755);
    std::string err;
    ASSERT_TRUE(openPty(&pty, sb.path("/dev/QARNSER"), &err)) << err;
    SET_SETUP_TEXT(w->setup->serPort, "/dev/QARNSER");
    w->setup->enableSerial = '1';
    w->setup->enable1600 = '0';
    w->modeWorkIdx = 1;
    w->alarmsMuted = 0;
  }
  void TearDown() override {
    stopLink();
    closePty(&pty);
  }
  void startLink() {
    StartThreadZEM(w.w);
    ASSERT_TRUE(waitFor([&] { return w->serFD.load() > 0; }, 5000));
  }
  void stopLink() {
    w->setup->enableSerial = '0';
    if (thrSer.joinable()) thrSer.join();
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the controller wrote, collected until it holds `want` bytes or 5 s pass.
  std::string receive(size_t want) const {
    std::string got;
    waitFor(
        [&] {
          char b[256];
          const ssize_t n = read(pty.master, b, sizeof b);
          if (n > 0) got.append(b, static_cast<size_t>(n));
          return got.size() >= want;
        },
        5000);
    return got;
  }
  uint32_t shownHz() {
    SerParams p;
    getParameters(w.w, &p);
    return p.freqHz;
  }

  Sandbox sb;
  LogCapture log;
  TestWorks w;
  Pty pty;
};
}  // namespace

TEST_F(ExtIoLink, ThreadAnnouncesAndOpensThePort) {
  startLink();
  // The descriptor is published before the line that reports it: wait for the line.
  char ok[80];
  snprintf(ok, sizeof ok, "OK works->serFD=%d (/dev/QARNSER)", w->serFD.load());
  EXPECT_TRUE(waitFor([&] { return log.contains(LogLevel::Info, ok); }, 5000));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "ZEMread start\n"));
  EXPECT_TRUE(log.contains(LogLevel::Info, "Init Serial Port /dev/QARNSER"));
}

// The port is left by whoever used it before in any state: the thread sets
// the transceiver's 115200 baud both ways, raw 8N1, no flow control.
TEST_F(ExtIoLink, PortIsSetTo115200Raw8N1) {
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
  before.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(cfsetispeed(&before, B9600), 0);
  ASSERT_EQ(cfsetospeed(&before, B9600), 0);
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  ASSERT_EQ(cfgetospeed(&before), static_cast<speed_t>(B9600));  // the pty keeps what it is given
  startLink();
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
}

TEST_F(ExtIoLink, RequestsGoOutInOrderAfterAPayload) {
  startLink();
  w->tuneFlags = 0x04 | 0x20;
  w->txTestFlags = 0x01;  // bit 1 clear: back to receive
  w->drivePowerReq = 2500;
  w->trxRequests = 0x01;
  send(frame(0, '0', std::string(300, 'x')));
  const std::string want = "RX;TU120;TX2;RX;TQ2500;";
  EXPECT_EQ(receive(want.size()), want);
  // The flags change right after the writes: wait for them (bounded).
  EXPECT_TRUE(waitFor([&] { return w->trxRequests.load() == 0x02; }, 5000));
  EXPECT_EQ(w->tuneFlags.load(), 0x08 | 0x40);
  EXPECT_EQ(w->txTestFlags.load(), 0);
  EXPECT_EQ(w->tuneStartDelay.load(), 30);
  EXPECT_EQ(w->trxRequests.load(), 0x02);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "SENT ZEM RX;! (0x24)\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "SENT ZEM TX2;! (0x28)\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "--------------- SENT POWER TQ;! (TQ2500;)\n"));

  // The manual transmit test with the transmit bit: only when the receive
  // antenna bits agree (both set or both clear).
  w->txTestFlags = 0x01 | 0x02 | 0x10;
  send(frame(1, '1', params(7100000)));
  ASSERT_TRUE(waitFor([&] { return shownHz() == 7100000u; }, 5000));
  w->txTestFlags = 0x01 | 0x02 | 0x30;
  send(frame(1, '1', params(7100000)));
  EXPECT_EQ(receive(10), "TU120;TX2;");
  EXPECT_TRUE(waitFor([&] { return w->txTestFlags.load() == (0x02 | 0x30); }, 5000)) << int(w->txTestFlags.load());
}

TEST_F(ExtIoLink, GarbageAndFalseStartsAreSkipped) {
  startLink();
  // High bytes, a frame type with a signed length, one with letters, a type
  // with another subtype (nothing read), an unknown type.
  std::string g = "\xF0\x7F\x20zz";
  g += std::string("\x01") + "1-001";
  g += std::string("\x00", 1) + "0zz00";
  g += std::string("\x01") + "0" + "4000";
  g += std::string("\x05") + "0" + "0000";
  send(g + frame(1, '1', params(21074000)));
  EXPECT_TRUE(waitFor([&] { return shownHz() == 21074000u; }, 5000));
  EXPECT_TRUE(log.contains(LogLevel::Err, "Error3"));
}

TEST_F(ExtIoLink, StalledFrameIsDroppedAndTheNextOneDecoded) {
  startLink();
  send(frame(1, '1', params(14000000)));
  ASSERT_TRUE(waitFor([&] { return shownHz() == 14000000u; }, 5000));
  w->trxRequests = 0x01;
  w->drivePowerReq = 1200;
  const std::string cut = frame(1, '1', params(18100000));
  send(cut.substr(0, 10));
  ASSERT_TRUE(waitFor(
      [&] { return log.contains(LogLevel::Diag, "---------------------------------------TIMEOUT EXT IO 3\n"); }, 5000));
  EXPECT_EQ(ExistError(w.w, ALARM_ZEM_EXTIO), 1);
  // The rest of the cut frame arrives late: it is no frame start and is skipped.
  send(cut.substr(10) + frame(1, '1', params(24900000)));
  EXPECT_TRUE(waitFor([&] { return shownHz() == 24900000u; }, 5000));
  EXPECT_EQ(receive(7), "TQ1200;");  // held over the dropped frame, sent after the next
}

TEST_F(ExtIoLink, SilenceAlarmAtMostOncePerHoldOff) {
  w->commAlarmTimer = 0;
  startLink();
  const std::string line = "---------------------------------------TIMEOUT EXT IO 1\n";
  ASSERT_TRUE(waitFor([&] { return countLines(log, LogLevel::Diag, line) == 1; }, 5000));
  EXPECT_EQ(ExistError(w.w, ALARM_ZEM_EXTIO), 1);
  EXPECT_EQ(w->commAlarmTimer.load(), 2000);
  DeleteErrore(w.w, ALARM_ZEM_EXTIO);
  // Two more silent periods inside the hold-off: no alarm, no line.
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  EXPECT_EQ(ExistError(w.w, ALARM_ZEM_EXTIO), 0);
  EXPECT_EQ(countLines(log, LogLevel::Diag, line), 1);
  // Hold-off over (the monitor loop counts it down): the next silence raises it.
  w->commAlarmTimer = 0;
  EXPECT_TRUE(waitFor([&] { return ExistError(w.w, ALARM_ZEM_EXTIO) == 1; }, 5000));
  // With another interface the line and the hold-off stay, the alarm does not.
  DeleteErrore(w.w, ALARM_ZEM_EXTIO);
  w->modeWorkIdx = 0;
  w->commAlarmTimer = 0;
  ASSERT_TRUE(waitFor([&] { return countLines(log, LogLevel::Diag, line) == 3; }, 5000));
  EXPECT_EQ(ExistError(w.w, ALARM_ZEM_EXTIO), 0);
}

TEST_F(ExtIoLink, OversizeLengthIsCutAndTheRestSkipped) {
  startLink();
  // 2005 bytes declared: the first 1999 are a parameter payload, the tail
  // holds what would look like a frame if it were not skipped.
  std::string payload = params(10120000);
  payload.resize(1999, '0');
  const std::string tail = frame(1, '1', params(3500000)).substr(0, 6);
  ASSERT_EQ(tail.size(), 6u);
  send(frame(1, '1', payload + tail).substr(0, 6 + 2005));
  EXPECT_TRUE(waitFor([&] { return shownHz() == 10120000u; }, 5000));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "----------> 3SERIAL : ERROR dataLength 2005   5=70!!!!!!\n"));
  send(frame(1, '1', params(28074000)));
  EXPECT_TRUE(waitFor([&] { return shownHz() == 28074000u; }, 5000));
}

TEST_F(ExtIoLink, HangUpClosesThePortAndTheLinkReopensIt) {
  startLink();
  send(frame(1, '1', params(14000000)));
  ASSERT_TRUE(waitFor([&] { return shownHz() == 14000000u; }, 5000));
  // The transceiver is switched off: the pty goes away, link and all.
  closePty(&pty);
  ASSERT_TRUE(waitFor([&] { return w->serFD.load() < 0; }, 5000));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "---------------------------------------TIMEOUT EXT IO 2\n"));
  // Nobody on the line for a while: one error line for the whole outage.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int errors = 0;
  for (const auto& l : log.lines()) errors += (l.first == LogLevel::Err && l.second.rfind("error ", 0) == 0) ? 1 : 0;
  EXPECT_EQ(errors, 1);
  std::string err;
  ASSERT_TRUE(openPty(&pty, sb.path("/dev/QARNSER"), &err)) << err;
  ASSERT_TRUE(waitFor([&] { return w->serFD.load() >= 0; }, 5000));
  send(frame(1, '1', params(50100000)));
  EXPECT_TRUE(waitFor([&] { return shownHz() == 50100000u; }, 5000));
}

TEST_F(ExtIoLink, EndsWhenDisabledOrStopped) {
  startLink();
  w->setup->enableSerial = '0';
  ASSERT_TRUE(waitFor(
      [&] { return log.contains(LogLevel::Diag, "---------------------------------------Serial EXIT 30\n"); }, 3000));
  thrSer.join();
  EXPECT_LT(w->serFD.load(), 0);
  EXPECT_EQ(ExistError(w.w, ALARM_SERPORT_OPEN), 0);  // a wanted end is no port fault

  // Started again, it ends on a stop request as well, in the middle of a frame.
  w->setup->enableSerial = '1';
  startLink();
  send(frame(1, '1', params(7000000)).substr(0, 8));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  w->running = 0;
  EXPECT_TRUE(waitFor([&] { return w->serFD.load() < 0; }, 3000));
  thrSer.join();
}

TEST_F(ExtIoLink, RestartWhileStillRunningHandsOver) {
  startLink();
  // Enable dropped and raised again before the thread looked: the starter
  // must not wait for ever on the old thread.
  w->setup->enableSerial = '0';
  w->setup->enableSerial = '1';
  StartThreadZEM(w.w);
  ASSERT_TRUE(waitFor([&] { return w->serFD.load() > 0; }, 5000));
  send(frame(1, '1', params(1840000)));
  EXPECT_TRUE(waitFor([&] { return shownHz() == 1840000u; }, 5000));
}

TEST(ExtIoOpen, MissingPortRaisesTheOpenAlarmAndEnds) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  SET_SETUP_TEXT(w->setup->serPort, "/dev/QARNSER");
  w->setup->enableSerial = '1';
  w->alarmsMuted = 0;
  StartThreadZEM(w.w);
  thrSer.join();
  EXPECT_TRUE(log.contains(LogLevel::Err, "Unable to open device /dev/QARNSER"));
  EXPECT_EQ(ExistError(w.w, ALARM_SERPORT_OPEN), 1);
  EXPECT_STREQ(GetAlarmDesc(w.w, ALARM_SERPORT_OPEN).line2, "/dev/QARNSER");
}
