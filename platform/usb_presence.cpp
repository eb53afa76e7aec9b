// USB presence check: libusb enumeration on the unit, the published device list
// in the sandbox. Called from the menu thread before remote use starts.
#include "platform/usb_presence.h"

#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {
int sandboxPresent(uint16_t vendor, uint16_t product) {
  FILE* f = std::fopen(sysPath(SANDBOX_USB_LIST).c_str(), "r");
  if (!f) return 0;  // no simulated device attached
  char line[256];
  char want[16];
  std::snprintf(want, sizeof want, "ID %04x:%04x", vendor, product);
  int found = 0;
  while (!found && std::fgets(line, sizeof line, f))
    if (std::strstr(line, want)) found = 1;
  std::fclose(f);
  return found;
}
}  // namespace

int usbDevicePresent(uint16_t vendor, uint16_t product) {
  if (profile().sandbox) return sandboxPresent(vendor, product);
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return -1;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) {
    libusb_exit(ctx);
    return -1;
  }
  int found = 0;
  for (ssize_t i = 0; i < n && !found; i++) {
    libusb_device_descriptor d{};
    // A descriptor that cannot be read counts as not this device.
    if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendor && d.idProduct == product) found = 1;
  }
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return found;
}
