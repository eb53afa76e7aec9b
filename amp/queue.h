// The amplifier command ring: any thread appends a link state (command number),
// the amplifier link thread alone takes entries out.
#pragma once

struct Works;

// Appends a link state; safe from any thread. Returns false (and logs) when the
// ring is full, so the pending entries are never overwritten.
bool IncPNTIn_CMDLinear(int state, Works* works);
// Puts an entry back at the head, to go before everything queued (consumer
// side, the link thread only: a command sent again keeps its place in the
// order). False (and logged) when the ring is full.
bool PushFrontCMDLinear(int state, Works* works);
// Takes the oldest entry (consumer side, the link thread only); -1 when empty.
int TakeCMDLinear(Works* works);
bool QueueEmptyCMDLinear(Works* works);
// Empties the ring (start-up, before the link runs).
void ClearCMDLinear(Works* works);
