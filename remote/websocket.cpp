// WebSocket server for the one remote operator: listening socket, handshake,
// password, the frame loop with the dispatch of the client's messages, the
// controller commands ("ST"), and the senders. The Wsocket thread is the only
// reader of the client socket; the monitor loop, the link threads and the audio
// capture write through the senders, one whole frame at a time under wsMutex.
// The client socket is closed only by the server thread, under wsMutex, so a
// sender never writes to a descriptor that has been reused.
#include "remote/websocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "remote/audio.h"
#include "state/hooks.h"
#include "state/works.h"

std::atomic<int> wsStallMs{5000};
std::atomic<int> wsWriteMs{1000};
std::atomic<int> wsRebootDelayMs{4000};

namespace {
// 1 right after a handshake: the next text message is the password.
std::atomic<int> isFirst{0};

constexpr int kPollSliceMs = 200;  // how soon a wait sees `running` drop
constexpr int kMax7BitPayload = 123;
constexpr int kSpectrumPiece = 512;
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool stillRunning(Works* w) { return w->running.load() != 0; }

// Buffered, time-bounded reads from the client socket. A read that has begun
// (a frame or a line) must finish within wsStallMs; waiting for the start of a
// frame is unbounded but ends when `running` drops.
struct Reader {
  int fd;
  Works* w;
  uint8_t buf[2048];
  size_t pos = 0;
  size_t end = 0;
  int err = 0;  // errno of the failure, 0 for the end of the stream or a time-out

  // Refills the buffer; false on end of stream, error or time-out. deadline < 0
  // waits without a bound while the controller runs.
  bool fill(int64_t deadline) {
    pos = end = 0;
    for (;;) {
      if (!stillRunning(w)) return false;
      int slice = kPollSliceMs;
      if (deadline >= 0) {
        int64_t left = deadline - monoMs();
        if (left <= 0) return false;
        if (left < slice) slice = static_cast<int>(left);
      }
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, slice);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return false;
      }
      if (r == 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        end = static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      err = n < 0 ? errno : 0;
      return false;
    }
  }

  // Copies n bytes to dst (or drops them when dst is null); got counts what
  // arrived. The whole piece must arrive within wsStallMs; with `firstBy` the
  // first byte may wait until then (-1: without a bound, while running).
  bool read(uint8_t* dst, size_t n, size_t* got = nullptr, int64_t firstBy = 0) {
    size_t done = 0;
    int64_t deadline = firstBy != 0 ? firstBy : monoMs() + wsStallMs.load();
    while (done < n) {
      if (pos == end) {
        if (!fill(deadline)) {
          if (got) *got = done;
          return false;
        }
        if (done == 0 && firstBy != 0) deadline = monoMs() + wsStallMs.load();
      }
      size_t k = std::min(n - done, end - pos);
      if (dst) std::memcpy(dst + done, buf + pos, k);
      pos += k;
      done += k;
    }
    if (got) *got = done;
    return true;
  }

  // One line of at most max-1 bytes, ending after '\n' (or cut at max-1), NUL
  // terminated. Returns its length, 0 on failure.
  size_t line(char* out, size_t max, int64_t deadline) {
    size_t n = 0;
    while (n + 1 < max) {
      if (pos == end && !fill(deadline)) break;
      char c = static_cast<char>(buf[pos++]);
      out[n++] = c;
      if (c == '\n') break;
    }
    out[n] = '\0';
    return n;
  }
};

// Writes the whole buffer within wsWriteMs; false on error or time-out.
bool writeAllBounded(int fd, const void* data, size_t n, bool socket) {
  const auto* p = static_cast<const uint8_t*>(data);
  const int64_t deadline = monoMs() + wsWriteMs.load();
  while (n > 0) {
    ssize_t k = socket ? send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT) : write(fd, p, n);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    int64_t left = deadline - monoMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd pf{fd, POLLOUT, 0};
    poll(&pf, 1, static_cast<int>(left));
  }
  return true;
}

