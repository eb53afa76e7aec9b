// Frame composition on the 800 x 480 x 4 buffers, as the monitor loop does it
// in a meter view: background to back buffer, the soft-key bar, the status
// rows, one alarm box, two meters with peak needles, about 25 texts in the
// screens' font slots, then back buffer to screen. The floor is the two
// full-buffer copies alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "display/framebuffer.h"
#include "display/image.h"
#include "display/text.h"
#include "frame_scene.h"
#include "platform/platform.h"
#include "state/works.h"

namespace {
void BM_FloorTwoCopies(benchmark::State& state) {
  Framebuffer* fb = screen().fb;
  for (auto _ : state) {
    std::memcpy(fb->back, fb->background, fb->size);
    benchmark::ClobberMemory();
    std::memcpy(fb->screen, fb->back, fb->size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * fb->size);
}
BENCHMARK(BM_FloorTwoCopies);

void BM_Frame(benchmark::State& state) {
  Screen& s = screen();
  textSetGlyphCache(state.range(0) != 0);
  for (auto _ : state) {
    fbSetBack(s.fb);
    drawFrame(s.w, s.fb);
    fbRealize(s.fb);
    benchmark::ClobberMemory();
  }
  textSetGlyphCache(true);
}
BENCHMARK(BM_Frame)->ArgName("cache")->Arg(1)->Arg(0);

// The frame and the floor timed alternately in the same loop, so that the
// load of a shared machine weighs on both alike; "ratio" is frame / floor.
void BM_FrameOverFloor(benchmark::State& state) {
  Screen& s = screen();
  Framebuffer* fb = s.fb;
  double floorUs = 0, frameUs = 0;
  int64_t floorMin = INT64_MAX, frameMin = INT64_MAX;
  for (auto _ : state) {
    const int64_t t0 = monoUs();
    std::memcpy(fb->back, fb->background, fb->size);
    benchmark::ClobberMemory();
    std::memcpy(fb->screen, fb->back, fb->size);
    benchmark::ClobberMemory();
    const int64_t t1 = monoUs();
    fbSetBack(fb);
    drawFrame(s.w, fb);
    fbRealize(fb);
    benchmark::ClobberMemory();
    const int64_t t2 = monoUs();
    floorUs += static_cast<double>(t1 - t0);
    frameUs += static_cast<double>(t2 - t1);
    floorMin = std::min(floorMin, t1 - t0);
    frameMin = std::min(frameMin, t2 - t1);
  }
  state.counters["floor_us"] = floorUs / static_cast<double>(state.iterations());
  state.counters["frame_us"] = frameUs / static_cast<double>(state.iterations());
  state.counters["ratio"] = floorUs > 0 ? frameUs / floorUs : 0;
  // The fastest passes of each, the least disturbed by other work.
  state.counters["floor_min_us"] = static_cast<double>(floorMin);
  state.counters["frame_min_us"] = static_cast<double>(frameMin);
  state.counters["ratio_min"] = floorMin > 0 ? static_cast<double>(frameMin) / static_cast<double>(floorMin) : 0;
}
BENCHMARK(BM_FrameOverFloor);

void BM_FrameDrawingOnly(benchmark::State& state) {
  Screen& s = screen();
  fbSetBack(s.fb);
  for (auto _ : state) {
    drawFrame(s.w, s.fb);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FrameDrawingOnly);

// One 20-character label.
void BM_PutString20(benchmark::State& state) {
  Screen& s = screen();
  textSetGlyphCache(state.range(0) != 0);
  fbSetBack(s.fb);
  for (auto _ : state) {
    putString(8, 10, 350, "Entering second fun.", 250, 250, 250, s.fb);
    benchmark::ClobberMemory();
  }
  textSetGlyphCache(true);
}
BENCHMARK(BM_PutString20)->ArgName("cache")->Arg(1)->Arg(0);
}  // namespace

BENCHMARK_MAIN();
