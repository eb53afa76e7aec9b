// Sandbox GPIO block: function select, output latch with set and clear
// registers, the level register and the BCM2835 pull-up/down latch (control
// word, then the clock word after a set-up time). The panel keys pull their
// pin to ground while pressed; the supervisor model sits on GPIO 4 and 6.
// Key presses arrive on the Unix socket DIR/run/panel.sock, served by a small
// thread of its own; the GPIO thread does every register access.
#include "platform/gpio_sandbox.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gpio.h"
#include "platform/platform.h"
#include "platform/supervisor_model.h"

namespace {
constexpr int PINS = 54;
constexpr int PIN_DATA = 4;
constexpr int PIN_CLOCK = 6;
constexpr int FIRST_KEY_PIN = 22;  // key k on GPIO 21 + k

struct RegisterModel {
  std::mutex m;
  uint32_t fsel[6] = {};
  uint64_t out = 0;
  uint32_t pud = 0;
  int64_t pudAt = 0;
  uint32_t clkMask = 0;
  uint32_t clkPud = 0;
  int64_t clkAt = 0;
  bool clkSetupOk = false;
  uint8_t pull[PINS] = {};  // 0 none, 1 down, 2 up
  uint32_t keysDown = 0;    // pin bits held to ground
  // The wire's clock runs ahead of the monotonic one by the waits the GPIO
  // thread made on it without sleeping (simGpioDelay).
  int64_t skewUs = 0;
  SupervisorModel sup;
};

int64_t wireUs(const RegisterModel& r) { return monoUs() + r.skewUs; }

// Key changes, for a GPIO thread that sleeps until one comes.
std::atomic<uint32_t> gKeySeq{0};
int keyEventFd() {
  static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

RegisterModel* gModel = nullptr;  // made by simGpioOpen, kept for the process
std::mutex gModelMutex;

std::thread gSocketThread;
std::atomic<int> gSocketStop{0};
int gSocketWake = -1;  // readable when the socket thread is to end

int fselOf(const RegisterModel& r, int pin) { return (r.fsel[pin / 10] >> ((pin % 10) * 3)) & 7; }

bool levelOf(const RegisterModel& r, int pin) {
  if (fselOf(r, pin) == 1) return (r.out >> pin) & 1;
  if (pin < 32 && ((r.keysDown >> pin) & 1)) return false;
  if (pin == PIN_DATA && r.sup.driving()) return r.sup.driveLevel();
  return r.pull[pin] == 2;
}

void tellSupervisor(RegisterModel& r) {
  r.sup.onWire(levelOf(r, PIN_CLOCK), fselOf(r, PIN_DATA) == 1, (r.out >> PIN_DATA) & 1, wireUs(r));
}

// The latch takes the control value present when the clock was raised, if the
// control had been stable for the set-up time and the clock stays up for the
// hold time (150 cycles on the chip; a microsecond here).
void finishPullClock(RegisterModel& r, int64_t now) {
  if (r.clkMask != 0 && r.clkSetupOk && now - r.clkAt >= 1)
    for (int pin = 0; pin < 32; ++pin)
      if ((r.clkMask >> pin) & 1) r.pull[pin] = static_cast<uint8_t>(r.clkPud);
  r.clkMask = 0;
}

void resetModel(RegisterModel& r) {
  std::memset(r.fsel, 0, sizeof r.fsel);
  r.out = 0;
  r.pud = 0;
  r.clkMask = 0;
  r.keysDown = 0;
  // Power-on pulls of the chip: GPIO 0-8 up, the rest down.
  for (int pin = 0; pin < PINS; ++pin) r.pull[pin] = pin <= 8 ? 2 : 1;
  r.sup = SupervisorModel();
  r.sup.readings = readSupervisorReadings(sysPath("/run/supervisor.conf"));
  r.sup.logPath = sysPath("/run/supervisor.log");
}

RegisterModel& model() {
  std::lock_guard<std::mutex> l(gModelMutex);
  if (!gModel) {
    gModel = new RegisterModel();
    resetModel(*gModel);
  }
  return *gModel;
}

// ---- panel socket ----
struct Client {
  int fd;
  std::string line;
};

void serveSocket(int listenFd) {
  std::vector<Client> clients;
  while (gSocketStop.load() == 0) {
    std::vector<pollfd> fds;
    fds.push_back({listenFd, POLLIN, 0});
    for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // The wake descriptor last: the client loop below stops short of it.
    if (gSocketWake >= 0) fds.push_back({gSocketWake, POLLIN, 0});
    if (poll(fds.data(), fds.size(), gSocketWake >= 0 ? -1 : 100) <= 0) continue;
    if (gSocketWake >= 0) fds.pop_back();
    if (fds[0].revents & POLLIN) {
      int fd = accept(listenFd, nullptr, nullptr);
      if (fd >= 0 && clients.size() < 16)
        clients.push_back({fd, {}});
      else if (fd >= 0)
        close(fd);
    }
    for (size_t i = fds.size() - 1; i >= 1; --i) {
      Client& c = clients[i - 1];
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[256];
      ssize_t n = read(c.fd, buf, sizeof buf);
      bool gone = n <= 0;
      for (ssize_t k = 0; k < n; ++k) {
        if (buf[k] != '\n') {
          // An endless line is answered once it ends, and only with an error.
          if (c.line.size() < 200) c.line += buf[k];
          continue;
        }
        std::string reply =
            (c.line.size() >= 200 ? std::string("error: line too long") : simGpioControl(c.line)) + "\n";
        c.line.clear();
        if (send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) gone = true;
      }
      if (gone) {
        close(c.fd);
        clients.erase(clients.begin() + static_cast<long>(i - 1));
      }
    }
  }
  for (auto& c : clients) close(c.fd);
  close(listenFd);
}

void startSocket() {
  const std::string path = sysPath("/run/panel.sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    logErr("panel socket path too long: %s", path.c_str());
    return;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logErr("panel socket: %s", strerror(errno));
    return;
  }
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    logErr("panel socket %s: %s", path.c_str(), strerror(errno));
    close(fd);
    return;
  }
  gSocketStop = 0;
  if (gSocketWake < 0) gSocketWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  uint64_t drained;
  if (gSocketWake >= 0 && read(gSocketWake, &drained, sizeof drained) < 0) {
    // Nothing left from an earlier close.
  }
  gSocketThread = std::thread(serveSocket, fd);
}
}  // namespace

