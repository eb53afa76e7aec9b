// Network settings file, octet editing and the version check of the
// network-information command.
#include "ui/network.h"

#include <gtest/gtest.h>

#include "sandbox_fixture.h"

namespace {
// Feeds the network code a prepared interfaces file or a printf in place of the real command, then
// checks globals, the file and fields of the works. ReadLanParam fills text globals such as IP and
// DNS, and SaveLanParam puts the octets of IP_v back into the file, so reading comes before
// editing and saving. In the command output the first line carries the offered versions behind
// lanState and the second the text for lanText.
TEST(Network, ReadAndSaveInterfaces) {
  Sandbox sb;
  TestWorks w;
  sb.writeFile("/etc/network/interfaces",
               "auto eth0\niface eth0 inet static\naddress 192.168.1.10\nnetmask 255.255.255.0\n"
               "  address 10.0.0.1\ngateway \nnameserver 8.8.4.4\n");
  ASSERT_EQ(ReadLanParam(), 0);
  EXPECT_STREQ(IP, "10.0.0.1");  // an indented line is read too (it comes last here)
  EXPECT_STREQ(NetMask, "255.255.255.0");
  EXPECT_EQ(Gateway_none, 1);
  EXPECT_EQ(DNS_none, 0);
  EXPECT_EQ(DNS_v[3], 4);

  SplitAddr("192.168.1.10", IP_v);
  EXPECT_EQ(IP_v[0], 192);
  EXPECT_EQ(IP_v[3], 10);
  IP_v[3] = 77;
  w->lanInfoBusy = 1;  // no information thread from this test
  EXPECT_EQ(SaveLanParam(w.w), 0);
  // The address at the start of a line takes the new octets; the indented one and the empty
  // gateway stay as they were.
  EXPECT_EQ(sb.readFile("/etc/network/interfaces"),
            "auto eth0\niface eth0 inet static\naddress 192.168.1.77\nnetmask 255.255.255.0\n"
            "  address 10.0.0.1\ngateway \nnameserver 8.8.4.4\n");
}

// The last line of the file may lack its line end; a save leaves / read-only.
TEST(Network, LastLineAndReadOnlyAfterSave) {
  Sandbox sb;
  TestWorks w;
  sb.writeFile("/etc/network/interfaces", "address 10.1.2.3\nnameserver 9.9.9.9");
  ASSERT_EQ(ReadLanParam(), 0);
  EXPECT_STREQ(DNS, "9.9.9.9");
  EXPECT_EQ(DNS_v[3], 9);
  setProfileCommand(Cmd::RemountRootRo, "touch " + sb.path("/run/ro"));
  w->lanInfoBusy = 1;
  EXPECT_EQ(SaveLanParam(w.w), 0);
  EXPECT_TRUE(sb.exists("/run/ro"));
  EXPECT_EQ(sb.readFile("/etc/network/interfaces"), "address 10.1.2.3\nnameserver 9.9.9.9\n");
}

TEST(Network, OnlineStatusStillReadsTheOffer) {
  Sandbox sb;
  TestWorks w;
  std::snprintf(w->version, sizeof w->version, "01.005");
  w->ampFwVersion.set("001.012");
  setProfileCommand(Cmd::MyQarn, "printf '01.006   001.012\\nOnline\\n'");
  ReadLANconnection(w.w);
  EXPECT_EQ(w->lanText.get(), "Online");
  EXPECT_EQ(w->lanState, 1);
}

TEST(Network, MissingFileAndFailedRemount) {
  Sandbox sb;
  TestWorks w;
  std::remove(sb.path("/etc/network/interfaces").c_str());
  EXPECT_EQ(ReadLanParam(), -1);
  setProfileCommand(Cmd::RemountRootRwLan, "exit 1");
  EXPECT_EQ(SaveLanParam(w.w), -1);
}

// Codes 1 and 2 step an octet down and up with wrap (0 to 255, 255 to 0) and return the same
// index. Codes 3 and 4 move to the previous and next octet, wrapping from 0 to 3 and from 3 to 0;
// 9 leaves the index alone.
TEST(Network, ModifyOctets) {
  uint8_t o[4] = {0, 10, 255, 1};
  EXPECT_EQ(ModifyIP(1, 0, o), 0);
  EXPECT_EQ(o[0], 255);
  EXPECT_EQ(ModifyIP(2, 2, o), 2);
  EXPECT_EQ(o[2], 0);
  EXPECT_EQ(ModifyIP(4, 3, o), 0);
  EXPECT_EQ(ModifyIP(3, 0, o), 3);
  EXPECT_EQ(ModifyIP(9, 1, o), 1);
  char text[32];
  SplitAddrInv(text, o);
  EXPECT_STREQ(text, "255.10.0.1");
}

// The first number is compared with version, the second with ampFwVersion. Both newer gives 2, the
// first alone gives 1; 01.005 equals the version, so the state stays 0 although 001.012 is above
// 001.010.
TEST(Network, OfferedVersionAgainstFirmware) {
  struct Case {
    const char* first;
    const char* fw;
    int state;
  } cases[] = {
      {"01.006   001.012", "001.010", 2},
      {"01.006   001.012", "001.012", 1},
      {"01.005   001.012", "001.010", 0},
      {"10.006 001.000", "001.000", 1},  // a major of 10 counts as 1
  };
  for (const Case& c : cases) {
    TestWorks w;
    std::snprintf(w->version, sizeof w->version, "01.005");
    w->ampFwVersion.set(c.fw);
    w->lanState = 0;
    ParseLanVersionLine(w.w, c.first);
    EXPECT_EQ(w->lanState, c.state) << c.first << " " << c.fw;
  }
}

TEST(Network, InformationCommandText) {
  Sandbox sb;
  TestWorks w;
  std::snprintf(w->version, sizeof w->version, "01.005");
  w->ampFwVersion.set("001.010");
  setProfileCommand(Cmd::MyQarn, "printf '01.006   001.012\\nLAN ok\\tx\\n'");
  LANInfoThread(w.w);
  // The text ends at the tab, so the x is dropped.
  EXPECT_EQ(w->lanText.get(), "LAN ok");
  EXPECT_EQ(w->lanState, 2);
  EXPECT_EQ(w->lanInfoBusy, 0);
  setProfileCommand(Cmd::MyQarn, "printf '01.006   001.012\\nNo network\\n'");
  ReadLANconnection(w.w);
  // "No network" forces 0 although the same first line gave 2 above.
  EXPECT_EQ(w->lanState, 0);
  EXPECT_EQ(w->lanText.get(), "No network");
}
}  // namespace
