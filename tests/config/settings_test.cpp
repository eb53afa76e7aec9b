// Settings file: the new file from defaults, conversions on reading, the write
// back, bad lines, and saves that fail or are interrupted.
#include "config/settings.h"

#include <gtest/gtest.h>

#include "sandbox_fixture.h"
#include "state/works.h"

namespace {
// The file that a first start writes: the defaults, in key order.
const char NEW_FILE[] =
    "EnableKeyb: 1\nEnableSpi: 0\nEnableTouch: 0\nDelayedTouch: 0\nEnableGPIO: 1\nEnableRead: 0\n"
    "EnableWrite: 0\nEnableCAT: 0\nEnableLinear: 1\nEnableTime: 1\nWebSocket: 1\nPitch: 2500\n"
    "Quality: 100\nAudioIn: hw:1\nInChannels: 1\nAudioCompress: 0\nAudioOut: hw:1\nServer: 127.0.0.1\n"
    "TcpPort: 6666\nCatPort: /dev/QARNCAT\nSerPort: /dev/QARNSER\nLinPort: /dev/ttyAMA0\nNumAntenna: 1\n"
    "EnablePwrPeak: 0\nTempMode: 0\nFreqSensIn: 0\nFreqPeriodTime: 10\nAttenuator: 0\nAttenuatorTune: 0\n"
    "SWRescAutoTune: 0\nViewTimeStr: 0\nViewTemp: 0\nMaxTemperature: 700\nMaxTemperature2: 800\n"
    "AutoTuneMaxCicli: 0\nPowerUnits: 0\nSaveScreenIdx: 0\nAutoTuneMode: 0\nEnableFFT: 0\nDivide: 0\n"
    "MaxTempAllowed: 75\nMaxTempAllowed2: 85\nPSpar1: 1\nPSpar2: 1000\nIsteresi1: 1\nIsteresi2: 1\n"
    "PSpar3: 0\nPSpar4: 0\nOffsetPlot: 0\nRefLevelPlot: 0\nRefPosPlot: 10\nPointDivPlot: 10\n"
    "CatSerialPort: /dev/QARN817\nTUNEenabled: 0\nNumBanco: 0\nGMpar1: 2\nGMpar2: 100\nPeak_media: 2\n"
    "Peak_ValDec: 10\nPeak_TimeDec: 1\nPeak_Time: 3000\nMAXbank: 3\nBTN_longpress_Time: 5\nEnableDebug: 0\n"
    "Enable1600: 1\nEnableLOGTemp: 0\nAudioBuffers: 20\nAutoTuneTipo: 0\nCPUTempVentola: 80\n"
    "CPUPercVentola: 70\nChunkTime: 10.000000\nBufferingTime: 100.000000\nFANmode: 0\nViewType: 1\n";

class SettingsTest : public ::testing::Test {
 protected:
  Sandbox sb;
  TestWorks w;
  LogCapture log;

  void readWith(const std::string& content) {
    sb.writeFile("/opt/set/setup.txt", content);
    readSetup(w.w);
  }
};

TEST_F(SettingsTest, MissingFileWritesTheDefaultsInKeyOrder) {
  readSetup(w.w);
  EXPECT_EQ(sb.readFile("/opt/set/setup.txt"), NEW_FILE);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "Init Setup! "));
  EXPECT_TRUE(log.contains(LogLevel::Err, "can't open /opt/set/setup.txt"));
  // Reading the new file back and writing it again changes nothing.
  readSetup(w.w);
  ASSERT_TRUE(writeSetup(w.w));
  EXPECT_EQ(sb.readFile("/opt/set/setup.txt"), NEW_FILE);
}

