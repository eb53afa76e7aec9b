// The WebSocket server against a strict test client: handshake, password,
// the client's messages and controller commands, the frames the senders
// write, and every malformed frame. Most tests serve one connection over a
// socket pair; the listening thread is tested over TCP at the end.
#include "remote/websocket.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "sandbox_fixture.h"
#include "trx/remote_cat.h"
#include "ws_client.h"

namespace {
const char PASSWORD[] = "s3cret";

// A record as the monitor loop fills it: band, interface, attenuator,
// antenna, standby, ATU, tuning, SWR, powers, temperature, voltage, current,
// bank, alarm, versions, NUL padding and the closing ';'.
std::string statusRecord() {
  std::string r = "20m ";
  r += "1201T0";
  r += "001.10"
       "050.00"
       "002.50"
       "45.3"
       "12.3"
       "08.5"
       "01";
  r += '0';
  r += "01.005 001.002";
  r.resize(57, '\0');
  return r + ";";
}

class WsConn : public ::testing::Test {
 protected:
  void SetUp() override {
    w->accessPassword.set(PASSWORD);
    w->maxBank = 3;
    wsStallMs = 400;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    serverFd = sv[0];
    client = std::make_unique<WsClient>(sv[1]);
  }
  void TearDown() override {
    client->close();
    if (server.joinable()) server.join();
    wsStallMs = 5000;
    for (int fd : extraFds) close(fd);
    extraFds.clear();
  }
  // Each test's client has an address of its own: what the server books per
  // address (wrong passwords, log lines) does not carry over.
  void serve(bool upgraded = false) {
    addr = ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::to_string(++serial);
    server = std::thread([this, upgraded] { WsServeClient(w.w, serverFd, upgraded, addr.c_str()); });
  }
  // Upgraded and authorised.
  void authorise() {
    serve();
    ASSERT_TRUE(client->upgrade());
    ASSERT_TRUE(client->sendText(PASSWORD));
    ASSERT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1; }, 3000));
  }
  // A pipe whose read end the test keeps; the write end plays a link port.
  int port() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    extraFds.push_back(p[0]);
    extraFds.push_back(p[1]);
    readEnd = p[0];
    return p[1];
  }
  std::string drain(int fd) {
    std::string s;
    char b[256];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    return s;
  }
  bool serverEnded(int ms = 3000) {
    return waitFor([&] { return w->wsFD.load() == -1 && w->remoteConnected.load() == 0; }, ms);
  }

  Sandbox sb;
  LogCapture log;
  TestWorks w;
  int serverFd = -1;
  int readEnd = -1;
  std::string addr;
  static inline int serial = 0;
  std::vector<int> extraFds;
  std::unique_ptr<WsClient> client;
  std::thread server;
};

