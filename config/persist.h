// Saving files under /opt/set: the remount steps around every save and the
// atomic replace (write name.tmp, flush, rename, flush the directory), so a
// power cut leaves the old or the new file, never a mix.
#pragma once

#include <string>

// Writes content to path (already through sysPath) atomically. Returns false
// and leaves the old file in place on any failure.
bool atomicWriteFile(const std::string& path, const std::string& content);

// Remounts /opt/set read-write (logging "can't mount rw /opt/set/ error %d" on
// failure, and then writes nothing), replaces the file, remounts read-only
// (logging "can't mount ro /opt/set/ error %d"). `name` is the unit path, for
// example "/opt/set/setup.txt". Returns true when the file was written.
bool saveSetFile(const std::string& name, const std::string& content);

// Remount steps alone, for callers that write several files in one go.
bool remountSetRw();
bool remountSetRo();
