// The panel viewer's requests: good ones become the simulator's control lines,
// bad ones get a 4xx with a reason and reach nothing; the frame is a PNG of the
// framebuffer file, sent again only when it changed.
#include <gtest/gtest.h>
#include <httplib.h>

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
                          return l == "status" ? std::string("status line\n") : std::string("ok\n");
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
      if (l != "status") out.push_back(l);
    return out;
  }
};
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
      {"POST", "/control/fault?bits=256", 400, "", "fault: bits must be a whole number from 0 to 255"},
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
}
