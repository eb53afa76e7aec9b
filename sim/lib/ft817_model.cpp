// The simulated FT-817: its command framing, BCD answer and faults, and the
// pty thread that serves it. The model's state is behind its own lock; the
// runner thread is the only reader and writer of the master side.
#include "sim/lib/ft817_model.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

namespace trxsim {

namespace {
// A command broken off for longer than this is forgotten, as the radio does
// with a half-received command.
constexpr int64_t kCommandGapMs = 200;

// The steady clock keeps the gap measurement free of jumps in the wall time.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// 14074000 Hz becomes 1407400, printed as "01407400" and packed two digits to a byte as 01 40 74
// 00. The modulo keeps eight digits, since a 32-bit value divided by 10 can have nine.
std::string ft817Answer(uint32_t hz, uint8_t mode) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08u", (hz / 10) % 100000000u);
  std::string out;
  for (int i = 0; i < 8; i += 2) out += static_cast<char>(((digits[i] - '0') << 4) | (digits[i + 1] - '0'));
  out += static_cast<char>(mode);
  return out;
}

// Turning the dial here does not call the frequency sink; only changes made through feed do.
void Ft817Model::setFrequency(uint32_t hz) {
  std::lock_guard<std::mutex> l(m_);
  hz_ = hz;
}
uint32_t Ft817Model::frequency() const {
  std::lock_guard<std::mutex> l(m_);
  return hz_;
}
void Ft817Model::setMode(uint8_t mode) {
  std::lock_guard<std::mutex> l(m_);
  mode_ = mode;
}
void Ft817Model::setSilent(bool silent) {
  std::lock_guard<std::mutex> l(m_);
  silent_ = silent;
}
// The fault stays armed until the next frequency and mode read; answers to other commands neither
// carry nor clear it. The same holds for the two faults below.
void Ft817Model::injectBadBcd() {
  std::lock_guard<std::mutex> l(m_);
  badBcd_ = true;
}
void Ft817Model::injectDrop() {
  std::lock_guard<std::mutex> l(m_);
  drop_ = true;
}
void Ft817Model::injectExtraByte() {
  std::lock_guard<std::mutex> l(m_);
  extra_ = true;
}
Ft817Stats Ft817Model::stats() const {
  std::lock_guard<std::mutex> l(m_);
  return stats_;
}

namespace {
// The radio's opcodes (byte 5 of a command).
constexpr uint8_t kSetFreq = 0x01;
constexpr uint8_t kReadFreqMode = 0x03;
constexpr uint8_t kSetMode = 0x07;
constexpr uint8_t kPttOn = 0x08;
constexpr uint8_t kPttOff = 0x88;
constexpr uint8_t kToggleVfo = 0x81;
constexpr size_t kVfoByte = 0x55;  // EEPROM: bit 0 set while VFO B is in use
constexpr uint8_t kReadEeprom = 0xBB;
constexpr uint8_t kRxStatus = 0xE7;
constexpr uint8_t kTxStatus = 0xF7;
// Acknowledgement of a set, and the answer to a PTT change to the state the
// radio is already in.
constexpr char kAck = 0x00;
// Kept nonempty like every acknowledgement, because feed takes an empty answer to mean a refused
// command.
constexpr char kSameState = static_cast<char>(0xF0);

// A byte is BCD when both its halves are 0 to 9: 0x74 passes, 0x4A does not.
bool bcdByte(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }
bool knownMode(uint8_t m) { return m <= 0x04 || m == 0x06 || m == 0x08 || m == 0x0A || m == 0x0C; }
}  // namespace

uint8_t Ft817Model::mode() const {
  std::lock_guard<std::mutex> l(m_);
  return mode_;
}
bool Ft817Model::transmitting() const {
  std::lock_guard<std::mutex> l(m_);
  return ptt_;
}
void Ft817Model::setFreqSink(std::function<void(uint32_t)> sink) {
  std::lock_guard<std::mutex> l(m_);
  freqSink_ = std::move(sink);
}

// Gathers bytes into 5-byte commands, carries each out and joins the answers. An unfinished
// command stays in cmd_ for the next call. The sink is called only after the lock is released, so
// it may call back into the model without deadlock.
std::string Ft817Model::feed(const std::string& bytes, int64_t now) {
  std::string out;
  std::function<void(uint32_t)> sink;
  uint32_t setHz = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    for (char c : bytes) {
      // Without this, one lost byte would shift the framing of every later command. All bytes of
      // one call share the same time, so a gap can show only between calls.
      if (!cmd_.empty() && now - lastByteMs_ > kCommandGapMs) cmd_.clear();
      lastByteMs_ = now;
      cmd_ += c;
      if (cmd_.size() < 5) continue;
      uint8_t p[5];
      for (int i = 0; i < 5; i++) p[i] = static_cast<uint8_t>(cmd_[static_cast<size_t>(i)]);
      cmd_.clear();
      stats_.commands++;
      // A silent radio still counts the command but does not carry it out, so a set sent meanwhile
      // changes nothing.
      if (silent_) continue;
      std::string a;
      switch (p[4]) {
        case kReadFreqMode:
          a = ft817Answer(hz_, mode_);
          if (badBcd_) {
            // Only the low half of the second byte is spoilt: 01 40 74 00 becomes 01 4A 74 00.
            a[1] = static_cast<char>((a[1] & 0xF0) | 0x0A);
            badBcd_ = false;
          }
          if (drop_) {
            // Removes the third byte, leaving four. If the extra byte is armed as well, the answer
            // is back to five bytes but shifted.
            a.erase(2, 1);
            drop_ = false;
          }
          if (extra_) {
            a += '\x00';
            extra_ = false;
          }
          break;
        case kSetFreq: {
          // Leaving the switch with a still empty sends no answer and counts the command as
          // ignored; the other refusals work the same way.
          if (!bcdByte(p[0]) || !bcdByte(p[1]) || !bcdByte(p[2]) || !bcdByte(p[3])) break;
          uint32_t v = 0;
          // Each byte adds two digits: 01 40 74 00 gives 1, 140, 14074, 1407400, and times 10 that
          // is 14074000 Hz. The largest value, 999999990, fits 32 bits.
          for (int i = 0; i < 4; i++) v = v * 100 + (p[i] >> 4) * 10 + (p[i] & 0x0F);
          hz_ = v * 10;
          setHz = hz_;
          // Copied under the lock, because setFreqSink may replace it from another thread before
          // the call at the end.
          sink = freqSink_;
          a = std::string(1, kAck);
          break;
        }
        case kSetMode:
          if (!knownMode(p[0])) break;
          mode_ = p[0];
          a = std::string(1, kAck);
          break;
        case kPttOn:
        case kPttOff: {
          const bool on = p[4] == kPttOn;
          // The answer compares with the old state, so it must be built before ptt_ is updated.
          a = std::string(1, ptt_ == on ? kSameState : kAck);
          ptt_ = on;
          break;
        }
        case kToggleVfo:
          // Frequency and mode swap together, and the EEPROM bit flips with them so that a read of
          // that byte agrees with the VFO in use.
          std::swap(hz_, otherHz_);
          std::swap(mode_, otherMode_);
          eeprom_[kVfoByte] ^= 1;
          setHz = hz_;  // the other dial is the one in use now
          sink = freqSink_;
          a = std::string(1, kAck);
          break;
        case kTxStatus:
          // Bit 7 clear while transmitting (no high SWR, no split, power
          // meter 0); all ones on receive.
          a = std::string(1, ptt_ ? '\x00' : static_cast<char>(0xFF));
          break;
        case kRxStatus:
          // Squelch open, S5 on the meter.
          a = std::string(1, '\x05');
          break;
        case kReadEeprom: {
          // The address comes high byte first, and two bytes are returned, from addr and addr + 1.
          // With 0x1925 bytes stored, the last usable address is 0x1923.
          const size_t addr = (static_cast<size_t>(p[0]) << 8) | p[1];
          if (addr + 1 >= sizeof eeprom_) break;
          a = std::string(1, static_cast<char>(eeprom_[addr])) + static_cast<char>(eeprom_[addr + 1]);
          break;
        }
        default:
          break;
      }
      if (a.empty()) {
        stats_.ignored++;
        continue;
      }
      // Whatever is answered and is not one of the four reads counts as a set, the VFO toggle
      // included.
      if (p[4] != kReadFreqMode && p[4] != kTxStatus && p[4] != kRxStatus && p[4] != kReadEeprom) stats_.sets++;
      stats_.answers++;
      out += a;
    }
  }
  // Several changes in one call reach the sink as one report of the last frequency. Zero stands
  // for no change, so a dial at 0 Hz is not reported.
  if (sink && setHz != 0) sink(setHz);
  return out;
}

