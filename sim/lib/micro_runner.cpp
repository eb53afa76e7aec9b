// The pty thread of the amplifier micro model, and its text control lines.
// The thread is the only reader and writer of the master side; control lines
// come from other threads and go through the model's own lock.
#include "sim/lib/micro_runner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace ampsim {

// Connects a simulated amplifier micro to a pty and to typed commands. start() hands loop() to the
// PtyThread, and each pass there moves the model's time on, feeds it the bytes that arrived and
// writes back its answer. microControl() is a second way into a model: it turns one text line into
// a setting or a report and does not touch the pty. The model is held by reference, so it must
// outlive the running thread.
bool MicroRunner::start(const std::string& linkPath, std::string* error, int replyDelayMs) {
  // The delay is captured by value because the lambda still runs after start() has returned.
  return io_.start(linkPath, error, [this, replyDelayMs] { loop(replyDelayMs); });
}

void MicroRunner::stop() { io_.stop(); }

void MicroRunner::loop(int delayMs) {
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  char buf[512];
  while (io_.running()) {
    pollfd pfd{io_.master(), POLLIN, 0};
    // The 20 ms limit keeps the model's time moving while the controller is silent and lets the
    // loop notice stop() soon.
    const int pr = poll(&pfd, 1, 20);
    const auto now = Clock::now();
    // Time advances before any bytes are fed, so a command meets the model as it is now. The reply
    // delay and the write waits below count too, since the next pass measures from this one's
    // timestamp.
    model_.advance(std::chrono::duration<double>(now - last).count());
    last = now;
    if (pr <= 0 || !(pfd.revents & POLLIN)) continue;
    const ssize_t n = read(io_.master(), buf, sizeof buf);
    if (n <= 0) continue;
    const std::string out = model_.feed(std::string_view(buf, static_cast<size_t>(n)));
    if (out.empty()) continue;
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // A write may take only part of the reply, so done marks where the next one continues.
    size_t done = 0;
    // The master is non-blocking: when the controller stops reading, give up
    // on this reply after a bounded wait rather than hang the peer.
    for (int tries = 0; done < out.size() && tries < 50 && io_.running();) {
      const ssize_t w = write(io_.master(), out.data() + done, out.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;
      // Only waits for room use up a try, writes that make progress do not: 50 waits of at most 20
      // ms give up after about one second.
      pollfd wp{io_.master(), POLLOUT, 0};
      poll(&wp, 1, 20);
      ++tries;
    }
  }
}

namespace {
bool toDouble(const std::string& s, double* v) {
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  // The whole word must be a number: "5W" stops at the W and is refused. An empty string would
  // also end on '\0', hence the extra test, and isfinite() keeps out "nan" and "inf", which strtod
  // accepts.
  return !s.empty() && *end == '\0' && std::isfinite(*v);
}
bool toLong(const std::string& s, long* v) {
  // Base 0 takes the notation from the prefix: "0x10" is 16, "16" is 16 and "010" is octal 8.
  char* end = nullptr;
  *v = std::strtol(s.c_str(), &end, 0);
  return !s.empty() && *end == '\0';
}
}  // namespace

// Splits the line at white space and tries the commands in turn. Word count and value ranges are
// part of most conditions, so a known command with bad arguments matches nothing and ends at the
// error on the last line, with the model unchanged.
std::string microControl(MicroModel& m, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> a;
  for (std::string w; in >> w;) a.push_back(w);
  if (a.empty()) return "";
  const std::string& c = a[0];
  double d = 0, d2 = 0;
  long n = 0;
  char buf[512];
  if (c == "help") {
    return "drive W | freq HZ | ant PORT NAME | antennas | cases | faults REJECT DROP TRUNC BADCRC [RESTART] | fault "
           "BITS |"
           " swrfault | restart | busy 0|1 | temp BOARD SINK | ambient C | status | state\n";
  }
  if (c == "drive" && a.size() == 2 && toDouble(a[1], &d) && d >= 0) {
    m.setDrive(d);
    return "ok\n";
  }
  // The upper bound also makes the cast to uint32_t lossless.
  if (c == "freq" && a.size() == 2 && toLong(a[1], &n) && n >= 0 && n < 100000000) {
    m.setFrequency(static_cast<uint32_t>(n));
    return "ok\n";
  }
  if (c == "ant" && a.size() == 3 && toLong(a[1], &n)) {
    // The port range and the antenna name are judged by the model, not here.
    if (m.setAntenna(static_cast<int>(n), a[2])) return "ok\n";
    return "error: port 1..3 and a name from 'antennas'\n";
  }
  if (c == "antennas") {
    std::string out;
    for (const rfsim::Antenna& ant : rfsim::antennaLibrary()) out += ant.name + "\n";
    return out;
  }
  if (c == "cases") {
    std::string out;
    for (const rfsim::LoadCase& k : rfsim::benchmarkLoads()) {
      std::snprintf(buf, sizeof buf, "%s %u\n", k.name.c_str(), k.freqHz);
      out += buf;
    }
    return out;
  }
  if (c == "faults" && (a.size() == 5 || a.size() == 6)) {
    FaultRates f;
    // The zeros give the optional fifth rate its value: "faults 0.1 0 0 0" sets reject to 0.1 and
    // restart to 0.
    double v[5] = {0, 0, 0, 0, 0};
    // All rates are checked before any is applied, so one bad value leaves the old rates in force.
    for (size_t i = 1; i < a.size(); ++i)
      if (!toDouble(a[i], &v[i - 1]) || v[i - 1] < 0 || v[i - 1] > 1) return "error: rates 0..1\n";
    f.reject = v[0];
    f.drop = v[1];
    f.truncate = v[2];
    f.badChecksum = v[3];
    f.restart = v[4];
    m.setFaultRates(f);
    return "ok\n";
  }
  // The mask allows bits 0 to 4 and bit 6 only: 0x41 passes, 0x20 and 0x100 are refused. What
  // passes therefore fits the uint8_t below.
  if (c == "fault" && a.size() == 2 && toLong(a[1], &n) && n > 0 && (n & ~0x5FL) == 0) {
    m.latchFault(static_cast<uint8_t>(n));
    return "ok\n";
  }
  if (c == "swrfault" && a.size() == 1) {
    m.latchHighSwr();
    return "ok\n";
  }
  if (c == "restart" && a.size() == 1) {
    m.restart();
    return "ok\n";
  }
  if (c == "busy" && a.size() == 2 && (a[1] == "0" || a[1] == "1")) {
    m.setBusy(a[1] == "1");
    return "ok\n";
  }
  if (c == "temp" && a.size() == 3 && toDouble(a[1], &d) && toDouble(a[2], &d2)) {
    m.setTemperatures(d, d2);
    return "ok\n";
  }
  if (c == "ambient" && a.size() == 2 && toDouble(a[1], &d)) {
    m.setAmbient(d);
    return "ok\n";
  }
  if (c == "status" && a.size() == 1) {
    // One snapshot feeds the whole report, so the model is asked once and not field by field.
    const MicroSnapshot s = m.snapshot();
    std::snprintf(buf, sizeof buf,
                  "status %X %X %02X %X | %s ant %d pads %d rx %d prot %d | word %08X | %u Hz (ctrl %u) | drive %.2f W"
                  " fwd %.1f W refl %.2f W swr %.2f | %.2f A diss %.1f W | board %.1f C sink %.1f C fan %d%%\n"
                  "loads: port 1 %s, port 2 %s, port 3 %s\n"
                  "commands %llu rejected %llu dropped %llu truncated %llu badcrc %llu restarts %llu refused %llu\n",
                  s.status[0], s.status[1], s.status[2], s.status[3], s.bypass ? "bypass" : "operate", s.antennaPort,
                  s.pads, s.rxAntenna ? 1 : 0, s.protectionMode ? 1 : 0, s.tuneWord, s.freqHz, s.ctrlFreqHz, s.driveW,
                  s.fwdW, s.reflW, s.swr, s.currentA, s.dissipationW, s.boardC, s.sinkC, s.fanPercent,
                  s.loads[0].c_str(), s.loads[1].c_str(), s.loads[2].c_str(),
                  static_cast<unsigned long long>(s.commands), static_cast<unsigned long long>(s.rejected),
                  static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.truncated),
                  static_cast<unsigned long long>(s.corrupted), static_cast<unsigned long long>(s.restarts),
                  static_cast<unsigned long long>(s.refused));
    return buf;
  }
  // The settings the controls change, as name=value words (the viewer fills
  // its fields from them).
  if (c == "state" && a.size() == 1) {
    const MicroSnapshot s = m.snapshot();
    // %.10g drops trailing zeros and keeps small settings readable: 5.0 is sent as 5 and 0.05 as
    // 0.05.
    std::snprintf(buf, sizeof buf,
                  "state drive=%.10g freq=%u ant1=%s ant2=%s ant3=%s board=%.1f sink=%.1f ambient=%.10g reject=%.10g"
                  " drop=%.10g trunc=%.10g badcrc=%.10g\n",
                  s.driveW, s.freqHz, s.loads[0].c_str(), s.loads[1].c_str(), s.loads[2].c_str(), s.boardC, s.sinkC,
                  s.ambientC, s.faults.reject, s.faults.drop, s.faults.truncate, s.faults.badChecksum);
    return buf;
  }
  return "error: unknown or malformed control line (try help)\n";
}

}  // namespace ampsim
