// The service keyboard's grab: EVIOCGRAB on the unit; the sandbox's FIFO
// keyboard refuses the ioctl, which is accepted there only.
#include "platform/input.h"

#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/platform.h"

bool inputGrab(int fd, int* err) {
  *err = 0;
  if (ioctl(fd, EVIOCGRAB, 1) == 0) return true;
  *err = errno;
  struct stat st {};
  return profile().sandbox && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}
