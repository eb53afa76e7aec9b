// Debian's rigctl (Hamlib NET rigctl, model 2) against the controller's
// Hamlib server on each route, with the real link threads on pseudo-
// terminals: the simulated micro on the amplifier port, the simulated FT-817
// or the maker's transceiver, and a thread doing the monitor loop's
// following. On the FT-817 route rigctl turns the dial (and the micro changes
// band), keys the radio, is refused during a latched alarm and reads the SWR
// the panel shows; the other routes read their frequency and refuse what
// they cannot do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "amp/commands.h"
#include "amp/link.h"
#include "app/startup.h"
#include "config/banks.h"
#include "config/filters.h"
#include "config/settings.h"
#include "sandbox_fixture.h"
#include "sim/lib/ft817_model.h"
#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"
#include "sim/lib/trx_extio_model.h"
#include "sim/lib/trx_extio_runner.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "trx/ft817.h"
#include "trx/rigctl.h"
#include "ui/following.h"

namespace {
const char kRigctl[] = "/usr/bin/rigctl";

// status keeps its -1 unless an exit status was collected, so a run that never ended can't pass a
// check for 0.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Reads until end of file, so it blocks for as long as a process holds the pipe's write end.
// finish() calls it once the child has been reaped.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A program with its standard input, output and error on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    // If pipe() fails, the constructor returns with pid_ and the descriptors at -1, which the
    // destructor takes as nothing to kill or close.
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The originals go once they are duplicated onto 0, 1 and 2. A child that kept in[1] would
      // hold its own input open and never read end of file there.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> av;
      for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
      av.push_back(nullptr);
      execv(av[0], av.data());
      // Reached when execv fails. _exit skips the exit handlers and stdio buffers inherited from
      // the test process, and 127 shows up as the exit status.
      _exit(127);
    }
    // The parent drops the child's ends. With out[1] or err[1] still open here, drain() would
    // never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    closeInput();
    // A recorded status means that waitpid has already reaped the child, so it is not signalled
    // again.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  // ASSERT_EQ returns from say() alone: a short write marks the test as failed, but the caller
  // carries on.
  void say(const std::string& s) { ASSERT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Setting in_ to -1 makes a second call harmless: finish() closes the input and the destructor
  // calls this again. The end of file is what ends a rigctl that reads its commands from the pipe.
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Output so far (non-blocking).
  const std::string& out() {
    // The text gathers in outText_ over the calls, so a caller in waitFor can search for a reply
    // that arrives in pieces.
    pollfd p{out_, POLLIN, 0};
    char buf[4096];
    // The zero timeout returns at once when nothing is there. A hang-up without data sets POLLHUP
    // but not POLLIN, so the loop ends there too.
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      outText_.append(buf, static_cast<size_t>(n));
    }
    return outText_;
  }
  // Exit status within ms (-1: killed after it), with the rest of its output.
  Ran finish(int ms = 20000) {
    closeInput();
    Ran r;
    // Polls every 10 ms, so the default 20000 gives 2000 rounds. A child ended by a signal counts
    // as 128, which keeps it apart from the -1 of a timeout.
    for (int i = 0; i < ms / 10 && status_ < 0; i++) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      if (status_ < 0) usleep(10000);
    }
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = -1;
    }
    // Takes what is ready into outText_; drain() then reads the rest up to end of file, so r.out
    // also holds what earlier out() calls had collected.
    out();
    r.status = status_;
    r.out = outText_ + drain(out_);
    r.err = drain(err_);
    return r;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outText_;
};

