// The lifecycle every simulated peer shares: a pseudo-terminal pair linked
// where the controller looks for its port, and one thread that runs the peer's
// loop on the master side until stop(). The loop polls running(); start, stop
// and close belong to the owner's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "sim/lib/pty.h"

class PtyThread {
 public:
  PtyThread() = default;
  ~PtyThread() { stop(); }
  PtyThread(const PtyThread&) = delete;
  PtyThread& operator=(const PtyThread&) = delete;

  // Opens the pty and links it at linkPath ("" for none); false with a
  // message when the thread is running or the pty cannot be opened.
  bool open(const std::string& linkPath, std::string* error);
  // Runs body on a new thread over the pty that open() made.
  void run(std::function<void()> body);
  // open() and run() in one.
  bool start(const std::string& linkPath, std::string* error, std::function<void()> body);
  // Ends the thread (the body sees running() false on its next poll), closes
  // the pty and removes the link; nothing when no thread was started.
  void stop();
  // Closes a pty that open() made when the peer gives up before run().
  void close() { closePty(&pty_); }

  // The loop of a peer that answers what it reads on a line set to baud, 8N1
  // (8N2 with twoStopBits):
  // each pass sends what the peer says unasked, reads what arrives within
  // 10 ms and sends the answers. Bytes sent at another line setting are
  // counted in *badLine and dropped, and the peer says nothing then: nobody
  // listens at that speed. Runs until stop().
  void serveLine(int baud, std::atomic<uint64_t>* badLine, const std::function<std::string()>& unsolicited,
                 const std::function<std::string(const std::string&)>& feed, bool twoStopBits = false);

  bool started() const { return thread_.joinable(); }
  bool running() const { return running_.load(); }
  int master() const { return pty_.master; }
  int slave() const { return pty_.slave; }
  const std::string& slavePath() const { return pty_.slavePath; }

 private:
  Pty pty_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};
