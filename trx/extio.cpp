// The ext-IO serial link thread `Serial`: port set-up, the two-phase frame
// reader with its bounded waits, the parameter decoder, the local spectrum
// line, the rotated line for the remote client and the requests to the
// transceiver. serParams and serSpectrum are written here under serMut and
// read by the monitor loop; the request bits are set by other threads and
// cleared here with atomic and-operations so that a request set meanwhile
// survives.
#include "trx/extio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "config/settings.h"
#include "platform/platform.h"
#include "remote/audio.h"
#include "remote/websocket.h"
#include "state/alarms.h"
#include "state/works.h"

namespace {
// Generation of the thread that runs the reader; -1 ignores it (fuzzing).
thread_local int tGeneration = -1;
// The record is cleared once per process, before the first frame is stored.
std::atomic<bool> gParamsCleared{false};
// A parameter payload too long to forward is logged once per process.
std::atomic<bool> gLongParNoted{false};
thread_local int gReadErrno = 0;  // errno of the last port failure (0: hang-up or end of file)

bool linkOn(Works* w) {
  if (w->running.load() == 0 || w->setup->enableSerial.load() != '1') return false;
  return tGeneration < 0 || w->serialGeneration.load() == tGeneration;
}

// Alarm 8 with the hold-off shared with the amplifier link: at most once until
// the monitor loop has counted commAlarmTimer down to 0.
void timeoutAlarm(Works* w, const char* line) {
  int zero = 0;
  if (!w->commAlarmTimer.compare_exchange_strong(zero, 2000)) return;
  if (w->modeWorkIdx.load() == 1) AddErrore(w, ALARM_ZEM_EXTIO);
  diag("%s", line);
}

// A stop or a new port generation is seen within this while the line is silent.
constexpr int kMaxWaitMs = 100;

// Waits for the port up to the silence still allowed (at most kMaxWaitMs):
// bytes waiting (> 0), none (0, *silentMs grown by the time waited), or the
// port failed or hung up (-1). One wake-up per burst of bytes or time-out,
// instead of one a millisecond.
int pollPort(int fd, int* silentMs) {
  int avail = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &avail) < 0) {
    gReadErrno = errno;
    return -1;
  }
  if (avail > 0) return avail;
  const int wait = std::clamp(EXTIO_TIMEOUT_POLLS - *silentMs, 1, kMaxWaitMs);
  const int64_t t0 = monoMs();
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, wait);
  const int64_t waited = monoMs() - t0;
  if (r < 0 && errno != EINTR) {
    gReadErrno = errno;
    return -1;
  }
  if (r <= 0) {
    // A time-out counts whole; a signal counts what it cut short.
    *silentMs += r == 0 ? std::max<int>(wait, static_cast<int>(waited)) : static_cast<int>(waited);
    return 0;
  }
  if (ioctl(fd, FIONREAD, &avail) < 0) {
    gReadErrno = errno;
    return -1;
  }
  if (avail > 0) return avail;
  // A hang-up with nothing left to read: the peer is gone.
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    gReadErrno = 0;
    return -1;
  }
  *silentMs += std::max<int>(1, static_cast<int>(waited));
  return 0;
}

// Reads up to n bytes that are known to wait: > 0 read, 0 none after all, -1 failed.
int readSome(int fd, uint8_t* buf, int n) {
  const ssize_t r = read(fd, buf, static_cast<size_t>(n));
  if (r > 0) return static_cast<int>(r);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  gReadErrno = r < 0 ? errno : 0;
  return -1;
}

// Reads and drops n bytes (the tail of a cut payload).
ExtIoRead skipBytes(Works* w, int n) {
  uint8_t scrap[256];
  while (n > 0) {
    const int chunk = n < static_cast<int>(sizeof scrap) ? n : static_cast<int>(sizeof scrap);
    const ExtIoRead r = readSerialPort(w, scrap, chunk);
    if (r != ExtIoRead::Ok) return r;
    n -= chunk;
  }
  return ExtIoRead::Ok;
}

int nibble(uint8_t b) { return b & 0x0F; }

// Settings that can be off: a value above 0 is taken; 0 keeps the last one
// negated; a setting never set gets its default.
int32_t offRule(int32_t previous, int32_t received, int32_t deflt) {
  if (received > 0) return received;
  const int32_t v = -std::abs(previous);
  return v == 0 ? deflt : v;
}

