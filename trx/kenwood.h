// The Kenwood-style text CAT follower (Elecraft KX2/KX3/K3, QRP Labs radios,
// the truSDX): the thread `KenwoodSerial` polls "IF;" (or "FA;" where the radio
// does not answer IF), takes the radio's auto-information lines and stores the
// frequency in catFreqHz, which the monitor loop follows as it does the
// FT-817's.
#pragma once

#include <cstdint>
#include <string>

struct Works;

constexpr int MODE_WORK_KENWOOD = 4;
constexpr size_t KENWOOD_LINE_MAX = 63;

// Assembles ';'-terminated lines, one byte at a time; CR and LF between
// lines are dropped.
class KenwoodReader {
 public:
  enum Event { NONE, LINE, MALFORMED };
  Event feed(uint8_t b);
  // The last line, without its ';'.
  const std::string& line() const { return line_; }
  void reset() {
    cur_.clear();
    skipping_ = false;
  }

 private:
  std::string cur_;
  std::string line_;
  bool skipping_ = false;  // after a bad byte, until the next ';'
};

enum KenwoodAnswer {
  KENWOOD_OTHER,    // a line the follower does not use (other auto-information)
  KENWOOD_FA,       // "FA" and 11 digits
  KENWOOD_IF,       // "IF" with the frequency and the transmit flag
  KENWOOD_REFUSED,  // "?": busy, or a command the radio does not know
  KENWOOD_BAD,      // FA or IF that does not hold a frequency
};
// *hz for FA and IF; *tx for IF (true while the radio transmits).
KenwoodAnswer KenwoodDecodeLine(const std::string& line, int32_t* hz, bool* tx);

// Thread entry, started by StartThreadCATserial when the bank's interface is
// Kenwood-style.
void KenwoodSerial(Works* works);

// For the CAT hub: the frequency the route follows (catFreqHz), or -1 when
// the bank's interface is not Kenwood-style.
int32_t KenwoodReadFrequency(Works* works);
// For the CAT hub: asks the route's thread to set the radio's frequency
// ("FA<11 digits>;" between two polls, checked by the next poll; the newest
// request wins). False when the interface is not Kenwood-style or hz is
// outside 1 to 999999999.
bool KenwoodRequestFrequency(Works* works, int32_t hz);
