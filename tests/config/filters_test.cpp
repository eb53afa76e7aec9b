// Band filter table: file lines, the one-hot choice sent once, enabling rows,
// and the filter files on the USB stick.
#include "config/filters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "sandbox_fixture.h"
#include "state/queue.h"

namespace {
// A save puts this text at the top of the table file, and the round-trip test compares every byte,
// trailing blanks included. It starts with a semicolon, so the reader skips it as a comment.
const char HEADER[] =
    ";Fstart(hz)\tFstop         enabled   : 1= abilitata, l'ordine delle righe corrisponde al filtro di attivazione   "
    "j23 ultimo by pass (0 ,54000000)  verso esterno\n";

// Empties the command queue, which answers with a negative number once nothing is left. Each call
// therefore gives only the codes queued since the last one.
std::vector<int> drain(Works* w) {
  std::vector<int> out;
  for (int s; (s = TakeCMDLinear(w)) >= 0;) out.push_back(s);
  return out;
}

// Row 0 160 m and row 7 the by-pass path enabled, the others present but off.
std::string twoRowTable() {
  // Rows use the layout a save writes: two tabs between fields, then a blank after the flag. Any
  // other spacing would still load but break the byte comparison.
  std::string t = std::string(HEADER) + "1800000\t\t2000000\t\t1 \n";
  for (int i = 1; i < 7; i++)
    t += std::to_string(i * 3000000) + "\t\t" + std::to_string(i * 3000000 + 999) + "\t\t0 \n";
  // This range overlaps row 0, so 1900000 fits both rows; the tests expect the lower row to win
  // and this one to catch the rest.
  return t + "0\t\t54000000\t\t1 \n";
}
}  // namespace

TEST(FilterTable, LoadSaveRoundTripIsByteExact) {
  Sandbox sb;
  sb.writeFile("/opt/set/filter.txt", twoRowTable());
  TestWorks w;
  LoadTabFiltri(w.w);
  EXPECT_EQ(w->filterTab[0].fStartHz, 1800000u);
  EXPECT_EQ(w->filterTab[7].fStopHz, 54000000u);
  EXPECT_EQ(w->filterTab[3].enabled, 0);
  ASSERT_TRUE(SaveTabFiltri(w.w));
  EXPECT_EQ(sb.readFile("/opt/set/filter.txt"), twoRowTable());
}

TEST(FilterTable, ReadingRules) {
  Sandbox sb;
  LogCapture log;
  sb.writeFile("/opt/set/filter.txt",
               "; first\r\n"
               "\n"
               "0x10 010 1\r\n"       // hex and octal frequencies
               "  100\t200\n"         // no flag: 0
               "4294967296 -1 257\n"  // too large saturates, flag in 8 bits
               "1 2 1\n1 2 1\n1 2 1\n1 2 1\n1 2 1\n"
               "9 9 1\n");  // a ninth data line is ignored
  TestWorks w;
  w->filterTab[0].enabled = 1;
  LoadTabFiltri(w.w);
  // The prefix picks the base: 0x10 is 16 and 010 is 8.
  EXPECT_EQ(w->filterTab[0].fStartHz, 16u);
  EXPECT_EQ(w->filterTab[0].fStopHz, 8u);
  EXPECT_EQ(w->filterTab[1].fStartHz, 100u);
  EXPECT_EQ(w->filterTab[1].enabled, 0);
  EXPECT_EQ(w->filterTab[2].fStartHz, 4294967295u);
  // A stop of -1 wraps to the largest 32-bit value, the same number that 4294967296 saturates to.
  // The flag 257 keeps its low eight bits, 257 - 256 = 1.
  EXPECT_EQ(w->filterTab[2].fStopHz, 4294967295u);
  EXPECT_EQ(w->filterTab[2].enabled, 1);
  EXPECT_EQ(w->filterTab[7].fStartHz, 1u);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Filter 0 16,8,1\n"));
  // The log prints frequencies as signed numbers, so 4294967295 shows as -1.
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Filter 2 -1,-1,1\n"));
  EXPECT_FALSE(log.contains(LogLevel::Diag, "Filter 8 9,9,1\n"));
}

