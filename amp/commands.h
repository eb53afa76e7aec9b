// The amplifier command set (link states 0..43 with their letters, text and
// side effects) and the reply decoder. Runs on the link thread; InitMicroCmd
// is also called from the key, menu and start-up code to queue the initial
// sequence.
#pragma once

#include <cstddef>

struct Works;

// Link states that other files queue by name.
constexpr int LS_VS = 0;          // firmware version
constexpr int LS_ST = 1;          // status poll
constexpr int LS_SA = 7;          // antenna
constexpr int LS_FM = 8;          // measured frequency
constexpr int LS_FA = 9;          // operating frequency
constexpr int LS_MT_QUERY = 10;   // tuner word query
constexpr int LS_MT_SEND = 11;    // tuner word
constexpr int LS_FS = 12;         // frequency sensor
constexpr int LS_CP_RESET = 13;   // reset of latched protections
constexpr int LS_AT_WANTED = 14;  // attenuator of `attenuator`
constexpr int LS_AT_TUNE = 15;    // attenuator of `attenuatorTune`
constexpr int LS_AT_BOTH = 16;    // both pads in
constexpr int LS_MP_OFF = 17;     // protection mode off
constexpr int LS_MP_ON = 18;      // protection mode on
constexpr int LS_AB_OFF = 19;     // bypass off
constexpr int LS_AB_ON = 20;      // bypass on
constexpr int LS_AN = 21;         // receive antenna
constexpr int LS_TS = 22;         // protection thresholds
constexpr int LS_FN = 23;         // fan from the curve
constexpr int LS_PS = 24;         // protection parameters
constexpr int LS_MT_MEM = 27;     // tuner word from the tune memory
constexpr int LS_SF = 28;         // band filter relays
constexpr int LS_MR_UPDATE = 30;  // micro reset for a firmware update; parks the link
constexpr int LS_MR_ARM = 32;     // arms the micro-restart detection
constexpr int LS_GM = 33;         // generic-mode parameters
constexpr int LS_GS_READ = 34;    // read general settings
constexpr int LS_GS_WRITE = 35;   // write general settings
constexpr int LS_ER0 = 36;        // EEPROM page 0
constexpr int LS_ER1 = 37;        // EEPROM page 1
constexpr int LS_ER2 = 38;        // EEPROM page 2
constexpr int LS_MT_BYPASS = 39;  // tuner bypassed
constexpr int LS_MT_RESET = 40;   // tuner reset
constexpr int LS_FN_CPU = 41;     // fan from the processor temperature
constexpr int LS_CM = 42;         // power multiplier
constexpr int LS_ER3 = 43;        // EEPROM page 3
constexpr int LS_MAX = 43;

// Queues the initial command sequence.
void InitMicroCmd(Works* works);
// Sends the attenuator command for value 0..3 and waits for its reply.
void SetAttenuatorCMD(Works* works, int value, int state);
// Formats and sends the command of a link state (the link thread's command
// step) and moves to the reply wait. Returns 1 when sent, 0 when the state
// sends nothing, -1 when the port refused the bytes.
int SendLinearCmd(Works* works, int state);
// Formats the text of a link state into buf without sending it or changing
// anything (tests and the simulator); returns its length, 0 when none.
int FormatLinearCmd(Works* works, int state, char* buf, size_t size, char letters[2]);

// Decodes one reply: text after the two checksum characters, length counts
// them too. Ends by choosing the next link state.
void DecodeCatCmd(Works* works, const char* text, int length);

int charToInt(char c);
double SearchK(Works* works, int kind);
