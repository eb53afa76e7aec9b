// The controller on a sandbox root: zemlum-sim --root DIR [--fast-start]
// [--unit-gpio-pacing].
// Every absolute path is taken under DIR; what DIR lacks is created first.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/startup.h"
#include "platform/platform.h"
#include "platform/sandbox.h"
#include "platform/sandbox_sound.h"

namespace {
const char kUsage[] =
    "usage: zemlum-sim --root DIR [--fast-start] [--unit-gpio-pacing]\n"
    "The controller on a sandbox root: every absolute path it uses is taken under DIR,\n"
    "and what DIR lacks (opt/set, dev/fb0, the stand-in commands in bin/) is made first.\n"
    "  --root DIR     the sandbox root (made when missing)\n"
    "  --fast-start   shorten the fixed start-up pauses to a twentieth\n"
    "  --unit-gpio-pacing\n"
    "                 poll the panel keys every 2 ms and sleep the supervisor's bit\n"
    "                 times, as the unit does (default: sleep until a key changes)\n"
    "  --help         this text\n";

int bad(const std::string& why) {
  std::fprintf(stderr, "zemlum-sim: %s\n%s", why.c_str(), kUsage);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string root;
  bool fast = false;
  bool unitGpio = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--root") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return bad("--root needs a directory");
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--fast-start") == 0) {
      fast = true;
    } else if (std::strcmp(argv[i], "--unit-gpio-pacing") == 0) {
      unitGpio = true;
    } else {
      return bad(std::string("unknown argument '") + argv[i] + "'");
    }
  }
  if (root.empty()) return bad("--root DIR is required");
  std::string error;
  if (!prepareSandbox(root, &error)) {
    std::fprintf(stderr, "zemlum-sim: %s\n", error.c_str());
    return 1;
  }
  char real[PATH_MAX];
  if (!realpath(root.c_str(), real)) {
    std::fprintf(stderr, "zemlum-sim: cannot resolve %s\n", root.c_str());
    return 1;
  }
  // The unit starts in its program directory, where the background pictures
  // are; here they are the build's, linked in beside the controller's binary.
  std::string exe(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string pictures = exe.substr(0, exe.find_last_of('/') + 1) + "assets";
  if (!linkSandboxPictures(real, pictures, &error) || chdir((std::string(real) + "/opt/ZemLum").c_str()) != 0) {
    std::fprintf(stderr, "zemlum-sim: %s\n", error.empty() ? "cannot enter opt/ZemLum" : error.c_str());
    return 1;
  }
  // The sandbox's sound card is the plugin built beside the controller.
  if (!prepareSandboxSound(real, exe.substr(0, exe.find_last_of('/') + 1) + "libasound_module_pcm_zemsim.so", &error)) {
    std::fprintf(stderr, "zemlum-sim: %s\n", error.c_str());
    return 1;
  }
  SystemProfile p = sandboxProfile(real);
  if (fast) p.pauseScale = 0.05;
  p.gpioUnitPacing = unitGpio;
  setProfile(p);
  installStopSignals();
  return controllerMain();
}
