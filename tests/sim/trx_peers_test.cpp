// The simulated FT-817 and the simulated CAT port of the maker's transceiver:
// their answers to the byte, their faults, and their refusal of a line set up
// wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "sandbox_fixture.h"
#include "sim/lib/ft817_model.h"
#include "sim/lib/zem_cat_model.h"

namespace {
const std::string kPoll("\0\0\0\0\x03", 5);

std::string readFor(int fd, int ms) {
  std::string out;
  char b[64];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, ms) > 0) {
    const ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) break;
    out.append(b, static_cast<size_t>(n));
  }
  return out;
}

int openLine(const std::string& path, speed_t speed, bool twoStop) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  cfmakeraw(&t);
  t.c_cflag |= CS8 | CREAD | CLOCAL | (twoStop ? CSTOPB : 0);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}
}  // namespace

TEST(Ft817Peer, AnswersInBcdWithItsFaults) {
  trxsim::Ft817Model m;
  struct Case {
    uint32_t hz;
    const char* bytes;
  } cases[] = {{14234560, "0142345601"}, {432100000, "4321000001"}, {7000009, "0070000001"}, {0, "0000000001"}};
  for (const Case& c : cases) {
    m.setFrequency(c.hz);
    EXPECT_EQ(hex(m.feed(kPoll, 0)), c.bytes) << c.hz;
  }
  m.setFrequency(14234560);
  m.injectBadBcd();
  EXPECT_EQ(hex(m.feed(kPoll, 0)), "014A345601");
  m.injectDrop();
  EXPECT_EQ(hex(m.feed(kPoll, 0)), "01425601");
  m.injectExtraByte();
  EXPECT_EQ(hex(m.feed(kPoll, 0)), "014234560100");
  EXPECT_EQ(hex(m.feed(kPoll, 0)), "0142345601");  // faults are one-shot
  m.setSilent(true);
  EXPECT_EQ(m.feed(kPoll, 0), "");
  m.setSilent(false);
  // Unknown opcodes are not answered; a half command is forgotten after a gap.
  EXPECT_EQ(m.feed(std::string("\0\0\0\0\x55", 5), 0), "");
  EXPECT_EQ(m.feed(std::string("\0\0", 2), 1000), "");
  EXPECT_EQ(hex(m.feed(kPoll, 2000)), "0142345601");
  EXPECT_EQ(m.stats().ignored, 1u);
}

// The commands a CAT master (Hamlib's FT-817 backend, the controller) uses,
// in the order a session makes them, with the radio's answers.
TEST(Ft817Peer, SetsKeysAndReportsAsTheRadio) {
  trxsim::Ft817Model m;
  m.setFrequency(14070000);
  uint32_t carrier = 0;
  m.setFreqSink([&](uint32_t hz) { carrier = hz; });
  auto cmd = [](const char* hex5) {
    std::string s;
    for (int i = 0; i < 10; i += 2) s += static_cast<char>(std::stoi(std::string(hex5 + i, 2), nullptr, 16));
    return s;
  };
  const struct {
    const char* cmd;
    const char* answer;
  } steps[] = {
      {"00540000BB", "0000"},        // EEPROM 0x54/0x55: VFO A
      {"0000000003", "0140700001"},  // frequency and mode
      {"0070500001", "00"},          // set 7.050000 MHz
      {"0000000003", "0070500001"},  // read back
      {"007050A001", ""},            // not BCD: refused, no acknowledgement
      {"0000000003", "0070500001"},  // the dial stays
      {"0000000007", "00"},          // mode LSB
      {"0500000007", ""},            // no such mode
      {"0000000003", "0070500000"},  // read back
      {"00000000F7", "FF"},          // receiving
      {"0000000008", "00"},          // key
      {"0000000008", "F0"},          // already keyed
      {"00000000F7", "00"},          // transmitting
      {"00000000E7", "05"},          // receiver status
      {"0000000088", "00"},          // unkey
      {"00000000F7", "FF"},          // receiving again
      {"FFFF0000BB", ""},            // beyond the EEPROM
      {"0000000081", "00"},          // to VFO B: its own dial and mode
      {"00540000BB", "0001"},        // the EEPROM tells VFO B
      {"0000000003", "0070500000"},  // VFO B's dial
      {"0141000001", "00"},          // set VFO B to 14.1 MHz
      {"0000000081", "00"},          // back to A
      {"0000000003", "0070500000"},  // VFO A as it was
      {"0000000081", "00"},          // B again
      {"0000000003", "0141000000"},  // with its own frequency
      {"0000000081", "00"},          // and back to A
  };
  for (const auto& s : steps) EXPECT_EQ(hex(m.feed(cmd(s.cmd), 0)), s.answer) << s.cmd;
  EXPECT_EQ(carrier, 7050000u);
  EXPECT_EQ(m.stats().ignored, 3u);
  EXPECT_EQ(m.stats().sets, 10u);
  EXPECT_EQ(m.mode(), 0u);
  EXPECT_FALSE(m.transmitting());
}

TEST(Ft817Peer, OnlyAnswersA38400TwoStopBitLine) {
  Sandbox sb;
  trxsim::Ft817Model m;
  trxsim::Ft817Runner r(m);
  std::string err;
  ASSERT_TRUE(r.start(sb.path("/dev/QARN817"), &err)) << err;
  for (auto [speed, twoStop, answered] :
       {std::tuple{B9600, true, false}, std::tuple{B38400, false, false}, std::tuple{B38400, true, true}}) {
    const int fd = openLine(sb.path("/dev/QARN817"), speed, twoStop);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kPoll.data(), kPoll.size()), 5);
    EXPECT_EQ(readFor(fd, 200).size(), answered ? 5u : 0u) << speed << " " << twoStop;
    close(fd);
  }
  EXPECT_GT(r.stats().badLine, 0u);
  r.stop();
}

TEST(ZemCatPeer, AnswersEchoesAndBursts) {
  trxsim::ZemCatModel m;
  EXPECT_EQ(m.feed("DT;"), "DT001;");
  EXPECT_EQ(m.feed("FA"), "");
  EXPECT_EQ(m.feed(";MD;"), "FA00014070000;MD2;");
  EXPECT_EQ(m.feed("FA00007050000;"), "FA00007050000;");
  EXPECT_EQ(m.feed("FA;XX;"), "FA00007050000;?;");
  EXPECT_EQ(m.burst(4), "FA00007050000;MD2;SM00021;RX;");
  m.setIdentity("DT002;");
  EXPECT_EQ(m.feed("DT;"), "DT002;");

  Sandbox sb;
  trxsim::ZemCatRunner r(m);
  std::string err;
  ASSERT_TRUE(r.start(sb.path("/dev/QARNCAT0"), sb.path("/run/lsusb.txt"), true, &err)) << err;
  EXPECT_EQ(sb.readFile("/run/lsusb.txt"), trxsim::zemUsbListing(true));
  // The sandbox's lsusb lists what the peer published.
  EXPECT_NE(readShell(sb.path("/bin/lsusb")).find("ID 0d8c:01af"), std::string::npos);
  const int fd = openLine(sb.path("/dev/QARNCAT0"), B9600, false);
  ASSERT_EQ(write(fd, "DT;", 3), 3);
  EXPECT_EQ(readFor(fd, 200), "");  // wrong speed: nothing understood
  close(fd);
  r.stop();
  EXPECT_FALSE(sb.exists("/run/lsusb.txt"));
}
