// Atomic file replacement and the /opt/set remount steps; called by every
// saver, from whichever thread saves (key dispatch, menu, link, start-up).
#include "config/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace {
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
}  // namespace

bool atomicWriteFile(const std::string& path, const std::string& content) {
  // name.tmp.XXXXXX: a save of its own, never truncated by a second save of
  // the same file running at the same moment.
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, content.data(), content.size()) && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return false;
  }
  // A leftover of an interrupted save under the old fixed name goes too.
  unlink((path + ".tmp").c_str());
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : path.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

namespace {
// Writers inside the read-write section; the remounts happen under the lock,
// so nobody enters while the file system is being switched.
std::mutex gRwLock;
int gRwWriters = 0;
}  // namespace

bool remountSetRw(bool failToStderr) {
  std::lock_guard<std::mutex> l(gRwLock);
  if (gRwWriters == 0 && runCmd(Cmd::RemountSetRw) != 0) {
    const int e = errno;
    logErr("can't mount rw /opt/set/ error %d", e);
    if (failToStderr) diag("can't mount rw /opt/set/ error %d\n", e);
    return false;
  }
  gRwWriters++;
  return true;
}

bool remountSetRo() {
  std::lock_guard<std::mutex> l(gRwLock);
  if (gRwWriters > 0) gRwWriters--;
  if (gRwWriters > 0) return true;
  // A reader still holding a file that a save replaced keeps the file system
  // busy for a moment: try again a few times before reporting it.
  for (int attempt = 0; runCmd(Cmd::RemountSetRo) != 0; attempt++) {
    if (attempt == 9) {
      logErr("can't mount ro /opt/set/ error %d", errno);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool saveSetFile(const std::string& name, const std::string& content, bool rwFailToStderr) {
  if (!remountSetRw(rwFailToStderr)) return false;
  const std::string path = sysPath(name);
  const bool ok = atomicWriteFile(path, content);
  if (!ok) logErr("can't write %s error %d (%s)", name.c_str(), errno, strerror(errno));
  // Read-only again even after a failed write: the file system is never left
  // writable by a save.
  remountSetRo();
  return ok;
}
