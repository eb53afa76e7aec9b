// The USB I/Q reader thread ZEMRead, its transfer callback cb_in and the
// spectrum line fftCalc. All of it runs on the reader thread: libusb calls
// cb_in from inside the event handling of the thread's own loop.
#include "trx/usb_spectrum.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/usb.h"
#include "remote/websocket.h"
#include "state/alarms.h"
#include "state/works.h"

std::atomic<int> err_counter{0};

namespace {
// One bulk transfer in flight and what its samples become.
struct TransferCtx {
  int index = 0;
  libusb_transfer* transfer = nullptr;
  unsigned char buf[USB_TRANSFER_BYTES] = {};
  float values[USB_SAMPLES] = {};
  Works* works = nullptr;
  bool inFlight = false;
};

// Reader state: the thread's, and cb_in's on the same thread.
float globalOffset = 0, lpOffset = 0, attOffset = 0;
double recalc = 1.0;
int divide = 0;
std::atomic<int> status_usb_open{0};
libusb_device_handle* devHandle = nullptr;
bool stopFlagged = false;  // a resubmission failed inside cb_in, or the reader is stopping
SpectrumCalc* calc = nullptr;
uint8_t line[SPEC_MAX_LINE];

// The low-pass flag of the ext-IO parameter record; off when the record has
// no such field (no ext-IO decoding built in).
template <class P>
int lpOf(const P& p) {
  if constexpr (requires { p.lp; })
    return p.lp;
  else
    return 0;
}

int transceiverLp(Works* w) {
  if (!w->serMut || !w->serParams) return 0;
  std::lock_guard<std::mutex> l(*w->serMut);
  return lpOf(*w->serParams);
}

float floatLE(const unsigned char* p) {
  const uint32_t u = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

int vendorIn(const UsbApi& usb, uint8_t req, uint16_t value, uint16_t index, unsigned char* data, uint16_t len) {
  return usb.controlTransfer(devHandle, 0xC0, req, value, index, data, len, USB_CONTROL_TIMEOUT_MS);
}

// Reads one calibration float; false (logged) when the request fails.
bool readOffset(const UsbApi& usb, uint16_t value, float* out, const char* okFmt, const char* failFmt) {
  unsigned char b[4] = {};
  const int r = vendorIn(usb, 0xA2, value, 0x0151, b, 4);
  if (r != 4) {
    logErr(failFmt, r);
    return false;
  }
  *out = floatLE(b);
  // A damaged reply must not turn every later line into NaN.
  if (!std::isfinite(*out)) *out = 0;
  logInfo(okFmt, static_cast<double>(*out));
  return true;
}

// Finds, opens and identifies the transceiver; false when the reader must stop.
bool openDevice(const UsbApi& usb, libusb_context* ctx) {
  libusb_device** list = nullptr;
  const ssize_t cnt = usb.getDeviceList(ctx, &list);
  if (cnt < 0) {
    logErr("Get Device Error\n");
    return false;
  }
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < cnt; ++i) {
    libusb_device_descriptor d{};
    if (usb.getDeviceDescriptor(list[i], &d) < 0) continue;
    logInfo("%d vid %04x pid %04x %d\n", static_cast<int>(i), d.idVendor, d.idProduct, d.bNumConfigurations);
    if (d.idVendor != KAV_VENDOR_ID) continue;
    found = list[i];
    break;
  }
  if (!found) {
    logErr("Cannot find KAV Device\n");
    usb.freeDeviceList(list, 1);
    return false;
  }
  if (usb.open(found, &devHandle) < 0) {
    devHandle = nullptr;
    logErr("Cannot open KAV Device\n");
    usb.freeDeviceList(list, 1);
    return false;
  }
  status_usb_open = 1;
  logInfo("KAV Device Opened\n");
  if (usb.kernelDriverActive(devHandle, 0) == 1) {
    logInfo("Kernel Driver Active\n");
    if (usb.detachKernelDriver(devHandle, 0) == 0) logInfo("Kernel Driver Detached\n");
  }
  if (usb.claimInterface(devHandle, 0) < 0) {
    logErr("Cannot claim Interface\n");
    usb.freeDeviceList(list, 1);
    return false;
  }
  logInfo("Interface claimed\n");

  unsigned char b[33] = {};
  if (vendorIn(usb, 0xFF, 0, 0, b, 2) == 2) logInfo("USB Driver Version: %d.%d\n", b[0], b[1]);
  if (vendorIn(usb, 0xA2, 0x404C, 0x0151, b, 2) == 2) logInfo("HW Version: %d.%d\n", b[0], b[1]);
  std::memset(b, 0, sizeof b);
  const int r = vendorIn(usb, 0xA2, 0x4000, 0x0151, b, 32);
  // The serial text ends where the device's reply ends.
  b[r > 0 && r <= 32 ? r : 0] = '\0';
  logInfo("Serial: %-s\n", reinterpret_cast<const char*>(b));

  libusb_device_descriptor d{};
  usb.getDeviceDescriptor(found, &d);
  usb.freeDeviceList(list, 1);
  if (d.idProduct == KAV_R2_PID) {
    logErr("KAV R2 ");
    return false;
  }
  if (d.idProduct == KAV_R1_PID) {
    logErr("KAV R1 ");
    return false;
  }
  if (d.idProduct != KAV_ZEM_PID) {
    logErr("Cannot find KAV Device\n");
    return false;
  }
  logInfo("KAV ZEM ");
  logInfo("Device caught\n");
  return true;
}

bool startFifo(const UsbApi& usb) {
  unsigned char b[1] = {};
  int r = vendorIn(usb, 0xE1, 0, 0xE900, b, 1);
  if (r < 0) {
    logErr("Stop FIFO failed (%d)\n", r);
    return false;
  }
  logInfo("Stop FIFO\n");
  r = vendorIn(usb, 0xE1, 0, 0xE800, b, 1);
  if (r < 0) {
    logErr("Init FIFO failed (%d)\n", r);
    return false;
  }
  logInfo("Init FIFO\n");
  b[0] = 0;
  r = vendorIn(usb, 0xE1, 1, 0xE900, b, 1);
  if (r < 0 || b[0] != 0xE9) {
    logErr("Enable SYN failed (%d %02X)\n", r, b[0]);
    return false;
  }
  logInfo("SYN Enabled\n");
  return true;
}

// Transfers still in flight are cancelled and waited for (about a second at
// most), then freed.
void releaseTransfers(const UsbApi& usb, libusb_context* ctx, TransferCtx* ctxs) {
  // A transfer that completes before its cancellation takes effect is not submitted again.
  stopFlagged = true;
  for (int i = 0; i < USB_TRANSFERS; ++i)
    if (ctxs[i].inFlight && usb.cancelTransfer(ctxs[i].transfer) < 0) ctxs[i].inFlight = false;
  const int64_t until = monoMs() + 1000;
  auto anyInFlight = [&] {
    for (int i = 0; i < USB_TRANSFERS; ++i)
      if (ctxs[i].inFlight) return true;
    return false;
  };
  while (anyInFlight() && monoMs() < until) {
    timeval tv{0, 10000};
    usb.handleEventsTimeoutCompleted(ctx, &tv, nullptr);
  }
  for (int i = 0; i < USB_TRANSFERS; ++i) {
    // One still in flight after the wait is leaked rather than freed under libusb.
    if (ctxs[i].transfer && !ctxs[i].inFlight) usb.freeTransfer(ctxs[i].transfer);
    ctxs[i].transfer = nullptr;
  }
}
}  // namespace