// Sends one frame to the authorised client under wsMutex. A write that fails
// or does not finish in time shuts the connection down: the server thread
// then sees the end of the stream and closes the socket.
bool sendLocked(Works* w, const uint8_t* frame, size_t n) {
  int fd = w->wsFD.load();
  if (w->remoteConnected.load() == 0 || fd < 0) return false;
  if (writeAllBounded(fd, frame, n, true)) return true;
  int e = errno;
  shutdown(fd, SHUT_RDWR);
  w->remoteConnected = 0;
  logErr("remote client write failed (%d), connection dropped", e);
  return false;
}

bool sendFrame(Works* w, const uint8_t* frame, size_t n) {
  if (w->remoteConnected.load() == 0) return false;
  std::this_thread::sleep_for(std::chrono::microseconds(10));
  std::lock_guard<std::mutex> l(*w->wsMutex);
  return sendLocked(w, frame, n);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool send7Bit(Works* w, const char tag[2], const uint8_t* data, int n) {
  uint8_t f[4 + kMax7BitPayload];
  f[0] = 0x82;
  f[1] = static_cast<uint8_t>(n + 2);
  f[2] = static_cast<uint8_t>(tag[0]);
  f[3] = static_cast<uint8_t>(tag[1]);
  if (n > 0) std::memcpy(f + 4, data, static_cast<size_t>(n));
  return sendFrame(w, f, static_cast<size_t>(n) + 4);
}

// Same-time comparison: every byte of both padded texts is looked at whatever
// they hold, so the time taken tells nothing about the password.
bool samePassword(const uint8_t* got, size_t gotLen, const std::string& want) {
  uint8_t a[128] = {};
  uint8_t b[128] = {};
  std::memcpy(a, got, std::min(gotLen, sizeof a));
  std::memcpy(b, want.data(), std::min(want.size(), sizeof b));
  volatile uint8_t diff = static_cast<uint8_t>(gotLen != want.size());
  for (size_t i = 0; i < sizeof a; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// ---- handshake ----

const char* const kHeaders[7] = {"GET ",
                                 "Host: ",
                                 "Sec-WebSocket-Version: ",
                                 "Sec-WebSocket-Protocol: ",
                                 "Sec-WebSocket-Key: ",
                                 "Connection: keep-alive, Upgrade",
                                 "Upgrade: websocket"};

bool handshake(Reader& r) {
  char line[1024];
  std::string key;
  int step = 0;
  // The whole request within twice the stall time: a client dripping header
  // lines cannot hold the only connection.
  const int64_t deadline = monoMs() + 2 * wsStallMs.load();
  while (step <= 7) {
    size_t n = r.line(line, sizeof line, deadline);
    if (n == 0) {
      if (r.err != 0) logErr("TCP read error %d", r.err);
      return false;
    }
    logInfo("Received %d bytes %s", static_cast<int>(n), line);
    if (n <= 2) {
      step++;
      logInfo("status advanced %d", step);
      continue;
    }
    for (const char* h : kHeaders) {
      size_t hl = std::strlen(h);
      if (std::strncmp(line, h, hl) != 0) continue;
      step++;
      diag("Caught %s go to status %d/%d\n", h, step, 7);
      if (h == kHeaders[4]) {
        key.assign(line + hl);
        if (!key.empty() && key.back() == '\n') key.pop_back();
        if (!key.empty() && key.back() == '\r') key.pop_back();
        logInfo("Caught key %s", key.c_str());
      }
      break;
    }
  }
  char reply[128];
  const std::string accept = WsAcceptValue(key);
  const char* fixed[] = {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: websocket\r\n", "Connection: Upgrade\r\n"};
  for (const char* t : fixed) {
    bool ok = writeAllBounded(r.fd, t, std::strlen(t), true);
    logInfo("sent %d bytes error %d", ok ? static_cast<int>(std::strlen(t)) : -1, ok ? 0 : errno);
    if (!ok) return false;
  }
  std::snprintf(reply, sizeof reply, "Sec-WebSocket-Accept: %s\r\n", accept.c_str());
  const char* tail = "Sec-WebSocket-Protocol: chat\r\n\r\n";
  for (const char* t : {static_cast<const char*>(reply), tail}) {
    bool ok = writeAllBounded(r.fd, t, std::strlen(t), true);
    logInfo("sent %d bytes error %d", ok ? static_cast<int>(std::strlen(t)) : -1, ok ? 0 : errno);
    if (!ok) return false;
  }
  return true;
}

// ---- the client's messages ----

enum class Step { Go, End };

// Writes a client command to a link port; the connection ends when it fails.
Step toPort(int fd, const uint8_t* text, size_t n, const char* failText, const char* what) {
  if (fd <= 0) {
    logErr("remote %s command dropped: no %s port open", what, what);
    return Step::Go;
  }
  if (writeAllBounded(fd, text, n, false)) return Step::Go;
  logErr(failText, errno);
  return Step::End;
}

Step binaryMessage(Works* w, const uint8_t* p, size_t len) {
  if (len < 2) return Step::Go;
  const uint8_t* text = p + 2;
  const size_t n = len - 2;
  if (p[0] == 'C' && p[1] == 'A') {
    if (toPort(w->catFD.load(), text, n, "TCP read Error 7a %d", "CAT") == Step::End) {
      // The CAT thread sees its flag drop, stops the relay and raises its alarm.
      w->setup->enableCAT = '0';
      return Step::End;
    }
  } else if (p[0] == 'S' && p[1] == 'C') {
    return toPort(w->serFD.load(), text, n, "TCP read Error 7a %d", "ext-IO");
  } else if (p[0] == 'P' && p[1] == 'A') {
    diag("S BUFFER WEB SERVER : %s\n", reinterpret_cast<const char*>(text));
    return toPort(w->serFD.load(), text, n, "TCP read Error 8a %d", "ext-IO");
  } else if (p[0] == 'S' && p[1] == 'T') {
    // A longer text than remoteCmd holds (a 16-bit frame) is cut to fit.
    std::memset(w->remoteCmd, 0, sizeof w->remoteCmd);
    std::memcpy(w->remoteCmd, text, std::min(n, sizeof w->remoteCmd - 1));
    dispStat(w);
  } else if (p[0] == 'S' && p[1] == 'O') {
    if (len < 6) return Step::Go;
    uint32_t an = get32(p + 2);
    if (an > len - 6) {
      logErr("audio frame of %u bytes carries only %u", an, static_cast<unsigned>(len - 6));
      return Step::Go;
    }
    PlayWebSockAudio(w, p + 6, an);
  }
  // "SP" and anything else: nothing to do.
  return Step::Go;
}

Step textMessage(Works* w, uint8_t* p, size_t len, const uint8_t mask[4]) {
  for (size_t i = 0; i < len; ++i) p[i] ^= mask[i % 4];
  if (isFirst.load() != 0) {
    isFirst = 0;
    if (!samePassword(p, len, w->accessPassword.get())) {
      logInfo("remote client refused: wrong password");
      return Step::End;
    }
    logInfo("remote client accepted");
    w->remoteConnected = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PlaybackRingReset(w);
    logInfo("Receiving data");
    return Step::Go;
  }
  if (len >= 2 && p[0] == 'X' && p[1] == 'Y') {
    // Position reports of the client's pointer: read, nothing follows.
    char a[6] = {}, b[6] = {};
    if (len > 2) std::memcpy(a, p + 2, std::min<size_t>(5, len - 2));
    if (len > 7) std::memcpy(b, p + 7, std::min<size_t>(5, len - 7));
    int x = 0, y = 0;
    std::sscanf(a, "%05d", &x);
    std::sscanf(b, "%05d", &y);
  }
  return Step::Go;
}

// Reads and handles one frame. End on any read failure or malformed frame.
Step frame(Works* w, Reader& r, std::vector<uint8_t>& rx, bool& warnedEarly, int64_t passwordBy) {
  uint8_t h[2];
  // An authorised client may stay quiet; until then the password is due.
  const int64_t firstBy = w->remoteConnected.load() != 0 ? -1 : passwordBy;
  if (!r.read(h, 1, nullptr, firstBy)) {
    if (firstBy >= 0 && r.err == 0 && stillRunning(w) && monoMs() >= firstBy)
      logErr("remote client sent no password in time");
    else
      logErr("TCP read Error 1a %d", r.err);
    return Step::End;
  }
  if (!r.read(h + 1, 1)) {
    logErr("TCP read Error 1a %d", r.err);
    return Step::End;
  }
  const uint8_t type = h[0];
  const bool masked = (type & 1) != 0;
  if ((h[1] & 0x80) != 0 || h[1] == 127) {
    logErr("unsupported frame length byte %x", h[1]);
    return Step::End;
  }
  size_t len = h[1];
  const bool wide = h[1] == 126;
  if (wide) {
    uint8_t l2[2];
    if (!r.read(l2, 2)) {
      logErr("TCP read Error 2a %d", r.err);
      return Step::End;
    }
    len = (static_cast<size_t>(l2[0]) << 8) | l2[1];
  }
  if (type == 0x81 && wide) {
    logErr("wrong message length: is %d instead of %d", static_cast<int>(len), 125);
    return Step::End;
  }
  if (type == 0x82 && !wide && len < 2) {
    logErr("binary frame of %d bytes has no tag", static_cast<int>(len));
    return Step::End;
  }
  uint8_t mask[4] = {};
  if (masked && !wide && !r.read(mask, 4)) {
    logErr("TCP read Error 3a %d", r.err);
    return Step::End;
  }
  const size_t cap = rx.size() - 1;
  if (len > cap) {
    // Longer than any legal frame: read away in pieces, the connection goes on.
    if (!r.read(nullptr, len)) {
      logErr("TCP read Error 4a %d", r.err);
      return Step::End;
    }
    logErr("frame of %d bytes skipped", static_cast<int>(len));
    return Step::Go;
  }
  size_t got = 0;
  if (!r.read(rx.data(), len, &got)) {
    if (type == 0x81) logErr("wrong message length: is %d instead of %d", static_cast<int>(got), static_cast<int>(len));
    logErr(wide ? "TCP read Error 4a %d" : "TCP read Error 3a %d", r.err);
    logErr("TCP read Error 6a %d", r.err);
    return Step::End;
  }
  rx[len] = 0;
  if (type == 0x81) return textMessage(w, rx.data(), len, mask);
  if (type == 0x82) {
    if (w->remoteConnected.load() == 0) {
      if (!warnedEarly) logErr("remote client sent commands before the password: discarded");
      warnedEarly = true;
      return Step::Go;
    }
    return binaryMessage(w, rx.data(), len);
  }
  logErr("wrong message type: %x", type);
  return Step::Go;
}

void closeClient(Works* w, int fd) {
  std::lock_guard<std::mutex> l(*w->wsMutex);
  w->remoteConnected = 0;
  if (w->wsFD.load() == fd) w->wsFD = -1;
  if (close(fd) != 0) logErr("TCP close Error");
}

void sleepWhileRunning(Works* w, int ms) {
  const int64_t until = monoMs() + ms;
  while (stillRunning(w) && monoMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---- controller commands ----

bool ampBusy(Works* w) { return (w->ampStatus1.load() & 7) != 0 || (w->ampStatus3.load() & 8) != 0; }

void cmdBank(Works* w, const char*) {
  if (ampBusy(w)) {
    // A bank change during a tune would store the tune in the new bank.
    w->uiNotice.fetch_or(0x10);
    logInfo("remote bank change refused: amplifier busy");
    return;
  }
  diag("ChangeBanco\n");
  upHooks.ChangeBanco(w);
  w->uiNotice.fetch_and(static_cast<byte>(~0x10));
}

void cmdNothing(Works*, const char*) {}

void fftOn(Works* w, char span) {
  w->setup->fftRunning = '1';
  w->setup->enable1600 = span;
  if (w->divideFactor.load() <= 1) w->divideFactor = 2;
}
void cmdFftOff(Works* w, const char*) { w->setup->fftRunning = '0'; }
void cmdFftHalf(Works* w, const char*) { fftOn(w, '0'); }
void cmdFftFull(Works* w, const char*) { fftOn(w, '1'); }

void cmdDivide(Works* w, const char* cmd) {
  char* end = nullptr;
  long v = std::strtol(cmd + 6, &end, 10);
  // The divider must stay a positive count of the Divide setting's two digits.
  if (end == cmd + 6 || v < 1 || v > 99) {
    logErr("remote divide factor refused: %.12s", cmd + 6);
    return;
  }
  w->divideFactor = static_cast<int>(v);
}

void cmdReboot(Works* w, const char*) {
  upHooks.SendPanelCmd(w, 197);
  sleepWhileRunning(w, wsRebootDelayMs.load());
  runCmd(Cmd::Reboot);
}

struct RemoteCmd {
  const char* prefix;
  void (*run)(Works*, const char*);
};

// Matched on their start, first match wins.
const RemoteCmd kRemoteCmds[] = {
    {"QARNBANK", cmdBank},     // next memory bank
    {"QARNPA1", cmdBank},      // the same, older clients
    {"QARNTU2", cmdNothing},   // tune request: not acted on
    {"QARNFT00", cmdFftOff},   // spectrum streaming off
    {"QARNFT01", cmdFftHalf},  // spectrum on, half span
    {"QARNFT02", cmdFftFull},  // spectrum on, full span
    {"QARNFD", cmdDivide},     // spectrum divider: the number after the tag
    {"QARNRB", cmdReboot},     // power command to the supervisor, then reboot
};
}  // namespace

std::string WsAcceptValue(const std::string& key) {
  std::string in = key + kGuid;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  gchar* b = g_base64_encode(d, sizeof d);
  std::string out(b);
  g_free(b);
  return out;
}

size_t WsReceiveCapacity(Works* w) {
  // An uncompressed audio chunk: tag, 4 length bytes and chunkSamples stereo
  // frames; 16-bit lengths cap every frame at 65535.
  long long need = static_cast<long long>(w->chunkSamples.load()) * 4 + 6;
  if (need < 1024) need = 1024;
  if (need > 65535) need = 65535;
  return static_cast<size_t>(need);
}

void dispStat(Works* w) {
  diag("BUFFER Wsocket : %s\n", w->remoteCmd);
  for (const RemoteCmd& c : kRemoteCmds) {
    if (std::strncmp(w->remoteCmd, c.prefix, std::strlen(c.prefix)) == 0) {
      c.run(w, w->remoteCmd);
      return;
    }
  }
}

void WsServeClient(Works* w, int fd, bool upgraded) {
  auto r = std::make_unique<Reader>();
  r->fd = fd;
  r->w = w;
  PlaybackNewConnection(w);
  bool ok = upgraded || handshake(*r);
  if (ok) {
    {
      std::lock_guard<std::mutex> l(*w->wsMutex);
      w->wsFD = fd;
    }
    isFirst = 1;
    std::vector<uint8_t> rx(WsReceiveCapacity(w) + 1);
    bool warnedEarly = false;
    const int64_t passwordBy = monoMs() + 2 * wsStallMs.load();
    while (stillRunning(w) && frame(w, *r, rx, warnedEarly, passwordBy) == Step::Go) {
    }
    logInfo("TCP exiting");
  }
  closeClient(w, fd);
  logInfo("TCP closed");
}

void Wsocket(Works* w) {
  const auto port = static_cast<uint16_t>(w->tcpPort.load());
  logInfo("Wsocket on port %d mode %c", port, w->setup->webSocket.load());
  // A start-up pause: scaled like the others of the start sequence.
  sleepWhileRunning(w, static_cast<int>(2000 * profile().pauseScale));
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) {
    logErr("Socket open error %d", errno);
    w->wsServerUp = 0;
    return;
  }
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    logErr("Binding error %d", errno);
    close(ls);
    w->wsServerUp = 0;
    return;
  }
  if (listen(ls, 1) != 0) {
    logErr("Listening error %d", errno);
    close(ls);
    w->wsServerUp = 0;
    return;
  }
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  w->wsListenPort = ntohs(a.sin_port);
  logInfo("Listening on port %d", ntohs(a.sin_port));

  while (stillRunning(w)) {
    w->remoteConnected = 0;
    pollfd p{ls, POLLIN, 0};
    int pr = poll(&p, 1, kPollSliceMs);
    if (pr <= 0) continue;
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    int fd = accept4(ls, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EBADF || e == EINVAL || e == ENOTSOCK || e == EOPNOTSUPP) {
        logErr("Accept-ing error %d", e);
        break;
      }
      // A client that gave up, or no descriptor free for now: keep listening.
      logErr("Accept-ing error %d", e);
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) sleepWhileRunning(w, 100);
      continue;
    }
    // A client that vanishes without closing is found out by the keep-alive
    // probes even when nothing is sent to it.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = 30, intvl = 5, cnt = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    char addr[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr)) {
      logErr("inet_ntoa error %d", errno);
      close(fd);
      continue;
    }
    logInfo("Connected by %s", addr);
    WsServeClient(w, fd);
  }
  close(ls);
  w->wsListenPort = 0;
  w->wsServerUp = 0;
}