TEST_F(SettingsTest, ConversionsAndWriteBack) {
  readWith(
      "NumAntenna: 3\nOffsetPlot: 25\nEnableDebug: 2\nMaxTemperature: 651\nSWRescAutoTune: 115\n"
      "BufferingTime: 100\nChunkTime: 10\nTcpPort: 7001\nPeak_ValDec: 15\nBTN_longpress_Time: 8\n"
      "NumBanco: 7\nTUNEenabled: 258\nDivide: 4x\n");
  EXPECT_EQ(w->antennaIdx, 2);
  EXPECT_DOUBLE_EQ(w->offsetPlot, 2.5);
  EXPECT_EQ(w->debugMode, 2);
  EXPECT_FLOAT_EQ(w->maxTemperature, 65.1f);
  EXPECT_FLOAT_EQ(w->swrEscAutoTune, 1.15f);
  EXPECT_EQ(w->chunkSamples, 480);
  EXPECT_EQ(w->tcpPort, 7001);
  EXPECT_FLOAT_EQ(PeakDecrement, 1.5f);
  EXPECT_FLOAT_EQ(TIME_LONG_PRESS, 0.8f);
  EXPECT_EQ(w->bankIdx, 7);
  EXPECT_EQ(w->tuneEnabled, 2);  // kept in eight bits
  EXPECT_EQ(w->divideFactor, 4);
  ASSERT_TRUE(writeSetup(w.w));
  const std::string f = sb.readFile("/opt/set/setup.txt");
  for (const char* line : {"NumAntenna: 3\n", "OffsetPlot: 25\n", "EnableDebug: 0\n", "MaxTemperature: 651\n",
                           "SWRescAutoTune: 115\n", "TcpPort: 7001\n", "Peak_ValDec: 15\n", "BTN_longpress_Time: 8\n",
                           "NumBanco: 7\n", "TUNEenabled: 2\n", "Divide: 4\n"})
    EXPECT_NE(f.find(line), std::string::npos) << line;
}

TEST_F(SettingsTest, BufferingChunksInEitherOrder) {
  readWith("BufferingTime: 100\nChunkTime: 10\n");
  EXPECT_EQ(w->bufferingChunks, 10);
  EXPECT_EQ(w->chunkSamples, 480);
  readWith("ChunkTime: 20\nBufferingTime: 100\n");
  EXPECT_EQ(w->bufferingChunks, 5);
  EXPECT_EQ(w->chunkSamples, 960);
}

TEST_F(SettingsTest, ZeroChunkTimeIsRefused) {
  readWith("ChunkTime: 0\nBufferingTime: 100\n");
  EXPECT_FLOAT_EQ(w->setup->chunkTime, 10.0f);
  EXPECT_EQ(w->bufferingChunks, 10);
  ASSERT_TRUE(writeSetup(w.w));
  EXPECT_NE(sb.readFile("/opt/set/setup.txt").find("ChunkTime: 10.000000\n"), std::string::npos);
}

TEST_F(SettingsTest, SpectrumRunningFlag) {
  readWith("EnableFFT: 0\nEnable1600: 1\n");
  EXPECT_EQ(w->setup->enableFFT, '0');
  EXPECT_EQ(w->setup->fftRunning, '1');
  readWith("Enable1600: 0\nEnableFFT: 0\n");
  EXPECT_EQ(w->setup->fftRunning, '0');
}

TEST_F(SettingsTest, BadLinesAreIgnoredOrHarmless) {
  readWith(
      "NumAntenna:3\n"                  // no blank after the colon
      "Unknown: 5\n"                    // unknown key
      "EnableCAT: 1\nEnableCAT: 0\n"    // given twice: the last wins
      "MaxTempAllowed: abc\n"           // not a number: field unchanged, slot takes the text
      "PSpar1: 99999999999999999999\n"  // out of range
      "Server: " +
      std::string(300, 'x') +
      "\n"            // longer than the read buffer and the slot
      "Pitch: 1\r\n"  // CR LF
      "LinPort: /dev/ttyUSB0\n");
  EXPECT_EQ(w->antennaIdx, 0);
  EXPECT_EQ(w->setup->enableCAT, '0');
  EXPECT_EQ(w->maxTempAllowed, 75);
  EXPECT_STREQ(w->setup->maxTempAllowed, "abc");
  EXPECT_EQ(setupText(w->setup->server), std::string(15, 'x'));
  EXPECT_STREQ(w->setup->pitch, "1");
  EXPECT_STREQ(w->setup->linPort, "/dev/ttyUSB0");
  EXPECT_TRUE(log.contains(LogLevel::Info, "Pitch: -1-"));
  EXPECT_TRUE(log.contains(LogLevel::Info, "Divide: -11- -0-"));
}

