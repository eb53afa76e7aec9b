// zemsim's panel controls: supervisor readings, its switch-off, the panel keys
// through the controller's panel socket and events into the keyboard FIFO.
#include "sim/lib/panel_sim.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace panelsim {
namespace {
// Lets a user act on the simulated panel and its supervisor through files and sockets under one
// root directory. Supervisor options are parsed into a struct and written to a conf file, while
// PowerWatch follows the supervisor's log for the switch-off command. panelControl() sorts the
// control lines: key lines go over a Unix socket, one connection each, and keyboard lines become
// input events in a FIFO. The held key and the FIFO's descriptor are kept between calls in
// unlocked globals, so calls to panelControl() must not overlap.
bool parseReading(const char* s, int* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts both notations of the help text: "0x12" gives 18 and "141" gives 141.
  long v = std::strtol(s, &end, 0);
  // errno catches numbers too large for a long and *end catches trailing text. *out is written
  // only after this test, so a bad value leaves the option as it was.
  if (errno != 0 || *end != '\0' || v < 0 || v > 255) return false;
  *out = static_cast<int>(v);
  return true;
}

int gKbd = -1;  // writer end of the keyboard FIFO while plugged in
int gHeld = 0;  // the panel key pressed through us and not yet released, 0 for none
}  // namespace

int parseSupervisorOption(const std::string& opt, const char* value, SupervisorOptions* o, std::string* error) {
  int* slot = nullptr;
  if (opt == "--sup-version") slot = &o->version;
  if (opt == "--sup-12v") slot = &o->v12;
  if (opt == "--sup-15v") slot = &o->v15;
  if (opt == "--sup-supply") slot = &o->supply;
  // 0 tells the caller that the option is not one of these, before the value is looked at.
  if (!slot) return 0;
  if (!value) {
    *error = opt + " needs a value";
    return -1;
  }
  if (!parseReading(value, slot)) {
    *error = opt + " takes a reading 0-255 (decimal or 0x hex), not '" + value + "'";
    return -1;
  }
  return 1;
}

const char* supervisorHelp() {
  return "  --sup-version N   supervisor firmware version (reply to 0xD0), 0-255, default 0x12\n"
         "  --sup-12v N       12 V reading (0xD1), 0-255, default 141 (12.0 V)\n"
         "  --sup-15v N       15 V reading (0xD2), 0-255, default 176 (15.0 V)\n"
         "  --sup-supply N    amplifier supply reading (0xD3), 0-255, default 162 (13.8 V)\n"
         "                    The supervisor logs every command in DIR/run/supervisor.log;\n"
         "                    0x85 (Turn Off Hardware) stops the controller as a power cut would.\n";
}

bool writeSupervisorConf(const std::string& root, const SupervisorOptions& o, std::string* error) {
  const std::string path = root + "/run/supervisor.conf";
  std::ofstream f(path, std::ios::trunc);
  // Zero is a real reading, so only a negative value means "not given". Such a line is left out,
  // and the supervisor keeps its own default.
  if (o.version >= 0) f << "version " << o.version << '\n';
  if (o.v12 >= 0) f << "12v " << o.v12 << '\n';
  if (o.v15 >= 0) f << "15v " << o.v15 << '\n';
  if (o.supply >= 0) f << "supply " << o.supply << '\n';
  // Closing flushes the buffer, so a failed write may show only now. The test below has to come
  // after it; it also catches a file that could not be opened.
  f.close();
  if (!f) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

PowerWatch::PowerWatch(const std::string& logPath) : path(logPath) {
  struct stat st {};
  // When there is no log yet the offset stays 0, and everything written later counts as new.
  if (stat(path.c_str(), &st) == 0) offset = st.st_size;
}

bool PowerWatch::switchedOff() {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool off = false;
  ssize_t n;
  while (!off && (n = pread(fd, buf, sizeof buf, offset)) > 0) {
    // The offset moves past the whole block at once. The loop below still scans all of it after a
    // hit, so nothing is skipped and the same command is not reported again on the next call.
    offset += n;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // An unfinished line is kept for the next call: if the log ends in " 0x" now and "85" with
        // its newline follows later, the command is still recognised.
        partial += buf[i];
        continue;
      }
      // A line is "<date> <time> 0xNN"; faults are longer texts.
      if (partial.size() >= 5 && partial.compare(partial.size() - 5, 5, " 0x85") == 0) off = true;
      partial.clear();
    }
  }
  close(fd);
  return off;
}

