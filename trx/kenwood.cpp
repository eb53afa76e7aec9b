// The Kenwood-style follower: line assembly and decoding, and the
// KenwoodSerial thread's poll / answer / time-out cycle.
#include "trx/kenwood.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "config/radios.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "state/works.h"
#include "trx/cat_route.h"

namespace {
// 0 means no request waits. Other threads store here and KenwoodSerial clears it; with a single
// slot, a newer request replaces one not yet sent.
std::atomic<int32_t> gSetHz{0};
constexpr int kSetTries = 3;
// Offset of the transmit flag in an IF answer (TS-480 / K3 layout, 37
// characters before the ';').
constexpr size_t kIfTxAt = 28;
constexpr size_t kIfLen = 37;

// Parses a fixed-width decimal field; *v is untouched on failure. The sum is 64-bit because 11
// digits can exceed an int32_t.
bool digits(const std::string& s, size_t from, size_t n, int64_t* v) {
  if (s.size() < from + n) return false;
  int64_t x = 0;
  for (size_t i = from; i < from + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    x = x * 10 + (s[i] - '0');
  }
  *v = x;
  return true;
}
}  // namespace

KenwoodReader::Event KenwoodReader::feed(uint8_t b) {
  if (b == ';') {
    const bool bad = skipping_;
    skipping_ = false;
    // The finished line stays readable through line() until the next ';'. After a skipped run cur_
    // is empty, so a MALFORMED event leaves line() empty too.
    line_.swap(cur_);
    cur_.clear();
    return bad ? MALFORMED : LINE;
  }
  if (b == '\r' || b == '\n') return NONE;
  if (skipping_) return NONE;
  // 63 characters still fit; a 64th discards the whole line, so no truncated line gets decoded.
  if (b < 0x20 || b > 0x7E || cur_.size() >= KENWOOD_LINE_MAX) {
    skipping_ = true;
    cur_.clear();
    return NONE;
  }
  cur_ += static_cast<char>(b);
  return NONE;
}

KenwoodAnswer KenwoodDecodeLine(const std::string& line, int32_t* hz, bool* tx) {
  if (line == "?") return KENWOOD_REFUSED;
  const bool fa = line.rfind("FA", 0) == 0;
  const bool ifl = line.rfind("IF", 0) == 0;
  if (!fa && !ifl) return KENWOOD_OTHER;
  // "FA;" and "IF;" are our own polls, read back from a looped line.
  if (line.size() == 2) return KENWOOD_OTHER;
  int64_t v = 0;
  // The range check comes before the casts to int32_t below. "FA00014074000" gives 14074000.
  if (!digits(line, 2, 11, &v) || v > CAT_ROUTE_MAX_HZ) return KENWOOD_BAD;
  if (fa) {
    if (line.size() != 13) return KENWOOD_BAD;
    *hz = static_cast<int32_t>(v);
    return KENWOOD_FA;
  }
  if (line.size() != kIfLen || (line[kIfTxAt] != '0' && line[kIfTxAt] != '1')) return KENWOOD_BAD;
  *hz = static_cast<int32_t>(v);
  *tx = line[kIfTxAt] == '1';
  return KENWOOD_IF;
}

int32_t KenwoodReadFrequency(Works* w) { return w->modeWorkIdx.load() == MODE_WORK_KENWOOD ? w->catFreqHz.load() : -1; }

bool KenwoodRequestFrequency(Works* w, int32_t hz) {
  // Refusing hz below 1 also keeps 0 free as the "no request" mark.
  if (w->modeWorkIdx.load() != MODE_WORK_KENWOOD || hz < 1 || hz > CAT_ROUTE_MAX_HZ) return false;
  gSetHz = hz;
  return true;
}

