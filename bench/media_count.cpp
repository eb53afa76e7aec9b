// One remote-media operation run K times, for instruction counts on the
// unit's instruction set under qemu-user (bench/arm-count-media): a spectrum
// line (2048 or 4096), the FFT library or the plain radix-2 transform alone,
// Opus encode or decode of one 10 ms chunk.
//   media_count line2048|line4096|fftw2048|fftw4096|radix2048|radix4096|opusenc|opusdec K
#include <fftw3.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trx/spectrum_fft.h"
#include "trx/usb_spectrum.h"

// Builds one I/Q tone and one PCM chunk, then runs the branch named by the first argument: it sets
// up once and repeats its operation K times. Each result is added to sink, whose printing at the
// end keeps the work from being optimised away. Setup is part of a process's count, so the cost of
// one operation is the difference between two runs with different K, divided by the difference in
// K.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: media_count WHAT K\n");
    return 2;
  }
  const std::string what = argv[1];
  // Text that is not a number gives 0, which runs the setup alone.
  const int k = std::atoi(argv[2]);
  double sink = 0;
  std::vector<float> iq(8192);
  for (int i = 0; i < 4096; ++i) {
    iq[2 * i] = static_cast<float>(0.3 * std::cos(0.05 * i));
    iq[2 * i + 1] = static_cast<float>(0.3 * std::sin(0.05 * i));
  }
  // 480 frames of two channels, 10 ms at 48 kHz. A 600 Hz tone makes exactly 6 cycles in that, so
  // encoding the same chunk again and again joins without a jump.
  std::vector<int16_t> pcm(960);
  for (int i = 0; i < 480; ++i)
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 600 * i / 48000.0));
  if (what == "line2048" || what == "line4096") {
    SpectrumCalc* c = SpectrumCalcNew();
    uint8_t line[SPEC_MAX_LINE];
    // The length counts floats, not pairs: 4096 pairs are 8192.
    for (int r = 0; r < k; ++r) sink += SpectrumLine(c, iq.data(), 8192, what == "line2048" ? '0' : '1', line);
    SpectrumCalcFree(c);
  } else if (what == "fftw2048" || what == "fftw4096") {
    const int n = what == "fftw2048" ? 2048 : 4096;
    auto* in = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
    auto* out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
    fftw_plan p = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    // Filled after planning; FFTW_ESTIMATE leaves the arrays alone, but measuring planner flags
    // would overwrite them.
    for (int i = 0; i < n; ++i) in[i][0] = in[i][1] = std::sin(0.1 * i);
    for (int r = 0; r < k; ++r) {
      fftw_execute(p);
      sink += out[1][0];
    }
    fftw_destroy_plan(p);
    fftw_free(in);
    fftw_free(out);
  } else if (what == "radix2048" || what == "radix4096") {
    const int n = what == "radix2048" ? 2048 : 4096;
    std::vector<double> re(n), im(n), co(n / 2), si(n / 2);
    Radix2Twiddles(co.data(), si.data(), n);
    for (int r = 0; r < k; ++r) {
      // The transform works in place, so its input is rebuilt each pass and these sines are
      // counted too.
      for (int i = 0; i < n; ++i) re[i] = im[i] = std::sin(0.1 * i);
      Radix2Fft(re.data(), im.data(), n, co.data(), si.data());
      sink += re[1];
    }
  } else if (what == "opusenc" || what == "opusdec") {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    unsigned char pkt[1920];
    // The decoder needs a real packet; n is its length in bytes, while 480 is samples per channel.
    const int n = opus_encode(enc, pcm.data(), 480, pkt, sizeof pkt);
    std::vector<int16_t> out(960);
    for (int r = 0; r < k; ++r)
      sink += what == "opusenc" ? opus_encode(enc, pcm.data(), 480, pkt, sizeof pkt)
                                : opus_decode(dec, pkt, n, out.data(), 480, 0);
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
  } else {
    std::fprintf(stderr, "media_count: unknown %s\n", what.c_str());
    return 2;
  }
  std::printf("%g\n", sink);
  return 0;
}
