// Start and stop of a simulated peer's pty thread.
#include "sim/lib/pty_thread.h"

#include <utility>

bool PtyThread::open(const std::string& linkPath, std::string* error) {
  if (running_.load()) {
    *error = "already running";
    return false;
  }
  return openPty(&pty_, linkPath, error);
}

void PtyThread::run(std::function<void()> body) {
  running_.store(true);
  thread_ = std::thread(std::move(body));
}

bool PtyThread::start(const std::string& linkPath, std::string* error, std::function<void()> body) {
  if (!open(linkPath, error)) return false;
  run(std::move(body));
  return true;
}

void PtyThread::stop() {
  if (!thread_.joinable()) return;
  running_.store(false);
  thread_.join();
  closePty(&pty_);
}
