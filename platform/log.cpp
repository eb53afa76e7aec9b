// Log: error and information lines to syslog, diagnostic lines to standard
// error, and every line to an optional sink (how tests read messages).
// In the sandbox the syslog lines go to DIR/run/syslog as well, and where no
// syslog daemon listens (no /dev/log) the error lines are written to standard
// error too, so that an error is never lost. Called from every thread.
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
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

std::mutex gFileMutex;
FILE* gSandboxLog = nullptr;
std::string gSandboxLogPath;

// The sandbox's copy of the syslog lines, opened on first use (and again when
// the profile's root changed, as tests do).
void toSandboxLog(const char* level, const std::string& text) {
  const SystemProfile& p = profile();
  if (!p.sandbox) return;
  std::lock_guard<std::mutex> lock(gFileMutex);
  const std::string path = sysPath("/run/syslog");
  if (path != gSandboxLogPath) {
    if (gSandboxLog) fclose(gSandboxLog);
    gSandboxLog = fopen(path.c_str(), "ae");
    gSandboxLogPath = path;
  }
  if (!gSandboxLog) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
  const bool nl = !text.empty() && text.back() == '\n';
  fprintf(gSandboxLog, "%s.%03d zemlum[%d] %s: %s%s", when, static_cast<int>(ts.tv_nsec / 1000000),
          static_cast<int>(getpid()), level, text.c_str(), nl ? "" : "\n");
  fflush(gSandboxLog);
}

bool noSyslogDaemon() {
  static const bool none = access("/dev/log", F_OK) != 0;
  return none;
}

void emit(LogLevel level, const std::string& text) {
  switch (level) {
    case LogLevel::Err:
    case LogLevel::Info: {
      const bool err = level == LogLevel::Err;
      syslog(err ? LOG_ERR : LOG_INFO, "%s", text.c_str());
      toSandboxLog(err ? "err" : "info", text);
      if (err && noSyslogDaemon() && !profile().sandbox) {
        const bool nl = !text.empty() && text.back() == '\n';
        fprintf(stderr, "zemlum: %s%s", text.c_str(), nl ? "" : "\n");
      }
      break;
    }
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
