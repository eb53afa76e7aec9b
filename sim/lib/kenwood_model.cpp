// The simulated Kenwood-style radio: its command reader, answers and faults,
// and the pty thread that serves it.
#include "sim/lib/kenwood_model.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace trxsim {

namespace {
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The cast matters because isdigit is undefined for negative char values. An empty string is not a
// number here.
bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Pads to eleven digits, so FA at 14074000 Hz reads "FA00014074000;".
std::string fa(const char* name, uint32_t hz) {
  char b[24];
  std::snprintf(b, sizeof b, "%s%011u;", name, hz);
  return b;
}
}  // namespace

void KenwoodModel::setFrequency(uint32_t hz) {
  std::lock_guard<std::mutex> l(m_);
  // The comparison needs the old hz_, so it comes before the assignment. The line is queued only
  // for a real change with AI on and the radio not silent, and waits for takeUnsolicited.
  if (hz != hz_ && ai_ > 0 && !silent_) unsolicited_ += fa("FA", hz);
  hz_ = hz;
}
uint32_t KenwoodModel::frequency() const {
  std::lock_guard<std::mutex> l(m_);
  return hz_;
}
// Each use defines one setter that takes the lock; KW_FAULT does the same for flags that feed
// clears once the fault has been used.
#define KW_FLAG(fn, field)             \
  void KenwoodModel::fn(bool on) {     \
    std::lock_guard<std::mutex> l(m_); \
    field = on;                        \
  }
KW_FLAG(setTransmit, tx_)
KW_FLAG(setSilent, silent_)
KW_FLAG(setIfAnswered, ifAnswered_)
#undef KW_FLAG
#define KW_FAULT(fn, field)            \
  void KenwoodModel::fn() {            \
    std::lock_guard<std::mutex> l(m_); \
    field = true;                      \
  }
KW_FAULT(injectGarbage, garbage_)
KW_FAULT(injectCut, cut_)
KW_FAULT(injectBusy, busy_)
KW_FAULT(injectBadDigit, badDigit_)
#undef KW_FAULT

KenwoodStats KenwoodModel::stats() const {
  std::lock_guard<std::mutex> l(m_);
  return stats_;
}

std::string KenwoodModel::takeUnsolicited() {
  std::lock_guard<std::mutex> l(m_);
  std::string out;
  // The swap empties the queue under the same lock, so each queued line is handed out once.
  out.swap(unsolicited_);
  return out;
}

// IF[f]*****+yyyyrx*00tmvspbd1*; : frequency, five blanks, RIT/XIT offset, RIT
// and XIT on, a blank, memory channel, TX, mode, VFO, scan, split, band
// change, data sub-mode, '1' and a blank.
std::string KenwoodModel::ifLine() const {
  // Takes no lock, because feed already holds it when handle calls this. The fields have fixed
  // widths, 38 characters in all, which relies on mode_ being a single digit; MD accepts only 1 to
  // 9.
  char b[48];
  std::snprintf(b, sizeof b, "IF%011u     +000000 00%c%d000001 ;", hz_, tx_ ? '1' : '0', mode_);
  return b;
}

