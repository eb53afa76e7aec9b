// The Icom CI-V follower (IC-705, Xiegu G90 and radios that copy the
// protocol): the thread `CivSerial` polls the radio's operating frequency
// (command 0x03), takes its transceive broadcasts (command 0x00) and stores the
// frequency in catFreqHz, which the monitor loop follows as it does the
// FT-817's. Frames are FE FE <to> <from> <cmd> [data] FD.
#pragma once

#include <cstdint>

struct Works;

constexpr int MODE_WORK_CIV = 3;
constexpr uint8_t CIV_PREAMBLE = 0xFE;
constexpr uint8_t CIV_END = 0xFD;
constexpr uint8_t CIV_OK = 0xFB;
constexpr uint8_t CIV_NG = 0xFA;
constexpr uint8_t CIV_JAMMER = 0xFC;
constexpr uint8_t CIV_CMD_TRANSCEIVE_FREQ = 0x00;
constexpr uint8_t CIV_CMD_READ_FREQ = 0x03;
constexpr uint8_t CIV_CMD_SET_FREQ = 0x05;
constexpr int CIV_DATA_MAX = 24;

struct CivFrame {
  uint8_t to = 0;
  uint8_t from = 0;
  uint8_t cmd = 0;
  uint8_t data[CIV_DATA_MAX] = {};
  int len = 0;
};

// Assembles frames from the bytes of the bus, one byte at a time.
class CivReader {
 public:
  enum Event { NONE, FRAME, COLLISION, MALFORMED };
  Event feed(uint8_t b);
  const CivFrame& frame() const { return frame_; }
  void reset() { state_ = 0; }

 private:
  int state_ = 0;  // 0 outside, 1 one preamble byte, 2 in the header, 3 in the body
  int n_ = 0;
  uint8_t body_[3 + CIV_DATA_MAX] = {};
  CivFrame frame_;
};

// 4 or 5 BCD bytes, least significant first; false when a nibble is not a
// digit, the length is wrong or the value does not fit CAT_ROUTE_MAX_HZ.
bool CivBcdFreq(const uint8_t* d, int n, int32_t* hz);
// The 5-byte form of hz (0 to 999999999).
void CivBcdEncode(int32_t hz, uint8_t out[5]);

enum CivAnswer {
  CIV_ANSWER_OTHER,      // not for us, or nothing the follower uses
  CIV_ANSWER_ECHO,       // our own frame, read back from a one-wire bus
  CIV_ANSWER_FREQ,       // the answer to a frequency read
  CIV_ANSWER_BROADCAST,  // a transceive broadcast of the frequency
  CIV_ANSWER_OK,
  CIV_ANSWER_NG,
  CIV_ANSWER_COLLISION,
};
// What one frame means to a controller at ctrl talking to the radio at radio;
// *hz is set for FREQ and BROADCAST.
CivAnswer CivDecodeAnswer(const CivFrame& f, uint8_t radio, uint8_t ctrl, int32_t* hz);

// Thread entry, started by StartThreadCATserial when the bank's interface is
// CI-V.
void CivSerial(Works* works);

// For the CAT hub: the frequency the route follows (catFreqHz), or -1 when
// the bank's interface is not CI-V.
int32_t CivReadFrequency(Works* works);
// For the CAT hub: asks the route's thread to set the radio's frequency
// (command 0x05, between two polls; the newest request wins). False when the
// interface is not CI-V or hz is outside 1 to 999999999.
bool CivRequestFrequency(Works* works, int32_t hz);
