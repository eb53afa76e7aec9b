// The CI-V follower: frame assembly and decoding, and the CivSerial thread's
// poll / answer / time-out cycle.
#include "trx/civ.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "config/radios.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "state/works.h"
#include "trx/cat_route.h"

namespace {
// 0: no set request waiting.
std::atomic<int32_t> gSetHz{0};
// Counts unsuccessful cycles. With a silent radio the third one ends after about 6.5 s: three
// waits of 1.5 s and two pauses of 1 s.
constexpr int kSetTries = 3;
}  // namespace

// State 2 lasts from the second preamble byte to the end byte, with n_ counting what is stored. FE
// FE E0 94 03 FD leaves three body bytes and yields FRAME with len 0. The frame stays valid until
// the next one completes.
CivReader::Event CivReader::feed(uint8_t b) {
  switch (state_) {
    case 0:
      if (b == CIV_PREAMBLE) state_ = 1;
      // The jammer code outside a frame: someone talked over the bus.
      return b == CIV_JAMMER ? COLLISION : NONE;
    case 1:
      state_ = b == CIV_PREAMBLE ? 2 : 0;
      n_ = 0;
      return state_ == 2 ? NONE : MALFORMED;
    default:
      break;
  }
  // Checked before anything is stored, so the jammer code never ends up inside a body.
  if (b == CIV_JAMMER) {
    state_ = 0;
    return COLLISION;
  }
  if (b == CIV_PREAMBLE) {
    // More preamble, or a frame broken off and a new one starting.
    if (n_ == 0) return NONE;
    // This byte already counts as the first preamble byte of the next frame, so one more is enough
    // to start it.
    state_ = 1;
    return MALFORMED;
  }
  if (b == CIV_END) {
    state_ = 0;
    if (n_ < 3) return MALFORMED;
    frame_.to = body_[0];
    frame_.from = body_[1];
    frame_.cmd = body_[2];
    frame_.len = n_ - 3;
    for (int i = 0; i < frame_.len; i++) frame_.data[i] = body_[3 + i];
    return FRAME;
  }
  // The body holds 27 bytes, which bounds len to CIV_DATA_MAX. A 28th drops the frame, and what
  // follows is skipped until a new preamble.
  if (n_ >= static_cast<int>(sizeof body_)) {
    state_ = 0;
    return MALFORMED;
  }
  body_[n_++] = b;
  return NONE;
}

// Goes from the last byte, the most significant, to the first: 00 40 07 14 00 builds 0, 14, 1407,
// 140740, 14074000. *hz is untouched on failure.
bool CivBcdFreq(const uint8_t* d, int n, int32_t* hz) {
  if (n != 4 && n != 5) return false;
  // Five bytes can hold 9999999999, which overflows 32 bits, so the limit is checked on the wide
  // value.
  int64_t v = 0;
  for (int i = n - 1; i >= 0; i--) {
    const int hi = d[i] >> 4;
    const int lo = d[i] & 0x0F;
    if (hi > 9 || lo > 9) return false;
    v = v * 100 + hi * 10 + lo;
  }
  if (v > CAT_ROUTE_MAX_HZ) return false;
  *hz = static_cast<int32_t>(v);
  return true;
}

void CivBcdEncode(int32_t hz, uint8_t out[5]) {
  uint32_t v = hz < 0 ? 0u : static_cast<uint32_t>(hz);
  // Takes two decimal digits per round from the low end: 14074000 gives 00 40 07 14 00. A negative
  // hz is sent as 0.
  for (int i = 0; i < 5; i++) {
    const uint32_t pair = v % 100;
    v /= 100;
    out[i] = static_cast<uint8_t>(((pair / 10) << 4) | (pair % 10));
  }
}

CivAnswer CivDecodeAnswer(const CivFrame& f, uint8_t radio, uint8_t ctrl, int32_t* hz) {
  // A one-wire bus returns the controller's own frames, so the sender is checked before the
  // command is looked at.
  if (f.from == ctrl) return CIV_ANSWER_ECHO;
  if (f.from != radio || (f.to != ctrl && f.to != 0x00)) return CIV_ANSWER_OTHER;
  switch (f.cmd) {
    case CIV_CMD_TRANSCEIVE_FREQ:
    case CIV_CMD_READ_FREQ:
      if (!CivBcdFreq(f.data, f.len, hz)) return CIV_ANSWER_OTHER;
      // Only a read answer addressed to the controller counts as FREQ. The same command sent to
      // address 0x00 is a broadcast, which updates the frequency but does not end the wait in
      // CivSerial.
      return f.cmd == CIV_CMD_READ_FREQ && f.to == ctrl ? CIV_ANSWER_FREQ : CIV_ANSWER_BROADCAST;
    case CIV_OK:
      return f.len == 0 && f.to == ctrl ? CIV_ANSWER_OK : CIV_ANSWER_OTHER;
    case CIV_NG:
      return f.len == 0 && f.to == ctrl ? CIV_ANSWER_NG : CIV_ANSWER_OTHER;
    case CIV_JAMMER:
      return CIV_ANSWER_COLLISION;
    default:
      return CIV_ANSWER_OTHER;
  }
}

