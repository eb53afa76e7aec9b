// Atomic file replacement and the /opt/set remount steps; called by every
// saver, from whichever thread saves (key dispatch, menu, link, start-up).
#include "config/persist.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, content.data(), content.size()) && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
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

bool remountSetRw() {
  if (runCmd(Cmd::RemountSetRw) != 0) {
    logErr("can't mount rw /opt/set/ error %d", errno);
    return false;
  }
  return true;
}

bool remountSetRo() {
  if (runCmd(Cmd::RemountSetRo) != 0) {
    logErr("can't mount ro /opt/set/ error %d", errno);
    return false;
  }
  return true;
}

bool saveSetFile(const std::string& name, const std::string& content) {
  if (!remountSetRw()) return false;
  const std::string path = sysPath(name);
  if (!atomicWriteFile(path, content)) {
    logErr("can't write %s error %d (%s)", name.c_str(), errno, strerror(errno));
    return false;
  }
  remountSetRo();
  return true;
}