TEST(WsHandshake, AcceptValueOfTheExampleKey) {
  EXPECT_EQ(WsAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(WsConn, HandshakeRepliesWithTheAcceptValue) {
  serve();
  ASSERT_TRUE(client->sendRaw(WsClient::request()));
  EXPECT_EQ(client->readReply(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n");
  EXPECT_TRUE(log.contains(LogLevel::Info, "Caught key dGhlIHNhbXBsZSBub25jZQ=="));
  // Not the operator's socket before the password.
  EXPECT_NE(w->wsFD.load(), serverFd);
}

TEST_F(WsConn, PlainConnectionUpgradeNeverCompletesTheHandshake) {
  serve();
  ASSERT_TRUE(client->sendRaw(WsClient::request("Connection: Upgrade")));
  // Seven steps with the blank line are not enough; the stalled request ends
  // at the handshake's deadline (wsPendingMs).
  EXPECT_TRUE(client->closedSilently(wsPendingMs.load() + 5000));
  server.join();
  EXPECT_EQ(w->wsFD.load(), -1);
  EXPECT_FALSE(log.contains(LogLevel::Info, "Receiving data"));
}

TEST_F(WsConn, WrongPasswordsCloseWithoutAFrame) {
  // A prefix, a longer text and the right text with another case all fail.
  for (const char* pw : {"s3cre", "s3cret!", "S3CRET", ""}) {
    SCOPED_TRACE(pw);
    TearDown();
    SetUp();
    serve();
    ASSERT_TRUE(client->upgrade());
    ASSERT_TRUE(client->sendText(pw));
    // A status frame offered meanwhile must not reach the refused client.
    const std::string rec = statusRecord();
    sendWebSockStatusFrame(w.w, reinterpret_cast<const uint8_t*>(rec.data()), 58);
    EXPECT_TRUE(client->closedSilently());
    server.join();
    EXPECT_EQ(w->remoteConnected.load(), 0);
  }
  for (auto& [lvl, text] : log.lines()) EXPECT_EQ(text.find(PASSWORD), std::string::npos) << text;
}

TEST_F(WsConn, UpgradedClientThatNeverSendsThePasswordIsClosed) {
  serve();
  ASSERT_TRUE(client->upgrade());
  // Binary frames do not stand in for the password.
  ASSERT_TRUE(client->sendBinary("STQARNTU2"));
  EXPECT_TRUE(client->closedSilently(5000));
  server.join();
  EXPECT_TRUE(log.contains(LogLevel::Err, "remote client sent no password in time"));
}

TEST_F(WsConn, BinaryCommandsBeforeThePasswordHaveNoEffect) {
  w->catFD = port();
  serve();
  ASSERT_TRUE(client->upgrade());
  ASSERT_TRUE(client->sendBinary("STQARNFD25"));
  ASSERT_TRUE(client->sendBinary("STQARNBANK"));
  ASSERT_TRUE(client->sendBinary("CAFA;"));
  ASSERT_TRUE(client->sendText(PASSWORD));
  ASSERT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1; }, 3000));
  ASSERT_TRUE(client->sendBinary("STQARNFD7"));
  ASSERT_TRUE(waitFor([&] { return w->divideFactor.load() == 7; }, 3000));
  EXPECT_EQ(w->bankIdx.load(), 0);
  EXPECT_EQ(drain(readEnd), "");
  int early = 0;
  for (auto& [lvl, text] : log.lines()) early += text.find("before the password") != std::string::npos;
  EXPECT_EQ(early, 1);
}

TEST_F(WsConn, StatusFrameBytes) {
  authorise();
  const std::string rec = statusRecord();
  sendWebSockStatusFrame(w.w, reinterpret_cast<const uint8_t*>(rec.data()), 58);
  WsFrame f;
  ASSERT_TRUE(client->readFrame(&f));
  EXPECT_EQ(f.type, 0x82);
  EXPECT_EQ(f.payload, "ST" + rec);
}

TEST_F(WsConn, SpectrumOf1100BytesGoesInThreePieces) {
  authorise();
  std::vector<uint8_t> data(1100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  sendWebSockSerSpectrFrame(w.w, data.data(), 1100);
  for (uint32_t off : {0u, 512u, 1024u}) {
    SCOPED_TRACE(off);
    WsFrame f;
    ASSERT_TRUE(client->readFrame(&f));
    ASSERT_EQ(f.payload.size(), 522u);
    EXPECT_EQ(f.payload.substr(0, 2), "SP");
    EXPECT_EQ(hex(f.payload.substr(2, 8)), off == 0     ? "0000044C00000000"
                                           : off == 512 ? "0000044C00000200"
                                                        : "0000044C00000400");
    const size_t n = std::min<size_t>(512, 1100 - off);
    EXPECT_EQ(f.payload.substr(10, n), std::string(data.begin() + off, data.begin() + off + n));
    EXPECT_EQ(f.payload.substr(10 + n), std::string(512 - n, '\0'));
  }
  EXPECT_TRUE(client->quietFor(100));
}

TEST_F(WsConn, AudioChunksGoOutRawOrOpusCoded) {
  w->chunkSamples = 240;
  authorise();
  std::vector<int16_t> chunk(480);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<int16_t>((i * 389) % 20000 - 10000);
  // Compression off: the chunk itself, 960 bytes after the tag and length.
  w->audioBitrate = 0;
  sendWebSockAudioFrame(w.w, chunk.data());
  WsFrame f;
  ASSERT_TRUE(client->readFrame(&f));
  ASSERT_EQ(f.payload.size(), 966u);
  EXPECT_EQ(hex(f.payload.substr(0, 6)), hex("SO") + "000003C0");
  EXPECT_EQ(f.payload.substr(6), std::string(reinterpret_cast<const char*>(chunk.data()), 960));
  // Compressed: an Opus packet that decodes back to one chunk.
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  w->opusEncoder = enc;
  w->audioBitrate = 64000;
  sendWebSockAudioFrame(w.w, chunk.data());
  ASSERT_TRUE(client->readFrame(&f));
  const auto* p = reinterpret_cast<const uint8_t*>(f.payload.data());
  const uint32_t n = (uint32_t{p[2]} << 24) | (uint32_t{p[3]} << 16) | (uint32_t{p[4]} << 8) | p[5];
  ASSERT_EQ(f.payload.size(), n + 6);
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<int16_t> out(480);
  EXPECT_EQ(opus_decode(dec, p + 6, static_cast<opus_int32>(n), out.data(), 240, 0), 240);
  opus_decoder_destroy(dec);
  w->opusEncoder = nullptr;
  opus_encoder_destroy(enc);
}

TEST_F(WsConn, LongCatRepliesAreSplitAndLongParameterTextsDropped) {
  authorise();
  std::string cat(300, 'x');
  for (size_t i = 0; i < cat.size(); ++i) cat[i] = static_cast<char>('A' + i % 26);
  sendWebSockCatFrame(w.w, cat.data(), 300);
  std::string joined;
  for (size_t n : {123u, 123u, 54u}) {
    WsFrame f;
    ASSERT_TRUE(client->readFrame(&f));
    ASSERT_EQ(f.payload.size(), n + 2);
    EXPECT_EQ(f.payload.substr(0, 2), "CA");
    joined += f.payload.substr(2);
  }
  EXPECT_EQ(joined, cat);
  const std::string par(124, 'p');
  sendWebSockSerParFrame(w.w, reinterpret_cast<const uint8_t*>(par.data()), 124);
  sendWebSockSerParFrame(w.w, reinterpret_cast<const uint8_t*>(par.data()), 123);
  WsFrame f;
  ASSERT_TRUE(client->readFrame(&f));
  EXPECT_EQ(f.payload, "PA" + par.substr(0, 123));
}

TEST_F(WsConn, LinkCommandsReachTheirPorts) {
  w->catFD = port();
  const int catRead = readEnd;
  w->serFD = port();
  const int serRead = readEnd;
  authorise();
  ASSERT_TRUE(client->sendBinary("CAFA00014070000;"));
  ASSERT_TRUE(client->sendBinary("SCRX;"));
  ASSERT_TRUE(client->sendBinary("PATQ0050;"));
  ASSERT_TRUE(client->sendBinary("SPignored"));
  ASSERT_TRUE(waitFor([&] { return log.contains(LogLevel::Diag, "S BUFFER WEB SERVER : TQ0050;\n"); }, 3000));
  ASSERT_TRUE(client->sendBinary("STQARNFD9"));
  ASSERT_TRUE(waitFor([&] { return w->divideFactor.load() == 9; }, 3000));
  EXPECT_EQ(drain(catRead), "FA00014070000;");
  EXPECT_EQ(drain(serRead), "RX;TQ0050;");
}

TEST_F(WsConn, FailedCatWriteStopsTheRelayAndTheConnection) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  extraFds.push_back(full);
  w->catFD = full;
  w->setup->enableCAT = '1';
  authorise();
  ASSERT_TRUE(client->sendBinary("CAFA;"));
  EXPECT_TRUE(client->closedSilently());
  EXPECT_TRUE(serverEnded());
  EXPECT_EQ(w->setup->enableCAT.load(), '0');
}

// The client's CAT commands go through the port's lock: while a search holds
// it (closing and opening the port), a command waits and lands only in the
// port open after it.
TEST_F(WsConn, CatCommandsWaitForThePortLock) {
  w->catFD = port();
  const int catRead = readEnd;
  authorise();
  {
    std::lock_guard<std::mutex> l(catPortMutex());
    ASSERT_TRUE(client->sendBinary("CAFA;"));
    ASSERT_TRUE(client->sendBinary("STQARNFD8"));
    // The server is held at the CAT command: the next one is not done yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(drain(catRead), "");
    EXPECT_NE(w->divideFactor.load(), 8);
  }
  ASSERT_TRUE(waitFor([&] { return w->divideFactor.load() == 8; }, 3000));
  EXPECT_EQ(drain(catRead), "FA;");
}

// Each controller command through dispStat, on the state it needs.
TEST(WsCommands, EffectsOfTheControllerCommands) {
  struct Case {
    const char* cmd;
    int divideBefore;
    int divideAfter;
    char fftAfter;
    char spanAfter;
  };
  const Case cases[] = {
      {"QARNFD25", 4, 25, '1', '1'}, {"QARNFD", 4, 4, '1', '1'},   {"QARNFD0", 4, 4, '1', '1'},
      {"QARNFDx", 4, 4, '1', '1'},   {"QARNFT01", 1, 2, '1', '0'}, {"QARNFT02", 0, 2, '1', '1'},
      {"QARNFT01", 5, 5, '1', '0'},  {"QARNFT00", 5, 5, '0', '1'}, {"QARNTU2", 5, 5, '1', '1'},
      {"QARNFT0", 5, 5, '1', '1'},   {"XQARNFD3", 5, 5, '1', '1'},
  };
  Sandbox sb;
  TestWorks w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    w->divideFactor = c.divideBefore;
    w->setup->fftRunning = '1';
    w->setup->enable1600 = '1';
    std::snprintf(w->remoteCmd, sizeof w->remoteCmd, "%s", c.cmd);
    dispStat(w.w);
    EXPECT_EQ(w->divideFactor.load(), c.divideAfter);
    EXPECT_EQ(w->setup->fftRunning.load(), c.fftAfter);
    EXPECT_EQ(w->setup->enable1600.load(), c.spanAfter);
    EXPECT_EQ(w->bankIdx.load(), 0);
  }
}

