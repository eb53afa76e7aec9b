// Test support: a fresh sandbox root with the sandbox profile installed, a log
// capture, and a state record made the way the start-up makes it.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "state/works.h"

// Captures every log line while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::pair<LogLevel, std::string>> lines() const;
  bool contains(LogLevel level, const std::string& text) const;
  // Index of the first line equal to text at level, -1 when absent.
  int indexOf(LogLevel level, const std::string& text) const;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// A temporary sandbox root (removed at the end) with the sandbox profile.
class Sandbox {
 public:
  explicit Sandbox(double pauseScale = 0.0);
  ~Sandbox();
  const std::string& root() const { return root_; }
  std::string path(const std::string& unitPath) const { return root_ + unitPath; }
  std::string readFile(const std::string& unitPath) const;
  void writeFile(const std::string& unitPath, const std::string& content) const;
  bool exists(const std::string& unitPath) const;

 private:
  std::string root_;
};

// A state record with its settings-text record and blocks, as at start-up.
struct TestWorks {
  TestWorks();
  ~TestWorks();
  Works* operator->() { return w; }
  Works* w;
};

// Polls cond every 5 ms until it holds or ms milliseconds have passed.
template <class F>
bool waitFor(F cond, int ms = 15000) {
  for (int i = 0; i < ms / 5; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Writes line and a newline to the stream socket fd and returns the reply
// line, without its newline ("write failed" when the write is cut short).
std::string sayLine(int fd, const std::string& line);

// The bytes of s as upper-case hexadecimal pairs.
inline std::string hex(const std::string& s) {
  std::string o;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X", c);
    o += b;
  }
  return o;
}
