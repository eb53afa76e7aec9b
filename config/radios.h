// Settings of the CAT routes beside the FT-817 (Icom CI-V, Kenwood-style
// text): a small file of their own, /opt/set/radios.txt, so setup.txt and its
// readers stay as they are. An absent file or key gives the defaults; a value
// out of range is refused with a log line and the default kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr const char* RADIOS_FILE = "/opt/set/radios.txt";
constexpr int32_t CIV_DEFAULT_BAUD = 19200;
constexpr uint8_t CIV_DEFAULT_ADDR = 0xA4;  // IC-705
constexpr uint8_t CIV_DEFAULT_CTRL_ADDR = 0xE0;
constexpr int32_t KENWOOD_DEFAULT_BAUD = 38400;
constexpr size_t RADIO_PORT_MAX = 63;

struct RadioSettings {
  // Empty: the CatSerialPort setting, the connector the FT-817 uses too.
  std::string civPort;
  int32_t civBaud = CIV_DEFAULT_BAUD;
  uint8_t civAddr = CIV_DEFAULT_ADDR;
  uint8_t civCtrlAddr = CIV_DEFAULT_CTRL_ADDR;
  std::string kenwoodPort;
  int32_t kenwoodBaud = KENWOOD_DEFAULT_BAUD;
};

// The line speeds a route accepts (the standard rates 1200 to 115200).
bool RadioBaudValid(int32_t baud);
// A CI-V station address: 0x01 to 0xDF (0x00 is the broadcast address, 0xE0
// and up are controllers' and the frame's own bytes).
bool CivAddrValid(int32_t addr);

// Reads "Key value" lines (';' starts a comment); unknown keys and refused
// values are logged and leave the default.
RadioSettings ParseRadioSettings(FILE* f);
// The file under the sandbox root; the defaults when it is missing.
RadioSettings LoadRadioSettings();
std::string RadioSettingsText(const RadioSettings& s);
// Through the serialised save of every file under /opt/set.
bool SaveRadioSettings(const RadioSettings& s);