TEST(WsCommands, BankCommandsStepTheBankUnlessTheAmplifierIsBusy) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  w->maxBank = 3;
  w->bankIdx = 1;
  std::snprintf(w->remoteCmd, sizeof w->remoteCmd, "QARNBANK");
  dispStat(w.w);
  EXPECT_EQ(w->bankIdx.load(), 2);
  EXPECT_NE(sb.readFile("/opt/set/setup.txt").find("NumBanco: 2\n"), std::string::npos);
  EXPECT_EQ(w->followedBand.load(), -1);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "ChangeBanco\n"));
  std::snprintf(w->remoteCmd, sizeof w->remoteCmd, "QARNPA1");
  dispStat(w.w);
  EXPECT_EQ(w->bankIdx.load(), 0);  // after the last bank
  // Transmitting, or locked: refused with the panel's notice.
  for (auto [s1, s3] : {std::pair<int, int>{1, 0}, {4, 0}, {0, 8}}) {
    w->ampStatus1 = static_cast<byte>(s1);
    w->ampStatus3 = static_cast<byte>(s3);
    w->uiNotice = 0;
    std::snprintf(w->remoteCmd, sizeof w->remoteCmd, "QARNBANK");
    dispStat(w.w);
    EXPECT_EQ(w->bankIdx.load(), 0);
    EXPECT_EQ(w->uiNotice.load() & 0x10, 0x10);
  }
}

