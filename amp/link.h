// The amplifier serial link: port set-up, framing with its CRC-8 checksum, the
// `Linear` thread's state machine, the retry and give-up policy and the choice
// of the next command. Everything here runs on the link thread, except the
// queue inserts (amp/queue.h) that any thread makes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct Works;

// Link state: the command to send next (0, 1, 4..43), 2 awaiting a reply, 3 a
// reply to decode, 31 parked. Written on the link thread only; atomic so that
// tests and diagnostics may look at it from elsewhere.
extern std::atomic<int> linearProcessStatus;
// Milliseconds without a reply byte waiting since the last command went out
// (the reply time-out counts them).
extern std::atomic<int> counterrortimeout;
// 1: the link's pacing sleeps are real; 0: skipped (fuzzing and unit tests of
// the decoder, where only the logic matters).
extern std::atomic<int> linearSleepScale;
// Passes of the link thread's loop: the service watchdog's sign that the link
// is not stuck (whether or not the micro answers).
extern std::atomic<uint32_t> linearTurns;
void LinearSleepMs(int ms);

constexpr int LS_WAIT_REPLY = 2;
constexpr int LS_DECODE = 3;
constexpr int LS_PARKED = 31;
constexpr int LINEAR_TIMEOUT_POLLS = 1500;
constexpr int LINEAR_BUF_LEN = 516;
constexpr int LINEAR_BUF_WRAP = 500;

void Linear(Works* works);
// Opens and configures the LinPort device; linFD is -1 when it failed.
void OpenLinear(Works* works);
// Writes the two checksum digits and then the text. Returns false when the
// port is missing or refuses the bytes (the link then reopens it).
bool writeLinearPort(int fd, const char* text, int length, Works* works);
uint8_t Sys_Crc8Calculation(const uint8_t* data, size_t length);

void NextCmdPriority(Works* works, int fallbackState);
void LastCmdSent(Works* works, char first, char second, int state);
void GestRetrayCMD(Works* works);
// Sets the next state after a status reply from tuneState.
void NextCmdAfterStatus(Works* works);

// One pass of the link loop; the thread calls it while running. Exposed so
// tests can drive the machine pass by pass over a pseudo-terminal.
void LinearStep(Works* works);
// Resets the link thread's own state (reply buffer, link state 1).
void LinearReset();
