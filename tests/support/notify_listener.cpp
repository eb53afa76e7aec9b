/*
 * Receives the notification datagrams that code in the same process sends. The constructor binds
 * the socket before it sets the environment and calls notifyInit(), so the address exists by the
 * time it is announced. take() and waitFor() draw from the same socket queue, so a datagram
 * consumed by one is gone for the other. The destructor clears the variables and calls
 * notifyInit() again before it closes the socket.
 */
#include "notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/notify.h"

NotifyListener::NotifyListener(const std::string& name, long long watchdogUs) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  if (name[0] == '@') {
    a.sun_path[0] = '\0';
    // An abstract name is delimited by its length alone, so a trailing zero would become part of
    // it: "@zem" counts four bytes, the first turned into zero. A path counts its terminator.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else {
    path_ = name;
    // A socket file left by an earlier run would make bind() fail.
    unlink(name.c_str());
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("bind failed: " + name);
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  if (watchdogUs > 0)
    setenv("WATCHDOG_USEC", std::to_string(watchdogUs).c_str(), 1);
  else
    unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  notifyInit();
}

NotifyListener::~NotifyListener() {
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  notifyInit();
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

std::vector<std::string> NotifyListener::take() {
  std::vector<std::string> out;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

bool NotifyListener::waitFor(const std::string& text, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // afresh and ends the wait.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == text) return true;
  }
}
