// The simulated CAT port of the maker's transceiver: command parsing and
// answers, unsolicited bursts, the pty thread and the USB device listing.
#include "sim/lib/zem_cat_model.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace trxsim {

// Plays the radio's side of a text protocol in which each message ends in ';'. The runner's thread
// reads the pty, checks the line settings, passes the bytes to the model and writes back what it
// answers. Control lines reach the same model and port from outside that thread, so the model
// guards its state with one mutex and the runner guards writing with another. The listing returned
// here is written to a file after the port opens and removed after it stops.
std::string zemUsbListing(bool withAudio) {
  std::string s = "Bus 001 Device 004: ID 1209:5a01 KAV ZEM transceiver\n";
  if (withAudio) s += "Bus 001 Device 005: ID 0d8c:01af C-Media Electronics, Inc. USB Audio Device\n";
  return s;
}

namespace {
// Tests the half-open range from..to and refuses an empty one. It does not check the string's
// length, so callers compare the size first.
bool allDigits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
}  // namespace

// Runs with the model's lock held by feed. Bare queries are matched before settings; a setting
// needs its exact length, so "FA00014070000;" (14 characters) tunes, while "FA14070000;" gets
// "?;". "RX;" and "TX;" are echoed without changing any state here.
std::string ZemCatModel::answerFor(const std::string& cmd) {
  char buf[64];
  const size_t n = cmd.size();  // includes the ";"
  if (cmd == "DT;") return identity_;
  if (cmd == "FA;") {
    std::snprintf(buf, sizeof buf, "FA%011u;", hz_);
    return buf;
  }
  if (cmd == "MD;") {
    std::snprintf(buf, sizeof buf, "MD%d;", mode_);
    return buf;
  }
  // Settings are echoed back as the radio confirms them.
  if (cmd.rfind("FA", 0) == 0 && n == 14 && allDigits(cmd, 2, 13)) {
    hz_ = static_cast<uint32_t>(std::strtoul(cmd.substr(2, 11).c_str(), nullptr, 10));
    return cmd;
  }
  if (cmd.rfind("MD", 0) == 0 && n == 4 && allDigits(cmd, 2, 3)) {
    mode_ = cmd[2] - '0';
    return cmd;
  }
  if (cmd == "RX;" || cmd == "TX;") return cmd;
  return "?;";
}

std::string ZemCatModel::feed(const std::string& bytes) {
  std::lock_guard<std::mutex> l(m_);
  std::string out;
  for (char c : bytes) {
    partial_ += c;
    // Text after such a drop counts as the start of a new command, up to the next ';'.
    if (partial_.size() > 64) partial_.clear();  // no command is that long
    if (c != ';') continue;
    commands_.push_back(partial_);
    // While silent, commands are still recorded but not carried out, so a frequency or mode
    // setting sent then has no effect.
    if (!silent_) out += answerFor(partial_);
    partial_.clear();
  }
  return out;
}

// The message kind follows a counter that lives on between calls, so a second burst continues the
// cycle where the last one ended.
std::string ZemCatModel::burst(int n) {
  std::lock_guard<std::mutex> l(m_);
  std::string out;
  char buf[64];
  for (int i = 0; i < n; i++) {
    switch (burstSeq_++ % 4) {
      case 0:
        std::snprintf(buf, sizeof buf, "FA%011u;", hz_);
        break;
      case 1:
        std::snprintf(buf, sizeof buf, "MD%d;", mode_);
        break;
      case 2:
        // The counter has already been advanced by the switch: a count of 2 is 3 here, giving 21
        // and "SM00021;". Values stay within 0..29.
        std::snprintf(buf, sizeof buf, "SM0%04d;", (burstSeq_ * 7) % 30);
        break;
      default:
        std::snprintf(buf, sizeof buf, "RX;");
        break;
    }
    out += buf;
  }
  return out;
}

// The text is sent back exactly as given, so it must bring its own ';'.
void ZemCatModel::setIdentity(const std::string& answer) {
  std::lock_guard<std::mutex> l(m_);
  identity_ = answer;
}
void ZemCatModel::setSilent(bool silent) {
  std::lock_guard<std::mutex> l(m_);
  silent_ = silent;
}
void ZemCatModel::setFrequency(uint32_t hz) {
  std::lock_guard<std::mutex> l(m_);
  hz_ = hz;
}
std::vector<std::string> ZemCatModel::commands() const {
  std::lock_guard<std::mutex> l(m_);
  return commands_;
}

