// System profile: the unit's and the sandbox's paths and command texts, the path
// prefix, and the scaled start-up pauses. Written once before threads start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"

namespace {
// Holds the one installed profile and answers every path, command and pause query from it. It
// begins as the unit's profile, so lookups work even before setProfile; a sandbox start builds its
// own profile and installs it over this one. sysPath, commandText and pauseMs read the shared
// object without a lock, which is why installing or changing it has to come before threads start.
// The pause stop flag is separate and atomic, because it may change while pauses are running.
SystemProfile gProfile = unitProfile();

void set(SystemProfile& p, Cmd c, const std::string& text) { p.commands[static_cast<int>(c)] = text; }
}  // namespace

SystemProfile unitProfile() {
  SystemProfile p;
  set(p, Cmd::RemountSetRw, "mount -o remount defaults,rw /opt/set");
  set(p, Cmd::RemountSetRo, "mount -v -n -o remount -r /opt/set");
  set(p, Cmd::RemountRootRw, "/bin/mount -o remount defaults,rw /");
  set(p, Cmd::RemountRootRo, "/bin/mount -o remount defaults,ro /");
  set(p, Cmd::RemountRootRwLan, "mount -o remount defaults,rw /");
  set(p, Cmd::DeleteMarker, "rm -f /opt/good >/dev/null 2>&1");
  set(p, Cmd::Reboot, "/sbin/reboot");
  set(p, Cmd::Screenshot, "/usr/bin/fbgrab /tmp/screen.png >/dev/null 2>&1 </dev/null");
  set(p, Cmd::SttyNoEcho, "stty -echo");
  set(p, Cmd::SttySaneKey, "/bin/stty sane");
  set(p, Cmd::SttySane, "stty sane");
  set(p, Cmd::TputClear, "/usr/bin/tput clear");
  set(p, Cmd::ServiceShell, "/opt/sshshell");
  set(p, Cmd::UpdateScript, "/opt/ZemLum/getpack.sh");
  set(p, Cmd::UpdateScriptSvc, "/opt/ZemLum/getpack2.sh");
  set(p, Cmd::MyTemp, "my_temp");
  set(p, Cmd::MyQarn, "my_qarn");
  set(p, Cmd::LsusbCount, "lsusb|grep 0d8c:01af |wc -l");
  set(p, Cmd::LsusbList, "lsusb | grep 0d8c");
  set(p, Cmd::NetworkRestart, "sudo ifdown --exclude=lo -a && sudo ifup --exclude=lo -a");
  set(p, Cmd::HideCursor, "/bin/echo -e -n \"\\033[?25l\" > /dev/tty0");
  return p;
}

namespace {
// Single-quotes a path for /bin/sh.
std::string q(const std::string& s) {
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
}  // namespace

SystemProfile sandboxProfile(const std::string& root) {
  SystemProfile p;
  p.sandbox = true;
  p.root = root;
  // The sandbox's unit is for this machine only, unless ZEM_REMOTE_LISTEN
  // names another address (0.0.0.0: every interface).
  const char* listen = std::getenv("ZEM_REMOTE_LISTEN");
  // An empty variable counts as unset. Passing the empty text on would mean every interface, the
  // opposite of the local default.
  p.remoteListenAddress = listen && *listen ? listen : "127.0.0.1";
  const std::string bin = root + "/bin/";
  // Quotes only the program's path; arguments, pipes and redirections are appended outside the
  // quotes so that the shell still interprets them. With root /tmp/sb, mount becomes
  // '/tmp/sb/bin/mount'.
  auto tool = [&](const char* name) { return q(bin + name); };
  set(p, Cmd::RemountSetRw, tool("mount") + " -o remount defaults,rw /opt/set");
  set(p, Cmd::RemountSetRo, tool("mount") + " -v -n -o remount -r /opt/set");
  set(p, Cmd::RemountRootRw, tool("mount") + " -o remount defaults,rw /");
  set(p, Cmd::RemountRootRo, tool("mount") + " -o remount defaults,ro /");
  set(p, Cmd::RemountRootRwLan, tool("mount") + " -o remount defaults,rw /");
  set(p, Cmd::DeleteMarker, tool("rm") + " -f /opt/good >/dev/null 2>&1");
  set(p, Cmd::Reboot, tool("reboot"));
  set(p, Cmd::Screenshot, tool("fbgrab") + " /tmp/screen.png >/dev/null 2>&1 </dev/null");
  set(p, Cmd::SttyNoEcho, tool("stty") + " -echo");
  set(p, Cmd::SttySaneKey, tool("stty") + " sane");
  set(p, Cmd::SttySane, tool("stty") + " sane");
  set(p, Cmd::TputClear, tool("tput") + " clear");
  set(p, Cmd::ServiceShell, tool("sshshell"));
  set(p, Cmd::UpdateScript, tool("getpack.sh"));
  set(p, Cmd::UpdateScriptSvc, tool("getpack2.sh"));
  set(p, Cmd::MyTemp, tool("my_temp"));
  set(p, Cmd::MyQarn, tool("my_qarn"));
  set(p, Cmd::LsusbCount, tool("lsusb") + "|grep 0d8c:01af |wc -l");
  set(p, Cmd::LsusbList, tool("lsusb") + " | grep 0d8c");
  set(p, Cmd::NetworkRestart, tool("netrestart"));
  set(p, Cmd::HideCursor, "/bin/echo -e -n \"\\033[?25l\" > " + q(root + "/dev/tty0"));
  return p;
}

// Assigns in place: references handed out earlier by profile() or commandText() then show the new
// contents.
void setProfile(const SystemProfile& p) { gProfile = p; }
const SystemProfile& profile() { return gProfile; }
void setProfileCommand(Cmd c, const std::string& text) { set(gProfile, c, text); }

// With root /tmp/sb, /opt/set/setup.txt becomes /tmp/sb/opt/set/setup.txt. Relative and empty
// paths come back unchanged. The prefix is not detected, so applying this twice would add it
// twice.
std::string sysPath(const std::string& path) {
  if (gProfile.root.empty() || path.empty() || path[0] != '/') return path;
  return gProfile.root + path;
}

const std::string& commandText(Cmd c) { return gProfile.commands[static_cast<int>(c)]; }

namespace {
// Stays set after a stop, so later pauses also return at once until resetPauses clears it.
std::atomic<int> gPauseStop{0};
}

void endPauses() { gPauseStop.store(1); }
void resetPauses() { gPauseStop.store(0); }

void pauseMs(int64_t ms) {
  // The fraction is dropped: 25 ms at scale 0.1 gives 2 ms. A result of zero or less returns
  // without sleeping.
  auto scaled = static_cast<int64_t>(static_cast<double>(ms) * gProfile.pauseScale);
  // Slept in short steps, so that a stop request ends a start-up pause at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled);
  while (gPauseStop.load() == 0) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Each step is the smaller of the time left and 10 ms, so 25 ms takes about 10, 10 and 5, and
    // the flag is read again between steps.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
}
