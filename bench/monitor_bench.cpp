// The monitor loop's pass without its sleep (meter view and spectrum view),
// timed against the floor of its two full-buffer copies in the same loop, and
// the start of my_temp, which the pass runs each time, on its own. "steady":
// the readings stay the same; "live": they change every pass as with a
// carrier on the air (the texts of the readings are drawn afresh then).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "display/framebuffer.h"
#include "display/text.h"
#include "monitor_scene.h"
#include "platform/platform.h"
#include "platform/sandbox.h"
#include "state/queue.h"
#include "state/works.h"
#include "ui/monitor.h"
#include "ui/pages.h"
#include "ui/plot.h"

namespace {
void BM_PassOverFloor(benchmark::State& state) {
  Unit& u = unit();
  Framebuffer* fb = u.fb;
  u.view(static_cast<int>(state.range(0)));
  const bool live = state.range(1) != 0;
  double floorUs = 0, passUs = 0;
  int64_t floorMin = INT64_MAX, passMin = INT64_MAX;
  int i = 0;
  for (auto _ : state) {
    u.readings(i++, live);
    const int64_t t0 = monoUs();
    std::memcpy(fb->back, fb->background, fb->size);
    benchmark::ClobberMemory();
    std::memcpy(fb->screen, fb->back, fb->size);
    benchmark::ClobberMemory();
    const int64_t t1 = monoUs();
    MonitorFrame(u.w, false);
    MonitorTimers(u.w, 40);
    benchmark::ClobberMemory();
    const int64_t t2 = monoUs();
    floorUs += static_cast<double>(t1 - t0);
    passUs += static_cast<double>(t2 - t1);
    floorMin = std::min(floorMin, t1 - t0);
    passMin = std::min(passMin, t2 - t1);
  }
  state.counters["floor_us"] = floorUs / static_cast<double>(state.iterations());
  state.counters["pass_us"] = passUs / static_cast<double>(state.iterations());
  state.counters["ratio"] = floorUs > 0 ? passUs / floorUs : 0;
  state.counters["ratio_min"] = floorMin > 0 ? static_cast<double>(passMin) / static_cast<double>(floorMin) : 0;
}
BENCHMARK(BM_PassOverFloor)->ArgNames({"view", "live"})->Args({1, 0})->Args({1, 1})->Args({4, 0})->Args({4, 1});

// The same pass drawing every text and the bar afresh: what the caches save.
void BM_PassNoCaches(benchmark::State& state) {
  Unit& u = unit();
  u.view(static_cast<int>(state.range(0)));
  textRunsSetCache(false);
  pagesSetBarCache(false);
  int i = 0;
  for (auto _ : state) {
    u.readings(i++, true);
    MonitorFrame(u.w, false);
    benchmark::ClobberMemory();
  }
  textRunsSetCache(true);
  pagesSetBarCache(true);
}
BENCHMARK(BM_PassNoCaches)->ArgName("view")->Arg(1)->Arg(4);

// Starting my_temp and reading its two lines, as each pass does.
void BM_MyTempStart(benchmark::State& state) {
  Unit& u = unit();
  for (auto _ : state) benchmark::DoNotOptimize(ReadCPUTemp(u.w));
}
BENCHMARK(BM_MyTempStart)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
