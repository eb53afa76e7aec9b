// A small scripted amplifier peer on a pseudo-terminal for the link tests: it
// records every frame the controller sends and answers through a responder
// function, either when pumped by the test or from its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The frame the amplifier sends for a reply text: upper-case checksum + text.
std::string ampReplyFrame(const std::string& text);
// A status reply text "ST...;" from its fields.
std::string stReply(int s0, int s1, int in, int fwd, int refl, int cur, int t1, int t2, int s2, int s3, int peak = -1);

class AmpPeer {
 public:
  // Returns the reply text for a command text ("" for silence).
  using Responder = std::function<std::string(const std::string& cmd)>;
  AmpPeer();
  ~AmpPeer();
  const std::string& slavePath() const { return slave_; }
  // The controller's side, opened raw (for tests that drive the link by hand).
  int openSlave() const;
  void setResponder(Responder r);
  // Reads what is waiting, records complete frames and answers them.
  void pump();
  void startThread();
  void stopThread();
  void closeMaster();
  // Command texts received so far (checksum removed); badChecksum counts frames
  // whose lower-case checksum did not match.
  std::vector<std::string> commands() const;
  int badChecksums() const;
  void writeRaw(const std::string& bytes);

 private:
  int master_ = -1;
  std::string slave_;
  std::string partial_;
  mutable std::mutex m_;
  Responder responder_;
  std::vector<std::string> cmds_;
  int bad_ = 0;
  std::atomic<bool> run_{false};
  std::thread th_;
};
