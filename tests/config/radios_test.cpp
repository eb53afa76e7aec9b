// /opt/set/radios.txt, the CI-V and Kenwood routes' settings: defaults when
// the file or a key is missing, every out-of-range value refused with a log
// line and its default kept, and what the writer makes reads back the same.
#include "config/radios.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sandbox_fixture.h"

namespace {
RadioSettings parse(const std::string& text) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  RadioSettings s = ParseRadioSettings(f);
  if (f) std::fclose(f);
  return s;
}
}  // namespace

TEST(RadioSettingsFile, ValuesDefaultsAndRoundTrip) {
  Sandbox sb;
  // No file: the defaults (IC-705 at 19200 Bd, Kenwood-style at 38400 Bd).
  RadioSettings d = LoadRadioSettings();
  EXPECT_EQ(d.civBaud, 19200);
  EXPECT_EQ(d.civAddr, 0xA4);
  EXPECT_EQ(d.civCtrlAddr, 0xE0);
  EXPECT_EQ(d.kenwoodBaud, 38400);
  EXPECT_TRUE(d.civPort.empty());
  EXPECT_TRUE(d.kenwoodPort.empty());

  const RadioSettings s = parse(
      "; the shack\r\n\nCivPort /dev/ttyUSB1\nCivBaud 9600\nCivAddr 0x70\nCivCtrlAddr 0xE1\n"
      "KenwoodPort\t/dev/ttyACM0\nKenwoodBaud 115200\n");
  EXPECT_EQ(s.civPort, "/dev/ttyUSB1");
  EXPECT_EQ(s.civBaud, 9600);
  EXPECT_EQ(s.civAddr, 0x70);
  EXPECT_EQ(s.civCtrlAddr, 0xE1);
  EXPECT_EQ(s.kenwoodPort, "/dev/ttyACM0");
  EXPECT_EQ(s.kenwoodBaud, 115200);
  const RadioSettings back = parse(RadioSettingsText(s));
  EXPECT_EQ(RadioSettingsText(back), RadioSettingsText(s));

  // Saved through the common save, loaded from the root.
  ASSERT_TRUE(SaveRadioSettings(s));
  EXPECT_EQ(sb.readFile("/opt/set/radios.txt"), RadioSettingsText(s));
  EXPECT_EQ(LoadRadioSettings().civAddr, 0x70);
}

TEST(RadioSettingsFile, OutOfRangeValuesAreRefusedAndNamed) {
  const struct {
    const char* line;
    const char* logged;  // the start of the log line
  } cases[] = {
      {"CivBaud 19201", "radios.txt: CivBaud '19201' refused"},
      {"CivBaud fast", "radios.txt: CivBaud 'fast' refused"},
      {"KenwoodBaud 0", "radios.txt: KenwoodBaud '0' refused"},
      {"CivAddr 0x00", "radios.txt: CivAddr '0x00' refused"},  // the broadcast address
      {"CivAddr 0xE0", "radios.txt: CivAddr '0xE0' refused"},  // a controller's
      {"CivCtrlAddr 0xFD", "radios.txt: CivCtrlAddr '0xFD' refused"},
      {"CivPort ttyUSB0", "radios.txt: CivPort 'ttyUSB0' refused"},
      {"KenwoodPort /dev/a b", "radios.txt: KenwoodPort '/dev/a b' refused"},
      {"CivSpeed 9600", "radios.txt: unknown key 'CivSpeed' ignored"},
      {"CivAddr 0xE0\nCivCtrlAddr 0xA4", "radios.txt: CivAddr '0xE0' refused"},
      {"CivAddr 0x70\nCivCtrlAddr 0x70", "radios.txt: CivAddr equals CivCtrlAddr 0x70, defaults kept"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const RadioSettings s = parse(std::string(c.line) + "\n");
    const RadioSettings d;
    EXPECT_EQ(RadioSettingsText(s), RadioSettingsText(d)) << c.line;
    bool named = false;
    for (const auto& [level, text] : log.lines())
      if (level == LogLevel::Err && text.rfind(c.logged, 0) == 0) named = true;
    EXPECT_TRUE(named) << c.line;
  }
}
