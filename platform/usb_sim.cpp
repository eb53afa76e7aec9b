// The sandbox's USB: one simulated transceiver behind the USB table, built
// from the device's side of the exchange. It answers the vendor requests
// (versions, serial text, calibration floats, FIFO control), refuses what
// the device would not take, and completes bulk IN transfers on endpoint
// 0x86 with I/Q samples of a few tones and noise at the device's rate, so
// that the reader sees the pace of the real stream. Transfers complete
// inside handleEventsTimeoutCompleted, on the caller's thread, as libusb's do.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/usb.h"
#include "platform/usb_ids.h"

namespace {
struct Tone {
  double hz;
  double dbfs;
};

struct SimDevice {
  std::mutex m;
  bool attached = false;
  uint16_t product = KAV_ZEM_PID;
  std::vector<Tone> tones;
  double noiseDbfs = -100;
  int failLeft = 0;
  std::string serial = "ZEM-SIM-0001";
  // device state
  bool opened = false;
  bool claimed = false;
  bool fifoInit = false;
  bool syn = false;
  int64_t streamStartUs = 0;
  int64_t pairsSent = 0;
  std::deque<libusb_transfer*> pending;
  std::condition_variable wake;            // a submission or a cancellation
  uint64_t noise = 0x9E3779B97F4A7C15ULL;  // the noise generator's state, never 0
};
SimDevice gDev;

// Opaque libusb handles of the one device and its context.
int gTokens[3];
libusb_context* ctxToken() { return reinterpret_cast<libusb_context*>(&gTokens[0]); }
libusb_device* devToken() { return reinterpret_cast<libusb_device*>(&gTokens[1]); }
libusb_device_handle* handleToken() { return reinterpret_cast<libusb_device_handle*>(&gTokens[2]); }

void loadConfig(SimDevice& d) {
  d.attached = false;
  d.tones.clear();
  d.noiseDbfs = -100;
  d.failLeft = 0;
  d.product = KAV_ZEM_PID;
  FILE* f = std::fopen(sysPath(SANDBOX_USB_DEVICE).c_str(), "r");
  if (!f) return;
  d.attached = true;
  char line[200];
  while (std::fgets(line, sizeof line, f)) {
    char word[32] = {}, text[64] = {};
    double a = 0, b = 0;
    if (std::sscanf(line, "tone %lf %lf", &a, &b) == 2) {
      d.tones.push_back({a, b});
    } else if (std::sscanf(line, "noise %lf", &a) == 1) {
      d.noiseDbfs = a;
    } else if (std::sscanf(line, "fail %lf", &a) == 1) {
      d.failLeft = static_cast<int>(a);
    } else if (std::sscanf(line, "serial %63s", text) == 1) {
      d.serial = text;
    } else if (std::sscanf(line, "product %31s", word) == 1) {
      const std::string p = word;
      d.product = p == "r1" ? KAV_R1_PID : p == "r2" ? KAV_R2_PID : KAV_ZEM_PID;
    }
  }
  std::fclose(f);
}

int simInit(libusb_context** ctx) {
  std::lock_guard<std::mutex> l(gDev.m);
  loadConfig(gDev);
  gDev.opened = gDev.claimed = gDev.fifoInit = gDev.syn = false;
  gDev.pending.clear();
  *ctx = ctxToken();
  return 0;
}

void simExit(libusb_context*) {}
int simSetDebug(libusb_context*, int) { return 0; }

ssize_t simGetDeviceList(libusb_context*, libusb_device*** list) {
  std::lock_guard<std::mutex> l(gDev.m);
  const size_t n = gDev.attached ? 1 : 0;
  auto** out = new libusb_device*[n + 1];
  if (n) out[0] = devToken();
  out[n] = nullptr;
  *list = out;
  return static_cast<ssize_t>(n);
}

void simFreeDeviceList(libusb_device** list, int) { delete[] list; }

int simGetDeviceDescriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  if (dev != devToken()) return LIBUSB_ERROR_NO_DEVICE;
  std::lock_guard<std::mutex> l(gDev.m);
  *desc = {};
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->idVendor = KAV_VENDOR_ID;
  desc->idProduct = gDev.product;
  desc->bNumConfigurations = 1;
  return 0;
}

int simOpen(libusb_device* dev, libusb_device_handle** h) {
  if (dev != devToken()) return LIBUSB_ERROR_NO_DEVICE;
  std::lock_guard<std::mutex> l(gDev.m);
  if (gDev.opened) return LIBUSB_ERROR_BUSY;
  gDev.opened = true;
  *h = handleToken();
  return 0;
}

void simClose(libusb_device_handle* h) {
  if (h != handleToken()) return;
  std::lock_guard<std::mutex> l(gDev.m);
  gDev.opened = gDev.claimed = gDev.syn = false;
}

