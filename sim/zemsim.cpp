// zemsim: the whole unit simulated on a PC. Makes a fresh sandbox root, starts
// the simulated peers and runs the controller (zemlum-sim) on that root until
// Ctrl-C, which goes through the controller's normal shutdown.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
volatile sig_atomic_t gStop = 0;
pid_t gController = -1;

void onSignal(int sig) {
  gStop = 1;
  if (gController > 0) kill(gController, sig == SIGINT ? SIGINT : SIGTERM);
}

std::string selfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.find_last_of('/'));
}

int usage() {
  std::fprintf(stderr, "usage: zemsim [--root DIR] [--fast-start]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string root;
  bool fast = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc)
      root = argv[++i];
    else if (std::strcmp(argv[i], "--fast-start") == 0)
      fast = true;
    else
      return usage();
  }
  if (root.empty()) {
    char tmpl[] = "/tmp/zemsim.XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("zemsim: mkdtemp");
      return 1;
    }
    root = tmpl;
  }
  std::fprintf(stderr, "zemsim: sandbox root %s\n", root.c_str());
  std::fprintf(stderr, "zemsim: framebuffer file %s/dev/fb0 (800 x 480, 4 bytes a pixel)\n", root.c_str());
  std::fprintf(stderr, "zemsim: screen picture: %s/../tools/zemshot %s screen.png\n", selfDir().c_str(), root.c_str());

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const std::string controller = selfDir() + "/zemlum-sim";
  std::vector<std::string> args = {controller, "--root", root};
  if (fast) args.push_back("--fast-start");
  gController = fork();
  if (gController == 0) {
    // The controller gets Ctrl-C from us, not from the terminal's group.
    setpgid(0, 0);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    execv(controller.c_str(), av.data());
    std::perror("zemsim: exec zemlum-sim");
    _exit(127);
  }
  if (gController < 0) {
    std::perror("zemsim: fork");
    return 1;
  }
  int status = 0;
  while (waitpid(gController, &status, 0) < 0) {
  }
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  std::fprintf(stderr, "zemsim: controller ended with status %d\n", rc);
  return rc;
}
