// Atomic file replacement and the /opt/set remount steps; called by every
// saver, from whichever thread saves (key dispatch, menu, link, start-up).
#include "config/persist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
  // busy for a moment: try again a few times before reporting it. A remount
  // that had to be ended (it hung, or the stop came) is not tried again.
  for (int attempt = 0;; attempt++) {
    const RunResult r = runProfileCommand(Cmd::RemountSetRo);
    if (r.end == RunEnd::Exited && r.status == 0) return true;
    if (r.end != RunEnd::Exited || attempt == 9) {
      logErr("can't mount ro /opt/set/ error %d", errno);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {
// One lock per saved file, made on its first save and kept (the controller
// saves a small, fixed set of files).
std::mutex gFileLocksMutex;
std::map<std::string, std::unique_ptr<std::mutex>> gFileLocks;

std::mutex& fileLock(const std::string& path) {
  std::lock_guard<std::mutex> l(gFileLocksMutex);
  auto& m = gFileLocks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// name.txt.tmp.XXXXXX, as atomicWriteFile makes them (mkostemp's letters and
// digits).
bool isOwnTempName(const char* name) {
  const size_t n = std::strlen(name);
  static const char kMid[] = ".txt.tmp.";
  const size_t mid = sizeof kMid - 1;
  if (n < 1 + mid + 6 || std::strncmp(name + n - 6 - mid, kMid, mid) != 0) return false;
  for (size_t i = n - 6; i < n; i++) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}
}  // namespace

bool saveSetFile(const std::string& name, const std::function<std::string()>& build, bool rwFailToStderr) {
  const std::string path = sysPath(name);
  // The read-write section first: saves queued on one file wait inside it,
  // so the file system is not switched back and forth between them.
  if (!remountSetRw(rwFailToStderr)) return false;
  bool ok;
  {
    // From building the text to the rename: of two saves of one file, the
    // one that built its text later is the one that stands.
    std::lock_guard<std::mutex> l(fileLock(path));
    ok = atomicWriteFile(path, build());
    if (!ok) logErr("can't write %s error %d (%s)", name.c_str(), errno, strerror(errno));
  }
  // Read-only again even after a failed write: the file system is never left
  // writable by a save.
  remountSetRo();
  return ok;
}

bool saveSetFile(const std::string& name, const std::string& content, bool rwFailToStderr) {
  return saveSetFile(
      name, [&content] { return content; }, rwFailToStderr);
}

int removeLeftoverSaves() {
  const std::string dir = sysPath("/opt/set");
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (!isOwnTempName(e->d_name)) continue;
      struct stat st {};
      const std::string p = dir + "/" + e->d_name;
      if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(p);
    }
    closedir(d);
  }
  // The file system is remounted only when there is something to remove.
  if (found.empty() || !remountSetRw()) return 0;
  int removed = 0;
  for (const std::string& p : found) {
    if (unlink(p.c_str()) == 0) {
      removed++;
      logInfo("removed the leftover of an interrupted save: %s", p.c_str());
    } else {
      logErr("can't remove %s error %d (%s)", p.c_str(), errno, strerror(errno));
    }
  }
  remountSetRo();
  return removed;
}
