// The notify sender: a socket path and an abstract name both reach the
// manager; no or a malformed NOTIFY_SOCKET sends nothing; the watchdog period
// is taken only when it is meant for this process.
#include "platform/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "notify_listener.h"
#include "sandbox_fixture.h"

namespace {
TEST(NotifySender, PathAndAbstractSocketsReachTheManager) {
  Sandbox sb;
  for (const std::string& name : {sb.path("/run/notify"), "@zemtest-" + std::to_string(getpid())}) {
    NotifyListener manager(name, 3000000);
    EXPECT_EQ(notifyWatchdogUs(), 3000000) << name;
    EXPECT_TRUE(notifySend("READY=1")) << name;
    EXPECT_TRUE(manager.waitFor("READY=1", 5000)) << name;
  }
}

TEST(NotifySender, NothingSentWithoutAUsableSocket) {
  struct Case {
    const char* socket;  // nullptr: unset
    const char* why;
  } cases[] = {
      {nullptr, "no manager"},
      {"", "empty"},
      {"relative/name", "neither a path nor abstract"},
      {"/nonexistent-dir/notify", "nobody listens"},
  };
  for (const Case& c : cases) {
    if (c.socket)
      setenv("NOTIFY_SOCKET", c.socket, 1);
    else
      unsetenv("NOTIFY_SOCKET");
    setenv("WATCHDOG_USEC", "1000000", 1);
    notifyInit();
    EXPECT_FALSE(notifySend("WATCHDOG=1")) << c.why;
  }
  // A path longer than a socket address holds.
  setenv("NOTIFY_SOCKET", ("/" + std::string(200, 'x')).c_str(), 1);
  notifyInit();
  EXPECT_FALSE(notifySend("READY=1"));
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  notifyInit();
  EXPECT_EQ(notifyWatchdogUs(), 0);
}

TEST(NotifySender, WatchdogPeriodOnlyForThisProcess) {
  Sandbox sb;
  NotifyListener manager(sb.path("/run/notify"), 2000000);
  struct Case {
    std::string pid;  // "" unset
    const char* usec;
    int64_t want;
  } cases[] = {
      {"", "2000000", 2000000},
      {std::to_string(getpid()), "2000000", 2000000},
      {std::to_string(getpid() + 1), "2000000", 0},
      {"", "0", 0},
      {"", "20x", 0},
      {"", "-5", 0},
  };
  for (const Case& c : cases) {
    if (c.pid.empty())
      unsetenv("WATCHDOG_PID");
    else
      setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    setenv("WATCHDOG_USEC", c.usec, 1);
    notifyInit();
    EXPECT_EQ(notifyWatchdogUs(), c.want) << "pid '" << c.pid << "' usec " << c.usec;
  }
  unsetenv("WATCHDOG_PID");
}
}  // namespace
