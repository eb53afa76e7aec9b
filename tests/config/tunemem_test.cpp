// Tuner word coding, frequency slots, nearest-slot recall and the tune files.
#include "config/tunemem.h"

#include <gtest/gtest.h>

#include "sandbox_fixture.h"
#include "state/queue.h"

namespace {
// Builds a mask from bit numbers, so {1, 3} gives 0xA. A number must lie in 0 to 31 for the shift
// to be defined.
uint32_t bits(std::initializer_list<int> list) {
  uint32_t m = 0;
  for (int b : list) m |= 1u << b;
  return m;
}
}  // namespace

TEST(TuneWord, FullCodesSetTheirBitsOnly) {
  TestWorks w;
  w->tuneVal = 0;
  SetC(w.w, 511);
  EXPECT_EQ(w->tuneVal.load(), bits({2, 4, 6, 8, 10, 12, 14, 15, 20}));
  w->tuneVal = 0;
  SetI(w.w, 511);
  EXPECT_EQ(w->tuneVal.load(), bits({1, 3, 5, 7, 9, 11, 13, 19, 21}));
  // Clearing leaves the other code and the network bits alone.
  w->tuneVal = 0xFFFFFFFFu;
  // Clearing covers one bit more than code 511 sets: bit 22 here, bit 17 for SetI below.
  SetC(w.w, 0);
  EXPECT_EQ(w->tuneVal.load(), ~bits({2, 4, 6, 8, 10, 12, 14, 15, 20, 22}));
  w->tuneVal = 0xFFFFFFFFu;
  SetI(w.w, 0);
  EXPECT_EQ(w->tuneVal.load(), ~bits({1, 3, 5, 7, 9, 11, 13, 17, 19, 21}));
}

TEST(TuneWord, EveryCodeRoundTrips) {
  for (int c = 0; c < 512; c++) {
    // L is the nine-bit complement of C, so a word bit shared by both codes would spoil one of the
    // decodes.
    uint32_t word = TuneWordSetL(TuneWordSetC(0, c), 511 - c);
    ASSERT_EQ(DecodeCapacitaFromTuneval(word), c);
    ASSERT_EQ(DecodeInduttanzaFromTuneval(word), 511 - c);
  }
  // Single bits land where the table puts them.
  EXPECT_EQ(TuneWordSetC(0, 1), bits({15}));
  EXPECT_EQ(TuneWordSetC(0, 1 << 7), bits({8}));
  EXPECT_EQ(TuneWordSetL(0, 1 << 4), bits({13}));
  EXPECT_EQ(TuneWordSetL(0, 1 << 7), bits({19}));
}

TEST(TuneWord, ModesAndDecoding) {
  struct Case {
    int mode;
    uint32_t netBit;
    byte bypass;
  } cases[] = {{1, 1u << 23, 0}, {2, 1u << 18, 0}, {0, 1u << 16, 1}, {3, 1u << 16, 1}};
  for (const auto& c : cases) {
    TestWorks w;
    // All network bits plus bit 1, an L bit: SetMode must leave one network bit and keep the L
    // code. Types 0 and 3 share bit 16, so a word set with 0 decodes as 3.
    w->tuneVal = TUNE_NET_BITS | 0x2;
    SetMode(w.w, c.mode);
    EXPECT_EQ(w->tuneVal.load(), c.netBit | 0x2) << c.mode;
    EXPECT_EQ(w->atuBypass.load(), c.bypass) << c.mode;
    EXPECT_EQ(w->tuneMode.load(), c.mode);
  }
  TestWorks w;
  w->tuneVal = 0x5;
  SetMode(w.w, 7);  // unknown type: only tuneMode changes
  EXPECT_EQ(w->tuneVal.load(), 0x5u);
  EXPECT_EQ(w->tuneMode.load(), 7);

  EXPECT_EQ(DecodeModoFromTuneval(1u << 23), 1);
  EXPECT_EQ(DecodeModoFromTuneval(1u << 18), 2);
  EXPECT_EQ(DecodeModoFromTuneval(1u << 16), 3);
  EXPECT_EQ(DecodeModoFromTuneval(0), 0);
}

TEST(TuneWord, TwoNetworkBitsDecodeAsNoneAndReadTneParBypasses) {
  LogCapture log;
  TestWorks w;
  // Code 300 sets C bits too, yet 0x810000 is bits 16 and 23 alone, as the log line shows the
  // masked word.
  w->tuneVal = (1u << 16) | (1u << 23) | TuneWordSetC(0, 300);
  EXPECT_EQ(DecodeModoFromTuneval(w->tuneVal.load()), 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "DecodeModoFromTuneval -> tune: 0x810000 \n"));
  ReadTnePar(w.w);
  EXPECT_EQ(w->tuneVal.load() & TUNE_NET_BITS, 1u << 16);
  EXPECT_EQ(w->tuneMode.load(), 3);
  EXPECT_EQ(w->tuneC.load(), 300);
  EXPECT_EQ(w->atuBypass.load(), 1);
}

TEST(TuneSlots, SlotsOfFrequencies) {
  // Slots round to the nearest with halves going up: 7002499 gives 2100, 7002500 gives 2101. A
  // negative frequency ends in slot 0.
  struct Case {
    int32_t f;
    int slot;
  } cases[] = {{0, 0},           {14070000, 3117}, {1999999, 1000}, {7002499, 2100}, {7002500, 2101},
               {54000000, 4649}, {60000000, 4770}, {1800000, 900},  {-5, 0},         {53999999, 4649}};
  for (const auto& c : cases) EXPECT_EQ(AtuIdxSearch(c.f), c.slot) << c.f;

  AtuSegment seg;
  AtuIdxSearch(14070000, &seg);
  // 35 slots over 350 kHz make 10 kHz each, so 14070000 lies 7 past 3110.
  EXPECT_EQ(seg.firstSlot, 3110);
  EXPECT_EQ(seg.nextFirstSlot, 3145);
  EXPECT_EQ(seg.fStart, 14000000);
  EXPECT_EQ(seg.fEnd, 14350000);
  AtuIdxSearch(60000000, &seg);
  // Slot 4770 lies past this segment's end, so a slot above 54 MHz is not bounded by
  // nextFirstSlot.
  EXPECT_EQ(seg.firstSlot, 4569);
  EXPECT_EQ(seg.nextFirstSlot, 4649);
}

TEST(TuneSlots, FrequencyOfSlots) {
  EXPECT_EQ(AtuFreqfromIdx(3117), 14070000);
  EXPECT_EQ(AtuFreqfromIdx(1000), 2000000);  // a boundary counts in the lower segment
  EXPECT_EQ(AtuFreqfromIdx(4649), 54000000);
  EXPECT_EQ(AtuFreqfromIdx(0), 0);
  EXPECT_EQ(AtuFreqfromIdx(4770), 60000000);
  // Every slot of the table maps back to itself.
  for (int s = 0; s <= TUNE_SLOT_LAST; s++) ASSERT_EQ(AtuIdxSearch(AtuFreqfromIdx(s)), s) << s;
}
