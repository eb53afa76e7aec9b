// The transceiver's pty thread: the only reader and writer of the master side.
// Frames that the controller does not read in time wait in a bounded queue;
// whole frames are dropped beyond it, never parts of one.
#include "sim/lib/trx_extio_runner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

namespace trxsim {

bool isTrxControl(const std::string& line) {
  std::istringstream in(line);
  std::string w, second;
  in >> w >> second;
  return w == "freq" || w == "vfo" || w == "mode" || w == "tx" || w == "rxant" || w == "stall" || w == "garbage" ||
         (w == "trx" && second == "status");
}

bool TrxExtioRunner::start(const std::string& linkPath, std::string* error, int tickMs) {
  return io_.start(linkPath, error, [this, tickMs] { loop(tickMs); });
}

void TrxExtioRunner::stop() { io_.stop(); }

void TrxExtioRunner::loop(int tickMs) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  std::string out;
  char buf[256];
  while (io_.running()) {
    pollfd pfd{io_.master(), POLLIN, 0};
    if (!out.empty()) pfd.events |= POLLOUT;
    const int pr = poll(&pfd, 1, 10);
    if (pr > 0 && (pfd.revents & POLLIN)) {
      const ssize_t n = read(io_.master(), buf, sizeof buf);
      if (n > 0) model_.feed(std::string(buf, static_cast<size_t>(n)));
    }
    const auto now = Clock::now();
    if (now >= next) {
      int pauseMs = 0;
      const std::string frames = model_.nextTick(&pauseMs);
      // A controller that is not reading (not started yet) gets only whole
      // frames once it reads again.
      if (out.size() < 16384) out += frames;
      next = now + std::chrono::milliseconds(tickMs + pauseMs);
    }
    if (!out.empty()) {
      const ssize_t w = write(io_.master(), out.data(), out.size());
      if (w > 0) out.erase(0, static_cast<size_t>(w));
    }
  }
}

}  // namespace trxsim
