// The panel viewer's HTTP server (see server.h). Runs in cpp-httplib's threads
// inside zemsim; the control function it calls is zemsim's, which serialises
// the lines with its standard input.
#include "sim/viewer/server.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sim/lib/fbpng.h"
#include "sim/viewer/assets.h"

namespace viewer {
namespace {

// One simulator control: its query parameters, each a number within limits
// (kind 'n' float, 'i' integer), a non-zero set of the bits of `hi` ('b'), an
// antenna name ('a') or one of the words of `words` ('w'); the control line is the format filled with the values in
// order.
struct Param {
  // Null in the unused tail of a control's params, which is how controlLine finds the end of the
  // list; faults fills all four entries and has no such mark.
  const char* name;
  char kind;
  double lo, hi;
  const char* words;
};
// One row of kControls. The values replace the %s marks from left to right, so the order of params
// must match the order in format, and the number of both must agree: a value without a mark would
// make std::string::replace throw.
struct ControlDef {
  const char* name;
  const char* format;  // "drive %s": one %s per parameter
  Param params[4];
};

// clang-format off
const ControlDef kControls[] = {
    {"drive",    "drive %s",              {{"w", 'n', 0, 200, nullptr}}},
    {"freq",     "freq %s",               {{"hz", 'i', 1000000, 60000000, nullptr}}},
    {"ant",      "ant %s %s",             {{"port", 'i', 1, 3, nullptr}, {"name", 'a', 0, 0, nullptr}}},
    {"temp",     "temp %s %s",            {{"board", 'n', -40, 150, nullptr}, {"sink", 'n', -40, 150, nullptr}}},
    {"ambient",  "ambient %s",            {{"c", 'n', -40, 60, nullptr}}},
    {"faults",   "faults %s %s %s %s",    {{"reject", 'n', 0, 1, nullptr}, {"drop", 'n', 0, 1, nullptr},
                                           {"trunc", 'n', 0, 1, nullptr}, {"badcrc", 'n', 0, 1, nullptr}}},
    // The latched faults the micro has: 1 I OUT, 2 REFL, 4 FWD, 8 SENS PW, 16 FILTER TX, 64 band.
    {"fault",    "fault %s",              {{"bits", 'b', 1, 0x5F, nullptr}}},
    {"swrfault", "swrfault",              {}},
    {"restart",  "restart",               {}},
    {"busy",     "busy %s",               {{"on", 'i', 0, 1, nullptr}}},
    {"kbd",      "kbd %s",                {{"key", 'w', 0, 0, "F10 F11 F12 SYSRQ unplug"}}},
};
// clang-format on

bool parseNumber(const std::string& s, char kind, double* v) {
  // Succeeds only when the whole text is one finite number. With kind 'i', "1e3" stops at the 'e'
  // and is refused, while strtod takes it as 1000. The output may be written even when the result
  // is false.
  if (s.empty() || s.size() > 24) return false;
  // strtoll and strtod report overflow through errno but leave it alone on success, so a value
  // left by an earlier call would look like a failure.
  errno = 0;
  char* end = nullptr;
  if (kind == 'i') {
    const long long x = std::strtoll(s.c_str(), &end, 10);
    *v = static_cast<double>(x);
  } else {
    *v = std::strtod(s.c_str(), &end);
  }
  return errno == 0 && end && *end == '\0' && std::isfinite(*v);
}

// Compares whole words split at spaces, so "F1" does not match F10 and a value that itself holds a
// space never matches.
bool oneOf(const std::string& s, const char* words) {
  std::istringstream in(words);
  std::string w;
  while (in >> w)
    if (w == s) return true;
  return false;
}

// Reads the whole file but keeps at most the last lines of it, dropping the oldest as each new one
// comes in. A file that cannot be opened gives an empty string, so /status still answers before a
// log exists.
std::string readTail(const std::string& path, size_t lines) {
  std::ifstream f(path);
  if (!f) return {};
  std::vector<std::string> last;
  std::string l;
  while (std::getline(f, l)) {
    last.push_back(l);
    if (last.size() > lines) last.erase(last.begin());
  }
  std::string out;
  for (auto& x : last) out += x + "\n";
  return out;
}

std::string jsonString(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c == '\n') {
      o += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Monotonic, so setting the system clock neither cuts a hold short nor stretches it. Only
// differences between two values have a meaning.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "name=value name=value" (the model's "state" line) as a JSON object of strings.
std::string stateJson(const std::string& line) {
  std::istringstream in(line);
  std::string body, w;
  while (in >> w) {
    // Splits at the first '=', so "a=b=c" gives the name a and the value b=c. Words with no '=' or
    // with nothing before it are left out.
    const size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    body += (body.empty() ? "" : ",") + jsonString(w.substr(0, eq)) + ":" + jsonString(w.substr(eq + 1));
  }
  return "{" + body + "}";
}
}  // namespace

// Checks everything before building the line, and the first failure ends it with a reason and ok
// still false. For ant with port=2 and name=X, X being a known antenna, "ant %s %s" becomes "ant 2
// %s" and then "ant 2 X".
ControlRequest controlLine(const std::string& name, const std::vector<std::pair<std::string, std::string>>& params,
                           const std::vector<std::string>& antennas) {
  ControlRequest r;
  const ControlDef* def = nullptr;
  for (const auto& c : kControls)
    if (name == c.name) def = &c;
  if (!def) {
    r.error = "unknown control '" + name + "'";
    return r;
  }
  std::vector<std::string> values;
  for (const Param& p : def->params) {
    if (!p.name) break;
    const std::string* v = nullptr;
    // The search does not stop at the first match, so of a repeated parameter the last one counts.
    for (auto& kv : params)
      if (kv.first == p.name) v = &kv.second;
    if (!v) {
      r.error = name + ": missing parameter '" + p.name + "'";
      return r;
    }
    double x = 0;
    char range[96];
    switch (p.kind) {
      case 'b':
        // The range is tested first so that the conversion to unsigned is defined. With hi 0x5F
        // (95), 65 passes as 64 + 1, but 32 is refused because that bit is outside the mask.
        if (!parseNumber(*v, 'i', &x) || x < 1 || x > 255 ||
            (static_cast<unsigned>(x) & ~static_cast<unsigned>(p.hi)) != 0) {
          r.error = name + ": " + p.name + " must be a sum of 1, 2, 4, 8, 16 and 64 (the latched faults), not '" +
                    v->substr(0, 32) + "'";
          return r;
        }
        break;
      case 'n':
      case 'i':
        if (!parseNumber(*v, p.kind, &x) || x < p.lo || x > p.hi) {
          // %.10g prints 60000000 in full, where plain %g with its six digits would print 6e+07.
          std::snprintf(range, sizeof range, "%s from %.10g to %.10g", p.kind == 'i' ? "a whole number" : "a number",
                        p.lo, p.hi);
          r.error = name + ": " + p.name + " must be " + range + ", not '" + v->substr(0, 32) + "'";
          return r;
        }
        break;
      case 'a': {
        bool known = false;
        for (auto& a : antennas) known = known || a == *v;
        if (!known) {
          r.error = name + ": unknown antenna '" + v->substr(0, 32) + "'";
          return r;
        }
        break;
      }
      case 'w':
        if (!oneOf(*v, p.words)) {
          r.error = name + ": " + p.name + " must be one of " + p.words + ", not '" + v->substr(0, 32) + "'";
          return r;
        }
        break;
    }
    values.push_back(*v);
  }
  for (auto& kv : params) {
    bool known = false;
    for (const Param& p : def->params) known = known || (p.name && kv.first == p.name);
    if (!known) {
      r.error = name + ": unknown parameter '" + kv.first.substr(0, 32) + "'";
      return r;
    }
  }
  std::string line = def->format;
  for (auto& v : values) line.replace(line.find("%s"), 2, v);
  r.ok = true;
  r.line = line;
  return r;
}

struct Server::Impl {
  std::string root;
  Control control;
  std::vector<std::string> antennas;
  httplib::Server http;
  std::thread thread;
  std::mutex frameMutex;
  uint64_t frameId = 0;
  std::vector<uint8_t> png;

