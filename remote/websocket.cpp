// WebSocket server for the one remote operator: listening socket, handshake,
// password, the frame loop with the dispatch of the client's messages, the
// controller commands ("ST"), and the senders. Wsocket accepts; each new
// connection gets its own thread for its handshake and password (a bounded
// number at a time, with a short deadline), and the one that authenticates
// becomes the operator, served on by that thread, the only reader of its
// socket. The monitor loop, the link threads and the audio capture send
// through the senders under wsMutex without ever waiting on the client: the
// operator's outbox keeps the kernel queue small, lets status and CAT frames
// go first and drops the spectrum and audio frames a slow client cannot take.
// The client socket is closed only by its own thread, under wsMutex, so a
// sender never writes to a descriptor that has been reused.
#include "remote/websocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "remote/audio.h"
#include "state/hooks.h"
#include "state/works.h"

std::atomic<int> wsStallMs{5000};
std::atomic<int> wsWriteMs{1000};
std::atomic<int> wsRebootDelayMs{4000};
std::atomic<int> wsPendingMs{3000};
std::atomic<int> wsGuessDelayMs{1000};
std::atomic<int> wsMediaQueueBytes{8192};

namespace {
constexpr int kPollSliceMs = 200;  // how soon a wait sees `running` drop
constexpr int kMax7BitPayload = 123;
constexpr int kSpectrumPiece = 512;
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr int kMaxPendingPerSource = 4;        // of WS_MAX_PENDING: one source cannot take them all
constexpr int kFreeGuesses = 3;                // wrong passwords from one address before the delay
constexpr int kGuessDelayCapFactor = 32;       // the delay grows to at most 32 times its base
constexpr int64_t kForgetMs = 10 * 60 * 1000;  // a source quiet this long starts afresh
constexpr int64_t kNoteEveryMs = 60 * 1000;    // an address's failures are logged once a minute
constexpr int kLogBurst = 40;                  // lines a source may log at once (a handshake takes ~25)
constexpr int kLogPerSecond = 4;               // and then per second
constexpr size_t kMaxSources = 64;
constexpr size_t kLoggedLineMax = 100;  // of a client's text in one log line
constexpr size_t kControlBacklogMax = 64 * 1024;
constexpr int kOperatorSndBuf = 32 * 1024;

bool stillRunning(Works* w) { return w->running.load() != 0; }

std::string cutForLog(const char* text) {
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.size() > kLoggedLineMax) s = s.substr(0, kLoggedLineMax) + "...";
  return s;
}

// ---- what the server remembers of each client address ----

// Wrong passwords (and the delay they earn) and the log budget of one
// address. The book is small and forgets the least recently seen address.
struct Source {
  std::string addr;
  int64_t lastSeenMs = 0;
  int failures = 0;
  int64_t lastFailMs = 0;
  int64_t nextTryMs = 0;  // a password from here is not looked at before this
  int64_t lastNoteMs = -kNoteEveryMs;
  double tokens = kLogBurst;
  int64_t tokensAtMs = 0;
  int suppressed = 0;
};

std::mutex gSourcesMutex;
std::list<Source> gSources;  // most recently seen first

Source& sourceLocked(const std::string& addr) {
  const int64_t now = monoMs();
  for (auto it = gSources.begin(); it != gSources.end(); ++it) {
    if (it->addr != addr) continue;
    if (it != gSources.begin()) gSources.splice(gSources.begin(), gSources, it);
    Source& s = gSources.front();
    if (s.failures > 0 && now - s.lastFailMs > kForgetMs) s.failures = 0;
    s.lastSeenMs = now;
    return s;
  }
  if (gSources.size() >= kMaxSources) gSources.pop_back();
  gSources.push_front(Source{});
  Source& s = gSources.front();
  s.addr = addr;
  s.lastSeenMs = now;
  s.tokensAtMs = now;
  return s;
}

// Whether one more line may be logged for addr; notes what was held back.
bool mayLog(const std::string& addr, int* heldBack) {
  std::lock_guard<std::mutex> l(gSourcesMutex);
  Source& s = sourceLocked(addr);
  const int64_t now = monoMs();
  s.tokens = std::min<double>(kLogBurst, s.tokens + (now - s.tokensAtMs) * kLogPerSecond / 1000.0);
  s.tokensAtMs = now;
  if (s.tokens < 1.0) {
    s.suppressed++;
    return false;
  }
  s.tokens -= 1.0;
  *heldBack = s.suppressed;
  s.suppressed = 0;
  return true;
}

