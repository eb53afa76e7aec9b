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
// Next transceiver interface of the bank, its links switched, the bank saved.
void ChangeInterfaceBanco(Works* works);
// Steps the selected cell of the memory table; minus 1 for "-", 0 for "+".
void ModifytabAntenna(Works* works, int minus);
// Leaves the filter-file pages for the main page.
void ExitFromFilterLoad(Works* works);

// Number of banks in use, clamped to 1..20 (more would map onto bank 0's files).
int BankCount(Works* works);
// Keeps the memory-table row selection inside the table (-1 when it has no rows).
void ClampAntTabRow(Works* works);

// Link-fault page: on the main page with no overlay open, a pending link fault
// shows page 5 ("Retry" / "Cancel"). Called on every refresh.
void FollowLinkFault(Works* works);
