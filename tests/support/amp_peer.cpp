// Scripted amplifier peer on a pseudo-terminal (see amp_peer.h).
#include "amp_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace {
// CRC-8/MAXIM (Dallas 1-Wire) written out bit by bit, independent of the
// controller's table: reflected polynomial 0x8C, initial value 0, no final XOR.
unsigned peerCrc8(const std::string& text) {
  // Only the low bit decides whether 0x8C is folded in, and it is tested before the shift drops
  // it. For the single byte 0x01 the eight rounds give 8C, 46, 23, 9D, C2, 61, BC and finally 5E.
  unsigned crc = 0;
  for (unsigned char b : text) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
  }
  return crc & 0xFF;
}
}  // namespace

std::string ampReplyFrame(const std::string& text) {
  // Two hex digits and the terminating zero. The sum covers all of text, its closing ';' included.
  char chk[3];
  std::snprintf(chk, sizeof chk, "%02X", peerCrc8(text));
  return std::string(chk) + text;
}

std::string stReply(int s0, int s1, int in, int fwd, int refl, int cur, int t1, int t2, int s2, int s3, int peak) {
  char b[64];
  // The low nibble of s2 goes out before the high one, so 0x12 is sent as "21". The %04d widths
  // are minimums: a value above 9999 takes a fifth digit and shifts every field after it.
  std::snprintf(b, sizeof b, "ST%X%X%04d%04d%04d%04d%04d%04d%X%X%X0", s0, s1, in, fwd, refl, cur, t1, t2, s2 & 0xF,
                (s2 >> 4) & 0xF, s3);
  std::string s = b;
  // A negative peak leaves the field out altogether, which gives the shorter form of the reply; 0
  // is sent as "0000".
  if (peak >= 0) {
    std::snprintf(b, sizeof b, "%04d", peak);
    s += b;
  }
  return s + ";";
}

AmpPeer::AmpPeer() {
  int slave = -1;
  char name[128] = {};
  if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  struct termios t {};
  tcgetattr(master_, &t);
  cfmakeraw(&t);
  tcsetattr(master_, TCSANOW, &t);
  // Keep the slave open until the controller has its own descriptor, so that
  // the master never sees a hang-up in between; we close ours right away as
  // the controller reopens by path.
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  close(slave);
  // pump() reads until read() returns nothing more, so a blocking master would hang it once the
  // input is drained.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  slave_ = name;
}

AmpPeer::~AmpPeer() {
  // The thread polls and reads master_, so it has to be joined before the descriptor is closed.
  stopThread();
  closeMaster();
}

void AmpPeer::closeMaster() {
  if (master_ >= 0) close(master_);
  // The -1 makes a second call do nothing, as when a test hangs up early and the destructor comes
  // here again.
  master_ = -1;
}

int AmpPeer::openSlave() const {
  int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct termios t {};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

void AmpPeer::setResponder(Responder r) {
  std::lock_guard<std::mutex> l(m_);
  responder_ = std::move(r);
}

void AmpPeer::writeRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }
}

void AmpPeer::pump() {
  char buf[256];
  for (;;) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    partial_.append(buf, static_cast<size_t>(n));
  }
  size_t semi;
  // One read may bring several commands or only part of one; what follows the last ';' stays in
  // partial_ for the next call.
  while ((semi = partial_.find(';')) != std::string::npos) {
    std::string frame = partial_.substr(0, semi + 1);
    partial_.erase(0, semi + 1);
    // The first two characters are the checksum. A lone ";" is too short to hold one and is
    // recorded as it stands.
    std::string text = frame.size() >= 2 ? frame.substr(2) : frame;
    char chk[3];
    // Commands carry lower-case digits while replies carry upper-case ones, so a command with the
    // right sum in capitals still counts as bad.
    std::snprintf(chk, sizeof chk, "%02x", peerCrc8(text));
    Responder r;
    {
      std::lock_guard<std::mutex> l(m_);
      if (frame.compare(0, 2, chk) != 0) bad_++;
      cmds_.push_back(text);
      // The responder is copied under the lock but called after its release, so it may itself call
      // commands() or setResponder() without a deadlock. A frame with a bad checksum is counted,
      // yet still recorded and answered.
      r = responder_;
    }
    std::string reply = r ? r(text) : std::string();
    if (!reply.empty()) writeRaw(ampReplyFrame(reply));
  }
}

void AmpPeer::startThread() {
  run_ = true;
  th_ = std::thread([this] {
    while (run_.load()) {
      pollfd p{master_, POLLIN, 0};
      // The 5 ms limit lets the loop look at run_ again on a quiet line, which keeps the join in
      // stopThread() short.
      poll(&p, 1, 5);
      pump();
    }
  });
}

void AmpPeer::stopThread() {
  run_ = false;
  if (th_.joinable()) th_.join();
}

std::vector<std::string> AmpPeer::commands() const {
  std::lock_guard<std::mutex> l(m_);
  return cmds_;
}

int AmpPeer::badChecksums() const {
  std::lock_guard<std::mutex> l(m_);
  return bad_;
}
