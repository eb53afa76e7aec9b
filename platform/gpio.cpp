// GPIO block front: the unit's page mapped from /dev/mem at 0x3F200000, or
// the sandbox's register model (gpio_sandbox.cpp). Used by the GPIO thread.
#include "platform/gpio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/gpio_sandbox.h"
#include "platform/platform.h"

namespace {
constexpr off_t GPIO_BASE = 0x3F200000;
constexpr size_t GPIO_BLOCK = 4096;
// Set once by gpioOpen before the GPIO thread polls, cleared by gpioClose on
// the same thread.
volatile uint32_t* gRegs = nullptr;
// Routes register access and waits; the key controls at the end ask the profile instead, so they
// also work before gpioOpen.
bool gSandbox = false;
}  // namespace

GpioOpen gpioOpen(int* err) {
  *err = 0;
  if (profile().sandbox) {
    gSandbox = true;
    simGpioOpen();
    return GpioOpen::Ok;
  }
  gSandbox = false;
  int fd = open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) {
    *err = errno;
    return GpioOpen::NoDevice;
  }
  // errno is saved before close can overwrite it; the mapping outlives the descriptor.
  void* m = mmap(nullptr, GPIO_BLOCK, PROT_READ | PROT_WRITE, MAP_SHARED, fd, GPIO_BASE);
  *err = errno;
  close(fd);
  if (m == MAP_FAILED) return GpioOpen::MapFailed;
  *err = 0;
  gRegs = static_cast<volatile uint32_t*>(m);
  return GpioOpen::Ok;
}

void gpioClose() {
  if (gSandbox) {
    simGpioClose();
    return;
  }
  if (gRegs) munmap(const_cast<uint32_t*>(gRegs), GPIO_BLOCK);
  // With the pointer null, later reads give 0 and writes are dropped instead of touching an
  // unmapped page.
  gRegs = nullptr;
}

// The index counts 32-bit words, not bytes: GPIO_LEV0, word 13, lies at byte 52.
uint32_t gpioRead(int word) {
  if (gSandbox) return simGpioRead(word);
  return gRegs ? gRegs[word] : 0;
}

void gpioWrite(int word, uint32_t value) {
  if (gSandbox) {
    simGpioWrite(word, value);
    return;
  }
  if (gRegs) gRegs[word] = value;
}

void gpioDelayUs(int us) {
  // The model adds the wait to its own clock and returns at once; with unit pacing the thread
  // really sleeps.
  if (gSandbox && !profile().gpioUnitPacing) {
    simGpioDelay(us);
    return;
  }
  usleep(static_cast<useconds_t>(us));
}

bool gpioInputsNotify() { return gSandbox && !profile().gpioUnitPacing; }

uint32_t gpioInputSeq() { return gpioInputsNotify() ? simGpioInputSeq() : 0; }

// Read seq before the keys: a change in between then makes the counts differ, and the sandbox wait
// returns at once.
void gpioWaitInputs(int64_t us, uint32_t seq) {
  if (gpioInputsNotify()) {
    simGpioWaitInputs(us, seq);
    return;
  }
  usleep(static_cast<useconds_t>(us));
}

bool gpioSimKey(int key, bool pressed) { return profile().sandbox && simGpioKey(key, pressed); }

std::string gpioSimControl(const std::string& line) {
  if (!profile().sandbox) return "error: no simulated panel";
  return simGpioControl(line);
}