TEST(WsCommands, RebootTellsTheSupervisorThenReboots) {
  Sandbox sb;
  TestWorks w;
  const std::string mark = sb.path("/tmp-rebooted");
  setProfileCommand(Cmd::Reboot, "touch '" + mark + "'");
  wsRebootDelayMs = 10;
  std::snprintf(w->remoteCmd, sizeof w->remoteCmd, "QARNRB");
  dispStat(w.w);
  wsRebootDelayMs = 4000;
  EXPECT_EQ(w->panelCmdPending.load(), 197);
  EXPECT_TRUE(sb.exists("/tmp-rebooted"));
}

TEST_F(WsConn, LongStTextIsCutToTheCommandBuffer) {
  authorise();
  std::string cmd = "QARNFD33" + std::string(600, '9');
  ASSERT_TRUE(client->sendBinary("ST" + cmd));
  ASSERT_TRUE(client->sendBinary("STQARNFD12"));
  ASSERT_TRUE(waitFor([&] { return w->divideFactor.load() == 12; }, 3000));
  // The long one was cut to 199 characters and refused as a number out of range.
  EXPECT_TRUE(log.contains(LogLevel::Diag, "BUFFER Wsocket : " + cmd.substr(0, 199) + "\n"));
}

// Frames that end the connection, after the password.
TEST_F(WsConn, MalformedFramesCloseTheConnection) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const uint8_t mask[4] = {1, 2, 3, 4};
  const Case cases[] = {
      {"length byte with the top bit", std::string("\x82\x85", 2) + "ab12345"},
      {"64-bit length", std::string("\x82\x7f", 2) + std::string(8, '\0')},
      {"binary of one byte", std::string("\x82\x01", 2) + "S"},
      {"binary of no byte", std::string("\x82\x00", 2)},
      {"text shorter than its length", WsClient::textFrame("XY00001000", mask).substr(0, 9)},
      {"16-bit text", std::string("\x81\x7e\x00\x80", 4) + std::string(128, 'a')},
      {"stalled in the middle", std::string("\x82\x7e\x01", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    authorise();
    ASSERT_TRUE(client->sendRaw(c.bytes));
    EXPECT_TRUE(serverEnded());
    EXPECT_TRUE(client->closedSilently());
  }
  EXPECT_TRUE(log.contains(LogLevel::Err, "wrong message length: is 3 instead of 10"));
}

// Frames that are skipped: the connection goes on and the next command works.
TEST_F(WsConn, OversizedAndUnknownFramesAreSkipped) {
  w->chunkSamples = 480;  // the largest legal audio frame is then 1930 bytes
  const uint8_t mask[4] = {9, 8, 7, 6};
  std::string audio = "SO";
  audio += std::string("\x00\x00\x07\x80", 4) + std::string(1920, '\x11');
  const std::string cases[] = {
      WsClient::binaryFrame("SP" + std::string(5000, 'z')),      // beyond the buffer
      WsClient::binaryFrame(audio),                              // the largest legal audio frame
      std::string("\x89\x03", 2) + std::string(4, 'm') + "abc",  // unknown kind, masked
      std::string("\x80\x02", 2) + "ab",                         // unknown kind
      WsClient::textFrame("XY0012300456", mask),                 // pointer report
      WsClient::binaryFrame("SO\xff\xff\xff\xff"),               // audio length beyond the frame
  };
  authorise();
  int divide = 40;
  for (const std::string& c : cases) {
    ASSERT_TRUE(client->sendRaw(c));
    ASSERT_TRUE(client->sendBinary("STQARNFD" + std::to_string(++divide)));
    ASSERT_TRUE(waitFor([&] { return w->divideFactor.load() == divide; }, 3000)) << divide;
  }
  EXPECT_EQ(w->remoteConnected.load(), 1);
  EXPECT_TRUE(log.contains(LogLevel::Err, "frame of 5002 bytes skipped"));
  EXPECT_FALSE(log.contains(LogLevel::Err, "frame of 1926 bytes skipped"));
  EXPECT_TRUE(log.contains(LogLevel::Err, "wrong message type: 89"));
}

TEST(WsBuffer, ReceiveBufferHoldsTheLargestAudioFrame) {
  TestWorks w;
  for (auto [chunk, cap] : {std::pair<int, size_t>{240, 1024}, {480, 1926}, {4800, 19206}, {40000, 65535}}) {
    w->chunkSamples = chunk;
    EXPECT_EQ(WsReceiveCapacity(w.w), cap) << chunk;
  }
}

// A client that stops reading (gone without closing) fills the socket; the
// senders must give up within their time-out and drop the connection.
TEST_F(WsConn, SendersDoNotBlockOnAClientThatStoppedReading) {
  wsWriteMs = 200;
  int small = 4096;
  setsockopt(serverFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  authorise();
  std::vector<uint8_t> spectrum(2048, 0x55);
  int calls = 0;
  while (w->remoteConnected.load() == 1 && calls < 100000) {
    sendWebSockSerSpectrFrame(w.w, spectrum.data(), 2048);
    calls++;
  }
  wsWriteMs = 1000;
  EXPECT_EQ(w->remoteConnected.load(), 0);
  EXPECT_TRUE(serverEnded());
  // Nothing goes to the closed connection afterwards.
  sendWebSockSerSpectrFrame(w.w, spectrum.data(), 2048);
  EXPECT_EQ(w->wsFD.load(), -1);
}

// ---- the listening thread over TCP ----

uint16_t freePort() {
  for (uint16_t p = 21000 + static_cast<uint16_t>(getpid() % 9000);; ++p) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return p;
  }
}

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

class WsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    w->accessPassword.set(PASSWORD);
    w->tcpPort = static_cast<int16_t>(freePort());
    w->setup->webSocket = '1';
    wsStallMs = 400;
    WsForgetClients();
    thread = std::thread(Wsocket, w.w);
    ASSERT_TRUE(waitFor([&] { return w->wsListenPort.load() != 0; }, 10000));
  }
  void TearDown() override {
    w->running = 0;
    thread.join();
    wsStallMs = 5000;
  }
  uint16_t port() { return static_cast<uint16_t>(w->tcpPort.load()); }

  Sandbox sb;
  LogCapture log;
  TestWorks w;
  std::thread thread;
};

