// The maker's transceiver seen by the remote operator: frames from the
// simulator's encoder on the ext-IO pty, the real `Serial` thread reading
// them and the real WebSocket server, and the test's strict client, logged
// in over TCP, checking the parameter text and the rotated spectrum line
// byte by byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "app/startup.h"
#include "config/settings.h"
#include "remote/websocket.h"
#include "remote/ws_client.h"
#include "sandbox_fixture.h"
#include "sim/lib/pty.h"
#include "sim/lib/trx_extio_model.h"

namespace {
const char PASSWORD[] = "op-pass";

uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// A spectrum payload of 1024 + 170 bytes with no repeating pattern, so that a
// line rotated by the wrong amount differs from the right one.
std::string spectrumPayload(uint32_t seed) {
  std::string p(1194, '\0');
  for (auto& c : p) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return p;
}

class ExtIoToRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(sb.path("/dev").c_str(), 0755);
    std::string err;
    ASSERT_TRUE(openPty(&pty, sb.path("/dev/QARNSER"), &err)) << err;
    SET_SETUP_TEXT(w->setup->serPort, "/dev/QARNSER");
    w->setup->enableSerial = '1';
    w->setup->enable1600 = '0';  // the ext-IO line goes to the client
    w->modeWorkIdx = 1;
    w->accessPassword.set(PASSWORD);
    w->tcpPort = 0;
    w->setup->webSocket = '1';
    WsForgetClients();
    server = std::thread(Wsocket, w.w);
    ASSERT_TRUE(waitFor([&] { return w->wsListenPort.load() != 0; }, 10000));
    StartThreadZEM(w.w);
    ASSERT_TRUE(waitFor([&] { return w->serFD.load() > 0; }, 5000));
    client.reset(new WsClient(WsClient::connectTcp(static_cast<uint16_t>(w->wsListenPort.load()))));
    ASSERT_TRUE(client->upgrade());
    ASSERT_TRUE(client->sendText(PASSWORD));
    ASSERT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1; }, 5000));
  }
  void TearDown() override {
    w->setup->enableSerial = '0';
    if (thrSer.joinable()) thrSer.join();
    w->running = 0;
    if (server.joinable()) server.join();
    client.reset();
    closePty(&pty);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next frame with this tag; others (none are expected) are passed over.
  bool nextTagged(const std::string& tag, WsFrame* f) {
    for (int i = 0; i < 50; ++i) {
      if (!client->readFrame(f, 5000)) return false;
      if (f->payload.compare(0, 2, tag) == 0) return true;
    }
    return false;
  }

  Sandbox sb;
  LogCapture log;
  TestWorks w;
  Pty pty;
  std::thread server;
  std::unique_ptr<WsClient> client;
};
}  // namespace

// Each parameter frame reaches the client as a "PA" frame with the payload
// unchanged; the spectrum line that follows arrives as "SP" pieces, rotated
// by the bins of the mode's pitch and the shift from bin 85 on (187.5 Hz a
// bin), wrapping within the first 1024 bytes.
TEST_F(ExtIoToRemote, ParametersAndTheRotatedSpectrumReachTheOperator) {
  struct Case {
    int mode, pitch, shift;
    int start;  // first input byte of the line: 85 + bins, truncated, wrapped
  } cases[] = {
      {1, 600, 0, 85},         // no pitch in this mode
      {4, 600, 0, 81},         // 85 - 3.2
      {6, 700, 1500, 96},      // 85 + 3.73 + 8.0
      {1, 600, -20000, 1003},  // 85 - 106.66 = -21.66: -21 + 1024
      {6, 600, 180000, 24},    // 85 + 3.2 + 959.9 = 1048.1: past the end, from 24
  };
  uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    trxsim::TrxState s;
    s.modeA = c.mode;
    s.pitch = c.pitch;
    s.shift = c.shift;
    const std::string params = trxsim::encodeParameters(s, trxsim::Vfo::A);
    send(trxsim::encodeFrame(1, '1', params));
    WsFrame f;
    ASSERT_TRUE(nextTagged("PA", &f));
    EXPECT_EQ(f.type, 0x82);
    EXPECT_EQ(hex(f.payload), hex("PA" + params));

    const std::string line = spectrumPayload(seed++);
    send(trxsim::encodeFrame(0, '0', line));
    std::string want(1024, '\0');
    for (int j = 0; j < 1024; ++j) want[static_cast<size_t>(j)] = line[static_cast<size_t>((c.start + j) % 1024)];
    std::string got;
    for (uint32_t offset : {0u, 512u}) {
      ASSERT_TRUE(nextTagged("SP", &f)) << offset;
      EXPECT_EQ(f.type, 0x82);
      ASSERT_EQ(f.payload.size(), 522u);
      EXPECT_EQ(get32(f.payload, 2), 1024u);
      EXPECT_EQ(get32(f.payload, 6), offset);
      got += f.payload.substr(10);
    }
    EXPECT_EQ(got, want) << "rotated from " << [&] {
      for (int k = 0; k < 1024; ++k)
        if (got.compare(0, 64, line, static_cast<size_t>(k), 64) == 0) return k;
      return -1;
    }();
  }
}
