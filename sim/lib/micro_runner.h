// Runs a MicroModel on a pseudo-terminal: one thread answers whatever the
// controller writes to the slave side and lets the model's time pass. Also the
// text control lines ("drive 5", "ant 2 dipole20", ...) that zemamp reads on
// its standard input and that other front ends can pass through.
#pragma once

#include <string>

#include "sim/lib/micro_model.h"
#include "sim/lib/pty_thread.h"

namespace ampsim {

class MicroRunner {
 public:
  explicit MicroRunner(MicroModel& model) : model_(model) {}
  ~MicroRunner() { stop(); }
  MicroRunner(const MicroRunner&) = delete;
  MicroRunner& operator=(const MicroRunner&) = delete;

  // Opens the pty, links it at linkPath ("" for no link) and starts the thread.
  bool start(const std::string& linkPath, std::string* error, int replyDelayMs = 0);
  // Ends the thread (within about 20 ms), closes the pty and removes the link.
  void stop();
  const std::string& slavePath() const { return io_.slavePath(); }

 private:
  void loop(int delayMs);
  MicroModel& model_;
  PtyThread io_;
};

// Carries out one control line on the model; returns the answer (one or more
// lines ending in "\n"), starting with "error:" for a line it cannot use.
std::string microControl(MicroModel& m, const std::string& line);

}  // namespace ampsim
