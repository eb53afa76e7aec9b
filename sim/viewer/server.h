// The panel viewer: an HTTP server on 127.0.0.1 that shows the simulated
// unit's screen live and drives it. Every action ends in the same control
// lines that zemsim reads on its standard input (the `control` function), so
// there is one way to drive each thing; requests are checked here first, and a
// bad one gets a 4xx with a one-line reason without reaching the models.
//   GET  /                    the page (index.html, viewer.css, viewer.js)
//   GET  /frame?have=ID       the screen as PNG with its id in X-Frame-Id;
//                             204 when it is still the frame ID
//   POST /key/K/press|release panel key K (1-6) down or up; ?client=ID names
//                             the page, whose /frame?client=ID polls keep
//                             its key held (see kHolderSilentMs, kMaxHoldMs)
//   POST /control/NAME?...    one simulator control (see kControls in server.cpp)
//   GET  /antennas            JSON: the antenna loads the ant control takes
//   GET  /status              JSON: the model's summary line, its settings
//                             ("state", for the page's fields), the supervisor
//                             log and the controller's recent log lines
// Requests must name the viewer's own address (Host, and Origin when sent).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace viewer {

// A held key is released when the page that pressed it has not polled for
// this long (a closed or crashed browser), and in any case after the longest
// hold the page asks for (viewer.js lets go by itself then too).
constexpr int64_t kHolderSilentMs = 3000;
constexpr int64_t kMaxHoldMs = 20000;

// Carries out one control line; returns its answer ("error: ..." when refused).
using Control = std::function<std::string(const std::string& line)>;

class Server {
 public:
  // root: the sandbox root (its dev/fb0 and run/ logs are read);
  // antennas: the names the amplifier model knows, for the ant control.
  Server(std::string root, Control control, std::vector<std::string> antennas);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port) in its own threads.
  bool start(int port, std::string* error);
  int port() const { return port_; }
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// What a control request turns into: the control line, or an error reason.
// name is the NAME of /control/NAME, params its query parameters.
struct ControlRequest {
  bool ok = false;
  std::string line;   // when ok
  std::string error;  // when not
};
ControlRequest controlLine(const std::string& name, const std::vector<std::pair<std::string, std::string>>& params,
                           const std::vector<std::string>& antennas);

}  // namespace viewer
