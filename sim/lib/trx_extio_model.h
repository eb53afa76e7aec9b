// The maker's transceiver as seen on its external-IO port: it streams
// parameter frames (frequency, VFO or memory, mode, transmit state, receive
// antenna wish, receiver settings) and spectrum lines (a noise floor with a few
// carriers), and obeys the controller's "RX;", "TU120;", "TX2;" and "TQnnnn;".
// Its frame encoder is its own, written from the wire format; it shares no
// code with the controller. Thread-safe: every public call takes the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace trxsim {

enum class Vfo { A, B, Mem };

struct TrxState {
  uint32_t freqA = 14070000;
  uint32_t freqB = 7100000;
  uint32_t freqMem = 3650000;
  Vfo vfo = Vfo::A;
  int modeA = 1;
  int modeB = 1;
  bool tx = false;           // transmitting (operator or tune carrier)
  bool tuneCarrier = false;  // the transmit is the controller's tune carrier
  bool tuneArmed = false;    // "TU120;" seen, "TX2;" makes the carrier
  bool rxAnt = false;
  int squelch = 0;  // 0 off
  int nr = 3, nb = 0, att = 0, lp = 1, an = 0;
  int volume = 40;
  int pitch = 600;
  int shift = 0;
  int tq = -1;  // last "TQ" value, -1 none yet
};

// One text the controller sent, and whether it was a command this transceiver knows.
struct TrxCommand {
  std::string text;  // without the ';'
  bool known = false;
};

// Drive power seen by an amplifier behind the transceiver.
using DriveSink = std::function<void(double watts)>;
using FreqSink = std::function<void(uint32_t hz)>;

// Frame bytes: type, subtype, four length digits least significant first as
// "0" + value, then the payload.
std::string encodeFrame(int type, char subtype, const std::string& payload);
// The 31-byte parameter payload for a state, the frequency reported for `target`.
std::string encodeParameters(const TrxState& s, Vfo target);
// Transmit drive for a "TQ" value (its units are milliwatts in steps of 100).
double tqToWatts(int tq);

class TrxExtioModel {
 public:
  explicit TrxExtioModel(uint64_t seed = 1);

  // The bytes to send for one tick (about 100 ms): a spectrum line and a
  // parameter frame, or a cut frame after `stall`, or garbage after `garbage`.
  // *pauseMs is set when the stream should then fall silent for that long.
  std::string nextTick(int* pauseMs);
  // Bytes the controller wrote; commands are taken at each ';'.
  void feed(const std::string& bytes);

  void setFrequency(uint32_t hz);  // of the VFO or memory shown
  void setVfo(Vfo v);
  void setMode(int mode);
  void setTransmit(bool on);
  void setRxAntenna(bool on);
  void requestStall();
  void requestGarbage();
  void setDriveSink(DriveSink s);
  void setFreqSink(FreqSink s);

  TrxState state() const;
  std::vector<TrxCommand> commands() const;
  std::string statusLine() const;
  uint32_t shownFrequency() const;

 private:
  std::string spectrumPayload(uint32_t centre);
  void driveChanged();
  uint32_t shownLocked() const;
  mutable std::mutex m_;
  TrxState s_;
  std::vector<TrxCommand> cmds_;
  std::string pending_;
  std::mt19937_64 rng_;
  uint64_t ticks_ = 0;
  bool stall_ = false;
  bool garbage_ = false;
  DriveSink drive_;
  FreqSink freq_;
};

// Carries out one control line; the answer ends in "\n" and starts with
// "error:" for a line it cannot use.
std::string trxControl(TrxExtioModel& m, const std::string& line);
// The control lines, for help texts.
extern const char kTrxHelp[];

}  // namespace trxsim