TEST_F(SettingsTest, TemperatureSetPointsAreLimited) {
  readWith("MaxTemperature: 900\nMaxTempAllowed: 75\nMaxTemperature2: 100\n");
  EXPECT_FLOAT_EQ(w->maxTemperature, 75.0f);
  EXPECT_FLOAT_EQ(w->maxTemperature2, 20.0f);
}

TEST_F(SettingsTest, FailingRemountLeavesTheFileAndMemory) {
  readWith("NumAntenna: 2\n");
  const std::string before = sb.readFile("/opt/set/setup.txt");
  setProfileCommand(Cmd::RemountSetRw, "exit 3");
  w->antennaIdx = 2;
  EXPECT_FALSE(writeSetup(w.w));
  EXPECT_EQ(sb.readFile("/opt/set/setup.txt"), before);
  EXPECT_EQ(w->antennaIdx, 2);
  bool logged = false;
  for (auto& [lvl, text] : log.lines())
    if (lvl == LogLevel::Err && text.rfind("can't mount rw /opt/set/ error ", 0) == 0) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(SettingsTest, FailingReadOnlyRemountIsLoggedAfterTheWrite) {
  initSetup(w.w);
  setProfileCommand(Cmd::RemountSetRo, "exit 1");
  ASSERT_TRUE(writeSetup(w.w));
  EXPECT_EQ(sb.readFile("/opt/set/setup.txt").substr(0, 14), "EnableKeyb: 1\n");
  bool logged = false;
  for (auto& [lvl, text] : log.lines())
    if (lvl == LogLevel::Err && text.rfind("can't mount ro /opt/set/ error ", 0) == 0) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(SettingsTest, InterruptedSaveLeavesTheOldFile) {
  readWith("NumAntenna: 2\n");
  ASSERT_TRUE(writeSetup(w.w));
  const std::string good = sb.readFile("/opt/set/setup.txt");
  // A save cut off before its rename leaves only a partial temporary file.
  sb.writeFile("/opt/set/setup.txt.tmp", "EnableKeyb: 0\nEnab");
  readSetup(w.w);
  EXPECT_EQ(w->antennaIdx, 1);
  EXPECT_EQ(sb.readFile("/opt/set/setup.txt"), good);
  // The next save replaces the leftover as well.
  ASSERT_TRUE(writeSetup(w.w));
  EXPECT_FALSE(sb.exists("/opt/set/setup.txt.tmp"));
  EXPECT_EQ(sb.readFile("/opt/set/setup.txt"), good);
}

TEST_F(SettingsTest, SaveIntoAMissingDirectoryFailsCleanly) {
  readSetup(w.w);
  setProfileCommand(Cmd::RemountSetRw, "true");
  std::string cmd = "rm -rf '" + sb.path("/opt/set") + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_FALSE(writeSetup(w.w));
}
// Values scaled by 10 or 100 are read as n / 10 or n / 100 and must be
// written back as n, whatever the float rounding of the quotient (106 read as
// 1.06f is 105.99999 times 100).
TEST_F(SettingsTest, ScaledValuesRoundTripExactly) {
  readWith("SWRescAutoTune: 106\nPeak_ValDec: 651\nOffsetPlot: -37\n");
  const std::string f = settingsFileText(w.w);
  for (const char* line : {"SWRescAutoTune: 106\n", "Peak_ValDec: 651\n", "OffsetPlot: -37\n"})
    EXPECT_NE(f.find(line), std::string::npos) << line;
  // Every value the five-character slots can hold, set as the reader sets it.
  for (int n = -9999; n <= 99999; n++) {
    w->swrEscAutoTune = static_cast<float>(n / 100.0);
    w->maxTemperature = static_cast<float>(n / 10.0);
    TIME_LONG_PRESS = static_cast<float>(n / 10.0);
    const std::string text = settingsFileText(w.w);
    const std::string num = std::to_string(n).substr(0, 5) + "\n";
    ASSERT_NE(text.find("SWRescAutoTune: " + num), std::string::npos) << n;
    ASSERT_NE(text.find("MaxTemperature: " + num), std::string::npos) << n;
    ASSERT_NE(text.find("BTN_longpress_Time: " + num), std::string::npos) << n;
  }
}

// Text values, including one ending in CR, come back unchanged from a save.
TEST_F(SettingsTest, TextValuesRoundTripUnchanged) {
  for (const char* value : {"hw:\r", "hw:1", "a b\r"}) {
    readWith(std::string("AudioOut: ") + value + "\r\n");
    ASSERT_STREQ(w->setup->audioOut, value);
    ASSERT_TRUE(writeSetup(w.w));
    readSetup(w.w);
    EXPECT_STREQ(w->setup->audioOut, value);
  }
}

// A digit outside what its setting can take is refused: the previous value
// stays and the next save writes that.
TEST_F(SettingsTest, OutOfRangeDigitsAreRefused) {
  struct Case {
    const char* line;
    const char* written;
  } cases[] = {
      {"FANmode: 3\n", "FANmode: 0\n"},
      {"FANmode: 2\n", "FANmode: 2\n"},
      {"NumAntenna: 4\n", "NumAntenna: 1\n"},
      {"NumAntenna: 0\n", "NumAntenna: 1\n"},
      {"Attenuator: 4\n", "Attenuator: 0\n"},
      {"AttenuatorTune: 3\n", "AttenuatorTune: 3\n"},
      {"SaveScreenIdx: 5\n", "SaveScreenIdx: 0\n"},
      {"ViewType: x\n", "ViewType: 1\n"},
      {"TempMode: \n", "TempMode: 0\n"},
  };
  for (const Case& c : cases) {
    readWith(c.line);
    ASSERT_TRUE(writeSetup(w.w));
    EXPECT_NE(sb.readFile("/opt/set/setup.txt").find(c.written), std::string::npos) << c.line;
  }
  readWith("FANmode: 7\n");
  EXPECT_EQ(w->fanMode, 0);
  EXPECT_EQ(w->setup->fanMode, '0');
}

// Chunk and buffering times that the audio path cannot use are refused (the
// previous values stay) and what is kept is what a save writes back.
TEST_F(SettingsTest, UnusableAudioTimesAreRefused) {
  struct Case {
    const char* file;
    float chunk, buffering;
    int samples, chunks;
  } cases[] = {
      {"ChunkTime: 20\nBufferingTime: 100\n", 20, 100, 960, 5},
      {"BufferingTime: 100\nChunkTime: 20\n", 20, 100, 960, 5},
      {"ChunkTime: 1e30\n", 10, 100, 480, 10},
      {"ChunkTime: 1e-30\n", 10, 100, 480, 10},
      {"ChunkTime: nan\n", 10, 100, 480, 10},
      {"ChunkTime: inf\n", 10, 100, 480, 10},
      {"ChunkTime: -5\n", 10, 100, 480, 10},
      {"BufferingTime: nan\n", 10, 100, 480, 10},
      {"BufferingTime: 1e30\n", 10, 100, 480, 10},
      {"BufferingTime: -1\n", 10, 100, 480, 10},
      // 0.1 ms fits only with the file's own short buffering time
      {"BufferingTime: 10\nChunkTime: 0.1\n", 0.1f, 10, 4, 100},
      {"ChunkTime: 0.1\nBufferingTime: 10\n", 0.1f, 10, 4, 100},
  };
  for (const Case& c : cases) {
    readWith(c.file);
    EXPECT_FLOAT_EQ(w->setup->chunkTime, c.chunk) << c.file;
    EXPECT_FLOAT_EQ(w->setup->bufferingTime, c.buffering) << c.file;
    EXPECT_EQ(w->chunkSamples, c.samples) << c.file;
    EXPECT_EQ(w->bufferingChunks, c.chunks) << c.file;
    const std::string first = settingsFileText(w.w);
    sb.writeFile("/opt/set/setup.txt", first);
    readSetup(w.w);
    EXPECT_EQ(settingsFileText(w.w), first) << c.file;
  }
  readWith("ChunkTime: 1e30\n");
  bool logged = false;
  for (auto& [lvl, text] : log.lines())
    if (lvl == LogLevel::Err && text.rfind("ChunkTime 1e30 refused", 0) == 0) logged = true;
  EXPECT_TRUE(logged);
}
}  // namespace
