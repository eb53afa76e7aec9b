// The Hamlib server over TCP on 127.0.0.1 (Generic route, no transceiver):
// several clients at once each answered in order, refused networks,
// connection churn without leaks, and clients that misbehave (a 1 MB line,
// binary junk, one that never reads) while another is still served.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_fixture.h"
#include "trx/rigctl.h"

namespace {
int countEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `lines` newlines have come, the peer closes, or ms pass.
std::string readLines(int fd, int lines, int ms = 10000, bool* closed = nullptr) {
  std::string got;
  const int64_t until = monoMs() + ms;
  int seen = 0;
  if (closed) *closed = false;
  while (seen < lines && monoMs() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    for (ssize_t i = 0; i < n; i++) seen += buf[i] == '\n';
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class RigctlServer : public ::testing::Test {
 protected:
  void start(const std::vector<HamlibNet>& allowed = {{0x7F000000u, 0xFF000000u}}) {
    HamlibConfig cfg;
    cfg.enabled = true;
    cfg.listenAddr = 0x7F000001u;
    cfg.port = 0;
    cfg.allowed = allowed;
    RigctlConfigure(cfg);
    w->modeWorkIdx = 0;
    w->sensorFreqHz = 14070000;
    w->swr = 1.25f;
    th = std::thread([this] { Rigctl(w.w); });
    ASSERT_TRUE(waitFor([] { return RigctlListenPort() != 0; }));
    port = RigctlListenPort();
  }
  void TearDown() override {
    w->running = 0;
    if (th.joinable()) th.join();
    EXPECT_EQ(RigctlListenPort(), 0);
  }
  // Log lines holding text.
  int logged(const std::string& text) const {
    int n = 0;
    for (const auto& l : log.lines()) n += l.second.find(text) != std::string::npos;
    return n;
  }
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  std::thread th;
  int port = 0;
};
}  // namespace

TEST_F(RigctlServer, ClientsAtOnceEachAnsweredInOrder) {
  start();
  // Six clients, each with its own pipelined sequence, all sent before any
  // answer is read.
  std::vector<int> fds;
  std::vector<std::string> expected;
  for (int c = 0; c < 6; c++) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    std::string ask, want;
    for (int i = 0; i < 40; i++) {
      if ((i + c) % 3 == 0) ask += "f\n", want += "14070000\n";
      if ((i + c) % 3 == 1) ask += "+l SWR\n", want += "get_level: SWR\n1.250000\nRPRT 0\n";
      if ((i + c) % 3 == 2) ask += "\\chk_vfo\nF 1\n", want += "0\nRPRT -11\n";
    }
    ASSERT_TRUE(sendAll(fd, ask));
    fds.push_back(fd);
    expected.push_back(want);
  }
  for (size_t c = 0; c < fds.size(); c++) {
    const int lines = static_cast<int>(std::count(expected[c].begin(), expected[c].end(), '\n'));
    EXPECT_EQ(readLines(fds[c], lines), expected[c]) << c;
    close(fds[c]);
  }
  // A program that pipes its commands in and closes its side still gets
  // every answer, then the connection ends.
  {
    const int fd = connectTo(port);
    ASSERT_TRUE(sendAll(fd, "f\n\\chk_vfo\n+v\n"));
    shutdown(fd, SHUT_WR);
    bool closed = false;
    EXPECT_EQ(readLines(fd, 10, 5000, &closed), "14070000\n0\nget_vfo:\nVFO: VFOA\nRPRT 0\n");
    EXPECT_TRUE(closed);
    close(fd);
  }
  // q answers and closes.
  const int fd = connectTo(port);
  ASSERT_TRUE(sendAll(fd, "q\nf\n"));
  bool closed = false;
  EXPECT_EQ(readLines(fd, 5, 5000, &closed), "RPRT 0\n");
  EXPECT_TRUE(closed);
  close(fd);
}

TEST_F(RigctlServer, ClientsOutsideTheAllowedNetworksAreClosedAndLoggedOnce) {
  start({{0x0A000000u, 0xFF000000u}});  // 10.0.0.0/8 only
  for (int i = 0; i < 5; i++) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "f\n");
    bool closed = false;
    EXPECT_EQ(readLines(fd, 1, 5000, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
  }
  EXPECT_EQ(logged("connection from 127.0.0.1 refused"), 1);
}

TEST_F(RigctlServer, ConnectionChurnLeaksNoDescriptorAndNoThread) {
  start();
  // Settle: one client served, so that everything lazily made exists.
  int fd = connectTo(port);
  ASSERT_TRUE(sendAll(fd, "f\n"));
  ASSERT_EQ(readLines(fd, 1), "14070000\n");
  close(fd);
  ASSERT_TRUE(waitFor([&] {
    fd = connectTo(port);
    const bool ok = sendAll(fd, "f\n") && readLines(fd, 1) == "14070000\n";
    close(fd);
    return ok;
  }));
  ASSERT_TRUE(waitFor([] { return RigctlClientCount() == 0; }));
  const int fds0 = countEntries("/proc/self/fd");
  const int threads0 = countEntries("/proc/self/task");
  for (int i = 0; i < 200; i++) {
    fd = connectTo(port);
    ASSERT_GE(fd, 0) << i;
    // Half say something first, half just go; some ask for keying.
    if (i % 2) sendAll(fd, i % 4 == 1 ? "T 1\n" : "f\n");
    close(fd);
  }
  // The server closes its side once it sees each one go.
  EXPECT_TRUE(waitFor([&] { return RigctlClientCount() == 0 && countEntries("/proc/self/fd") == fds0; }))
      << countEntries("/proc/self/fd") << " descriptors, " << fds0 << " before";
  EXPECT_EQ(countEntries("/proc/self/task"), threads0);
  fd = connectTo(port);
  ASSERT_TRUE(sendAll(fd, "f\n"));
  EXPECT_EQ(readLines(fd, 1), "14070000\n");
  close(fd);
}

TEST_F(RigctlServer, MisbehavingClientsHarmNeitherTheServerNorOthers) {
  start();
  const int good = connectTo(port);
  ASSERT_GE(good, 0);
  auto goodAnswers = [&] { return sendAll(good, "f\n") && readLines(good, 1, 5000) == "14070000\n"; };
  ASSERT_TRUE(goodAnswers());

  // A line of 1 MB: one error report for it, then the next line is served.
  const int longLine = connectTo(port);
  std::thread writer([&] { sendAll(longLine, std::string(1 << 20, 'F') + "\nf\n"); });
  EXPECT_EQ(readLines(longLine, 2, 20000), "RPRT -1\n14070000\n");
  writer.join();
  EXPECT_TRUE(goodAnswers());

  // Binary junk: every line it makes is answered with an error report.
  const int junk = connectTo(port);
  std::mt19937 rng(28);
  std::string bytes;
  for (int i = 0; i < 20000; i++) bytes += static_cast<char>(rng() % 256);
  for (char& c : bytes)
    if (c == '\n') c = 'x';
  for (size_t i = 100; i < bytes.size(); i += 100) bytes[i] = '\n';
  bytes += "\nf\n";
  ASSERT_TRUE(sendAll(junk, bytes));
  const std::string got = readLines(junk, 201, 10000);
  EXPECT_EQ(got.substr(got.size() - 9), "14070000\n");
  EXPECT_EQ(got.find("RPRT -1\n"), 0u);
  EXPECT_TRUE(goodAnswers());

  // A client that asks and never reads: dropped when its answers pile up,
  // while the others are served on time.
  const int deaf = connectTo(port);
  const int small = 4096;
  setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string many;
  for (int i = 0; i < 400; i++) many += "\\dump_state\n";
  std::thread flood([&] {
    for (int i = 0; i < 200 && sendAll(deaf, many); i++) {
    }
  });
  EXPECT_TRUE(waitFor([&] { return logged("does not read its answers"); }, 20000));
  for (int i = 0; i < 5; i++) EXPECT_TRUE(goodAnswers());
  shutdown(deaf, SHUT_RDWR);
  flood.join();
  for (int fd : {good, longLine, junk, deaf}) close(fd);
}

TEST_F(RigctlServer, SlotsAreBounded) {
  start();
  std::vector<int> fds;
  for (int i = 0; i < 8; i++) {
    fds.push_back(connectTo(port));
    ASSERT_TRUE(sendAll(fds.back(), "f\n"));
    ASSERT_EQ(readLines(fds.back(), 1), "14070000\n") << i;
  }
  const int ninth = connectTo(port);
  bool closed = false;
  sendAll(ninth, "f\n");
  EXPECT_EQ(readLines(ninth, 1, 5000, &closed), "");
  EXPECT_TRUE(closed);
  close(ninth);
  close(fds[0]);
  // A slot freed is a slot again.
  EXPECT_TRUE(waitFor([&] {
    const int fd = connectTo(port);
    const bool ok = sendAll(fd, "f\n") && readLines(fd, 1, 1000) == "14070000\n";
    close(fd);
    return ok;
  }));
  for (size_t i = 1; i < fds.size(); i++) close(fds[i]);
}
