// Memory banks: file names, the band table file and its defaults, storing the
// present state, the service reset, loading a bank and deleting its files.
#include "config/banks.h"

#include <gtest/gtest.h>

#include <vector>

#include "config/tunemem.h"
#include "sandbox_fixture.h"
#include "state/queue.h"

namespace {
std::vector<int> drain(Works* w) {
  std::vector<int> out;
  for (int s; (s = TakeCMDLinear(w)) >= 0;) out.push_back(s);
  return out;
}
}  // namespace

TEST(BankFiles, Names) {
  struct Case {
    int bank, kind;
    const char* name;
  } cases[] = {
      {7, 3, "/opt/set/antenna_b7.txt"}, {0, 3, "/opt/set/antenna.txt"},       {25, 3, "/opt/set/antenna.txt"},
      {-1, 3, "/opt/set/antenna.txt"},   {19, 0, "/opt/set/atu_ant1_b19.txt"}, {1, 2, "/opt/set/atu_ant3_b1.txt"},
      {0, 1, "/opt/set/atu_ant2.txt"},   {20, 2, "/opt/set/atu_ant3.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(BankFileName(c.bank, c.kind), c.name) << c.bank << "/" << c.kind;
}

TEST(BandTable, MissingFileGivesFullDefaults) {
  Sandbox sb;
  TestWorks w;
  w->followedBand = 4;
  EXPECT_EQ(LoadTabConfig(w.w, 3), 1);
  EXPECT_EQ(w->antennaTabRows.load(), 11);
  EXPECT_STREQ(w->antennaTab[2].name, "60m");
  EXPECT_EQ(w->antennaTab[2].fStartHz, 5330500u);
  EXPECT_EQ(w->antennaTab[10].fStopHz, 54000000u);
  EXPECT_EQ(w->antennaTab[10].antenna, 1);
  EXPECT_EQ(w->antennaTab[10].atuBypass, 1);
  EXPECT_EQ(w->followedBand.load(), -1);
  EXPECT_FALSE(sb.exists("/opt/set/antenna_b3.txt"));  // nothing written until a save
}

TEST(BandTable, HeaderAndThreeRowsRoundTrip) {
  Sandbox sb;
  const std::string text =
      "!817\n"
      "160m 1800000 2000000 1 2 0 3 2.5\n"
      "80m 3500000 4000000 0 1 1 0 0.0\n"
      "40m 7000000 7300000 1 3 0 1 5.0\n";
  sb.writeFile("/opt/set/antenna_b2.txt", text);
  TestWorks w;
  EXPECT_EQ(LoadTabConfig(w.w, 2), 2);
  EXPECT_EQ(w->antennaTabRows.load(), 3);
  EXPECT_EQ(w->antennaTab[0].antenna, 2);
  EXPECT_FLOAT_EQ(w->antennaTab[0].pwr, 2.5f);
  w->modeWorkIdx = 2;
  ASSERT_TRUE(SaveTabConfig(w.w, 2));
  EXPECT_EQ(sb.readFile("/opt/set/antenna_b2.txt"), text);
  // Other interfaces as headers; no header means ZUZEDE; unknown headers change nothing.
  struct Case {
    const char* text;
    int iface;
  } cases[] = {{"!Gen\n", 0},  {"!Zem\n", 1}, {"", 1},      {"!Gen\n!xyz\n", 0},
               {";!817\n", 1}, {"!CIV\n", 3}, {"!Ken\n", 4}};
  for (const auto& c : cases) {
    sb.writeFile("/opt/set/antenna_b2.txt", std::string(c.text) + "6m 50000000 54000000 0 1 1 0 0.0\n");
    EXPECT_EQ(LoadTabConfig(w.w, 2), c.iface) << c.text;
  }
  // An unknown header is named in the log; the table is read as without it.
  {
    LogCapture log;
    sb.writeFile("/opt/set/antenna_b2.txt", "!Icm\n6m 50000000 54000000 0 1 1 0 0.0\n");
    EXPECT_EQ(LoadTabConfig(w.w, 2), 1);
    EXPECT_TRUE(log.contains(LogLevel::Err, "band table: unknown interface '!Icm', header ignored"));
  }
  // The new interfaces write their own headers and read back as themselves.
  for (int iface : {3, 4}) {
    w->modeWorkIdx = iface;
    ASSERT_TRUE(SaveTabConfig(w.w, 2));
    EXPECT_EQ(sb.readFile("/opt/set/antenna_b2.txt").substr(0, 5), iface == 3 ? "!CIV\n" : "!Ken\n");
    EXPECT_EQ(LoadTabConfig(w.w, 2), iface);
  }
  w->modeWorkIdx = 9;
  EXPECT_EQ(TabConfigText(w.w).rfind("!Gen\n", 0), 0u);
}

TEST(BandTable, BadRows) {
  Sandbox sb;
  LogCapture log;
  // A name longer than 7 characters: the numbers are read from the ninth
  // character; in "verylongname" that is no number, so names and ranges go
  // back to the defaults.
  sb.writeFile("/opt/set/antenna.txt",
               "!Zem\n"
               "160m 1800000 2000000 1 2 0 3 2.5\n"
               "80metres 3500000 4000000 1 3 1 2 1.0\n"
               "verylongname 7000000 7300000 1 3 1 2 1.0\n");
  TestWorks w;
  LoadTabConfig(w.w, 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Error Reinit antenna\n"));
  EXPECT_EQ(w->antennaTabRows.load(), 11);
  EXPECT_STREQ(w->antennaTab[1].name, "80m");
  EXPECT_EQ(w->antennaTab[1].fStartHz, 3500000u);
  EXPECT_EQ(w->antennaTab[0].antenna, 2);  // settings of the rows read stay
  EXPECT_EQ(w->antennaTab[1].antenna, 3);  // an 8-character name: the ninth character is the blank
  EXPECT_EQ(w->antennaTab[2].attIdx, 0);   // "ame 7000000 ..." gives no numbers at all

  // Hex and octal ranges, comments, blank lines, CRLF; a twelfth row is ignored.
  std::string text = "; c\n\n160m 0x1B7740 07502200 1 1 0 0 0.3\r\n";
  for (int i = 0; i < 11; i++) {
    text += 'b';
    text += std::to_string(i);
    text += " 1 2 0 1 1 0 0\n";
  }
  sb.writeFile("/opt/set/antenna.txt", text);
  LoadTabConfig(w.w, 0);
  EXPECT_EQ(w->antennaTabRows.load(), 11);
  EXPECT_EQ(w->antennaTab[0].fStartHz, 1800000u);
  EXPECT_EQ(w->antennaTab[0].fStopHz, 2000000u);
  EXPECT_STREQ(w->antennaTab[10].name, "b9");

  // A 7-character name followed by a blank is kept whole.
  sb.writeFile("/opt/set/antenna.txt", "seven77 1 2 0 1 1 0 0\n");
  LoadTabConfig(w.w, 0);
  EXPECT_STREQ(w->antennaTab[0].name, "seven77");
  EXPECT_EQ(w->antennaTab[0].fStopHz, 2u);
}

TEST(BandTable, SaveToBank) {
  Sandbox sb;
  TestWorks w;
  LoadTabConfig(w.w, 0);
  w->modeWorkIdx = 1;
  w->atuBypass = 0;
  w->attenuator = 2;
  w->attStep = 2;
  w->freqHz = 14350000;  // the stop frequency of 20 m
  SaveToBank(w.w, 0, 2);
  EXPECT_EQ(w->antennaTab[5].antenna, 3);
  EXPECT_EQ(w->antennaTab[5].attIdx, 2);
  EXPECT_EQ(w->antennaTab[5].ampEnable, 1);
  EXPECT_EQ(w->antennaTab[5].atuBypass, 0);
  EXPECT_NE(sb.readFile("/opt/set/antenna.txt").find("\n20m 14000000 14350000 1 3 0 2 0.0\n"), std::string::npos);

  w->attStep = 4;  // standby
  SaveToBank(w.w, 0, 0);
  EXPECT_EQ(w->antennaTab[5].ampEnable, 0);

  // Outside every row: the table is saved unchanged.
  const std::string before = TabConfigText(w.w);
  w->freqHz = 60000000;
  SaveToBank(w.w, 4, 1);
  EXPECT_EQ(sb.readFile("/opt/set/antenna_b4.txt"), before);
}

TEST(BandTable, ServiceReset) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  LoadTabConfig(w.w, 0);
  w->attenuator = 3;
  w->antennaIdx = 2;
  SaveToBankDebug(w.w, 0);
  for (int i = 0; i < 11; i++) {
    EXPECT_EQ(w->antennaTab[i].ampEnable, 1);
    EXPECT_EQ(w->antennaTab[i].antenna, 1);
  }
  EXPECT_EQ(drain(w.w), (std::vector<int>{14, 7, 39}));
  EXPECT_EQ(w->attenuator.load(), 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "---------------OK SAVE BANK DEBUG!!!\n"));
  SaveToBankDebug(w.w, 0);
  EXPECT_EQ(drain(w.w), (std::vector<int>{39}));
}

TEST(Banks, LoadResetAndDelete) {
  Sandbox sb;
  sb.writeFile("/opt/set/antenna_b3.txt", "!Gen\n6m 50000000 54000000 1 2 0 0 1.0\n");
  sb.writeFile("/opt/set/atu_ant2_b3.txt", "4600 51550000 1 1 10 20\n");
  sb.writeFile("/opt/set/atu_ant1.txt", "4600 51550000 1 1 10 20\n");
  TestWorks w;
  LoadAllBankTable(w.w, 3);
  EXPECT_EQ(w->modeWorkIdx.load(), 0);
  EXPECT_EQ(w->antennaTabRows.load(), 1);
  EXPECT_EQ(w->tuneMem[1][4600].valid, 1);
  EXPECT_EQ(w->tuneMem[0][4600].valid, 0);

  // Bank reset: the four files of the bank go, the bank then loads as new.
  for (int kind = 0; kind < 4; kind++) DeleteFileConf(w.w, 3, kind);
  EXPECT_FALSE(sb.exists("/opt/set/antenna_b3.txt"));
  EXPECT_FALSE(sb.exists("/opt/set/atu_ant2_b3.txt"));
  EXPECT_TRUE(sb.exists("/opt/set/atu_ant1.txt"));
  LoadAllBankTable(w.w, 3);
  EXPECT_EQ(w->modeWorkIdx.load(), 1);
  EXPECT_EQ(w->antennaTabRows.load(), 11);
  EXPECT_EQ(w->tuneMem[1][4600].valid, 0);

  // Out-of-range bank or kind deletes nothing (not even bank 0's file).
  DeleteFileConf(w.w, 20, 0);
  DeleteFileConf(w.w, 0, 4);
  DeleteFileConf(w.w, -1, 0);
  EXPECT_TRUE(sb.exists("/opt/set/atu_ant1.txt"));
  // No read-write remount: nothing is deleted.
  LogCapture log;
  setProfileCommand(Cmd::RemountSetRw, "false");
  DeleteFileConf(w.w, 0, 0);
  EXPECT_TRUE(sb.exists("/opt/set/atu_ant1.txt"));
  bool logged = false;
  for (const auto& [level, line] : log.lines())
    logged |= level == LogLevel::Err && line.rfind("can't mount rw /opt/set/ error ", 0) == 0;
  EXPECT_TRUE(logged);
}