// One rigctl run with its commands on the command line.
Ran rigctl(int port, const std::vector<std::string>& cmds) {
  std::vector<std::string> args = {kRigctl, "-m", "2", "-r", "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), cmds.begin(), cmds.end());
  Child c(args);
  return c.finish();
}

// One line asked on a raw connection, its answer lines.
std::string ask(int port, const std::string& line, int answerLines = 1) {
  // Returns whatever has arrived when the lines are complete, the peer closes or 10 s are over. A
  // failed connect gives an empty string, which matches none of the expected answers.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, (line + "\n").data(), line.size() + 1, 0) > 0) {
    const int64_t until = monoMs() + 10000;
    while (std::count(got.begin(), got.end(), '\n') < answerLines && monoMs() < until) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms wait keeps recv from blocking past the deadline, which is checked again on each
      // round.
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[1024];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

// The station: filter and band tables for the route, the simulated micro
// and transceiver, the link threads, the monitor loop's following and the
// Hamlib server.
struct Station {
  // Members are built in this order and destroyed in reverse: each model has to stand before the
  // runner constructed from it, and the sandbox outlives the rest.
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  std::vector<CalRow> cal = std::vector<CalRow>(2);
  ampsim::MicroModel micro;
  ampsim::MicroRunner microRunner{micro};
  trxsim::Ft817Model radio;
  trxsim::Ft817Runner radioRunner{radio};
  trxsim::TrxExtioModel trx;
  trxsim::TrxExtioRunner trxRunner{trx};
  std::atomic<bool> passes{true};
  std::thread monitor;
  int port = 0;

  explicit Station(const char* route) {
    // The row number gives the filter bit that onBand() expects: 7050000 falls in the third row,
    // so 1 << 2, and 14070000 in the fourth, so 1 << 3.
    sb.writeFile("/opt/set/filter.txt",
                 ";c\n1800000 2000000 1\n3500000 4000000 1\n7000000 7300000 1\n10000000 15000000 1\n"
                 "0 0 0\n0 0 0\n0 0 0\n0 54000000 1\n");
    // The first line selects the route, which the tests check in modeWorkIdx: !Gen gives 0, !Zem 1
    // and !817 2. The 40m bank uses antenna 1 and the 20m bank antenna 2.
    sb.writeFile("/opt/set/antenna.txt", std::string(route) +
                                             "\n40m 7000000 7300000 1 1 0 0 0.0\n"
                                             "20m 14000000 14350000 1 2 0 0 0.0\n");
    LoadTabFiltri(w.w);
    LoadAllBankTable(w.w, 0);
    // Both rows get the same factors, so the calibration does not depend on the frequency between
    // 1.8 and 54 MHz.
    cal[0].fStartHz = 1800000;
    cal[1].fStartHz = 54000000;
    for (auto& r : cal) {
      r.kF = 5.156579e-6f;
      r.kR = 3.3262754e-6f;
      r.kI = 5.5078103e-6f;
    }
    // The works hold a bare pointer into cal, so the vector must not be resized while the threads
    // run; the destructor takes the pointer back after joining them.
    w->calRows = cal.data();
    w->calRowCount = 2;
    mkdir(sb.path("/dev").c_str(), 0755);
    // The settings carry the paths without the sandbox root; start() opens the simulated peers at
    // the same names under sb.path().
    SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
    SET_SETUP_TEXT(w->setup->catSerialPort, "/dev/QARN817");
    SET_SETUP_TEXT(w->setup->serPort, "/dev/QARNSER");
    // These switches are characters: '1' and '0', not the numbers.
    w->setup->enableLinear = '1';
    w->setup->enableCatSerial = '1';
    w->setup->enableSerial = '1';
    w->setup->enable1600 = '0';
    linearSleepScale = 1;
  }

  bool start(uint32_t hz) {
    std::string err;
    // All three models start on one frequency, so the amplifier and the transceiver agree
    // whichever route is in use.
    micro.setFrequency(hz);
    radio.setFrequency(hz);
    trx.setFrequency(hz);
    // The sinks pass each dial change on to the micro, as a carrier would: F 7050000 on the FT-817
    // also moves what the amplifier measures.
    radio.setFreqSink([this](uint32_t f) { micro.setFrequency(f); });
    trx.setFreqSink([this](uint32_t f) { micro.setFrequency(f); });
    const int route = w->modeWorkIdx.load();
    // The peers come up before the link threads, so the ports exist when those open them. The
    // short-circuit tests start the transceiver that belongs to the route and no other.
    if (!microRunner.start(sb.path("/dev/ttyAMA0"), &err) ||
        (route == 2 && !radioRunner.start(sb.path("/dev/QARN817"), &err)) ||
        (route == 1 && !trxRunner.start(sb.path("/dev/QARNSER"), &err, 20))) {
      ADD_FAILURE() << err;
      return false;
    }
    InitMicroCmd(w.w);
    StartThreadLinear(w.w);
    // Waits until bit 0 of alarmsMuted has cleared and the command queue is empty, so the tests
    // begin after the start-up commands have left it.
    if (!waitFor([&] { return (w->alarmsMuted.load() & 1) == 0 && QueueEmptyCMDLinear(w.w); }, 20000)) return false;
    if (route == 2) StartThreadCATserial(w.w);
    if (route == 1) StartThreadZEM(w.w);
    // A followedBand of -1 makes the first pass with a frequency follow it, even if it equals
    // lastFreqHz. Both are set before the monitor thread exists.
    w->freqHz = 0;
    w->followedBand = -1;
    monitor = std::thread([this] {
      while (passes) {
        pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
    HamlibConfig cfg;
    cfg.enabled = true;
    cfg.listenAddr = 0x7F000001u;
    cfg.port = 0;
    cfg.allowed = {{0x7F000000u, 0xFF000000u}};
    cfg.pttAllowed = true;
    RigctlConfigure(cfg);
    startThreadIf(w.w, rigctlEnable, thrRigctl, Rigctl, nullptr, "Rigctl");
    if (!waitFor([] { return RigctlListenPort() != 0; })) return false;
    port = RigctlListenPort();
    return true;
  }

  // The following part of one monitor pass, for the bank's route.
  void pass() {
    const int route = w->modeWorkIdx.load();
    int f = 0;
    if (route == 2) f = w->catFreqHz.load();
    if (route == 0) f = w->sensorFreqHz.load();
    if (route == 1) {
      // The transceiver's parameters are a shared structure, read under its mutex; the other two
      // routes read a single atomic.
      std::lock_guard<std::mutex> l(*w->serMut);
      f = static_cast<int>(w->serParams->freqHz);
    }
    const bool ampTx = (w->ampStatus1.load() & 1) != 0;
    // Zero means that no frequency has been read yet. While bit 0 of ampStatus1 is set the band is
    // left alone, and a change made meanwhile is picked up by a later pass, since lastFreqHz still
    // holds the old value.
    if (f == 0 || ampTx) return;
    // Going from 14070000 to 7050000 runs this block once; lastFreqHz then equals f and the next
    // passes do nothing.
    if (f != w->lastFreqHz.load() || w->followedBand.load() == -1) {
      w->freqHz = f;
      if (route != 0) IncPNTIn_CMDLinear(9, w.w);
      FollowFrequencyChange(w.w);
      w->lastFreqHz = f;
    }
  }

  bool onBand(uint8_t filter, int antenna) {
    // Both fields come from one snapshot, so a filter from before a change can't be paired with an
    // antenna from after it.
    return waitFor([&] {
      const ampsim::MicroSnapshot s = micro.snapshot();
      return s.filterMask == filter && s.antennaPort == antenna;
    });
  }

  ~Station() {
    // The monitor goes first because its passes use the works. The service threads are joined
    // before linFD is closed and the runners stop, so none of them is left using a closed port.
    passes = false;
    if (monitor.joinable()) monitor.join();
    w->running = 0;
    // joinable() matters: a route starts at most one of the two transceiver threads, and a start()
    // that failed early may have started none.
    for (std::thread* t : {&thrRigctl, &thrCatSer, &thrSer, &thrLin})
      if (t->joinable()) t->join();
    if (w->linFD.load() >= 0) close(w->linFD.load());
    radioRunner.stop();
    trxRunner.stop();
    microRunner.stop();
    w->calRows = nullptr;
    w->calRowCount = 0;
  }
};

// strtof stops at the newline, and gives 0 for text without a number.
float number(const std::string& s) { return std::strtof(s.c_str(), nullptr); }
}  // namespace

TEST(RigctlRoutes, Ft817DialKeyingSafetyAndReadings) {
  ASSERT_EQ(access(kRigctl, X_OK), 0) << "Debian's rigctl is missing: scripts/install-deps installs libhamlib-utils";
  Station st("!817");
  ASSERT_EQ(st.w->modeWorkIdx.load(), 2);
  ASSERT_TRUE(st.start(14070000));
  // The 20m setting has to be seen first; otherwise the later check for 40m would not prove a
  // change.
  ASSERT_TRUE(st.onBand(1 << 3, 2));

  // rigctl turns the dial; the controller follows and the micro changes band.
  Ran r = rigctl(st.port, {"F", "7050000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(st.radio.frequency(), 7050000u);
  EXPECT_TRUE(st.onBand(1 << 2, 1));
  r = rigctl(st.port, {"f"});
  EXPECT_EQ(r.out, "7050000\n") << r.err;
  r = rigctl(st.port, {"M", "LSB", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(st.radio.mode(), 0x00);
  // The mode comes back through the controller's own polling of the radio, so the question is
  // repeated until the new one shows.
  EXPECT_TRUE(waitFor([&] { return rigctl(st.port, {"m"}).out == "LSB\n0\n"; }));

  // Keying: the radio transmits, t reads 1 (through the client and on a
  // raw connection), and a client that goes while it holds PTT releases it.
  {
    // With no commands in its arguments, rigctl reads them from the pipe and keeps one connection
    // open. Keying needs that, as the server releases PTT when the client leaves.
    Child session({kRigctl, "-m", "2", "-r", "127.0.0.1:" + std::to_string(st.port)});
    session.say("T 1\n");
    EXPECT_TRUE(waitFor([&] { return st.radio.transmitting(); }));
    session.say("t\n");
    EXPECT_TRUE(waitFor([&] { return session.out().find("PTT: 1") != std::string::npos; })) << session.out();
    EXPECT_EQ(ask(st.port, "t"), "1\n");
    // Closing the input ends rigctl and with it the connection, without a T 0 having been sent.
    const Ran end = session.finish();
    EXPECT_EQ(end.status, 0) << end.err;
  }
  EXPECT_TRUE(waitFor([&] { return !st.radio.transmitting(); }));
  EXPECT_TRUE(st.log.contains(LogLevel::Info, "Hamlib server: PTT released (client gone)"));
  EXPECT_EQ(ask(st.port, "t"), "0\n");

  // A latched alarm: keying is refused and, when it comes while keyed, ends it.
  {
    Child session({kRigctl, "-m", "2", "-r", "127.0.0.1:" + std::to_string(st.port)});
    session.say("T 1\n");
    ASSERT_TRUE(waitFor([&] { return st.radio.transmitting(); }));
    // The alarm is raised directly in the works, while the session still holds PTT, so the radio
    // must drop out without any word from the client.
    AddErrore(st.w.w, ALARM_HI_SWR);
    EXPECT_TRUE(waitFor([&] { return !st.radio.transmitting(); }));
    session.finish();
  }
  ASSERT_TRUE(st.w->alarmCtl.load() & ALARM_CTL_PROTECT);
  // One refusal seen twice: rigctl prints Hamlib's text for error -9, and the raw connection shows
  // the number itself.
  r = rigctl(st.port, {"T", "1"});
  EXPECT_NE((r.out + r.err).find("Command rejected by the rig"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(ask(st.port, "T 1"), "RPRT -9\n");
  EXPECT_FALSE(st.radio.transmitting());
  EXPECT_EQ(ask(st.port, "T 0"), "RPRT 0\n");  // releasing is never refused

  // The SWR the panel shows, with a carrier on the amplifier.
  st.micro.setDrive(20);
  // Waits for real power and an SWR above 1, so the comparison below is not made on idle values.
  ASSERT_TRUE(waitFor([&] { return st.w->fwdPowerW.load() > 5 && st.w->swr.load() > 1.0f; }));
  // The reading keeps moving while rigctl runs, so it is sampled on both sides of the request and
  // a match within 0.05 of either will do.
  const float before = std::clamp(st.w->swr.load(), 0.0f, 100.0f);
  r = rigctl(st.port, {"l", "SWR"});
  const float after = std::clamp(st.w->swr.load(), 0.0f, 100.0f);
  const float got = number(r.out);
  EXPECT_TRUE(std::abs(got - before) <= 0.05f || std::abs(got - after) <= 0.05f)
      << r.out << " panel " << before << " / " << after;
  r = rigctl(st.port, {"l", "RFPOWER_METER_WATTS"});
  EXPECT_NEAR(number(r.out), st.w->fwdPowerW.load(), 2.0f) << r.out << r.err;
}

TEST(RigctlRoutes, GenericReadsTheMeasuredFrequencyAndSetsNothing) {
  ASSERT_EQ(access(kRigctl, X_OK), 0) << "Debian's rigctl is missing: scripts/install-deps installs libhamlib-utils";
  Station st("!Gen");
  ASSERT_EQ(st.w->modeWorkIdx.load(), 0);
  ASSERT_TRUE(st.start(14070000));
  // The measured value need not be exactly 14070000, so the test waits for one above 14 MHz and
  // compares rigctl's answer with the stored reading.
  ASSERT_TRUE(waitFor([&] { return st.w->sensorFreqHz.load() > 14000000; }));
  Ran r = rigctl(st.port, {"f"});
  EXPECT_EQ(r.out, std::to_string(st.w->sensorFreqHz.load()) + "\n") << r.err;
  r = rigctl(st.port, {"F", "7050000"});
  EXPECT_NE((r.out + r.err).find("Feature not available"), std::string::npos) << r.out << r.err;
  // Error -11 is Hamlib's "feature not available". Even the reads t and m get it, as this route
  // has no transceiver link to ask.
  for (const char* line : {"F 7050000", "T 1", "t", "m", "M USB 2400"})
    EXPECT_EQ(ask(st.port, line), "RPRT -11\n") << line;
  EXPECT_EQ(ask(st.port, "v"), "VFOA\n");
  // The SWR comes from the amplifier, so it is answered here as well.
  EXPECT_NE(rigctl(st.port, {"l", "SWR"}).out, "");
}

TEST(RigctlRoutes, ExtIoReadsTheShownVfoAndTransmitStateOnly) {
  ASSERT_EQ(access(kRigctl, X_OK), 0) << "Debian's rigctl is missing: scripts/install-deps installs libhamlib-utils";
  Station st("!Zem");
  ASSERT_EQ(st.w->modeWorkIdx.load(), 1);
  ASSERT_TRUE(st.start(14074000));
  // Until the transceiver's first parameters arrive there is no frequency to report, hence the
  // repeated question.
  ASSERT_TRUE(waitFor([&] { return rigctl(st.port, {"f"}).out == "14074000\n"; }));
  EXPECT_EQ(rigctl(st.port, {"v"}).out, "VFOA\n");
  st.trx.setVfo(trxsim::Vfo::B);
  st.trx.setFrequency(7074000);
  // The VFO and the frequency reach the controller over the serial link some time after the model
  // changes, so each is waited for.
  EXPECT_TRUE(waitFor([&] { return ask(st.port, "v") == "VFOB\n"; }));
  EXPECT_TRUE(waitFor([&] { return rigctl(st.port, {"f"}).out == "7074000\n"; }));
  EXPECT_EQ(ask(st.port, "t"), "0\n");
  st.trx.setTransmit(true);
  EXPECT_TRUE(waitFor([&] { return ask(st.port, "t") == "1\n"; }));
  st.trx.setTransmit(false);
  // Setting is refused with -11 although f, v and t can be read; the mode is refused even as a
  // read.
  for (const char* line : {"F 7050000", "T 1", "m", "V VFOA"}) EXPECT_EQ(ask(st.port, line), "RPRT -11\n") << line;
}
