// The USB reader: sample scaling, the dB bytes, the spectrum line against a
// direct evaluation of its formula, and the reader thread against the
// sandbox's simulated transceiver (lines reaching a client, failed
// transfers, wrong models).
#include "trx/usb_spectrum.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include "platform/usb.h"
#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "trx/spectrum_fft.h"

namespace {
std::vector<uint8_t> le32(std::initializer_list<int64_t> v) {
  std::vector<uint8_t> b;
  for (int64_t x : v)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i)));
  return b;
}

TEST(UsbSamples, FullScaleBecomesOneAndTheScaleFollowsTheOffsets) {
  std::vector<uint8_t> b = le32({2147483647, -2147483648LL, 0, 1073741824});
  float out[4];
  UsbSamplesToFloat(b.data(), 4, 1.0, out);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], -1.0f);
  EXPECT_FLOAT_EQ(out[2], 0.0f);
  EXPECT_FLOAT_EQ(out[3], 0.5f);
  EXPECT_NEAR(UsbRecalc(21.4f, 6.0f, 0), 1.0, 1e-6);                // low-pass off: its offset ignored
  EXPECT_NEAR(UsbRecalc(21.4f, 6.0f, 1), std::pow(10, 0.3), 1e-6);  // on: added
  EXPECT_NEAR(UsbRecalc(1.4f, 0.0f, -1), 10.0, 1e-5);
}

TEST(SpectrumBytes, DecibelsTruncatedFlooredAndCapped) {
  const int n = 2048;
  auto at = [&](double db) { return SpectrumByte(std::pow(10, db / 20) * n / 2, 0, n); };
  EXPECT_EQ(at(-200), 0);
  EXPECT_EQ(at(60), 242);
  EXPECT_EQ(at(50), 242);
  EXPECT_EQ(at(49.9), 241);
  EXPECT_EQ(at(0), 192);
  EXPECT_EQ(at(-0.5), 192);  // truncated towards 0
  EXPECT_EQ(at(-10.5), 182);
  EXPECT_EQ(SpectrumByte(0, 0, n), 0);             // log10 of 0
  EXPECT_EQ(SpectrumByte(std::nan(""), 0, n), 0);  // a damaged value
  EXPECT_EQ(SpectrumByte(INFINITY, 0, n), 242);
  // Real and imaginary parts both count: 3-4-5.
  EXPECT_EQ(SpectrumByte(3.0 * n / 2, 4.0 * n / 2, n),
            static_cast<uint8_t>(static_cast<int>(20 * std::log10(5.0)) + 192));
}

// The line as its formula states it, with a direct DFT.
std::vector<uint8_t> referenceLine(const std::vector<float>& iq, int n) {
  std::vector<double> w(static_cast<size_t>(n));
  w[0] = 0;
  for (int i = 1; i < n; ++i)
    w[i] = 0.35875 - 0.48829 * std::cos(2 * M_PI * i / (n - 1)) + 0.14128 * std::cos(4 * M_PI * i / (n - 1)) -
           0.01168 * std::cos(6 * M_PI * i / (n - 1));
  std::vector<uint8_t> bins(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    std::complex<double> acc = 0;
    for (int i = 0; i < n; ++i)
      acc += std::complex<double>(iq[2 * i] * w[i], iq[2 * i + 1] * w[i]) * std::polar(1.0, -2 * M_PI * k * i / n);
    acc /= n / 2.0;
    int db = static_cast<int>(20 * std::log10(std::abs(acc)));
    if (db < -192) db = -192;
    bins[(k + n / 2) % n] = static_cast<uint8_t>(db >= 50 ? 242 : db + 192);
  }
  const int start = n == 2048 ? 170 : 341, len = n == 2048 ? 854 : 1706;
  std::vector<uint8_t> line(static_cast<size_t>(len));
  for (int j = 0; j < len; ++j) line[j] = bins[start + 2 * j];
  return line;
}

std::vector<float> tones(int pairs, std::initializer_list<std::pair<double, double>> binAmp, double noise) {
  std::vector<float> v(static_cast<size_t>(pairs) * 2);
  uint32_t seed = 1;
  auto rnd = [&] {
    seed = seed * 1103515245 + 12345;
    return (static_cast<double>((seed >> 8) & 0xFFFF) / 65535.0 - 0.5) * noise;
  };
  for (int i = 0; i < pairs; ++i) {
    double re = rnd(), im = rnd();
    for (auto [bin, amp] : binAmp) {
      re += amp * std::cos(2 * M_PI * bin * i / 2048);
      im += amp * std::sin(2 * M_PI * bin * i / 2048);
    }
    v[2 * i] = static_cast<float>(re);
    v[2 * i + 1] = static_cast<float>(im);
  }
  return v;
}