// ---- senders ----

void sendWebSockStatusFrame(Works* w, const uint8_t* data, int n) {
  if (w->remoteConnected.load() == 0) return;
  if (n < 0 || n > kMax7BitPayload) {
    logErr("status frame of %d bytes not sent", n);
    return;
  }
  send7Bit(w, "ST", data, n);
}

void sendWebSockCatFrame(Works* w, const char* data, int n) {
  if (w->remoteConnected.load() == 0 || n <= 0) return;
  // A longer reply goes out over several frames, in order.
  for (int off = 0; off < n; off += kMax7BitPayload) {
    int k = std::min(kMax7BitPayload, n - off);
    if (!send7Bit(w, "CA", reinterpret_cast<const uint8_t*>(data) + off, k)) return;
  }
}

void sendWebSockSerParFrame(Works* w, const uint8_t* data, int n) {
  if (w->remoteConnected.load() == 0) return;
  if (n < 0 || n > kMax7BitPayload) {
    logErr("parameter text of %d bytes not sent", n);
    return;
  }
  send7Bit(w, "PA", data, n);
}

void sendWebSockSerSpectrFrame(Works* w, const uint8_t* data, int n) {
  if (w->remoteConnected.load() == 0 || n <= 0) return;
  uint8_t f[4 + 10 + kSpectrumPiece];
  f[0] = 0x82;
  f[1] = 126;
  f[2] = (10 + kSpectrumPiece) >> 8;
  f[3] = (10 + kSpectrumPiece) & 0xFF;
  f[4] = 'S';
  f[5] = 'P';
  put32(f + 6, static_cast<uint32_t>(n));
  for (int off = 0; off < n; off += kSpectrumPiece) {
    put32(f + 10, static_cast<uint32_t>(off));
    int k = std::min(kSpectrumPiece, n - off);
    std::memcpy(f + 14, data + off, static_cast<size_t>(k));
    std::memset(f + 14 + k, 0, static_cast<size_t>(kSpectrumPiece - k));
    if (!sendFrame(w, f, sizeof f)) return;
  }
}

