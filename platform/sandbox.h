// Making a sandbox root for the controller on a PC: the directories the unit's
// installation provides, the framebuffer file and the stand-in commands.
#pragma once

#include <string>

// Creates what ROOT lacks (opt/set, dev/fb0, bin/ with the stand-in scripts,
// ...). Existing files are left as they are. Returns false with a message.
bool prepareSandbox(const std::string& root, std::string* error);
// Links the background pictures of pictureDir (the build's assets) into
// ROOT/opt/ZemLum, the controller's working directory. Existing files stay.
bool linkSandboxPictures(const std::string& root, const std::string& pictureDir, std::string* error);
