// The amplifier command set (link states 0..43 with their letters, text and
// side effects) and the reply decoder. Runs on the link thread; InitMicroCmd
// is also called from the key, menu and start-up code to queue the initial
// sequence.
#pragma once

#include <cstddef>

#include "state/queue.h"

struct Works;

// Queues the initial command sequence.
void InitMicroCmd(Works* works);
// Sends the attenuator command for value 0..3 and waits for its reply.
void SetAttenuatorCMD(Works* works, int value, int state);
// Formats and sends the command of a link state (the link thread's command
// step) and moves to the reply wait. Returns 1 when sent, 0 when the state
// sends nothing, -1 when the port refused the bytes.
int SendLinearCmd(Works* works, int state);
// Runs a state's side effects and formats its command text without sending it
// (attenuator states excluded); returns the length, 0 for no command.
int BuildLinearCmd(Works* works, int state, char* text, size_t size);
// Formats the text of a link state into buf without sending it or changing
// anything (tests and the simulator); returns its length, 0 when none.
int FormatLinearCmd(Works* works, int state, char* buf, size_t size, char letters[2]);

// Decodes one reply: text after the two checksum characters, length counts
// them too. Ends by choosing the next link state.
void DecodeCatCmd(Works* works, const char* text, int length);

int charToInt(char c);
double SearchK(Works* works, int kind);