void sendWebSockAudioFrame(Works* w, const int16_t* samples) {
  if (w->remoteConnected.load() == 0) return;
  const int chunk = w->chunkSamples.load();
  const int raw = chunk * 4;
  if (chunk <= 0 || raw + 6 > 65535) {
    logErr("audio chunk of %d frames cannot be sent", chunk);
    return;
  }
  thread_local std::vector<uint8_t> f;
  f.resize(static_cast<size_t>(raw) + 10);
  std::this_thread::sleep_for(std::chrono::microseconds(10));
  std::lock_guard<std::mutex> l(*w->wsMutex);
  int n = raw;
  auto* enc = static_cast<OpusEncoder*>(w->opusEncoder);
  if (w->audioBitrate.load() > 0 && enc) {
    n = opus_encode(enc, samples, chunk, f.data() + 10, raw);
    if (n < 0) {
      diag("encode failed: %s\n", opus_strerror(n));
      return;
    }
  } else {
    std::memcpy(f.data() + 10, samples, static_cast<size_t>(raw));
  }
  if (n <= 0) return;
  f[0] = 0x82;
  f[1] = 126;
  f[2] = static_cast<uint8_t>((n + 6) >> 8);
  f[3] = static_cast<uint8_t>((n + 6) & 0xFF);
  f[4] = 'S';
  f[5] = 'O';
  put32(f.data() + 6, static_cast<uint32_t>(n));
  if (!sendLocked(w, f.data(), static_cast<size_t>(n) + 10)) logErr("rc(%d) != length+10(%d)", -1, n + 10);
}
