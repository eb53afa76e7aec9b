// Start-up and shutdown of the controller, the thread starters that other code
// calls to start or restart a link, the remote on/off switches, the loading
// screen thread and the supervisor command slot.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "state/shared.h"
#include "state/works.h"

// Thread handles, one per thread kind.
extern std::thread thrGPIO, thrLin, thInit, thDebug, thAggFw, thrKey, thrWsock, thrSer, thrCatSer, thrTime, thrLeggi,
    thrScrivi, thrCat, thrFFT;

// The controller's entry point: start-up, run until `running` is 0, shutdown.
// Returns the process exit status.
int controllerMain();

// The state record of the running controller (nullptr before start-up).
Works* currentWorks();
// Asks the controller to shut down (SIGINT, SIGTERM); safe in a signal handler.
void requestStop();
// The same, with the exit status controllerMain is to return: a worker thread
// that cannot go on logs, asks for the stop with status 1 and returns, so the
// process ends through the orderly shutdown rather than exit().
void requestStopWithStatus(int status);
int requestedExitStatus();
// Installs requestStop for SIGINT and SIGTERM.
void installStopSignals();

using ThreadEntry = void (*)(Works*);
// Starts entry into handle when flag is '1', as a thread named `name`; writes
// msg (if any) to standard error first. Returns at once when the handle's
// thread is still running; a handle holding an ended thread is joined before
// reuse.
void startThreadIf(Works* works, const std::atomic<char>& flag, std::thread& handle, ThreadEntry entry, const char* msg,
                   const char* name = "thread");

// Names of the threads started since the process began, in order (diagnostics
// and tests).
std::vector<std::string> startedThreads();
// True once the start-up sequence has finished and the controller is running.
bool startupComplete();

void StartThreadLinear(Works* works);
void StartThreadSoket(Works* works);
void StartThreadZEM(Works* works);
void StartThreadCATserial(Works* works);
void StartThreadAudioRead(Works* works);
void StartThreadAudioWrite(Works* works);
void StartThreadCAT(Works* works);
void StartZemReadFFT(Works* works);
void StartThreadLANinfo(Works* works);

void ExitThreadRemote(Works* works);
void StartThreadCommRemote(Works* works);
// Clears remoteError and starts, in order, audio playback, audio capture,
// remote CAT and the spectrum reader where their flag is '0' (setting it to
// '1'); `announce` writes the audio start lines of the reset path.
void StartStoppedRemoteServices(Works* works, bool announce);

void LoadThread(Works* works);

// Queues a command code for the supervisor microcontroller. Waits for the slot
// to be free, but never longer than about a second: when nothing takes codes
// out (panel thread not running) the new code replaces the pending one.
void SendPanelCmd(Works* works, byte code);

// Copies the ext-IO parameter record under serMut; false when it could not.
bool getParameters(Works* works, SerParams* out);