int simKernelDriverActive(libusb_device_handle*, int) { return 0; }
int simDetachKernelDriver(libusb_device_handle*, int) { return LIBUSB_ERROR_NOT_FOUND; }

int simClaim(libusb_device_handle* h, int iface) {
  std::lock_guard<std::mutex> l(gDev.m);
  if (h != handleToken() || !gDev.opened) return LIBUSB_ERROR_NO_DEVICE;
  if (iface != 0) return LIBUSB_ERROR_NOT_FOUND;
  gDev.claimed = true;
  return 0;
}

int simRelease(libusb_device_handle* h, int iface) {
  std::lock_guard<std::mutex> l(gDev.m);
  if (h != handleToken() || !gDev.claimed || iface != 0) return LIBUSB_ERROR_NOT_FOUND;
  gDev.claimed = false;
  return 0;
}

void putFloatLE(unsigned char* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

// The device's vendor requests; anything else stalls the control pipe.
int simControl(libusb_device_handle* h, uint8_t type, uint8_t req, uint16_t value, uint16_t index, unsigned char* data,
               uint16_t length, unsigned int timeoutMs) {
  std::lock_guard<std::mutex> l(gDev.m);
  if (h != handleToken() || !gDev.claimed) return LIBUSB_ERROR_NO_DEVICE;
  // A request without a time-out could hang the reader for ever.
  if (timeoutMs == 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (type != 0xC0) return LIBUSB_ERROR_PIPE;
  auto reply = [&](const unsigned char* src, int n) -> int {
    if (length < n) return LIBUSB_ERROR_OVERFLOW;
    std::memcpy(data, src, static_cast<size_t>(n));
    return n;
  };
  if (req == 0xFF && value == 0 && index == 0) {
    const unsigned char v[2] = {2, 7};
    return reply(v, 2);
  }
  if (req == 0xA2 && index == 0x0151) {
    unsigned char f[4];
    switch (value) {
      case 0x404C: {
        const unsigned char v[2] = {1, 3};
        return reply(v, 2);
      }
      case 0x4000: {
        // Shorter than the 32 bytes asked for, and not NUL-terminated.
        const int n = static_cast<int>(std::min<size_t>(gDev.serial.size(), 32));
        return reply(reinterpret_cast<const unsigned char*>(gDev.serial.data()), n);
      }
      case 0x4028:
        putFloatLE(f, 1.5f);
        return reply(f, 4);
      case 0x402C:
        putFloatLE(f, 2.0f);
        return reply(f, 4);
      case 0x4030:
        putFloatLE(f, -20.0f);
        return reply(f, 4);
      default:
        return LIBUSB_ERROR_PIPE;
    }
  }
  if (req == 0xE1 && length >= 1) {
    if (value == 0 && index == 0xE900) {
      gDev.syn = false;
      data[0] = 0xE9;
      return 1;
    }
    if (value == 0 && index == 0xE800) {
      gDev.fifoInit = true;
      data[0] = 0xE8;
      return 1;
    }
    if (value == 1 && index == 0xE900) {
      if (!gDev.fifoInit) return LIBUSB_ERROR_PIPE;
      gDev.syn = true;
      gDev.streamStartUs = monoUs();
      gDev.pairsSent = 0;
      data[0] = 0xE9;
      return 1;
    }
  }
  return LIBUSB_ERROR_PIPE;
}

libusb_transfer* simAlloc(int iso) {
  if (iso != 0) return nullptr;
  return new libusb_transfer{};
}
void simFree(libusb_transfer* t) { delete t; }

int simSubmit(libusb_transfer* t) {
  std::lock_guard<std::mutex> l(gDev.m);
  if (t->dev_handle != handleToken() || !gDev.claimed) return LIBUSB_ERROR_NO_DEVICE;
  if (t->type != LIBUSB_TRANSFER_TYPE_BULK || t->endpoint != 0x86 || t->length != 32768 || !t->buffer)
    return LIBUSB_ERROR_INVALID_PARAM;
  if (!gDev.syn) return LIBUSB_ERROR_PIPE;
  for (libusb_transfer* p : gDev.pending)
    if (p == t) return LIBUSB_ERROR_BUSY;
  t->status = LIBUSB_TRANSFER_COMPLETED;
  t->actual_length = 0;
  t->flags &= static_cast<uint8_t>(~0x80u);  // cancel mark
  gDev.pending.push_back(t);
  gDev.wake.notify_all();
  return 0;
}

int simCancel(libusb_transfer* t) {
  std::lock_guard<std::mutex> l(gDev.m);
  for (libusb_transfer* p : gDev.pending)
    if (p == t) {
      t->flags |= 0x80;
      gDev.wake.notify_all();
      return 0;
    }
  return LIBUSB_ERROR_NOT_FOUND;
}

void put32LE(unsigned char* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

int32_t toSample(double x) {
  const double s = std::round(x * 2147483648.0);
  if (s >= 2147483647.0) return 2147483647;
  if (s <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(s);
}

// Noise of the stream: a sum of four uniform values is near enough to
// Gaussian for a noise floor, and a xorshift costs a fraction of what the
// library's normal distribution does at 768,000 values a second.
double noiseSample(uint64_t& x) {
  double sum = 0;
  for (int k = 0; k < 4; ++k) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    sum += static_cast<double>((x * 0x2545F4914F6CDD1DULL) >> 11) * (1.0 / 9007199254740992.0);
  }
  return (sum - 2.0) * 1.7320508075688772;  // variance 4/12 made 1
}

// Fills one transfer with the next pairs of the stream. Each tone's phase is
// taken exactly at the start of the transfer and turned sample by sample
// from there (a few thousand turns lose nothing that shows).
void fill(SimDevice& d, libusb_transfer* t) {
  const int pairs = t->length / 8;
  const double sigma = std::pow(10.0, d.noiseDbfs / 20.0) / std::sqrt(2.0);
  struct Turn {
    double re, im, stepRe, stepIm;
  };
  std::vector<Turn> turns;
  turns.reserve(d.tones.size());
  const double t0 = static_cast<double>(d.pairsSent) / SANDBOX_USB_RATE;
  for (const Tone& tone : d.tones) {
    const double a = std::pow(10.0, tone.dbfs / 20.0);
    const double ph = 2 * M_PI * std::fmod(tone.hz * t0, 1.0);
    const double step = 2 * M_PI * tone.hz / SANDBOX_USB_RATE;
    turns.push_back({a * std::cos(ph), a * std::sin(ph), std::cos(step), std::sin(step)});
  }
  for (int i = 0; i < pairs; ++i) {
    double re = sigma * noiseSample(d.noise), im = sigma * noiseSample(d.noise);
    for (Turn& u : turns) {
      re += u.re;
      im += u.im;
      const double nr = u.re * u.stepRe - u.im * u.stepIm;
      u.im = u.re * u.stepIm + u.im * u.stepRe;
      u.re = nr;
    }
    put32LE(t->buffer + 8 * i, toSample(re));
    put32LE(t->buffer + 8 * i + 4, toSample(im));
  }
  d.pairsSent += pairs;
  t->actual_length = pairs * 8;
}

// Waits, as libusb does, up to the time-out for the next transfer to
// complete (the stream's pace) or a cancellation, then completes what is due.
int simHandleEvents(libusb_context*, struct timeval* tv, int*) {
  std::vector<libusb_transfer*> done;
  {
    std::unique_lock<std::mutex> l(gDev.m);
    const int64_t limit = monoUs() + (tv ? static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec : 0);
    for (;;) {
      const int64_t now = monoUs();
      int64_t next = limit;
      while (!gDev.pending.empty()) {
        libusb_transfer* t = gDev.pending.front();
        if (t->flags & 0x80) {
          t->flags &= static_cast<uint8_t>(~0x80u);
          t->status = LIBUSB_TRANSFER_CANCELLED;
        } else {
          // The device delivers its stream in real time.
          const int64_t due = gDev.streamStartUs + (gDev.pairsSent + t->length / 8) * 1000000 / SANDBOX_USB_RATE;
          if (now < due) {
            next = std::min(next, due);
            break;
          }
          if (gDev.failLeft > 0) {
            gDev.failLeft--;
            gDev.pairsSent += t->length / 8;
            t->status = LIBUSB_TRANSFER_ERROR;
            t->actual_length = 0;
          } else {
            fill(gDev, t);
            t->status = LIBUSB_TRANSFER_COMPLETED;
          }
        }
        gDev.pending.pop_front();
        done.push_back(t);
      }
      if (!done.empty() || now >= limit) break;
      gDev.wake.wait_for(l, std::chrono::microseconds(next - now));
    }
  }
  // Callbacks outside the lock: they resubmit.
  for (libusb_transfer* t : done)
    if (t->callback) t->callback(t);
  return 0;
}

const UsbApi kSim = {
    simInit,
    simExit,
    simSetDebug,
    simGetDeviceList,
    simFreeDeviceList,
    simGetDeviceDescriptor,
    simOpen,
    simClose,
    simKernelDriverActive,
    simDetachKernelDriver,
    simClaim,
    simRelease,
    simControl,
    simAlloc,
    simFree,
    simSubmit,
    simCancel,
    simHandleEvents,
};
}  // namespace

const UsbApi& usbSandboxApi() { return kSim; }

UsbSandboxState usbSandboxState() {
  std::lock_guard<std::mutex> l(gDev.m);
  UsbSandboxState s;
  s.opened = gDev.opened;
  s.claimed = gDev.claimed;
  s.pending = static_cast<int>(gDev.pending.size());
  return s;
}
