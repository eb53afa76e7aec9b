// The whole remote path in the sandbox: zemsim with the transceiver on USB
// runs the controller (remote use on in its settings), and zemremote takes
// the unit's audio, sends its own and records the spectrum. The tone of the
// capture file is measured in what zemremote decoded, zemremote's tone in
// the sandbox's playback file, and the simulated transceiver's two tones at
// their line positions.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox_fixture.h"

namespace {
pid_t spawn(const std::vector<std::string>& args, const std::string& log, int* stdinFd) {
  int in[2];
  if (pipe(in) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    FILE* f = std::fopen(log.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::vector<char*> av;
    for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    setpgid(0, 0);
    execv(av[0], av.data());
    _exit(127);
  }
  close(in[0]);
  *stdinFd = in[1];
  return pid;
}

// Ends a child: SIGTERM (unless it is left to end by itself), then SIGKILL
// after ms; its exit status or -1.
int finish(pid_t pid, int ms, bool term = true) {
  if (term) kill(pid, SIGTERM);
  for (int i = 0; i < ms / 10; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    usleep(10000);
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

uint16_t freePort() {
  for (uint16_t p = 26000 + static_cast<uint16_t>(getpid() % 6000);; ++p) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return p;
  }
}

std::vector<int16_t> samples(const std::string& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Frequency of the left channel from its rising zero crossings over the loud
// part. A loaded machine can leave gaps of silence in a real-time stream; the
// periods that span one are left out (those far from the median), so the pitch
// is measured where the tone plays.
double toneHz(const std::vector<int16_t>& s) {
  size_t first = 0;
  while (first < s.size() / 2 && std::abs(s[2 * first]) < 2000) ++first;
  const size_t frames = s.size() / 2;
  if (frames < first + 4800) return 0;
  // Skip the start-up of the decoder, then a whole second at most.
  const size_t a = first + 960, b = std::min(frames, a + 48000);
  std::vector<size_t> periods;
  size_t last = 0;
  for (size_t i = a; i + 1 < b; ++i) {
    if (!(s[2 * i] < 0 && s[2 * i + 2] >= 0)) continue;
    if (last != 0) periods.push_back(i - last);
    last = i;
  }
  if (periods.size() < 100) return 0;
  std::vector<size_t> sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  const double median = static_cast<double>(sorted[sorted.size() / 2]);
  double sum = 0;
  size_t n = 0;
  for (size_t p : periods)
    if (std::abs(static_cast<double>(p) - median) <= median / 4) {
      sum += static_cast<double>(p);
      ++n;
    }
  if (n < 100) return 0;
  return 48000.0 * static_cast<double>(n) / sum;
}

TEST(RemoteMedia, AudioBothWaysAndTheSpectrumReachTheClient) {
  Sandbox sb;
  const std::string root = sb.root();
  const uint16_t port = freePort();
  sb.writeFile("/opt/set/setup.txt",
               "EnableKeyb: 0\nEnableGPIO: 0\nEnableTime: 0\nEnableRead: 1\nEnableWrite: 1\nEnableFFT: 1\n"
               "AudioCompress: 64000\nDivide: 4\nChunkTime: 10.000000\nBufferingTime: 100.000000\nTcpPort: " +
                   std::to_string(port) + "\n");
  sb.writeFile("/opt/set/access.txt", "op-pass\n");
  sb.writeFile("/pw", "op-pass\n");
  // zemremote's voice: 600 Hz, 6 s (playback opens its device 3 s after it starts).
  // The maker's transceiver is on the ext-IO port too: its parameter frames say
  // that its audio is on, without which nothing is played.
  std::vector<int16_t> voice(48000 * 6 * 2);
  for (int i = 0; i < 48000 * 6; ++i)
    voice[2 * i] = voice[2 * i + 1] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 600.0 * i / 48000)));
  sb.writeFile("/voice.raw", std::string(reinterpret_cast<char*>(voice.data()), voice.size() * 2));

  int simIn = -1, remIn = -1;
  const pid_t sim = spawn({std::string(ZEM_BINARY_DIR) + "/sim/zemsim", "--root", root, "--fast-start", "--zem-usb",
                           "--trx", "extio", "--http", "off"},
                          root + "/zemsim.log", &simIn);
  ASSERT_GT(sim, 0);
  // The remote threads are started after the server.
  const bool up =
      waitFor([&] { return sb.readFile("/zemsim.log").find("Th_leggi start") != std::string::npos; }, 30000);
  if (!up) {
    finish(sim, 5000);
    FAIL() << sb.readFile("/zemsim.log");
  }
  const pid_t rem = spawn({std::string(ZEM_BINARY_DIR) + "/tools/zemremote", "--port", std::to_string(port),
                           "--password-file", sb.path("/pw"), "--audio-out", sb.path("/heard.raw"), "--audio-in",
                           sb.path("/voice.raw"), "--spectrum-out", sb.path("/spectrum.bin"), "--interval", "0"},
                          root + "/zemremote.log", &remIn);
  ASSERT_GT(rem, 0);
  const bool got = waitFor(
      [&] {
        return sb.readFile("/heard.raw").size() > 48000 * 4 * 2 && sb.readFile("/spectrum.bin").size() >= 1706 * 3 &&
               sb.readFile("/run/audio-out.raw").size() > 48000 * 4 * 2;
      },
      20000);
  EXPECT_EQ(write(remIn, "quit\n", 5), 5);
  EXPECT_EQ(finish(rem, 3000, false), 0);
  close(remIn);
  EXPECT_EQ(finish(sim, 10000), 0) << sb.readFile("/zemsim.log");
  close(simIn);
  ASSERT_TRUE(got) << "heard " << sb.readFile("/heard.raw").size() << " spectrum "
                   << sb.readFile("/spectrum.bin").size() << " played " << sb.readFile("/run/audio-out.raw").size()
                   << "\n"
                   << sb.readFile("/zemremote.log");

  // The capture file's 1 kHz, through Opus, at the client.
  EXPECT_NEAR(toneHz(samples(sb.readFile("/heard.raw"))), 1000.0, 5.0);
  // The client's 600 Hz, through Opus and the ring, in the playback file.
  EXPECT_NEAR(toneHz(samples(sb.readFile("/run/audio-out.raw"))), 600.0, 5.0);
  // 1600 mode (the default): N 4096, 1706-byte lines; +18.75 kHz is bin 200
  // and -56.25 kHz bin -600 of 93.75 Hz.
  const std::string lines = sb.readFile("/spectrum.bin");
  const auto* line = reinterpret_cast<const uint8_t*>(lines.data()) + lines.size() / 1706 * 1706 - 1706;
  int peak = 0;
  for (int i = 1; i < 1706; ++i)
    if (line[i] > line[peak]) peak = i;
  EXPECT_EQ(peak, 953);
  int second = peak < 600 ? 900 : 0;
  for (int i = 0; i < 1706; ++i)
    if (std::abs(i - peak) > 3 && line[i] > line[second]) second = i;
  EXPECT_EQ(second, 553);
}
}  // namespace
