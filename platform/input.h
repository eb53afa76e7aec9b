// Input event devices for the service keyboard: the exclusive grab. On the
// unit the keyboard is an evdev device; in a sandbox it is a FIFO carrying the
// same struct input_event records, which cannot be grabbed.
#pragma once

// Takes the device for this process alone. True when grabbed, or in a sandbox
// when the device is the FIFO (nothing else reads it there); err gets errno.
bool inputGrab(int fd, int* err);
