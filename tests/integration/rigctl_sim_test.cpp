// The Hamlib paths through the simulator's programs: Debian's rigctl with
// its own FT-817 backend (model 1020) against zem817, and rigctl (model 2)
// against the controller that `zemsim --hamlib-port` runs with an FT-817.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sandbox_fixture.h"

namespace {
const char kRigctl[] = "/usr/bin/rigctl";

// A program with standard input on a pipe and its output in a file.
struct Proc {
  pid_t pid = -1;
  int in = -1;
  Proc(const std::vector<std::string>& args, const std::string& log) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(p[0], 0);
      close(p[0]);
      close(p[1]);
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      setpgid(0, 0);
      std::vector<char*> av;
      for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
      av.push_back(nullptr);
      execv(av[0], av.data());
      _exit(127);
    }
    close(p[0]);
    in = p[1];
  }
  // SIGTERM, then SIGKILL after ms; the exit status or -1.
  int stop(int ms = 10000) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    for (int i = 0; i < ms / 10; i++) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      usleep(10000);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
  ~Proc() {
    stop(3000);
    if (in >= 0) close(in);
  }
};

// rigctl with arguments; its standard output (stderr dropped) and status.
std::string run(const std::vector<std::string>& args, int* status) {
  int p[2];
  if (pipe(p) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(p[0]);
    close(p[1]);
    std::vector<char*> av;
    for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[1024];
  const int64_t until = monoMs() + 20000;
  while (monoMs() < until) {
    pollfd q{p[0], POLLIN, 0};
    if (poll(&q, 1, 50) <= 0) continue;
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st = 0;
  if (waitpid(pid, &st, WNOHANG) != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

uint16_t freePort() {
  for (uint16_t p = 32000 + static_cast<uint16_t>(getpid() % 6000);; ++p) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return p;
  }
}
}  // namespace

TEST(RigctlSim, HamlibsFt817BackendGetsSetsAndKeysZem817) {
  ASSERT_EQ(access(kRigctl, X_OK), 0) << "Debian's rigctl is missing: scripts/install-deps installs libhamlib-utils";
  Sandbox sb;
  const std::string link = sb.path("/ft817");
  Proc radio({std::string(ZEM_BINARY_DIR) + "/sim/zem817", "--link", link, "--freq", "14070000"},
             sb.path("/zem817.log"));
  ASSERT_TRUE(waitFor([&] { return access(link.c_str(), F_OK) == 0; }));
  const std::vector<std::string> base = {kRigctl, "-m", "1020", "-r", link};
  auto rig = [&](std::vector<std::string> cmds) {
    std::vector<std::string> a = base;
    a.insert(a.end(), cmds.begin(), cmds.end());
    int status = -1;
    const std::string out = run(a, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  EXPECT_EQ(rig({"f"}), "14070000\n");
  // One session each: set and read back, key and unkey.
  EXPECT_EQ(rig({"F", "7060000", "f", "M", "CW", "0", "m"}).substr(0, 11), "7060000\nCW\n");
  // (Hamlib's backend reads VFO B at open, whose mode it then reports from
  // its cache: only the frequency is looked at in a new session.)
  EXPECT_EQ(rig({"f"}), "7060000\n");
  EXPECT_EQ(rig({"T", "1", "t", "T", "0", "t"}), "1\n0\n");
  EXPECT_EQ(write(radio.in, "ft817\n", 6), 6);
  EXPECT_TRUE(waitFor([&] {
    return sb.readFile("/zem817.log").find("ft817 7060000 Hz | commands") != std::string::npos &&
           sb.readFile("/zem817.log").find("| mode 2 rx") != std::string::npos;
  })) << sb.readFile("/zem817.log");
  EXPECT_EQ(radio.stop(), 0);
}

TEST(RigctlSim, ZemsimHamlibPortServesTheFt817Route) {
  ASSERT_EQ(access(kRigctl, X_OK), 0) << "Debian's rigctl is missing: scripts/install-deps installs libhamlib-utils";
  Sandbox sb;
  const uint16_t port = freePort();
  Proc sim({std::string(ZEM_BINARY_DIR) + "/sim/zemsim", "--root", sb.root(), "--fast-start", "--trx", "ft817",
            "--http", "off", "--hamlib-port", std::to_string(port)},
           sb.path("/zemsim.log"));
  ASSERT_TRUE(
      waitFor([&] { return sb.readFile("/run/syslog").find("Hamlib server listening") != std::string::npos; }, 40000))
      << sb.readFile("/zemsim.log");
  EXPECT_EQ(sb.readFile("/opt/set/hamlib.txt"),
            "Enable: 1\nAddress: 127.0.0.1\nPort: " + std::to_string(port) + "\nAllow: 127.0.0.0/8\nPTT: 1\n");
  const std::vector<std::string> base = {kRigctl, "-m", "2", "-r", "127.0.0.1:" + std::to_string(port)};
  int status = -1;
  // The follower may not have answered its first poll yet.
  EXPECT_TRUE(waitFor([&] { return run({base[0], base[1], base[2], base[3], base[4], "f"}, &status) == "7100000\n"; }));
  std::vector<std::string> set = base;
  set.insert(set.end(), {"F", "7050000"});
  run(set, &status);
  EXPECT_EQ(status, 0);
  std::vector<std::string> get = base;
  get.push_back("f");
  EXPECT_EQ(run(get, &status), "7050000\n");
  // The dial moved the simulated radio, and its carrier the amplifier's.
  EXPECT_EQ(write(sim.in, "ft817\n", 6), 6);
  EXPECT_TRUE(waitFor([&] { return sb.readFile("/zemsim.log").find("ft817 7050000 Hz") != std::string::npos; }));
  EXPECT_EQ(sim.stop(), 0) << sb.readFile("/zemsim.log");
}
