// Status-frame fan-out to the remote client over loopback TCP, with the real
// server thread: the time from filling the 58-byte status record to its bytes
// arriving at the client, alone and while other threads stream spectrum and
// CAT frames through the same lock; and the monitor loop's remote step (record
// and send) with and without a connected client.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "remote/websocket.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
// Stands in for the monitor loop's record: the same formats, the same size.
void fillRecord(Works* w, uint8_t* out) {
  char b[80];
  const float t = std::max(w->temp1C.load(), w->temp2C.load());
  int n = std::snprintf(b, sizeof b, "%-4.4s%c%c%c%c%c%c%06.02f%06.2f%06.02f%04.01f%4.1f%04.01f%02d", "20m", '1',
                        '0' + w->attenuator.load(), '0' + w->antennaIdx.load(), w->ampStandby.load() ? '1' : '0', 'T',
                        '0', w->swr.load(), w->fwdPowerW.load(), w->inPowerW.load(), t, 13.8, 8.5, w->bankIdx.load());
  std::memcpy(out, b, static_cast<size_t>(n));
  out[42] = '0';
  std::memset(out + 43, 0, 14);
  std::memcpy(out + 43, "01.005 001.002", 14);
  out[57] = ';';
}

struct Rig {
  Works* w = nullptr;
  std::thread server;
  int client = -1;

  Rig() {
    SystemProfile p = unitProfile();
    p.pauseScale = 0;
    setProfile(p);
    w = new Works();
    w->setup = new Pexasetup();
    w->serMut = new std::mutex;
    w->wsMutex = new std::mutex;
    w->serParams = new SerParams();
    ClearCMDLinear(w);
    InitGlobalVar(w);
    w->running = 1;
    w->accessPassword.set("bench");
    w->swr = 1.2f;
    w->fwdPowerW = 55.5f;
    w->inPowerW = 2.25f;
    w->temp1C = 41.0f;
    for (int port = 27000; port < 27100 && w->wsListenPort.load() == 0; ++port) {
      w->tcpPort = static_cast<int16_t>(port);
      server = std::thread(Wsocket, w);
      for (int i = 0; i < 200 && w->wsListenPort.load() == 0; ++i) usleep(5000);
      if (w->wsListenPort.load() == 0) server.join();
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(w->wsListenPort.load()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string req =
        "GET / HTTP/1.1\r\nHost: b\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n";
    send(client, req.data(), req.size(), 0);
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && recv(client, &c, 1, 0) == 1) reply += c;
    const char pw[] = {'\x81', 5, 0, 0, 0, 0, 'b', 'e', 'n', 'c', 'h'};
    send(client, pw, sizeof pw, 0);
    while (w->remoteConnected.load() == 0) usleep(1000);
  }
  ~Rig() {
    close(client);
    w->running = 0;
    server.join();
  }

  void readExact(uint8_t* p, size_t n) {
    size_t d = 0;
    while (d < n) {
      ssize_t k = recv(client, p + d, n - d, 0);
      if (k <= 0) std::abort();
      d += static_cast<size_t>(k);
    }
  }
  // Reads frames until a status frame has come in whole.
  void awaitStatus() {
    uint8_t h[4];
    std::vector<uint8_t> skip(1024);
    for (;;) {
      readExact(h, 2);
      size_t len = h[1];
      if (h[1] == 126) {
        readExact(h + 2, 2);
        len = (static_cast<size_t>(h[2]) << 8) | h[3];
      }
      if (skip.size() < len) skip.resize(len);
      readExact(skip.data(), len);
      if (len == 60 && skip[0] == 'S' && skip[1] == 'T') return;
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Other producers at their usual rates: a spectrum line (1100 bytes, three
// pieces) every 5 ms and a CAT reply every 2 ms.
struct Load {
  std::atomic<bool> stop{false};
  std::thread spectrum, cat;
  explicit Load(Works* w) {
    spectrum = std::thread([this, w] {
      std::vector<uint8_t> line(1100, 0x40);
      while (!stop.load()) {
        sendWebSockSerSpectrFrame(w, line.data(), 1100);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    cat = std::thread([this, w] {
      while (!stop.load()) {
        sendWebSockCatFrame(w, "FA00014070000;", 14);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Load() {
    stop = true;
    spectrum.join();
    cat.join();
  }
};

void BM_StatusRecordToClient(benchmark::State& state) {
  Rig& r = rig();
  std::unique_ptr<Load> load;
  if (state.range(0)) load = std::make_unique<Load>(r.w);
  uint8_t rec[59];
  for (auto _ : state) {
    fillRecord(r.w, rec);
    sendWebSockStatusFrame(r.w, rec, 58);
    r.awaitStatus();
  }
  load.reset();
  // Drain what the load left in flight so the next run starts clean.
  pollfd p{r.client, POLLIN, 0};
  uint8_t sink[4096];
  while (poll(&p, 1, 50) == 1 && recv(r.client, sink, sizeof sink, 0) > 0) {
  }
  state.SetLabel(state.range(0) ? "spectrum+CAT load" : "alone");
}
BENCHMARK(BM_StatusRecordToClient)->Arg(0)->Arg(1)->UseRealTime();

// The monitor loop's remote step: record and send when a client is there,
// nothing but the test when none is.
void BM_MonitorRemoteStep(benchmark::State& state) {
  Rig& r = rig();
  const bool connected = state.range(0) != 0;
  std::atomic<bool> stop{false};
  // A client that keeps reading, as a live one does.
  std::thread drain([&] {
    uint8_t sink[8192];
    pollfd p{r.client, POLLIN, 0};
    while (!stop.load())
      if (poll(&p, 1, 20) == 1) recv(r.client, sink, sizeof sink, 0);
  });
  const int saved = r.w->remoteConnected.load();
  if (!connected) r.w->remoteConnected = 0;
  uint8_t rec[59];
  for (auto _ : state) {
    if (r.w->remoteConnected.load()) {
      fillRecord(r.w, rec);
      sendWebSockStatusFrame(r.w, rec, 58);
    }
    benchmark::ClobberMemory();
  }
  r.w->remoteConnected = saved;
  stop = true;
  drain.join();
  state.SetLabel(connected ? "client connected" : "no client");
}
BENCHMARK(BM_MonitorRemoteStep)->Arg(0)->Arg(1)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
