// GPIO thread: owns the register block. Each 2 ms poll drives the two control
// outputs, schedules and bit-bangs one supervisor exchange (10 ms when one is
// due), and reads, debounces and times the six panel keys, whose presses go to
// the key dispatcher on this thread. Other threads reach it only through
// panelCmdPending and the works fields it writes.
#include "display/panel_keys.h"

#include <unistd.h>

#include <atomic>

#include "platform/gpio.h"
#include "platform/platform.h"
#include "state/hooks.h"
#include "state/shared.h"

namespace {
constexpr int PIN_DATA = 4;
constexpr int PIN_CLOCK = 6;
constexpr int PIN_FW_UPDATE = 13;
constexpr int PIN_ALIVE = 16;
constexpr int FIRST_KEY_PIN = 22;
constexpr uint32_t KEY_PINS = 0x3Fu << FIRST_KEY_PIN;
constexpr int BIT_US = 200;
constexpr int POLL_US = 2000;
constexpr byte IDLE = 255;

std::atomic<PanelKeySink> gSink{nullptr};
thread_local PanelState* tPanel = nullptr;

int dispatchKey(Works* w, unsigned int key, uint8_t held) {
  PanelKeySink s = gSink.load();
  return s ? s(w, key, held) : upHooks.DecodeTasto(w, key, held);
}

void setInput(int pin) {
  const int word = GPIO_FSEL0 + pin / 10;
  gpioWrite(word, gpioRead(word) & ~(7u << ((pin % 10) * 3)));
}

void setOutput(int pin) {
  setInput(pin);
  const int word = GPIO_FSEL0 + pin / 10;
  gpioWrite(word, gpioRead(word) | (1u << ((pin % 10) * 3)));
}

void pinHigh(int pin) { gpioWrite(GPIO_SET0, 1u << pin); }
void pinLow(int pin) { gpioWrite(GPIO_CLR0, 1u << pin); }

// Next command for the supervisor, or IDLE: the slot first (other threads
// wait on it), then the thread's own, then the poll cycle D1 D2 D3 D0 pause.
byte nextCommand(Works* w, PanelState* st) {
  byte c = w->panelCmdPending.exchange(0);
  if (c == 0 && st->ownCount > 0) {
    c = st->own[0];
    for (int i = 1; i < st->ownCount; ++i) st->own[i - 1] = st->own[i];
    st->ownCount--;
  }
  if (c != 0) {
    diag("CMD TINY %0x\n", c);
    return c;
  }
  static const byte cycle[4] = {0xD1, 0xD2, 0xD3, 0xD0};
  const byte idx = w->panelPollIdx.load();
  if (idx >= 4) {
    w->panelPollIdx = 0;
    return IDLE;
  }
  w->panelPollIdx = static_cast<byte>(idx + 1);
  return cycle[idx];
}

void exchange(Works* w, byte cmd) {
  for (int i = 7; i >= 0; --i) {
    pinHigh(PIN_CLOCK);
    gpioDelayUs(BIT_US);
    if ((cmd >> i) & 1)
      pinHigh(PIN_DATA);
    else
      pinLow(PIN_DATA);
    gpioDelayUs(BIT_US);
    pinLow(PIN_CLOCK);
    gpioDelayUs(BIT_US);
  }
  setInput(PIN_DATA);
  gpioWrite(GPIO_SET0, (1u << PIN_CLOCK) | (1u << PIN_DATA));
  for (int i = 0; i < 3; ++i) gpioDelayUs(BIT_US);
  uint32_t reply = 0;
  for (int i = 0; i < 12; ++i) {
    pinLow(PIN_CLOCK);
    gpioDelayUs(BIT_US);
    reply = (reply << 1) | ((gpioRead(GPIO_LEV0) >> PIN_DATA) & 1);
    pinHigh(PIN_CLOCK);
    gpioDelayUs(BIT_US);
  }
  setOutput(PIN_DATA);
  gpioWrite(GPIO_SET0, (1u << PIN_CLOCK) | (1u << PIN_DATA));
  // Only the readings have a place; a control command's answer would
  // otherwise show as the version or the 12 V reading.
  if (cmd >= 0xD0 && cmd <= 0xD3) {
    w->panelData[cmd & 3] = static_cast<byte>(reply & 0xFF);
    if (cmd == 0xD3) w->ampVoltageAdc = static_cast<byte>(reply & 0xFF);
  }
}

void debugCombination(Works* w, PanelState* st, uint32_t levels) {
  if (((levels >> 25) & 7) == 0) {
    if (st->debugCount < 6)
      st->debugCount++;
    else
      w->debugMode = 2;
  } else {
    st->debugCount = 0;
  }
}

void keys(Works* w, PanelState* st, uint32_t levels, int64_t nowUs) {
  for (unsigned int k = 1; k <= 6; ++k) {
    const uint8_t b = static_cast<uint8_t>(1u << (k - 1));
    PanelKeyState& key = st->keys[k - 1];
    const int level = static_cast<int>((levels >> (FIRST_KEY_PIN + k - 1)) & 1);

    if (level != key.stable) {
      if (key.debounce < 5) {
        key.debounce++;
      } else {
        bool othersReleased = true;
        for (int j = 0; j < 6; ++j)
          if (j != static_cast<int>(k - 1) && st->keys[j].stable == 0) othersReleased = false;
        if (othersReleased) {
          key.stable = level;
          key.debounce = 0;
        }
      }
    }

    if (st->timing == 0 && key.stable == 0) {
      st->startUs = nowUs;
      st->timing = b;
    }

    if ((st->timing & b) && key.stable == 0 && !(st->fired & b)) {
      const double elapsed = static_cast<double>(nowUs - st->startUs) / 1e6;
      const double threshold = st->repeat == 0 ? TIME_LONG_PRESS.load() : st->repeat <= 14 ? 0.1 : 0.02;
      if (elapsed - threshold > -0.15) w->uiNotice.fetch_or(1);
      if (elapsed - threshold > 0) {
        st->held |= b;
        if (dispatchKey(w, k, static_cast<uint8_t>(st->fired | b)) != 0) {
          st->repeat++;
          st->startUs = nowUs;
        } else {
          st->fired |= b;
        }
      }
    }

    if (key.stable != key.previous) {
      // A release after a long press or repeat steps is not a short press too.
      if (key.stable == 1 && !((st->fired | st->held) & b) && key.previous != -1) dispatchKey(w, k, 0);
      key.previous = key.stable;
      if (key.stable == 1) {
        st->timing &= static_cast<uint8_t>(~b);
        st->fired &= static_cast<uint8_t>(~b);
        st->held &= static_cast<uint8_t>(~b);
        st->repeat = 0;
      }
    }
  }
}
}  // namespace

