// Remote media hot paths, each against the period it must keep up with:
// one spectrum line (N 2048 and 4096) against the USB transfer period
// (4096 I/Q pairs at 384 kHz, 10.67 ms), the FFT library against a plain
// radix-2 transform, Opus encode and decode of one 10 ms chunk, and a
// captured chunk from the send call to its bytes at the client. The
// counter "of_period" is the time per iteration over that period.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "remote/websocket.h"
#include "state/queue.h"
#include "state/works.h"
#include "trx/spectrum_fft.h"
#include "trx/usb_spectrum.h"

namespace {
constexpr double kTransferPeriodS = 4096.0 / 384000.0;
constexpr double kChunkPeriodS = 0.010;

std::vector<float> iqTones(int pairs) {
  std::vector<float> v(static_cast<size_t>(pairs) * 2);
  for (int i = 0; i < pairs; ++i) {
    v[2 * i] = static_cast<float>(0.3 * std::cos(0.05 * i) + 1e-4 * std::sin(1.7 * i));
    v[2 * i + 1] = static_cast<float>(0.3 * std::sin(0.05 * i));
  }
  return v;
}

// Wall time per iteration over the period, from the loop's own clock.
struct Share {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  void set(benchmark::State& st, double periodS) const {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (st.iterations() > 0) st.counters["of_period"] = s / static_cast<double>(st.iterations()) / periodS;
  }
};

void BM_SpectrumLine(benchmark::State& st) {
  SpectrumCalc* c = SpectrumCalcNew();
  const std::vector<float> iq = iqTones(4096);
  uint8_t line[SPEC_MAX_LINE];
  const char size = st.range(0) == 2048 ? '0' : '1';
  const Share share;
  for (auto _ : st) benchmark::DoNotOptimize(SpectrumLine(c, iq.data(), static_cast<int>(iq.size()), size, line));
  share.set(st, kTransferPeriodS);
  SpectrumCalcFree(c);
}
BENCHMARK(BM_SpectrumLine)->Arg(2048)->Arg(4096);

void BM_FftLibrary(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  auto* in = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
  auto* out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
  fftw_plan p = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
  for (int i = 0; i < n; ++i) in[i][0] = in[i][1] = std::sin(0.1 * i);
  const Share share;
  for (auto _ : st) {
    fftw_execute(p);
    benchmark::DoNotOptimize(out[1][0]);
  }
  share.set(st, kTransferPeriodS);
  fftw_destroy_plan(p);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_FftLibrary)->Arg(2048)->Arg(4096);

void BM_FftRadix2(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  std::vector<double> re(n), im(n), co(n / 2), si(n / 2), src(n);
  Radix2Twiddles(co.data(), si.data(), n);
  for (int i = 0; i < n; ++i) src[i] = std::sin(0.1 * i);
  const Share share;
  for (auto _ : st) {
    // In place: the input is copied in each time (a few per cent of the transform).
    std::copy(src.begin(), src.end(), re.begin());
    std::copy(src.begin(), src.end(), im.begin());
    Radix2Fft(re.data(), im.data(), n, co.data(), si.data());
    benchmark::DoNotOptimize(re[1]);
  }
  share.set(st, kTransferPeriodS);
}
BENCHMARK(BM_FftRadix2)->Arg(2048)->Arg(4096);

std::vector<int16_t> voiceChunk() {
  std::vector<int16_t> pcm(960);
  for (int i = 0; i < 480; ++i)
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 600 * i / 48000.0));
  return pcm;
}

void BM_OpusEncodeChunk(benchmark::State& st) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  const std::vector<int16_t> pcm = voiceChunk();
  unsigned char pkt[1920];
  const Share share;
  for (auto _ : st) benchmark::DoNotOptimize(opus_encode(enc, pcm.data(), 480, pkt, sizeof pkt));
  share.set(st, kChunkPeriodS);
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_OpusEncodeChunk);

void BM_OpusDecodeChunk(benchmark::State& st) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  const std::vector<int16_t> pcm = voiceChunk();
  unsigned char pkt[1920];
  const int n = opus_encode(enc, pcm.data(), 480, pkt, sizeof pkt);
  std::vector<int16_t> out(960);
  const Share share;
  for (auto _ : st) benchmark::DoNotOptimize(opus_decode(dec, pkt, n, out.data(), 480, 0));
  share.set(st, kChunkPeriodS);
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_OpusDecodeChunk);

// Capture to socket: one chunk through sendWebSockAudioFrame (Opus or raw)
// until the client has read the whole frame.
void BM_CaptureToSocket(benchmark::State& st) {
  Works w;
  Pexasetup setup;
  std::mutex serMut, wsMutex;
  w.setup = &setup;
  w.serMut = &serMut;
  w.wsMutex = &wsMutex;
  InitGlobalVar(&w);
  w.chunkSamples = 480;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  w.opusEncoder = enc;
  w.audioBitrate = st.range(0) ? 64000 : 0;
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  w.wsFD = sv[0];
  w.remoteConnected = 1;
  const std::vector<int16_t> pcm = voiceChunk();
  std::vector<uint8_t> buf(4096);
  const Share share;
  for (auto _ : st) {
    sendWebSockAudioFrame(&w, pcm.data());
    size_t want = 4, got = 0;
    while (got < want) {
      ssize_t r = recv(sv[1], buf.data() + got, want - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
      if (got == 4) want = 4 + ((buf[2] << 8) | buf[3]);
    }
  }
  share.set(st, kChunkPeriodS);
  close(sv[0]);
  close(sv[1]);
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_CaptureToSocket)->Arg(1)->Arg(0)->ArgName("opus");
}  // namespace

BENCHMARK_MAIN();
