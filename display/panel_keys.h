// The GPIO thread: panel keys (debounce, short and long press, auto-repeat),
// the two control outputs and the supervisor microcontroller's two-wire link.
#pragma once

#include <cstdint>

#include "state/works.h"

// Where a key press goes: DecodeTasto unless a test puts its own recorder in.
using PanelKeySink = int (*)(Works* works, unsigned int key, uint8_t held);
// nullptr restores DecodeTasto. Set only while no GPIO thread runs.
void setPanelKeySink(PanelKeySink sink);

struct PanelKeyState {
  int stable = 1;     // debounced level, 1 released
  int previous = -1;  // stable level at the last edge check
  int debounce = 0;   // differing samples since the last accepted change
};

struct PanelState {
  PanelKeyState keys[6];
  uint8_t timing = 0;  // bit of the key being timed
  uint8_t fired = 0;   // long press done, no more calls until release
  uint8_t held = 0;    // a long press or repeat step was dispatched
  int repeat = 0;
  int64_t startUs = 0;
  int debugCount = 0;
  uint32_t setMask = 0;
  uint32_t clrMask = 0;
  // Commands the thread queued for itself (its key actions run here and
  // must not wait for the slot that only this thread empties).
  byte own[8] = {};
  int ownCount = 0;
};

// Pin directions, outputs and key pull-ups (the register block is open).
void panelSetupPins(PanelState* st);
// One poll at monotonic time nowUs, without the pause that follows it;
// returns the key levels it read.
uint32_t panelPoll(Works* works, PanelState* st, int64_t nowUs);
// How many of the polls that follow one that read levels could change
// nothing but the supervisor's poll timer (no exchange, every key released
// and settled, the outputs as written): 0 when the next poll may matter.
int panelQuietPolls(Works* works, const PanelState* st, uint32_t levels);

// Thread entry; returns when `running` drops.
void GPIO(Works* works);

// A supervisor command sent from the GPIO thread itself goes to its own
// queue; returns false on any other thread (the caller uses the slot).
bool panelOwnCmd(byte code);
