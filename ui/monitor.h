// The monitor loop: the `timer` thread that composes every frame (background,
// status line, soft keys, meters or spectrum), follows the transceiver's
// frequency, supervises tune-on-transmit, keeps the peak meters, runs the
// screen saver, reads the processor temperatures and the clock, and hands the
// status record to a connected remote client. Other threads only set works.
#pragma once

#include <cstdint>

#include "state/works.h"

constexpr int STATUS_RECORD_LEN = 58;

// Thread entry; returns when running drops (or when my_temp cannot start,
// after asking the controller to stop with status 1).
void timer(Works* works);

// The service watchdog's ping (WATCHDOG=1), at most every quarter of the
// manager's period and only while the amplifier link's thread, when enabled,
// has turned since the last one. The monitor loop calls it on every pass.
void ServiceKeepalive(Works* works);

// One frame of the loop, without its sleep: fault line, screen saver, LAN
// refresh, frequency following, tune-on-transmit, temperatures and clock,
// status line, soft keys, meters or grid, status record, shown on screen.
// readTemps false leaves my_temp out (benchmarks time it apart); otherwise
// it runs when due (once a second), before the frame lock is taken. Returns
// false when my_temp could not be started.
bool MonitorFrame(Works* works, bool readTemps = true);
// What follows the sleep: the communication-alarm hold-off, peak hold and
// decay, the temperature-log cadence, counted with the elapsed dtMs.
void MonitorTimers(Works* works, int dtMs);

// Interface 1: transmit state and receive antenna from the transceiver's
// block, and the tune-on-transmit supervision (one pass of it).
void SuperviseTuneOnTransmit(Works* works, int trxTransmit, int trxRxAntenna);

// The clock of the idle time and the LAN refresh (monotonic ms); tests inject
// their own, nullptr restores monoMs.
using MonitorClock = int64_t (*)();
void monitorSetClock(MonitorClock clock);
// The wall clock of the status line's date and time (seconds since the
// epoch); benchmarks and tests hold it still, nullptr restores time().
using MonitorWallClock = int64_t (*)();
void monitorSetWallClock(MonitorWallClock clock);
// Forgets the loop's state between passes (tune supervision counters, idle
// and LAN marks): a new thread or a test starts afresh.
void monitorReset(Works* works);
// The pass counters of the tune-on-transmit supervision.
int monitorTuneCnt();
int monitorTuneMark();

// SWR to meter-scale position (0-60).
float CalcolaSWR(float swr);
// Peak of the left and of the right meter.
void CalcolaPwrPeak(Works* works, float value);
void CalcolaPwrPeak2(Works* works, float value);
float ConvertW_to_dBm(float watts);
// Power text of a reading: "%02.01fW", or "%02.01fdBm" / "---dBm" with dBm units.
void PowerText(Works* works, float watts, char* out, int size);
// Needle angle of reading v on a meter of full scale n.
float NeedleAngle(float v, int n);

// The 58-byte status record, and a NUL after it (buffer of 59 bytes).
void CreaBufferDiStato(Works* works, uint8_t* buffer);

// Processor temperatures from my_temp (run now); false when the command
// cannot start. One that had to be ended keeps the last reading.
bool ReadCPUTemp(Works* works);
void ReadDataOra(Works* works);

// Exit status the controller returns after the loop asked it to stop (my_temp
// missing); 0 otherwise.
int monitorExitStatus();

// Text drawn through a cache of rendered runs: the same pixels as putString,
// taken from the cache when the same text lands on the same pixels again.
void putStringRun(int fontSlot, int x, int y, const char* text, unsigned red, unsigned green, unsigned blue,
                  Framebuffer* fb);
// Off draws every run afresh (tests and benchmarks compare the pixels).
void textRunsSetCache(bool on);