void setPanelKeySink(PanelKeySink sink) { gSink = sink; }

bool panelOwnCmd(byte code) {
  PanelState* st = tPanel;
  if (!st) return false;
  if (st->ownCount == static_cast<int>(sizeof st->own)) {
    logErr("supervisor command %d dropped, own queue full", code);
    return true;
  }
  st->own[st->ownCount++] = code;
  return true;
}

void panelSetupPins(PanelState* st) {
  setOutput(PIN_DATA);
  setOutput(PIN_CLOCK);
  setOutput(PIN_ALIVE);
  pinHigh(PIN_FW_UPDATE);
  setOutput(PIN_FW_UPDATE);
  for (int pin = FIRST_KEY_PIN; pin < FIRST_KEY_PIN + 6; ++pin) setInput(pin);
  // The chip wants 150 cycles between the steps, or the pulls do not latch
  // and every key reads pressed.
  gpioWrite(GPIO_PUD, 2);
  gpioDelayUs(5);
  gpioWrite(GPIO_PUDCLK0, KEY_PINS);
  gpioDelayUs(5);
  gpioWrite(GPIO_PUD, 0);
  gpioWrite(GPIO_PUDCLK0, 0);
  st->setMask = 0;
  st->clrMask = 0;
}

uint32_t panelPoll(Works* w, PanelState* st, int64_t nowUs) {
  st->setMask = 1u << PIN_ALIVE;
  st->clrMask = 0;
  if (w->serviceFlags.load() & 1)
    st->clrMask |= 1u << PIN_FW_UPDATE;
  else
    st->setMask |= 1u << PIN_FW_UPDATE;
  gpioWrite(GPIO_SET0, st->setMask);
  gpioWrite(GPIO_CLR0, st->clrMask);

  if (w->panelCmd.load() == IDLE) {
    const int t = w->panelPollTimer.load();
    if (t != 0) {
      w->panelPollTimer = t - 1;
    } else {
      w->panelPollTimer = 200;
      w->panelCmd = nextCommand(w, st);
    }
  }
  const byte cmd = w->panelCmd.load();
  if (cmd != IDLE) {
    exchange(w, cmd);
    w->panelCmd = IDLE;
  }

  const uint32_t levels = gpioRead(GPIO_LEV0);
  if (startInitThread.load() != 0)
    debugCombination(w, st, levels);
  else
    keys(w, st, levels, nowUs);
  return levels;
}

