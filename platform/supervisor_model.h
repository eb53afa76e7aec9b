// The supervisor microcontroller of the sandbox, as seen from its two pins:
// clock (GPIO 6) and data (GPIO 4). It follows the wire levels the register
// model reports after every write and answers on the data line. Its own
// decoder, written from the link's bit timing, not from the controller's.
#pragma once

#include <cstdint>
#include <string>

struct SupervisorReadings {
  int version = 0x12;  // firmware version, reply to 0xD0
  int v12 = 141;       // 12 V reading (0xD1)
  int v15 = 176;       // 15 V reading (0xD2)
  int supply = 162;    // amplifier supply reading (0xD3), about 13.8 V
};

// Reads DIR/run/supervisor.conf ("version N", "12v N", "15v N", "supply N",
// N 0-255); missing file or lines keep the defaults.
SupervisorReadings readSupervisorReadings(const std::string& path);

struct SupervisorModel {
  SupervisorReadings readings;
  std::string logPath;  // every command received, with a timestamp

  // Wire levels after a register write. ctlDrives: the controller has the
  // data pin as output, ctlData its level there. nowUs: monotonic time.
  void onWire(bool clock, bool ctlDrives, bool ctlData, int64_t nowUs);
  // What the model puts on the data line (only while the controller listens).
  bool driving() const { return drive_; }
  bool driveLevel() const { return level_; }
  bool poweredOff() const { return off_; }

 private:
  enum class Phase { Command, Turnaround, Reply };
  void commandDone(int64_t nowUs);
  void note(const std::string& what);
  uint16_t replyFor(uint8_t cmd) const;

  Phase phase_ = Phase::Command;
  bool clock_ = true;
  bool ctlDrives_ = true;
  bool ctlData_ = true;
  bool drive_ = false;
  bool level_ = true;
  bool off_ = false;
  bool armed_ = false;  // clock high after a rising edge seen
  bool bad_ = false;    // a timing fault in the frame being received
  int bits_ = 0;
  uint32_t shift_ = 0;
  uint16_t reply_ = 0;
  int64_t dataAt_ = 0;    // last change of the controller's data level
  int64_t fallAt_ = 0;    // last falling clock edge
  int64_t riseAt_ = 0;    // last rising clock edge
  int64_t cmdEndAt_ = 0;  // falling edge of the command's last bit
};
