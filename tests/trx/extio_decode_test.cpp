// The ext-IO frame pieces without a port: length characters, the parameter
// payload with its marker tests and the off-setting rule, the local spectrum
// line and the rotation of the forwarded line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sandbox_fixture.h"
#include "state/works.h"
#include "trx/extio.h"

namespace {
// A parameter payload with every marker set and neutral values: VFO A shown
// and targeted, 14.074 MHz, receive, mode 1, pitch 600, shift 0.
std::vector<uint8_t> basePayload() {
  std::vector<uint8_t> p = {
      0x00,  // 0: VFO A, frequency of A
      // 1..8: 0x00D6C3A4 = 14074788
      // clang-format off
      '0', '0', '=', '6', '<', '3', ':', '4',
      // clang-format on
      0x81,  // 9: marker, receive, mode 1
      0x41,  // 10: volume selector 0, switches on
      0x43,  // 11: squelch 3
      0x80 | (2 << 3) | 1,
      0x43,  // 12, 13
      0x35,
      0x32,  // 14 nr 5, 15 nb 2
      0x64, 0x69, 0x32,
      0x66,                               // 16..19
      0x40 | 0x10 | 0x08 | (2 << 1) | 1,  // 20: att, lp, an 2
      211 + 4,                            // 21
      40,                                 // 22: volume 40
      '2', '5',
      '8',  // 23..25: pitch 0x258 = 600
      '0', '0', '0', '0',
      '0',  // 26..30: shift 0
  };
  return p;
}

SerParams decode(const std::vector<uint8_t>& p, SerParams start = SerParams{}) {
  decodeParameters(&start, static_cast<int>(p.size()), p.data());
  return start;
}
}  // namespace

TEST(ExtIoDecode, LengthCharacters) {
  struct Case {
    const char* chars;
    int want;
  } cases[] = {
      {"0100", 16},     // least significant first
      {"?;00", 191},    // 0xBF
      {"0000", 0},      //
      {"????", 65535},  // above the buffer: the caller cuts it
      {"-001", -1},     // a sign is no digit: a negative length would read past every buffer
      {"0A00", -1},     // letters are not the transceiver's digits
      {"@000", -1},     // one past "?"
      {"/000", -1},     // one below "0"
  };
  for (const auto& c : cases) {
    uint8_t b[4];
    std::memcpy(b, c.chars, 4);
    EXPECT_EQ(decodeExtIoLength(b), c.want) << c.chars;
  }
}

TEST(ExtIoDecode, BasePayloadFields) {
  const SerParams p = decode(basePayload());
  EXPECT_EQ(p.freqA, 14074788);
  EXPECT_EQ(p.freqShown, 14074788);
  EXPECT_EQ(p.freqHz, 14074788u);
  EXPECT_EQ(p.txOn, 0);
  EXPECT_EQ(p.modeA, 1);
  EXPECT_EQ(p.modeShown, 1);
  EXPECT_EQ(p.squelch, 3);
  EXPECT_EQ(p.rxAnt, 0);
  EXPECT_EQ(p.p12mid, 2);
  EXPECT_EQ(p.p12low, 1);
  EXPECT_EQ(p.p12sum, 3);  // bit 2 clear: bits 3-6 + 1
  EXPECT_EQ(p.p13low, 3);
  EXPECT_EQ(p.nr, 5);
  EXPECT_EQ(p.nb, 2);
  EXPECT_EQ(p.p16, 5);
  EXPECT_EQ(p.p17, 10);
  EXPECT_EQ(p.p18, 3);
  EXPECT_EQ(p.p19hi, 2);
  EXPECT_EQ(p.p19lo, 3);
  EXPECT_EQ(p.att, 1);
  EXPECT_EQ(p.lp, 1);
  EXPECT_EQ(p.an, 2);
  EXPECT_EQ(p.p20bit0, 1);
  EXPECT_EQ(p.p21, 4);
  EXPECT_EQ(p.volume, 40);
  EXPECT_EQ(p.pitch, 600);
  EXPECT_EQ(p.shift, 0);
  EXPECT_EQ(p.p10bit3, 1);  // a clear bit reads 1
  EXPECT_EQ(p.p10bit0, 1);
}

