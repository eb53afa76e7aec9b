// The amplifier's own data files under /opt/set: the calibration table, the
// three fan curves and the unit name (read once at start-up, before the link
// thread starts), and the temperature log (appended by the link thread and the
// monitor loop while transmitting).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "state/works.h"

// Power-meter coefficients used when the table has none: a row whose reading
// is 0 takes these instead of dividing by zero.
constexpr float CAL_BUILTIN_KF = 5.156579e-6f;
constexpr float CAL_BUILTIN_KR = 3.3262754e-6f;
constexpr float CAL_BUILTIN_KI = 5.5078103e-6f;
constexpr float CAL_BUILTIN_KRCORR = -0.007f;

// More rows than this in config.txt are refused (the table is a handful of
// frequency ranges).
constexpr int CAL_ROWS_MAX = 512;
// Lines longer than this are refused whole (the files' line buffer).
constexpr size_t CAL_LINE_MAX = 255;

// Parses the text of config.txt into rows, with the start-up report lines.
// Refused lines (garbage, over-long, beyond CAL_ROWS_MAX) are logged and left
// out. Never reads outside [data, data + len).
std::vector<CalRow> ParseConfigText(const char* data, size_t len);

// Parses the text of a fan curve file (curve 0, 1 or 2) into out, at most
// FAN_CURVE_MAX points, and returns their number; refused lines are logged.
int ParseVentolaText(const char* data, size_t len, int curve, FanPoint out[FAN_CURVE_MAX]);

void ReadConfigFile(Works* works);
void ReadVentolaFile(Works* works, int curve);
void LoadNameZEMLUM(Works* works);

// One record of the temperature log, as written after the local time text.
struct TempLogSample {
  std::string dateTime;  // "%Y-%m-%d %H:%M:%S"
  bool transmitting = false;
  float temp1C = 0;
  float temp2C = 0;
  float fwdPowerW = 0;
  float swr = 0;
  float ampVolts = 0;
  float currentA = 0;
};
// The log line for a sample; kind 1 marks a protection event.
std::string FormatTempLogRecord(const TempLogSample& s, int kind);
extern const char TEMP_LOG_HEADER[];

// kind -1 deletes the log; 1 appends a record marked as a protection event;
// anything else appends a plain record.
void LogTempFunction(Works* works, int kind);
