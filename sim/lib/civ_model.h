// A simulated Icom CI-V transceiver (an IC-705 by default) on a
// pseudo-terminal: it answers frames FE FE <its address> <controller> <cmd>
// [data] FD addressed to it, reads and sets the operating frequency (0x03,
// 0x05, 0x00, 0x25), answers what Hamlib asks at open, and sends transceive
// broadcasts (0x00) when its dial turns. With `echo` on it reads back every
// byte the controller sends, as a one-wire interface does. Malformed frames get
// no answer and are counted. Written from the protocol, sharing nothing with
// the controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim/lib/pty_thread.h"

namespace trxsim {

struct CivStats {
  uint64_t frames = 0;     // complete frames addressed to the radio
  uint64_t answers = 0;    // frequency answers
  uint64_t sets = 0;       // frequency sets taken
  uint64_t malformed = 0;  // refused: too short, bad BCD, broken off, ...
  uint64_t ng = 0;         // NG answers to commands it does not know
  uint64_t badLine = 0;    // bytes refused because the line was not its speed 8N1
};

class CivModel {
 public:
  void setFrequency(uint32_t hz);  // the dial: a transceive broadcast when enabled
  uint32_t frequency() const;
  void setAddress(uint8_t a);
  uint8_t address() const;
  void setEcho(bool on);
  void setTransceive(bool on);
  void setSilent(bool on);
  // One-shot faults on the next answer.
  void injectGarbage();    // junk bytes before it
  void injectCut();        // the answer loses its last bytes
  void injectCollision();  // the jammer code in its place
  void injectNg();         // NG in its place
  void injectBadBcd();     // a non-BCD frequency byte
  std::string feed(const std::string& bytes, int64_t nowMs);
  // Bytes the radio sends on its own (broadcasts); empty when none.
  std::string takeUnsolicited();
  CivStats stats() const;

 private:
  std::string frame(uint8_t to, uint8_t cmd, const std::string& data) const;
  std::string handle(const std::string& body);
  mutable std::mutex m_;
  uint32_t hz_ = 14070000;
  uint8_t addr_ = 0xA4;
  uint8_t mode_ = 0x01;  // USB
  bool echo_ = false, transceive_ = true, silent_ = false;
  bool garbage_ = false, cut_ = false, collision_ = false, ng_ = false, badBcd_ = false;
  int state_ = 0;
  std::string body_;
  int64_t lastByteMs_ = 0;
  std::string unsolicited_;
  CivStats stats_;
};

class CivRunner {
 public:
  explicit CivRunner(CivModel& model, int baud = 19200) : model_(model), baud_(baud) {}
  ~CivRunner() { stop(); }
  CivRunner(const CivRunner&) = delete;
  CivRunner& operator=(const CivRunner&) = delete;
  bool start(const std::string& linkPath, std::string* error);
  void stop();
  const std::string& slavePath() const { return io_.slavePath(); }
  CivStats stats() const;

 private:
  void loop();
  CivModel& model_;
  int baud_;
  std::atomic<uint64_t> badLine_{0};
  PtyThread io_;
};

// Control lines: "freq HZ", "silent", "answer", "garbage", "cut", "collision",
// "ng", "badbcd", "echo on|off", "transceive on|off", "addr 0xNN", "civ".
std::string civControl(CivModel& m, const std::string& line);
std::string civHelp();

}  // namespace trxsim
