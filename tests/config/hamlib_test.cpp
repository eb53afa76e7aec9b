// /opt/set/hamlib.txt: what a valid file gives, every bad line named and
// the server left off, an absent file meaning no server, and the save
// through the common read-write section.
#include "config/hamlib.h"

#include <gtest/gtest.h>

#include "sandbox_fixture.h"

TEST(HamlibConfigFile, ValidFilesAndDefaults) {
  HamlibConfig c;
  int line = 0;
  std::string why;
  // Covers CR LF, an empty line, a tab after the colon and a repeated key. Allow lines add up, two
  // networks from the first and one from the second, whereas a second Port line is an error.
  ASSERT_TRUE(
      ParseHamlibConfig("; the shack\r\n\nEnable: 1\nAddress: 192.168.1.20\nPort: 4533\n"
                        "Allow: 192.168.1.0/24, 10.1.2.3\nAllow:\t127.0.0.0/8\nPTT: 1\n",
                        &c, &line, &why))
      << line << " " << why;
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.listenAddr, 0xC0A80114u);
  EXPECT_EQ(c.port, 4533);
  ASSERT_EQ(c.allowed.size(), 3u);
  EXPECT_TRUE(c.pttAllowed);
  EXPECT_TRUE(HamlibClientAllowed(c, 0xC0A801FEu));   // 192.168.1.254
  EXPECT_FALSE(HamlibClientAllowed(c, 0xC0A80201u));  // 192.168.2.1
  EXPECT_TRUE(HamlibClientAllowed(c, 0x0A010203u));
  EXPECT_FALSE(HamlibClientAllowed(c, 0x0A010204u));
  EXPECT_TRUE(HamlibClientAllowed(c, 0x7F000001u));

  // An empty file asks for the server with every default: port 4532, every
  // interface, the unit itself only, no PTT.
  ASSERT_TRUE(ParseHamlibConfig("", &c, &line, &why));
  // The same struct still held port 4533, three networks and PTT from the first parse, so these
  // checks also show that a parse starts again from the defaults.
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.port, 4532);
  EXPECT_EQ(c.listenAddr, 0u);
  EXPECT_FALSE(c.pttAllowed);
  EXPECT_TRUE(HamlibClientAllowed(c, 0x7F000001u));
  EXPECT_FALSE(HamlibClientAllowed(c, 0xC0A80101u));
  ASSERT_TRUE(ParseHamlibConfig("Enable: 0\n", &c, &line, &why));
  EXPECT_FALSE(c.enabled);
  // Allow 0.0.0.0/0 is everybody, by the owner's choice.
  ASSERT_TRUE(ParseHamlibConfig("Allow: 0.0.0.0/0\n", &c, &line, &why));
  EXPECT_TRUE(HamlibClientAllowed(c, 0xC0A80101u));

  // What the writer makes reads back the same.
  HamlibConfig back;
  ASSERT_TRUE(
      ParseHamlibConfig("Address: 10.0.0.1\nPort: 7000\nAllow: 10.0.0.0/8 192.168.7.7\nPTT: 1\n", &c, &line, &why));
  // Compares the written texts instead of the fields, so a setting lost in either direction shows
  // as a difference, provided the writer puts it out.
  ASSERT_TRUE(ParseHamlibConfig(FormatHamlibConfig(c), &back, &line, &why)) << FormatHamlibConfig(c);
  EXPECT_EQ(FormatHamlibConfig(back), FormatHamlibConfig(c));
  EXPECT_EQ(back.port, 7000);
  EXPECT_EQ(back.allowed.size(), 2u);
}

TEST(HamlibConfigFile, BadLinesAreNamedAndLeaveTheServerOff) {
  const struct {
    const char* text;
    int line;
    const char* why;
  } cases[] = {
      {"Enable: 1\nPort: 0\n", 2, "Port is 1-65535"},
      {"Port: 65536\n", 1, "Port is 1-65535"},
      {"Port: 45x\n", 1, "Port is 1-65535"},
      {"Port: 4532\nPort: 4533\n", 2, "Port given twice"},
      {"Enable: yes\n", 1, "Enable is 0 or 1"},
      {"PTT: 2\n", 1, "PTT is 0 or 1"},
      {"Address: 192.168.1\n", 1, "Address is an IPv4 address such as 0.0.0.0"},
      {"Address: 192.168.1.256\n", 1, "Address is an IPv4 address such as 0.0.0.0"},
      {"Allow: 192.168.1.0/33\n", 1, "\"192.168.1.0/33\" is not a network such as 192.168.1.0/24"},
      {"Allow: ::1\n", 1, "\"::1\" is not a network such as 192.168.1.0/24"},
      {"Allow:\n", 1, "Allow needs a network such as 192.168.1.0/24"},
      {"; ok\nPassword: x\n", 2, "unknown key \"Password\""},
      {"Enable 1\n", 1, "not \"Key: value\""},
  };
  for (const auto& c : cases) {
    HamlibConfig cfg;
    int line = 0;
    std::string why;
    EXPECT_FALSE(ParseHamlibConfig(c.text, &cfg, &line, &why)) << c.text;
    EXPECT_EQ(line, c.line) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
    // The first case has a valid "Enable: 1" ahead of its bad line, so what was read before an
    // error must not leave the server on.
    EXPECT_FALSE(cfg.enabled) << c.text;
  }
  HamlibConfig cfg;
  int line = 0;
  std::string why;
  // A line of 600 characters is refused as a whole, and the error still names its line.
  EXPECT_FALSE(ParseHamlibConfig("Enable: 1\n" + std::string(600, 'x') + "\n", &cfg, &line, &why));
  EXPECT_EQ(line, 2);
  // The explicit length 8 keeps the zero byte inside the string: six characters, the zero and the
  // newline. Without it the text would end at "PTT: 1", which is valid.
  EXPECT_FALSE(ParseHamlibConfig(std::string("PTT: 1\0\n", 8), &cfg, &line, &why));
}

TEST(HamlibConfigFile, ReadAndSaveUnderOptSet) {
  Sandbox sb;
  LogCapture log;
  // Absent: no server, and nothing to say about it.
  EXPECT_FALSE(ReadHamlibFile().enabled);
  EXPECT_TRUE(log.lines().empty());

  // Three good lines come before the bad fourth one. The file is refused as a whole, so the server
  // stays off despite "Enable: 1".
  sb.writeFile("/opt/set/hamlib.txt", "Enable: 1\nPort: 4540\nAllow: 192.168.0.0/16\nPTT: maybe\n");
  EXPECT_FALSE(ReadHamlibFile().enabled);
  EXPECT_TRUE(log.contains(LogLevel::Err, "/opt/set/hamlib.txt line 4: PTT is 0 or 1, Hamlib server off"));

  HamlibConfig c;
  c.enabled = true;
  c.port = 4541;
  c.allowed = {{0xC0A80100u, 0xFFFFFF00u}};
  c.pttAllowed = true;
  ASSERT_TRUE(SaveHamlibFile(c));
  EXPECT_EQ(sb.readFile("/opt/set/hamlib.txt"), FormatHamlibConfig(c));
  const HamlibConfig back = ReadHamlibFile();
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.port, 4541);
  EXPECT_TRUE(back.pttAllowed);
  EXPECT_TRUE(HamlibClientAllowed(back, 0xC0A80105u));
  EXPECT_FALSE(HamlibClientAllowed(back, 0x7F000001u));
}
