// The one runner of external commands, and the monotonic clock. The command
// texts are the profile's; the controller never builds a command line from
// outside input.
//
// Every command runs as /bin/sh -c TEXT in a process group of its own, with
// default signal handling (system() and popen() would ignore SIGINT in the
// whole controller and block SIGCHLD while they wait). Each run has a
// deadline; when it passes, or a stop comes, the whole group is ended: a hung
// command, and whatever it started, never holds the controller.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "platform/platform.h"

extern char** environ;

int64_t monoUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monoMs() { return monoUs() / 1000; }

namespace {
std::mutex gMissingMutex;
std::set<std::string> gMissing;

// The installation provides these commands; one that is not there is said
// once, in the log, naming it (the shell's own "not found" goes to a console
// nobody reads on the unit).
void noteExit(const std::string& cmd, int status) {
  if (status != 127) return;
  std::lock_guard<std::mutex> l(gMissingMutex);
  if (gMissing.insert(cmd).second) logErr("command not found (the installation provides it): %s", cmd.c_str());
}

// The stop: a flag and a pipe that becomes readable, so that every run waiting
// on its command (and a thread waiting for the stop) wakes at once. Made
// before main, so the signal handler never finds it missing.
struct StopPipe {
  int fds[2] = {-1, -1};
  StopPipe() {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
};
const StopPipe gStopPipe;
std::atomic<int> gStopped{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// A command started after the stop (the terminal set back to sane, the file
// system back to read-only) still runs, but only this long.
constexpr int64_t kAfterStopMs = 500;
// Between the polite end of a group and its kill.
constexpr int64_t kGraceMs = 300;

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// True once the child has ended; it stays a zombie (not reaped), so its
// process group id cannot be taken by another process meanwhile.
bool hasEnded(pid_t pid) {
  siginfo_t si{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0) return si.si_pid == pid;
    if (errno != EINTR) return true;  // not ours to wait for any more
  }
}

// Reaps the child; its exit status, or -1 when it was ended by a signal.
int reap(pid_t pid, bool* exited) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      *exited = false;
      return -1;
    }
  }
  *exited = WIFEXITED(st);
  return *exited ? WEXITSTATUS(st) : -1;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A started command may only inherit an ignored disposition (posix_spawn
// sets every handled signal back to its default), so the controller ignores
// the terminal signals itself, once, before its first command. It neither
// reads the console nor sets its modes, so it has no use for them.
void ignoreTerminalSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGTTOU, &ign, nullptr);
    sigaction(SIGTTIN, &ign, nullptr);
  });
}

// Starts /bin/sh -c cmd without a copy of the controller's memory (the child
// shares it until its exec), as a shell would start it: in a group of its
// own, made before the exec so that a kill of the group cannot miss it;
// every signal at its default but the terminal ones, ignored (a group that is
// not the terminal's foreground, stty on the console, would otherwise stop on
// them); none blocked; stdout onto outFd when there is one. The process, or
// -1 when it could not be started.
pid_t spawnChild(const char* cmd, int outFd) {
  ignoreTerminalSignals();
  // All bits set, not sigfillset: glibc's set leaves out its own two signals,
  // which posix_spawn would then leave ignored in the command.
  sigset_t dfl;
  memset(&dfl, 0xff, sizeof dfl);
  sigdelset(&dfl, SIGTTOU);
  sigdelset(&dfl, SIGTTIN);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  if (posix_spawn_file_actions_init(&fa) != 0) {
    posix_spawnattr_destroy(&attr);
    return -1;
  }
  bool ok =
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
      posix_spawnattr_setpgroup(&attr, 0) == 0 && posix_spawnattr_setsigdefault(&attr, &dfl) == 0 &&
      posix_spawnattr_setsigmask(&attr, &none) == 0;
  // A dup2 onto itself clears close-on-exec: the pipe took the free slot of
  // a closed stdout.
  if (ok && outFd >= 0)
    ok = posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO) == 0 &&
         (outFd == STDOUT_FILENO || posix_spawn_file_actions_addclose(&fa, outFd) == 0);
  const char* argv[] = {"sh", "-c", cmd, nullptr};
  pid_t pid = -1;
  if (ok && posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Ends the group: a polite SIGTERM, then SIGKILL for whatever is left once
// the leader has ended or the grace has passed.
void endGroup(pid_t pid, int pidfd) {
  kill(-pid, SIGTERM);
  const int64_t until = monoMs() + kGraceMs;
  while (!hasEnded(pid) && monoMs() < until) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(until - monoMs()) + 1);
    } else {
      struct timespec ts {
        0, 5 * 1000 * 1000
      };
      nanosleep(&ts, nullptr);
    }
  }
  kill(-pid, SIGKILL);
}
}  // namespace

void stopCommands() {
  // Signal-safe: an atomic flag and one write.
  if (gStopped.exchange(1) == 0 && gStopPipe.fds[1] >= 0) {
    const ssize_t r = write(gStopPipe.fds[1], "s", 1);
    (void)r;
  }
}

void resetCommands() {
  char b[16];
  if (gStopPipe.fds[0] >= 0)
    while (read(gStopPipe.fds[0], b, sizeof b) > 0) {
    }
  gStopped.store(0);
}

bool commandsStopped() { return gStopped.load() != 0; }

int stopWaitFd() { return gStopPipe.fds[0]; }