double UsbRecalc(float g, float lp, int lpOn) {
  const double l = lpOn >= 1 ? lp : 0.0;
  return std::pow(10.0, (21.4 - g + l) / 20.0);
}

void UsbSamplesToFloat(const uint8_t* buf, int count, double scale, float* out) {
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = buf + 4 * i;
    const auto s = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
    out[i] = static_cast<float>(s * scale / 2147483648.0);
  }
}

void cb_in(libusb_transfer* t) {
  auto* c = static_cast<TransferCtx*>(t->user_data);
  Works* w = c->works;
  c->inFlight = false;
  if (t->status == LIBUSB_TRANSFER_COMPLETED) {
    err_counter = 0;
    if (w->setup->fftRunning.load() != '0') {
      recalc = UsbRecalc(globalOffset, lpOffset, transceiverLp(w));
      const int count = std::min(t->actual_length / 4, USB_SAMPLES);
      UsbSamplesToFloat(t->buffer, count, recalc, c->values);
      // A divider of 0 or less (new settings file, "QARNFD0") still sends.
      if (--divide <= 0) {
        divide = std::max(1, w->divideFactor.load());
        if (w->remoteConnected.load() != 0) fftCalc(c->values, count, w);
      }
    }
  } else {
    static const char* const kText[] = {"Error", "Timedout", "Cancelled", "Stalled", "Nodevice", "Overflowed"};
    int k = 0;
    switch (t->status) {
      case LIBUSB_TRANSFER_TIMED_OUT:
        k = 1;
        break;
      case LIBUSB_TRANSFER_CANCELLED:
        k = 2;
        break;
      case LIBUSB_TRANSFER_STALL:
        k = 3;
        break;
      case LIBUSB_TRANSFER_NO_DEVICE:
        k = 4;
        break;
      case LIBUSB_TRANSFER_OVERFLOW:
        k = 5;
        break;
      default:
        k = 0;
        break;
    }
    logInfo("CB result: %s %d\n", kText[k], c->index);
    // A cancelled transfer is the reader's own stop: nothing to count.
    if (t->status == LIBUSB_TRANSFER_CANCELLED) return;
    err_counter.fetch_add(1);
  }
  if (stopFlagged || w->setup->enableFFT.load() != '1' || w->running.load() == 0) return;
  if (err_counter.load() < 11) {
    const int r = usbApi().submitTransfer(t);
    if (r < 0) {
      logErr("libusb_submit_transfer failed (%d)  %s:%d\n", r, __FILE__, __LINE__);
      // The thread stops the reader; here only the flag.
      stopFlagged = true;
      return;
    }
    c->inFlight = true;
  } else {
    logErr("libusb_err_counter (%d), %s:%d\n", err_counter.load(), __FILE__, __LINE__);
  }
}

