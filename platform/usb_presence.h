// Is a USB device of a given vendor and product attached? The unit asks
// libusb; the sandbox reads the device list that its simulated peers publish
// in DIR/run/lsusb.txt (the same lines the sandbox's lsusb prints).
#pragma once

#include <cstdint>

// 1 when a device with these identifiers is listed, 0 when none is, -1 when
// the bus cannot be listed.
int usbDevicePresent(uint16_t vendor, uint16_t product);

// Where the sandbox's simulated USB devices are listed, one lsusb line each.
constexpr const char SANDBOX_USB_LIST[] = "/run/lsusb.txt";
