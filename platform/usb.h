// The USB seam of the spectrum reader: exactly the libusb calls it makes, as
// one table. On the unit the table is libusb itself; in the sandbox it is a
// simulated transceiver (usb_sim.cpp) that answers the vendor requests and
// streams I/Q samples at the device's pace. Everything above uses libusb's
// own types and return codes and cannot tell the two apart.
#pragma once

#include <libusb-1.0/libusb.h>
#include <sys/types.h>

struct UsbApi {
  int (*init)(libusb_context** ctx);
  void (*exit)(libusb_context* ctx);
  int (*setDebug)(libusb_context* ctx, int level);
  ssize_t (*getDeviceList)(libusb_context* ctx, libusb_device*** list);
  void (*freeDeviceList)(libusb_device** list, int unrefDevices);
  int (*getDeviceDescriptor)(libusb_device* dev, libusb_device_descriptor* desc);
  int (*open)(libusb_device* dev, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  int (*kernelDriverActive)(libusb_device_handle* handle, int iface);
  int (*detachKernelDriver)(libusb_device_handle* handle, int iface);
  int (*claimInterface)(libusb_device_handle* handle, int iface);
  int (*releaseInterface)(libusb_device_handle* handle, int iface);
  int (*controlTransfer)(libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                         uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs);
  libusb_transfer* (*allocTransfer)(int isoPackets);
  void (*freeTransfer)(libusb_transfer* transfer);
  int (*submitTransfer)(libusb_transfer* transfer);
  int (*cancelTransfer)(libusb_transfer* transfer);
  int (*handleEventsTimeoutCompleted)(libusb_context* ctx, struct timeval* tv, int* completed);
};

// The table of the installed profile: libusb on the unit, the simulated
// device in the sandbox.
const UsbApi& usbApi();
const UsbApi& usbLibusbApi();
const UsbApi& usbSandboxApi();

// Where the sandbox's simulated transceiver is described; without the file
// no device is attached. Lines: "product zem|r1|r2", "tone HZ DBFS",
// "noise DBFS", "fail N" (the first N transfers fail), "serial TEXT".
constexpr const char SANDBOX_USB_DEVICE[] = "/run/kavusb.conf";
// What the simulated transceiver sees of its host: the device open, its
// interface claimed, transfers submitted and not yet completed.
struct UsbSandboxState {
  bool opened = false;
  bool claimed = false;
  int pending = 0;
};
UsbSandboxState usbSandboxState();

// Complex sample rate of the simulated transceiver's I/Q stream.
constexpr int SANDBOX_USB_RATE = 384000;
