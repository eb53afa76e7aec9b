// The rigctld protocol without a socket: how a line is read, what each route
// answers in the plain and the extended forms, the FT-817 bytes behind a set,
// and how a job's result becomes the answer.
#include "trx/rigctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sandbox_fixture.h"

namespace {
RigctlView station(int route) {
  RigctlView v;
  v.route = route;
  v.freqHz = route == 1 ? 14074000 : 7050000;
  v.vfo = route == 1 ? 1 : 0;
  v.ft817Mode = 0x01;
  v.extioTx = 1;
  v.swr = 1.42f;
  v.fwdW = 45.5f;
  v.maxW = 60;
  v.tempC = 41.25f;
  v.pttAllowed = true;
  v.bands = {{7000000, 7300000}, {14000000, 14350000}};
  return v;
}

std::string answer(const RigctlView& v, const std::string& line) {
  RigctlCmd c;
  EXPECT_TRUE(ParseRigctlLine(line, &c)) << line;
  const RigctlStep st = RigctlExecute(v, c);
  if (st.setHz) return "set " + std::to_string(st.setHz) + " " + st.text;
  return st.job ? "job " + hex(std::string(reinterpret_cast<const char*>(st.job->cmd), 5)) : st.text;
}
}  // namespace

TEST(RigctlParse, LinesCommandsAndForms) {
  const struct {
    const char* line;
    const char* name;
    char sep;
    size_t args;
  } cases[] = {
      {"f", "get_freq", 0, 0},
      {"F 7050000.000000\r", "set_freq", 0, 1},
      {"+f", "get_freq", '\n', 0},
      {";F 7050000", "set_freq", ';', 1},
      {"|\\get_powerstat", "get_powerstat", '|', 0},
      {"\\chk_vfo", "chk_vfo", 0, 0},
      {"  M\tUSB   2400  ", "set_mode", 0, 2},
      {"\\set_freq 7000000", "set_freq", 0, 1},
  };
  for (const auto& c : cases) {
    RigctlCmd cmd;
    ASSERT_TRUE(ParseRigctlLine(c.line, &cmd)) << c.line;
    EXPECT_GE(cmd.id, 0) << c.line;
    EXPECT_EQ(cmd.name, c.name) << c.line;
    EXPECT_EQ(cmd.sep, c.sep) << c.line;
    EXPECT_EQ(cmd.args.size(), c.args) << c.line;
  }
  RigctlCmd cmd;
  EXPECT_FALSE(ParseRigctlLine("", &cmd));
  EXPECT_FALSE(ParseRigctlLine(" \t\r", &cmd));
  // Not commands: several letters, an unknown long name, bytes that are not text.
  const std::string junks[] = {"fF", "xyz", "\\foo", "\\", "+", std::string("f\0", 2), "\x80\x81"};
  for (const std::string& junk : junks) {
    ASSERT_TRUE(ParseRigctlLine(junk, &cmd)) << junk;
    EXPECT_EQ(cmd.id, -1) << junk;
  }
  ASSERT_TRUE(ParseRigctlLine(std::string("f \x01\x02", 4), &cmd));
  EXPECT_EQ(cmd.id, -1);
  EXPECT_EQ(cmd.name, "");  // never echoed back
}