bool waitForStop(int64_t ms) {
  if (gStopped.load() != 0) return true;
  // Without the pipe (it could not be made) the wait is whole, looked at in
  // short steps; poll on no descriptor is a plain sleep.
  const bool pipeOk = gStopPipe.fds[0] >= 0;
  pollfd p{gStopPipe.fds[0], POLLIN, 0};
  const int64_t until = monoMs() + ms;
  for (;;) {
    const int64_t left = until - monoMs();
    if (left <= 0 || gStopped.load() != 0) break;
    if (poll(&p, pipeOk ? 1 : 0, static_cast<int>(pipeOk ? left : std::min<int64_t>(left, 50))) > 0) break;
  }
  return gStopped.load() != 0;
}

RunResult runCommand(const std::string& cmd, int64_t timeoutMs, bool captureOutput) {
  RunResult res;
  // A run that begins after the stop does not watch for it (it would end at
  // once); it gets the short after-stop deadline instead.
  const bool watchStop = gStopped.load() == 0;
  if (!watchStop && timeoutMs > kAfterStopMs) timeoutMs = kAfterStopMs;
  const int64_t deadline = monoMs() + timeoutMs;

  int out[2] = {-1, -1};
  if (captureOutput && pipe2(out, O_CLOEXEC) != 0) return res;
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = spawnChild(cmd.c_str(), out[1]);
  if (pid < 0) {
    closeFd(out[0]);
    closeFd(out[1]);
    return res;
  }
  // Also from here, for a posix_spawn that returns before the child has made
  // its group (one of the two calls wins; the other fails harmlessly).
  setpgid(pid, pid);
  closeFd(out[1]);
  int pidfd = pidfdOpen(pid);

  res.end = RunEnd::Exited;
  int64_t step = 1;  // without a pidfd: poll for the end, slower as it goes on
  for (;;) {
    if (hasEnded(pid)) break;
    const int64_t now = monoMs();
    if (now >= deadline) {
      res.end = RunEnd::TimedOut;
      break;
    }
    if (watchStop && gStopped.load() != 0) {
      res.end = RunEnd::Stopped;
      break;
    }
    pollfd p[3];
    nfds_t n = 0;
    const int outAt = out[0] >= 0 ? static_cast<int>(n) : -1;
    if (out[0] >= 0) p[n++] = {out[0], POLLIN, 0};
    if (watchStop && gStopPipe.fds[0] >= 0) p[n++] = {gStopPipe.fds[0], POLLIN, 0};
    if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    int64_t wait = deadline - now;
    if (pidfd < 0) {
      wait = std::min(wait, step);
      step = std::min<int64_t>(step * 2, 50);
    }
    const int r = poll(p, n, static_cast<int>(wait));
    if (r > 0 && outAt >= 0 && (p[outAt].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[512];
      const ssize_t k = read(out[0], buf, sizeof buf);
      if (k > 0)
        res.out.append(buf, static_cast<size_t>(k));
      else if (k == 0 || errno != EINTR)
        closeFd(out[0]);  // end of output: the command may still run
    }
  }
  if (res.end != RunEnd::Exited) {
    endGroup(pid, pidfd);
    logErr("%s: %s, ended", cmd.c_str(), res.end == RunEnd::TimedOut ? "no end by its deadline" : "stopped");
  }
  // What the command wrote before it ended (a helper it left behind may hold
  // the pipe open: read only what is there).
  if (out[0] >= 0) {
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    char buf[512];
    ssize_t k;
    while ((k = read(out[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<size_t>(k));
    closeFd(out[0]);
  }
  closeFd(pidfd);
  bool exited = false;
  const int st = reap(pid, &exited);
  if (res.end == RunEnd::Exited) {
    if (exited) {
      res.status = st;
      noteExit(cmd, st);
    } else {
      res.end = RunEnd::Killed;
    }
  }
  return res;
}

int64_t commandTimeoutMs(Cmd c) {
  switch (c) {
    case Cmd::UpdateScript:
    case Cmd::UpdateScriptSvc:
      return 15 * 60 * 1000;  // fetches and installs a package
    case Cmd::ServiceShell:
      return 2 * 60 * 60 * 1000;  // a technician's remote session
    case Cmd::NetworkRestart:
      return 2 * 60 * 1000;  // waits for DHCP
    case Cmd::MyQarn:
      return 30 * 1000;  // asks the network for update information
    case Cmd::Reboot:
      return 30 * 1000;
    case Cmd::Screenshot:
      return 10 * 1000;
    case Cmd::LsusbCount:
    case Cmd::LsusbList:
    case Cmd::DeleteMarker:
      return 5 * 1000;
    case Cmd::RemountSetRw:
    case Cmd::RemountSetRo:
    case Cmd::RemountRootRw:
    case Cmd::RemountRootRo:
    case Cmd::RemountRootRwLan:
      return 3 * 1000;
    case Cmd::MyTemp:
    case Cmd::SttyNoEcho:
    case Cmd::SttySaneKey:
    case Cmd::SttySane:
    case Cmd::TputClear:
    case Cmd::HideCursor:
    case Cmd::Count:
      break;
  }
  return 2 * 1000;
}

RunResult runProfileCommand(Cmd c, bool captureOutput) {
  return runCommand(commandText(c), commandTimeoutMs(c), captureOutput);
}

int runShell(const std::string& cmd, int64_t timeoutMs) {
  const RunResult r = runCommand(cmd, timeoutMs, false);
  return r.end == RunEnd::Exited ? r.status : -1;
}

int runCmd(Cmd c) { return runShell(commandText(c), commandTimeoutMs(c)); }

std::string readShell(const std::string& cmd, bool* ok, int64_t timeoutMs) {
  RunResult r = runCommand(cmd, timeoutMs, true);
  if (ok) *ok = r.end != RunEnd::NotStarted;
  return std::move(r.out);
}

std::string readCmd(Cmd c, bool* ok) { return readShell(commandText(c), ok, commandTimeoutMs(c)); }
