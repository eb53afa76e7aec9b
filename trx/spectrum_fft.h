// Window and transforms behind the USB reader's spectrum line.
#pragma once

// 4-term Blackman-Harris over n points, w[0] = 0.
void BlackmanHarris(double* w, int n);
// A plain iterative radix-2 forward FFT in place (n a power of 2), with the
// twiddles e^(-2 pi i k / n), k < n/2, from Radix2Twiddles. The spectrum line
// uses FFTW; this one stays as the yardstick of the benchmark.
void Radix2Twiddles(double* co, double* si, int n);
void Radix2Fft(double* re, double* im, int n, const double* co, const double* si);
