// The stand-in layer: the only code that knows whether it runs on the unit or in
// a sandbox on a PC. It holds the system profile (path prefix, the external
// commands, pause scale, framebuffer geometry), the log, the monotonic clock,
// the command runner and the framebuffer device. The profile is installed once,
// before any thread starts, and is read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Every external command the controller runs, by name. The unit's profile holds
// the texts exactly as the installation expects them.
enum class Cmd : int {
  RemountSetRw,      // before a save under /opt/set
  RemountSetRo,      // after a save under /opt/set
  RemountRootRw,     // before the update marker is removed
  RemountRootRo,     // after the update marker is removed
  RemountRootRwLan,  // before /etc/network/interfaces is rewritten
  DeleteMarker,      // removes the update marker /opt/good
  Reboot,
  Screenshot,   // the service keyboard's Print Screen
  SttyNoEcho,   // when the service keyboard is grabbed
  SttySaneKey,  // F12 on the service keyboard
  SttySane,     // keyboard thread ends by other means
  TputClear,
  ServiceShell,     // remote service access
  UpdateScript,     // software update
  UpdateScriptSvc,  // software update on the service path
  MyTemp,           // processor and graphics temperatures
  MyQarn,           // network and update information
  LsusbCount,       // counts the transceiver's sound card
  LsusbList,        // lists the transceiver's USB devices
  NetworkRestart,
  HideCursor,  // hides the text console cursor
  Count
};

struct SystemProfile {
  bool sandbox = false;
  std::string root;         // prefix of every absolute path; "" on the unit
  double pauseScale = 1.0;  // scales the fixed start-up pauses only
  // IPv4 address the remote service listens on; "" for every interface.
  std::string remoteListenAddress;
  std::string commands[static_cast<int>(Cmd::Count)];
  // Sandbox framebuffer geometry (the unit asks the device).
  int fbWidth = 800;
  int fbHeight = 480;
  int fbBitsPerPixel = 32;
  // Sandbox: the GPIO block paced as the unit's (every key poll and every bit
  // time of the supervisor link slept), for measuring the unit's rhythm.
  // Otherwise the panel wakes the GPIO thread when a key changes and the
  // supervisor model keeps the bit times on its own clock.
  bool gpioUnitPacing = false;
};

// The unit's profile, with the command texts as the installation has them.
SystemProfile unitProfile();
// A sandbox profile on the root DIR; the commands point at scripts in DIR/bin.
SystemProfile sandboxProfile(const std::string& root);

// Installs the profile; call before any thread starts.
void setProfile(const SystemProfile& p);
const SystemProfile& profile();
// Swaps one command of the installed profile (tests only, with no thread running).
void setProfileCommand(Cmd c, const std::string& text);

// Applies the root prefix to an absolute path ("/opt/set/setup.txt").
std::string sysPath(const std::string& path);
const std::string& commandText(Cmd c);

// Sleeps for a fixed start-up pause, scaled by pauseScale; returns at once
// once endPauses was called (a stop request; signal-safe). resetPauses makes
// pauses whole again (a controller started again in the same process).
void pauseMs(int64_t ms);
void endPauses();
void resetPauses();

// ---- log ----
// Error and information lines go to syslog, diagnostics to standard error.
// A test can install a sink that receives every line as well.
enum class LogLevel { Err, Info, Diag };
using LogSink = std::function<void(LogLevel, const std::string&)>;
void setLogSink(LogSink sink);  // empty function removes it
void logErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- clock ----
int64_t monoMs();
int64_t monoUs();

// ---- external commands ----
// Every command runs through /bin/sh in a process group of its own, with
// default signal handling, and has a deadline: when it passes, or a stop
// comes (stopCommands), the whole group is ended and the run returns.
enum class RunEnd {
  Exited,      // ended by itself; status holds its exit status
  NotStarted,  // no pipe or no process for it
  TimedOut,    // its deadline passed: the group was ended
  Stopped,     // a stop came: the group was ended
  Killed,      // ended by a signal from elsewhere
};
struct RunResult {
  RunEnd end = RunEnd::NotStarted;
  int status = -1;
  std::string out;  // standard output, when asked for
};
RunResult runCommand(const std::string& cmd, int64_t timeoutMs, bool captureOutput);
// The deadline of each command of the profile (long enough for what it does).
int64_t commandTimeoutMs(Cmd c);
RunResult runProfileCommand(Cmd c, bool captureOutput = false);
// The exit status, -1 when the command could not be started or did not end
// by itself.
int runShell(const std::string& cmd, int64_t timeoutMs = 10000);
int runCmd(Cmd c);
// The command's standard output; ok is false when it could not be started.
std::string readShell(const std::string& cmd, bool* ok = nullptr, int64_t timeoutMs = 10000);
std::string readCmd(Cmd c, bool* ok = nullptr);
// The stop (signal-safe): ends every running command's group; commands
// started afterwards still run, with a deadline of half a second.
// resetCommands undoes it (a controller started again in the same process).
void stopCommands();
void resetCommands();
bool commandsStopped();
// Waits up to ms for the stop; true once it has come.
bool waitForStop(int64_t ms);
// A descriptor that becomes readable when the stop comes (for a poll that
// waits on a device as well); -1 when there is none.
int stopWaitFd();

// ---- framebuffer device ----
struct FbDevice {
  int fd = -1;
  int xres = 0;
  int yres = 0;
  int bitsPerPixel = 0;
};
enum class FbStep { Ok, Open, GetInfo, PutInfo };
// Opens the framebuffer, reads its geometry and sets the panning offsets to 0.
FbStep fbDeviceOpen(FbDevice* dev);
// Maps size bytes of the device, shared; nullptr on failure.
uint8_t* fbDeviceMap(FbDevice* dev, size_t size);
void fbDeviceClose(FbDevice* dev);
