// The panel viewer's requests: good ones become the simulator's control lines,
// bad ones get a 4xx with a reason and reach nothing; the frame is a PNG of the
// framebuffer file, sent again only when it changed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox_fixture.h"
#include "sim/viewer/server.h"

namespace {
struct Viewer {
  Sandbox sb;
  std::mutex m;
  std::vector<std::string> lines;
  viewer::Server server{sb.root(),
                        [this](const std::string& l) {
                          std::lock_guard<std::mutex> g(m);
                          lines.push_back(l);
                          if (l == "status") return std::string("status line\n");
                          if (l == "state") return std::string("state drive=3 freq=7100000 ant1=dipole40\n");
                          return std::string("ok\n");
                        },
                        {"dummy", "20m-endfed-3"}};
  std::unique_ptr<httplib::Client> cli;
  Viewer() {
    std::string fb(800 * 480 * 4, '\0');
    std::ofstream(sb.path("/dev/fb0"), std::ios::binary) << fb;
    std::string error;
    EXPECT_TRUE(server.start(0, &error)) << error;
    cli = std::make_unique<httplib::Client>("127.0.0.1", server.port());
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l != "status" && l != "state") out.push_back(l);
    return out;
  }
};

// One raw HTTP exchange: what the server sends back before it closes or
// goes quiet for a second.
std::string rawExchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return got;
}
}  // namespace

TEST(Viewer, RequestsBecomeControlLinesOrAreRefusedWithAReason) {
  Viewer v;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* line;    // the control line it makes, "" for none
    const char* reason;  // start of the answer for a refusal
  };
  const Case cases[] = {
      {"POST", "/key/5/press", 200, "press 5", ""},
      {"POST", "/key/5/release", 200, "release 5", ""},
      {"POST", "/key/7/press", 400, "", "key must be 1 to 6"},
      {"POST", "/key/1/hold", 400, "", "a key is pressed or released"},
      {"GET", "/key/1/press", 405, "", "GET is not allowed"},
      {"POST", "/control/drive?w=30", 200, "drive 30", ""},
      {"POST", "/control/drive?w=1e400", 400, "", "drive: w must be a number from 0 to 200"},
      {"POST", "/control/drive?w=-1", 400, "", "drive: w must be a number"},
      {"POST", "/control/drive", 400, "", "drive: missing parameter 'w'"},
      {"POST", "/control/drive?w=3&x=1", 400, "", "drive: unknown parameter 'x'"},
      {"POST", "/control/freq?hz=14070000", 200, "freq 14070000", ""},
      {"POST", "/control/freq?hz=14.07", 400, "", "freq: hz must be a whole number"},
      {"POST", "/control/ant?port=2&name=20m-endfed-3", 200, "ant 2 20m-endfed-3", ""},
      {"POST", "/control/ant?port=4&name=dummy", 400, "", "ant: port must be a whole number from 1 to 3"},
      {"POST", "/control/ant?port=1&name=x%3Brestart", 400, "", "ant: unknown antenna"},
      {"POST", "/control/faults?reject=0&drop=0.1&trunc=0&badcrc=0.25", 200, "faults 0 0.1 0 0.25", ""},
      {"POST", "/control/fault?bits=256", 400, "", "fault: bits must be a sum of 1, 2, 4, 8, 16 and 64"},
      {"POST", "/control/fault?bits=0", 400, "", "fault: bits must be a sum of 1, 2, 4, 8, 16 and 64"},
      {"POST", "/control/fault?bits=128", 400, "", "fault: bits must be a sum of 1, 2, 4, 8, 16 and 64"},
      {"POST", "/control/fault?bits=66", 200, "fault 66", ""},
      {"POST", "/control/freq?hz=100", 400, "", "freq: hz must be a whole number from 1000000 to 60000000, not"},
      {"POST", "/control/kbd?key=F12", 200, "kbd F12", ""},
      {"POST", "/control/kbd?key=F1", 400, "", "kbd: key must be one of"},
      {"POST", "/control/restart", 200, "restart", ""},
      {"POST", "/control/shutdown", 400, "", "unknown control 'shutdown'"},
      {"GET", "/control/drive?w=3", 405, "", "GET is not allowed"},
      {"POST", "/frame", 405, "", "POST is not allowed"},
      {"GET", "/nothing", 404, "", "no such page"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = std::string(c.method) == "GET" ? v.cli->Get(c.path) : v.cli->Post(c.path, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (*c.reason) {
      EXPECT_EQ(r->body.rfind(c.reason, 0), 0u) << r->body;
    }
    if (*c.line) expected.push_back(c.line);
  }
  // Only the good requests reached the simulator, in their order.
  EXPECT_EQ(v.seen(), expected);
}

TEST(Viewer, TheFrameIsAPngSentAgainOnlyWhenTheScreenChanged) {
  Viewer v;
  auto first = v.cli->Get("/frame");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  ASSERT_GT(first->body.size(), 8u);
  EXPECT_EQ(first->body.substr(1, 3), "PNG");
  const std::string id = first->get_header_value("X-Frame-Id");
  ASSERT_FALSE(id.empty());
  auto same = v.cli->Get(("/frame?have=" + id).c_str());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 204);
  EXPECT_TRUE(same->body.empty());
  // One pixel changes: a new frame with a new id.
  {
    std::fstream f(v.sb.path("/dev/fb0"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4 * (800 * 240 + 400));
    f.put('\xff');
  }
  auto next = v.cli->Get(("/frame?have=" + id).c_str());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(next->get_header_value("X-Frame-Id"), id);
  EXPECT_NE(next->body, first->body);
}

TEST(Viewer, ThePageAndTheStatusAreServed) {
  Viewer v;
  v.sb.writeFile("/run/syslog", "2026-12-18 10:00:00.000 zemlum[1] err: can't open \"x\"\n");
  auto page = v.cli->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<img id=\"panel\""), std::string::npos);
  for (const char* f : {"/viewer.js", "/viewer.css"}) {
    auto r = v.cli->Get(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << f;
  }
  auto st = v.cli->Get("/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_NE(st->body.find("\"model\":\"status line\""), std::string::npos) << st->body;
  // Log text is escaped into the JSON string.
  EXPECT_NE(st->body.find("can't open \\\"x\\\""), std::string::npos) << st->body;
  auto ants = v.cli->Get("/antennas");
  ASSERT_TRUE(ants);
  EXPECT_EQ(ants->body, "[\"dummy\",\"20m-endfed-3\"]");
  // The model's settings, for the page's fields.
  EXPECT_NE(st->body.find("\"state\":{\"drive\":\"3\",\"freq\":\"7100000\",\"ant1\":\"dipole40\"}"), std::string::npos)
      << st->body;
}

