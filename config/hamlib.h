// The Hamlib network server's own small settings file, /opt/set/hamlib.txt,
// kept apart from setup.txt so that file stays as it is. Absent means no
// server. Read once at start-up (main thread); saved through the common
// serialised save of /opt/set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern const char HAMLIB_FILE[];
constexpr uint16_t HAMLIB_DEFAULT_PORT = 4532;

// An IPv4 network, host byte order.
struct HamlibNet {
  uint32_t addr = 0;
  uint32_t mask = 0;
};

struct HamlibConfig {
  bool enabled = false;     // file present, valid and not "Enable: 0"
  uint32_t listenAddr = 0;  // host byte order; 0 is every interface
  uint16_t port = HAMLIB_DEFAULT_PORT;
  std::vector<HamlibNet> allowed;  // clients outside every one are refused
  bool pttAllowed = false;
};

// Parses the file's text. On the first bad line returns false with its
// number (from 1) and the reason; *out is then left disabled.
bool ParseHamlibConfig(const std::string& text, HamlibConfig* out, int* badLine, std::string* why);
// The file's text for a configuration (what ParseHamlibConfig reads back).
std::string FormatHamlibConfig(const HamlibConfig& cfg);
// Reads HAMLIB_FILE: absent gives a disabled configuration without a word; a
// bad line is logged with its number and the server stays off.
HamlibConfig ReadHamlibFile();
// Saves the configuration to HAMLIB_FILE through the common save.
bool SaveHamlibFile(const HamlibConfig& cfg);
// Whether a client at addr (host byte order) is in an allowed network.
bool HamlibClientAllowed(const HamlibConfig& cfg, uint32_t addr);