namespace {
std::string panelKey(const std::string& root, const std::string& line) {
  const std::string path = root + "/run/panel.sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, hence >= and not >.
  if (path.size() >= sizeof a.sun_path) return "error: panel socket path too long";
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("error: ") + strerror(errno);
  timeval tv{2, 0};
  // Limits each read to two seconds, so a panel that accepts but stays silent cannot block the
  // caller for good.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "error: no panel (is the GPIO thread running?)";
  }
  const std::string out = line + "\n";
  std::string reply;
  // MSG_NOSIGNAL turns a connection closed by the panel into an error return; otherwise SIGPIPE
  // could end the process.
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
    char c;
    // A stop and continue (^Z, fg) ends a read with a receive timeout with
    // EINTR; the reply is still coming.
    for (;;) {
      const ssize_t r = read(fd, &c, 1);
      if (r < 0 && errno == EINTR) continue;
      // Ends at the newline, at a closed connection or at the timeout.
      if (r != 1 || c == '\n') break;
      reply += c;
    }
  }
  close(fd);
  return reply.empty() ? "error: no answer from the panel" : reply;
}

std::string keyboard(const std::string& root, const std::string& what) {
  if (what == "unplug") {
    if (gKbd >= 0) close(gKbd);
    gKbd = -1;
    return "ok";
  }
  int code = -1;
  if (what == "F10") code = KEY_F10;
  if (what == "F11") code = KEY_F11;
  if (what == "F12") code = KEY_F12;
  if (what == "SYSRQ") code = KEY_SYSRQ;
  // No name matched, so the word must be a decimal key code up to KEY_MAX.
  if (code < 0) {
    char* end = nullptr;
    long v = std::strtol(what.c_str(), &end, 10);
    if (what.empty() || *end != '\0' || v < 0 || v > KEY_MAX) return "error: key is F10, F11, F12, SYSRQ or a code";
    code = static_cast<int>(v);
  }
  if (gKbd < 0) {
    // Opening a FIFO for writing without blocking fails at once with ENXIO when nobody has it open
    // for reading; a blocking open would wait for a reader.
    gKbd = open((root + "/dev/input/by-id/sim-event-kbd").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (gKbd < 0) return errno == ENXIO ? "error: the controller does not hold the keyboard" : strerror(errno);
  }
  input_event ev[2]{};
  for (int i = 0; i < 2; ++i) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    ev[i].input_event_sec = tv.tv_sec;
    ev[i].input_event_usec = tv.tv_usec;
    ev[i].type = EV_KEY;
    ev[i].code = static_cast<uint16_t>(code);
    ev[i].value = i == 0 ? 1 : 0;
  }
  // Press and release go out in one write, which a FIFO keeps together at this size. On failure
  // the descriptor is dropped, so the next key opens the FIFO afresh.
  if (write(gKbd, ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) {
    close(gKbd);
    gKbd = -1;
    return "error: keyboard unplugged by the controller";
  }
  return "ok";
}
}  // namespace

std::string panelControl(const std::string& root, const std::string& line) {
  // The panel takes one key at a time: a second key pressed while one is
  // down would do nothing, so it is refused with the reason.
  const bool press = line.rfind("press ", 0) == 0, release = line.rfind("release ", 0) == 0;
  // Without a space find() gives npos, and npos + 1 wraps to 0: arg is then the whole line, and
  // key becomes 0.
  const std::string arg = line.substr(line.find(' ') + 1);
  const int key = arg.size() == 1 && arg[0] >= '1' && arg[0] <= '6' ? arg[0] - '0' : 0;
  if (press && key && gHeld && gHeld != key)
    return "error: key " + std::to_string(gHeld) + " is held down; 'release " + std::to_string(gHeld) + "' first\n";
  // Malformed key lines such as "press" or "press 9" are passed on too, so the user sees the
  // panel's own answer.
  if (press || release || line.rfind("press", 0) == 0 || line.rfind("release", 0) == 0) {
    const std::string answer = panelKey(root, line);
    // Cleared whatever the panel answered, so a panel that has gone away does not block later
    // presses.
    if (release && key == gHeld) gHeld = 0;
    if (press && key && answer == "ok") gHeld = key;
    return answer + "\n";
  }
  if (line.rfind("kbd ", 0) == 0) return keyboard(root, line.substr(4)) + "\n";
  return "";
}

const char* panelControlHelp() {
  return "press K | release K     panel key K (1-6) down or up\n"
         "kbd F10|F11|F12|SYSRQ|N service keyboard: press and release a key\n"
         "kbd unplug              unplug the service keyboard\n";
}

}  // namespace panelsim
