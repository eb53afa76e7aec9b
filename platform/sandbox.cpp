// Sandbox root layout and the stand-in scripts for the installation's commands
// (mount, rm, reboot, my_temp, my_qarn, ...). Used by zemlum-sim before the
// controller starts, and by tests.
#include "platform/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {
// Builds a directory tree on a PC that the controller can use in place of the unit's file system.
// Directories come first, since the framebuffer file, links, network settings and command scripts
// are then placed inside them. What already exists is kept, so preparing the same root again only
// fills gaps and preserves changes made by earlier runs. The first reported failure ends the work
// with a message and leaves what was already made; the error pointer must therefore be valid.
bool mkdirs(const std::string& path, std::string* error) {
  std::string cur;
  // Runs one step past the end so that the last component is created too: /a/b makes /a at the
  // second slash and /a/b at the end. The empty prefix before a leading slash is skipped.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot create " + cur + ": " + strerror(errno);
        return false;
      }
    }
    if (i < path.size()) cur += path[i];
  }
  return true;
}

// Uses lstat so that a link counts as present even when its target is missing. Following the link
// would report it absent, and creating it again would fail.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// An existing file keeps both its text and its mode, so a script body changed in this code does
// not reach a root that already has that script.
bool writeFile(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
  if (exists(path)) return true;
  std::ofstream f(path, std::ios::binary);
  f << text;
  f.close();
  // Checked after close, because buffered text may only reach the disk there; a failed open shows
  // up here as well.
  if (!f) {
    *error = "cannot write " + path;
    return false;
  }
  // Sets the mode explicitly, since a newly created stream file has no execute permission and the
  // umask may remove more.
  chmod(path.c_str(), mode);
  return true;
}

std::string shQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

bool prepareSandbox(const std::string& root, std::string* error) {
  for (const char* d : {"/opt/set", "/opt/fonts", "/opt/ZemLum", "/dev", "/bin", "/tmp", "/run", "/mnt", "/etc/network",
                        "/dev/input/by-id"})
    if (!mkdirs(root + d, error)) return false;

  // The framebuffer file, 800 x 480 x 4 bytes; the controller maps it shared.
  const std::string fb = root + "/dev/fb0";
  if (!exists(fb)) {
    FILE* f = fopen(fb.c_str(), "wb");
    // Extends the empty file to 1,536,000 zero bytes without writing them. The size matches the
    // sandbox profile's default 800 x 480 at 32 bits; a larger geometry would map past the end of
    // the file.
    if (!f || ftruncate(fileno(f), 800 * 480 * 4) != 0) {
      if (f) fclose(f);
      *error = "cannot create " + fb;
      return false;
    }
    fclose(f);
  }
  if (!writeFile(root + "/dev/tty0", "", 0644, error)) return false;

  // The unit's fonts under /opt/fonts are links to the PT Sans faces.
  const char* ptsans[][2] = {{"/opt/fonts/PTS55F_W.ttf", "/usr/share/fonts/truetype/paratype/PTS55F.ttf"},
                             {"/opt/fonts/PTS75F_W.ttf", "/usr/share/fonts/truetype/paratype/PTS75F.ttf"}};
  // A link can be made even when its target is not installed, so a PC without these faces still
  // gets a prepared root.
  for (auto& l : ptsans)
    if (!exists(root + l[0])) symlink(l[1], (root + l[0]).c_str());
  // The DejaVu faces are named by their system paths, which lie under the root too.
  if (!mkdirs(root + "/usr/share/fonts/truetype", error)) return false;
  if (!exists(root + "/usr/share/fonts/truetype/dejavu"))
    symlink("/usr/share/fonts/truetype/dejavu", (root + "/usr/share/fonts/truetype/dejavu").c_str());

  if (!writeFile(root + "/etc/network/interfaces",
                 "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
                 "address 192.168.1.50\nnetmask 255.255.255.0\ngateway 192.168.1.1\n"
                 "nameserver 192.168.1.1\n",
                 0644, error))
    return false;

  // Quoted once for use inside the scripts. The shell joins adjacent pieces, so
  // '/tmp/sb'/run/reboot.log is a single word even if the root contains spaces.
  const std::string r = shQuote(root);
  struct Script {
    const char* name;
    std::string body;
  } scripts[] = {
      {"mount", "# stands for mount: remounts always succeed in the sandbox\nexit 0\n"},
      {"rm", "# stands for rm: absolute paths are taken under the sandbox root\nR=" + r +
                 "\nopts=\nfor a in \"$@\"; do\n  case \"$a\" in\n    -*) opts=\"$opts $a\" ;;\n"
                 "    /*) rm $opts -- \"$R$a\" ;;\n    *) rm $opts -- \"$a\" ;;\n  esac\ndone\n"},
      {"reboot", "# stands for reboot: only noted\necho reboot >> " + r + "/run/reboot.log\n"},
      {"fbgrab", "# stands for the screenshot tool: only noted\necho \"$@\" >> " + r + "/run/fbgrab.log\n"},
      {"stty", "# the sandbox never touches the real terminal\nexit 0\n"},
      {"tput", "exit 0\n"},
      {"sshshell", "echo 'service shell (sandbox)'\nexit 0\n"},
      {"getpack.sh", "echo 'getpack (sandbox)'\necho ALLOK\n"},
      {"getpack2.sh", "echo 'getpack2 (sandbox)'\necho ALLOK\n"},
      {"my_temp",
       "# processor temperature, then the graphics one after a 5-character prefix\n"
       "echo 45.1\necho \"temp=47.2'C\"\n"},
      {"my_qarn",
       "# offered version and required firmware, then the status text\n"
       "echo '01.005   001.000'\necho 'LAN sandbox'\n"},
      {"lsusb", "# lists the USB devices that the simulated peers publish while they run\ncat " + r +
                    "/run/lsusb.txt 2>/dev/null\nexit 0\n"},
      {"netrestart", "echo 'network restart (sandbox)'\nexit 0\n"},
  };
  // The profile runs these by their path, so each needs the interpreter line and the execute
  // permission.
  for (const Script& s : scripts)
    if (!writeFile(root + "/bin/" + s.name, "#!/bin/sh\n" + s.body, 0755, error)) return false;
  return true;
}

// A relative pictureDir would be resolved from the link's own directory, not the caller's, so pass
// an absolute one. Failure to make a link is reported, but a picture missing from pictureDir is
// not noticed here.
bool linkSandboxPictures(const std::string& root, const std::string& pictureDir, std::string* error) {
  const std::string dir = root + "/opt/ZemLum";
  if (!mkdirs(dir, error)) return false;
  for (const char* name : {"start", "start120", "status", "statusB", "img1", "img1b", "img3", "img3b", "m5a"}) {
    const std::string link = dir + "/" + name + ".png";
    if (!exists(link) && symlink((pictureDir + "/" + name + ".png").c_str(), link.c_str()) != 0) {
      *error = "cannot link " + link + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}
