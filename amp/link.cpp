// The amplifier serial link thread `Linear`: the port (termios, FIONREAD), the
// checksummed framing, the reply reception with its time-out, the retry and
// give-up policy and the choice of the next command. The port, the reply
// buffer and the link state belong to the link thread alone; other threads
// only queue commands (amp/queue.cpp).
#include "amp/link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "amp/autotune.h"
#include "amp/commands.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "state/works.h"

std::atomic<int> linearProcessStatus{LS_ST};
std::atomic<int> counterrortimeout{0};
std::atomic<int> linearSleepScale{1};
std::atomic<uint32_t> linearTurns{0};

namespace {
// Reply buffer of the link thread.
char gBuf[LINEAR_BUF_LEN];
int gIdx = 0;
// Bytes read from the port and not yet taken into the reply buffer.
char gPend[128];
int gPendLen = 0;
int gPendPos = 0;
// Length of the last reply (up to its ";") to each link state, to know how
// many bytes of a reply that has begun are still due; gWaitedForRest is set
// once they have had their time on the wire.
int gReplyLen[LS_MAX + 1];
bool gWaitedForRest = false;
constexpr int kDefaultReplyLen = 16;
// One byte at 115200 baud (8N1): ten bits.
constexpr int kByteMicros = 87;
// A stop request is seen within this even while the micro is silent.
constexpr int kMaxBlockMs = 200;

// Set while the failure being handled is a reply that never came whole (a
// time-out, a damaged or short reply), as opposed to a micro that answered and
// refused the command.
bool gNoReply = false;
// Link states that got no reply four times, were put back at the head of the
// queue and are having (or waiting for) their one more round of four; a
// second give-up drops them. Bit n for state n.
uint64_t gSecondRound = 0;
uint64_t stateBit(int state) { return state >= 0 && state <= LS_MAX ? uint64_t{1} << state : 0; }
void retryNoReply(Works* w) {
  gNoReply = true;
  GestRetrayCMD(w);
}

void clearReply() {
  gIdx = 0;
  gBuf[0] = '\0';
  gPendLen = 0;
  gPendPos = 0;
  gWaitedForRest = false;
}

// When the port is missing or broken we retry opening it about once a second.
int64_t gLastOpenTry = 0;
bool gOpenFailReported = false;

const char kFaultPrefix[] = "Linear: ";

void closePort(Works* w) {
  gPendLen = 0;
  gPendPos = 0;
  int fd = w->linFD.exchange(-1);
  if (fd >= 0) close(fd);
}

void reportFault(Works* w, const char* what, const std::string& path) {
  // Logged once per outage: the link retries every second and the log would
  // otherwise fill with the same line.
  if (!gOpenFailReported) {
    logErr("%s %s", what, path.c_str());
    diag("%s %s\n", what, path.c_str());
  }
  gOpenFailReported = true;
  char text[104];
  std::snprintf(text, sizeof text, "%s%s %s", kFaultPrefix, what, path.c_str());
  w->threadFaultText.set(text);
  w->threadFault = 1;
}

void clearFault(Works* w) {
  gOpenFailReported = false;
  if (w->threadFault.load() == 1 && w->threadFaultText.get().rfind(kFaultPrefix, 0) == 0) {
    w->threadFaultText.set("");
    w->threadFault = 0;
  }
}

bool writeAll(int fd, const char* p, int len) {
  int done = 0;
  int stalls = 0;
  while (done < len) {
    ssize_t r = write(fd, p + done, static_cast<size_t>(len - done));
    if (r > 0) {
      done += static_cast<int>(r);
      stalls = 0;
      continue;
    }
    // A full output queue or a signal: try again a little later, but not for
    // ever; a port that refuses bytes for good is reopened by the loop.
    if (r < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (++stalls > 100) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void onReplyByte(Works* w, char c) {
  if (gIdx >= LINEAR_BUF_WRAP) {
    gIdx = 0;
    diag("<<<<<<<<<<<<<<<<<<<<ERROR COUNTER LINEAR (CounterLinear)\n");
  }
  gBuf[gIdx++] = c;
  if (c != ';') return;
  gBuf[gIdx] = '\0';
  if (gIdx < 3) {
    // Too short to carry a checksum: no reply, like a damaged one.
    diag("**** SHORT REPLY!! %s\n", gBuf);
    clearReply();
    retryNoReply(w);
    LinearSleepMs(20);
    return;
  }
  const int state = w->lastCmdState.load();
  if (state >= 0 && state <= LS_MAX) gReplyLen[state] = gIdx;
  char chk[3];
  std::snprintf(chk, sizeof chk, "%02x",
                Sys_Crc8Calculation(reinterpret_cast<const uint8_t*>(gBuf + 2), static_cast<size_t>(gIdx - 2)));
  for (char& d : chk)
    if (d >= 'a' && d <= 'f') d = static_cast<char>(d - 'a' + 'A');
  if (chk[0] == gBuf[0] && chk[1] == gBuf[1]) {
    linearProcessStatus = LS_DECODE;
    return;
  }
  // A damaged reply is no reply: its contents are dropped and the command is
  // sent again under the retry rule, so what it carries still arrives.
  diag("**** CHK ERROR!! %s %s\n", chk, gBuf);
  clearReply();
  retryNoReply(w);
  LinearSleepMs(20);
}

void sendStep(Works* w, int state) {
  if (w->linFD.load() < 0) {
    // No port: try again about once a second and hold the command meanwhile.
    if (monoMs() - gLastOpenTry < 1000) {
      LinearSleepMs(50);
      return;
    }
    OpenLinear(w);
    if (w->linFD.load() < 0) return;
  }
  int r = SendLinearCmd(w, state);
  if (r < 0) {
    std::string path = setupText(w->setup->linPort);
    closePort(w);
    reportFault(w, "Unable to write comm port", path);
    return;
  }
  if (r == 0) {
    // A state that sends nothing (unused numbers, or no text for the present
    // values): go on with the status poll instead of spinning on it.
    diag("---------------------------------------cmd non previsto: %d\n", state);
    NextCmdPriority(w, LS_ST);
  }
}

// Waits for reply bytes without waking once per byte: for the first byte it
// blocks (up to the time left), and once a reply has begun it sleeps for the
// bytes still due at the line rate. Only time without a byte waiting counts
// towards the time-out.
void waitForBytes(Works* w, int fd) {
  if (fd < 0 || linearSleepScale.load() == 0) {
    counterrortimeout++;
    LinearSleepMs(1);
  } else if (gIdx > 0 && !gWaitedForRest) {
    const int state = w->lastCmdState.load();
    const int expected = state >= 0 && state <= LS_MAX && gReplyLen[state] > 0 ? gReplyLen[state] : kDefaultReplyLen;
    const int due = expected > gIdx ? expected - gIdx : 1;
    std::this_thread::sleep_for(std::chrono::microseconds(due * kByteMicros));
    gWaitedForRest = true;
    return;
  } else {
    int left = LINEAR_TIMEOUT_POLLS - counterrortimeout.load();
    if (left < 1) left = 1;
    if (left > kMaxBlockMs) left = kMaxBlockMs;
    const int64_t t0 = monoMs();
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, left);
    // A hang-up also wakes poll: then keep the plain 1 ms pace.
    if (r != 0 && !(p.revents & POLLIN)) LinearSleepMs(1);
    const int64_t waited = monoMs() - t0;
    if (r == 0 || waited > 0) counterrortimeout += waited > 0 ? static_cast<int>(waited) : 1;
  }
  if (counterrortimeout.load() > LINEAR_TIMEOUT_POLLS - 1) retryNoReply(w);
}

void waitStep(Works* w) {
  // Bytes already taken from the driver go first, one at a time as if they
  // were read one by one; reading them in one call only saves system calls.
  if (gPendPos < gPendLen) {
    while (gPendPos < gPendLen && linearProcessStatus.load() == LS_WAIT_REPLY) onReplyByte(w, gPend[gPendPos++]);
    return;
  }
  int fd = w->linFD.load();
  int avail = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &avail) < 0) avail = 0;
  if (avail <= 0) {
    waitForBytes(w, fd);
    return;
  }
  ssize_t r = read(fd, gPend, static_cast<size_t>(avail < static_cast<int>(sizeof gPend) ? avail : sizeof gPend));
  if (r <= 0) {
    logErr("timeout %d\n", static_cast<int>(r));
    retryNoReply(w);
    LinearSleepMs(20);
    return;
  }
  gPendLen = static_cast<int>(r);
  gPendPos = 0;
  gWaitedForRest = false;
  while (gPendPos < gPendLen && linearProcessStatus.load() == LS_WAIT_REPLY) onReplyByte(w, gPend[gPendPos++]);
}
}  // namespace

