// The transceiver's USB I/Q reader: the thread ZEMRead finds and opens the
// KAV ZEM on USB, reads its calibration, starts its sample FIFO and keeps
// four bulk transfers in flight; cb_in scales the samples and, every
// `divideFactor` transfers while a client is connected, fftCalc turns them
// into one spectrum line for the remote client. Everything runs on the
// reader thread (cb_in inside its libusb event handling).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/usb_ids.h"

struct Works;
struct libusb_transfer;

constexpr int USB_TRANSFERS = 4;
constexpr int USB_TRANSFER_BYTES = 32768;
constexpr int USB_SAMPLES = USB_TRANSFER_BYTES / 4;  // floats per transfer, I and Q
constexpr int SPEC_MAX_N = 4096;
constexpr int SPEC_MAX_LINE = 1706;
// Time-out of every control request: libusb's 0 would wait for ever.
constexpr unsigned USB_CONTROL_TIMEOUT_MS = 1000;

void ZEMRead(Works* works);
void cb_in(libusb_transfer* transfer);
void fftCalc(const float* values, int count, Works* works);
void ExitZemread(Works* works);

// Consecutive failed transfers (above 10 the reader stops).
extern std::atomic<int> err_counter;

// ---- pieces of the reader, for tests and benchmarks ----

// Amplitude scale of a transfer: 10^((21.4 - globalOffset + L) / 20), L the
// low-pass offset when the transceiver's low-pass is on (lp >= 1).
double UsbRecalc(float globalOffset, float lpOffset, int lp);
// Converts count 32-bit little-endian samples to floats s * recalc / 2^31.
void UsbSamplesToFloat(const uint8_t* buf, int count, double recalc, float* out);
// The byte of one bin: 20 log10 of its magnitude (after dividing by N/2)
// truncated, floored at -192, plus 192; 242 from 50 dB up.
uint8_t SpectrumByte(double re, double im, int n);

// Work buffers of the spectrum line, sized for the larger FFT.
struct SpectrumCalc;
SpectrumCalc* SpectrumCalcNew();
void SpectrumCalcFree(SpectrumCalc* c);
// One line from the first N I/Q pairs of iq (count floats; missing pairs
// count as 0); N is 2048 when sizeChar is '0', else 4096. Returns the line
// length (854 or 1706 bytes).
int SpectrumLine(SpectrumCalc* c, const float* iq, int count, char sizeChar, uint8_t* line);
