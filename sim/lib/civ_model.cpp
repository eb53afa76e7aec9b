// The simulated CI-V radio: its frame reader, BCD encoder, commands and faults,
// and the pty thread that serves it.
#include "sim/lib/civ_model.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace trxsim {

namespace {
// The gap must exceed this: a byte 200 ms after the last one still continues the frame, one at 201
// ms finds it dropped.
constexpr int64_t kFrameGapMs = 200;  // a frame broken off longer is forgotten

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Ten digits of hz, two per byte, lowest pair first.
std::string bcd5(uint32_t hz) {
  // Every uint32_t fits in ten digits. 14074000 prints as "0014074000", and the loop takes its
  // pairs from the right: 00 40 07 14 00.
  char d[16];
  std::snprintf(d, sizeof d, "%010u", hz);
  std::string out;
  for (int i = 8; i >= 0; i -= 2) out += static_cast<char>(((d[i] - '0') << 4) | (d[i + 1] - '0'));
  return out;
}

// Inverse of bcd5: it starts at the last byte, which holds the highest pair. A wrong length, a
// nibble above 9 or a value beyond 32 bits gives false and leaves *hz as it was.
bool unbcd5(const std::string& b, uint32_t* hz) {
  if (b.size() != 5) return false;
  // Ten digits reach 9999999999, more than 32 bits hold, so the sum needs 64 bits for the range
  // check below.
  uint64_t v = 0;
  for (int i = 4; i >= 0; i--) {
    const unsigned c = static_cast<uint8_t>(b[static_cast<size_t>(i)]);
    if ((c >> 4) > 9 || (c & 15) > 9) return false;
    v = v * 100 + (c >> 4) * 10 + (c & 15);
  }
  if (v > 0xFFFFFFFFull) return false;
  *hz = static_cast<uint32_t>(v);
  return true;
}
}  // namespace

void CivModel::setFrequency(uint32_t hz) {
  std::lock_guard<std::mutex> l(m_);
  // Compared before hz_ changes, so setting the same frequency again queues nothing. The frame
  // waits in unsolicited_ until takeUnsolicited. Frequencies set by a received command write hz_
  // directly in handle and are not broadcast.
  if (hz != hz_ && transceive_ && !silent_) unsolicited_ += frame(0x00, 0x00, bcd5(hz));
  hz_ = hz;
}
uint32_t CivModel::frequency() const {
  std::lock_guard<std::mutex> l(m_);
  return hz_;
}
void CivModel::setAddress(uint8_t a) {
  std::lock_guard<std::mutex> l(m_);
  addr_ = a;
}
uint8_t CivModel::address() const {
  std::lock_guard<std::mutex> l(m_);
  return addr_;
}
// These switches hold until set again. The faults further down are raised once and cleared by the
// answer that uses them up.
#define CIV_FLAG(fn, field)            \
  void CivModel::fn(bool on) {         \
    std::lock_guard<std::mutex> l(m_); \
    field = on;                        \
  }
CIV_FLAG(setEcho, echo_)
CIV_FLAG(setTransceive, transceive_)
CIV_FLAG(setSilent, silent_)
#undef CIV_FLAG
#define CIV_FAULT(fn, field)           \
  void CivModel::fn() {                \
    std::lock_guard<std::mutex> l(m_); \
    field = true;                      \
  }
CIV_FAULT(injectGarbage, garbage_)
CIV_FAULT(injectCut, cut_)
CIV_FAULT(injectCollision, collision_)
CIV_FAULT(injectNg, ng_)
CIV_FAULT(injectBadBcd, badBcd_)
#undef CIV_FAULT

CivStats CivModel::stats() const {
  std::lock_guard<std::mutex> l(m_);
  return stats_;
}

std::string CivModel::takeUnsolicited() {
  std::lock_guard<std::mutex> l(m_);
  std::string out;
  // The swap empties the queue under the same lock, so a broadcast is handed out once.
  out.swap(unsolicited_);
  return out;
}

// Takes no lock: callers already hold m_, and locking a std::mutex twice in one thread is
// undefined. With data empty the frame is six bytes long, the shortest possible.
std::string CivModel::frame(uint8_t to, uint8_t cmd, const std::string& data) const {
  std::string f = "\xFE\xFE";
  f += static_cast<char>(to);
  f += static_cast<char>(addr_);
  f += static_cast<char>(cmd);
  return f + data + "\xFD";
}

