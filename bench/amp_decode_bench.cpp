// Hot paths of the amplifier link: the frame checksum and the decoding of a
// status reply (powers, SWR, temperatures, alarms, fan and temperature logic).
#include <benchmark/benchmark.h>

#include <cstring>

#include "amp/commands.h"
#include "amp/link.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
const char kStatus[] = "ST0000501200020000123420481000000000;";

void BM_Crc8StatusReply(benchmark::State& state) {
  const auto* p = reinterpret_cast<const uint8_t*>(kStatus);
  const size_t n = std::strlen(kStatus);
  for (auto _ : state) benchmark::DoNotOptimize(Sys_Crc8Calculation(p, n));
}
BENCHMARK(BM_Crc8StatusReply);

void BM_DecodeStatusReply(benchmark::State& state) {
  auto* w = new Works();
  w->setup = new Pexasetup();
  ClearCMDLinear(w);
  InitGlobalVar(w);
  w->alarmsMuted = 0;
  w->linFD = -1;
  linearSleepScale = 0;
  const int len = static_cast<int>(std::strlen(kStatus)) + 2;
  for (auto _ : state) {
    DecodeCatCmd(w, kStatus, len);
    while (TakeCMDLinear(w) >= 0) {
    }
  }
  linearSleepScale = 1;
  benchmark::DoNotOptimize(w->swr.load());
}
BENCHMARK(BM_DecodeStatusReply);
}  // namespace

BENCHMARK_MAIN();