// The thread starts last, so a failed listing only has to close the port. An empty usbList means
// no listing is written or removed.
bool ZemCatRunner::start(const std::string& linkPath, const std::string& usbList, bool withAudio, std::string* error) {
  if (!io_.open(linkPath, error)) return false;
  usbList_ = usbList;
  if (!usbList_.empty()) {
    std::ofstream f(usbList_, std::ios::trunc);
    f << zemUsbListing(withAudio);
    if (!f) {
      *error = "cannot write " + usbList_;
      io_.close();
      return false;
    }
  }
  io_.run([this] { loop(); });
  return true;
}

void ZemCatRunner::stop() {
  if (!io_.started()) return;
  io_.stop();
  if (!usbList_.empty()) std::remove(usbList_.c_str());
}

// Reads the settings the controller made on the slave side. A pty passes bytes at any speed, so a
// wrong baud rate or parity would go unnoticed without this check.
bool ZemCatRunner::lineOk() const {
  termios t{};
  if (tcgetattr(io_.slave(), &t) != 0) return false;
  return cfgetispeed(&t) == B115200 && cfgetospeed(&t) == B115200 && (t.c_cflag & CSIZE) == CS8 &&
         !(t.c_cflag & PARENB);
}

// The lock keeps answers from the thread and text from control lines from mixing. At most 50
// writes are tried with 2 ms after each one that sends nothing, about 100 ms of waiting; false can
// mean that part of the text went out.
bool ZemCatRunner::send(const std::string& bytes) {
  std::lock_guard<std::mutex> l(writeMutex_);
  if (io_.master() < 0) return false;
  size_t done = 0;
  for (int tries = 0; done < bytes.size() && tries < 50; tries++) {
    const ssize_t w = write(io_.master(), bytes.data() + done, bytes.size() - done);
    if (w > 0)
      done += static_cast<size_t>(w);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done == bytes.size();
}

void ZemCatRunner::loop() {
  char buf[256];
  while (io_.running()) {
    pollfd p{io_.master(), POLLIN, 0};
    // The 20 ms timeout lets the loop notice a stop request while the line is quiet.
    if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
    const ssize_t n = read(io_.master(), buf, sizeof buf);
    if (n <= 0) continue;
    if (!lineOk()) {
      // Bytes under wrong settings are counted and dropped before the model sees them, so they get
      // no answer, not even "?;".
      badLine_ += static_cast<uint64_t>(n);
      continue;
    }
    const std::string out = model_.feed(std::string(buf, static_cast<size_t>(n)));
    if (!out.empty()) send(out);
  }
}

std::string zemCatHelp() {
  return "cat burst N    transceiver CAT port: send N unsolicited messages in one burst\n"
         "cat send TEXT  transceiver CAT port: send TEXT as it is\n"
         "cat id TEXT    transceiver CAT port: answer to \"DT;\" (DT001; by default)\n"
         "cat silent     transceiver CAT port: stop answering\n"
         "cat answer     transceiver CAT port: answer again\n";
}

// The model makes the burst text and the runner writes it, so r and m must belong together.
// Everything after the second space is kept as it is, so "cat send FA; MD;" sends "FA; MD;" with
// its space.
std::string zemCatControl(ZemCatRunner& r, ZemCatModel& m, const std::string& line) {
  if (line.rfind("cat ", 0) != 0) return "error: not a CAT port line\n";
  const std::string rest = line.substr(4);
  const size_t sp = rest.find(' ');
  const std::string c = rest.substr(0, sp);
  const std::string arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
  if (c == "burst") {
    char* end = nullptr;
    const long n = std::strtol(arg.c_str(), &end, 10);
    if (arg.empty() || *end != '\0' || n < 1 || n > 100) return "error: burst 1..100\n";
    return r.send(m.burst(static_cast<int>(n))) ? "ok\n" : "error: port not writable\n";
  }
  if (c == "send" && !arg.empty()) return r.send(arg) ? "ok\n" : "error: port not writable\n";
  if (c == "id" && !arg.empty()) return m.setIdentity(arg), "ok\n";
  if (c == "silent" && arg.empty()) return m.setSilent(true), "ok\n";
  if (c == "answer" && arg.empty()) return m.setSilent(false), "ok\n";
  return "error: unknown or malformed control line (try help)\n";
}

}  // namespace trxsim
