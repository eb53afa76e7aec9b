// GPIO register block of the BCM2835 family, as 32-bit register words. On the
// unit it is the page mapped from /dev/mem; in a sandbox it is a register
// model with the panel keys (driven from DIR/run/panel.sock) and the
// supervisor microcontroller on its pins. Only the GPIO thread touches the
// registers; the sandbox's socket thread changes only the key inputs.
#pragma once

#include <cstdint>
#include <string>

// Register word offsets from the start of the block.
constexpr int GPIO_FSEL0 = 0;  // function select, 3 bits a pin, 10 pins a word
constexpr int GPIO_SET0 = 7;
constexpr int GPIO_CLR0 = 10;
constexpr int GPIO_LEV0 = 13;
constexpr int GPIO_PUD = 37;      // pull-up/down control: 0 off, 1 down, 2 up
constexpr int GPIO_PUDCLK0 = 38;  // pull-up/down clock, one bit a pin

enum class GpioOpen { Ok, NoDevice, MapFailed };
// Makes the block reachable; err receives errno on failure. In a sandbox
// this also powers up the simulated pins and starts the panel socket.
GpioOpen gpioOpen(int* err);
// Releases the block (sandbox: stops the panel socket).
void gpioClose();

uint32_t gpioRead(int word);
void gpioWrite(int word, uint32_t value);
// The waits between register writes (bit timing, pull-up set-up). The
// sandbox's supervisor model counts them on its own clock instead of sleeping.
void gpioDelayUs(int us);

// Whether the key inputs say when they change, so that a poll may sleep
// through the polls that could find nothing new. The sandbox's panel does;
// the unit's register page does not: there every poll reads the keys.
bool gpioInputsNotify();
// A count that moves on every change of a key input (sandbox; 0 on the unit).
uint32_t gpioInputSeq();
// Sleeps up to us microseconds, or less: until a key input changes after seq
// was read, or the controller stops (stopCommands). Where the inputs do not
// notify, a plain sleep.
void gpioWaitInputs(int64_t us, uint32_t seq);

// ---- sandbox controls (no effect on the unit) ----
// Presses or releases panel key 1-6 as a finger would.
bool gpioSimKey(int key, bool pressed);
// One control line as the panel socket takes it ("press K", "release K");
// returns "ok" or "error: <why>".
std::string gpioSimControl(const std::string& line);
