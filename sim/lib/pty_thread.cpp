// Start and stop of a simulated peer's pty thread.
#include "sim/lib/pty_thread.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

// Runs one peer loop on a pty and ends it in order. open() makes the pair, run() starts the thread
// on it, and stop() clears the running flag that the loop polls, waits for the thread and only
// then closes the descriptors. serveLine() is a ready-made loop body that talks only while the
// line has the expected settings.
bool PtyThread::open(const std::string& linkPath, std::string* error) {
  if (running_.load()) {
    *error = "already running";
    return false;
  }
  return openPty(&pty_, linkPath, error);
}

void PtyThread::run(std::function<void()> body) {
  // Set before the thread exists, or the body could see false and return at once.
  running_.store(true);
  thread_ = std::thread(std::move(body));
}

bool PtyThread::start(const std::string& linkPath, std::string* error, std::function<void()> body) {
  if (!open(linkPath, error)) return false;
  run(std::move(body));
  return true;
}

void PtyThread::stop() {
  // A pty opened without run() is not closed here; that is what close() is for.
  if (!thread_.joinable()) return;
  running_.store(false);
  thread_.join();
  closePty(&pty_);
}

namespace {
speed_t speedOf(int baud) {
  switch (baud) {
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

bool lineIs(int slave, int baud, bool twoStopBits) {
  termios t{};
  if (tcgetattr(slave, &t) != 0) return false;
  const speed_t b = speedOf(baud);
  // Both directions must have the speed, with 8 data bits, no parity and the wanted stop bits.
  return cfgetispeed(&t) == b && cfgetospeed(&t) == b && (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & PARENB) &&
         ((t.c_cflag & CSTOPB) != 0) == twoStopBits;
}
}  // namespace

void PtyThread::serveLine(int baud, std::atomic<uint64_t>* badLine, const std::function<std::string()>& unsolicited,
                          const std::function<std::string(const std::string&)>& feed, bool twoStopBits) {
  char buf[256];
  while (running()) {
    std::string out = unsolicited();
    pollfd p{master(), POLLIN, 0};
    if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = read(master(), buf, sizeof buf);
      if (n > 0) {
        if (lineIs(slave(), baud, twoStopBits))
          out += feed(std::string(buf, static_cast<size_t>(n)));
        else
          *badLine += static_cast<uint64_t>(n);
      }
    }
    // Checked again because the settings may have changed since the read.
    if (!lineIs(slave(), baud, twoStopBits)) out.clear();
    size_t done = 0;
    // Each write counts as a try, and failed ones wait 2 ms, so a stuck reader costs about 100 ms.
    for (int tries = 0; done < out.size() && tries < 50 && running(); tries++) {
      const ssize_t w = write(master(), out.data() + done, out.size() - done);
      if (w > 0)
        done += static_cast<size_t>(w);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}
