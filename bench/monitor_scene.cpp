// The monitor loop's scene for its benchmarks (see monitor_scene.h).
#include "monitor_scene.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "display/framebuffer.h"
#include "display/text.h"
#include "platform/platform.h"
#include "platform/sandbox.h"
#include "state/queue.h"
#include "state/works.h"
#include "ui/monitor.h"
#include "ui/pages.h"
#include "ui/plot.h"

// The sandbox root goes with the program.
Unit::~Unit() {
  // The root stays empty when mkdtemp failed, and then there is nothing to remove.
  if (!root.empty()) std::filesystem::remove_all(root);
}

Unit::Unit() : w(new Works()), fb(fbMakeOffscreen(800, 480, 32)) {
  {
    char dir[] = "/tmp/zem-monitor-bench-XXXXXX";
    if (mkdtemp(dir)) root = dir;
    std::string error;
    // The profile is switched only once the sandbox is ready, and before the setup below.
    if (!root.empty() && prepareSandbox(root, &error)) setProfile(sandboxProfile(root));
    setLogSink([](LogLevel, const std::string&) {});
    w->setup = new Pexasetup();
    w->serMut = new std::mutex;
    w->wsMutex = new std::mutex;
    w->serParams = new SerParams();
    w->spectrum = new SpectrumRecord();
    ClearCMDLinear(w);
    InitGlobalVar(w);
    w->running = 1;
    w->fb = fb;
    const char* sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const char* bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    TTFLoad(bold, 24, 0);
    TTFLoad(sans, 22, 1);
    TTFLoad("/opt/fonts/PTS75F_W.ttf", 24, 4);
    TTFLoad(sans, 14, 6);
    TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 24, 7);
    TTFLoad(sans, 20, 8);
    TTFLoad(sans, 18, 10);
    TTFLoad(bold, 21, 11);
    // This moves the whole process, so relative paths resolve under assets from here on. On
    // failure the constructor ends early, without the readings, grid, menu and monitor reset.
    if (chdir(ZEM_BINARY_DIR "/assets") != 0) return;
    w->lanInfoBusy = 1;  // no network-information thread
    w->lanText.set("192.168.1.50");
    w->unitName.set("ZEM LUM 120");
    w->modeWorkIdx = 0;
    w->sensorFreqHz = 14070000;
    w->pwrPeakEnabled = 1;
    w->ampFwVersion.set("101.004");
    // A repeatable scatter from -110 to about -80.3: for i = 1, 7919 % 97 is 62, giving about
    // -90.8. As 97 is prime, all 97 levels occur before the pattern repeats.
    for (int i = 0; i < 854; i++) w->serSpectrum[i] = -110.0f + 30.0f * ((i * 7919) % 97) / 97.0f;
    InitGrid();
    InitMenuPexa(w);
    monitorReset(w);
  }
}

void Unit::view(int v) {
  w->viewType = v;
  SetWorkImg(w);
}

void Unit::readings(int i, bool live) {
  // Live readings cycle every 7 passes: at i = 5, d is 1.5, so forward power is 49.0 and reflected
  // 2.55.
  const float d = live ? static_cast<float>(i % 7) * 0.3f : 0;
  w->fwdPowerW = 47.5f + d;
  w->fwdPeakW = 51.0f + d;
  w->reflPowerW = 2.4f + d / 10;
  w->swr = 1.3f;
  // Empties the command queue, so commands do not pile up from pass to pass.
  while (TakeCMDLinear(w) >= 0) {
  }
}

Unit& unit() {
  // Built on the first call, so a caller can set the wall clock beforehand; destroyed at normal
  // exit.
  static Unit u;
  return u;
}
