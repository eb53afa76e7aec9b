// Service keyboard thread: searches /dev/input/by-id for a keyboard every
// 20 s, grabs it and acts on four keys. Reads wait at most a second so the
// thread sees `running` drop; an unplugged keyboard (read error or end of
// file) sends it back to the search. Runs alone; writes running and
// serviceFlags.
#include "display/keyboard.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "config/settings.h"
#include "platform/input.h"
#include "platform/platform.h"
#include "state/hooks.h"

namespace {
std::atomic<int> gSearchPeriodMs{20000};

constexpr int KEY_CODE_SYSRQ = 99;
constexpr int KEY_CODE_F11 = 87;
constexpr int KEY_CODE_F10 = 68;
constexpr int KEY_CODE_F12 = 88;

// Sleeps up to ms, ending early when the controller stops.
void pauseWhileRunning(Works* w, int ms) {
  for (int waited = 0; waited < ms && w->running.load() != 0; waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Opens and grabs the first keyboard found; -1 when there is none (yet).
int search(Works* w, std::string* path) {
  while (w->running.load() != 0) {
    glob_t g{};
    const std::string pattern = sysPath("/dev/input/by-id/*-event-kbd");
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
      *path = g.gl_pathv[0];
      globfree(&g);
      // Non-blocking, so that every read can be bounded by poll.
      int fd = open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        logInfo("Keyboard opened");
        diag("Keyboard opened\n");
        int err = 0;
        if (!inputGrab(fd, &err)) logErr("cannot grab %s, error %d -%s", path->c_str(), err, strerror(err));
        runCmd(Cmd::SttyNoEcho);
        return fd;
      }
      const int e = errno;
      logErr("Cannot open %s, error %d -%s", path->c_str(), e, strerror(e));
      diag("Cannot open %s, error %d -%s\n", path->c_str(), e, strerror(e));
    } else {
      globfree(&g);
    }
    pauseWhileRunning(w, gSearchPeriodMs.load());
  }
  return -1;
}

// Acts on one key press; true when it was F12.
bool act(Works* w, int code) {
  switch (code) {
    case KEY_CODE_SYSRQ:
      logInfo("launching screenshot");
      runCmd(Cmd::Screenshot);
      logInfo("launched screenshot");
      break;
    case KEY_CODE_F11:
      logInfo("Save setup");
      writeSetup(w);
      break;
    case KEY_CODE_F10:
      upHooks.RemoteConnection();
      w->serviceFlags.fetch_or(2);
      break;
    case KEY_CODE_F12:
      logInfo("Exited by KEY_F12");
      w->running = 0;
      return true;
    default:
      break;
  }
  return false;
}

enum class Held { Stopped, F12, Unplugged };

// Reads events until F12, a stop, or the keyboard going away.
Held readLoop(Works* w, int fd, const std::string& path) {
  input_event ev{};
  size_t have = 0;
  auto* raw = reinterpret_cast<char*>(&ev);
  while (w->running.load() != 0) {
    // The stop wakes the wait at once; once it has come, `running` drops
    // a moment later, looked at every 100 ms.
    const bool stopped = commandsStopped();
    pollfd p[2] = {{fd, POLLIN, 0}, {stopWaitFd(), POLLIN, 0}};
    const int r = poll(p, stopped || p[1].fd < 0 ? 1 : 2, stopped ? 100 : 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(fd, raw + have, sizeof ev - have);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int e = errno;
      logErr("error reading %s, error %d -%s", path.c_str(), e, strerror(e));
      return Held::Unplugged;
    }
    if (n == 0) return Held::Unplugged;  // the writer went away
    have += static_cast<size_t>(n);
    if (have < sizeof ev) continue;
    have = 0;
    // Only presses act: releases (0) and auto-repeats (2) do not.
    if (ev.type == EV_KEY && ev.value == 1 && act(w, ev.code)) return Held::F12;
  }
  return Held::Stopped;
}
}  // namespace

void setKeybSearchPeriodMs(int ms) { gSearchPeriodMs = ms; }

void keyb(Works* w) {
  diag("keyb open..\n");
  diag("%s\n", std::string(113, '*').c_str());
  logInfo("Keyboard function entered");
  while (w->running.load() != 0) {
    std::string path;
    const int fd = search(w, &path);
    if (fd < 0) break;
    logInfo("Continuous keyboard loop started, please end using Control C\n");
    diag("Continuous keyboard loop started, please end using Control C\n");
    const Held how = readLoop(w, fd, path);
    close(fd);
    if (how == Held::F12) {
      runCmd(Cmd::SttySaneKey);
      runCmd(Cmd::TputClear);
      return;
    }
    // A device that vanishes fails at once; do not spin on it.
    pauseWhileRunning(w, 1000);
  }
  runCmd(Cmd::SttySane);
}