// The delay a password from addr must wait for, in ms from now.
int64_t guessWaitMs(const std::string& addr) {
  std::lock_guard<std::mutex> l(gSourcesMutex);
  const int64_t left = sourceLocked(addr).nextTryMs - monoMs();
  return left > 0 ? left : 0;
}

// Books a password from addr: right clears the count, wrong adds to it and,
// past the free guesses, delays the next one (doubling, capped). Returns the
// failures so far and whether the address is due to be logged.
int bookPassword(const std::string& addr, bool right, int64_t* delayMs, bool* note) {
  std::lock_guard<std::mutex> l(gSourcesMutex);
  Source& s = sourceLocked(addr);
  const int64_t now = monoMs();
  *delayMs = 0;
  *note = false;
  if (right) {
    s.failures = 0;
    s.nextTryMs = 0;
    return 0;
  }
  s.failures++;
  s.lastFailMs = now;
  if (s.failures >= kFreeGuesses) {
    const int64_t base = wsGuessDelayMs.load();
    const int shift = std::min(s.failures - kFreeGuesses, 5);
    *delayMs = std::min<int64_t>(base << shift, base * kGuessDelayCapFactor);
    s.nextTryMs = now + *delayMs;
    if (now - s.lastNoteMs >= kNoteEveryMs) {
      s.lastNoteMs = now;
      *note = true;
    }
  }
  return s.failures;
}

// Log lines on behalf of a connection that has not proved the password yet:
// within its source's budget. Once the connection is the operator's, every
// line is written.
struct ConnLog {
  std::string addr;
  bool trusted = false;

  void put(LogLevel lvl, const char* fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    int heldBack = 0;
    if (!trusted && !mayLog(addr, &heldBack)) return;
    if (heldBack > 0) logInfo("%d log lines of remote clients at %s held back", heldBack, addr.c_str());
    if (lvl == LogLevel::Err)
      logErr("%s", text);
    else if (lvl == LogLevel::Info)
      logInfo("%s", text);
    else
      diag("%s", text);
  }
  void err(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    put(LogLevel::Err, fmt, ap);
    va_end(ap);
  }
  void info(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    put(LogLevel::Info, fmt, ap);
    va_end(ap);
  }
  void dia(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    put(LogLevel::Diag, fmt, ap);
    va_end(ap);
  }
};

// Buffered, time-bounded reads from the client socket. A read that has begun
// (a frame or a line) must finish within wsStallMs; waiting for the start of a
// frame is unbounded but ends when `running` drops. Each poll slice lets the
// operator's outbox move on.
struct Reader {
  int fd;
  Works* w;
  bool isOperator = false;
  uint8_t buf[2048];
  size_t pos = 0;
  size_t end = 0;
  int err = 0;  // errno of the failure, 0 for the end of the stream or a time-out

  // Refills the buffer; false on end of stream, error or time-out. deadline < 0
  // waits without a bound while the controller runs.
  bool fill(int64_t deadline);

