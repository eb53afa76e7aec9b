// Making a sandbox root for the controller on a PC: the directories the unit's
// installation provides, the framebuffer file and the stand-in commands.
#pragma once

#include <string>

// Creates what ROOT lacks (opt/set, dev/fb0, bin/ with the stand-in scripts,
// ...). Existing files are left as they are. Returns false with a message.
bool prepareSandbox(const std::string& root, std::string* error);
