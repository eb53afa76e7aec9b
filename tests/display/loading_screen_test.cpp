// The loading screen thread: each pass shows the background with the
// countdown text of font slot 9 at (300, 400) in white, and it reports when it
// has ended.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "sandbox_fixture.h"

TEST(LoadingScreen, ShowsTheCountdownOverTheBackground) {
  Sandbox sandbox;
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 30, 9);
  TestWorks w;
  Framebuffer* fb = fbMakeOffscreen(800, 480, 32);
  w->fb = fb;
  for (unsigned i = 0; i < fb->size; ++i) fb->background[i] = static_cast<uint8_t>(i % 4 == 3 ? 0 : 30 + i % 7);
  waitZEM = 3;
  startInitThread = 1;
  LogCapture log;
  std::thread t(LoadThread, w.w);
  // One pass takes a second; stop it once the first frame is up (its line on
  // standard error follows the frame).
  auto shown = [&] {
    for (auto& l : log.lines())
      if (l.second.rfind("Time Loading", 0) == 0) return true;
    return false;
  };
  for (int i = 0; i < 500 && !shown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  startInitThread = 0;
  t.join();
  EXPECT_EQ(w->initDone.load(), 1);
  // The last frame shown is the background plus one countdown text.
  bool matched = false;
  for (int n = 3; n >= 0 && !matched; --n) {
    std::memcpy(fb->back, fb->background, fb->size);
    char text[32];
    std::snprintf(text, sizeof text, "Loading ...%2d", n);
    putString(9, 300, 400, text, 255, 255, 255, fb);
    matched = std::memcmp(fb->back, fb->screen, fb->size) == 0;
  }
  EXPECT_TRUE(matched);
  EXPECT_NE(std::memcmp(fb->screen, fb->background, fb->size), 0);
  w->fb = nullptr;
  fbFreeOffscreen(fb);
}
