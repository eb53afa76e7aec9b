// The service watchdog: the monitor loop pings the manager (a socket of the
// test's own standing in for systemd) while its passes and the amplifier
// link's thread both go on, and stops pinging while either is held.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "amp/link.h"
#include "display/framebuffer.h"
#include "notify_listener.h"
#include "sandbox_fixture.h"
#include "ui/monitor.h"

namespace {
// Pings seen in a window in which none may come: a held loop or link may
// still deliver the one ping it was sending when it was held.
int pingsWhileHeld(NotifyListener& manager, std::chrono::milliseconds window) {
  manager.take();
  std::this_thread::sleep_for(window);
  int n = 0;
  for (const std::string& m : manager.take()) n += m == "WATCHDOG=1";
  return n;
}

TEST(ServiceWatchdog, PingsStopWhileTheLoopOrTheLinkIsHeld) {
  Sandbox box;
  TestWorks w;
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  w->fb = fb;
  w->lanInfoBusy = 1;
  w->timerPeriodUs = 1000;
  w->setup->enableLinear = '1';
  // 400 ms: a ping is due every 100 ms.
  NotifyListener manager(box.path("/run/notify.sock"), 400000);

  // The link thread's stand-in: it turns while asked to.
  std::atomic<bool> linkTurns{true}, end{false};
  std::thread link([&] {
    while (!end.load()) {
      if (linkTurns.load()) linearTurns.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  LogCapture log;
  std::thread loop([&] { timer(w.w); });

  for (int i = 0; i < 3; i++) ASSERT_TRUE(manager.waitFor("WATCHDOG=1")) << "ping " << i;

  // The loop held (a pass waits for the frame lock): no pings.
  {
    FrameGuard held(fbLock());
    manager.take();
    EXPECT_LE(pingsWhileHeld(manager, std::chrono::milliseconds(600)), 1);
  }
  EXPECT_TRUE(manager.waitFor("WATCHDOG=1")) << "pings did not come back after the loop went on";

  // The loop passes but the link no longer turns: no pings either, said once.
  linkTurns = false;
  EXPECT_LE(pingsWhileHeld(manager, std::chrono::milliseconds(600)), 1);
  EXPECT_TRUE(waitFor([&] {
    for (const auto& l : log.lines())
      if (l.first == LogLevel::Err && l.second.rfind("amplifier link thread stuck for", 0) == 0) return true;
    return false;
  }));
  linkTurns = true;
  EXPECT_TRUE(manager.waitFor("WATCHDOG=1")) << "pings did not come back after the link went on";
  int said = 0;
  for (const auto& l : log.lines()) said += l.second.rfind("amplifier link thread stuck for", 0) == 0;
  EXPECT_EQ(said, 1);

  w->running = 0;
  loop.join();
  end = true;
  link.join();
  fbFreeOffscreen(fb);
}

// With the link switched off only the loop counts; without a watchdog period
// from the manager nothing is sent at all.
TEST(ServiceWatchdog, LinkOffCountsOnlyTheLoopAndNoPeriodMeansNoPings) {
  Sandbox box;
  TestWorks w;
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  w->fb = fb;
  w->lanInfoBusy = 1;
  w->timerPeriodUs = 1000;
  w->setup->enableLinear = '0';
  {
    NotifyListener manager(box.path("/run/notify.sock"), 400000);
    std::thread loop([&] { timer(w.w); });
    for (int i = 0; i < 3; i++) EXPECT_TRUE(manager.waitFor("WATCHDOG=1")) << "ping " << i;
    w->running = 0;
    loop.join();
  }
  {
    NotifyListener manager(box.path("/run/notify.sock"));
    w->running = 1;
    std::thread loop([&] { timer(w.w); });
    EXPECT_EQ(pingsWhileHeld(manager, std::chrono::milliseconds(400)), 0);
    w->running = 0;
    loop.join();
  }
  fbFreeOffscreen(fb);
}
}  // namespace
