// The unit's USB table: libusb-1.0 itself.
#include "platform/usb.h"

#include "platform/platform.h"

namespace {
// Binds the table of USB calls to libusb's own functions and hands out either it or the simulated
// one, by the profile's sandbox flag; the log level needs a wrapper because libusb_set_option is
// variadic and does not fit the table's pointer type.
int setDebug(libusb_context* ctx, int level) { return libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, level); }

// Filled by position, so the order must match UsbApi's fields: neighbours with the same signature,
// such as claim and release or submit and cancel, would swap without a compile error.
const UsbApi kLibusb = {
    libusb_init,
    libusb_exit,
    setDebug,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_get_device_descriptor,
    libusb_open,
    libusb_close,
    libusb_kernel_driver_active,
    libusb_detach_kernel_driver,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_control_transfer,
    libusb_alloc_transfer,
    libusb_free_transfer,
    libusb_submit_transfer,
    libusb_cancel_transfer,
    libusb_handle_events_timeout_completed,
};
}  // namespace

const UsbApi& usbLibusbApi() { return kLibusb; }
// The flag is read on every call, so the choice is not cached here.
const UsbApi& usbApi() { return profile().sandbox ? usbSandboxApi() : kLibusb; }
