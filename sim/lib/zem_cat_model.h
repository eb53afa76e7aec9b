// The CAT port of the maker's transceiver, simulated on a pseudo-terminal: a
// ";"-terminated text protocol at 115200 baud. It answers "DT;" with its
// identity ("DT001;"), answers or echoes a few commands, and sends unsolicited
// messages in bursts. While it runs it lists the transceiver and its sound
// card in the sandbox's USB device list.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/lib/pty_thread.h"

namespace trxsim {

// USB identity of the simulated transceiver and of its sound card, as lsusb
// lines.
std::string zemUsbListing(bool withAudio);

class ZemCatModel {
 public:
  // Takes bytes the controller wrote; returns the answers.
  std::string feed(const std::string& bytes);
  // n unsolicited messages, as the radio sends them on a change.
  std::string burst(int n);
  void setIdentity(const std::string& answer);  // "DT001;" by default
  void setSilent(bool silent);
  void setFrequency(uint32_t hz);
  // Complete commands received so far.
  std::vector<std::string> commands() const;

 private:
  std::string answerFor(const std::string& cmd);
  mutable std::mutex m_;
  std::string partial_;
  std::string identity_ = "DT001;";
  bool silent_ = false;
  uint32_t hz_ = 14070000;
  int mode_ = 2;
  int burstSeq_ = 0;
  std::vector<std::string> commands_;
};

class ZemCatRunner {
 public:
  explicit ZemCatRunner(ZemCatModel& model) : model_(model) {}
  ~ZemCatRunner() { stop(); }
  ZemCatRunner(const ZemCatRunner&) = delete;
  ZemCatRunner& operator=(const ZemCatRunner&) = delete;
  // Opens the pty at linkPath; writes usbList (when not "") with the
  // transceiver's lines (withAudio: and its sound card).
  bool start(const std::string& linkPath, const std::string& usbList, bool withAudio, std::string* error);
  void stop();
  // Sends bytes to the controller in one write.
  bool send(const std::string& bytes);
  const std::string& slavePath() const { return io_.slavePath(); }
  uint64_t badLineBytes() const { return badLine_.load(); }

 private:
  void loop();
  bool lineOk() const;
  ZemCatModel& model_;
  std::string usbList_;
  std::mutex writeMutex_;
  std::atomic<uint64_t> badLine_{0};
  PtyThread io_;
};

// Control lines "cat burst N", "cat send TEXT", "cat id TEXT", "cat silent",
// "cat answer"; the answer starts with "error:" when unusable.
std::string zemCatControl(ZemCatRunner& r, ZemCatModel& m, const std::string& line);
std::string zemCatHelp();

}  // namespace trxsim
