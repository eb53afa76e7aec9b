// A simulated Kenwood-style text CAT radio (an Elecraft KX3 by default; the
// same commands serve a K3, a QRP Labs radio or a truSDX) on a pseudo-terminal:
// ';'-terminated commands, "FA;" -> "FA00014074000;", "IF;" with the TS-480 /
// K3 layout, sets with "FA<11 digits>;", "?;" to anything it does not know,
// auto-information lines ("AI1;") when its dial turns, and the identification
// and status commands Hamlib asks at open. Malformed commands are answered
// "?;" and counted. Written from the protocol, sharing nothing with the
// controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim/lib/pty_thread.h"

namespace trxsim {

struct KenwoodStats {
  uint64_t commands = 0;
  uint64_t answers = 0;    // FA and IF answers
  uint64_t sets = 0;       // frequency sets taken
  uint64_t malformed = 0;  // refused: bad byte, bad digits, too long
  uint64_t unknown = 0;    // commands it does not know ("?;")
  uint64_t badLine = 0;
};

class KenwoodModel {
 public:
  void setFrequency(uint32_t hz);  // the dial: an FA line when AI is on
  uint32_t frequency() const;
  void setTransmit(bool on);
  void setSilent(bool on);
  void setIfAnswered(bool on);  // off: "?;" to IF, as some radios do
  void injectGarbage();
  void injectCut();
  void injectBusy();  // "?;" in place of the next answer
  void injectBadDigit();
  std::string feed(const std::string& bytes, int64_t nowMs);
  std::string takeUnsolicited();
  KenwoodStats stats() const;

 private:
  std::string handle(const std::string& cmd);
  std::string ifLine() const;
  mutable std::mutex m_;
  uint32_t hz_ = 14074000;
  uint32_t hzB_ = 14074000;
  int mode_ = 2;  // USB
  int ai_ = 0;
  bool tx_ = false, silent_ = false, ifAnswered_ = true;
  bool garbage_ = false, cut_ = false, busy_ = false, badDigit_ = false;
  bool skipping_ = false;
  std::string cmd_;
  std::string unsolicited_;
  KenwoodStats stats_;
};

class KenwoodRunner {
 public:
  explicit KenwoodRunner(KenwoodModel& model, int baud = 38400) : model_(model), baud_(baud) {}
  ~KenwoodRunner() { stop(); }
  KenwoodRunner(const KenwoodRunner&) = delete;
  KenwoodRunner& operator=(const KenwoodRunner&) = delete;
  bool start(const std::string& linkPath, std::string* error);
  void stop();
  const std::string& slavePath() const { return io_.slavePath(); }
  KenwoodStats stats() const;

 private:
  void loop();
  KenwoodModel& model_;
  int baud_;
  std::atomic<uint64_t> badLine_{0};
  PtyThread io_;
};

// Control lines: "freq HZ", "tx on|off", "silent", "answer", "noif", "if",
// "garbage", "cut", "busy", "baddigit", "kenwood".
std::string kenwoodControl(KenwoodModel& m, const std::string& line);
std::string kenwoodHelp();

}  // namespace trxsim
