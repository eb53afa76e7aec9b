// Notifications to the service manager: systemd's notify protocol, one
// datagram of "KEY=VALUE" lines to the Unix socket that NOTIFY_SOCKET names.
// Without NOTIFY_SOCKET (a sandbox, a run by hand) nothing is sent. Called
// from the start-up thread and the monitor loop.
#pragma once

#include <cstdint>

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the environment;
// the start-up calls it before any thread starts.
void notifyInit();
// Sends the state text ("READY=1", "WATCHDOG=1", "STOPPING=1"); false when no
// manager listens or the datagram could not be sent. Never blocks.
bool notifySend(const char* state);
// The watchdog period the manager set for this process, in microseconds; 0
// when it watches nothing.
int64_t notifyWatchdogUs();
