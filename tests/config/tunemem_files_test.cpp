// Tune tables: nearest-slot recall, the tune files and their bad lines, and the
// link states that change the tuner word under the tune-value lock.
#include <gtest/gtest.h>

#include <thread>

#include "config/tunemem.h"
#include "sandbox_fixture.h"

namespace {
TuneEntry entry(int mode, int l, int c) {
  TuneEntry e;
  e.valid = 1;
  e.mode = static_cast<byte>(mode);
  e.L = static_cast<int16_t>(l);
  e.C = static_cast<int16_t>(c);
  return e;
}
}  // namespace

TEST(TuneTables, NearestSlotWinsAndTiesGoLow) {
  TestWorks w;
  SaveTuneValsuTabRam(entry(1, 10, 20), 3115, 0, w.w);
  SaveTuneValsuTabRam(entry(2, 30, 40), 3119, 0, w.w);
  EXPECT_EQ(SearchBestTune(w.w, 3117, 3110, 3145, 0), 3115);
  EXPECT_EQ(SearchBestTune(w.w, 3118, 3110, 3145, 0), 3119);
  EXPECT_EQ(SearchBestTune(w.w, 3117, 3110, 3145, 1), -1);  // other antenna
  EXPECT_EQ(SearchBestTune(w.w, 3117, 3120, 3145, 0), -1);  // outside the range
  EXPECT_EQ(EsisteTuneValInTabRam(w.w, 3117, 3110, 3145, 0), 0);
  EXPECT_EQ(EsisteTuneValInTabRam(w.w, 3117, 3110, 3145, 2), 1);

  // Recall at 14070000 Hz (slot 3117) takes 3115.
  LogCapture log;
  w->freqHz = 14070000;
  w->tuneVal = 0;
  EXPECT_TRUE(LoadTuneFromMEM(w.w, 0));
  EXPECT_EQ(w->tuneC.load(), 20);
  EXPECT_EQ(w->tuneL.load(), 10);
  EXPECT_EQ(w->tuneMode.load(), 1);
  EXPECT_TRUE(
      log.contains(LogLevel::Diag, ">>>>>>>>>>>>>>> MEMTUNE: load a Tune for 14070000 idx:3115 -> C 20 I 10!!\n"));
  // The same setting again changes nothing.
  EXPECT_FALSE(LoadTuneFromMEM(w.w, 0));
}

TEST(TuneTables, StoredBypassIsRecalledAsCL) {
  TestWorks w;
  SaveTuneValsuTabRam(entry(3, 100, 200), 3117, 1, w.w);
  TuneEntry e = LoadTuneValFromTabRam(3117, 1, w.w);
  EXPECT_EQ(e.mode, 1);
  EXPECT_EQ(e.L, 100);
  EXPECT_EQ(e.C, 200);
  w->freqHz = 14070000;
  ASSERT_TRUE(LoadTuneFromMEM(w.w, 1));
  EXPECT_EQ(w->tuneVal.load(), TuneWordSetL(TuneWordSetC(TUNE_BIT_CL, 200), 100));
  EXPECT_EQ(w->atuBypass.load(), 0);
  // Slots outside the table give an empty entry, and storing there does nothing.
  SaveTuneValsuTabRam(entry(1, 1, 1), 5000, 0, w.w);
  EXPECT_EQ(LoadTuneValFromTabRam(5000, 0, w.w).valid, 0);
  EXPECT_EQ(LoadTuneValFromTabRam(-1, 0, w.w).valid, 0);
}

TEST(TuneTables, InsertSavesAndLoadReadsBack) {
  Sandbox sb;
  TestWorks w;
  w->tuneVal = TuneWordSetL(TuneWordSetC(TUNE_BIT_LC, 511), 7);
  w->freqHz = 60000000;  // slot 4770: stored and saved
  InsertTuneToMem(w.w, 0, 2);
  w->freqHz = 14070000;
  InsertTuneToMem(w.w, 0, 2);
  EXPECT_EQ(sb.readFile("/opt/set/atu_ant3.txt"), "3117 14070000 1 2 7 511\n4770 60000000 1 2 7 511\n");
  w->tuneVal = TUNE_BIT_BYPASS;
  w->freqHz = 7002500;
  InsertTuneToMem(w.w, 5, 0);
  EXPECT_EQ(sb.readFile("/opt/set/atu_ant1_b5.txt"), "2101 7005000 1 3 0 0\n");

  TestWorks other;
  LoadTabAtu(other.w, 0, 2);
  EXPECT_EQ(other->tuneMem[2][3117].C, 511);
  EXPECT_EQ(other->tuneMem[2][4770].mode, 2);
  EXPECT_EQ(other->tuneMem[2][4770].valid, 1);
  LoadTabAtu(other.w, 7, 2);  // no file: the table is cleared
  EXPECT_EQ(other->tuneMem[2][3117].valid, 0);
}

