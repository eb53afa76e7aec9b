// The FT-817 CAT follower thread `CatSerial`: port set-up (38400 baud, two stop
// bits), the poll / read / decode states with their time-out, and the BCD
// decoding of the frequency answer; between two polls it sends one queued
// master command (set frequency, mode, PTT, status reads) for the Hamlib
// server. Runs on its own thread while the FT-817 interface is chosen; the
// monitor loop only reads catFreqHz, the server only queues jobs.
#include "trx/ft817.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "config/settings.h"
#include "platform/platform.h"
#include "state/works.h"

std::atomic<int> catProcessStatus{3};
std::atomic<int> lastCommandSent{0};
std::atomic<int> counterimeoutCAT{0};
std::atomic<int> catSerialSleepScale{1};
std::atomic<int> catSerialStopReq{0};
std::atomic<int> catModeByte{-1};

namespace {
constexpr int ST_SEND = 3;
constexpr int ST_READ = 2;
constexpr int ST_DECODE = 1;
const char kFaultPrefix[] = "CAT: ";

// Receive buffer of the CatSerial thread.
uint8_t gAnswer[FT817_ANSWER_LEN];
int gIdx = 0;
// One report per outage: the reopen attempts would otherwise fill the log.
bool gFaultReported = false;

// Master jobs: queued by other threads, taken by CatSerial. A job is only
// accepted while a CatSerial thread runs, and every accepted job is finished.
std::mutex gJobMutex;
std::deque<std::shared_ptr<Ft817Job>> gJobs;
bool gAccepting = false;
// A set-frequency job answered, waiting for the poll that shows the new
// frequency (CatSerial only).
std::shared_ptr<Ft817Job> gAfterPoll;

void acceptJobs(bool on) {
  std::deque<std::shared_ptr<Ft817Job>> dropped;
  {
    std::lock_guard<std::mutex> l(gJobMutex);
    gAccepting = on;
    if (!on) dropped.swap(gJobs);
  }
  for (auto& j : dropped) j->state = -1;
}

std::shared_ptr<Ft817Job> takeJob() {
  std::lock_guard<std::mutex> l(gJobMutex);
  if (gJobs.empty()) return nullptr;
  std::shared_ptr<Ft817Job> j = gJobs.front();
  gJobs.pop_front();
  return j;
}

void finishAfterPoll() {
  if (!gAfterPoll) return;
  gAfterPoll->state = 1;
  gAfterPoll.reset();
}

bool enabled(Works* w) {
  return w->running.load() != 0 && w->setup->enableCatSerial.load() == '1' && catSerialStopReq.load() == 0;
}

void sleepMs(int ms) {
  if (catSerialSleepScale.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A long pause that ends early when the link is switched off or the
// controller stops.
void pauseWhileEnabled(Works* w, int ms) {
  const int64_t until = monoMs() + ms;
  while (enabled(w) && monoMs() < until) sleepMs(10);
}

void setFault(Works* w, const char* what, const std::string& port) {
  char text[104];
  std::snprintf(text, sizeof text, "%s%s %s", kFaultPrefix, what, port.c_str());
  w->threadFaultText.set(text);
  w->threadFault = 2;
}

void clearFault(Works* w) {
  if (w->threadFault.load() == 2 && w->threadFaultText.get().rfind(kFaultPrefix, 0) == 0) {
    w->threadFaultText.set("");
    w->threadFault = 0;
  }
}

// Opens and configures the port; the descriptor, or -1 with the fault set.
int openPort(Works* w, bool quiet) {
  const std::string port = setupText(w->setup->catSerialPort);
  if (!quiet) logInfo("Init CATSerial Port %s", port.c_str());
  // Non-blocking: bytes are only read once FIONREAD has counted them, and a
  // transceiver that stops reading must not hang the writes.
  const int fd = open(sysPath(port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (!quiet) logErr("Unable to open device %s", port.c_str());
    setFault(w, "Unable to open device", port);
    return -1;
  }
  termios t{};
  t.c_iflag = IGNPAR;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcflush(fd, TCIFLUSH);
  if (cfsetispeed(&t, B38400) != 0 || cfsetospeed(&t, B38400) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
    close(fd);
    if (!quiet) logErr("Unable to set comm port %s", port.c_str());
    setFault(w, "Unable to set comm port", port);
    return -1;
  }
  logInfo("OK works->catSerFD=%d (%s)", fd, port.c_str());
  diag("---------------- OK works->catSerFD=%d (%s)\n", fd, port.c_str());
  clearFault(w);
  gFaultReported = false;
  return fd;
}

void closePort(Works* w) {
  const int fd = w->catSerFD.exchange(-1);
  if (fd >= 0) close(fd);
}

// The port broke in use (unplugged adapter, peer gone): close it, show the
// fault and reopen about once a second until it comes back or the link is
// switched off. Never spins on a dead descriptor.
void portFailed(Works* w, const char* what, int err) {
  const std::string port = setupText(w->setup->catSerialPort);
  if (!gFaultReported) {
    logErr("%s %s, error %d -%s", what, port.c_str(), err, std::strerror(err));
    diag("CAT: %s %s\n", what, port.c_str());
    gFaultReported = true;
  }
  closePort(w);
  setFault(w, what, port);
  gIdx = 0;
  lastCommandSent = 0;
  while (enabled(w)) {
    pauseWhileEnabled(w, 1000);
    if (!enabled(w)) return;
    const int fd = openPort(w, true);
    if (fd >= 0) {
      w->catSerFD = fd;
      catProcessStatus = ST_SEND;
      return;
    }
  }
}

// Sends one master job and reads its answer, with the poll's time-out: 1500
// empty 1 ms polls. The follower's own poll comes next, so polling never
// waits behind more than one job.
void runJob(Works* w, const std::shared_ptr<Ft817Job>& j) {
  if (j->expireMs != 0 && monoMs() > j->expireMs) {
    j->state = -2;
    return;
  }
  const int fd = w->catSerFD.load();
  tcflush(fd, TCIFLUSH);
  if (!writeSerialCatPort(fd, j->cmd, 5, w)) {
    j->state = -1;
    portFailed(w, "Unable to write comm port", errno);
    return;
  }
  const int want = std::min(j->answerLen, static_cast<int>(sizeof j->answer));
  int got = 0;
  int empty = 0;
  while (got < want && enabled(w) && empty < CAT_SERIAL_TIMEOUT_POLLS) {
    int avail = 0;
    if (ioctl(fd, FIONREAD, &avail) < 0) {
      j->state = -1;
      portFailed(w, "Unable to read comm port", errno);
      return;
    }
    if (avail <= 0) {
      pollfd p{fd, POLLIN, 0};
      const int r = catSerialSleepScale.load() != 0 ? poll(&p, 1, 1) : 0;
      if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        j->state = -1;
        portFailed(w, "Unable to read comm port", EIO);
        return;
      }
      if (r <= 0) empty++;
      continue;
    }
    uint8_t c;
    const ssize_t r = read(fd, &c, 1);
    if (r == 1) {
      j->answer[got++] = c;
      empty = 0;
    } else if (!(r < 0 && (errno == EINTR || errno == EAGAIN))) {
      j->state = -1;
      portFailed(w, "Unable to read comm port", r == 0 ? EIO : errno);
      return;
    }
  }
  if (got < want) {
    diag("CAT FT817 command %02x not answered\n", j->cmd[4]);
    j->state = -1;
    return;
  }
  if (j->afterPoll) {
    finishAfterPoll();
    gAfterPoll = j;
  } else {
    j->state = 1;
  }
}

void sendPoll(Works* w) {
  if (std::shared_ptr<Ft817Job> j = takeJob()) {
    runJob(w, j);
    if (w->catSerFD.load() < 0 || !enabled(w)) return;
  }
  const int fd = w->catSerFD.load();
  // A byte left over from an earlier answer would shift every later one, and
  // shifted answers still decode (the mode byte is valid BCD): start clean.
  tcflush(fd, TCIFLUSH);
  gIdx = 0;
  static const uint8_t poll[FT817_ANSWER_LEN] = {0, 0, 0, 0, FT817_READ_FREQ_MODE};
  if (!writeSerialCatPort(fd, poll, sizeof poll, w)) {
    portFailed(w, "Unable to write comm port", errno);
    return;
  }
  lastCommandSent = FT817_READ_FREQ_MODE;
  catProcessStatus = ST_READ;
}

void readStep(Works* w) {
  const int fd = w->catSerFD.load();
  int avail = 0;
  if (ioctl(fd, FIONREAD, &avail) < 0) {
    portFailed(w, "Unable to read comm port", errno);
    return;
  }
  if (avail <= 0) {
    // The 1 ms pause; poll also reports a hang-up, which FIONREAD does not
    // (and which would otherwise wake every pause at once, for ever).
    pollfd p{fd, POLLIN, 0};
    const int r = catSerialSleepScale.load() != 0 ? poll(&p, 1, 1) : 0;
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      portFailed(w, "Unable to read comm port", EIO);
      return;
    }
    if (r > 0 && (p.revents & POLLIN)) return;  // a byte came during the pause: read it now
    if (++counterimeoutCAT >= CAT_SERIAL_TIMEOUT_POLLS) {
      diag("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n");
      gIdx = 0;
      counterimeoutCAT = 0;
      catProcessStatus = ST_SEND;
      // The set was acknowledged; the frequency follows with a later answer.
      finishAfterPoll();
      pauseWhileEnabled(w, 1000);
    }
    return;
  }
  uint8_t c;
  const ssize_t r = read(fd, &c, 1);
  if (r == 1) {
    gAnswer[gIdx++] = c;
    if (gIdx >= FT817_ANSWER_LEN) {
      gIdx = 0;
      catProcessStatus = ST_DECODE;
    }
    return;
  }
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
    logErr("timeout %d\n", static_cast<int>(r));
    sleepMs(20);
    return;
  }
  portFailed(w, "Unable to read comm port", r == 0 ? EIO : errno);
}
}  // namespace

