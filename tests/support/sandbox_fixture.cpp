/*
 * Sets up and takes down the process-wide state that tests lean on. LogCapture installs a log sink
 * and Sandbox a system profile; their destructors put back an empty sink and the unit profile, not
 * whatever was there before, so two of a kind must not overlap. TestWorks builds a state record
 * and owns its blocks.
 */
#include "sandbox_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sandbox.h"
#include "state/queue.h"

LogCapture::LogCapture() {
  setLogSink([this](LogLevel l, const std::string& s) {
    std::lock_guard<std::mutex> g(m_);
    lines_.emplace_back(l, s);
  });
}

LogCapture::~LogCapture() { setLogSink({}); }

std::vector<std::pair<LogLevel, std::string>> LogCapture::lines() const {
  std::lock_guard<std::mutex> g(m_);
  return lines_;
}

// Takes no lock here, because indexOf() locks the same non-recursive mutex. The text must match
// the whole line, not a part of it.
bool LogCapture::contains(LogLevel level, const std::string& text) const { return indexOf(level, text) >= 0; }

int LogCapture::indexOf(LogLevel level, const std::string& text) const {
  std::lock_guard<std::mutex> g(m_);
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].first == level && lines_[i].second == text) return static_cast<int>(i);
  return -1;
}

Sandbox::Sandbox(double pauseScale) {
  // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zemtest.XXXXXX";
  const char* d = mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp failed");
  root_ = d;
  std::string err;
  if (!prepareSandbox(root_, &err)) throw std::runtime_error(err);
  SystemProfile p = sandboxProfile(root_);
  p.pauseScale = pauseScale;
  setProfile(p);
}

Sandbox::~Sandbox() {
  // With an error code remove_all() reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  setProfile(unitProfile());
}

std::string Sandbox::readFile(const std::string& unitPath) const {
  // A file that cannot be opened reads as an empty string; use exists() to tell it from an empty
  // file.
  std::ifstream f(path(unitPath), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Sandbox::writeFile(const std::string& unitPath, const std::string& content) const {
  std::ofstream f(path(unitPath), std::ios::binary);
  f << content;
}

bool Sandbox::exists(const std::string& unitPath) const {
  struct stat st {};
  return stat(path(unitPath).c_str(), &st) == 0;
}

TestWorks::TestWorks() : w(new Works()) {
  w->setup = new Pexasetup();
  w->serMut = new std::mutex;
  w->wsMutex = new std::mutex;
  w->serParams = new SerParams();
  w->spectrum = new SpectrumRecord();
  ClearCMDLinear(w);
  InitGlobalVar(w);
  w->running = 1;
}

TestWorks::~TestWorks() {
  delete w->setup;
  delete w->serMut;
  delete w->wsMutex;
  delete w->serParams;
  delete w->spectrum;
  delete w;
}

std::string sayLine(int fd, const std::string& line) {
  const std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "write failed";
  std::string reply;
  char c;
  // A stop and continue of this process ends a read that has a receive
  // timeout with EINTR; the reply is still coming.
  for (;;) {
    // Reading single bytes leaves whatever follows the newline in the socket for the next call.
    const ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    // End of file or another error ends the line early, and the part received so far is returned.
    if (r != 1 || c == '\n') break;
    reply += c;
  }
  return reply;
}
