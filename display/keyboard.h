// The keyb thread: a USB keyboard plugged in for service work. It is searched
// for, grabbed, and four of its keys act: Print Screen (screenshot), F10
// (remote service shell), F11 (save settings), F12 (stop the controller).
#pragma once

#include "state/works.h"

// Thread entry; returns on F12 or when `running` drops.
void keyb(Works* works);

// Pause between searches for a keyboard (20 s; tests shorten it).
void setKeybSearchPeriodMs(int ms);
