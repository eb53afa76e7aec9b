// Log: error and information lines to syslog, diagnostic lines to standard
// error, and every line to an optional sink (how tests read messages).
// Called from every thread.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace {
std::mutex gSinkMutex;
LogSink gSink;

std::string vformat(const char* fmt, va_list ap) {
  char buf[1024];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

void emit(LogLevel level, const std::string& text) {
  switch (level) {
    case LogLevel::Err:
      syslog(LOG_ERR, "%s", text.c_str());
      break;
    case LogLevel::Info:
      syslog(LOG_INFO, "%s", text.c_str());
      break;
    case LogLevel::Diag:
      fputs(text.c_str(), stderr);
      break;
  }
  std::lock_guard<std::mutex> lock(gSinkMutex);
  if (gSink) gSink(level, text);
}
}  // namespace

void setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  gSink = std::move(sink);
}

void logErr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit(LogLevel::Err, s);
}

void logInfo(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit(LogLevel::Info, s);
}

void diag(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit(LogLevel::Diag, s);
}
