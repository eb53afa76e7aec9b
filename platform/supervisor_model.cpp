// Sandbox supervisor microcontroller. The link: per command bit the master
// raises the clock, sets the data line, drops the clock (the slave samples on
// the falling edge), each step held 200 us; after 8 bits it releases data,
// raises clock and data and waits 600 us; then per reply bit it drops the
// clock (the slave puts the next bit on data), samples after 200 us and raises
// the clock again, 12 bits, most significant first. The model insists on at
// least half of each hold time and refuses frames that break it.
#include "platform/supervisor_model.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {
constexpr int64_t MIN_HOLD_US = 100;        // half the 200 us of each step
constexpr int64_t MIN_TURNAROUND_US = 400;  // 200 + 600 us before the first reply bit

bool parseByte(const std::string& s, int* out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || v < 0 || v > 255) return false;
  *out = static_cast<int>(v);
  return true;
}
}  // namespace

SupervisorReadings readSupervisorReadings(const std::string& path) {
  SupervisorReadings r;
  std::ifstream f(path);
  std::string key, value;
  while (f >> key >> value) {
    int v = 0;
    if (!parseByte(value, &v)) continue;
    if (key == "version") r.version = v;
    if (key == "12v") r.v12 = v;
    if (key == "15v") r.v15 = v;
    if (key == "supply") r.supply = v;
  }
  return r;
}

void SupervisorModel::note(const std::string& what) {
  if (logPath.empty()) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  localtime_r(&tv.tv_sec, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  std::ofstream f(logPath, std::ios::app);
  f << stamp << ' ' << what << '\n';
}

// The top nibble repeats the command's low nibble; the readings sit in the
// low byte. Control commands are acknowledged with their own code.
uint16_t SupervisorModel::replyFor(uint8_t cmd) const {
  int value = cmd;
  switch (cmd) {
    case 0xD0:
      value = readings.version;
      break;
    case 0xD1:
      value = readings.v12;
      break;
    case 0xD2:
      value = readings.v15;
      break;
    case 0xD3:
      value = readings.supply;
      break;
    default:
      break;
  }
  return static_cast<uint16_t>(((cmd & 0x0F) << 8) | (value & 0xFF));
}

void SupervisorModel::commandDone(int64_t nowUs) {
  const uint8_t cmd = static_cast<uint8_t>(shift_ & 0xFF);
  cmdEndAt_ = nowUs;
  char text[48];
  if (bad_) {
    std::snprintf(text, sizeof text, "timing fault: command 0x%02X refused", cmd);
    note(text);
    phase_ = Phase::Command;
    bits_ = 0;
    shift_ = 0;
    bad_ = false;
    return;
  }
  std::snprintf(text, sizeof text, "0x%02X", cmd);
  note(text);
  reply_ = replyFor(cmd);
  phase_ = Phase::Turnaround;
  bits_ = 0;
  // The hardware switch-off: the model stops answering, as if unpowered.
  if (cmd == 0x85) off_ = true;
}

void SupervisorModel::onWire(bool clock, bool ctlDrives, bool ctlData, int64_t nowUs) {
  const bool rose = clock && !clock_;
  const bool fell = !clock && clock_;
  const bool dataChanged = ctlDrives && (ctlData != ctlData_ || !ctlDrives_);
  const bool took = ctlDrives && !ctlDrives_;  // controller drives data again
  clock_ = clock;
  ctlData_ = ctlData;
  ctlDrives_ = ctlDrives;
  if (off_) {
    drive_ = false;
    return;
  }
  if (dataChanged) dataAt_ = nowUs;
  if (rose) riseAt_ = nowUs;
  // A falling edge is a bit only after a rising edge the model saw: the
  // pins' set-up (clock pulled high, then driven low) is not a bit.
  const bool cycle = fell && armed_;
  if (rose) armed_ = true;
  if (fell) armed_ = false;

  if (took && phase_ != Phase::Command) {
    // The controller ends the reply phase; an unfinished reply is dropped.
    if (phase_ == Phase::Reply && bits_ < 12) note("reply cut short after " + std::to_string(bits_) + " bits");
    drive_ = false;
    phase_ = Phase::Command;
    bits_ = 0;
    shift_ = 0;
    return;
  }

  switch (phase_) {
    case Phase::Command:
      if (!ctlDrives) break;
      if (rose && bits_ > 0 && nowUs - fallAt_ < MIN_HOLD_US) bad_ = true;
      if (cycle) {
        // Data must have settled for a hold time while the clock was high.
        if (nowUs - dataAt_ < MIN_HOLD_US || nowUs - riseAt_ < MIN_HOLD_US) bad_ = true;
        fallAt_ = nowUs;
        shift_ = (shift_ << 1) | (ctlData ? 1u : 0u);
        if (++bits_ == 8) commandDone(nowUs);
      }
      break;
    case Phase::Turnaround:
      if (cycle && !ctlDrives) {
        if (nowUs - cmdEndAt_ < MIN_TURNAROUND_US) {
          // Not ready yet: the reply is lost, the line stays released.
          note("timing fault: reply clocked too early");
          phase_ = Phase::Command;
          bits_ = 0;
          shift_ = 0;
          break;
        }
        phase_ = Phase::Reply;
        fallAt_ = nowUs;
        drive_ = true;
        level_ = (reply_ >> 11) & 1;
        bits_ = 1;
      }
      break;
    case Phase::Reply:
      if (rose && nowUs - fallAt_ < MIN_HOLD_US)
        note("timing fault: reply bit " + std::to_string(bits_) + " too short");
      if (rose && bits_ == 12) drive_ = false;  // last bit taken; let the line go
      if (cycle && bits_ < 12) {
        fallAt_ = nowUs;
        level_ = (reply_ >> (11 - bits_)) & 1;
        drive_ = true;
        bits_++;
      }
      break;
  }
}