  // Copies n bytes to dst (or drops them when dst is null); got counts what
  // arrived. The whole piece must arrive within wsStallMs and by `by` (0: no
  // such bound); with `firstBy` the first byte may wait until then (-1:
  // without a bound, while running).
  bool read(uint8_t* dst, size_t n, size_t* got = nullptr, int64_t firstBy = 0, int64_t by = 0) {
    size_t done = 0;
    auto stall = [&] {
      int64_t d = monoMs() + wsStallMs.load();
      return by > 0 && by < d ? by : d;
    };
    int64_t deadline = firstBy != 0 ? firstBy : stall();
    while (done < n) {
      if (pos == end) {
        if (!fill(deadline)) {
          if (got) *got = done;
          return false;
        }
        if (done == 0 && firstBy != 0) deadline = stall();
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
bool writeAllBounded(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  const int64_t deadline = monoMs() + wsWriteMs.load();
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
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

// ---- the operator's outbox ----

// What is on its way to the operator, used under wsMutex only. Frames are
// written without waiting. The kernel's queue is kept short: spectrum and
// audio frames go only while it holds less than wsMediaQueueBytes, and are
// dropped otherwise; status, CAT and parameter frames always go, and when the
// kernel takes no more they wait here (a newer status replacing an older one
// not yet begun). A frame begun is always finished first. A client that
// takes nothing for wsWriteMs while something waits is dropped.
struct Outbox {
  int fd = -1;
  std::string backlog;
  size_t sent = 0;                      // bytes of backlog already written
  size_t statusAt = std::string::npos;  // a status frame waiting whole in backlog
  size_t statusLen = 0;
  int lastQueued = 0;  // kernel queue after our last write
  int64_t lastProgressMs = 0;
  bool failed = false;
  uint64_t mediaDropped = 0;
};

std::mutex gOutboxesMutex;
std::map<Works*, std::unique_ptr<Outbox>> gOutboxes;  // the operator's, per controller

// The operator's outbox, under wsMutex; made afresh for a new descriptor.
Outbox* outboxLocked(Works* w) {
  const int fd = w->wsFD.load();
  if (fd < 0) return nullptr;
  std::lock_guard<std::mutex> l(gOutboxesMutex);
  std::unique_ptr<Outbox>& o = gOutboxes[w];
  if (!o || o->fd != fd) {
    o = std::make_unique<Outbox>();
    o->fd = fd;
    o->lastProgressMs = monoMs();
  }
  return o.get();
}

void forgetOutboxLocked(Works* w) {
  std::lock_guard<std::mutex> l(gOutboxesMutex);
  gOutboxes.erase(w);
}

int kernelQueued(int fd) {
  int q = 0;
  if (ioctl(fd, TIOCOUTQ, &q) != 0) return 0;
  return q;
}

// Ends the operator's connection from a sender: the serving thread sees the
// end of the stream and closes the socket.
void dropOperator(Works* w, Outbox* o, const char* why, int e) {
  if (o->failed) return;
  o->failed = true;
  shutdown(o->fd, SHUT_RDWR);
  w->remoteConnected = 0;
  logErr("remote client %s (%d), connection dropped", why, e);
}

// Writes what it can of buf without waiting; the bytes written, -1 on error.
ssize_t sendSome(int fd, const char* buf, size_t n) {
  for (;;) {
    ssize_t k = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) return k;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// Moves the backlog on; false when the connection failed.
bool flushLocked(Works* w, Outbox* o) {
  const int64_t now = monoMs();
  const int queued = kernelQueued(o->fd);
  if (queued < o->lastQueued || queued == 0) o->lastProgressMs = now;
  while (o->sent < o->backlog.size()) {
    ssize_t k = sendSome(o->fd, o->backlog.data() + o->sent, o->backlog.size() - o->sent);
    if (k < 0) {
      dropOperator(w, o, "write failed", errno);
      return false;
    }
    if (k == 0) break;
    o->sent += static_cast<size_t>(k);
    o->lastProgressMs = now;
  }
  if (o->statusAt != std::string::npos && o->statusAt < o->sent) o->statusAt = std::string::npos;
  if (o->sent == o->backlog.size()) {
    o->backlog.clear();
    o->sent = 0;
    o->statusAt = std::string::npos;
  } else if (o->sent > 16 * 1024) {
    o->backlog.erase(0, o->sent);
    if (o->statusAt != std::string::npos) o->statusAt -= o->sent;
    o->sent = 0;
  }
  o->lastQueued = kernelQueued(o->fd);
  const bool waiting = !o->backlog.empty() || o->lastQueued > 0;
  if (waiting && now - o->lastProgressMs > wsWriteMs.load()) {
    dropOperator(w, o, "takes nothing", ETIMEDOUT);
    return false;
  }
  return true;
}

enum class Kind { Status, Control, Media };

// One frame to the operator, under wsMutex, without waiting.
bool queueLocked(Works* w, Outbox* o, const uint8_t* frame, size_t n, Kind kind) {
  if (o->failed || !flushLocked(w, o)) return false;
  const char* f = reinterpret_cast<const char*>(frame);
  if (kind == Kind::Media) {
    if (!o->backlog.empty() || o->lastQueued + static_cast<int64_t>(n) > wsMediaQueueBytes.load()) {
      o->mediaDropped++;
      return false;
    }
  } else if (!o->backlog.empty()) {
    if (kind == Kind::Status && o->statusAt != std::string::npos && o->statusLen == n) {
      o->backlog.replace(o->statusAt, n, f, n);  // the older status is of no use now
      return true;
    }
    if (o->backlog.size() - o->sent + n > kControlBacklogMax) {
      dropOperator(w, o, "takes too little", ENOBUFS);
      return false;
    }
    if (kind == Kind::Status) {
      o->statusAt = o->backlog.size();
      o->statusLen = n;
    }
    o->backlog.append(f, n);
    return true;
  }
  ssize_t k = sendSome(o->fd, f, n);
  if (k < 0) {
    dropOperator(w, o, "write failed", errno);
    return false;
  }
  if (static_cast<size_t>(k) < n) {
    if (k == 0 && kind == Kind::Status) {
      o->statusAt = 0;
      o->statusLen = n;
    }
    o->backlog.assign(f + k, n - static_cast<size_t>(k));
    o->sent = 0;
  }
  if (k > 0) o->lastProgressMs = monoMs();
  o->lastQueued = kernelQueued(o->fd);
  return true;
}

bool sendFrame(Works* w, const uint8_t* frame, size_t n, Kind kind) {
  if (w->remoteConnected.load() == 0) return false;
  std::this_thread::sleep_for(std::chrono::microseconds(10));
  std::lock_guard<std::mutex> l(*w->wsMutex);
  Outbox* o = outboxLocked(w);
  if (!o || w->remoteConnected.load() == 0) return false;
  return queueLocked(w, o, frame, n, kind);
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

bool send7Bit(Works* w, const char tag[2], const uint8_t* data, int n, Kind kind) {
  uint8_t f[4 + kMax7BitPayload];
  f[0] = 0x82;
  f[1] = static_cast<uint8_t>(n + 2);
  f[2] = static_cast<uint8_t>(tag[0]);
  f[3] = static_cast<uint8_t>(tag[1]);
  if (n > 0) std::memcpy(f + 4, data, static_cast<size_t>(n));
  return sendFrame(w, f, static_cast<size_t>(n) + 4, kind);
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

bool Reader::fill(int64_t deadline) {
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
    if (r == 0) {
      // Quiet: frames waiting for the operator are not left behind.
      if (isOperator) {
        std::lock_guard<std::mutex> l(*w->wsMutex);
        if (Outbox* o = outboxLocked(w)) flushLocked(w, o);
      }
      continue;
    }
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

// ---- handshake ----

const char* const kHeaders[7] = {"GET ",
                                 "Host: ",
                                 "Sec-WebSocket-Version: ",
                                 "Sec-WebSocket-Protocol: ",
                                 "Sec-WebSocket-Key: ",
                                 "Connection: keep-alive, Upgrade",
                                 "Upgrade: websocket"};

// Reads the request by `deadline` and answers it.
bool handshake(Reader& r, ConnLog& log, int64_t deadline) {
  char line[1024];
  std::string key;
  int step = 0;
  while (step <= 7) {
    size_t n = r.line(line, sizeof line, deadline);
    if (n == 0) {
      if (r.err != 0) log.err("TCP read error %d", r.err);
      return false;
    }
    log.info("Received %d bytes %s", static_cast<int>(n), cutForLog(line).c_str());
    if (n <= 2) {
      step++;
      log.info("status advanced %d", step);
      continue;
    }
    for (const char* h : kHeaders) {
      size_t hl = std::strlen(h);
      if (std::strncmp(line, h, hl) != 0) continue;
      step++;
      log.dia("Caught %s go to status %d/%d\n", h, step, 7);
      if (h == kHeaders[4]) {
        key.assign(line + hl);
        if (!key.empty() && key.back() == '\n') key.pop_back();
        if (!key.empty() && key.back() == '\r') key.pop_back();
        log.info("Caught key %s", cutForLog(key.c_str()).c_str());
      }
      break;
    }
  }
  char reply[128];
  const std::string accept = WsAcceptValue(key);
  std::snprintf(reply, sizeof reply, "Sec-WebSocket-Accept: %s\r\n", accept.c_str());
  const char* lines[] = {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: websocket\r\n", "Connection: Upgrade\r\n",
                         reply, "Sec-WebSocket-Protocol: chat\r\n\r\n"};
  for (const char* t : lines) {
    bool ok = writeAllBounded(r.fd, t, std::strlen(t));
    log.info("sent %d bytes error %d", ok ? static_cast<int>(std::strlen(t)) : -1, ok ? 0 : errno);
    if (!ok) return false;
  }
  return true;
}

// ---- one connection ----

enum class Step { Go, End, Password };

// What the serving thread knows of its connection.
struct Conn {
  Works* w;
  Reader& r;
  ConnLog log;
  std::vector<uint8_t> rx;
  bool authorised = false;
  int64_t passwordBy = 0;  // the password must have come by then
  size_t passwordLen = 0;  // of the text frame in rx, with Step::Password
  int early = 0;           // frames before the password that were not the password
  bool closeAsked = false;
};

// Notes one frame before the password that is not the password: the first
// is logged, the rest counted and logged with the connection's end.
void earlyFrame(Conn& c, const char* what, int value) {
  if (c.early++ == 0) c.log.err(what, value);
}

// Writes a client command to the ext-IO port; the connection ends when it fails.
Step toSerialPort(int fd, const uint8_t* text, size_t n, const char* failText) {
  if (fd <= 0) {
    logErr("remote ext-IO command dropped: no ext-IO port open");
    return Step::Go;
  }
  const int64_t deadline = monoMs() + wsWriteMs.load();
  const auto* p = text;
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if ((k < 0 && errno != EAGAIN && errno != EINTR) || monoMs() > deadline) {
      logErr(failText, errno);
      return Step::End;
    }
    pollfd pf{fd, POLLOUT, 0};
    poll(&pf, 1, 10);
  }
  return Step::Go;
}

Step binaryMessage(Works* w, const uint8_t* p, size_t len) {
  if (len < 2) return Step::Go;
  const uint8_t* text = p + 2;
  const size_t n = len - 2;
  if (p[0] == 'C' && p[1] == 'A') {
    const int r = upHooks.writeCatPort(w, reinterpret_cast<const char*>(text), static_cast<int>(n));
    if (r == CAT_WRITE_NO_PORT) {
      logErr("remote CAT command dropped: no CAT port open");
    } else if (r < 0) {
      logErr("TCP read Error 7a %d", errno);
      // The CAT thread sees its flag drop, stops the relay and raises its alarm.
      w->setup->enableCAT = '0';
      return Step::End;
    }
  } else if (p[0] == 'S' && p[1] == 'C') {
    return toSerialPort(w->serFD.load(), text, n, "TCP read Error 7a %d");
  } else if (p[0] == 'P' && p[1] == 'A') {
    diag("S BUFFER WEB SERVER : %s\n", reinterpret_cast<const char*>(text));
    return toSerialPort(w->serFD.load(), text, n, "TCP read Error 8a %d");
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

Step textMessage(Conn& c, uint8_t* p, size_t len, const uint8_t mask[4]) {
  for (size_t i = 0; i < len; ++i) p[i] ^= mask[i % 4];
  if (!c.authorised) {
    c.passwordLen = len;
    return Step::Password;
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

// Answers the client's close frame with one of ours (its status code echoed)
// and ends the connection.
Step closeFrame(Conn& c, const uint8_t* payload, size_t len) {
  uint8_t f[4] = {0x88, 0, 0, 0};
  size_t n = 2;
  if (len >= 2) {
    f[1] = 2;
    f[2] = payload[0];
    f[3] = payload[1];
    n = 4;
  }
  c.closeAsked = true;
  if (c.authorised) {
    std::lock_guard<std::mutex> l(*c.w->wsMutex);
    if (Outbox* o = outboxLocked(c.w)) {
      if (queueLocked(c.w, o, f, n, Kind::Control)) flushLocked(c.w, o);
    }
  } else {
    writeAllBounded(c.r.fd, f, n);
  }
  c.log.info("remote client closed the connection");
  return Step::End;
}

// Reads and handles one frame. End on any read failure or malformed frame.
Step frame(Conn& c) {
  Reader& r = c.r;
  uint8_t h[2];
  // An authorised client may stay quiet; until then the password is due.
  const int64_t firstBy = c.authorised ? -1 : c.passwordBy;
  const int64_t by = c.authorised ? 0 : c.passwordBy;
  if (!r.read(h, 1, nullptr, firstBy)) {
    if (!c.authorised && r.err == 0 && stillRunning(c.w) && monoMs() >= c.passwordBy)
      c.log.err("remote client sent no password in time");
    else
      c.log.err("TCP read Error 1a %d", r.err);
    return Step::End;
  }
  if (!r.read(h + 1, 1, nullptr, 0, by)) {
    c.log.err("TCP read Error 1a %d", r.err);
    return Step::End;
  }
  const uint8_t type = h[0];
  if ((type & 0x0F) == 0x08 && (h[1] & 0x7F) <= 125) {
    // A close frame, masked as RFC 6455 has it or not.
    uint8_t mask[4] = {};
    uint8_t body[125];
    const size_t len = h[1] & 0x7F;
    if (((h[1] & 0x80) != 0 && !r.read(mask, 4, nullptr, 0, by)) || !r.read(body, len, nullptr, 0, by)) {
      c.log.err("TCP read Error 3a %d", r.err);
      return Step::End;
    }
    for (size_t i = 0; i < len; ++i) body[i] ^= mask[i % 4];
    return closeFrame(c, body, len);
  }
  const bool masked = (type & 1) != 0;
  if ((h[1] & 0x80) != 0 || h[1] == 127) {
    c.log.err("unsupported frame length byte %x", h[1]);
    return Step::End;
  }
  size_t len = h[1];
  const bool wide = h[1] == 126;
  if (wide) {
    uint8_t l2[2];
    if (!r.read(l2, 2, nullptr, 0, by)) {
      c.log.err("TCP read Error 2a %d", r.err);
      return Step::End;
    }
    len = (static_cast<size_t>(l2[0]) << 8) | l2[1];
  }
  if (type == 0x81 && wide) {
    c.log.err("wrong message length: is %d instead of %d", static_cast<int>(len), 125);
    return Step::End;
  }
  if (type == 0x82 && !wide && len < 2) {
    c.log.err("binary frame of %d bytes has no tag", static_cast<int>(len));
    return Step::End;
  }
  uint8_t mask[4] = {};
  if (masked && !wide && !r.read(mask, 4, nullptr, 0, by)) {
    c.log.err("TCP read Error 3a %d", r.err);
    return Step::End;
  }
  const size_t cap = c.rx.size() - 1;
  if (len > cap) {
    // Longer than any legal frame: read away in pieces, the connection goes on.
    if (!r.read(nullptr, len, nullptr, 0, by)) {
      c.log.err("TCP read Error 4a %d", r.err);
      return Step::End;
    }
    if (c.authorised)
      logErr("frame of %d bytes skipped", static_cast<int>(len));
    else
      earlyFrame(c, "frame of %d bytes skipped before the password", static_cast<int>(len));
    return Step::Go;
  }
  size_t got = 0;
  if (!r.read(c.rx.data(), len, &got, 0, by)) {
    if (type == 0x81)
      c.log.err("wrong message length: is %d instead of %d", static_cast<int>(got), static_cast<int>(len));
    c.log.err(wide ? "TCP read Error 4a %d" : "TCP read Error 3a %d", r.err);
    c.log.err("TCP read Error 6a %d", r.err);
    return Step::End;
  }
  c.rx[len] = 0;
  if (type == 0x81) return textMessage(c, c.rx.data(), len, mask);
  if (type == 0x82) {
    if (!c.authorised) {
      earlyFrame(c, "remote client sent commands before the password: discarded (%d)", static_cast<int>(len));
      return Step::Go;
    }
    return binaryMessage(c.w, c.rx.data(), len);
  }
  if (c.authorised)
    logErr("wrong message type: %x", type);
  else
    earlyFrame(c, "wrong message type before the password: %x", type);
  return Step::Go;
}

// One operator per controller: the connection that authenticates while
// another is the operator waits until that one ends.
std::mutex gOperatorMutex;
std::condition_variable gOperatorFree;
std::set<Works*> gOperators;

bool peerGone(int fd) {
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool becomeOperator(Works* w, int fd) {
  std::unique_lock<std::mutex> l(gOperatorMutex);
  while (gOperators.count(w) != 0) {
    if (!stillRunning(w) || peerGone(fd)) return false;
    gOperatorFree.wait_for(l, std::chrono::milliseconds(kPollSliceMs));
  }
  gOperators.insert(w);
  return true;
}

void leaveOperator(Works* w) {
  {
    std::lock_guard<std::mutex> l(gOperatorMutex);
    gOperators.erase(w);
  }
  gOperatorFree.notify_all();
}

// The password in c.rx: waits out the delay its address has earned, then
// compares. True when it is right.
bool checkPassword(Conn& c) {
  int64_t wait = guessWaitMs(c.log.addr);
  const int64_t until = monoMs() + wait;
  while (wait > 0 && stillRunning(c.w)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(wait, kPollSliceMs)));
    wait = until - monoMs();
  }
  if (!stillRunning(c.w)) return false;
  const bool right = samePassword(c.rx.data(), c.passwordLen, c.w->accessPassword.get());
  int64_t delay = 0;
  bool note = false;
  const int failures = bookPassword(c.log.addr, right, &delay, &note);
  if (!right) {
    c.log.info("remote client refused: wrong password");
    if (note)
      logErr("remote client at %s: %d wrong passwords, the next one waits %lld ms", c.log.addr.c_str(), failures,
             static_cast<long long>(delay));
  }
  return right;
}

// The accept loop's view of a connection: eviction shuts the socket down,
// which must never reach a descriptor number that was closed and reused.
struct Pending {
  int fd = -1;
  std::string addr;
  std::mutex m;         // fd's close against an eviction's shutdown
  bool closed = false;  // under m
  std::atomic<bool> authed{false};
  std::atomic<bool> done{false};
  bool evicted = false;  // accept loop only
  std::thread t;
};

void closeClient(Works* w, int fd, bool wasOperator, Pending* p) {
  std::lock_guard<std::mutex> l(*w->wsMutex);
  std::unique_lock<std::mutex> lp;
  if (p) {
    lp = std::unique_lock<std::mutex>(p->m);
    p->closed = true;
  }
  if (wasOperator) {
    if (Outbox* o = outboxLocked(w)) {
      if (o->mediaDropped > 0)
        logInfo("%llu spectrum and audio frames the remote client could not take were dropped",
                static_cast<unsigned long long>(o->mediaDropped));
    }
    forgetOutboxLocked(w);
    w->remoteConnected = 0;
  }
  if (w->wsFD.load() == fd) w->wsFD = -1;
  if (close(fd) != 0) logErr("TCP close Error");
}

void sleepWhileRunning(Works* w, int ms) {
  const int64_t until = monoMs() + ms;
  while (stillRunning(w) && monoMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Serves one connection on fd from its first byte to its end; closes fd.
void serveConnection(Works* w, int fd, const std::string& addr, bool upgraded, Pending* pending) {
  auto r = std::make_unique<Reader>();
  r->fd = fd;
  r->w = w;
  Conn c{w, *r, ConnLog{addr, false}, {}};
  const int64_t by = monoMs() + wsPendingMs.load();
  bool ok = upgraded || handshake(*r, c.log, by);
  bool wasOperator = false;
  if (ok) {
    c.rx.resize(WsReceiveCapacity(w) + 1);
    c.passwordBy = by;
    Step s = Step::Go;
    while (stillRunning(w) && (s = frame(c)) == Step::Go) {
    }
    const bool right = s == Step::Password && checkPassword(c);
    if (right && pending) pending->authed = true;
    if (right && becomeOperator(w, fd)) {
      wasOperator = true;
      c.authorised = true;
      c.log.trusted = true;
      logInfo("remote client accepted");
      {
        std::lock_guard<std::mutex> l(*w->wsMutex);
        w->wsFD = fd;
        outboxLocked(w);
      }
      int buf = kOperatorSndBuf;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
      r->isOperator = true;
      PlaybackNewConnection(w);
      w->remoteConnected = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      PlaybackRingReset(w);
      logInfo("Receiving data");
      while (stillRunning(w) && frame(c) == Step::Go) {
      }
    }
    if (c.early > 1) c.log.err("%d frames before the password discarded", c.early);
    c.log.info("TCP exiting");
  }
  closeClient(w, fd, wasOperator, pending);
  if (wasOperator) leaveOperator(w);
  c.log.info("TCP closed");
}

// ---- the accept loop's connections ----

void evict(Pending& p) {
  std::lock_guard<std::mutex> l(p.m);
  p.evicted = true;
  if (!p.closed) shutdown(p.fd, SHUT_RDWR);
}

// Room for one more connection from addr: the oldest pending one of that
// address, or of all, gives way when the bound is reached.
void makeRoom(std::list<std::unique_ptr<Pending>>& conns, const std::string& addr) {
  Pending* oldestAll = nullptr;
  Pending* oldestHere = nullptr;
  int all = 0, here = 0;
  for (auto& p : conns) {
    if (p->done.load() || p->evicted || p->authed.load()) continue;
    all++;
    if (!oldestAll) oldestAll = p.get();
    if (p->addr == addr) {
      here++;
      if (!oldestHere) oldestHere = p.get();
    }
  }
  Pending* victim = here >= kMaxPendingPerSource ? oldestHere : all >= WS_MAX_PENDING ? oldestAll : nullptr;
  if (!victim) return;
  int heldBack = 0;
  if (mayLog(victim->addr, &heldBack))
    logInfo("remote client at %s dropped before its password: %d connections pending", victim->addr.c_str(), all);
  evict(*victim);
}

void reap(std::list<std::unique_ptr<Pending>>& conns, bool all) {
  for (auto it = conns.begin(); it != conns.end();) {
    if (all) evict(**it);
    if (all || (*it)->done.load()) {
      (*it)->t.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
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
  const std::string in = key + kGuid;
  // GLib (already here for Base64) does the one SHA-1 of the handshake.
  guint8 d[20];
  gsize dn = sizeof d;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(in.data()), static_cast<gssize>(in.size()));
  g_checksum_get_digest(sum, d, &dn);
  g_checksum_free(sum);
  gchar* b = g_base64_encode(d, dn);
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

void WsForgetClients() {
  std::lock_guard<std::mutex> l(gSourcesMutex);
  gSources.clear();
}

void WsServeClient(Works* w, int fd, bool upgraded, const char* addr) {
  serveConnection(w, fd, addr ? addr : "local", upgraded, nullptr);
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
  const std::string& listenOn = profile().remoteListenAddress;
  if (!listenOn.empty() && inet_pton(AF_INET, listenOn.c_str(), &a.sin_addr) != 1) {
    logErr("Binding error %d: no IPv4 address %s", EINVAL, listenOn.c_str());
    close(ls);
    w->wsServerUp = 0;
    return;
  }
  a.sin_port = htons(port);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    logErr("Binding error %d", errno);
    close(ls);
    w->wsServerUp = 0;
    return;
  }
  // Room for a burst of connections: they are served side by side.
  if (listen(ls, 2 * WS_MAX_PENDING) != 0) {
    logErr("Listening error %d", errno);
    close(ls);
    w->wsServerUp = 0;
    return;
  }
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  w->wsListenPort = ntohs(a.sin_port);
  logInfo("Listening on port %d", ntohs(a.sin_port));

  std::list<std::unique_ptr<Pending>> conns;
  while (stillRunning(w)) {
    reap(conns, false);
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
    makeRoom(conns, addr);
    int heldBack = 0;
    if (mayLog(addr, &heldBack)) {
      if (heldBack > 0) logInfo("%d log lines of remote clients at %s held back", heldBack, addr);
      logInfo("Connected by %s", addr);
    }
    auto c = std::make_unique<Pending>();
    c->fd = fd;
    c->addr = addr;
    Pending* pc = c.get();
    try {
      c->t = std::thread([w, pc] {
        serveConnection(w, pc->fd, pc->addr, false, pc);
        pc->done = true;
      });
    } catch (...) {
      logErr("remote client at %s not served: no thread", addr);
      close(fd);
      continue;
    }
    conns.push_back(std::move(c));
  }
  reap(conns, true);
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
  send7Bit(w, "ST", data, n, Kind::Status);
}

void sendWebSockCatFrame(Works* w, const char* data, int n) {
  if (w->remoteConnected.load() == 0 || n <= 0) return;
  // A longer reply goes out over several frames, in order.
  for (int off = 0; off < n; off += kMax7BitPayload) {
    int k = std::min(kMax7BitPayload, n - off);
    if (!send7Bit(w, "CA", reinterpret_cast<const uint8_t*>(data) + off, k, Kind::Control)) return;
  }
}

void sendWebSockSerParFrame(Works* w, const uint8_t* data, int n) {
  if (w->remoteConnected.load() == 0) return;
  if (n < 0 || n > kMax7BitPayload) {
    logErr("parameter text of %d bytes not sent", n);
    return;
  }
  send7Bit(w, "PA", data, n, Kind::Control);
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
    if (!sendFrame(w, f, sizeof f, Kind::Media)) return;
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
  int n = raw;
  auto* enc = static_cast<OpusEncoder*>(w->opusEncoder);
  if (w->audioBitrate.load() > 0 && enc) {
    // Encoded outside wsMutex: the status and the link frames do not wait on
    // it. The capture thread is the encoder's only user.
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
  sendFrame(w, f.data(), static_cast<size_t>(n) + 10, Kind::Media);
}
