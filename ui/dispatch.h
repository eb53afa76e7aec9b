// Key command dispatch: what each of the six panel keys does on each soft-key
// page, and the operations it shares with the remote commands. DecodeTasto is
// called by the panel-key thread only.
#pragma once

#include <cstdint>

struct Works;

// key 1-6; held 0 for a short press (on release), else bit (key - 1) for a long
// press or an auto-repeat step. Returns 1 to ask for auto-repeat, 0 to end the press.
int DecodeTasto(Works* works, unsigned int key, uint8_t held);

// Next memory bank (back to 0 after the last), settings saved, the bank's tables
// loaded; the monitor loop then applies the band again.
void ChangeBanco(Works* works);
