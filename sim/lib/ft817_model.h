// A simulated FT-817-compatible transceiver on a pseudo-terminal, only on a
// line set to 38400 baud, 8 data bits and two stop bits. It answers as the
// radio does: frequency and mode read (0x03, BCD), set frequency (0x01), set
// mode (0x07), PTT on and off (0x08, 0x88), VFO A/B toggle (0x81), the TX
// and RX status reads (0xF7, 0xE7) and EEPROM reads (0xBB, where 0x55 bit 0
// tells the VFO); a set is acknowledged with one byte. Faults
// for the follower: silence, a non-BCD byte, a lost byte, one byte too many.
// Written from the protocol, sharing nothing with the controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/lib/pty_thread.h"

namespace trxsim {

// The 5-byte answer: 8 BCD digits of hz / 10, most significant first, then mode.
std::string ft817Answer(uint32_t hz, uint8_t mode);

struct Ft817Stats {
  uint64_t commands = 0;  // complete 5-byte commands received
  uint64_t answers = 0;
  uint64_t ignored = 0;  // unknown opcodes, or a set with a value the radio refuses
  uint64_t sets = 0;     // frequency, mode and PTT changes acknowledged
  uint64_t badLine = 0;  // bytes refused because the line was not 38400 8N2
};

class Ft817Model {
 public:
  void setFrequency(uint32_t hz);
  uint32_t frequency() const;
  void setMode(uint8_t mode);
  uint8_t mode() const;
  bool transmitting() const;
  // Told of every frequency a CAT command sets or a VFO toggle brings in
  // (the carrier moves with it).
  void setFreqSink(std::function<void(uint32_t)> sink);
  void setSilent(bool silent);
  // One-shot faults on the next answer.
  void injectBadBcd();
  void injectDrop();
  void injectExtraByte();
  // Takes the bytes the controller wrote (at nowMs); returns what to send back.
  std::string feed(const std::string& bytes, int64_t nowMs);
  Ft817Stats stats() const;

 private:
  mutable std::mutex m_;
  uint32_t hz_ = 14070000;
  uint8_t mode_ = 0x01;  // USB
  bool ptt_ = false;
  // The VFO not in use: the toggle swaps it with hz_ and mode_.
  uint32_t otherHz_ = 7050000;
  uint8_t otherMode_ = 0x00;
  uint8_t eeprom_[0x1925] = {};
  std::function<void(uint32_t)> freqSink_;
  bool silent_ = false;
  bool badBcd_ = false;
  bool drop_ = false;
  bool extra_ = false;
  std::string cmd_;
  int64_t lastByteMs_ = 0;
  Ft817Stats stats_;
};

class Ft817Runner {
 public:
  explicit Ft817Runner(Ft817Model& model) : model_(model) {}
  ~Ft817Runner() { stop(); }
  Ft817Runner(const Ft817Runner&) = delete;
  Ft817Runner& operator=(const Ft817Runner&) = delete;
  bool start(const std::string& linkPath, std::string* error);
  void stop();
  const std::string& slavePath() const { return io_.slavePath(); }
  Ft817Stats stats() const;

 private:
  void loop();
  Ft817Model& model_;
  std::atomic<uint64_t> badLine_{0};
  PtyThread io_;
};

// One control line ("freq 14070000", "silent", "answer", "badbcd", "drop",
// "extra", "mode N", "status"); the answer starts with "error:" when unusable.
std::string ft817Control(Ft817Model& m, const std::string& line);
// The control lines, one per line, for a help text.
std::string ft817Help();

}  // namespace trxsim
