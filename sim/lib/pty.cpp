// Pseudo-terminal pairs and their device links for the simulated peers.
#include "sim/lib/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
std::string sysErr(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

bool openPty(Pty* p, const std::string& linkPath, std::string* error) {
  *p = Pty{};
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) {
    *error = sysErr("posix_openpt");
    return false;
  }
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    *error = sysErr("pty setup");
    close(m);
    return false;
  }
  const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    *error = sysErr(std::string("open ") + name);
    close(m);
    return false;
  }
  // Raw on both ends: the bytes of a frame must pass untouched (no CR/LF
  // mapping, no echo back into the peer).
  for (int fd : {s, m}) {
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
      cfmakeraw(&t);
      cfsetispeed(&t, B115200);
      cfsetospeed(&t, B115200);
      tcsetattr(fd, TCSANOW, &t);
    }
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  if (!linkPath.empty()) {
    struct stat st {};
    if (lstat(linkPath.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        *error = linkPath + " exists and is not a link";
        close(s);
        close(m);
        return false;
      }
      unlink(linkPath.c_str());
    }
    if (symlink(name, linkPath.c_str()) != 0) {
      *error = sysErr("symlink " + linkPath);
      close(s);
      close(m);
      return false;
    }
  }
  p->master = m;
  p->slave = s;
  p->slavePath = name;
  p->linkPath = linkPath;
  return true;
}

void closePty(Pty* p) {
  if (!p->linkPath.empty()) {
    // Only our own link: a newer peer may have replaced it meanwhile.
    char buf[256];
    const ssize_t n = readlink(p->linkPath.c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = '\0';
      if (p->slavePath == buf) unlink(p->linkPath.c_str());
    }
  }
  if (p->master >= 0) close(p->master);
  if (p->slave >= 0) close(p->slave);
  *p = Pty{};
}
