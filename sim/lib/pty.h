// Pseudo-terminal pairs for the simulated peers: the peer keeps the master,
// the controller opens the slave through a link at the device path it expects
// (DIR/dev/ttyAMA0 in a sandbox). Not thread-aware: each Pty has one owner.
#pragma once

#include <string>

struct Pty {
  int master = -1;
  int slave = -1;         // held open so the master never sees a hang-up between opens
  std::string slavePath;  // /dev/pts/N
  std::string linkPath;   // the symlink made to it, "" for none
};

// Opens a pair in raw mode (8N1, no echo, no line editing) and, when linkPath
// is not empty, points a symlink there at the slave (replacing an old link).
// Returns false with a message.
bool openPty(Pty* p, const std::string& linkPath, std::string* error);
// Closes both sides and removes the link.
void closePty(Pty* p);