// Each case changes the base payload (applied after a first frame of the base
// payload, so that "previous value" rules have something to keep).
TEST(ExtIoDecode, FieldGroupCases) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint8_t>> bytes;
    size_t length;  // 0: whole payload
    bool (*check)(const SerParams&);
  } cases[] = {
      {"VFO B target, A shown: stored in B, A shown",
       {{0, 0x10}, {3, '6'}, {4, '0'}, {5, '0'}, {6, '0'}, {7, '0'}, {8, '0'}},
       0,
       [](const SerParams& p) {
         return p.freqB == 0x00600000 && p.freqA == 14074788 && p.freqShown == 14074788 && p.freqHz == 14074788u;
       }},
      {"VFO B shown and targeted",
       {{0, 0x30}},
       0,
       [](const SerParams& p) { return p.freqB == 14074788 && p.freqShown == 14074788 && p.modeShown == 1; }},
      {"memory target wins over VFO B",
       {{0, 0x31}},
       0,
       [](const SerParams& p) { return p.freqMem == 14074788 && p.freqShown == 14074788 && p.freqB == 0; }},
      {"byte 9 0xC4: transmit, mode 4",
       {{9, 0xC4}},
       0,
       [](const SerParams& p) { return p.txOn == 1 && p.modeIn == 4 && p.modeA == 4 && p.modeShown == 4; }},
      {"byte 9 without its marker changes nothing",
       {{9, 0x44}},
       0,
       [](const SerParams& p) { return p.txOn == 0 && p.modeA == 1; }},
      {"byte 11 0x60: receive antenna, squelch off keeps 3 negated",
       {{11, 0x60}},
       0,
       [](const SerParams& p) { return p.rxAnt == 1 && p.squelch == -3; }},
      {"byte 11 with the wrong marker changes nothing",
       {{11, 0xE0}},
       0,
       [](const SerParams& p) { return p.rxAnt == 0 && p.squelch == 3; }},
      {"nr off keeps its value negated", {{14, 0x30}}, 0, [](const SerParams& p) { return p.nr == -5; }},
      {"nr with the wrong high nibble is skipped", {{14, 0x40}}, 0, [](const SerParams& p) { return p.nr == 5; }},
      {"volume selector 1: the aux volume",
       {{10, 0x51}, {22, 0}},
       0,
       [](const SerParams& p) { return p.volSel == 1 && p.volumeAux == 50 && p.volume == 40; }},
      {"volume selector 2: side volume default",
       {{10, 0x61}, {22, 0}},
       0,
       [](const SerParams& p) { return p.volumeSide == 5; }},
      {"byte 10 bit 0 clear reads -1", {{10, 0x40}}, 0, [](const SerParams& p) { return p.p10bit0 == -1; }},
      {"p12sum with bit 2 set: byte 13 low nibble + 5",
       {{12, 0x80 | 0x04}},
       0,
       [](const SerParams& p) { return p.p12sum == 8 && p.p12bit2 == 1; }},
      {"shift ????8 is -8",
       {{26, '?'}, {27, '?'}, {28, '?'}, {29, '?'}, {30, '8'}},
       0,
       [](const SerParams& p) { return p.shift == -8; }},
      {"shift 00100 is 256", {{28, '1'}}, 0, [](const SerParams& p) { return p.shift == 256; }},
      {"shift 80000 is the most negative", {{26, '8'}}, 0, [](const SerParams& p) { return p.shift == -524288; }},
      {"a payload of 9 bytes decodes no mode",
       {{9, 0xC4}},
       9,
       [](const SerParams& p) { return p.freqA == 14074788 && p.txOn == 0 && p.modeA == 1; }},
      {"a payload of 30 bytes leaves the shift", {{28, '1'}}, 30, [](const SerParams& p) { return p.shift == 0; }},
  };
  const SerParams first = decode(basePayload());
  for (const auto& c : cases) {
    std::vector<uint8_t> p = basePayload();
    for (auto [pos, v] : c.bytes) p[static_cast<size_t>(pos)] = v;
    if (c.length) p.resize(c.length);
    SerParams s = first;
    decodeParameters(&s, static_cast<int>(p.size()), p.data());
    EXPECT_TRUE(c.check(s)) << c.what;
  }
}

// The off-setting rule on a fresh record (never set: the default) and after
// values (kept negated, stays negated when off again).
TEST(ExtIoDecode, OffSettingRule) {
  std::vector<uint8_t> p = basePayload();
  p[11] = 0x40;  // squelch off, never set
  p[14] = 0x30;  // nr off, never set
  p[20] = 0x40;  // att, lp, an off, never set
  p[22] = 0;     // volume off, never set
  SerParams s = decode(p);
  EXPECT_EQ(s.squelch, -1);
  EXPECT_EQ(s.nr, -1);
  EXPECT_EQ(s.att, -1);
  EXPECT_EQ(s.lp, -1);
  EXPECT_EQ(s.an, -1);
  EXPECT_EQ(s.volume, 50);
  EXPECT_EQ(s.p20bit0, -1);
  p[14] = 0x37;
  decodeParameters(&s, static_cast<int>(p.size()), p.data());
  EXPECT_EQ(s.nr, 7);
  p[14] = 0x30;
  decodeParameters(&s, static_cast<int>(p.size()), p.data());
  EXPECT_EQ(s.nr, -7);
  decodeParameters(&s, static_cast<int>(p.size()), p.data());
  EXPECT_EQ(s.nr, -7);
}