void simGpioOpen() {
  simGpioClose();
  RegisterModel& r = model();
  {
    std::lock_guard<std::mutex> l(r.m);
    resetModel(r);
  }
  startSocket();
}

void simGpioClose() {
  if (!gSocketThread.joinable()) return;
  gSocketStop = 1;
  const uint64_t one = 1;
  if (gSocketWake >= 0 && write(gSocketWake, &one, sizeof one) < 0) {
    // Already readable: the thread wakes all the same.
  }
  gSocketThread.join();
  unlink(sysPath("/run/panel.sock").c_str());
}

uint32_t simGpioRead(int word) {
  RegisterModel& r = model();
  std::lock_guard<std::mutex> l(r.m);
  if (word >= GPIO_FSEL0 && word < GPIO_FSEL0 + 6) return r.fsel[word - GPIO_FSEL0];
  if (word == GPIO_LEV0 || word == GPIO_LEV0 + 1) {
    const int base = (word - GPIO_LEV0) * 32;
    uint32_t v = 0;
    for (int pin = base; pin < base + 32 && pin < PINS; ++pin)
      if (levelOf(r, pin)) v |= 1u << (pin - base);
    return v;
  }
  if (word == GPIO_PUD) return r.pud;
  return 0;  // set, clear and clock registers read as 0
}

void simGpioWrite(int word, uint32_t value) {
  RegisterModel& r = model();
  std::lock_guard<std::mutex> l(r.m);
  const int64_t now = wireUs(r);
  if (word >= GPIO_FSEL0 && word < GPIO_FSEL0 + 6) {
    r.fsel[word - GPIO_FSEL0] = value & 0x3FFFFFFF;
  } else if (word == GPIO_SET0 || word == GPIO_SET0 + 1) {
    r.out |= static_cast<uint64_t>(value) << ((word - GPIO_SET0) * 32);
  } else if (word == GPIO_CLR0 || word == GPIO_CLR0 + 1) {
    r.out &= ~(static_cast<uint64_t>(value) << ((word - GPIO_CLR0) * 32));
  } else if (word == GPIO_PUD) {
    finishPullClock(r, now);
    r.pud = value & 3;
    r.pudAt = now;
  } else if (word == GPIO_PUDCLK0) {
    finishPullClock(r, now);
    if (value != 0) {
      r.clkMask = value;
      r.clkPud = r.pud;
      r.clkAt = now;
      r.clkSetupOk = now - r.pudAt >= 1;
    }
  } else {
    return;
  }
  tellSupervisor(r);
}

bool simGpioKey(int key, bool pressed) {
  if (key < 1 || key > 6) return false;
  RegisterModel& r = model();
  std::lock_guard<std::mutex> l(r.m);
  const uint32_t bit = 1u << (FIRST_KEY_PIN + key - 1);
  const uint32_t was = r.keysDown;
  if (pressed)
    r.keysDown |= bit;
  else
    r.keysDown &= ~bit;
  if (r.keysDown != was) {
    gKeySeq.fetch_add(1);
    const uint64_t one = 1;
    if (keyEventFd() >= 0 && write(keyEventFd(), &one, sizeof one) < 0) {
      // Already readable (the count is full): the waiter wakes all the same.
    }
  }
  return true;
}

void simGpioDelay(int us) {
  RegisterModel& r = model();
  std::lock_guard<std::mutex> l(r.m);
  r.skewUs += us > 0 ? us : 0;
}

uint32_t simGpioInputSeq() { return gKeySeq.load(); }

void simGpioWaitInputs(int64_t us, uint32_t seq) {
  if (us <= 0 || gKeySeq.load() != seq || commandsStopped()) return;
  pollfd p[2];
  nfds_t n = 0;
  if (keyEventFd() >= 0) p[n++] = {keyEventFd(), POLLIN, 0};
  if (stopWaitFd() >= 0) p[n++] = {stopWaitFd(), POLLIN, 0};
  const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  // A change between reading seq and here left the event readable: no sleep.
  if (gKeySeq.load() == seq) ppoll(p, n, &ts, nullptr);
  uint64_t count;
  if (keyEventFd() >= 0 && read(keyEventFd(), &count, sizeof count) < 0) {
    // Nothing pending: the wait ran out or the stop ended it.
  }
}

std::string simGpioControl(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  bool press;
  std::string arg;
  if (line.rfind("press ", 0) == 0) {
    press = true;
    arg = line.substr(6);
  } else if (line.rfind("release ", 0) == 0) {
    press = false;
    arg = line.substr(8);
  } else {
    return "error: unknown command (press K or release K)";
  }
  if (arg.size() != 1 || arg[0] < '1' || arg[0] > '6') return "error: key must be 1 to 6";
  simGpioKey(arg[0] - '0', press);
  return "ok";
}