// What each route answers, exactly as Hamlib's NET rigctl client reads it.
TEST(RigctlAnswers, PerRoute) {
  const struct {
    int route;
    const char* line;
    const char* answer;
  } cases[] = {
      // Frequency on every route; sets only on the FT-817.
      {0, "f", "7050000\n"},
      {1, "f", "14074000\n"},
      {2, "f", "7050000\n"},
      {0, "F 7000000", "RPRT -11\n"},
      {1, "F 7000000", "RPRT -11\n"},
      {2, "F 7050000.000000", "job 0070500001"},
      {2, "F 14074005", "job 0140740101"},  // to the radio's 10 Hz steps
      {2, "F abc", "RPRT -1\n"},
      {2, "F -5", "RPRT -1\n"},
      {2, "F 1e10", "RPRT -1\n"},
      {2, "F", "RPRT -1\n"},
      // The CI-V and Kenwood routes: the route's thread takes the set.
      {3, "f", "7050000\n"},
      {4, "f", "7050000\n"},
      {3, "F 7050000", "set 7050000 RPRT 0\n"},
      {4, "F 14074005", "set 14074005 RPRT 0\n"},
      {3, "F 1e10", "RPRT -1\n"},
      {4, "+F 21100000", "set 21100000 set_freq: 21100000\nRPRT 0\n"},
      {3, "m", "RPRT -11\n"},
      {4, "T 1", "RPRT -11\n"},
      // Mode: only the FT-817 reports it.
      {2, "m", "USB\n0\n"},
      {0, "m", "RPRT -11\n"},
      {1, "m", "RPRT -11\n"},
      {2, "M LSB 0", "job 0000000007"},
      {2, "M CW", "job 0200000007"},
      {2, "M PKTFM 2400", "job 0C00000007"},
      {2, "M FOO 0", "RPRT -1\n"},
      {2, "M USB wide", "RPRT -1\n"},
      {1, "M USB 2400", "RPRT -11\n"},
      // VFO: the ext-IO route shows which; nobody selects another.
      {1, "v", "VFOB\n"},
      {0, "v", "VFOA\n"},
      {1, "V VFOB", "RPRT 0\n"},
      {1, "V VFOA", "RPRT -11\n"},
      {2, "V currVFO", "RPRT 0\n"},
      {2, "V Nowhere", "RPRT -1\n"},
      {1, "s", "0\nVFOB\n"},
      {0, "S 0 VFOA", "RPRT 0\n"},
      {0, "S 1 VFOB", "RPRT -11\n"},
      // PTT: the ext-IO route reports it; only the FT-817 keys.
      {1, "t", "1\n"},
      {0, "t", "RPRT -11\n"},
      {2, "t", "job 00000000F7"},
      {2, "T 1", "job 0000000008"},
      {2, "T 0", "job 0000000088"},
      {2, "T 3", "job 0000000008"},
      {2, "T on", "RPRT -1\n"},
      {0, "T 1", "RPRT -11\n"},
      {1, "T 1", "RPRT -11\n"},
      // The amplifier's readings, on every route.
      {0, "l SWR", "1.420000\n"},
      {1, "l RFPOWER_METER_WATTS", "45.500000\n"},
      {2, "l RFPOWER_METER", "0.758333\n"},
      {2, "l TEMP_METER", "41.250000\n"},
      {2, "l STRENGTH", "RPRT -11\n"},
      {2, "l foo!", "RPRT -1\n"},
      {2, "l", "RPRT -1\n"},
      {2, "L RFPOWER 0.5", "RPRT -11\n"},
      {2, "u MON", "RPRT -11\n"},
      // Extended forms.
      {2, "+f", "get_freq:\nFrequency: 7050000\nRPRT 0\n"},
      {2, ";f", "get_freq:;Frequency: 7050000;RPRT 0\n"},
      {2, "|m", "get_mode:|Mode: USB|Passband: 0|RPRT 0\n"},
      {0, "+F 7000000", "set_freq: 7000000\nRPRT -11\n"},
      {1, "+s", "get_split_vfo:\nSplit: 0\nTX VFO: VFOB\nRPRT 0\n"},
      {0, "+l SWR", "get_level: SWR\n1.420000\nRPRT 0\n"},
      {1, "+t", "get_ptt:\nPTT: 1\nRPRT 0\n"},
      {1, "+V VFOB", "set_vfo: VFOB\nRPRT 0\n"},
      {0, "+\\get_powerstat", "get_powerstat:\nPower Status: 1\nRPRT 0\n"},
      {0, "\\get_powerstat", "1\n"},
      {0, "\\chk_vfo", "0\n"},
      {0, "+\\chk_vfo", "ChkVFO: 0\n"},
      {0, "\\get_lock_mode", "0\n"},
      {0, "\\set_powerstat 0", "RPRT -11\n"},
      // Unknown commands get an error report, never silence.
      {0, "xyz", "RPRT -1\n"},
      {0, "+\\nothing", "RPRT -1\n"},
      {0, "q", "RPRT 0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(station(c.route), c.line), c.answer) << c.route << " " << c.line;
}

TEST(RigctlAnswers, FrequencyAndModeUnknownOnTheFt817UntilItAnswers) {
  RigctlView v = station(2);
  v.freqHz = 0;
  v.ft817Mode = -1;
  EXPECT_EQ(answer(v, "f"), "RPRT -5\n");
  EXPECT_EQ(answer(v, "m"), "RPRT -5\n");
  v.ft817Mode = 0x77;  // a byte this server has no name for
  EXPECT_EQ(answer(v, "m"), "RPRT -11\n");
}

TEST(RigctlAnswers, SafetyRefusesKeyingAndTurningTheDialButNeverUnkeying) {
  RigctlView v = station(2);
  v.keyRefusal = "a latched alarm";
  EXPECT_EQ(answer(v, "T 1"), "RPRT -9\n");
  EXPECT_EQ(answer(v, "+T 1"), "set_ptt: 1\nRPRT -9\n");
  EXPECT_EQ(answer(v, "T 0"), "job 0000000088");
  v.keyRefusal = nullptr;
  v.tuneRefusal = "transmitting";
  EXPECT_EQ(answer(v, "F 7100000"), "RPRT -9\n");
  v.tuneRefusal = nullptr;
  v.pttAllowed = false;
  EXPECT_EQ(answer(v, "T 1"), "RPRT -11\n");
  EXPECT_EQ(answer(v, "T 0"), "RPRT -11\n");

  // A keying job goes stale after a second; a release is always sent.
  RigctlCmd c;
  ASSERT_TRUE(ParseRigctlLine("T 1", &c));
  RigctlStep st = RigctlExecute(station(2), c);
  ASSERT_TRUE(st.job);
  EXPECT_EQ(st.keying, 1);
  EXPECT_GT(st.job->expireMs, 0);
  ASSERT_TRUE(ParseRigctlLine("T 0", &c));
  st = RigctlExecute(station(2), c);
  ASSERT_TRUE(st.job);
  EXPECT_EQ(st.keying, -1);
  EXPECT_EQ(st.job->expireMs, 0);
  // A set frequency is answered once a poll has seen it.
  ASSERT_TRUE(ParseRigctlLine("F 7050000", &c));
  EXPECT_TRUE(RigctlExecute(station(2), c).job->afterPoll);
}

TEST(RigctlAnswers, JobResults) {
  const struct {
    const char* line;
    int state;
    uint8_t byte;
    const char* answer;
  } cases[] = {
      {"t", 1, 0xFF, "0\n"},
      {"t", 1, 0x05, "1\n"},
      {"+t", 1, 0x00, "get_ptt:\nPTT: 1\nRPRT 0\n"},
      {"T 1", 1, 0x00, "RPRT 0\n"},
      {"T 1", 1, 0xF0, "RPRT 0\n"},  // already keyed
      {"T 1", 1, 0x11, "RPRT -9\n"},
      {"F 7050000", 1, 0x00, "RPRT 0\n"},
      {"F 7050000", 1, 0xF0, "RPRT -9\n"},
      {"F 7050000", -1, 0x00, "RPRT -5\n"},
      {"M USB", -2, 0x00, "RPRT -5\n"},
      {"t", -1, 0x00, "RPRT -5\n"},
  };
  for (const auto& c : cases) {
    RigctlCmd cmd;
    ASSERT_TRUE(ParseRigctlLine(c.line, &cmd));
    Ft817Job j;
    j.answer[0] = c.byte;
    j.state = c.state;
    EXPECT_EQ(RigctlJobAnswer(cmd, j), c.answer) << c.line << " " << c.state << " " << int(c.byte);
  }
}

// The capabilities Hamlib's client reads at open: the filter table's bands,
// the levels, and PTT and set frequency only where they exist.
TEST(RigctlAnswers, DumpStatePerRoute) {
  RigctlView v = station(2);
  std::string s = answer(v, "\\dump_state");
  EXPECT_EQ(s.rfind("1\n2\n0\n7000000.000000 7300000.000000 0x10ff -1 -1 0x3 0x0\n"
                    "14000000.000000 14350000.000000 0x10ff -1 -1 0x3 0x0\n0 0 0 0 0 0 0\n0 0 0 0 0 0 0\n",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("\n0x1008110000000\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\nptt_type=0x1\n"), std::string::npos);
  EXPECT_NE(s.find("\nhas_set_freq=1\n"), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 5), "done\n");
  v.pttAllowed = false;
  EXPECT_NE(answer(v, "\\dump_state").find("\nptt_type=0x0\n"), std::string::npos);
  for (int route : {3, 4})
    EXPECT_NE(answer(station(route), "\\dump_state").find("\nhas_set_freq=1\n"), std::string::npos) << route;
  for (int route : {0, 1}) {
    s = answer(station(route), "\\dump_state");
    EXPECT_NE(s.find("\nptt_type=0x0\n"), std::string::npos) << route;
    EXPECT_NE(s.find("\nhas_set_freq=0\n"), std::string::npos) << route;
  }
  EXPECT_NE(answer(station(1), "\\dump_state").find(" 0x10000003 0x0\n"), std::string::npos);
}