TEST(FilterTable, MissingFileDisablesEveryRow) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  // Every row starts enabled with a known range, so the checks below can tell a cleared flag from
  // a cleared row: only the flag may change.
  for (auto& r : w->filterTab) r = {100, 200, 1};
  LoadTabFiltri(w.w);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Filter File not FOUND!!\n"));
  for (const auto& r : w->filterTab) {
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.fStartHz, 100u);
  }
  // 150 lies inside the 100 to 200 range of every row, so only the cleared flags keep a command
  // from being queued.
  w->freqHz = 150;
  SetFilterFromfreq(w.w);
  EXPECT_TRUE(drain(w.w).empty());
}

TEST(FilterTable, SelectionIsOneHotAndSentOnce) {
  Sandbox sb;
  sb.writeFile("/opt/set/filter.txt", twoRowTable());
  TestWorks w;
  LoadTabFiltri(w.w);
  // The steps share one state and depend on their order: mask is the choice standing after the
  // step, and sent tells whether that step changed it and so queued code 28.
  struct Step {
    int freq;
    int mask;
    bool sent;
  } steps[] = {
      {1900000, 0x01, true},  {2000000, 0x01, false},  // the stop frequency belongs to the row; same again: nothing
      {14070000, 0x80, true}, {54000000, 0x80, false},
      {1800000, 0x01, true},  {54000001, 0x01, false},  // outside every row: nothing changes
      {-1, 0x01, false},
  };
  for (const auto& s : steps) {
    w->freqHz = s.freq;
    SetFilterFromfreq(w.w);
    EXPECT_EQ(w->filterMask.load(), s.mask) << s.freq;
    EXPECT_EQ(drain(w.w), s.sent ? std::vector<int>{28} : std::vector<int>{}) << s.freq;
  }
}

TEST(FilterTable, DisablingTheChosenRowMovesOnAndSaves) {
  Sandbox sb;
  LogCapture log;
  sb.writeFile("/opt/set/filter.txt", twoRowTable());
  TestWorks w;
  LoadTabFiltri(w.w);
  w->freqHz = 1900000;
  SetFilterFromfreq(w.w);
  // Throws away the code from the first selection, so the check after EnDisFilter sees only what
  // disabling the row queued.
  drain(w.w);
  w->filterRowSel = 0;
  // With row 0 off, 1900000 still fits row 7, so the mask moves from 0x01 to 0x80. The log counts
  // rows from one and says 8.
  EnDisFilter(w.w, 0);
  EXPECT_EQ(w->filterMask.load(), 0x80);
  EXPECT_EQ(drain(w.w), std::vector<int>{28});
  EXPECT_TRUE(log.contains(LogLevel::Diag, ">>>>>>>>>>>>>>> SET FILTER: 8!!\n"));
  EXPECT_NE(sb.readFile("/opt/set/filter.txt").find("1800000\t\t2000000\t\t0 \n"), std::string::npos);
  // A row number from a confused page writes nothing.
  w->filterRowSel = 8;
  EnDisFilter(w.w, 1);
  EXPECT_EQ(w->filterTab[7].enabled, 1);
}