TEST_F(WsServer, ClientsComeAndGoWithoutLeakingDescriptors) {
  auto session = [&](int kind) {
    WsClient c(WsClient::connectTcp(port()));
    ASSERT_GE(c.fd(), 0);
    if (kind == 0) return;  // connects and leaves
    ASSERT_TRUE(c.upgrade());
    if (kind == 1) {
      ASSERT_TRUE(c.sendText("nope"));
      EXPECT_TRUE(c.closedSilently());
      return;
    }
    ASSERT_TRUE(c.sendText(PASSWORD));
    ASSERT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1; }, 3000));
    if (kind == 3) {
      ASSERT_TRUE(c.sendRaw(std::string("\x82\x7f", 2)));  // malformed: closed by the server
    }
  };
  session(2);
  ASSERT_TRUE(waitFor([&] { return w->wsFD.load() == -1; }, 3000));
  const int before = openFds();
  for (int i = 0; i < 200; ++i) {
    session(i % 4);
    ASSERT_TRUE(waitFor([&] { return w->wsFD.load() == -1 && w->remoteConnected.load() == 0; }, 3000)) << i;
  }
  // The last client is seen through, then the count is back where it was.
  session(2);
  ASSERT_TRUE(waitFor([&] { return w->wsFD.load() == -1; }, 3000));
  EXPECT_TRUE(waitFor([&] { return openFds() == before; }, 3000)) << openFds() << " vs " << before;
  // Still listening after all of that.
  WsClient c(WsClient::connectTcp(port()));
  ASSERT_TRUE(c.upgrade());
  ASSERT_TRUE(c.sendText(PASSWORD));
  EXPECT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1; }, 3000));
}