// Carries out one command, given without its ';'. feed holds the lock, so calling a locking method
// from here would deadlock. An empty result means the radio says nothing, as after most sets.
std::string KenwoodModel::handle(const std::string& c) {
  stats_.commands++;
  // The second character may be a digit, which lets K2 and K3 through.
  if (c.size() < 2 || !std::isupper(static_cast<unsigned char>(c[0])) ||
      !std::isalnum(static_cast<unsigned char>(c[1]))) {
    stats_.malformed++;
    return "?;";
  }
  const std::string name = c.substr(0, 2);
  const std::string arg = c.substr(2);
  // Only FA, FB and IF reads go through this, so the answers counter leaves out replies such as ID
  // or MD.
  auto answer = [&](const std::string& a) {
    stats_.answers++;
    return a;
  };
  if (name == "FA" || name == "FB") {
    // The reference lets one path read and set either VFO.
    uint32_t& f = name == "FA" ? hz_ : hzB_;
    if (arg.empty()) return answer(fa(name.c_str(), f));
    // A set needs all eleven digits, as in FA00014074000, and at most 999999999 Hz, so the
    // conversion below fits 32 bits.
    if (arg.size() != 11 || !allDigits(arg) || std::strtoull(arg.c_str(), nullptr, 10) > 999999999ull) {
      stats_.malformed++;
      return "?;";
    }
    f = static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
    stats_.sets++;
    // With AI on, a set is confirmed by the new frequency line; otherwise it is taken silently.
    return ai_ > 0 ? fa(name.c_str(), f) : "";
  }
  // When IF is switched off, the comma counts the command as unknown and then yields the refusal.
  if (name == "IF" && arg.empty()) return ifAnswered_ ? answer(ifLine()) : (stats_.unknown++, "?;");
  if (name == "ID" && arg.empty()) return "ID017;";
  if (name == "AI") {
    if (arg.empty()) return "AI" + std::to_string(ai_) + ";";
    // Assigns and then returns the empty answer. A value outside 0 to 2 falls through to the
    // refusal at the end, as a bad MD value does.
    if (arg.size() == 1 && arg[0] >= '0' && arg[0] <= '2') return ai_ = arg[0] - '0', "";
  }
  if (name == "MD") {
    if (arg.empty()) return "MD" + std::to_string(mode_) + ";";
    if (arg.size() == 1 && arg[0] >= '1' && arg[0] <= '9') return mode_ = arg[0] - '0', "";
  }
  if ((name == "K2" || name == "K3") && arg.empty()) return name + (name == "K2" ? "2;" : "1;");
  if ((name == "K2" || name == "K3") && arg.size() == 1 && std::isdigit(static_cast<unsigned char>(arg[0]))) return "";
  if (name == "OM" && arg.empty()) return "OM AP----------;";
  if (name == "RV" && arg.size() == 1) return "RV" + arg + "02.37;";
  if (name == "PS" && arg.empty()) return "PS1;";
  if ((name == "FR" || name == "FT") && arg.empty()) return name + "0;";
  if ((name == "FR" || name == "FT") && arg.size() == 1) return "";
  if (name == "TQ" && arg.empty()) return std::string("TQ") + (tx_ ? "1;" : "0;");
  // Sets tx_ true for TX and false for RX; IF and TQ report it afterwards.
  if ((name == "TX" || name == "RX") && arg.empty()) return tx_ = name == "TX", "";
  if (name == "FW" || name == "BW") return name + "0240;";
  stats_.unknown++;
  return "?;";
}

// Collects characters up to each ';' and keeps an unfinished command in cmd_ between calls. The
// time is not used, so a half-sent command waits without limit for its end.
std::string KenwoodModel::feed(const std::string& bytes, int64_t) {
  std::lock_guard<std::mutex> l(m_);
  std::string out;
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ';') {
      std::string a;
      // A command with a bad character or too many characters is refused whole at its ';', and
      // handle never sees it, so it does not raise the commands count.
      if (skipping_) {
        stats_.malformed++;
        a = "?;";
      } else {
        a = handle(cmd_);
      }
      skipping_ = false;
      cmd_.clear();
      // Tested after handle has run, so sets still take effect while the radio is silent. Armed
      // faults wait until there is an answer to spoil.
      if (silent_ || a.empty()) continue;
      if (busy_) {
        a = "?;";
        busy_ = false;
      }
      // Position 8 lies inside the eleven digits of FA, FB and IF lines: FA00014074000; becomes
      // FA000140x4000;. The length test keeps the fault armed past short answers such as "?;".
      if (badDigit_ && a.size() > 8 && (a[0] == 'F' || a[0] == 'I')) {
        a[8] = 'x';
        badDigit_ = false;
      }
      if (cut_ && a.size() > 4) {
        // Half of a 14-character FA line is "FA00014", so the closing ';' is lost and the next
        // answer follows directly.
        a.resize(a.size() / 2);
        cut_ = false;
      }
      if (garbage_) {
        // Junk goes on last, so it stays whole in front of an answer that was also cut.
        a = std::string("\x01\x9c#F", 4) + a;
        garbage_ = false;
      }
      out += a;
      continue;
    }
    // Line ends are dropped even in the middle of a command, so one typed with a newline after its
    // ';' still works.
    if (c == '\r' || c == '\n') continue;
    // The length test bounds cmd_ at 41 characters; everything after the offending character is
    // discarded up to the next ';'.
    if (c < 0x20 || c > 0x7E || cmd_.size() > 40) {
      skipping_ = true;
      continue;
    }
    if (!skipping_) cmd_ += ch;
  }
  return out;
}