// The thread's function uses this object, so the runner must outlive the thread; its destructor
// calls stop for that reason.
bool Ft817Runner::start(const std::string& linkPath, std::string* error) {
  return io_.start(linkPath, error, [this] { loop(); });
}

void Ft817Runner::stop() { io_.stop(); }

Ft817Stats Ft817Runner::stats() const {
  Ft817Stats s = model_.stats();
  // Refused bytes never reach the model, so their count is kept in the runner and merged into the
  // copy here.
  s.badLine = badLine_.load();
  return s;
}

// The controller's settings on the slave side are what the radio's UART would
// have to match: 38400 Bd, 8N2.
void Ft817Runner::loop() {
  // The first function supplies bytes the radio sends unasked; this radio has none, so it returns
  // an empty string.
  io_.serveLine(
      38400, &badLine_, [] { return std::string(); },
      [this](const std::string& in) { return model_.feed(in, nowMs()); }, true);
}

std::string ft817Help() {
  return "freq HZ        FT-817: dial frequency (answered in 10 Hz steps)\n"
         "mode N         FT-817: mode byte of the answer (0 LSB, 1 USB, 2 CW, ...)\n"
         "silent         FT-817: stop answering\n"
         "answer         FT-817: answer again\n"
         "badbcd         FT-817: next answer carries a non-BCD frequency byte\n"
         "drop           FT-817: next answer loses a byte\n"
         "extra          FT-817: next answer carries one byte too many\n"
         "ft817          FT-817: state and counters\n";
}

