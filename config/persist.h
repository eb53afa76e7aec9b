// Saving files under /opt/set: the remount steps around every save and the
// atomic replace (write a temporary file of its own, flush, rename, flush the
// directory), so a power cut leaves the old or the new file, never a mix.
#pragma once

#include <functional>
#include <string>

// Writes content to path (already through sysPath) atomically. Every call
// writes its own temporary file, so two saves of one file never mix; the
// rename publishes it. Returns false and leaves the old file in place on any
// failure.
bool atomicWriteFile(const std::string& path, const std::string& content);

// Remounts /opt/set read-write (logging "can't mount rw /opt/set/ error %d" on
// failure, also on standard error when `rwFailToStderr`, and then writes
// nothing), replaces the file, remounts read-only (logging "can't mount ro
// /opt/set/ error %d"). `name` is the unit path, for example
// "/opt/set/setup.txt". Returns true when the file was written; a failed
// write is logged.
bool saveSetFile(const std::string& name, const std::string& content, bool rwFailToStderr = false);
// The same with the text built by build, under the file's own lock that is
// held until the rename: a save whose text is built later is never replaced
// by one built earlier. Callers whose text comes from shared tables use it.
bool saveSetFile(const std::string& name, const std::function<std::string()>& build, bool rwFailToStderr = false);

// Removes the temporary files of saves that a power cut interrupted
// (name.txt.tmp.XXXXXX in /opt/set, this program's own and nothing else);
// called at start-up, before anything is read or saved. Returns how many.
int removeLeftoverSaves();

// The read-write section of /opt/set, for callers that write several files in
// one go. Sections of several threads overlap: the first to enter remounts
// read-write, the last to leave remounts read-only, so no save meets a
// read-only file system or holds up the read-only remount. Every successful
// remountSetRw is paired with one remountSetRo.
bool remountSetRw(bool failToStderr = false);
bool remountSetRo();