void KenwoodSerial(Works* w) {
  const RadioSettings rs = LoadRadioSettings();
  CatRouteLink link(w, MODE_WORK_KENWOOD, rs.kenwoodPort.empty() ? setupText(w->setup->catSerialPort) : rs.kenwoodPort,
                    rs.kenwoodBaud);
  if (!link.open()) return;
  KenwoodReader reader;
  // 1 the radio answers IF, 0 not known yet, -1 it refuses it: FA only.
  int ifState = 0;
  // Kept across polls, since an FA line carries no transmit flag and relies on the last IF line.
  bool tx = false;
  int setTries = 0;
  while (link.enabled()) {
    const int32_t setHz = gSetHz.load();
    if (setHz != 0) {
      // No answer comes to a set; the poll below tells whether it took.
      char cmd[20];
      // Always 14 characters: 14074000 becomes "FA00014074000;".
      std::snprintf(cmd, sizeof cmd, "FA%011d;", setHz);
      // After a failed write the request stays in gSetHz and no try is counted.
      if (!link.write(reinterpret_cast<const uint8_t*>(cmd), 14)) continue;
    }
    const bool pollIf = ifState >= 0;
    const uint8_t* poll = reinterpret_cast<const uint8_t*>(pollIf ? "IF;" : "FA;");
    // Drops a half-received line, which would otherwise be joined to the new answer.
    reader.reset();
    if (!link.write(poll, 3)) continue;
    const int64_t deadline = monoMs() + CAT_ROUTE_ANSWER_MS;
    // 1 answered, 0 waiting, -1 refused: poll again as after a time-out.
    int result = 0;
    int32_t polled = -1;
    while (result == 0 && link.enabled() && monoMs() < deadline) {
      uint8_t buf[64];
      const int n = link.read(buf, sizeof buf, 10);
      if (n < 0) break;
      for (int i = 0; i < n && result == 0; i++) {
        if (reader.feed(buf[i]) != KenwoodReader::LINE) continue;
        int32_t hz = 0;
        bool lineTx = tx;
        switch (KenwoodDecodeLine(reader.line(), &hz, &lineTx)) {
          case KENWOOD_IF:
            ifState = 1;
            tx = lineTx;
            // No band change while the radio transmits: the last
            // frequency stands until it is back on receive.
            if (!tx) w->catFreqHz = hz;
            // Only the kind of line that was polled ends the wait; the other kind just updates the
            // frequency.
            if (pollIf) result = 1, polled = hz;
            break;
          case KENWOOD_FA:
            if (!tx) w->catFreqHz = hz;
            if (!pollIf) result = 1, polled = hz;
            break;
          case KENWOOD_REFUSED:
            // Before any IF answer, "?" is taken as IF being unknown; after one, it means busy.
            if (pollIf && ifState == 0) {
              logInfo("Kenwood CAT: the radio does not answer IF, polling FA");
              ifState = -1;
              result = 2;
            } else {
              result = -1;
            }
            break;
          default:
            break;
        }
      }
    }
    if (!link.enabled()) break;
    // Result 2 brought no frequency to compare, so it costs no try; the set is sent again with the
    // first FA poll. A time-out or busy answer leaves polled at -1 and does count.
    if (setHz != 0 && result != 2) {
      int32_t expect = setHz;
      if (polled == setHz) {
        // Clears the slot only if it still holds the value just sent. If 7074000 was sent and
        // 14074000 stored meanwhile, the exchange fails and the next round sends 14074000.
        gSetHz.compare_exchange_strong(expect, 0);
        setTries = 0;
      } else if (++setTries >= kSetTries) {
        logErr("Kenwood CAT: set frequency %d Hz not taken, dropped", setHz);
        gSetHz.compare_exchange_strong(expect, 0);
        setTries = 0;
      }
    }
    if (result >= 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(CAT_ROUTE_POLL_GAP_MS));
      continue;
    }
    if (result < 0)
      diag("Kenwood CAT: busy answer, polled again\n");
    else
      diag("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL KENWOOD!!!!\n");
    link.pause(CAT_ROUTE_PAUSE_MS);
  }
  link.close();
}