  // The key a page holds down: a page that closes, crashes or loses its
  // network mid-press must not leave the unit's key down, so the hold lasts
  // while its page polls and never past the longest hold a page asks for.
  std::mutex holdMutex;
  std::condition_variable holdWake;
  bool stopping = false;
  char heldKey = 0;         // '1'..'6', 0 for none
  std::string holder;       // the page's id ("" for a client without one)
  int64_t heldSince = 0;    // ms
  int64_t holderSeen = 0;   // ms, the holder's last request
  std::string lastRelease;  // why the server last let a key go, for /status
  std::thread watchdog;

  // Renews the hold only for the page that owns it; polls of other pages change nothing. A holder
  // without an id cannot be renewed this way, and watch() applies just the longest hold to it.
  void seen(const std::string& client) {
    if (client.empty()) return;
    std::lock_guard<std::mutex> l(holdMutex);
    if (heldKey && client == holder) holderSeen = nowMs();
  }
  void watch() {
    std::unique_lock<std::mutex> l(holdMutex);
    while (!stopping) {
      // Gives up the mutex while waiting, so the key handlers can run. The 100 ms step means a
      // hold ends up to about that much after its limit.
      holdWake.wait_for(l, std::chrono::milliseconds(100));
      if (!heldKey || stopping) continue;
      const int64_t now = nowMs();
      const bool silent = !holder.empty() && now - holderSeen > kHolderSilentMs;
      const bool tooLong = now - heldSince > kMaxHoldMs;
      if (!silent && !tooLong) continue;
      const char key = heldKey;
      heldKey = 0;
      holder.clear();
      // Called with holdMutex held, so a new press cannot get in between clearing the hold and the
      // release line. The control function must therefore not call back into code that takes this
      // mutex.
      control(std::string("release ") + key);
      lastRelease = std::string("key ") + key + " released by the viewer: " +
                    (silent ? "the page that held it stopped polling" : "held longer than a page holds a key");
    }
  }
};

Server::Server(std::string root, Control control, std::vector<std::string> antennas) : impl_(new Impl) {
  impl_->root = std::move(root);
  impl_->control = std::move(control);
  impl_->antennas = std::move(antennas);
}

Server::~Server() { stop(); }

bool Server::start(int port, std::string* error) {
  Impl& m = *impl_;
  auto& http = m.http;
  http.set_payload_max_length(4096);
  // Only pages of this viewer may drive the unit: a page of another site
  // (Origin) or a name that resolves here from elsewhere (Host) is refused.
  // A chunked body escapes the length limit, and no request here needs one.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string own[] = {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_)};
    const std::string host = req.get_header_value("Host");
    const std::string origin = req.get_header_value("Origin");
    if (host != own[0] && host != own[1]) {
      reply(res, 403, "refused: the viewer answers only to http://" + own[0] + "/");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request with no Origin header passes, as tools other than browsers usually send none.
    if (req.has_header("Origin") && origin != "http://" + own[0] && origin != "http://" + own[1]) {
      reply(res, 403, "refused: a page of " + origin.substr(0, 64) + " may not drive the viewer");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Transfer-Encoding")) {
      res.set_header("Connection", "close");
      reply(res, 413, "a request body is at most 4096 bytes, sent with a Content-Length");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto page = [](const char* name, const char* type) {
    return [name, type](const httplib::Request&, httplib::Response& res) {
      const Asset* a = findAsset(name);
      if (!a) return reply(res, 404, std::string("no ") + name);
      res.set_header("Cache-Control", "no-cache");
      res.set_content(a->data, a->size, type);
    };
  };
  http.Get("/", page("index.html", "text/html; charset=utf-8"));
  http.Get("/viewer.css", page("viewer.css", "text/css; charset=utf-8"));
  http.Get("/viewer.js", page("viewer.js", "text/javascript; charset=utf-8"));

  http.Get("/frame", [&m](const httplib::Request& req, httplib::Response& res) {
    // Comes before the frame is read, so a poll keeps the key held even if it ends in 503 or 204.
    // The id is cut to 64 characters as in the key handler, otherwise a longer one would never
    // equal the holder.
    m.seen(req.get_param_value("client").substr(0, 64));
    std::vector<uint8_t> fb;
    std::string why;
    if (!fbpng::readFramebuffer(m.root, &fb, &why)) return reply(res, 503, why);
    const uint64_t id = fnv1a(fb.data(), fb.size());
    char idText[24];
    std::snprintf(idText, sizeof idText, "%016llx", static_cast<unsigned long long>(id));
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Id", idText);
    if (req.has_param("have") && req.get_param_value("have") == idText) {
      res.status = 204;
      return;
    }
    // Covers the encoding and the copy into the response: the pages share one cached PNG, and
    // another request could otherwise replace it halfway through.
    std::lock_guard<std::mutex> l(m.frameMutex);
    // The empty test covers the first request, when frameId is still 0 without an image behind it.
    if (id != m.frameId || m.png.empty()) {
      if (!fbpng::encode(fb.data(), &m.png, &why)) return reply(res, 500, why);
      m.frameId = id;
    }
    res.set_content(reinterpret_cast<const char*>(m.png.data()), m.png.size(), "image/png");
  });

  // A key is held for the page that pressed it (its id in ?client=); while
  // one key is down a press of another is refused, as the panel takes one at
  // a time.
  http.Post(R"(/key/([^/]+)/([^/]+))", [&m](const httplib::Request& req, httplib::Response& res) {
    const std::string key = req.matches[1], action = req.matches[2];
    if (key.size() != 1 || key[0] < '1' || key[0] > '6')
      return reply(res, 400, "key must be 1 to 6, not '" + key.substr(0, 16) + "'");
    if (action != "press" && action != "release")
      return reply(res, 400, "a key is pressed or released, not '" + action.substr(0, 16) + "'");
    const std::string client = req.get_param_value("client").substr(0, 64);
    // Held across the control call, so that the watchdog or another request cannot change the hold
    // between the check, the line sent and the record of it.
    std::lock_guard<std::mutex> l(m.holdMutex);
    // A repeated press of the key already down goes through; once accepted, it restarts both time
    // limits and makes its sender the holder.
    if (action == "press" && m.heldKey && m.heldKey != key[0])
      return reply(res, 409,
                   std::string("error: key ") + m.heldKey + " is held down; a key is pressed once it is released");
    std::string answer = m.control(action + " " + key);
    answer = answer.substr(0, answer.find('\n'));
    const bool ok = answer.rfind("error", 0) != 0;
    // Any page may release the key, and the hold ends whatever the answer is. A release of a key
    // that is not held is still passed on.
    if (action == "release" && m.heldKey == key[0]) m.heldKey = 0;
    if (action == "press" && ok) {
      m.heldKey = key[0];
      m.holder = client;
      // Both start now: a time left from an earlier holder would make the watchdog release the key
      // at once.
      m.heldSince = m.holderSeen = nowMs();
    }
    reply(res, ok ? 200 : 409, answer);
  });

  http.Post(R"(/control/([A-Za-z0-9]+))", [&m](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::pair<std::string, std::string>> params(req.params.begin(), req.params.end());
    const ControlRequest c = controlLine(req.matches[1], params, m.antennas);
    if (!c.ok) return reply(res, 400, c.error);
    std::string answer = m.control(c.line);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    reply(res, answer.rfind("error", 0) == 0 ? 409 : 200, answer.empty() ? "ok" : answer);
  });

  http.Get("/antennas", [&m](const httplib::Request&, httplib::Response& res) {
    std::string body = "[";
    for (size_t i = 0; i < m.antennas.size(); ++i) body += (i ? "," : "") + jsonString(m.antennas[i]);
    res.set_content(body + "]", "application/json");
  });

  http.Get("/status", [&m](const httplib::Request&, httplib::Response& res) {
    std::string model = m.control("status");
    while (!model.empty() && model.back() == '\n') model.pop_back();
    std::string released;
    {
      std::lock_guard<std::mutex> l(m.holdMutex);
      released = m.lastRelease;
    }
    std::string body = "{\"model\":" + jsonString(model) + ",\"state\":" + stateJson(m.control("state")) +
                       ",\"released\":" + jsonString(released) +
                       ",\"supervisor\":" + jsonString(readTail(m.root + "/run/supervisor.log", 12)) +
                       ",\"log\":" + jsonString(readTail(m.root + "/run/syslog", 30)) + "}";
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
  });

  // Every path and method not above: a one-line reason.
  http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) {
      // httplib gives 404 also when only the method is wrong. GET /key/1/press is such a case and
      // becomes 405 here.
      bool otherMethod = req.path == "/" || req.path == "/frame" || req.path == "/status" ||
                         req.path.rfind("/key/", 0) == 0 || req.path.rfind("/control/", 0) == 0;
      if (otherMethod) return reply(res, 405, req.method + " is not allowed on " + req.path.substr(0, 64));
    }
    // This handler also runs for the error replies made above, whose own reason must stay.
    if (!res.body.empty()) return;
    if (res.status == 404) return reply(res, 404, "no such page: " + req.method + " " + req.path.substr(0, 64));
    reply(res, res.status,
          "bad request" + std::string(req.method == "POST" ? " (a POST needs a Content-Length, 0 will do)" : ""));
  });

  const int bound = port == 0 ? http.bind_to_any_port("127.0.0.1") : (http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    return false;
  }
  // Set before the listening thread starts, since the pre-routing handler compares Host and Origin
  // with it.
  port_ = bound;
  m.thread = std::thread([&http] { http.listen_after_bind(); });
  m.watchdog = std::thread([&m] { m.watch(); });
  return true;
}

// May be called again, as the destructor does after an explicit stop: joined threads are no longer
// joinable. The server thread goes first, so no handler can record a new hold while the watchdog
// is ending. Once this returns, neither thread calls the control function any more.
void Server::stop() {
  if (!impl_) return;
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    std::lock_guard<std::mutex> l(impl_->holdMutex);
    impl_->stopping = true;
  }
  impl_->holdWake.notify_all();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
}

}  // namespace viewer