void fftCalc(const float* values, int count, Works* w) {
  if (!calc) {
    calc = SpectrumCalcNew();
    if (!calc) {
      logErr("error allocating fftr buffer");
      stopFlagged = true;
      return;
    }
  }
  const int n = SpectrumLine(calc, values, count, w->setup->enable1600.load(), line);
  if (w->remoteConnected.load() != 0) sendWebSockSerSpectrFrame(w, line, n);
}

void ExitZemread(Works* w) {
  AddErrore(w, ALARM_REMOTE_USB);
  w->setup->enableFFT = '0';
  w->remoteError = 1;
  if (status_usb_open.exchange(0) != 0 && devHandle) {
    usbApi().releaseInterface(devHandle, 0);
    usbApi().close(devHandle);
  }
  devHandle = nullptr;
}

void ZEMRead(Works* w) {
  const UsbApi& usb = usbApi();
  logInfo("Operations init qarn-comms version 1.0\n");
  diag("Operations init qarn-comms version 1.0\n");
  err_counter = 0;
  stopFlagged = false;
  divide = 0;
  devHandle = nullptr;
  status_usb_open = 0;

  libusb_context* ctx = nullptr;
  const int r = usb.init(&ctx);
  if (r < 0) {
    logErr("Init Error %d\n", r);
    ExitZemread(w);
    return;
  }
  usb.setDebug(ctx, 3);
  static TransferCtx ctxs[USB_TRANSFERS];
  bool ok = openDevice(usb, ctx);
  if (ok) {
    ok = readOffset(usb, 0x4028, &globalOffset, "Global Offset: %f\n", "Global Offset failed (%d)\n") &&
         readOffset(usb, 0x402C, &lpOffset, "LP Offset: %f\n", "LP Offset failed (%d)\n") &&
         readOffset(usb, 0x4030, &attOffset, "ATT Offset: %f\n", "ATT Offset failed (%d)\n") && startFifo(usb);
  }
  for (int i = 0; ok && i < USB_TRANSFERS; ++i) {
    ctxs[i] = {};
    ctxs[i].index = i;
    ctxs[i].works = w;
    ctxs[i].transfer = usb.allocTransfer(0);
    if (!ctxs[i].transfer) {
      logErr("libusb_alloc_transfer failed\n");
      ok = false;
      break;
    }
    libusb_fill_bulk_transfer(ctxs[i].transfer, devHandle, 0x86, ctxs[i].buf, USB_TRANSFER_BYTES, cb_in, &ctxs[i],
                              2000);
  }
  for (int i = 0; ok && i < USB_TRANSFERS; ++i) {
    const int s = usb.submitTransfer(ctxs[i].transfer);
    if (s < 0) {
      logErr("libusb_submit_transfer failed (%d)\n", s);
      ok = false;
      break;
    }
    ctxs[i].inFlight = true;
  }
  int ev = 0;
  if (ok) {
    logInfo("SYN transfer starting\n");
    // Events are waited for, not polled: the transfers complete a few times
    // a frame, and a stop or the setting going off is seen within 100 ms.
    while (w->running.load() != 0 && w->setup->enableFFT.load() == '1' && err_counter.load() <= 10 && !stopFlagged) {
      timeval tv{0, 100000};
      ev = usb.handleEventsTimeoutCompleted(ctx, &tv, nullptr);
    }
    logInfo("libusb_handle events completed (%d)\n", ev);
    logInfo("%s Operations end\n", "ZEMRead");
  }
  releaseTransfers(usb, ctx, ctxs);
  if (w->running.load() != 0)
    ExitZemread(w);
  else if (status_usb_open.exchange(0) != 0 && devHandle) {
    // Shutting down: the device is let go without an alarm.
    usb.releaseInterface(devHandle, 0);
    usb.close(devHandle);
    devHandle = nullptr;
  }
  usb.exit(ctx);
}
