// The micro model on a real pseudo-terminal: the link appears, frames pass
// both ways, and stopping the runner removes the link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sim/lib/micro_model.h"
#include "sim/lib/micro_runner.h"

namespace {
std::string readReply(int fd) {
  std::string got;
  for (int i = 0; i < 200 && (got.empty() || got.back() != ';'); ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 25) <= 0) continue;
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}
}  // namespace

TEST(MicroPty, AnswersOnTheLinkedDevice) {
  char dir[] = "/tmp/zemamp-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/ttyAMA0";
  ampsim::MicroModel model;
  ampsim::MicroRunner runner(model);
  std::string err;
  ASSERT_TRUE(runner.start(link, &err)) << err;
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // The controller writes the checksum and the text separately.
  ASSERT_EQ(write(fd, "4d", 2), 2);
  ASSERT_EQ(write(fd, "ST;", 3), 3);
  const std::string st = readReply(fd);
  ASSERT_GE(st.size(), 3u);
  EXPECT_EQ(st, ampsim::frameReply(st.substr(2)));
  EXPECT_EQ(st.substr(2, 2), "ST");
  const std::string vs = ampsim::frameCommand("VSM;");
  ASSERT_EQ(write(fd, vs.data(), vs.size()), static_cast<ssize_t>(vs.size()));
  EXPECT_EQ(readReply(fd), ampsim::frameReply("VSM001.012;"));
  // Control lines reach the model the runner serves.
  EXPECT_EQ(ampsim::microControl(model, "ant 2 dipole20"), "ok\n");
  EXPECT_EQ(ampsim::microControl(model, "ant 4 dipole20").rfind("error:", 0), 0u);
  EXPECT_EQ(ampsim::microControl(model, "bogus").rfind("error:", 0), 0u);
  close(fd);
  runner.stop();
  struct stat sb {};
  EXPECT_NE(lstat(link.c_str(), &sb), 0);
  rmdir(dir);
}

TEST(MicroControl, LinesChangeTheModelOrAreRefused) {
  ampsim::MicroModel m;
  struct Row {
    const char* line;
    bool ok;
  } rows[] = {
      {"drive 2.5", true},
      {"drive -1", false},
      {"drive nan", false},
      {"freq 14100000", true},
      {"freq 1e9", false},
      {"ant 3 endfed", true},
      {"ant 1 nonesuch", false},
      {"temp 40 55", true},
      {"temp inf 3", false},
      {"fault 0x02", true},
      {"fault 0", false},
      {"swrfault", true},
      {"busy 1", true},
      {"busy 2", false},
      {"faults 0 0 0 0", true},
      {"faults 0 0 0 2", false},
      {"faults 0 0 0 0 0.5", true},
      {"ambient 30", true},
      {"restart now", false},
  };
  for (const Row& r : rows) {
    const std::string a = ampsim::microControl(m, r.line);
    EXPECT_EQ(a.rfind("error:", 0) != 0, r.ok) << r.line << " -> " << a;
  }
  const ampsim::MicroSnapshot s = m.snapshot();
  EXPECT_DOUBLE_EQ(s.driveW, 2.5);
  EXPECT_EQ(s.freqHz, 14100000u);
  EXPECT_DOUBLE_EQ(s.boardC, 40.0);
  EXPECT_DOUBLE_EQ(s.sinkC, 55.0);
  EXPECT_EQ(s.status[2] & ampsim::kS2Refl, ampsim::kS2Refl);
  EXPECT_EQ(s.status[1] & ampsim::kS1HighSwr, ampsim::kS1HighSwr);
  EXPECT_EQ(s.status[3], ampsim::kS3Busy);
  EXPECT_NE(ampsim::microControl(m, "status").find("drive 2.50 W"), std::string::npos);
  EXPECT_EQ(ampsim::microControl(m, "restart"), "ok\n");
  EXPECT_EQ(m.snapshot().status[2], ampsim::kS2Restart);
}
