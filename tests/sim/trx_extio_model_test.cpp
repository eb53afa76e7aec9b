// The simulated transceiver: its frames byte for byte against the wire
// format, the commands it obeys and the ones it refuses, and the drive it
// gives the amplifier.
#include "sim/lib/trx_extio_model.h"

#include <gtest/gtest.h>

#include <string>

TEST(TrxExtioModel, FrameHeaderAndParameterBytes) {
  EXPECT_EQ(trxsim::encodeFrame(1, '1', std::string(191, 'x')).substr(0, 6), std::string("\x01") + "1?;00");
  trxsim::TrxState s;
  s.freqA = 0x00D6C3A4;  // 14074788
  s.vfo = trxsim::Vfo::A;
  s.modeA = 4;
  s.tx = true;
  s.rxAnt = true;
  s.squelch = 0;
  s.pitch = 0x258;
  s.shift = -8;
  const std::string p = trxsim::encodeParameters(s, trxsim::Vfo::A);
  ASSERT_EQ(p.size(), 31u);
  EXPECT_EQ(p[0], 0x00);
  EXPECT_EQ(p.substr(1, 8), "00=6<3:4");
  EXPECT_EQ(static_cast<uint8_t>(p[9]), 0xC4);   // marker, transmit, mode 4
  EXPECT_EQ(static_cast<uint8_t>(p[11]), 0x60);  // marker, receive antenna, squelch off
  EXPECT_EQ(p.substr(23, 3), "258");
  EXPECT_EQ(p.substr(26, 5), "????8");
  // Reporting VFO B while A is shown: bit 4 set, bit 5 clear.
  EXPECT_EQ(trxsim::encodeParameters(s, trxsim::Vfo::B)[0], 0x10);
  s.vfo = trxsim::Vfo::Mem;
  EXPECT_EQ(trxsim::encodeParameters(s, trxsim::Vfo::Mem)[0], 0x01);
}

TEST(TrxExtioModel, CommandsDriveAndRefusals) {
  trxsim::TrxExtioModel m;
  double drive = -1;
  m.setDriveSink([&](double w) { drive = w; });
  m.feed("TQ2500;");
  EXPECT_EQ(m.state().tq, 2500);
  EXPECT_EQ(drive, -1);  // no transmit: nothing changes at the amplifier
  m.feed("TU120;TX");
  EXPECT_FALSE(m.state().tx);  // a command counts at its ';'
  m.feed("2;");
  EXPECT_TRUE(m.state().tx);
  EXPECT_TRUE(m.state().tuneCarrier);
  EXPECT_DOUBLE_EQ(drive, 2.5);
  m.feed("RX;");
  EXPECT_FALSE(m.state().tx);
  EXPECT_DOUBLE_EQ(drive, 0.0);
  m.feed("TQ25;TQ-100;FA;");
  const auto cmds = m.commands();
  ASSERT_EQ(cmds.size(), 7u);
  for (size_t i = 0; i < 4; i++) EXPECT_TRUE(cmds[i].known) << cmds[i].text;
  for (size_t i = 4; i < 7; i++) EXPECT_FALSE(cmds[i].known) << cmds[i].text;
  EXPECT_EQ(m.state().tq, 2500);
}

TEST(TrxExtioModel, TicksCarryBothFramesAndStallCutsOne) {
  trxsim::TrxExtioModel m;
  int pause = 0;
  const std::string t = m.nextTick(&pause);
  EXPECT_EQ(pause, 0);
  ASSERT_GE(t.size(), 6u + 1194 + 6 + 31);
  EXPECT_EQ(t.substr(0, 6), std::string("\x00", 1) + "0::40");  // 1194 = 0x4AA
  EXPECT_EQ(t.substr(6 + 1194, 6), std::string("\x01") + "1?100");
  m.requestStall();
  const std::string cut = m.nextTick(&pause);
  EXPECT_GT(pause, 1500);
  EXPECT_LT(cut.size(), t.size());
  EXPECT_EQ(trxsim::trxControl(m, "freq 7100000"), "ok\n");
  EXPECT_EQ(m.shownFrequency(), 7100000u);
  EXPECT_EQ(trxsim::trxControl(m, "vfo c").rfind("error:", 0), 0u);
}
