// The controller's notifications to the service manager (a socket of the
// test's own): READY=1 once the panel is live, watchdog pings from the main
// thread when no monitor loop runs, STOPPING=1 when the shutdown begins.
#include <gtest/gtest.h>

#include <thread>

#include "app/startup.h"
#include "notify_listener.h"
#include "sandbox_fixture.h"

namespace {
const char NO_MONITOR_LOOP[] =
    "EnableKeyb: 0\nEnableGPIO: 0\nEnableRead: 0\nEnableWrite: 0\nEnableCAT: 0\nEnableLinear: 0\n"
    "EnableTime: 0\nWebSocket: 0\nEnableFFT: 0\nAudioCompress: 64000\n";

TEST(ServiceNotify, ReadyWhenLivePingsWithoutMonitorLoopStoppingAtTheStop) {
  Sandbox sb(0.01);
  sb.writeFile("/opt/set/setup.txt", NO_MONITOR_LOOP);
  NotifyListener manager("@zemtest-notify-" + std::to_string(getpid()), 4000000);
  int rc = -1;
  std::thread main([&] { rc = controllerMain(); });
  ASSERT_TRUE(manager.waitFor("READY=1", 30000));
  EXPECT_TRUE(startupComplete());
  // A ping a second from the main thread.
  EXPECT_TRUE(manager.waitFor("WATCHDOG=1"));
  EXPECT_TRUE(manager.waitFor("WATCHDOG=1"));
  requestStop();
  EXPECT_TRUE(manager.waitFor("STOPPING=1"));
  main.join();
  EXPECT_EQ(rc, 0);
  for (const std::string& m : manager.take()) EXPECT_NE(m, "READY=1") << "said twice";
}
}  // namespace
