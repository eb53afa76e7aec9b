// Runs a TrxExtioModel on a pseudo-terminal: one thread streams its frames
// about ten times a second and hands it whatever the controller writes.
#pragma once

#include <string>

#include "sim/lib/pty_thread.h"
#include "sim/lib/trx_extio_model.h"

namespace trxsim {

// True for the control lines the transceiver takes (freq, vfo, mode, tx,
// rxant, stall, garbage, "trx status").
bool isTrxControl(const std::string& line);

class TrxExtioRunner {
 public:
  explicit TrxExtioRunner(TrxExtioModel& model) : model_(model) {}
  ~TrxExtioRunner() { stop(); }
  TrxExtioRunner(const TrxExtioRunner&) = delete;
  TrxExtioRunner& operator=(const TrxExtioRunner&) = delete;

  // Opens the pty, links it at linkPath ("" for none) and starts streaming
  // every tickMs milliseconds.
  bool start(const std::string& linkPath, std::string* error, int tickMs = 100);
  // Ends the thread (within about 20 ms), closes the pty and removes the link.
  void stop();
  const std::string& slavePath() const { return io_.slavePath(); }

 private:
  void loop(int tickMs);
  TrxExtioModel& model_;
  PtyThread io_;
};

}  // namespace trxsim
