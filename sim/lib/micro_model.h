// Model of the amplifier's own microcontroller: the checksummed command/reply
// protocol, the relays and pads it drives, its latched protections, the
// EEPROM identity pages, the frequency counter, and the power and thermal
// behaviour behind its raw readings. One mutex guards everything, so the pty
// thread that feeds it and a control thread (viewer, tests) can share it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/lib/rf_model.h"

namespace ampsim {

// CRC-8/MAXIM (Dallas 1-Wire): reflected polynomial 0x8C, init 0, no final xor.
uint8_t crc8Maxim(const void* data, size_t len);
// A reply as the micro puts it on the wire: two upper-case hex digits, then the text.
std::string frameReply(std::string_view text);
// A command as the controller puts it on the wire (lower-case digits); for tests.
std::string frameCommand(std::string_view text);

// Fractions of replies (0..1) that go wrong; drawn from the seeded generator.
struct FaultRates {
  double reject = 0.0;       // answered "XX?;" and not carried out
  double drop = 0.0;         // carried out, reply lost
  double truncate = 0.0;     // reply cut short (no ";")
  double badChecksum = 0.0;  // reply with a wrong checksum
  double restart = 0.0;      // the micro restarts instead of answering
};

// One calibration row: coefficients from its start frequency up to the next row's.
struct CalRow {
  uint32_t startHz = 0;
  double kF = 0, kR = 0, kI = 0, kRcorr = 0;
};

struct MicroConfig {
  int model = 60;  // 60 or 120 (watts)
  char region = '0';
  uint64_t seed = 1;
  FaultRates faults;
  bool fmNeedsDrive = false;  // the counter reads 0 without drive
  std::vector<CalRow> cal;    // empty: the controller's built-in coefficients
  double ambientC = 25.0;
  double thermalSpeed = 1.0;     // >1 makes heating and cooling faster than life
  double swrTrip = 3.0;          // high-SWR protection above this SWR ...
  double swrTripMinFrac = 0.25;  // ... with at least this fraction of rated power forward
  double readingNoise = 0.0;     // rms fraction of detector noise on the power readings
  std::string antennas[3] = {"dipole40", "dummy", "vertical20"};
  uint32_t freqHz = 7100000;  // RF frequency at the input
  double driveW = 0.0;        // drive power at the input
  std::string fwVersion = "001.012";
};

// Status-word bits the model sets (bit numbers as the controller decodes them).
enum : uint8_t {
  kS0RxAnt = 1 << 0,
  kS0Pad2 = 1 << 2,
  kS0Pad3 = 1 << 3,
  kS1Tx = 1 << 0,
  kS1HighSwr = 1 << 1,
  kS1Latched = 1 << 2,
  kS1Bypass = 1 << 3,
  kS2Iout = 1 << 0,
  kS2Refl = 1 << 1,
  kS2Fwd = 1 << 2,
  kS2SensPw = 1 << 3,
  kS2FilterTx = 1 << 4,
  kS2InputOnRx = 1 << 5,
  kS2Band = 1 << 6,
  kS2Restart = 1 << 7,
  kS3Busy = 1 << 3,
};

// What the model shows to a viewer or a test.
struct MicroSnapshot {
  uint8_t status[4] = {0, 0, 0, 0};
  bool bypass = true, protectionMode = false, rxAntenna = false;
  int antennaPort = 1, pads = 0, fanPercent = 100, fanMode = 1;
  uint32_t tuneWord = 0, freqHz = 0, ctrlFreqHz = 0;
  uint8_t filterMask = 0;
  int thresholds[4] = {4095, 4095, 1500, 3700};  // input, forward, reflected, current (raw)
  double driveW = 0, fwdW = 0, reflW = 0, swr = 1, currentA = 0, dissipationW = 0;
  double boardC = 25, sinkC = 25;
  std::string generalSettings;
  double multiplier = 1.0;
  uint64_t commands = 0, rejected = 0, dropped = 0, truncated = 0, corrupted = 0, restarts = 0;
  // Frames refused as not allowed by the protocol (framing, checksum, body,
  // unknown command): a controller that speaks it right causes none.
  uint64_t refused = 0;
  // The simulator's settings, as the controls set them.
  std::string loads[3];  // the load on each port
  double ambientC = 25;
  FaultRates faults;
};

class MicroModel {
 public:
  explicit MicroModel(MicroConfig cfg = {});

  // Bytes from the controller in, bytes for the controller out.
  std::string feed(std::string_view bytes);
  // Lets simulated time pass (thermal model, protections).
  void advance(double seconds);

  // Simulator controls.
  void setDrive(double watts);
  void setFrequency(uint32_t hz);
  bool setAntenna(int port, const std::string& name);  // port 1..3; false for an unknown name
  void setAntenna(int port, const rfsim::Antenna& a);
  void setFaultRates(const FaultRates& f);
  void latchFault(uint8_t status2Bits);  // bits 0-4 and 6 of the fault word
  void latchHighSwr();
  void setBusy(bool busy);
  void restart();  // the micro starts again from power-up
  void setTemperatures(double boardC, double sinkC);
  void setAmbient(double c);

  MicroSnapshot snapshot() const;
  // The text of the status reply for the present state (no checksum).
  std::string statusText();

  // Raw thermistor reading (12-bit divider with 10 kOhm) for a temperature.
  static int tempToRaw(double c);

 private:
  struct Rf {
    bool tx = false, paOn = false;
    double inW = 0, outW = 0, fwdW = 0, reflW = 0, swr = 1, currentA = 0, dissW = 0;
  };
  void powerUp();
  Rf computeRf() const;
  void checkTrips(const Rf& rf);
  bool forcedBypass() const;
  uint8_t status0() const;
  uint8_t status1(const Rf& rf) const;
  uint8_t status2(const Rf& rf) const;
  std::string statusLocked();
  std::string handle(const std::string& text);  // reply text, "" for none
  std::string pageReply(int page) const;
  void coefficients(double* kF, double* kR, double* kI, double* kRcorr) const;
  static uint64_t splitmix(uint64_t* state);
  uint64_t nextRandom();
  double uniform();

  mutable std::mutex m_;
  MicroConfig cfg_;
  rfsim::Antenna ant_[3];
  std::string antName_[3];
  std::string inbuf_;
  uint64_t rng_, noiseRng_;
  // Micro state (reset by a restart).
  bool bypass_ = true, protMode_ = false, rxAnt_ = false, busy_ = false, restarted_ = true;
  bool pad2_ = false, pad3_ = false;
  int port_ = 1, fan_ = 100, fanMode_ = 1, fsInput_ = 0, fsPeriodMs_ = 100;
  uint32_t tuneWord_ = 0, ctrlFreq_ = 0;
  uint8_t filterMask_ = 0, latched2_ = 0;
  bool latchedSwr_ = false;
  int ts_[4] = {4095, 4095, 1500, 3700};
  int ps_[4] = {0, 0, 0, 0};
  int gm_[2] = {0, 0};
  std::string gs_ = "0000000000";
  double multiplier_ = 1.0;
  int peakRaw_ = 0;
  // Physics (kept across a restart).
  double driveW_ = 0;
  uint32_t freq_ = 0;
  double boardC_ = 25, sinkC_ = 25;
  uint64_t nCmd_ = 0, nReject_ = 0, nDrop_ = 0, nTrunc_ = 0, nBad_ = 0, nRestart_ = 0, nRefused_ = 0;
};

}  // namespace ampsim
