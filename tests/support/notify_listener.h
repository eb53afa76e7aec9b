// Test support: stands in for the service manager. Binds a datagram socket,
// points NOTIFY_SOCKET (and WATCHDOG_USEC when given) at it and collects the
// notification lines; the environment is cleared again at the end.
#pragma once

#include <string>
#include <vector>

class NotifyListener {
 public:
  // name: a socket path, or "@name" for the abstract namespace. watchdogUs 0
  // leaves WATCHDOG_USEC unset. notifyInit is called with the new environment.
  explicit NotifyListener(const std::string& name, long long watchdogUs = 0);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Every datagram received so far and not yet taken, oldest first.
  std::vector<std::string> take();
  // Waits up to ms for a datagram equal to text (earlier ones are dropped);
  // true when it came.
  bool waitFor(const std::string& text, int ms = 15000);

 private:
  int fd_ = -1;
  std::string path_;
};