// A page of another site (Origin) or another name for this address (Host, as
// DNS rebinding makes it) reaches nothing; the viewer's own page does.
TEST(Viewer, OnlyTheViewersOwnAddressMayDriveIt) {
  Viewer v;
  const std::string own = "127.0.0.1:" + std::to_string(v.server.port());
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Host", "evil.example:" + std::to_string(v.server.port())}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Origin", "http://" + own}}, 200},
      {{{"Origin", "http://localhost:" + std::to_string(v.server.port())}}, 200},
      {{}, 200},
  };
  int good = 0;
  for (const Case& c : cases) {
    auto r = v.cli->Post("/control/kbd?key=F12", c.headers, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    good += c.status == 200;
    auto st = v.cli->Get("/status", c.headers);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, c.status);
  }
  EXPECT_EQ(v.seen(), std::vector<std::string>(static_cast<size_t>(good), "kbd F12"));
}

// A body sent in chunks is held to the same 4 KB as one with a length.
TEST(Viewer, EveryBodyIsHeldToFourKilobytes) {
  Viewer v;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(v.server.port()) + "\r\n";
  std::string chunked = "POST /control/restart HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 64; ++i) chunked += "400\r\n" + std::string(1024, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string answer = rawExchange(v.server.port(), chunked);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
  const std::string big =
      "POST /control/restart HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'x');
  EXPECT_EQ(rawExchange(v.server.port(), big).rfind("HTTP/1.1 413", 0), 0u);
  EXPECT_TRUE(v.seen().empty());
  // The server goes on serving.
  auto r = v.cli->Post("/control/restart", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A key is held for the page that pressed it: another key is refused while
// it is down, and a page that stops polling (closed mid-press) loses it.
TEST(Viewer, AHeldKeyIsLetGoWhenItsPageStopsPolling) {
  Viewer v;
  auto post = [&](const std::string& path) {
    auto r = v.cli->Post(path, "", "text/plain");
    return r ? r->status : -1;
  };
  ASSERT_EQ(post("/key/3/press?client=gone"), 200);
  auto refused = v.cli->Post("/key/5/press?client=other", "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body.rfind("error: key 3 is held down", 0), 0u) << refused->body;
  EXPECT_EQ(v.seen(), std::vector<std::string>{"press 3"});
  // The other page polls; the holder does not: its key goes up by itself.
  const bool released = waitFor(
      [&] {
        v.cli->Get("/frame?client=other");
        return v.seen().size() == 2;
      },
      static_cast<int>(viewer::kHolderSilentMs) + 15000);
  ASSERT_TRUE(released);
  EXPECT_EQ(v.seen()[1], "release 3");
  auto st = v.cli->Get("/status");
  ASSERT_TRUE(st);
  EXPECT_NE(st->body.find("key 3 released by the viewer: the page that held it stopped polling"), std::string::npos);
  // Every key works again; a release by the page itself ends its hold.
  EXPECT_EQ(post("/key/5/press?client=other"), 200);
  EXPECT_EQ(post("/key/5/release?client=other"), 200);
  EXPECT_EQ(post("/key/2/press?client=other"), 200);
  EXPECT_EQ(v.seen(), (std::vector<std::string>{"press 3", "release 3", "press 5", "release 5", "press 2"}));
}