TEST(TuneTables, BadLinesInATuneFile) {
  Sandbox sb;
  LogCapture log;
  std::string text =
      "; comment\n"
      "\n"
      "12 24000 1 1 5 6\r\n"
      "5000 0 1 1 1 1\n"
      "-1 0 1 1 1 1\n"
      "garbage\n"
      "010 0 1 2 010 0x10\n" +
      std::string(600, '7') + "\n" + "13 0 1 1 9 9\n";
  sb.writeFile("/opt/set/atu_ant1.txt", text);
  TestWorks w;
  w->tuneMem[0][40].valid = 1;  // cleared by the load
  LoadTabAtu(w.w, 0, 0);
  EXPECT_EQ(w->tuneMem[0][12].C, 6);
  EXPECT_EQ(w->tuneMem[0][12].L, 5);
  EXPECT_EQ(w->tuneMem[0][40].valid, 0);
  // Decimal only: "010" is slot 10, L 10; "0x10" reads as 0.
  EXPECT_EQ(w->tuneMem[0][10].L, 10);
  EXPECT_EQ(w->tuneMem[0][10].C, 0);
  EXPECT_EQ(w->tuneMem[0][13].C, 9);  // the line after the over-long one
  int errors = 0;
  for (const auto& [level, line] : log.lines())
    if (level == LogLevel::Diag && line == "LoadTabAtu Errore idx\n") errors++;
  EXPECT_EQ(errors, 4);  // 5000, -1, garbage, and the long line's slot
}

TEST(TuneTables, ReadingStopsAfter5000Lines) {
  Sandbox sb;
  std::string text;
  for (int i = 0; i < 5000; i++) text += "1 0 0 0 0 0\n";
  text += "2 0 1 1 1 1\n";
  sb.writeFile("/opt/set/atu_ant2.txt", text);
  TestWorks w;
  LoadTabAtu(w.w, 0, 1);
  EXPECT_EQ(w->tuneMem[1][2].valid, 0);
}

TEST(TuneWordCommands, RecallBypassAndReset) {
  TestWorks w;
  char text[32];
  w->tuneVal = TuneWordSetC(TUNE_BIT_LC, 3);
  ASSERT_EQ(TuneWordCommand(w.w, 39, text, sizeof text), 12);
  EXPECT_STREQ(text, "MT100018004;");
  EXPECT_EQ(w->tuneVal.load(), TuneWordSetC(TUNE_BIT_BYPASS, 3));
  EXPECT_EQ(w->atuBypass.load(), 1);

  TuneWordCommand(w.w, 40, text, sizeof text);
  EXPECT_STREQ(text, "MT100800000;");
  EXPECT_EQ(w->tuneC.load(), 0);
  EXPECT_EQ(w->atuBypass.load(), 0);

  SaveTuneValsuTabRam(entry(1, 1, 1), 3117, 2, w.w);
  w->antennaIdx = 2;
  w->freqHz = 14070000;
  TuneWordCommand(w.w, 27, text, sizeof text);
  // C bit 0 -> word bit 15, L bit 0 -> word bit 1, CL -> bit 23.
  EXPECT_STREQ(text, "MT100808002;");
  EXPECT_EQ(w->atuBypass.load(), 0);
  EXPECT_EQ(w->tuneValLock.load(), 0);  // released
  EXPECT_EQ(TuneWordCommand(w.w, 11, text, sizeof text), 0);
}

TEST(TuneWordCommands, LockExcludesAndAStaleLockIsTakenOver) {
  TestWorks w;
  ASSERT_TRUE(WaitSemaforoTuneval(w.w));
  std::atomic<int> got{0};
  std::thread t([&] {
    WaitSemaforoTuneval(w.w);
    got = 1;
    StopSemaforoTuneval(w.w);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), 0);
  StopSemaforoTuneval(w.w);
  t.join();
  EXPECT_EQ(got.load(), 1);

  // A holder that never releases: the wait ends when the program stops.
  LogCapture log;
  ASSERT_TRUE(WaitSemaforoTuneval(w.w));
  w->running = 0;
  EXPECT_FALSE(WaitSemaforoTuneval(w.w));
  EXPECT_TRUE(log.contains(LogLevel::Err, "tune value lock held too long, taken over"));
}
