// zemsim's side of the panel: the supervisor options (readings written to
// DIR/run/supervisor.conf for the sandbox's supervisor), the watch for its
// switch-off command, and the control lines for the panel keys and the
// service keyboard.
#pragma once

#include <sys/types.h>

#include <string>

namespace panelsim {

struct SupervisorOptions {
  int version = -1;  // -1: the supervisor's own default
  int v12 = -1;
  int v15 = -1;
  int supply = -1;
};

// 1 when opt is a supervisor option and value is good, -1 with error when the
// value is bad, 0 when opt is not a supervisor option.
int parseSupervisorOption(const std::string& opt, const char* value, SupervisorOptions* o, std::string* error);
// The options' lines for zemsim --help.
const char* supervisorHelp();
bool writeSupervisorConf(const std::string& root, const SupervisorOptions& o, std::string* error);

// Follows DIR/run/supervisor.log from its present end (a reused root keeps
// older runs' lines); switchedOff is true once a new switch-off command
// (0x85) has been received.
struct PowerWatch {
  explicit PowerWatch(const std::string& logPath);
  bool switchedOff();

 private:
  std::string path;
  off_t offset = 0;
  std::string partial;
};

// A control line for the panel ("press K", "release K") or the service
// keyboard ("kbd F10|F11|F12|SYSRQ|CODE", "kbd unplug"); returns the answer
// line, or "" when the line is none of these. A press while another key
// pressed here is still down answers an error. One caller at a time.
std::string panelControl(const std::string& root, const std::string& line);
// The control lines' help text.
const char* panelControlHelp();

}  // namespace panelsim
