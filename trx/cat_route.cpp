// The port and the pauses of the CI-V and Kenwood-style followers.
#include "trx/cat_route.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "state/works.h"
#include "trx/ft817.h"

namespace {
// Doubles as a mark of origin: clearFault wipes a code 2 text only when it starts with this, so a
// fault with another opening stays on show.
const char kFaultPrefix[] = "CAT: ";

// B0 stands for "no such speed". openQuiet must test for it before the speed is applied, because
// termios takes an output speed of B0 as an order to hang up the line.
speed_t speedOf(int32_t baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B0;
  }
}

void clearFault(Works* w) {
  if (w->threadFault.load() == 2 && w->threadFaultText.get().rfind(kFaultPrefix, 0) == 0) {
    w->threadFaultText.set("");
    w->threadFault = 0;
  }
}
}  // namespace

void CatRouteFault(Works* w, const char* what, const std::string& port) {
  char text[104];
  std::snprintf(text, sizeof text, "%s%s %s", kFaultPrefix, what, port.c_str());
  // The text goes in before the code, so that a thread which sees the 2 does not pick up the
  // previous text.
  w->threadFaultText.set(text);
  w->threadFault = 2;
}

bool CatRouteLink::enabled() const {
  return w_->running.load() != 0 && w_->setup->enableCatSerial.load() == '1' && catSerialStopReq.load() == 0 &&
         w_->modeWorkIdx.load() == mode_;
}

void CatRouteLink::pause(int ms) const {
  const int64_t until = monoMs() + ms;
  while (enabled() && monoMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int CatRouteLink::openQuiet(bool quiet) {
  if (!quiet) logInfo("Init CAT route port %s at %d Bd", port_.c_str(), baud_);
  // O_NONBLOCK keeps the open from waiting for a carrier and lets write() and read() get EAGAIN
  // instead of hanging; O_NOCTTY keeps a hang-up on the port from signalling the process.
  const int fd = ::open(sysPath(port_).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (!quiet) logErr("Unable to open device %s", port_.c_str());
    CatRouteFault(w_, "Unable to open device", port_);
    return -1;
  }
  // The zeroed output and local flags matter: echo, line editing or newline translation would
  // corrupt binary frames.
  termios t{};
  t.c_iflag = IGNPAR;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcflush(fd, TCIFLUSH);
  const speed_t sp = speedOf(baud_);
  if (sp == B0 || cfsetispeed(&t, sp) != 0 || cfsetospeed(&t, sp) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
    ::close(fd);
    if (!quiet) logErr("Unable to set comm port %s", port_.c_str());
    CatRouteFault(w_, "Unable to set comm port", port_);
    return -1;
  }
  logInfo("OK works->catSerFD=%d (%s)", fd, port_.c_str());
  clearFault(w_);
  // Arms the log again, so each outage is logged once however many reopen attempts it takes.
  faultReported_ = false;
  return fd;
}

bool CatRouteLink::open() {
  const int fd = openQuiet(false);
  if (fd < 0) return false;
  w_->catSerFD = fd;
  return true;
}

void CatRouteLink::close() {
  // The exchange hands the descriptor to one caller only; a second close finds -1 and cannot close
  // a number already reused.
  const int fd = w_->catSerFD.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// As the FT-817 follower: close, show the fault, reopen about once a second
// until the port is back or the route is switched off.
void CatRouteLink::failed(const char* what, int err) {
  if (!faultReported_) {
    logErr("%s %s, error %d -%s", what, port_.c_str(), err, std::strerror(err));
    faultReported_ = true;
  }
  close();
  CatRouteFault(w_, what, port_);
  while (enabled()) {
    pause(CAT_ROUTE_PAUSE_MS);
    // The pause may have ended because of a switch-off; catSerFD then stays at -1 and no port is
    // opened.
    if (!enabled()) return;
    const int fd = openQuiet(true);
    if (fd >= 0) {
      w_->catSerFD = fd;
      return;
    }
  }
}

bool CatRouteLink::write(const uint8_t* data, int length) {
  // The descriptor is taken once. After a failure the rest of the frame is not sent on the
  // reopened port; the caller has to start a whole frame again.
  const int fd = w_->catSerFD.load();
  int done = 0;
  int stalls = 0;
  while (fd >= 0 && done < length) {
    const ssize_t r = ::write(fd, data + done, static_cast<size_t>(length - done));
    if (r > 0) {
      done += static_cast<int>(r);
      stalls = 0;
      continue;
    }
    // Zero-byte writes, EINTR and EAGAIN are retried at 1 ms steps. The 101st in a row fails the
    // port, after roughly 100 ms, while any progress restarts the count.
    if ((r < 0 && errno != EINTR && errno != EAGAIN) || ++stalls > 100) {
      failed("Unable to write comm port", r == 0 || errno == EAGAIN ? EIO : errno);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd < 0) {
    failed("Unable to write comm port", EBADF);
    return false;
  }
  return true;
}

int CatRouteLink::read(uint8_t* buf, int size, int waitMs) {
  const int fd = w_->catSerFD.load();
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, waitMs);
  // A failure may block far longer than waitMs, since failed() returns only once the port is open
  // again or the route is off.
  if (r < 0) return errno == EINTR ? 0 : (failed("Unable to read comm port", errno), -1);
  if (r == 0) return 0;
  // Tested ahead of a hang-up, so bytes that arrived before the peer left are still delivered.
  if (p.revents & POLLIN) {
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    failed("Unable to read comm port", n == 0 ? EIO : errno);
    return -1;
  }
  // A hang-up with nothing to read: the adapter or the peer went away.
  failed("Unable to read comm port", EIO);
  return -1;
}
