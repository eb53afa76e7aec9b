// The monitor loop's scene for its benchmarks: a sandbox root, a state
// record with the screens' fonts and pictures, steady or live readings.
#pragma once

#include <string>

struct Works;
struct Framebuffer;

struct Unit {
  Works* w;
  Framebuffer* fb;
  std::string root;
  Unit();
  ~Unit();
  // Shows view v (1-5) as the VIEW key does.
  void view(int v);
  // The amplifier's readings for pass i: the same each time, or changing as
  // with a carrier on the air (live).
  void readings(int i, bool live);
};

// The one scene of the process.
Unit& unit();
