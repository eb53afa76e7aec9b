// Link cycle of the amplifier link thread against the simulated micro on a
// pseudo-terminal: status polls per second, the time from queueing a command to
// its first byte on the wire, and the link thread's CPU time, each against the
// floor that the link's fixed pauses impose. The simulated micro sends its
// replies at the unit's line rate. A plain timing program: run it and read the
// lines it prints.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "amp/commands.h"
#include "amp/link.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "platform/sandbox.h"
#include "sim/lib/micro_model.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
using Clock = std::chrono::steady_clock;
// One byte on the unit's port: 10 bits at 115200 baud.
constexpr double kByteNs = 10.0 / 115200.0 * 1e9;

double msSince(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The simulated micro on the master side of a pty, with the time at which the
// first byte of every command frame was read.
struct Peer {
  int master = -1;
  std::string slave;
  ampsim::MicroModel model;
  std::atomic<bool> run{true};
  std::mutex m;
  std::vector<std::pair<std::string, Clock::time_point>> frames;  // text, first byte seen
  std::atomic<long> st{0};

  // The reply goes out one byte per 10 bits at 115200 baud, as the unit's
  // micro sends it, so that the link sees its bytes trickle in.
  void sendAtLineRate(const std::string& out) {
    const auto start = Clock::now();
    for (size_t i = 0; i < out.size(); i++) {
      while (write(master, out.data() + i, 1) != 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
      const auto due = start + std::chrono::nanoseconds(static_cast<long long>((i + 1) * kByteNs));
      while (Clock::now() < due) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  void loop() {
    std::string partial;
    Clock::time_point first{};
    auto last = Clock::now();
    while (run.load()) {
      pollfd p{master, POLLIN, 0};
      poll(&p, 1, 5);
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      auto now = Clock::now();
      model.advance(std::chrono::duration<double>(now - last).count());
      last = now;
      if (n <= 0) continue;
      if (partial.empty()) first = now;
      std::string bytes(buf, static_cast<size_t>(n));
      partial += bytes;
      size_t semi;
      while ((semi = partial.find(';')) != std::string::npos) {
        std::string frame = partial.substr(0, semi + 1);
        partial.erase(0, semi + 1);
        {
          std::lock_guard<std::mutex> l(m);
          frames.emplace_back(frame.substr(2), first);
        }
        if (frame.compare(2, 3, "ST;") == 0) st++;
        std::string out = model.feed(frame);
        sendAtLineRate(out);
        first = Clock::now();
      }
    }
  }
};

double threadCpuMs(std::thread& t) {
  clockid_t cid;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &cid) != 0 || clock_gettime(cid, &ts) != 0) return -1;
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  const double pollSeconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 100;

  char tmpl[] = "/tmp/zembench.XXXXXX";
  const char* root = mkdtemp(tmpl);
  std::string err;
  if (!root || !prepareSandbox(root, &err)) {
    std::fprintf(stderr, "sandbox: %s\n", err.c_str());
    return 1;
  }
  setProfile(sandboxProfile(root));
  setLogSink({});

  Peer peer;
  int slaveFd = -1;
  char name[128] = {};
  if (openpty(&peer.master, &slaveFd, name, nullptr, nullptr) != 0) return 1;
  termios t{};
  tcgetattr(peer.master, &t);
  cfmakeraw(&t);
  tcsetattr(peer.master, TCSANOW, &t);
  fcntl(peer.master, F_SETFL, fcntl(peer.master, F_GETFL) | O_NONBLOCK);
  std::filesystem::create_directories(std::string(root) + "/dev");
  std::filesystem::create_symlink(name, std::string(root) + "/dev/ttyAMA0");

  auto* w = new Works();
  w->setup = new Pexasetup();
  ClearCMDLinear(w);
  InitGlobalVar(w);
  SET_SETUP_TEXT(w->setup->linPort, "/dev/ttyAMA0");
  w->running = 1;

  // Keep standard error quiet while measuring: the link writes a line per
  // fan or settings reply, and the terminal is not what we time.
  fflush(stderr);
  int savedErr = dup(2);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);

  std::thread peerThread([&] { peer.loop(); });
  std::thread link(Linear, w);
  close(slaveFd);

  // Let the initial exchange settle (the link opens the port, the queue is empty).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // 1. status polls per second and CPU with an idle queue.
  const long st0 = peer.st.load();
  const double cpu0 = threadCpuMs(link);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));
  const auto t1 = Clock::now();
  const double cpu1 = threadCpuMs(link);
  const long st1 = peer.st.load();
  const double seconds = msSince(t0, t1) / 1000.0;
  const double pollsPerSec = static_cast<double>(st1 - st0) / seconds;
  const double cpuPct = (cpu1 - cpu0) / (seconds * 1000.0) * 100.0;

  // 2. queue-to-first-byte latency of a command queued at a random moment.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap(0, 60);
  std::vector<double> lat;
  for (int i = 0; i < samples; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + gap(rng)));
    size_t seen;
    {
      std::lock_guard<std::mutex> l(peer.m);
      seen = peer.frames.size();
    }
    const auto q = Clock::now();
    IncPNTIn_CMDLinear(LS_MP_OFF, w);
    for (int k = 0; k < 400; k++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> l(peer.m);
      auto it = std::find_if(peer.frames.begin() + static_cast<long>(seen), peer.frames.end(),
                             [](auto& f) { return f.first == "MP0;"; });
      if (it != peer.frames.end()) {
        lat.push_back(msSince(q, it->second));
        break;
      }
    }
  }

  w->running = 0;
  link.join();
  peer.run = false;
  peerThread.join();
  fflush(stderr);
  dup2(savedErr, 2);

  // Floors. An idle cycle is ST (10 ms pause after its reply) then FM (20 ms):
  // 30 ms for one status poll, plus the time the bytes take on the wire. Here
  // the replies take their line time (the 39-byte status reply and the 17-byte
  // frequency reply, about 4.9 ms) and the commands none; on the unit's port
  // the two 5-byte commands add 0.9 ms more.
  const double byteMs = 10.0 / 115200.0 * 1000.0;
  const double floorHere = 1000.0 / (30.0 + (39 + 17) * byteMs);
  const double floorWire = 1000.0 / (30.0 + (5 + 39 + 5 + 17) * byteMs);
  std::printf("status polls per second: %.2f (floor here %.2f, ratio %.3f; on the unit's port the floor is %.2f)\n",
              pollsPerSec, floorHere, pollsPerSec / floorHere, floorWire);
  // A command queued at a uniformly random moment of the 30 ms cycle waits for
  // the next status decision (15 ms on average: the decision happens once per
  // cycle, right after the status reply) and then the 10 ms pause: 25 ms mean,
  // 10 ms at best.
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    double sum = 0;
    for (double v : lat) sum += v;
    const double mean = sum / static_cast<double>(lat.size());
    std::printf(
        "queue to first byte: mean %.2f ms, min %.2f ms, median %.2f ms, max %.2f ms over %zu (floor mean 25.00 "
        "ms, min 10.00 ms; ratio of means %.3f)\n",
        mean, lat.front(), lat[lat.size() / 2], lat.back(), lat.size(), mean / 25.0);
  }
  std::printf("link thread CPU: %.3f %% of one core, replies at 115200 baud (goal below 1 %%)\n", cpuPct);

  std::filesystem::remove_all(root);
  return 0;
}