// body: to, from, cmd, data (without the preamble and the end byte).
std::string CivModel::handle(const std::string& body) {
  // Runs under the lock taken in feed. The result is a whole answer frame, or empty when the radio
  // stays quiet.
  if (body.size() < 3) {
    stats_.malformed++;
    return "";
  }
  const uint8_t to = static_cast<uint8_t>(body[0]);
  const uint8_t from = static_cast<uint8_t>(body[1]);
  const uint8_t cmd = static_cast<uint8_t>(body[2]);
  const std::string data = body.substr(3);
  if (to != addr_) return "";  // for another station on the bus
  if (from >= 0xF0 || from == addr_) {
    stats_.malformed++;
    return "";
  }
  stats_.frames++;
  // A silent radio still counts the frame but does not carry it out, so a set command leaves the
  // frequency unchanged.
  if (silent_) return "";
  const std::string ok = frame(from, 0xFB, "");
  const std::string ngf = frame(from, 0xFA, "");
  auto freqData = [&](const std::string& prefix) {
    std::string d = bcd5(hz_);
    if (badBcd_) {
      // Puts A in the high half of the second byte: for 14074000, 40 becomes A0. The fault stays
      // pending until a frequency is read; other answers do not use it up.
      d[1] = static_cast<char>((d[1] & 0x0F) | 0xA0);
      badBcd_ = false;
    }
    stats_.answers++;
    return prefix + d;
  };
  uint32_t hz = 0;
  switch (cmd) {
    case 0x03:
      if (!data.empty()) break;
      return frame(from, 0x03, freqData(""));
    case 0x25:  // frequency of the selected (00) or the other (01) VFO
      if (data.size() == 1 && (data[0] == 0 || data[0] == 1)) return frame(from, 0x25, freqData(data));
      if (data.size() == 6 && (data[0] == 0 || data[0] == 1) && unbcd5(data.substr(1), &hz)) {
        // The model keeps one frequency. A set for VFO 01 is acknowledged and dropped, and a read
        // of 01 returns the same hz_ as 00.
        if (data[0] == 0) hz_ = hz, stats_.sets++;
        return ok;
      }
      break;
    case 0x00:  // set without an answer
    case 0x05:
      if (!unbcd5(data, &hz)) break;
      hz_ = hz;
      stats_.sets++;
      // The empty result for 0x00 also makes feed skip the fault steps, so a pending fault waits
      // for the next real answer.
      return cmd == 0x05 ? ok : "";
    case 0x04:
      if (!data.empty()) break;
      return frame(from, 0x04, std::string{static_cast<char>(mode_), 0x01});
    case 0x26:
      if (data.size() == 1) return frame(from, 0x26, data + std::string{static_cast<char>(mode_), 0x00, 0x01});
      break;
    case 0x06:
      if (data.size() == 1 || data.size() == 2) {
        // Any mode value is taken and is returned by the 0x04 and 0x26 reads. A second byte is
        // accepted but not kept.
        mode_ = static_cast<uint8_t>(data[0]);
        return ok;
      }
      break;
    case 0x07:  // VFO choice
      return ok;
    case 0x18:  // power: read (on) or switch
      if (data.empty()) return frame(from, 0x18, std::string{0x01});
      return ok;
    case 0x0F:  // split: read (off) or switch
      // The braces build a string of one zero byte; a "\0" literal would convert to an empty
      // string.
      if (data.empty()) return frame(from, 0x0F, std::string{0x00});
      if (data.size() == 1) return ok;
      break;
    case 0x19:
      if (data.size() == 1 && data[0] == 0) return frame(from, 0x19, std::string{0x00, static_cast<char>(addr_)});
      break;
    default:
      // Unknown commands count as ng; known ones with unusable data leave the switch and count as
      // malformed. Both get the same NG frame.
      stats_.ng++;
      return ngf;
  }
  stats_.malformed++;
  return ngf;
}

std::string CivModel::feed(const std::string& bytes, int64_t now) {
  std::lock_guard<std::mutex> l(m_);
  // The echo comes before all answers to this chunk, and also while the radio is silent.
  std::string out = echo_ ? bytes : "";
  for (char ch : bytes) {
    const uint8_t c = static_cast<uint8_t>(ch);
    // The gap is noticed only when the next byte arrives, and that byte is then examined as a
    // possible new start. One chunk shares one time, so a gap can only fall between calls.
    if (state_ != 0 && now - lastByteMs_ > kFrameGapMs) {
      stats_.malformed++;
      state_ = 0;
    }
    lastByteMs_ = now;
    // state_ is 0 while waiting for the first FE, 1 for the second, and 2 while body_ collects up
    // to FD.
    if (state_ == 0) {
      if (c == 0xFE) state_ = 1;
      continue;
    }
    if (state_ == 1) {
      state_ = c == 0xFE ? 2 : 0;
      body_.clear();
      if (state_ == 0) stats_.malformed++;
      continue;
    }
    if (c == 0xFE && body_.empty()) continue;  // a longer preamble
    // Tested before the byte is stored or FD is recognised: a body of 32 bytes can still be
    // closed, while after 33 even FD discards it.
    if (c == 0xFE || body_.size() > 32) {      // broken off, or far too long
      stats_.malformed++;
      // An FE inside a body may open the next frame, so it counts as that frame's first preamble
      // byte.
      state_ = c == 0xFE ? 1 : 0;
      continue;
    }
    if (c != 0xFD) {
      body_ += ch;
      continue;
    }
    state_ = 0;
    std::string a = handle(body_);
    if (a.empty()) continue;
    // By now handle has carried out the command, so a set holds although the answer is replaced.
    // If both faults are pending, the collision goes first and NG waits for the following answer.
    if (collision_) {
      a = frame(static_cast<uint8_t>(body_[1]), 0xFC, "");
      collision_ = false;
    } else if (ng_) {
      a = frame(static_cast<uint8_t>(body_[1]), 0xFA, "");
      ng_ = false;
    }
    if (cut_) {
      // Takes off FD and the two bytes before it. The shortest frame has six bytes, so at least
      // three remain.
      a.resize(a.size() - 3);
      cut_ = false;
    }
    if (garbage_) {
      // Added after the cut, so with both faults pending the junk stays whole and only the answer
      // is shortened.
      a = std::string("\x13\xFD\x42\xFE\x07", 5) + a;
      garbage_ = false;
    }
    out += a;
  }
  return out;
}