int peakOf(const uint8_t* line, int len) {
  int best = 0;
  for (int i = 1; i < len; ++i)
    if (line[i] > line[best]) best = i;
  return best;
}

TEST(SpectrumLineTest, TonesLandAtTheirLinePositions) {
  SpectrumCalc* c = SpectrumCalcNew();
  ASSERT_NE(c, nullptr);
  uint8_t line[SPEC_MAX_LINE];
  struct Case {
    double bin;  // in bins of a 2048-point transform
    char size;
    int position;
  } cases[] = {
      {0, '0', 427},     // DC: (1024 - 170) / 2
      {100, '0', 477},   // (1024 + 100 - 170) / 2
      {-300, '0', 277},  // negative frequencies below the centre
      {0, '1', 853},     // N 4096: (2048 - 341) / 2, rounded down
      {100, '1', 953},   // 100 bins of 2048 are 200 of 4096
  };
  for (const Case& k : cases) {
    std::vector<float> iq = tones(4096, {{k.bin, 0.5}}, 1e-6);
    const int len = SpectrumLine(c, iq.data(), static_cast<int>(iq.size()), k.size, line);
    EXPECT_EQ(len, k.size == '0' ? 854 : 1706);
    EXPECT_EQ(peakOf(line, len), k.position) << k.bin << " " << k.size;
  }
  SpectrumCalcFree(c);
}

TEST(SpectrumLineTest, BytesMatchTheFormulaWithinOneCount) {
  // Rounding in the transform can move a value across an integer dB: one count.
  SpectrumCalc* c = SpectrumCalcNew();
  ASSERT_NE(c, nullptr);
  std::vector<float> iq = tones(2048, {{37, 0.9}, {-211.5, 0.01}, {400, 1e-5}}, 1e-4);
  uint8_t line[SPEC_MAX_LINE];
  ASSERT_EQ(SpectrumLine(c, iq.data(), static_cast<int>(iq.size()), '0', line), 854);
  std::vector<uint8_t> ref = referenceLine(iq, 2048);
  int off = 0;
  for (int j = 0; j < 854; ++j) {
    EXPECT_LE(std::abs(line[j] - ref[j]), 1) << j;
    off += line[j] != ref[j];
  }
  EXPECT_LT(off, 10);
  SpectrumCalcFree(c);
}

TEST(Radix2, AgreesWithTheLibraryTransform) {
  const int n = 1024;
  std::vector<double> re(n), im(n), co(n / 2), si(n / 2);
  for (int i = 0; i < n; ++i) {
    re[i] = std::sin(0.3 * i) + 0.1 * i / n;
    im[i] = std::cos(0.7 * i);
  }
  std::vector<double> r0 = re, i0 = im;
  Radix2Twiddles(co.data(), si.data(), n);
  Radix2Fft(re.data(), im.data(), n, co.data(), si.data());
  for (int k : {0, 1, 49, 511, 1023}) {
    std::complex<double> acc = 0;
    for (int i = 0; i < n; ++i) acc += std::complex<double>(r0[i], i0[i]) * std::polar(1.0, -2 * M_PI * k * i / n);
    EXPECT_NEAR(re[k], acc.real(), 1e-9) << k;
    EXPECT_NEAR(im[k], acc.imag(), 1e-9) << k;
  }
}

// ---- the reader thread against the simulated transceiver ----