TEST(ExtIoDecode, FrequencyHistory) {
  SerParams s = decode(basePayload());
  std::vector<uint8_t> p = basePayload();
  p[3] = '6';  // 0x006...: another frequency
  decodeParameters(&s, static_cast<int>(p.size()), p.data());
  EXPECT_EQ(s.freqPrev, 14074788);
  EXPECT_EQ(s.freqCopy, s.freqShown);
  EXPECT_NE(s.freqShown, 14074788);
}

TEST(ExtIoSpectrum, StoredLineIsBytesFrom85MinusOffset) {
  TestWorks w;
  std::vector<uint8_t> p(1194);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i);
  storeFFT(w.w, static_cast<int>(p.size()), p.data());
  EXPECT_FLOAT_EQ(w->serSpectrum[0], 85 - 192.0f);
  EXPECT_FLOAT_EQ(w->serSpectrum[853], static_cast<float>((85 + 853) & 0xFF) - 192.0f);

  // A short payload stores only what arrived; the rest of the line stays.
  std::vector<uint8_t> s(100, 200);
  storeFFT(w.w, static_cast<int>(s.size()), s.data());
  EXPECT_FLOAT_EQ(w->serSpectrum[14], 8.0f);
  EXPECT_FLOAT_EQ(w->serSpectrum[15], static_cast<float>(85 + 15) - 192.0f);
  // Nothing beyond byte 85: nothing stored.
  std::vector<uint8_t> tiny(85, 255);
  storeFFT(w.w, 85, tiny.data());
  EXPECT_FLOAT_EQ(w->serSpectrum[0], 8.0f);
}

TEST(ExtIoSpectrum, RotationStartStaysInRange) {
  struct Case {
    int mode, pitch, shift, want;
  } cases[] = {
      {1, 600, 0, 85},       // no offset: bin 85
      {4, 600, 0, 81},       // 85 - 3.2
      {6, 600, 0, 88},       // 85 + 3.2
      {1, 0, 3001, 101},     // 85 + 16.004
      {1, 0, -15938, 0},     // x = 0.0 (just)
      {1, 0, -16126, 0},     // x = -0.99996: truncated to 0
      {1, 0, -16314, 1022},  // x = -2.003 -> -2 + 1024
      {1, 0, -524288, 361},  // x = -2711.0: plain "+1024" would leave -1687
      {1, 0, 524287, 833},   // x = 2881.0: beyond 1024 wraps too
  };
  for (const auto& c : cases) {
    SerParams p;
    p.modeShown = c.mode;
    p.pitch = c.pitch;
    p.shift = c.shift;
    EXPECT_EQ(spectrumRotation(p), c.want) << c.mode << " " << c.pitch << " " << c.shift;
  }
  for (int shift = -524288; shift <= 524287; shift += 997) {
    SerParams p;
    p.shift = shift;
    const int k = spectrumRotation(p);
    ASSERT_TRUE(k >= 0 && k < 1024) << shift << " -> " << k;
  }
}

TEST(ExtIoSpectrum, RotatedLineReadsOnlyThePayload) {
  std::vector<uint8_t> p(1194);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 7);
  uint8_t out[1024];
  ASSERT_EQ(rotateSpectrum(p.data(), 1194, 85, out), 1024);
  EXPECT_EQ(out[0], p[85]);
  EXPECT_EQ(out[1023 - 85], p[1023]);
  EXPECT_EQ(out[1024 - 85], p[0]);  // wraps within the first 1024 bytes

  // Shorter than the rotation: what is missing is zero, the length is L - 170.
  std::vector<uint8_t> s(300, 9);
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(rotateSpectrum(s.data(), 300, 200, out), 130);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[99], 9);
  EXPECT_EQ(out[100], 0);     // input byte 300: not in the payload
  EXPECT_EQ(out[130], 0xEE);  // nothing written past the forwarded length

  EXPECT_EQ(rotateSpectrum(s.data(), 170, 0, out), 0);
  EXPECT_EQ(rotateSpectrum(s.data(), 100, 0, out), 0);  // "negative length": nothing
}