TEST(FilterTable, FailedRemountKeepsTheOldFile) {
  Sandbox sb;
  LogCapture log;
  sb.writeFile("/opt/set/filter.txt", twoRowTable());
  TestWorks w;
  LoadTabFiltri(w.w);
  // Makes the table in memory differ from the file, so a write that went ahead in spite of the
  // failed remount would show.
  w->filterTab[0].enabled = 0;
  setProfileCommand(Cmd::RemountSetRw, "false");
  EXPECT_FALSE(SaveTabFiltri(w.w));
  EXPECT_EQ(sb.readFile("/opt/set/filter.txt"), twoRowTable());
  bool logged = false;
  for (const auto& [level, line] : log.lines())
    logged |= level == LogLevel::Err && line.rfind("can't mount rw /opt/set/ error ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST(FilterUsb, ListsSixteenRegularTxtFiles) {
  Sandbox sb;
  TestWorks w;
  // Without the directory the listing returns 1, which differs from an empty list.
  std::filesystem::remove_all(sb.path("/mnt"));
  EXPECT_EQ(ListFile_Filter(w.w), 1);  // no stick
  mkdir(sb.path("/mnt").c_str(), 0755);
  for (int i = 0; i < 20; i++) sb.writeFile("/mnt/f" + std::to_string(i) + ".txt", "0 1 1\n");
  // This name, the 64-character one and the directory below must stay out of the list. None of
  // them starts with f, which is how the loop at the end would notice them.
  sb.writeFile("/mnt/UPPER.TXT", "0 1 1\n");
  sb.writeFile("/mnt/" + std::string(60, 'n') + ".txt", "0 1 1\n");
  mkdir(sb.path("/mnt/dir.txt").c_str(), 0755);
  EXPECT_EQ(ListFile_Filter(w.w), 0);
  EXPECT_EQ(w->usbFileCount.load(), 16);
  for (int i = 0; i < 16; i++) {
    const std::string name = w->usbFiles[i].name;
    EXPECT_EQ(w->usbFiles[i].index, i);
    EXPECT_TRUE(name[0] == 'f' && name.size() <= 8) << name;
  }
}

TEST(FilterUsb, CheckAndConfirm) {
  Sandbox sb;
  LogCapture log;
  mkdir(sb.path("/mnt").c_str(), 0755);
  // Result 0 accepts the file and 2 refuses its content. A flag must be 0 or 1, and a frequency
  // must stay below 2147483648, which is 0x80000000; an empty file passes.
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {";c\n1800000 2000000 1\n0 54000000 0\n", 0},
      {"1800000 2000000 2\n", 2},
      {"2147483648 1 1\n", 2},
      {"1 0x80000000 0\n", 2},
      {"", 0},
  };
  TestWorks w;
  for (const auto& c : cases) {
    sb.writeFile("/mnt/a.txt", c.text);
    // The list is read again after each write, and entry 0 is a.txt because the test puts no other
    // file there.
    ASSERT_EQ(ListFile_Filter(w.w), 0);
    w->usbFileSel = 0;
    EXPECT_EQ(VeryfyFilterFileUSB(w.w), c.result) << c.text;
  }
  EXPECT_TRUE(log.contains(LogLevel::Diag, "!ERR USB Filter 0 1800000,2000000,2\n"));
  w->usbFileSel = 5;  // beyond the list
  EXPECT_EQ(VeryfyFilterFileUSB(w.w), 1);

  // Confirming an accepted file replaces the table and saves it.
  std::string rows;
  for (int i = 0; i < 8; i++) rows += std::to_string(i * 1000000) + " " + std::to_string(i * 1000000 + 999999) + " 1\n";
  sb.writeFile("/mnt/a.txt", rows);
  w->usbFileSel = 0;
  // Set before the load, because confirming the file also picks the filter again: 3500000 falls in
  // row 3, 3000000 to 3999999, which gives 1 << 3.
  w->freqHz = 3500000;
  EXPECT_EQ(LoadFilterFileUSB(w.w), 0);
  EXPECT_EQ(w->filterTab[5].fStartHz, 5000000u);
  EXPECT_EQ(w->filterMask.load(), 1 << 3);
  const std::string saved = sb.readFile("/opt/set/filter.txt");
  EXPECT_EQ(saved.rfind(HEADER, 0), 0u);
  // The file on the stick has single blanks, but the save writes its own layout. The leading
  // newline ties the match to the start of a line.
  EXPECT_NE(saved.find("\n7000000\t\t7999999\t\t1 \n"), std::string::npos);

  // A file that went bad after the check leaves the table alone.
  sb.writeFile("/mnt/a.txt", "1 2 3\n");
  // The load checks the file again by itself, so flag 3 is refused here although the earlier
  // content had passed.
  EXPECT_EQ(LoadFilterFileUSB(w.w), 2);
  EXPECT_EQ(w->filterTab[5].fStartHz, 5000000u);
}
