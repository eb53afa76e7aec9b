// Remote CAT pass-through: the "DT;" search of the transceiver's CAT port, the
// `Cat` relay thread (one "CA" frame per ";"-terminated message), ExitCAT, and
// the checks the settings menu runs before remote use (USB presence, CAT port,
// sound card). The port is opened by the Cat thread or the menu thread and
// written by the WebSocket thread; its open, close and writes share one lock.
#include "trx/remote_cat.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "platform/platform.h"
#include "platform/usb_presence.h"
#include "remote/websocket.h"
#include "state/alarms.h"
#include "state/works.h"

std::atomic<int> status_cat{0};
std::atomic<int> catStartDelayMs{3000};
std::atomic<int> catStopReq{0};

namespace {
std::mutex gPortMutex;  // catFD's open, close and writes
std::atomic<CatFrameSender> gSender{nullptr};

bool relayEnabled(Works* w) {
  return w->running.load() != 0 && w->setup->enableCAT.load() == '1' && catStopReq.load() == 0;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The device path as the unit names it, for the log lines.
std::string unitPath(const std::string& p) {
  const std::string& root = profile().root;
  return !root.empty() && p.rfind(root, 0) == 0 ? p.substr(root.size()) : p;
}

void closeCatPort(Works* w) {
  std::lock_guard<std::mutex> l(gPortMutex);
  const int fd = w->catFD.exchange(-1);
  if (fd >= 0) close(fd);
  status_cat = 0;
}

bool writeAllNonBlocking(int fd, const char* p, int n) {
  int done = 0;
  int stalls = 0;
  while (done < n) {
    const ssize_t r = write(fd, p + done, static_cast<size_t>(n - done));
    if (r > 0) {
      done += static_cast<int>(r);
      stalls = 0;
      continue;
    }
    if ((r < 0 && errno != EINTR && errno != EAGAIN) || ++stalls > 100) return false;
    pollfd pf{fd, POLLOUT, 0};
    poll(&pf, 1, 1);
  }
  return true;
}

bool setPort(int fd) {
  termios t{};
  t.c_iflag = IGNPAR;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcflush(fd, TCIFLUSH);
  return cfsetispeed(&t, B115200) == 0 && cfsetospeed(&t, B115200) == 0 && tcsetattr(fd, TCSANOW, &t) == 0;
}

// Probes one path; the open descriptor when it answers "DT001", else -1.
int probe(const std::string& path) {
  const std::string name = unitPath(path);
  // Opened non-blocking so a port without carrier cannot hold the open.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    logInfo("Cannot open %s, error %d -%s", name.c_str(), e, std::strerror(e));
    return -1;
  }
  logInfo("Opened  %s", name.c_str());
  diag("Opened %s---------------------------------------------\n", name.c_str());
  if (!setPort(fd)) {
    const int e = errno;
    logInfo("Cannot set %s, error %d -%s", name.c_str(), e, std::strerror(e));
    close(fd);
    return -1;
  }
  logInfo("Set %s", name.c_str());
  diag("set %s---------------------------------------------\n", name.c_str());
  logInfo("Send \"DT;\" %s", name.c_str());
  const bool sent = writeAllNonBlocking(fd, "DT;", 3);
  logInfo("Sent \"DT;\" %s", name.c_str());
  diag("sent %s---------------------------------------------\n", name.c_str());
  // Blocking reads of at most 1 s each for the answer.
  termios t{};
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (tcgetattr(fd, &t) == 0) {
    t.c_lflag &= static_cast<tcflag_t>(~ICANON);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 10;
    tcsetattr(fd, TCSANOW, &t);
  }
  char answer[6] = {};  // five bytes and the NUL
  int n = 0;
  while (sent && n < 5) {
    const ssize_t r = read(fd, answer + n, 1);
    if (r == 1) n++;
    logInfo("Received %d \"%s\" %s", static_cast<int>(r), answer, name.c_str());
    if (r != 1) break;
  }
  logInfo("Received \"%s\" %s", answer, name.c_str());
  if (n < 5 || std::memcmp(answer, "DT001", 5) != 0) {
    close(fd);
    logInfo("Cannot connect ZEM using %s", name.c_str());
    return -1;
  }
  diag("received DT001; %s---------------------------------------------\n", name.c_str());
  // The probe answer's ";" and anything sent before the relay runs are
  // nobody's messages.
  tcflush(fd, TCIFLUSH);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void sendFrame(Works* w, const char* p, int n) {
  CatFrameSender s = gSender.load();
  if (s)
    s(w, p, n);
  else
    sendWebSockCatFrame(w, p, n);
}
}  // namespace

int CatCollectByte(CatCollector* c, char b) {
  c->buf[c->len++] = b;
  if (b == ';') {
    const int n = c->len;
    c->len = 0;
    return n;
  }
  // A run that fills the buffer without ";" is no message: drop it.
  if (c->len >= CAT_BUF_LEN) c->len = 0;
  return 0;
}

void CatRelayMessage(Works* w, const char* msg, int n) {
  for (int off = 0; off < n; off += CAT_FRAME_MAX)
    sendFrame(w, msg + off, n - off < CAT_FRAME_MAX ? n - off : CAT_FRAME_MAX);
}

void setCatFrameSender(CatFrameSender sender) { gSender = sender; }

int writeCatPort(Works* w, const char* data, int n) {
  std::lock_guard<std::mutex> l(gPortMutex);
  const int fd = w->catFD.load();
  if (fd < 0) return CAT_WRITE_NO_PORT;
  if (n < 0) return CAT_WRITE_FAILED;
  return writeAllNonBlocking(fd, data, n) ? n : CAT_WRITE_FAILED;
}

std::mutex& catPortMutex() { return gPortMutex; }

int VerifyCAT(Works* w) {
  diag("CAT serial search...\n");
  // A port found by an earlier search (the menu's check) is not kept open
  // behind this one's back.
  closeCatPort(w);
  std::vector<std::string> paths;
  glob_t g{};
  if (glob(sysPath("/dev/QARNCAT*").c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) paths.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  if (paths.empty()) {
    diag("No CAT serial port found\n");
    return -1;
  }
  // The newest device name sorts last and is tried first.
  for (size_t k = paths.size(); k-- > 0;) {
    const int fd = probe(paths[k]);
    if (fd >= 0) {
      {
        std::lock_guard<std::mutex> l(gPortMutex);
        w->catFD = fd;
      }
      diag("CAT serial found:  %s---------------------------------------------\n", unitPath(paths[k]).c_str());
      return 0;
    }
    if (k > 0) sleepMs(2);
  }
  const std::string port = setupText(w->setup->catPort);
  logErr("Unable to open device %s", port.c_str());
  diag("CAT: Unable to open device %s\n", port.c_str());
  return -1;
}

void ExitCAT(Works* w) {
  closeCatPort(w);
  w->remoteError = 1;
  w->setup->enableCAT = '0';
  AddErrore(w, ALARM_REMOTE_CAT);
}

void Cat(Works* w) {
  status_cat = 0;
  const int64_t until = monoMs() + catStartDelayMs.load();
  while (relayEnabled(w) && monoMs() < until) sleepMs(10);
  // Switched off (or the controller stopping) before the relay began: no fault.
  if (!relayEnabled(w)) return;
  const std::string port = setupText(w->setup->catPort);
  const int found = VerifyCAT(w);
  // Remote use switched off during the search: its stop has already cleared
  // the alarms, so raise none.
  if (!relayEnabled(w)) {
    closeCatPort(w);
    return;
  }
  if (found != 0) {
    logErr("Unable to open device %s", port.c_str());
    diag("CAT: Unable to open device %s\n", port.c_str());
    ExitCAT(w);
    return;
  }
  const int fd = w->catFD.load();
  logInfo("OK works->catFD=%d (%s)", fd, port.c_str());
  status_cat = 1;
  CatCollector col;
  bool failed = false;
  // The check before remote use may search again meanwhile: then the port
  // read here is no longer ours.
  while (!failed && relayEnabled(w) && w->catFD.load() == fd) {
    int avail = 0;
    if (ioctl(fd, FIONREAD, &avail) < 0) {
      failed = true;
      break;
    }
    if (avail <= 0) {
      // The 5 ms pause; a hang-up (transceiver unplugged) ends the relay.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) failed = true;
      continue;
    }
    char c;
    const ssize_t r = read(fd, &c, 1);
    if (r == 1) {
      const int n = CatCollectByte(&col, c);
      if (n > 0) CatRelayMessage(w, col.buf, n);
    } else if (!(r < 0 && (errno == EINTR || errno == EAGAIN))) {
      failed = true;
    }
  }
  if (failed) diag("CAT: read error on %s, relay stopped\n", port.c_str());
  const bool switchedOff = !failed && w->setup->enableCAT.load() != '1';
  // Stopping, or handing over to the relay that the starter is about to start
  // (remote use switched off and on again): the new relay owns the flag and
  // the alarm, this one only gives the port up.
  if (w->running.load() == 0 || catStopReq.load() != 0 || (switchedOff && w->setup->enableCAT.load() == '1')) {
    closeCatPort(w);
    return;
  }
  ExitCAT(w);
}

int VerifyAudioZEM(Works*) {
  bool ok = false;
  const std::string out = readCmd(Cmd::LsusbCount, &ok);
  if (!ok) {
    diag("Error opening pipe.\n");
    return 0;
  }
  const int n = std::atoi(out.c_str());
  return n > 0 ? n : 0;
}

int Get_AudioZEM(Works*) {
  const RunResult r = runProfileCommand(Cmd::LsusbList, true);
  if (r.end == RunEnd::NotStarted) {
    diag("Error opening pipe.\n");
    return 0;
  }
  if (r.end != RunEnd::Exited) {
    diag(" Error!\n");
    return 0;
  }
  int lines = 0;
  for (size_t i = 0; i < r.out.size();) {
    size_t nl = r.out.find('\n', i);
    if (nl == std::string::npos) nl = r.out.size();
    diag("----------------- %s\n", r.out.substr(i, nl - i).c_str());
    lines++;
    i = nl + 1;
  }
  return lines;
}

int Find_Remote_Settings(Works* w) {
  if (usbDevicePresent(KAV_USB_VENDOR, KAV_ZEM_PRODUCT) != 1) return 1;
  if (VerifyCAT(w) != 0) {
    diag("---CAT: Unable to open device %s\n", setupText(w->setup->catPort).c_str());
    return 2;
  }
  if (VerifyAudioZEM(w) > 0) return 0;
  // Remote use will not start: the port found has no user.
  closeCatPort(w);
  return 3;
}
