// Framebuffer device: the unit's /dev/fb0 with its screen-information ioctls,
// or in a sandbox the regular file DIR/dev/fb0 with the profile's geometry.
// Used once, by the start-up thread.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/platform.h"

FbStep fbDeviceOpen(FbDevice* dev) {
  const SystemProfile& p = profile();
  dev->fd = open(sysPath("/dev/fb0").c_str(), O_RDWR);
  if (dev->fd < 0) return FbStep::Open;
  if (p.sandbox) {
    dev->xres = p.fbWidth;
    dev->yres = p.fbHeight;
    dev->bitsPerPixel = p.fbBitsPerPixel;
    // The file must be large enough to map the whole screen.
    off_t need = static_cast<off_t>(p.fbWidth) * p.fbHeight * p.fbBitsPerPixel / 8;
    off_t have = lseek(dev->fd, 0, SEEK_END);
    if (have < need && ftruncate(dev->fd, need) != 0) {
      close(dev->fd);
      dev->fd = -1;
      return FbStep::Open;
    }
    return FbStep::Ok;
  }
  fb_var_screeninfo vinfo{};
  if (ioctl(dev->fd, FBIOGET_VSCREENINFO, &vinfo) != 0) return FbStep::GetInfo;
  vinfo.xoffset = 0;
  vinfo.yoffset = 0;
  if (ioctl(dev->fd, FBIOPUT_VSCREENINFO, &vinfo) != 0) return FbStep::PutInfo;
  dev->xres = static_cast<int>(vinfo.xres);
  dev->yres = static_cast<int>(vinfo.yres);
  dev->bitsPerPixel = static_cast<int>(vinfo.bits_per_pixel);
  return FbStep::Ok;
}

uint8_t* fbDeviceMap(FbDevice* dev, size_t size) {
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, dev->fd, 0);
  if (m == MAP_FAILED) return nullptr;
  return static_cast<uint8_t*>(m);
}

void fbDeviceClose(FbDevice* dev) {
  if (dev->fd >= 0) close(dev->fd);
  dev->fd = -1;
}
