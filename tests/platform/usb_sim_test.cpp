// The sandbox's simulated transceiver as a host sees it over the USB table:
// its stream carries each tone at its level and phase, continuous from one
// transfer to the next, and a noise floor of the power it was given.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/usb.h"
#include "sandbox_fixture.h"

namespace {
class SimulatedTransceiver : public ::testing::Test {
 protected:
  void open(const std::string& conf) {
    sb.writeFile(SANDBOX_USB_DEVICE, conf);
    const UsbApi& u = usbSandboxApi();
    ASSERT_EQ(u.init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(u.getDeviceList(ctx, &list), 1);
    ASSERT_EQ(u.open(list[0], &h), 0);
    u.freeDeviceList(list, 1);
    ASSERT_EQ(u.claimInterface(h, 0), 0);
    unsigned char b[4];
    ASSERT_EQ(u.controlTransfer(h, 0xC0, 0xE1, 0, 0xE800, b, 1, 1000), 1);  // FIFO set-up
    ASSERT_EQ(u.controlTransfer(h, 0xC0, 0xE1, 1, 0xE900, b, 1, 1000), 1);  // stream on
  }
  void TearDown() override {
    if (h) usbSandboxApi().close(h);
  }
  // The next transfers' pairs, as complex samples scaled to full scale 1.
  std::vector<std::pair<double, double>> take(int transfers) {
    const UsbApi& u = usbSandboxApi();
    std::vector<unsigned char> buf(32768);
    libusb_transfer* t = u.allocTransfer(0);
    t->dev_handle = h;
    t->type = LIBUSB_TRANSFER_TYPE_BULK;
    t->endpoint = 0x86;
    t->length = 32768;
    t->buffer = buf.data();
    bool done = false;
    t->user_data = &done;
    t->callback = [](libusb_transfer* x) { *static_cast<bool*>(x->user_data) = true; };
    std::vector<std::pair<double, double>> out;
    for (int n = 0; n < transfers; ++n) {
      done = false;
      EXPECT_EQ(u.submitTransfer(t), 0);
      for (int i = 0; i < 100 && !done; ++i) {
        timeval tv{0, 100000};
        u.handleEventsTimeoutCompleted(ctx, &tv, nullptr);
      }
      EXPECT_TRUE(done);
      EXPECT_EQ(t->actual_length, 32768);
      auto word = [&](int at) {
        uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = v << 8 | buf[at + k];
        return static_cast<int32_t>(v) / 2147483648.0;
      };
      for (int p = 0; p < 4096; ++p) out.emplace_back(word(8 * p), word(8 * p + 4));
    }
    u.freeTransfer(t);
    return out;
  }
  Sandbox sb;
  libusb_context* ctx = nullptr;
  libusb_device_handle* h = nullptr;
};

TEST_F(SimulatedTransceiver, ToneKeepsItsLevelAndPhaseAcrossTransfers) {
  open("tone 18750 -20\nnoise -200\n");
  const auto s = take(3);
  const double a = 0.1, w = 2 * M_PI * 18750.0 / SANDBOX_USB_RATE;
  double worst = 0;
  for (size_t n = 0; n < s.size(); ++n) {
    worst = std::max(worst, std::fabs(s[n].first - a * std::cos(w * static_cast<double>(n))));
    worst = std::max(worst, std::fabs(s[n].second - a * std::sin(w * static_cast<double>(n))));
  }
  EXPECT_LT(worst, 1e-7);
}

TEST_F(SimulatedTransceiver, NoiseFloorHasThePowerItWasGiven) {
  open("noise -40\n");
  const auto s = take(4);
  double re = 0, im = 0, mean = 0, corr = 0;
  for (size_t n = 0; n < s.size(); ++n) {
    re += s[n].first * s[n].first;
    im += s[n].second * s[n].second;
    mean += s[n].first;
    if (n > 0) corr += s[n].first * s[n - 1].first;
  }
  const double count = static_cast<double>(s.size());
  // -40 dBFS in all: half of the power in each part.
  EXPECT_NEAR(10 * std::log10((re + im) / count), -40.0, 0.2);
  EXPECT_NEAR(re / im, 1.0, 0.05);
  EXPECT_NEAR(mean / count, 0.0, 1e-3);
  EXPECT_LT(std::fabs(corr / re), 0.03);  // white: no sample follows the last
}
}  // namespace