std::string ft817Control(Ft817Model& m, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> a;
  for (std::string t; in >> t;) a.push_back(t);
  if (a.empty()) return "";
  const std::string& c = a[0];
  if (c == "help") return ft817Help();
  if (c == "freq" && a.size() == 2) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(a[1].c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, hence the test for '-'. Overflow yields
    // the largest value and fails the range check.
    if (*end != '\0' || a[1][0] == '-' || v >= 1000000000ull) return "error: frequency 0..999999999 Hz\n";
    m.setFrequency(static_cast<uint32_t>(v));
    return "ok\n";
  }
  if (c == "mode" && a.size() == 2) {
    char* end = nullptr;
    const long v = std::strtol(a[1].c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 255) return "error: mode 0..255\n";
    m.setMode(static_cast<uint8_t>(v));
    return "ok\n";
  }
  if (a.size() == 1) {
    // The comma runs the setter, which returns nothing, and then yields the reply.
    if (c == "silent") return m.setSilent(true), "ok\n";
    if (c == "answer") return m.setSilent(false), "ok\n";
    if (c == "badbcd") return m.injectBadBcd(), "ok\n";
    if (c == "drop") return m.injectDrop(), "ok\n";
    if (c == "extra") return m.injectExtraByte(), "ok\n";
    if (c == "ft817") {
      // The counters, frequency, mode and PTT state are each read under their own lock, so a
      // command arriving in between can show in some of them only.
      const Ft817Stats s = m.stats();
      char buf[200];
      std::snprintf(buf, sizeof buf, "ft817 %u Hz | commands %llu answers %llu ignored %llu | mode %u %s\n",
                    m.frequency(), static_cast<unsigned long long>(s.commands),
                    static_cast<unsigned long long>(s.answers), static_cast<unsigned long long>(s.ignored), m.mode(),
                    m.transmitting() ? "tx" : "rx");
      return buf;
    }
  }
  return "error: unknown or malformed control line (try help)\n";
}

}  // namespace trxsim
