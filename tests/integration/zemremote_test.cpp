// zemremote, the operator's client program, against the controller's WebSocket
// server running in this process on a sandbox root: authentication, the
// decoded status record as text and as JSON, the bank command reaching the
// settings file, and the exit status of each failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "remote/websocket.h"
#include "sandbox_fixture.h"
#include "state/works.h"

namespace {
// A record as the monitor loop would fill it on 40 m with the FT-817 route,
// attenuator 3, antenna 3, ATU bypassed while a tune runs, alarm code 5.
std::string record() {
  std::string r = "40m 2320B1";
  r += "002.35"
       "100.50"
       "003.25"
       "51.5"
       " 9.8"
       "12.4"
       "07";
  r += static_cast<char>(6);
  r += "01.005 002.010";
  return r + ";";
}

class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }
  void send(const std::string& s) { ASSERT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Next stdout line within ms, "" when none.
  std::string line(int ms = 5000) { return readLine(out_, outBuf_, ms); }
  std::string errLine(int ms = 5000) { return readLine(err_, errBuf_, ms); }
  // Exit status within ms, -1 when still running.
  int exitCode(int ms = 5000) {
    for (int i = 0; i < ms / 10 && status_ < 0; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

 private:
  static std::string readLine(int fd, std::string& buf, int ms) {
    for (int left = ms; buf.find('\n') == std::string::npos; left -= 20) {
      if (left <= 0) return "";
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) {
        char b[1024];
        ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) return "";
        buf.append(b, static_cast<size_t>(n));
      }
    }
    size_t nl = buf.find('\n');
    std::string l = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    return l;
  }
  pid_t pid_ = -1;
  int status_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
};

uint16_t freePort() {
  for (uint16_t p = 24000 + static_cast<uint16_t>(getpid() % 8000);; ++p) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return p;
  }
}

class ZemRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    w->accessPassword.set("op-pass");
    w->maxBank = 3;
    w->tcpPort = static_cast<int16_t>(freePort());
    w->setup->webSocket = '1';
    sb.writeFile("/pw", "op-pass\n");
    sb.writeFile("/badpw", "op-pas\n");
    server = std::thread(Wsocket, w.w);
    ASSERT_TRUE(waitFor([&] { return w->wsListenPort.load() != 0; }, 10000));
    // Plays the monitor loop: a record every 40 ms while a client is authorised.
    feeder = std::thread([this] {
      const std::string r = record();
      while (!stop.load()) {
        sendWebSockStatusFrame(w.w, reinterpret_cast<const uint8_t*>(r.data()), static_cast<int>(r.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }
  void TearDown() override {
    stop = true;
    feeder.join();
    w->running = 0;
    server.join();
  }
  std::vector<std::string> args(const char* pwFile, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {std::string(ZEM_BINARY_DIR) + "/tools/zemremote", "--port",
                                  std::to_string(w->tcpPort.load()), "--password-file", sb.path(pwFile)};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  Sandbox sb;
  TestWorks w;
  std::thread server, feeder;
  std::atomic<bool> stop{false};
};

TEST_F(ZemRemote, PrintsTheDecodedStatusAndChangesTheBank) {
  ASSERT_EQ(record().size(), 58u);
  Child c(args("/pw", {"--interval", "0.2"}));
  EXPECT_EQ(c.line(),
            "band 40m  if FT-817  att 5dB  ant 3  OPERATE  ATU bypass TUNING  SWR 2.35  fwd 100.5 W  in 3.25 W  "
            "temp 51.5 C  9.8 V  12.4 A  bank 7  alarm 5  sw 01.005 fw 002.010");
  c.send("bank\n");
  EXPECT_TRUE(waitFor([&] { return w->bankIdx.load() == 1; }, 5000));
  EXPECT_TRUE(
      waitFor([&] { return sb.readFile("/opt/set/setup.txt").find("NumBanco: 1\n") != std::string::npos; }, 5000));
  c.send("divide 0\n");
  EXPECT_EQ(c.errLine(), "zemremote: divide takes a number from 1 to 99");
  c.send("fft full\ndivide 12\n");
  EXPECT_TRUE(waitFor([&] { return w->divideFactor.load() == 12; }, 5000));
  EXPECT_EQ(w->setup->enable1600.load(), '1');
  c.send("quit\n");
  EXPECT_EQ(c.exitCode(), 0);
}

// The panel's units: with Fahrenheit selected the panel shows 51.5 C as 124.7 F.
TEST_F(ZemRemote, TemperatureInThePanelsUnit) {
  Child c(args("/pw", {"--interval", "0", "--fahrenheit"}));
  const std::string l = c.line();
  EXPECT_NE(l.find("  temp 124.7 F  "), std::string::npos) << l;
  c.send("quit\n");
  EXPECT_EQ(c.exitCode(), 0);
}

// With the unit's default AudioCompress 0 its audio is raw: zemremote finds
// that out by itself, says so, and keeps the audio instead of dropping it.
TEST_F(ZemRemote, TellsRawAudioFromOpus) {
  w->audioBitrate = 0;
  w->chunkSamples = 480;
  Child c(args("/pw", {"--interval", "0", "--audio-out", sb.path("/heard.raw")}));
  c.line();  // connected and authorised
  std::vector<int16_t> chunk(480 * 2);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<int16_t>(i * 37);
  // One chunk at a time, as the unit's 10 ms pace sends them: the server drops
  // audio that a client has not yet taken from a full send queue.
  for (size_t k = 1; k <= 5; ++k) {
    sendWebSockAudioFrame(w.w, chunk.data());
    EXPECT_TRUE(waitFor([&] { return sb.readFile("/heard.raw").size() == k * chunk.size() * 2; }, 5000))
        << sb.readFile("/heard.raw").size();
  }
  EXPECT_EQ(c.errLine().rfind("zemremote: the unit sends raw audio (its AudioCompress 0)", 0), 0u);
  EXPECT_EQ(sb.readFile("/heard.raw").substr(0, chunk.size() * 2),
            std::string(reinterpret_cast<const char*>(chunk.data()), chunk.size() * 2));
  c.send("quit\n");
  EXPECT_EQ(c.exitCode(), 0);
}

TEST_F(ZemRemote, JsonOneObjectPerRecord) {
  Child c(args("/pw", {"--json", "--interval", "0"}));
  const std::string want =
      "{\"band\":\"40m\",\"interface\":\"FT-817\",\"attenuator\":3,\"attenuator_db\":5,\"antenna\":3,\"standby\":false,"
      "\"atu\":\"bypass\","
      "\"tuning\":true,\"swr\":2.35,\"fwd_w\":100.5,\"in_w\":3.25,\"temp_c\":51.5,\"voltage_v\":9.8,\"current_a\":12.4,"
      "\"bank\":7,\"alarm\":5,\"version\":\"01.005\",\"amp_fw\":\"002.010\"}";
  EXPECT_EQ(c.line(), want);
  EXPECT_EQ(c.line(), want);
  const std::string cat = "FA00007100000;";
  sendWebSockCatFrame(w.w, cat.data(), static_cast<int>(cat.size()));
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) seen = c.line() == "{\"cat\":\"FA00007100000;\"}";
  EXPECT_TRUE(seen);
}

TEST_F(ZemRemote, ExitStatusOfEachFailure) {
  {
    Child c(args("/badpw"));
    EXPECT_EQ(c.exitCode(), 4);
    EXPECT_EQ(c.errLine(), "zemremote: connection closed before any data: password refused");
  }
  EXPECT_EQ(w->bankIdx.load(), 0);
  {
    Child c(args("/missing"));
    EXPECT_EQ(c.exitCode(), 2);
  }
  {
    std::vector<std::string> a = args("/pw");
    a[2] = std::to_string(freePort());  // nobody listens there
    Child c(a);
    EXPECT_EQ(c.exitCode(), 3);
  }
  {
    Child c(args("/pw", {"--interval", "0"}));
    ASSERT_FALSE(c.line().empty());
    // The controller drops the client (as a sender does when it stalls).
    ASSERT_TRUE(waitFor([&] { return w->wsFD.load() >= 0; }, 3000));
    shutdown(w->wsFD.load(), SHUT_RDWR);
    EXPECT_EQ(c.exitCode(), 5);
  }
}
}  // namespace