bool CivRunner::start(const std::string& linkPath, std::string* error) {
  return io_.start(linkPath, error, [this] { loop(); });
}
void CivRunner::stop() { io_.stop(); }

CivStats CivRunner::stats() const {
  CivStats s = model_.stats();
  // Line errors are counted by the runner, not the model, so they are added to this copy; the
  // "civ" control line, which asks the model, does not show them.
  s.badLine = badLine_.load();
  return s;
}

void CivRunner::loop() {
  // Each callback locks the model only for its own call, so control commands from another thread
  // can take effect between chunks.
  io_.serveLine(
      baud_, &badLine_, [this] { return model_.takeUnsolicited(); },
      [this](const std::string& in) { return model_.feed(in, nowMs()); });
}

std::string civHelp() {
  return "freq HZ        CI-V: dial frequency (a transceive broadcast when on)\n"
         "silent         CI-V: stop answering\n"
         "answer         CI-V: answer again\n"
         "garbage        CI-V: junk bytes before the next answer\n"
         "cut            CI-V: next answer cut short\n"
         "collision      CI-V: the jammer code in place of the next answer\n"
         "ng             CI-V: NG in place of the next answer\n"
         "badbcd         CI-V: next answer carries a non-BCD frequency byte\n"
         "echo on|off    CI-V: read back the controller's bytes (one-wire bus)\n"
         "transceive on|off CI-V: broadcast dial changes\n"
         "addr 0xNN      CI-V: the radio's address\n"
         "civ            CI-V: state and counters\n";
}

std::string civControl(CivModel& m, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> a;
  for (std::string t; in >> t;) a.push_back(t);
  if (a.empty()) return "";
  const std::string& c = a[0];
  if (c == "help") return civHelp();
  if (c == "freq" && a.size() == 2) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(a[1].c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, hence the separate test. Trailing text
    // such as "7000k" fails on *end, and an overflow returns the maximum, which fails the limit.
    if (*end != '\0' || a[1][0] == '-' || v >= 1000000000ull) return "error: frequency 0..999999999 Hz\n";
    m.setFrequency(static_cast<uint32_t>(v));
    return "ok\n";
  }
  if (c == "addr" && a.size() == 2) {
    char* end = nullptr;
    // Base 0 takes 0x94 and 148 alike, but a leading zero means octal: 010 is address 8.
    const long v = std::strtol(a[1].c_str(), &end, 0);
    if (*end != '\0' || v < 1 || v > 0xDF) return "error: address 0x01..0xDF\n";
    m.setAddress(static_cast<uint8_t>(v));
    return "ok\n";
  }
  if ((c == "echo" || c == "transceive") && a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
    if (c == "echo")
      m.setEcho(a[1] == "on");
    else
      m.setTransceive(a[1] == "on");
    return "ok\n";
  }
  if (a.size() == 1) {
    // The comma makes the call first and then yields the reply text.
    if (c == "silent") return m.setSilent(true), "ok\n";
    if (c == "answer") return m.setSilent(false), "ok\n";
    if (c == "garbage") return m.injectGarbage(), "ok\n";
    if (c == "cut") return m.injectCut(), "ok\n";
    if (c == "collision") return m.injectCollision(), "ok\n";
    if (c == "ng") return m.injectNg(), "ok\n";
    if (c == "badbcd") return m.injectBadBcd(), "ok\n";
    if (c == "civ") {
      const CivStats s = m.stats();
      char buf[200];
      // Counters, frequency and address are read under separate locks, so the line may mix values
      // from slightly different moments.
      std::snprintf(buf, sizeof buf,
                    "civ %u Hz addr 0x%02X | frames %llu answers %llu sets %llu malformed %llu ng %llu\n",
                    m.frequency(), m.address(), static_cast<unsigned long long>(s.frames),
                    static_cast<unsigned long long>(s.answers), static_cast<unsigned long long>(s.sets),
                    static_cast<unsigned long long>(s.malformed), static_cast<unsigned long long>(s.ng));
      return buf;
    }
  }
  return "error: unknown or malformed control line (try help)\n";
}

}  // namespace trxsim
