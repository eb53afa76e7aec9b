// The monitor loop's pass (without its sleep and without my_temp) as a plain
// program, for counting instructions under qemu-user (bench/arm-count):
// `monitor_count VIEW N` makes N passes in view VIEW (1-5) with steady readings.
#include <cstdio>
#include <cstdlib>

#include "monitor_scene.h"
#include "ui/monitor.h"

int main(int argc, char** argv) {
  char* end = nullptr;
  const long view = argc == 3 ? std::strtol(argv[1], &end, 10) : 0;
  const long n = argc == 3 && *end == '\0' ? std::strtol(argv[2], &end, 10) : -1;
  if (view < 1 || view > 5 || n < 0 || *end != '\0') {
    std::fprintf(stderr, "usage: monitor_count VIEW(1-5) N\n");
    return 2;
  }
  Unit& u = unit();
  u.view(static_cast<int>(view));
  for (long i = 0; i < n; ++i) {
    u.readings(static_cast<int>(i), false);
    MonitorFrame(u.w, false);
    MonitorTimers(u.w, 40);
  }
  return 0;
}
