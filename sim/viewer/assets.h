// The viewer's page files, built into zemsim (sim/viewer/page/*).
#pragma once

#include <cstddef>

namespace viewer {
struct Asset {
  const char* name;
  const char* data;
  size_t size;
};
// nullptr when there is no such file.
const Asset* findAsset(const char* name);
}  // namespace viewer
