// Presence of the transceiver's USB sound device (C-Media 0d8c:01af), asked
// of lsusb through the profile's pipeline. The audio threads call it every 2 s.
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "remote/audio.h"

int VerifyAudioZEM(Works*) {
  bool ok = false;
  const std::string out = readShell(commandText(Cmd::LsusbCount), &ok);
  if (!ok) {
    diag("Error opening pipe.\n");
    return 0;
  }
  const int n = std::atoi(out.c_str());
  return n > 0 ? n : 0;
}