bool top2is01(uint8_t b) { return (b >> 6) == 1; }
int32_t clearIsOne(uint8_t b, int bit) { return (b >> bit) & 1 ? -1 : 1; }

void sendParameters(Works* w, const uint8_t* payload, int length) {
  if (length > EXTIO_FORWARD_PAR_MAX) {
    // A remote frame cannot carry it whole; the client keeps the last one.
    if (!gLongParNoted.exchange(true))
      logInfo("ext-IO parameter payload of %d bytes is too long to forward (at most %d)", length,
              EXTIO_FORWARD_PAR_MAX);
    return;
  }
  sendWebSockSerParFrame(w, payload, length);
}

void forwardSpectrum(Works* w, const uint8_t* payload, int length) {
  if (w->setup->enable1600.load() != '0') return;
  SerParams p;
  {
    std::lock_guard<std::mutex> l(*w->serMut);
    p = *w->serParams;
  }
  uint8_t line[EXTIO_ROTATE_LEN];
  const int n = rotateSpectrum(payload, length, spectrumRotation(p), line);
  if (n > 0) sendWebSockSerSpectrFrame(w, line, n);
}

// Applies the port settings: raw 8N1 at 115200 baud, no flow control.
bool setUpPort(int fd) {
  termios t{};
  t.c_iflag = IGNPAR;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcflush(fd, TCIFLUSH);
  if (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0) return false;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  // Reads happen only when FIONREAD has bytes; writes must not hang on a
  // transceiver that stopped reading.
  return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

enum class Open { Ok, NoDevice, NoSettings };

Open openPort(Works* w, const std::string& port, bool quiet) {
  if (!quiet) logInfo("Init Serial Port %s", port.c_str());
  // O_NOCTTY: a hang-up on the transceiver's port must not end the controller.
  const int fd = open(sysPath(port).c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    if (!quiet) logErr("Unable to open device %s", port.c_str());
    return Open::NoDevice;
  }
  if (!setUpPort(fd)) {
    close(fd);
    if (!quiet) {
      logErr("Unable to open device %s", port.c_str());
      diag("Serial: Unable to open device %s\n", port.c_str());
    }
    return Open::NoSettings;
  }
  w->serFD = fd;
  logInfo("OK works->serFD=%d (%s)", fd, port.c_str());
  diag("------------------ OK works->serFD=%d (%s)\n", fd, port.c_str());
  return Open::Ok;
}

void closePort(Works* w) {
  const int fd = w->serFD.exchange(-1);
  if (fd >= 0) close(fd);
}

// Waits up to ms while the link stays on.
void pauseWhileOn(Works* w, int ms) {
  for (int i = 0; i < ms / 10 && linkOn(w); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace

ExtIoRead readSerialPort(Works* w, uint8_t* buf, int count) {
  const int fd = w->serFD.load();
  int got = 0;
  int empty = 0;
  while (got < count) {
    if (!linkOn(w)) return ExtIoRead::Ended;
    const int avail = pollPort(fd, &empty);
    if (avail < 0) return ExtIoRead::Failed;
    if (avail == 0) {
      // A frame that stops in the middle is dropped rather than waited for:
      // the thread must stay able to end and to take the next frame.
      if (empty >= EXTIO_TIMEOUT_POLLS) {
        timeoutAlarm(w, "---------------------------------------TIMEOUT EXT IO 3\n");
        return ExtIoRead::Stalled;
      }
      continue;
    }
    empty = 0;
    const int want = count - got < avail ? count - got : avail;
    const int r = readSome(fd, buf + got, want);
    if (r < 0) return ExtIoRead::Failed;
    got += r;
  }
  return ExtIoRead::Ok;
}

bool writeSerialPort(int fd, const char* data, int length, Works*) {
  int done = 0;
  int stalls = 0;
  while (done < length) {
    const ssize_t r = fd < 0 ? -1 : write(fd, data + done, static_cast<size_t>(length - done));
    if (r > 0) {
      done += static_cast<int>(r);
      stalls = 0;
      continue;
    }
    if (r < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (++stalls > 200) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int decodeExtIoLength(const uint8_t chars[4]) {
  int v = 0;
  for (int i = 3; i >= 0; i--) {
    // "0".."9" and ":".."?" are the digits 0..15; anything else (a sign, a
    // letter) would give a length no frame has.
    if (chars[i] < '0' || chars[i] > '?') return -1;
    v = v * 16 + (chars[i] - '0');
  }
  return v;
}

ExtIoRead decodeCmdParameters(Works* w, uint8_t lengthChars[4], uint8_t* subtype, int* length, int* declared) {
  uint8_t head[5];
  const ExtIoRead r = readSerialPort(w, head, 5);
  if (r != ExtIoRead::Ok) return r;
  *subtype = head[0];
  std::memcpy(lengthChars, head + 1, 4);
  int n = decodeExtIoLength(lengthChars);
  if (declared) *declared = n;
  if (n > EXTIO_MAX_PAYLOAD) {
    char text[5];
    std::memcpy(text, lengthChars, 4);
    text[4] = '\0';
    diag("----------> 3SERIAL : ERROR dataLength %d   %s!!!!!!\n", n, text);
    n = EXTIO_MAX_PAYLOAD;
  }
  *length = n;
  return ExtIoRead::Ok;
}

void decodeParameters(SerParams* p, int len, const uint8_t* b) {
  if (len > 0) {
    p->p0bit6 = (b[0] >> 6) & 1;
    p->vfoBShown = (b[0] >> 5) & 1;
    p->vfoBTarget = (b[0] >> 4) & 1;
    p->memTarget = b[0] & 1;
    p->p0bits23 = (b[0] >> 2) & 3;
  }
  if (len > 8) {
    uint32_t f = 0;
    for (int i = 1; i <= 8; i++) f = f * 16 + static_cast<uint32_t>(nibble(b[i]));
    p->freqRx = static_cast<int32_t>(f);
    if (p->memTarget)
      p->freqMem = p->freqRx;
    else if (p->vfoBTarget)
      p->freqB = p->freqRx;
    else
      p->freqA = p->freqRx;
    p->freqShown = p->memTarget ? p->freqMem : p->vfoBShown ? p->freqB : p->freqA;
    p->freqPrev = p->freqCopy;
    p->freqCopy = p->freqShown;
    p->freqHz = static_cast<uint32_t>(p->freqShown);
  }
  if (len > 9 && (b[9] & 0x80)) {
    p->txOn = (b[9] >> 6) & 1;
    p->p9bit5 = (b[9] >> 5) & 1;
    p->p9bit4 = (b[9] >> 4) & 1;
    p->modeIn = nibble(b[9]);
    (p->vfoBTarget ? p->modeB : p->modeA) = p->modeIn;
    p->modeShown = p->vfoBShown ? p->modeB : p->modeA;
  }
  if (len > 10 && top2is01(b[10])) {
    p->volSel = (b[10] >> 4) & 3;
    p->p10bit3 = clearIsOne(b[10], 3);
    p->p10bit2 = clearIsOne(b[10], 2);
    p->p10bit1 = clearIsOne(b[10], 1);
    p->p10bit0 = (b[10] & 1) ? 1 : -1;
  }
  if (len > 11 && top2is01(b[11])) {
    p->squelch = offRule(p->squelch, nibble(b[11]), -1);
    p->rxAnt = (b[11] >> 5) & 1;
    p->p11bit4 = (b[11] >> 4) & 1;
  }
  if (len > 13 && (b[12] & 0x80) && top2is01(b[13])) {
    const int mid = (b[12] >> 3) & 0x0F;
    p->p12bit2 = (b[12] >> 2) & 1;
    p->p12low = offRule(p->p12low, b[12] & 3, 0);
    p->p12mid = offRule(p->p12mid, mid, 0);
    p->p13bit5 = (b[13] >> 5) & 1;
    p->p13bit4 = (b[13] >> 4) & 1;
    p->p13low = offRule(p->p13low, nibble(b[13]), 0);
    p->p12sum = p->p12bit2 ? nibble(b[13]) + 5 : mid + 1;
  }
  if (len > 14 && (b[14] >> 4) == 3) p->nr = offRule(p->nr, nibble(b[14]), -1);
  if (len > 15 && (b[15] >> 4) == 3) p->nb = offRule(p->nb, nibble(b[15]), -1);
  if (len > 19 && (b[16] >> 5) == 3 && (b[17] >> 5) == 3 && (b[18] >> 4) == 3 && (b[19] >> 5) == 3) {
    p->p16 = (b[16] & 0x1F) + 1;
    p->p17 = (b[17] & 0x1F) + 1;
    p->p18 = (b[18] & 0x0F) + 1;
    p->p19hi = ((b[19] >> 2) & 7) + 1;
    p->p19lo = (b[19] & 3) + 1;
  }
  if (len > 20 && top2is01(b[20])) {
    p->att = offRule(p->att, (b[20] >> 4) & 1, -1);
    p->lp = offRule(p->lp, (b[20] >> 3) & 1, -1);
    p->an = offRule(p->an, (b[20] >> 1) & 3, -1);
    p->p20bit0 = (b[20] & 1) ? 1 : -1;
  }
  if (len > 21) p->p21 = b[21] - 211;
  if (len > 22) {
    const int v = b[22] & 0x7F;
    if (p->volSel == 0)
      p->volume = offRule(p->volume, v, 50);
    else if (p->volSel == 1)
      p->volumeAux = offRule(p->volumeAux, v, 50);
    else
      p->volumeSide = offRule(p->volumeSide, v, 5);
  }
  if (len > 25) p->pitch = nibble(b[23]) * 256 + nibble(b[24]) * 16 + nibble(b[25]);
  if (len > 30) {
    int first = nibble(b[26]);
    if (first >= 8) first -= 16;
    int32_t s = first;
    for (int i = 27; i <= 30; i++) s = s * 16 + nibble(b[i]);
    p->shift = s;
  }
}

void storeParameters(Works* w, int length, const uint8_t* payload) {
  int audio = 0;
  {
    std::lock_guard<std::mutex> l(*w->serMut);
    decodeParameters(w->serParams, length, payload);
    audio = w->serParams->p10bit0;
  }
  // The transceiver's audio is off: playback buffers afresh when it comes back.
  if (audio == -1) PlaybackRingReset(w);
}

void storeFFT(Works* w, int length, const uint8_t* payload) {
  int n = length - EXTIO_SPECTRUM_FIRST;
  if (n <= 0) return;
  if (n > EXTIO_SPECTRUM_POINTS) n = EXTIO_SPECTRUM_POINTS;
  float line[EXTIO_SPECTRUM_POINTS];
  for (int i = 0; i < n; i++) line[i] = static_cast<float>(payload[EXTIO_SPECTRUM_FIRST + i]) - 192.0f;
  std::lock_guard<std::mutex> l(*w->serMut);
  std::memcpy(w->serSpectrum, line, static_cast<size_t>(n) * sizeof(float));
}

int spectrumRotation(const SerParams& p) {
  constexpr double kBinsPerHz = 0.005333;  // 187.5 Hz a bin
  double x = 0;
  if (p.modeShown == 4) x = -p.pitch * kBinsPerHz;
  if (p.modeShown == 6) x = p.pitch * kBinsPerHz;
  x += p.shift * kBinsPerHz;
  x += EXTIO_SPECTRUM_FIRST;
  // Truncated toward zero like a cast, then brought into 0..1023 for any
  // shift: a plain "+ 1024 when negative" is still negative below about -1024
  // bins.
  int k = static_cast<int>(x) % EXTIO_ROTATE_LEN;
  if (k < 0) k += EXTIO_ROTATE_LEN;
  return k;
}

int rotateSpectrum(const uint8_t* payload, int length, int start, uint8_t* out) {
  int n = length - EXTIO_SPECTRUM_TRIM;
  if (n <= 0) return 0;
  if (n > EXTIO_ROTATE_LEN) n = EXTIO_ROTATE_LEN;
  for (int j = 0; j < n; j++) {
    const int i = (start + j) % EXTIO_ROTATE_LEN;
    out[j] = i < length ? payload[i] : 0;
  }
  return n;
}

bool sendTrxRequests(Works* w, int fd) {
  auto send = [&](const char* text) { return writeSerialPort(fd, text, static_cast<int>(std::strlen(text)), w); };
  byte f = w->tuneFlags.load();
  if (f & 0x04) {
    if (!send("RX;")) return false;
    diag("SENT ZEM RX;! (0x%x)\n", f);
    w->tuneFlags.fetch_and(static_cast<byte>(~0x04));
    w->tuneFlags.fetch_or(0x08);
  }
  f = w->tuneFlags.load();
  if (f & 0x20) {
    if (!send("TU120;TX2;")) return false;
    diag("SENT ZEM TX2;! (0x%x)\n", f);
    w->tuneFlags.fetch_and(static_cast<byte>(~0x20));
    w->tuneFlags.fetch_or(0x40);
  }
  const byte t = w->txTestFlags.load();
  if (t & 0x01) {
    const int confirm = (t >> 4) & 3;
    if (!(t & 0x02)) {
      if (!send("RX;")) return false;
      diag("SENT ZEM RX...\n");
      w->tuneStartDelay = 30;
      w->txTestFlags.fetch_and(static_cast<byte>(~0x01));
    } else if (confirm == 3 || confirm == 0) {
      if (!send("TU120;TX2;")) return false;
      diag("SENT ZEM TX2...\n");
      w->txTestFlags.fetch_and(static_cast<byte>(~0x01));
    }
  }
  if (w->trxRequests.load() & 0x01) {
    char text[24];
    std::snprintf(text, sizeof text, "TQ%04i;", w->drivePowerReq.load());
    if (!send(text)) return false;
    diag("--------------- SENT POWER TQ;! (%s)\n", text);
    w->trxRequests.fetch_and(static_cast<byte>(~0x01));
    w->trxRequests.fetch_or(0x02);
  }
  return true;
}

bool serveExtIo(Works* w, int fd, int generation) {
  tGeneration = generation;
  w->serFD = fd;
  thread_local uint8_t payload[EXTIO_MAX_PAYLOAD + 1];
  int empty = 0;
  while (linkOn(w)) {
    // Phase 1: waiting for a frame start.
    const int avail = pollPort(fd, &empty);
    if (avail < 0) return false;
    if (avail == 0) {
      if (empty >= EXTIO_TIMEOUT_POLLS) {
        timeoutAlarm(w, "---------------------------------------TIMEOUT EXT IO 1\n");
        empty = 0;
      }
      continue;
    }
    empty = 0;
    uint8_t type = 0;
    const int got = readSome(fd, &type, 1);
    if (got < 0) return false;
    if (got == 0 || type > 14) continue;

    uint8_t lengthChars[4];
    uint8_t subtype = 0;
    int length = 0;
    int declared = 0;
    ExtIoRead r = decodeCmdParameters(w, lengthChars, &subtype, &length, &declared);
    if (r == ExtIoRead::Failed) return false;
    if (r != ExtIoRead::Ok || length < 0) continue;

    // Phase 2: the payload.
    const bool params = type == 1 && subtype == '1';
    const bool spectrum = type == 0 && subtype == '0';
    if (params || spectrum) {
      r = readSerialPort(w, payload, length);
      if (r == ExtIoRead::Ok && declared > length) r = skipBytes(w, declared - length);
      if (r == ExtIoRead::Failed) return false;
      if (r != ExtIoRead::Ok) continue;
      if (params) {
        storeParameters(w, length, payload);
        sendParameters(w, payload, length);
      } else {
        storeFFT(w, length, payload);
        forwardSpectrum(w, payload, length);
      }
    } else if (type != 0 && type != 1) {
      logErr("Error3");
    }
    if (!sendTrxRequests(w, fd)) {
      gReadErrno = errno;
      return false;
    }
  }
  return true;
}

void Serial(Works* w) {
  diag("ZEMread start\n");
  const int generation = w->serialGeneration.load();
  tGeneration = generation;
  if (!gParamsCleared.exchange(true)) {
    std::lock_guard<std::mutex> l(*w->serMut);
    *w->serParams = SerParams{};
  }
  const std::string port = setupText(w->setup->serPort);
  if (openPort(w, port, false) != Open::Ok) {
    AddErrore(w, ALARM_SERPORT_OPEN);
    return;
  }
  bool outage = false;
  while (linkOn(w)) {
    const int fd = w->serFD.load();
    if (fd >= 0) {
      if (serveExtIo(w, fd, generation)) break;
      // The transceiver was switched off or the cable pulled: report it once
      // per outage, close the port and open it again slowly.
      if (!outage) logErr("error %d", gReadErrno);
      outage = true;
      timeoutAlarm(w, "---------------------------------------TIMEOUT EXT IO 2\n");
      closePort(w);
    }
    pauseWhileOn(w, 1000);
    if (linkOn(w) && openPort(w, port, true) == Open::Ok) outage = false;
  }
  closePort(w);
  diag("---------------------------------------Serial EXIT %x\n", static_cast<unsigned>(w->setup->enableSerial.load()));
}