bool KenwoodRunner::start(const std::string& linkPath, std::string* error) {
  return io_.start(linkPath, error, [this] { loop(); });
}
void KenwoodRunner::stop() { io_.stop(); }

KenwoodStats KenwoodRunner::stats() const {
  KenwoodStats s = model_.stats();
  s.badLine = badLine_.load();
  return s;
}

void KenwoodRunner::loop() {
  // The model supplies both directions: queued AI lines through takeUnsolicited, and answers
  // through feed.
  io_.serveLine(
      baud_, &badLine_, [this] { return model_.takeUnsolicited(); },
      [this](const std::string& in) { return model_.feed(in, nowMs()); });
}

std::string kenwoodHelp() {
  return "freq HZ        Kenwood: VFO A frequency (an FA line when AI is on)\n"
         "tx on|off      Kenwood: transmit, as IF reports it\n"
         "silent         Kenwood: stop answering\n"
         "answer         Kenwood: answer again\n"
         "noif / if      Kenwood: refuse IF with ?; / answer it\n"
         "garbage        Kenwood: junk bytes before the next answer\n"
         "cut            Kenwood: next answer cut short\n"
         "busy           Kenwood: ?; in place of the next answer\n"
         "baddigit       Kenwood: next answer carries a non-digit in its frequency\n"
         "kenwood        Kenwood: state and counters\n";
}

std::string kenwoodControl(KenwoodModel& m, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> a;
  for (std::string t; in >> t;) a.push_back(t);
  if (a.empty()) return "";
  const std::string& c = a[0];
  if (c == "help") return kenwoodHelp();
  if (c == "freq" && a.size() == 2) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(a[1].c_str(), &end, 10);
    // The sign test is needed because strtoull would wrap "-1" to a huge value instead of failing.
    if (*end != '\0' || a[1][0] == '-' || v >= 1000000000ull) return "error: frequency 0..999999999 Hz\n";
    m.setFrequency(static_cast<uint32_t>(v));
    return "ok\n";
  }
  if (c == "tx" && a.size() == 2 && (a[1] == "on" || a[1] == "off")) return m.setTransmit(a[1] == "on"), "ok\n";
  if (a.size() == 1) {
    if (c == "silent") return m.setSilent(true), "ok\n";
    if (c == "answer") return m.setSilent(false), "ok\n";
    if (c == "noif") return m.setIfAnswered(false), "ok\n";
    if (c == "if") return m.setIfAnswered(true), "ok\n";
    if (c == "garbage") return m.injectGarbage(), "ok\n";
    if (c == "cut") return m.injectCut(), "ok\n";
    if (c == "busy") return m.injectBusy(), "ok\n";
    if (c == "baddigit") return m.injectBadDigit(), "ok\n";
    if (c == "kenwood") {
      // These counters come from the model alone, so bytes refused for a wrong line setting, which
      // the runner counts, do not appear.
      const KenwoodStats s = m.stats();
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "kenwood %u Hz | commands %llu answers %llu sets %llu malformed %llu unknown %llu\n", m.frequency(),
                    static_cast<unsigned long long>(s.commands), static_cast<unsigned long long>(s.answers),
                    static_cast<unsigned long long>(s.sets), static_cast<unsigned long long>(s.malformed),
                    static_cast<unsigned long long>(s.unknown));
      return buf;
    }
  }
  return "error: unknown or malformed control line (try help)\n";
}

}  // namespace trxsim