int32_t CivReadFrequency(Works* w) { return w->modeWorkIdx.load() == MODE_WORK_CIV ? w->catFreqHz.load() : -1; }

// True means the request is queued, not that the radio took it. Zero is refused because gSetHz
// uses it for "nothing waiting".
bool CivRequestFrequency(Works* w, int32_t hz) {
  if (w->modeWorkIdx.load() != MODE_WORK_CIV || hz < 1 || hz > CAT_ROUTE_MAX_HZ) return false;
  gSetHz = hz;
  return true;
}

void CivSerial(Works* w) {
  const RadioSettings rs = LoadRadioSettings();
  CatRouteLink link(w, MODE_WORK_CIV, rs.civPort.empty() ? setupText(w->setup->catSerialPort) : rs.civPort, rs.civBaud);
  if (!link.open()) return;
  logInfo("CI-V: radio 0x%02X, controller 0x%02X", rs.civAddr, rs.civCtrlAddr);
  CivReader reader;
  int setTries = 0;
  while (link.enabled()) {
    // A set request goes out between two polls; the poll after it reads the
    // result back.
    const int32_t setHz = gSetHz.load();
    const uint8_t cmd = setHz != 0 ? CIV_CMD_SET_FREQ : CIV_CMD_READ_FREQ;
    // Sized for the longest frame: two preamble bytes, two addresses, the command, five BCD bytes
    // and the end byte make 11. A read uses 6.
    uint8_t frame[11] = {CIV_PREAMBLE, CIV_PREAMBLE, rs.civAddr, rs.civCtrlAddr, cmd};
    int len = 5;
    if (cmd == CIV_CMD_SET_FREQ) {
      CivBcdEncode(setHz, frame + len);
      len += 5;
    }
    frame[len++] = CIV_END;
    // Drops a frame left half assembled by the previous cycle, whose bytes would otherwise mix
    // with the new answer.
    reader.reset();
    // The port has been reopened or the route is off. The request is still in gSetHz, so it goes
    // out again without costing a try.
    if (!link.write(frame, len)) continue;
    // Fixed once per cycle: echoes and broadcasts on a busy bus do not extend the wait.
    const int64_t deadline = monoMs() + CAT_ROUTE_ANSWER_MS;
    // 1 answered, 0 waiting, -1 NG or collision: poll again as after a time-out.
    int result = 0;
    while (result == 0 && link.enabled() && monoMs() < deadline) {
      uint8_t buf[64];
      const int n = link.read(buf, sizeof buf, 10);
      if (n < 0) break;
      for (int i = 0; i < n && result == 0; i++) {
        const CivReader::Event e = reader.feed(buf[i]);
        if (e == CivReader::COLLISION) result = -1;
        if (e != CivReader::FRAME) continue;
        int32_t hz = 0;
        switch (CivDecodeAnswer(reader.frame(), rs.civAddr, rs.civCtrlAddr, &hz)) {
          case CIV_ANSWER_FREQ:
            w->catFreqHz = hz;
            // During a set, a late read answer still updates the frequency, but only OK or NG
            // settles the request.
            if (cmd == CIV_CMD_READ_FREQ) result = 1;
            break;
          case CIV_ANSWER_BROADCAST:
            w->catFreqHz = hz;
            break;
          case CIV_ANSWER_OK:
            if (cmd == CIV_CMD_SET_FREQ) {
              int32_t expect = setHz;
              // Clears the request only if it is unchanged. If 7074000 arrives while 14074000 is
              // being sent, it stays and goes out next.
              gSetHz.compare_exchange_strong(expect, 0);
              setTries = 0;
              result = 1;
            }
            break;
          case CIV_ANSWER_NG:
          case CIV_ANSWER_COLLISION:
            result = -1;
            break;
          default:
            break;
        }
      }
    }
    if (!link.enabled()) break;
    if (result == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(CAT_ROUTE_POLL_GAP_MS));
      continue;
    }
    if (cmd == CIV_CMD_SET_FREQ && ++setTries >= kSetTries) {
      // A radio that refuses the frequency (out of its range) would
      // otherwise be asked for ever.
      logErr("CI-V: set frequency %d Hz not accepted, dropped", setHz);
      int32_t expect = setHz;
      // As on success, a newer request survives the drop.
      gSetHz.compare_exchange_strong(expect, 0);
      setTries = 0;
    }
    if (result < 0)
      diag("CI-V: NG or collision, polled again\n");
    else
      diag("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CI-V!!!!\n");
    link.pause(CAT_ROUTE_PAUSE_MS);
  }
  // Harmless after a failed reopen, when catSerFD is already -1.
  link.close();
}