int VerifyByteFreq(uint8_t b) { return ((b >> 4) > 9 || (b & 0x0F) > 9) ? 1 : 0; }

bool Ft817AnswerFreq(const uint8_t* buf, int length, int32_t* hz) {
  if (length < FT817_ANSWER_LEN) return false;
  int32_t v = 0;
  // Eight BCD digits, most significant first, in units of 10 Hz.
  for (int i = 0; i < 4; i++) {
    if (VerifyByteFreq(buf[i])) return false;
    v = v * 100 + (buf[i] >> 4) * 10 + (buf[i] & 0x0F);
  }
  *hz = v * 10;
  return true;
}

bool writeSerialCatPort(int fd, const uint8_t* data, int length, Works*) {
  int done = 0;
  int stalls = 0;
  bool ok = fd >= 0;
  while (ok && done < length) {
    const ssize_t r = write(fd, data + done, static_cast<size_t>(length - done));
    if (r > 0) {
      done += static_cast<int>(r);
      stalls = 0;
      continue;
    }
    // Only a full queue or a signal is worth waiting for, and not for ever.
    if ((r < 0 && errno != EINTR && errno != EAGAIN) || ++stalls > 100) {
      if (r == 0) errno = EIO;
      ok = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  counterimeoutCAT = 0;
  return ok;
}

void DecodeCatSerialCmd(Works* w, const uint8_t* buf, int length) {
  if (lastCommandSent.load() != FT817_READ_FREQ_MODE) return;
  int32_t hz = 0;
  if (Ft817AnswerFreq(buf, length, &hz)) {
    w->catFreqHz = hz;
    catModeByte = buf[4];
  } else if (length >= FT817_ANSWER_LEN) {
    diag("CAT FT817 freq not decoded :  %02x %02x %02x %02x %02x\n", buf[0], buf[1], buf[2], buf[3], buf[4]);
  }
  sleepMs(20);
  lastCommandSent = 0;
}

void CatSerial(Works* w) {
  gIdx = 0;
  gFaultReported = false;
  counterimeoutCAT = 0;
  const int fd = openPort(w, false);
  if (fd < 0) return;
  w->catSerFD = fd;
  lastCommandSent = 0;
  catProcessStatus = ST_SEND;
  acceptJobs(true);
  while (enabled(w)) {
    switch (catProcessStatus.load()) {
      case ST_SEND:
        sendPoll(w);
        break;
      case ST_READ:
        readStep(w);
        break;
      case ST_DECODE:
        DecodeCatSerialCmd(w, gAnswer, FT817_ANSWER_LEN);
        finishAfterPoll();
        catProcessStatus = ST_SEND;
        break;
      default:
        catProcessStatus = ST_SEND;
        break;
    }
  }
  acceptJobs(false);
  finishAfterPoll();
  closePort(w);
}

bool Ft817Submit(std::shared_ptr<Ft817Job> job, bool urgent) {
  std::lock_guard<std::mutex> l(gJobMutex);
  if (!gAccepting) return false;
  if (urgent) {
    gJobs.push_front(std::move(job));
    return true;
  }
  if (gJobs.size() >= FT817_JOB_QUEUE) return false;
  gJobs.push_back(std::move(job));
  return true;
}
