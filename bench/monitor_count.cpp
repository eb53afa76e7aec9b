// The monitor loop's pass (without its sleep and without my_temp) as a plain
// program, for counting instructions under qemu-user (bench/arm-count):
// `monitor_count VIEW N [PASSES]` makes N passes in view VIEW (1-5) with
// steady readings. The status line's clock is held still, or, with PASSES,
// moves on a second every PASSES passes (25 at the loop's 40 ms period), so
// a count does not depend on how fast the emulation runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "monitor_scene.h"
#include "ui/monitor.h"

namespace {
long gPass = 0;
long gEvery = 0;
int64_t wall() { return 1797000000 + (gEvery > 0 ? gPass / gEvery : 0); }

bool number(const char* s, long* v) {
  char* end = nullptr;
  *v = std::strtol(s, &end, 10);
  return *s != '\0' && *end == '\0';
}
}  // namespace

int main(int argc, char** argv) {
  long view = 0, n = -1;
  const bool ok = (argc == 3 || argc == 4) && number(argv[1], &view) && number(argv[2], &n) &&
                  (argc == 3 || number(argv[3], &gEvery));
  if (!ok || view < 1 || view > 5 || n < 0 || gEvery < 0) {
    std::fprintf(stderr, "usage: monitor_count VIEW(1-5) N [PASSES]\n");
    return 2;
  }
  monitorSetWallClock(wall);
  Unit& u = unit();
  u.view(static_cast<int>(view));
  for (gPass = 0; gPass < n; ++gPass) {
    u.readings(static_cast<int>(gPass), false);
    MonitorFrame(u.w, false);
    MonitorTimers(u.w, 40);
  }
  return 0;
}