TEST_F(WsServer, ThreadEndsWhenRunningDropsWhileAClientIdles) {
  WsClient c(WsClient::connectTcp(port()));
  ASSERT_TRUE(c.upgrade());
  ASSERT_TRUE(c.sendText(PASSWORD));
  ASSERT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1; }, 3000));
  w->running = 0;
  thread.join();
  EXPECT_EQ(w->remoteConnected.load(), 0);
  EXPECT_EQ(w->wsListenPort.load(), 0);
  EXPECT_TRUE(c.closedSilently());
  w->running = 1;
  thread = std::thread([] {});
}

TEST_F(WsServer, SecondServerOnTheSamePortEndsWithTheBindingError) {
  TestWorks other;
  other->tcpPort = w->tcpPort.load();
  other->setup->webSocket = '1';
  std::thread t(Wsocket, other.w);
  t.join();
  bool binding = false;
  for (auto& [lvl, text] : log.lines()) binding |= lvl == LogLevel::Err && text.rfind("Binding error ", 0) == 0;
  EXPECT_TRUE(binding);
}
}  // namespace

namespace {
// ---- connections side by side, and what a client can cost before its password ----

// Three idle connections (re-opened when dropped) do not keep the operator
// out: its handshake and password go through at once beside them.
TEST_F(WsServer, IdleConnectionsDoNotLockTheOperatorOut) {
  wsPendingMs = 5000;
  std::vector<std::unique_ptr<WsClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<WsClient>(WsClient::connectTcp(port())));
    ASSERT_GE(idle.back()->fd(), 0);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int64_t t0 = monoMs();
    WsClient c(WsClient::connectTcp(port()));
    ASSERT_TRUE(c.upgrade()) << attempt;
    ASSERT_TRUE(c.sendText(PASSWORD));
    ASSERT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1; }, 3000)) << attempt;
    EXPECT_LT(monoMs() - t0, 1000) << attempt;
    c.close();
    ASSERT_TRUE(waitFor([&] { return w->remoteConnected.load() == 0 && w->wsFD.load() == -1; }, 3000));
  }
  wsPendingMs = 3000;
}

// More connections than may be pending: the oldest silent one gives way, the
// newcomer is served. A connection that authenticates while an operator is
// there waits for it to leave and then takes over.
TEST_F(WsServer, PendingConnectionsAreBoundedAndASecondOperatorWaits) {
  wsPendingMs = 10000;
  std::vector<std::unique_ptr<WsClient>> idle;
  for (int i = 0; i < WS_MAX_PENDING + 2; ++i) idle.push_back(std::make_unique<WsClient>(WsClient::connectTcp(port())));
  // The first ones were dropped to make room (closed by the server).
  EXPECT_TRUE(idle[0]->closedSilently(3000));
  EXPECT_TRUE(idle[1]->closedSilently(3000));
  WsClient first(WsClient::connectTcp(port()));
  ASSERT_TRUE(first.upgrade());
  ASSERT_TRUE(first.sendText(PASSWORD));
  ASSERT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1; }, 3000));
  const int firstFd = w->wsFD.load();
  WsClient second(WsClient::connectTcp(port()));
  ASSERT_TRUE(second.upgrade());
  ASSERT_TRUE(second.sendText(PASSWORD));
  const std::string rec = statusRecord();
  sendWebSockStatusFrame(w.w, reinterpret_cast<const uint8_t*>(rec.data()), 58);
  WsFrame f;
  ASSERT_TRUE(first.readFrame(&f));
  EXPECT_TRUE(second.quietFor(300));
  EXPECT_EQ(w->wsFD.load(), firstFd);
  first.close();
  ASSERT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1 && w->wsFD.load() != firstFd; }, 3000));
  sendWebSockStatusFrame(w.w, reinterpret_cast<const uint8_t*>(rec.data()), 58);
  ASSERT_TRUE(second.readFrame(&f));
  EXPECT_EQ(f.payload, "ST" + rec);
  wsPendingMs = 3000;
}

