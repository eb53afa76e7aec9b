// The spectrum line of the USB reader: Blackman-Harris window, forward
// complex FFT (FFTW, planned once per size), dB bytes, centring and
// decimation. Also the plain radix-2 transform it was measured against.
// Reader thread only (FFTW's planner is not thread-safe).
#include "trx/spectrum_fft.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>

#include "trx/usb_spectrum.h"

struct SpectrumCalc {
  char sizeChar = 0;  // of the window in use; 0 before the first line
  int n = 0;
  fftw_complex* in = nullptr;
  fftw_complex* out = nullptr;
  fftw_plan plan2048 = nullptr;
  fftw_plan plan4096 = nullptr;
  double window[SPEC_MAX_N] = {};
  uint8_t bins[SPEC_MAX_N] = {};
};

SpectrumCalc* SpectrumCalcNew() {
  auto* c = new (std::nothrow) SpectrumCalc();
  if (!c) return nullptr;
  c->in = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * SPEC_MAX_N));
  c->out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * SPEC_MAX_N));
  if (c->in && c->out) {
    c->plan2048 = fftw_plan_dft_1d(2048, c->in, c->out, FFTW_FORWARD, FFTW_ESTIMATE);
    c->plan4096 = fftw_plan_dft_1d(4096, c->in, c->out, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  if (!c->plan2048 || !c->plan4096) {
    SpectrumCalcFree(c);
    return nullptr;
  }
  return c;
}

void SpectrumCalcFree(SpectrumCalc* c) {
  if (!c) return;
  if (c->plan2048) fftw_destroy_plan(c->plan2048);
  if (c->plan4096) fftw_destroy_plan(c->plan4096);
  fftw_free(c->in);
  fftw_free(c->out);
  delete c;
}

void BlackmanHarris(double* w, int n) {
  w[0] = 0;
  const double k = 2 * M_PI / (n - 1);
  for (int i = 1; i < n; ++i)
    w[i] = 0.35875 - 0.48829 * std::cos(k * i) + 0.14128 * std::cos(2 * k * i) - 0.01168 * std::cos(3 * k * i);
}

uint8_t SpectrumByte(double re, double im, int n) {
  re /= n / 2;
  im /= n / 2;
  const double db = 20 * std::log10(std::sqrt(re * re + im * im));
  // Clamped while still a double: log10(0) is -inf, a damaged sample NaN.
  if (!(db > -192)) return 0;
  if (db >= 50) return 242;
  return static_cast<uint8_t>(static_cast<int>(db) + 192);
}

int SpectrumLine(SpectrumCalc* c, const float* iq, int count, char sizeChar, uint8_t* line) {
  const int n = sizeChar == '0' ? 2048 : 4096;
  if (sizeChar != c->sizeChar) {
    c->sizeChar = sizeChar;
    c->n = n;
    BlackmanHarris(c->window, n);
  }
  for (int i = 0; i < n; ++i) {
    const float I = 2 * i < count ? iq[2 * i] : 0.0f;
    const float Q = 2 * i + 1 < count ? iq[2 * i + 1] : 0.0f;
    c->in[i][0] = I * c->window[i];
    c->in[i][1] = Q * c->window[i];
  }
  fftw_execute(n == 2048 ? c->plan2048 : c->plan4096);
  // Negative frequencies first: bin j goes to (j + N/2) mod N.
  for (int j = 0; j < n; ++j) c->bins[(j + n / 2) % n] = SpectrumByte(c->out[j][0], c->out[j][1], n);
  const int start = n == 2048 ? 170 : 341;
  const int len = n == 2048 ? 854 : 1706;
  for (int k = 0; k < len; ++k) line[k] = c->bins[start + 2 * k];
  return len;
}

void Radix2Twiddles(double* co, double* si, int n) {
  for (int k = 0; k < n / 2; ++k) {
    co[k] = std::cos(2 * M_PI * k / n);
    si[k] = -std::sin(2 * M_PI * k / n);
  }
}

void Radix2Fft(double* re, double* im, int n, const double* co, const double* si) {
  // Bit-reversed reordering, then iterative butterflies: natural-order result.
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int len = 2; len <= n; len <<= 1) {
    const int step = n / len;
    for (int i = 0; i < n; i += len) {
      for (int k = 0; k < len / 2; ++k) {
        const double wr = co[k * step], wi = si[k * step];
        const int a = i + k, b = i + k + len / 2;
        const double xr = re[b] * wr - im[b] * wi;
        const double xi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
      }
    }
  }
}