int panelQuietPolls(Works* w, const PanelState* st, uint32_t levels) {
  if (w->panelCmd.load() != IDLE) return 0;
  // The outputs the next poll writes are the ones this poll wrote.
  if (((st->clrMask >> PIN_FW_UPDATE) & 1) != (w->serviceFlags.load() & 1)) return 0;
  if (startInitThread.load() != 0) {
    // Keys 4, 5 and 6 not all held: every poll only keeps the count at 0.
    if (st->debugCount != 0 || ((levels >> 25) & 7) == 0) return 0;
  } else {
    if (st->timing != 0) return 0;
    for (int k = 0; k < 6; ++k) {
      const PanelKeyState& key = st->keys[k];
      const int level = static_cast<int>((levels >> (FIRST_KEY_PIN + k)) & 1);
      if (level != 1 || key.stable != 1 || key.previous != 1) return 0;
    }
  }
  const int t = w->panelPollTimer.load();
  return t > 0 ? t : 0;
}

void GPIO(Works* w) {
  logInfo("GPIO operations start\n");
  int err = 0;
  switch (gpioOpen(&err)) {
    case GpioOpen::Ok:
      break;
    case GpioOpen::NoDevice:
      logErr("can't open /dev/mem");
      _exit(8);
    case GpioOpen::MapFailed:
      logErr("mmap error %d\n", err);
      _exit(-1);
  }
  PanelState st;
  panelSetupPins(&st);
  logInfo("GPIO loop start\n");
  const PanelKeyState* k = st.keys;
  diag(" t1 %d %d, t2 %d %d, t3 %d %d, t4 %d %d, t5 %d %d, t6 %d %d\n", k[0].stable, k[0].previous, k[1].stable,
       k[1].previous, k[2].stable, k[2].previous, k[3].stable, k[3].previous, k[4].stable, k[4].previous, k[5].stable,
       k[5].previous);
  tPanel = &st;
  const bool notified = gpioInputsNotify();
  while (w->running.load() != 0) {
    const uint32_t seq = gpioInputSeq();
    const uint32_t levels = panelPoll(w, &st, monoUs());
    const int quiet = notified ? panelQuietPolls(w, &st, levels) : 0;
    if (quiet == 0) {
      gpioDelayUs(POLL_US);
      continue;
    }
    // The polls ahead would only count the timer down: sleep through them,
    // until the one that starts the next exchange, or a key, or the stop.
    const int64_t from = monoUs();
    gpioWaitInputs(int64_t{quiet + 1} * POLL_US, seq);
    const int64_t ran = (monoUs() - from) / POLL_US;
    w->panelPollTimer = static_cast<int>(ran >= quiet ? 0 : quiet - ran);
  }
  tPanel = nullptr;
  gpioClose();
  logInfo("GPIO operations end\n");
}
