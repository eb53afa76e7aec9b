// scripts/install-deps and a package lock held by another apt or dpkg (as
// Debian's unattended upgrades hold it after a boot): it waits, bounded, and
// says so, instead of failing at once. A temporary file stands for the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sandbox_fixture.h"

namespace {
// Runs the script's lock wait; returns its exit status and output.
// onWaiting runs once the script says it waits.
template <class F>
int runLockWait(const std::string& lock, int waitS, std::string* out, F onWaiting) {
  const std::string cmd = "INSTALL_DEPS_LOCK_ONLY=1 INSTALL_DEPS_LOCKS='" + lock +
                          "' INSTALL_DEPS_LOCK_WAIT=" + std::to_string(waitS) +
                          " '" ZEM_SOURCE_DIR "/scripts/install-deps' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  bool told = false;
  while (std::fgets(buf, sizeof buf, p)) {
    out->append(buf);
    if (!told && out->find("waiting up to") != std::string::npos) {
      told = true;
      onWaiting();
    }
  }
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
int runLockWait(const std::string& lock, int waitS, std::string* out) {
  return runLockWait(lock, waitS, out, [] {});
}

TEST(InstallDeps, WaitsForThePackageLockWithABound) {
  Sandbox sb;
  const std::string lock = sb.path("/lock-frontend");
  sb.writeFile("/lock-frontend", "");
  std::string out;
  EXPECT_EQ(runLockWait(lock, 5, &out), 0);  // free: no wait, no words
  EXPECT_EQ(out, "");

  // Held for good: it names the holder and gives up at the bound.
  const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  out.clear();
  EXPECT_EQ(runLockWait(lock, 1, &out), 1);
  EXPECT_NE(out.find("holds the package lock: pid " + std::to_string(getpid())), std::string::npos) << out;
  EXPECT_NE(out.find("waiting up to 1 s"), std::string::npos) << out;
  EXPECT_NE(out.find("still held after 1 s"), std::string::npos) << out;

  // Let go while the script waits: it goes on. A child holds the lock (the
  // same open file) until it is ended.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  close(fd);
  out.clear();
  EXPECT_EQ(runLockWait(lock, 120, &out, [&] { kill(child, SIGKILL); }), 0) << out;
  EXPECT_NE(out.find("the package lock is free after"), std::string::npos) << out;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
}  // namespace