class UsbReader : public ::testing::Test {
 protected:
  void SetUp() override {
    w->alarmsMuted = 0;
    w->setup->enableFFT = '1';
    w->setup->fftRunning = '1';
    w->setup->enable1600 = '0';
    // A divider of 0 (a new settings file) still sends a line per transfer.
    w->divideFactor = 0;
  }
  void TearDown() override {
    w->setup->enableFFT = '0';
    if (reader.joinable()) reader.join();
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  void device(const std::string& conf) { box.writeFile(SANDBOX_USB_DEVICE, conf); }
  void start() { reader = std::thread(ZEMRead, w.w); }
  // A connected client on a socket pair.
  void connectClient() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    server = sv[0];
    client = sv[1];
    w->wsFD = server;
    w->remoteConnected = 1;
  }
  // Reads one whole line of len bytes from the "SP" pieces.
  bool readLine(std::vector<uint8_t>* line, int len) {
    line->assign(static_cast<size_t>(len), 0);
    for (int off = 0; off < len; off += 512) {
      uint8_t f[526];
      size_t got = 0;
      timeval tv{3, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (got < sizeof f) {
        ssize_t r = recv(client, f + got, sizeof f - got, 0);
        if (r < 0 && errno == EINTR) continue;  // stopped and continued: not the end
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
      }
      if (f[0] != 0x82 || f[1] != 126 || f[4] != 'S' || f[5] != 'P') return false;
      const uint32_t total = (f[6] << 24) | (f[7] << 16) | (f[8] << 8) | f[9];
      const uint32_t at = (f[10] << 24) | (f[11] << 16) | (f[12] << 8) | f[13];
      if (total != static_cast<uint32_t>(len) || at != static_cast<uint32_t>(off)) return false;
      std::memcpy(line->data() + off, f + 14, static_cast<size_t>(std::min(512, len - off)));
    }
    return true;
  }
  Sandbox box;
  TestWorks w;
  LogCapture log;
  std::thread reader;
  int server = -1, client = -1;
};

TEST_F(UsbReader, TonesOfTheDeviceReachTheClientAtTheirPositions) {
  // 187.5 Hz per bin at N 2048: +18.75 kHz is bin 100, -56.25 kHz bin -300.
  device("tone 18750 -20\ntone -56250 -40\nnoise -110\n");
  connectClient();
  start();
  std::vector<uint8_t> line;
  ASSERT_TRUE(readLine(&line, 854));
  ASSERT_TRUE(readLine(&line, 854));
  EXPECT_EQ(peakOf(line.data(), 854), 477);
  line[477] = line[476] = line[478] = 0;
  EXPECT_EQ(peakOf(line.data(), 854), 277);
  EXPECT_TRUE(log.contains(LogLevel::Info, "Serial: ZEM-SIM-0001\n"));
  EXPECT_TRUE(log.contains(LogLevel::Info, "SYN Enabled\n"));
  // Switched to N 4096 while running.
  w->setup->enable1600 = '1';
  bool wide = false;
  for (int i = 0; i < 8 && !wide; ++i) {
    uint8_t f[14];
    if (recv(client, f, 14, MSG_PEEK) == 14 && ((f[8] << 8) | f[9]) == 1706)
      wide = readLine(&line, 1706);
    else if (!readLine(&line, 854))
      break;
  }
  ASSERT_TRUE(wide);
  EXPECT_EQ(peakOf(line.data(), 1706), 953);
  w->setup->enableFFT = '0';
  reader.join();
  EXPECT_EQ(ExistError(w.w, ALARM_REMOTE_USB), 1);
  // Released on the way out: nothing left in flight, the device let go.
  const UsbSandboxState st = usbSandboxState();
  EXPECT_EQ(st.pending, 0);
  EXPECT_FALSE(st.claimed);
  EXPECT_FALSE(st.opened);
}

TEST_F(UsbReader, TenFailedTransfersAreSurvivedTheEleventhStops) {
  device("tone 1000 -20\nfail 10\n");
  start();
  // Waits are for the outcome, not its speed: a sanitizer build on a loaded
  // machine can keep the reader away for seconds.
  ASSERT_TRUE(waitFor([&] { return log.contains(LogLevel::Info, "CB result: Error 1\n"); }));
  // Successes follow and reset the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(w->setup->enableFFT.load(), '1');
  EXPECT_EQ(err_counter.load(), 0);
  EXPECT_EQ(ExistError(w.w, ALARM_REMOTE_USB), 0);
  w->setup->enableFFT = '0';
  reader.join();

  w->setup->enableFFT = '1';
  device("fail 11\n");
  DeleteErrore(w.w, ALARM_REMOTE_USB);
  start();
  ASSERT_TRUE(waitFor([&] { return w->setup->enableFFT.load() == '0'; }));
  reader.join();
  EXPECT_EQ(ExistError(w.w, ALARM_REMOTE_USB), 1);
  EXPECT_EQ(w->remoteError.load(), 1);
  EXPECT_GE(err_counter.load(), 11);
}

TEST_F(UsbReader, OtherModelsAndAMissingDeviceStopTheReader) {
  const char* const confs[] = {"product r1\n", "product r2\n", nullptr};
  for (const char* conf : confs) {
    w->setup->enableFFT = '1';
    DeleteErrore(w.w, ALARM_REMOTE_USB);
    if (conf)
      device(conf);
    else
      std::remove(box.path(SANDBOX_USB_DEVICE).c_str());
    start();
    reader.join();
    EXPECT_EQ(ExistError(w.w, ALARM_REMOTE_USB), 1) << (conf ? conf : "none");
    EXPECT_EQ(w->setup->enableFFT.load(), '0');
  }
  EXPECT_TRUE(log.contains(LogLevel::Err, "KAV R1 "));
  EXPECT_TRUE(log.contains(LogLevel::Err, "KAV R2 "));
  EXPECT_TRUE(log.contains(LogLevel::Err, "Cannot find KAV Device\n"));
}
}  // namespace
