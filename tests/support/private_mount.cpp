/*
 * Mounts a tmpfs over the sandbox's /opt/set and proves that the remount command really makes it
 * read-only. Each failed step records its reason and leaves ok_ false.
 */
#include "private_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

PrivateSetMount::PrivateSetMount(const std::string& root) : dir_(root + "/opt/set") {
  if (geteuid() != 0) {
    why_ = "needs root for a private mount namespace";
    return;
  }
  // The namespace belongs to this thread and to what it starts afterwards.
  if (unshare(CLONE_NEWNS) != 0) {
    why_ = std::string("unshare: ") + strerror(errno);
    return;
  }
  // Propagation is cut first; on a shared root the tmpfs would otherwise appear in the parent
  // namespace too.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("zemset", dir_.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
    why_ = std::string("mount: ") + strerror(errno);
    return;
  }
  if (runCmd(Cmd::RemountSetRo) != 0 || writable()) {
    umount2(dir_.c_str(), MNT_DETACH);
    why_ = "the sandbox's read-only remount does not take";
    return;
  }
  ok_ = true;
}

PrivateSetMount::~PrivateSetMount() {
  // After a failure there is nothing left to detach: the constructor has already undone its own
  // mount.
  if (ok_) umount2(dir_.c_str(), MNT_DETACH);
}

bool PrivateSetMount::writable() const {
  const std::string probe = dir_ + "/.probe";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}
