// Service-manager notifications over the notify datagram protocol. A sender of
// our own rather than libsystemd: the protocol is a few lines, and the unit's
// package gains no library. The socket is made per message (a few a minute),
// non-blocking, so a manager that stops reading cannot stall the caller.
#include "platform/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex gMutex;
std::string gSocket;  // as NOTIFY_SOCKET gives it: a path, or "@name" (abstract)
int64_t gWatchdogUs = 0;

bool toNumber(const char* s, int64_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || *end != '\0' || v <= 0) return false;
  *out = static_cast<int64_t>(v);
  return true;
}
}  // namespace

void notifyInit() {
  std::lock_guard<std::mutex> l(gMutex);
  const char* sock = std::getenv("NOTIFY_SOCKET");
  gSocket = sock ? sock : "";
  gWatchdogUs = 0;
  int64_t us = 0;
  if (!gSocket.empty() && toNumber(std::getenv("WATCHDOG_USEC"), &us)) {
    // A watchdog meant for another process (a wrapper that started us) is not ours.
    int64_t pid = 0;
    const char* forPid = std::getenv("WATCHDOG_PID");
    if (!forPid || (toNumber(forPid, &pid) && pid == static_cast<int64_t>(getpid()))) gWatchdogUs = us;
  }
}

int64_t notifyWatchdogUs() {
  std::lock_guard<std::mutex> l(gMutex);
  return gWatchdogUs;
}

bool notifySend(const char* state) {
  std::string name;
  {
    std::lock_guard<std::mutex> l(gMutex);
    name = gSocket;
  }
  if (name.empty() || (name[0] != '/' && name[0] != '@')) return false;
  const bool abstract = name[0] == '@';
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path is passed with its terminating NUL, an abstract name without one.
  const size_t used = name.size() + (abstract ? 0 : 1);
  if (used > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (abstract) addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const size_t n = std::strlen(state);
  const ssize_t sent = sendto(fd, state, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  close(fd);
  return sent == static_cast<ssize_t>(n);
}
