// The amplifier's data files: calibration table, fan curves, unit name and the
// temperature log, over small fixture files in a sandbox root.
#include "config/calibration.h"

#include <gtest/gtest.h>

#include <regex>

#include "sandbox_fixture.h"
#include "state/works.h"

namespace {
// Feeds small data files to the readers and the temperature log writer, then checks what lands in
// the shared state and in the log. A fixture test puts its text under /opt/set in the sandbox,
// calls one loader on the Works object and compares the fields it filled and the captured
// messages. Loaders are called again on the same object, so several tests also show that a later
// load replaces what an earlier one left. The record formatter is tested apart, from a plain
// sample with no sandbox.
class CalibrationTest : public ::testing::Test {
 protected:
  Sandbox sb;
  TestWorks w;
  LogCapture log;

  // Runs while w is still alive: the calibration rows are a heap array, released here, and the
  // pointer is cleared so that nothing dangles while w is destroyed.
  void TearDown() override {
    delete[] w->calRows;
    w->calRows = nullptr;
  }

  // Matches only at the start of an Err line, so a test can leave out the tail of a message, such
  // as an error number or the reason for a refusal.
  bool errStarts(const std::string& prefix) const {
    for (auto& [lvl, text] : log.lines())
      if (lvl == LogLevel::Err && text.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // The caller passes both frequencies as one string, good or bad; the 22 numbers after them are
  // always valid, so a refused row can only be due to its frequencies.
  std::string row(const std::string& freqs) const {
    return freqs + " 100 2000 10 1000 5 500 -0.007 4 20 15 130 1 2 3 4 5 6 7 8 9 10 11\n";
  }
};

TEST_F(CalibrationTest, ConfigRowsCoefficientsAndReport) {
  sb.writeFile("/opt/set/config.txt",
               "; start stop Pfwd Rfwd Prefl Rrefl Pin Rin corr PWIN I REFL FWD L0 C0 ... step\n" +
                   row("1800000 2000000") +
                   "3500000\t4000000 400 4000 0 0 0 0 0.5 1 2 3 4\r\n"  // zero readings, tab, CR LF, short row
                   "\n");                                               // an empty line is a row of zeros
  ReadConfigFile(w.w);
  ASSERT_EQ(w->calRowCount, 3);
  const CalRow& a = w->calRows[0];
  EXPECT_EQ(a.fStartHz, 1800000u);
  EXPECT_EQ(a.fStopHz, 2000000u);
  // Each coefficient is power divided by the square of the reading: 100 / 2000² = 0.000025, 10 /
  // 1000² = 0.00001 and 5 / 500² = 0.00002.
  EXPECT_FLOAT_EQ(a.kF, 0.000025f);
  EXPECT_FLOAT_EQ(a.kR, 0.00001f);
  EXPECT_FLOAT_EQ(a.kI, 0.00002f);
  EXPECT_FLOAT_EQ(a.kRcorr, -0.007f);
  EXPECT_FLOAT_EQ(a.thPwIn, 4);
  EXPECT_FLOAT_EQ(a.thCurrent, 20);
  EXPECT_FLOAT_EQ(a.thRefl, 15);
  EXPECT_FLOAT_EQ(a.thFwd, 130);
  // The ten numbers before the step alternate L and C, so 1 2 opens pair 0 and 9 10 closes pair 4.
  EXPECT_EQ(a.startL[0], 1);
  EXPECT_EQ(a.startC[0], 2);
  EXPECT_EQ(a.startL[4], 9);
  EXPECT_EQ(a.startC[4], 10);
  EXPECT_EQ(a.tuneStep, 11);

  // A zero reading gives no coefficient: the built-in value, and a report.
  const CalRow& b = w->calRows[1];
  EXPECT_EQ(b.fStartHz, 3500000u);
  // The forward pair of this row is usable, 400 / 4000² = 0.000025; only the two pairs with zero
  // readings fall back.
  EXPECT_FLOAT_EQ(b.kF, 0.000025f);
  EXPECT_FLOAT_EQ(b.kR, CAL_BUILTIN_KR);
  EXPECT_FLOAT_EQ(b.kI, CAL_BUILTIN_KI);
  EXPECT_FLOAT_EQ(b.thFwd, 4);
  EXPECT_EQ(b.startL[0], 0);  // missing numbers read as 0
  EXPECT_TRUE(errStarts("config.txt line 3: reflected reading 0 gives no coefficient"));
  EXPECT_TRUE(errStarts("config.txt line 3: input reading 0 gives no coefficient"));

  const CalRow& c = w->calRows[2];
  EXPECT_EQ(c.fStartHz, 0u);
  EXPECT_FLOAT_EQ(c.kF, CAL_BUILTIN_KF);
  EXPECT_EQ(c.tuneStep, 0);

  EXPECT_TRUE(log.contains(LogLevel::Diag, "N row Config File 3 \n"));
  // The bracket holds the input power and reading as they stood in the file, beside the
  // coefficient made from them.
  EXPECT_TRUE(log.contains(LogLevel::Diag,
                           "->1800000,2000000,0.0000250,0.0000100,0.0000200,-0.0070000 (5.00,500.00) Soglie: PWIN "
                           "4.0, Corrente: 20.0, REFL: 15.0, FWD: 130.0\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "\ttunepar: 1 2, 3 4, 5 6, 7 8, 9 10, step:11\n"));
}

TEST_F(CalibrationTest, ConfigFrequencyBasesAndBadLines) {
  // Frequencies take an automatic base; anything that is not a whole number
  // refuses its line instead of sliding the fields along.
  sb.writeFile("/opt/set/config.txt", row("0x1B7740 016000000") +    // hex 1800000, octal 3670016
                                          row("08000000 9000000") +  // 8 is no octal digit
                                          row("7000000 7300000x") +  // trailing garbage
                                          row("-5 100") +            // negative frequency
                                          row("99999999999 1") +     // beyond 32 bits
                                          "garbage line here\n" + row("10100000 10150000") +
                                          "14000000 14350000 100 nan 1 1 1 1 0 0 0 0 0\n" + "14000000 " +
                                          std::string(300, ' ') + "1\n" +  // over-long
                                          row("21000000 21450000"));
  ReadConfigFile(w.w);
  ASSERT_EQ(w->calRowCount, 3);
  EXPECT_EQ(w->calRows[0].fStartHz, 1800000u);
  EXPECT_EQ(w->calRows[0].fStopHz, 3670016u);
  EXPECT_EQ(w->calRows[1].fStartHz, 10100000u);
  EXPECT_EQ(w->calRows[2].fStartHz, 21000000u);
  for (int line : {2, 3, 4, 5, 6, 8}) EXPECT_TRUE(errStarts("config.txt line " + std::to_string(line) + " refused"));
  EXPECT_TRUE(errStarts("config.txt line 9: longer than 255 characters, refused"));
}

TEST_F(CalibrationTest, ConfigTooManyRowsAndMissingFile) {
  std::string text;
  // Start frequencies rise by 1000 per row, so the value in the last slot tells which rows were
  // kept: with 512 slots it is 1000000 + 511 * 1000 = 1511000, the first 512 rows of the file.
  for (int i = 0; i < CAL_ROWS_MAX + 20; ++i) text += row(std::to_string(1000000 + i * 1000) + " 0");
  sb.writeFile("/opt/set/config.txt", text);
  ReadConfigFile(w.w);
  ASSERT_EQ(w->calRowCount, CAL_ROWS_MAX);
  EXPECT_EQ(w->calRows[CAL_ROWS_MAX - 1].fStartHz, static_cast<uint32_t>(1000000 + (CAL_ROWS_MAX - 1) * 1000));
  EXPECT_TRUE(errStarts("config.txt: more than 512 rows, line 513 and after refused"));

  std::remove(sb.path("/opt/set/config.txt").c_str());
  // The table is full from the first load, so a count of 0 proves that a missing file empties it
  // and leaves no old rows in use.
  ReadConfigFile(w.w);
  EXPECT_EQ(w->calRowCount, 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Config File not FOUND!!"));
  EXPECT_TRUE(log.contains(LogLevel::Err, "can't open /opt/set/config.txt"));
}

TEST_F(CalibrationTest, FanCurvesDefaultsWhenMissing) {
  ReadVentolaFile(w.w, 0);
  ReadVentolaFile(w.w, 1);
  ReadVentolaFile(w.w, 2);
  // Taken after the three loads, because the row counts are copied as plain integers. The middle
  // default point, 50 degrees at 80 %, is checked through the log line at the end.
  const FanPoint* curves[3] = {w->fanCurve, w->fanCurveSSB, w->fanCurveDIG};
  const int rows[3] = {w->fanCurveRows, w->fanCurveSSBRows, w->fanCurveDIGRows};
  for (int c = 0; c < 3; ++c) {
    ASSERT_EQ(rows[c], 3) << c;
    EXPECT_FLOAT_EQ(curves[c][0].tempC, 45.0f);
    EXPECT_EQ(curves[c][0].percent, 70);
    EXPECT_FLOAT_EQ(curves[c][2].tempC, 55.0f);
    EXPECT_EQ(curves[c][2].percent, 100);
  }
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Ventola File 0 not FOUND!!\n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Ventola File 2 not FOUND!!\n"));
  EXPECT_TRUE(log.contains(LogLevel::Err, "can't open /opt/set/ventola.txt"));
  EXPECT_TRUE(log.contains(LogLevel::Err, "can't open /opt/set/ventolaSSB.txt"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "->FAN :50.00: 80 \n"));
}

TEST_F(CalibrationTest, FanCurveFromFileAndSsbFallback) {
  sb.writeFile("/opt/set/ventola.txt", "; temp percent\n30 0\n\n35.5 20.9\r\n40\t50\n45 75\n  \n50 100\n");
  sb.writeFile("/opt/set/ventolaDIG.txt", "40 60\n");
  // ventola.txt is loaded before the SSB curve, which has no file here and must end up with the
  // same five points, not the three defaults.
  ReadVentolaFile(w.w, 0);
  ReadVentolaFile(w.w, 1);
  ReadVentolaFile(w.w, 2);
  ASSERT_EQ(w->fanCurveRows, 5);
  EXPECT_FLOAT_EQ(w->fanCurve[1].tempC, 35.5f);
  EXPECT_EQ(w->fanCurve[1].percent, 20);  // integer part
  EXPECT_EQ(w->fanCurve[4].percent, 100);
  ASSERT_EQ(w->fanCurveSSBRows, 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FLOAT_EQ(w->fanCurveSSB[i].tempC, w->fanCurve[i].tempC);
    EXPECT_EQ(w->fanCurveSSB[i].percent, w->fanCurve[i].percent);
  }
  ASSERT_EQ(w->fanCurveDIGRows, 1);
  EXPECT_EQ(w->fanCurveDIG[0].percent, 60);
  // The 7 is not the number of points: it matches the five points plus the two blank lines,
  // without the comment line.
  EXPECT_TRUE(log.contains(LogLevel::Diag, "N 7 row - Ventola File 0 \n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "->t:35.50: 20 \n"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Ventola File 1 not FOUND!!\n"));
}

TEST_F(CalibrationTest, FanCurveBadLinesAndTooManyPoints) {
  std::string text = "30 0\nabc def\n35\n40 150\n41 -1\n42 0x10\n43 nan\n";
  for (int i = 0; i < FAN_CURVE_MAX + 5; ++i) text += std::to_string(50 + i) + " 100\n";
  sb.writeFile("/opt/set/ventola.txt", text);
  ReadVentolaFile(w.w, 0);
  ASSERT_EQ(w->fanCurveRows, FAN_CURVE_MAX);
  EXPECT_EQ(w->fanCurve[0].percent, 0);
  EXPECT_FLOAT_EQ(w->fanCurve[1].tempC, 42.0f);  // a hexadecimal float is still a number
  EXPECT_EQ(w->fanCurve[1].percent, 16);
  EXPECT_FLOAT_EQ(w->fanCurve[2].tempC, 50.0f);
  // Two points come before the generated ones, so index i holds 48 + i degrees: with 64 slots the
  // last, index 63, holds 111, and the other seven points are dropped.
  EXPECT_FLOAT_EQ(w->fanCurve[FAN_CURVE_MAX - 1].tempC, 50.0f + FAN_CURVE_MAX - 3);
  for (int line : {2, 3, 4, 5, 7}) EXPECT_TRUE(errStarts("ventola.txt line " + std::to_string(line) + " refused"));
  EXPECT_TRUE(errStarts("ventola.txt: more than 64 points"));

  // A file without a single point is no curve: the default takes its place.
  sb.writeFile("/opt/set/ventola.txt", "; nothing yet\n\nrubbish\n");
  // The curve still holds 64 points from the load above, so three rows show that the default
  // replaced them.
  ReadVentolaFile(w.w, 0);
  ASSERT_EQ(w->fanCurveRows, 3);
  EXPECT_EQ(w->fanCurve[0].percent, 70);
  EXPECT_TRUE(errStarts("/opt/set/ventola.txt has no fan points"));
}

TEST_F(CalibrationTest, UnitName) {
  LoadNameZEMLUM(w.w);
  EXPECT_EQ(w->unitName.get(), "");
  sb.writeFile("/opt/set/name.txt", "first line\nZEM LUM 120\n");
  LoadNameZEMLUM(w.w);
  // The name is the second line of the file, kept with its line end; that is why the log line
  // below ends in two newlines. A last line without an end is taken as it is.
  EXPECT_EQ(w->unitName.get(), "ZEM LUM 120\n");
  EXPECT_TRUE(log.contains(LogLevel::Diag, "************ NOME: ZEM LUM 120\n\n"));
  sb.writeFile("/opt/set/name.txt", "only\nno end");
  LoadNameZEMLUM(w.w);
  EXPECT_EQ(w->unitName.get(), "no end");
}

TEST(TempLogFormat, RecordIsByteExact) {
  TempLogSample s;
  s.dateTime = "2026-12-18 14:05:09";
  s.transmitting = true;
  s.temp1C = 45.26f;
  s.temp2C = 7.0f;
  s.fwdPowerW = 5.04f;
  s.swr = 1.5f;
  s.ampVolts = 48.61f;
  s.currentA = 3.5f;
  // Temperatures, volts and amperes are padded to four characters, 7.0 becoming 07.0 and 3.5
  // becoming 03.5, while power is not: 5.04 gives 5.0W. The second argument only adds the
  // protection text at the end.
  EXPECT_EQ(FormatTempLogRecord(s, 0), "2026-12-18 14:05:09 , 1,45.3,07.0,5.0W,1.50,48.6V,03.5A\n");
  s.transmitting = false;
  s.fwdPowerW = 105.0f;
  s.swr = 0;
  EXPECT_EQ(FormatTempLogRecord(s, 1),
            "2026-12-18 14:05:09 , 0,45.3,07.0,105.0W,0.00,48.6V,03.5A -> protezione attiva\n");
}

TEST_F(CalibrationTest, TempLogDeleteThenRecord) {
  sb.writeFile("/opt/set/LOGtemp.txt", ";TX,Temp1,Temp2,FDD,SWR\nold record\n");
  w->ampStatus1 = 1;
  w->temp1C = 50.0f;
  w->temp2C = 60.5f;
  w->fwdPowerW = 100.0f;
  w->swr = 1.2f;
  w->ampVoltageAdc = 100;  // 100 * 3.3 * 118 / 255 / 18 = 8.48 V on the 60 W model
  w->currentRaw = 2048;    // 7.025 A
  // The three calls depend on their order: -1 deletes the old file, 0 starts a new one with the
  // header, and 1 appends a record marked as protection.
  LogTempFunction(w.w, -1);
  EXPECT_FALSE(sb.exists("/opt/set/LOGtemp.txt"));
  LogTempFunction(w.w, 0);
  LogTempFunction(w.w, 1);
  const std::string f = sb.readFile("/opt/set/LOGtemp.txt");
  const std::regex want(
      ";TX,Temp1,Temp2,FDD,SWR\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d , 1,50.0,60.5,100.0W,1.20,08.5V,07.0A\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d , 1,50.0,60.5,100.0W,1.20,08.5V,07.0A -> protezione attiva\n");
  // The whole file must match, so a leftover old record or a second header would fail. The time
  // comes from the clock and is checked by shape only.
  EXPECT_TRUE(std::regex_match(f, want)) << f;
  EXPECT_FALSE(sb.exists("/opt/set/LOGtemp.txt.tmp"));
}

TEST_F(CalibrationTest, TempLogFailedRemountWritesNothing) {
  // Replaces the remount command with one that fails, so the log function must stop before it
  // creates the file.
  setProfileCommand(Cmd::RemountSetRw, "exit 3");
  LogTempFunction(w.w, 0);
  EXPECT_FALSE(sb.exists("/opt/set/LOGtemp.txt"));
  EXPECT_TRUE(errStarts("can't mount rw /opt/set/ error "));
  bool diagLine = false;
  // The same message is expected at Diag level too, which errStarts does not look at.
  for (auto& [lvl, text] : log.lines())
    if (lvl == LogLevel::Diag && text.rfind("can't mount rw /opt/set/ error ", 0) == 0) diagLine = true;
  EXPECT_TRUE(diagLine);
}
}  // namespace