int linesFrom(LogCapture& log) { return static_cast<int>(log.lines().size()); }

// A flood before the password: frames of every kind the server skips, from
// one connection and from many, leave a few log lines, not one per frame.
TEST_F(WsServer, PrePasswordFloodWritesFewLogLines) {
  wsPendingMs = 2000;
  wsGuessDelayMs = 1;
  const int before = linesFrom(log);
  const int64_t t0 = monoMs();
  std::string burst;
  for (int i = 0; i < 2000; ++i) {
    burst += WsClient::binaryFrame("STQARNBANK");
    burst += std::string("\x80\x02", 2) + "ab";
  }
  {
    WsClient c(WsClient::connectTcp(port()));
    ASSERT_TRUE(c.upgrade());
    ASSERT_TRUE(c.sendRaw(burst));
    EXPECT_TRUE(c.closedSilently(5000));  // no password in time
  }
  // 60 connections with a long handshake line each, and a wrong password.
  for (int i = 0; i < 60; ++i) {
    WsClient c(WsClient::connectTcp(port()));
    ASSERT_TRUE(c.sendRaw("X-Long: " + std::string(1000, 'x') + "\r\n"));
    ASSERT_TRUE(c.sendRaw(WsClient::request()));
    ASSERT_FALSE(c.readReply().empty());
    ASSERT_TRUE(c.sendText("guess" + std::to_string(i)));
    c.closedSilently(3000);
  }
  const int lines = linesFrom(log) - before;
  const double seconds = static_cast<double>(monoMs() - t0) / 1000.0;
  // The burst of one source (40 lines) and a few a second after it, where
  // every frame and every connection's ~25 lines would be 4000 + 1500.
  EXPECT_LT(lines, 50 + 6 * seconds) << lines << " lines in " << seconds << " s";
  size_t longest = 0;
  for (auto& [lvl, text] : log.lines()) longest = std::max(longest, text.size());
  EXPECT_LT(longest, 200u);
  bool counted = false;
  int skippedLines = 0;  // the flood's frames, each kind logged once at most
  for (auto& [lvl, text] : log.lines()) {
    counted |= text.find("4000 frames before the password discarded") == 0;
    skippedLines += text.find("before the password:") != std::string::npos;
  }
  EXPECT_TRUE(counted);
  EXPECT_LE(skippedLines, 2);
  wsPendingMs = 3000;
  wsGuessDelayMs = 1000;
}

// Wrong passwords from one address: after three, each further one waits
// longer (the delay doubles); the address is logged once; the right
// password afterwards still gets in (after its wait) and clears the count.
TEST_F(WsServer, PasswordGuessesFromOneAddressAreDelayed) {
  wsGuessDelayMs = 300;
  auto guess = [&](const std::string& pw) {
    WsClient c(WsClient::connectTcp(port()));
    EXPECT_TRUE(c.upgrade());
    const int64_t t0 = monoMs();
    EXPECT_TRUE(c.sendText(pw));
    if (pw != PASSWORD) {
      EXPECT_TRUE(c.closedSilently(10000));
    } else {
      EXPECT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1; }, 10000));
    }
    return monoMs() - t0;
  };
  for (int i = 0; i < 3; ++i) guess("wrong");  // the third earns the first delay
  // Counted from the failure before, so a little of each delay went by
  // before the attempt began.
  EXPECT_GE(guess("wrong"), 250);
  EXPECT_GE(guess("wrong"), 550);
  EXPECT_GE(guess(PASSWORD), 1150);
  int noted = 0;
  for (auto& [lvl, text] : log.lines()) noted += text.find("remote client at 127.0.0.1:") == 0;
  EXPECT_EQ(noted, 1);
  wsGuessDelayMs = 1000;
}

