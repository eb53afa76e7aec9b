// The amplifier command ring: any thread appends a link state (command number),
// the amplifier link thread alone takes entries out.
#pragma once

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
