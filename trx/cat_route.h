// What the CI-V and Kenwood-style followers share with each other: the port
// (8N1 at the route's speed, non-blocking), the rules of the FT-817 follower
// for a broken port (fault code 2, reopen once a second) and for a silent
// radio (1.5 s without an answer, a 1 s pause, a fresh poll). The followers run
// on the CatSerial thread handle, one at a time; catSerFD is their port.
#pragma once

#include <cstdint>
#include <string>

struct Works;

constexpr int CAT_ROUTE_ANSWER_MS = 1500;
constexpr int CAT_ROUTE_PAUSE_MS = 1000;
constexpr int CAT_ROUTE_POLL_GAP_MS = 20;
// Highest frequency a route stores (the field is 32-bit, the radios stop
// well below).
constexpr int32_t CAT_ROUTE_MAX_HZ = 999999999;

class CatRouteLink {
 public:
  CatRouteLink(Works* w, int mode, std::string port, int32_t baud)
      : w_(w), mode_(mode), port_(std::move(port)), baud_(baud) {}
  // The route runs while the controller runs, the CAT follower is switched on,
  // the bank's interface is this route and no starter asked it to end.
  bool enabled() const;
  // Opens the port; false with the fault shown (the thread then ends).
  bool open();
  void close();
  // Writes all bytes; false after the port failed (it has been reopened or
  // the route switched off meanwhile).
  bool write(const uint8_t* data, int length);
  // Waits up to waitMs for bytes and reads what is there: the count, 0 for
  // none, -1 after the port failed (reopened or switched off as above).
  int read(uint8_t* buf, int size, int waitMs);
  // Ends early when the route is switched off.
  void pause(int ms) const;
  const std::string& port() const { return port_; }

 private:
  int openQuiet(bool quiet);
  void failed(const char* what, int err);
  Works* w_;
  int mode_;
  std::string port_;
  int32_t baud_;
  bool faultReported_ = false;
};

// The fault text of the routes starts like the FT-817's, so the fault page
// restarts and switches off whichever follower runs.
void CatRouteFault(Works* w, const char* what, const std::string& port);