// A close frame from the client is answered with a close frame, then the
// connection ends; masked as RFC 6455 clients send it, or not.
TEST_F(WsConn, CloseFrameIsAnsweredAndEndsTheConnection) {
  const std::string closes[] = {std::string("\x88\x02\x03\xe8", 4),
                                std::string("\x88\x82\x01\x02\x03\x04", 6) + std::string("\x02\xea", 2)};
  for (const std::string& c : closes) {
    TearDown();
    SetUp();
    authorise();
    ASSERT_TRUE(client->sendRaw(c));
    WsFrame f;
    ASSERT_TRUE(client->readFrame(&f));
    EXPECT_EQ(f.type, 0x88);
    EXPECT_EQ(hex(f.payload), "03E8");
    EXPECT_TRUE(serverEnded());
    EXPECT_TRUE(client->closedSilently());
  }
}

// A client that reads 20 KB/s while the spectrum and audio would need far
// more: spectrum and audio frames it cannot take are dropped, status frames
// still come, each less than a second old, and no sender waits on it.
TEST_F(WsServer, SlowClientGetsFreshStatusAndSendersNeverWait) {
  WsClient c(WsClient::connectTcp(port()));
  int small = 4096;
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.upgrade());
  ASSERT_TRUE(c.sendText(PASSWORD));
  ASSERT_TRUE(waitFor([&] { return w->remoteConnected.load() == 1; }, 3000));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> slowestSend{0};
  // Status 25 times a second with its sending time in it; spectrum 400 KB/s.
  std::thread producer([&] {
    std::vector<uint8_t> spectrum(2048, 0x55);
    int64_t nextStatus = 0;
    while (!stop.load()) {
      const int64_t now = monoUs();
      if (now >= nextStatus) {
        std::string rec = statusRecord();
        std::snprintf(rec.data(), 20, "%019lld", static_cast<long long>(now));
        sendWebSockStatusFrame(w.w, reinterpret_cast<const uint8_t*>(rec.data()), 58);
        nextStatus = now + 40000;
      }
      sendWebSockSerSpectrFrame(w.w, spectrum.data(), 2048);
      slowestSend = std::max<int64_t>(slowestSend.load(), monoUs() - now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Read at 20 KB/s for 3 s, by the clock: what a pause or a short read
  // left unread is taken up at the next look, every 10 ms.
  std::string got;
  const int64_t t0 = monoMs();
  int64_t worstAgeUs = 0;
  int statusSeen = 0;
  int64_t totalRead = 0;
  while (monoMs() - t0 < 3000) {
    char b[4096];
    const int64_t due = std::min<int64_t>(20 * (monoMs() - t0) - totalRead, sizeof b);
    ssize_t n = due > 0 ? recv(c.fd(), b, static_cast<size_t>(due), MSG_DONTWAIT) : 0;
    if (n > 0) got.append(b, static_cast<size_t>(n));
    if (n > 0) totalRead += n;
    // Whole frames: status ages from the second on (the first second fills).
    size_t p = 0;
    while (got.size() - p >= 2) {
      size_t len = static_cast<uint8_t>(got[p + 1]), hdr = 2;
      if (len == 126) {
        if (got.size() - p < 4) break;
        len = (static_cast<size_t>(static_cast<uint8_t>(got[p + 2])) << 8) | static_cast<uint8_t>(got[p + 3]);
        hdr = 4;
      }
      if (got.size() - p < hdr + len) break;
      if (got.compare(p + hdr, 2, "ST") == 0) {
        const int64_t sentUs = std::atoll(got.substr(p + hdr + 2, 19).c_str());
        if (monoMs() - t0 > 1000) worstAgeUs = std::max(worstAgeUs, monoUs() - sentUs);
        statusSeen++;
      }
      p += hdr + len;
    }
    got.erase(0, p);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  producer.join();
  EXPECT_EQ(w->remoteConnected.load(), 1);
  EXPECT_GT(statusSeen, 25);
  EXPECT_LT(worstAgeUs, 1000000) << "status " << worstAgeUs / 1000 << " ms old";
  EXPECT_LT(slowestSend.load(), 500000);
}

// The sandbox's unit listens on this machine's loopback only.
TEST_F(WsServer, SandboxListensOnLoopbackOnly) {
  sockaddr_in a{};
  socklen_t al = sizeof a;
  // The listening socket of this process: the one bound to our port.
  bool found = false;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    const int s = std::atoi(e->d_name);
    al = sizeof a;
    if (s > 2 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &al) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port()) {
      int listening = 0;
      socklen_t ll = sizeof listening;
      if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) == 0 && listening) {
        found = true;
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
      }
    }
  }
  closedir(d);
  EXPECT_TRUE(found);
}
}  // namespace
