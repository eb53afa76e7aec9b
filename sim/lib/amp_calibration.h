// A calibration table for the simulated amplifier, in the text of the unit's
// /opt/set/config.txt (one row per band: meter points, protection thresholds,
// tuning start points and step), and a reader for such a file, so that the
// micro model's raw readings follow the same coefficients the controller uses.
#pragma once

#include <string>
#include <vector>

#include "sim/lib/micro_model.h"

namespace ampsim {

// The table text for a 60 or 120 W unit.
std::string calibrationFileText(int model);
// The coefficient rows of a table text (comment lines and blank lines aside,
// as the controller reads it); a zero reading leaves that coefficient at 1.
std::vector<CalRow> parseCalibration(const std::string& text);
// Reads a file; false when it cannot be opened.
bool readCalibrationFile(const std::string& path, std::vector<CalRow>* rows);

}  // namespace ampsim