void LinearSleepMs(int ms) {
  if (linearSleepScale.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {
// CRC-8/MAXIM a byte at a time: reflected polynomial 0x8C, no final XOR.
struct Crc8Table {
  uint8_t v[256];
  constexpr Crc8Table() : v() {
    for (int i = 0; i < 256; i++) {
      uint8_t c = static_cast<uint8_t>(i);
      for (int b = 0; b < 8; b++) c = (c & 1) ? static_cast<uint8_t>((c >> 1) ^ 0x8C) : static_cast<uint8_t>(c >> 1);
      v[i] = c;
    }
  }
};
constexpr Crc8Table kCrc8;
}  // namespace

uint8_t Sys_Crc8Calculation(const uint8_t* data, size_t length) {
  uint8_t crc = 0;
  for (size_t i = 0; i < length; i++) crc = kCrc8.v[crc ^ data[i]];
  return crc;
}

void OpenLinear(Works* w) {
  gLastOpenTry = monoMs();
  std::string port = setupText(w->setup->linPort);
  std::string path = sysPath(port);
  if (!gOpenFailReported) logInfo("Init Linear Port %s", port.c_str());
  // O_NOCTTY: the amplifier port must never become our controlling terminal
  // (a hang-up on it would end the whole controller).
  w->linFD = -1;
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    reportFault(w, "Unable to open device", port);
    return;
  }
  struct termios t {};
  t.c_iflag = IGNPAR;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = B115200 | CS8 | CREAD | HUPCL | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  tcflush(fd, TCIFLUSH);
  if (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
    close(fd);
    reportFault(w, "Unable to set comm port", port);
    return;
  }
  // Writes must not block for ever on a peer that stopped reading (a
  // pseudo-terminal fills up); reads only happen when FIONREAD has bytes.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  w->linFD = fd;
  clearFault(w);
  diag("OK works->linFD=%d (%s) stato:%d\n", fd, port.c_str(), linearProcessStatus.load());
  logInfo("OK works->linFD=%d (%s)", fd, port.c_str());
}

bool writeLinearPort(int fd, const char* text, int length, Works*) {
  // Whatever is left of an earlier reply (cut short, or come too late) must
  // not be glued onto the reply to this command.
  clearReply();
  if (fd >= 0) tcflush(fd, TCIFLUSH);
  // The checksum digits and the text in one write: the same bytes on the
  // line, and one wake-up of the driver instead of two a command.
  static const char kHex[] = "0123456789abcdef";
  const uint8_t crc = Sys_Crc8Calculation(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(length));
  char frame[2 + 512];
  bool ok = false;
  if (fd >= 0 && length >= 0 && length <= static_cast<int>(sizeof frame) - 2) {
    frame[0] = kHex[crc >> 4];
    frame[1] = kHex[crc & 15];
    std::memcpy(frame + 2, text, static_cast<size_t>(length));
    ok = writeAll(fd, frame, length + 2);
  } else if (fd >= 0) {
    const char chk[2] = {kHex[crc >> 4], kHex[crc & 15]};
    ok = writeAll(fd, chk, 2) && writeAll(fd, text, length);
  }
  counterrortimeout = 0;
  return ok;
}

void LastCmdSent(Works* w, char first, char second, int state) {
  w->lastCmdLetters[0] = first;
  w->lastCmdLetters[1] = second;
  w->lastCmdState = state;
}

void NextCmdPriority(Works* w, int fallbackState) {
  w->retryCount = 0;
  // Answered: a later give-up of it starts from its first round again.
  gSecondRound &= ~stateBit(w->lastCmdState.load());
  if (w->ampCmdBurst.load() == 1) {
    int s = TakeCMDLinear(w);
    if (s >= 0) {
      linearProcessStatus = s;
      diag("cmd ext: %d\n", s);
      return;
    }
    w->ampCmdBurst = 0;
    linearProcessStatus = fallbackState;
    if (w->errorRecoveryPhase.load() == 1) {
      diag(">>> ERRORI: Send All CMD for Error\n");
      w->errorRecoveryPhase = 2;
    }
    return;
  }
  linearProcessStatus = fallbackState;
}

void NextCmdAfterStatus(Works* w) {
  // The poll was answered: a later command starts its own count of retries.
  w->retryCount = 0;
  switch (w->tuneState.load()) {
    case 0: {
      int s = TakeCMDLinear(w);
      linearProcessStatus = s >= 0 ? s : LS_FM;
      break;
    }
    case 1:
      TuneTask(w);
      linearProcessStatus = LS_MT_SEND;
      break;
    case 2:
      linearProcessStatus = LS_CP_RESET;
      w->tuneState = 1;
      break;
    case 3:
      linearProcessStatus = LS_ST;
      w->tuneState = 1;
      break;
    default:
      break;
  }
}

void GestRetrayCMD(Works* w) {
  const bool noReply = gNoReply;
  gNoReply = false;
  w->retryTotal++;
  char a = w->lastCmdLetters[0].load();
  char b = w->lastCmdLetters[1].load();
  if (w->retryCount.load() <= 2) {
    w->retryCount++;
    linearProcessStatus = w->lastCmdState.load();
    diag("--------------------------------------- ERROR LINEAR: RETRAY %c%c (%d , %d)\n", a, b, w->retryTotal.load(),
         w->retryCount.load());
    counterrortimeout = 0;
    return;
  }
  char line[30];
  std::snprintf(line, sizeof line, "Err %c%c", a, b);
  SetAlarmLine2(w, ALARM_COMM, line);
  if (w->commAlarmTimer.load() == 0) {
    AddErrore(w, ALARM_COMM);
    w->commAlarmTimer = 2000;
  }
  diag("---------------------------------------STOP RETRAY!! %c%c (%d, %d) Restart da ST (Timer: %i)\n", a, b,
       w->retryTotal.load(), w->retryCount.load(), w->commAlarmTimer.load());
  w->retryStops++;
  // A command that got no reply at all is not dropped at once: what it
  // carries (the identity pages, the restart arming, the protection reset,
  // ...) must still arrive while the link itself is failing. It goes back to
  // the head of the queue, so nothing queued after it (CM after the page that
  // sets its value) overtakes it, and gets one more round of four once the
  // micro answers the poll again; then it is dropped, so the poll rhythm
  // comes back. The polls repeat by themselves; a command the micro refused
  // is dropped.
  const int failed = w->lastCmdState.load();
  const uint64_t bit = stateBit(failed);
  if (noReply && failed != LS_ST && failed != LS_FM && (gSecondRound & bit) == 0) {
    if (PushFrontCMDLinear(failed, w)) gSecondRound |= bit;
  } else if (failed != LS_ST && failed != LS_FM) {
    gSecondRound &= ~bit;
    diag("--------------------------------------- DROPPED %c%c\n", a, b);
  }
  linearProcessStatus = LS_ST;
  w->retryCount = 0;
  counterrortimeout = 0;
}

void LinearReset() {
  clearReply();
  gSecondRound = 0;
  for (int& n : gReplyLen) n = 0;
  gLastOpenTry = 0;
  gOpenFailReported = false;
  linearProcessStatus = LS_ST;
  counterrortimeout = 0;
}

void LinearStep(Works* w) {
  int state = linearProcessStatus.load();
  switch (state) {
    case LS_WAIT_REPLY:
      waitStep(w);
      break;
    case LS_DECODE: {
      int len = gIdx;
      gIdx = 0;
      DecodeCatCmd(w, gBuf + (len >= 2 ? 2 : len), len);
      break;
    }
    case LS_PARKED:
      LinearSleepMs(1000);
      break;
    default:
      sendStep(w, state);
      break;
  }
}

void Linear(Works* w) {
  LinearReset();
  OpenLinear(w);
  while (w->running.load() != 0) {
    LinearStep(w);
    linearTurns.fetch_add(1, std::memory_order_relaxed);
  }
}
