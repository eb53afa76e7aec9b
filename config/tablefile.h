// Reading helpers shared by the table files (filter table, band tables, tune
// memories, filter files on the USB stick): the line reader and the number forms
// these files use, plus the lock over the station tables in works. Used by the
// key thread, the monitor loop and the amplifier link.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

// Guards filterTab, antennaTab and tuneMem: the key thread and the end of an
// automatic tune write them while the monitor loop reads them. Never held
// across a file save or a call that takes it again.
std::mutex& stationTablesMutex();

// Longest line kept; the rest of a longer line is dropped, never read as a
// line of its own.
constexpr size_t TABLE_LINE_MAX = 511;

// Calls fn for every line of f: cut to TABLE_LINE_MAX characters, one trailing
// LF and then one trailing CR removed. fn returns false to stop reading.
void forEachTableLine(FILE* f, const std::function<bool(const std::string&)>& fn);

// An unsigned number with automatic base (0x hex, leading 0 octal, else
// decimal) as the unit's 32-bit strtoul reads it: leading white space and a
// sign allowed, too large values give 4294967295. Advances p; 0 when no number.
uint32_t parseUnsignedAuto(const char*& p);

// A decimal number as the unit's 32-bit strtol reads it (saturating at the
// int32 limits). Advances p; ok (if given) is false when no digits were found.
int32_t parseDecimal(const char*& p, bool* ok = nullptr);
