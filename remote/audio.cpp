// Remote audio over ALSA and Opus. th_leggi captures chunks and sends them
// (sendWebSockAudioFrame encodes); th_scrivi feeds the playback device from
// the playback ring, which the server thread fills with the client's chunks.
// Both devices are driven from their own threads (snd_pcm_wait), never from
// a signal handler: the send path takes wsMutex, which a signal landing on a
// thread that holds it would deadlock.
#include "remote/audio.h"

#include <alsa/asoundlib.h>
#include <opus/opus.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "platform/platform.h"
#include "remote/websocket.h"
#include "state/alarms.h"
#include "state/hooks.h"
#include "state/works.h"

std::atomic<int> status_th_leggi{0};
std::atomic<int> status_th_scrivi{0};
std::atomic<int> playStartDelayMs{3000};

namespace {
// How often the USB sound device is looked for: a shell pipeline, too slow
// to run at the threads' own polling rates.
constexpr int kVerifyEveryMs = 2000;
// The client's audio was dropped for the transceiver's audio flag (logged once).
std::atomic<bool> gMutedNoted{false};

bool alive(Works* w, const std::atomic<char>& flag) { return w->running.load() != 0 && flag.load() == '1'; }

// Sleeps ms milliseconds in short steps, ending early when cond turns false.
template <class F>
void sleepWhile(int ms, F cond) {
  const int64_t until = monoMs() + ms;
  while (cond() && monoMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(10, ms)));
}

// The transceiver's audio flag from the ext-IO parameter record. A record
// without the field (no ext-IO decoding built in) never mutes.
template <class P>
int audioFlagOf(const P& p) {
  if constexpr (requires { p.p10bit0; })
    return p.p10bit0;
  else
    return 1;
}

int transceiverAudioFlag(Works* w) {
  if (!w->serMut || !w->serParams) return 1;
  std::lock_guard<std::mutex> l(*w->serMut);
  return audioFlagOf(*w->serParams);
}

int ringPeriods(Works* w) { return PLAY_RING_CHUNKS * w->chunkSamples.load() / periodsize; }

void closePcm(std::atomic<void*>& handle) {
  if (void* h = handle.exchange(nullptr)) snd_pcm_close(static_cast<snd_pcm_t*>(h));
}

// Opens name for stream, up to 100 attempts 100 ms apart while flag stays on.
int openPcm(Works* w, const std::atomic<char>& flag, snd_pcm_t** h, const std::string& name, snd_pcm_stream_t stream,
            int* attempts) {
  int err = -ENODEV;
  for (*attempts = 1; *attempts <= 100; ++*attempts) {
    err = snd_pcm_open(h, name.c_str(), stream, SND_PCM_NONBLOCK);
    if (err >= 0) return 0;
    if (!alive(w, flag)) break;
    sleepWhile(100, [&] { return alive(w, flag); });
  }
  if (*attempts > 100) *attempts = 100;
  return err;
}

// ---- capture ----

// One failed step of the capture set-up: logged, then the thread's exit.
void captureFail(Works* w, const char* fmt, int err) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, snd_strerror(err));
  logErr("%s", text);
  diag("%s\n", text);
  ExitAUDIOread(w);
}

bool setupCapture(Works* w, snd_pcm_t* h) {
  snd_pcm_hw_params_t* hw = nullptr;
  int err = snd_pcm_hw_params_malloc(&hw);
  if (err < 0) return captureFail(w, "cannot allocate capture hardware parameter structure (%s)", err), false;
  logInfo("capture hw_params allocated");
  struct Free {
    snd_pcm_hw_params_t* p;
    ~Free() { snd_pcm_hw_params_free(p); }
  } freeHw{hw};
  if ((err = snd_pcm_hw_params_any(h, hw)) < 0)
    return captureFail(w, "cannot initialize capture hardware parameter structure (%s)", err), false;
  logInfo("capture hw_params initialized");
  if ((err = snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return captureFail(w, "cannot set capture access type (%s)", err), false;
  logInfo("capture hw_params access SND_PCM_ACCESS_RW_INTERLEAVED set");
  if ((err = snd_pcm_hw_params_set_format(h, hw, static_cast<snd_pcm_format_t>(w->audioFormat.load()))) < 0)
    return captureFail(w, "cannot set capture sample format (%s)", err), false;
  logInfo("capture hw_params SND_PCM_FORMAT_S16_LE format set");
  unsigned rate = static_cast<unsigned>(w->sampleRate.load());
  if ((err = snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr)) < 0)
    return captureFail(w, "cannot set capture sample rate (%s)", err), false;
  logInfo("capture hw_params rate set to %d", static_cast<int>(rate));
  const int ch = w->captureChannels.load();
  if ((err = snd_pcm_hw_params_set_channels(h, hw, static_cast<unsigned>(ch))) < 0)
    return captureFail(w, "cannot set capture channel count (%s)", err), false;
  logInfo("capture hw_params number of channels set to %d", ch);
  if ((err = snd_pcm_hw_params(h, hw)) < 0) return captureFail(w, "cannot set capture parameters (%s)", err), false;
  logInfo("capture hw_params set");
  logInfo("capture hw_params freed");
  if ((err = snd_pcm_prepare(h)) < 0)
    return captureFail(w, "cannot prepare capture audio interface for use (%s)", err), false;
  logInfo("capture audio interface prepared");
  return true;
}

// Reads every whole chunk the device holds and sends it; a few at most per
// call, so that a device that never runs dry cannot hold the thread.
void MyCallback(Works* w, snd_pcm_t* h, int16_t* buf) {
  const int chunk = w->chunkSamples.load();
  for (int k = 0; k < 8; ++k) {
    snd_pcm_sframes_t avail = snd_pcm_avail_update(h);
    if (avail < 0) {
      // An overrun: the device stopped; start it again.
      if (snd_pcm_recover(h, static_cast<int>(avail), 1) >= 0) snd_pcm_start(h);
      return;
    }
    if (avail < chunk) return;
    snd_pcm_sframes_t n = snd_pcm_readi(h, buf, static_cast<snd_pcm_uframes_t>(chunk));
    if (n < 0) {
      if (snd_pcm_recover(h, static_cast<int>(n), 1) >= 0) snd_pcm_start(h);
      return;
    }
    if (n < chunk) return;
    if (w->captureChannels.load() == 1) DuplicateMono(buf, chunk);
    sendWebSockAudioFrame(w, buf);
  }
}

// ---- playback ----

void playbackFail(Works* w, const char* fmt, int err) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, snd_strerror(err));
  logErr("%s", text);
  diag("%s\n", text);
  ExitAUDIOwrite(w);
}

bool setupPlayback(Works* w, snd_pcm_t* h) {
  snd_pcm_hw_params_t* hw = nullptr;
  int err = snd_pcm_hw_params_malloc(&hw);
  if (err < 0) return playbackFail(w, "cannot allocate playback hardware parameter structure (%s)", err), false;
  logInfo("playback hw_params allocated");
  struct FreeHw {
    snd_pcm_hw_params_t* p;
    ~FreeHw() { snd_pcm_hw_params_free(p); }
  } freeHw{hw};
  if ((err = snd_pcm_hw_params_any(h, hw)) < 0)
    return playbackFail(w, "cannot initialize playback hardware parameter structure (%s)", err), false;
  logInfo("playback hw_params initialized");
  if ((err = snd_pcm_hw_params_set_rate_resample(h, hw, 1)) < 0)
    return playbackFail(w, "cannot set playback resample to yes (%s)", err), false;
  if ((err = snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return playbackFail(w, "cannot set playback access type (%s)", err), false;
  logInfo("playback hw_params access SND_PCM_ACCESS_RW_INTERLEAVED set");
  if ((err = snd_pcm_hw_params_set_format(h, hw, static_cast<snd_pcm_format_t>(w->audioFormat.load()))) < 0)
    return playbackFail(w, "cannot set playback sample format (%s)", err), false;
  logInfo("playback hw_params SND_PCM_FORMAT_S16_LE format set");
  unsigned rate = static_cast<unsigned>(w->sampleRate.load());
  if ((err = snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr)) < 0)
    return playbackFail(w, "cannot set playback sample rate (%s)", err), false;
  logInfo("playback hw_params rate set to %d", static_cast<int>(rate));
  if ((err = snd_pcm_hw_params_set_channels(h, hw, 2)) < 0)
    return playbackFail(w, "Cannot set playback channel count (%s)", err), false;
  logInfo("playback hw_params number of channels set to %d", 2);
  const int buffers = w->audioBuffers.load();
  unsigned periods = static_cast<unsigned>(buffers);
  if ((err = snd_pcm_hw_params_set_periods_near(h, hw, &periods, nullptr)) < 0) {
    char fmt[64];
    std::snprintf(fmt, sizeof fmt, "Cannot set periods %d (%%s)", buffers);
    return playbackFail(w, fmt, err), false;
  }
  // In frames: audioBuffers periods (20 ms at the default). Every frame the
  // device holds is taken from the ring early and is lost to the pre-buffer's
  // tolerance of a late client.
  snd_pcm_uframes_t bufferSize = static_cast<snd_pcm_uframes_t>(buffers) * periodsize;
  if ((err = snd_pcm_hw_params_set_buffer_size_near(h, hw, &bufferSize)) < 0) {
    char fmt[64];
    std::snprintf(fmt, sizeof fmt, "Cannot set buffersize %d (%%s)", buffers * periodsize);
    return playbackFail(w, fmt, err), false;
  }
  if ((err = snd_pcm_hw_params(h, hw)) < 0) return playbackFail(w, "cannot set playback parameters (%s)", err), false;
  logInfo("playback hw_params set");

  snd_pcm_sw_params_t* sw = nullptr;
  if ((err = snd_pcm_sw_params_malloc(&sw)) < 0)
    return playbackFail(w, "th_scrivi cannot allocate playback software parameter structure (%s)", err), false;
  struct FreeSw {
    snd_pcm_sw_params_t* p;
    ~FreeSw() { snd_pcm_sw_params_free(p); }
  } freeSw{sw};
  snd_pcm_sw_params_current(h, sw);
  if (snd_pcm_sw_params_set_start_threshold(h, sw, static_cast<snd_pcm_uframes_t>(buffers - 1) * periodsize) < 0) {
    logErr("th_scrivi start threshold not successful");
    ExitAUDIOwrite(w);
    return false;
  }
  if (snd_pcm_sw_params_set_avail_min(h, sw, 4 * periodsize) < 0) {
    logErr("th_scrivi avail min not successful");
    ExitAUDIOwrite(w);
    return false;
  }
  if ((err = snd_pcm_sw_params(h, sw)) < 0)
    return playbackFail(w, "th_scrivi cannot set playback parameters (%s)", err), false;
  return true;
}

// Writes one period; an underrun prepares the device and writes it again.
// False on a short write of another kind.
bool writePeriod(snd_pcm_t* h, const int16_t* period) {
  snd_pcm_sframes_t n = snd_pcm_writei(h, period, periodsize);
  if (n == -EPIPE) {
    snd_pcm_prepare(h);
    n = snd_pcm_writei(h, period, periodsize);
  }
  return n == periodsize;
}

// The device wants data: one period per free period, from the ring.
void MyRecCallback(Works* w, snd_pcm_t* h) {
  int16_t period[periodsize * 2];
  snd_pcm_sframes_t avail = snd_pcm_avail_update(h);
  if (avail < 0) {
    logErr("prepare to output audio interface failed %d (%d - %s)", w->ringRead.load(), static_cast<int>(avail),
           snd_strerror(static_cast<int>(avail)));
    snd_pcm_prepare(h);
    PlaybackTakePeriod(w, period);
    writePeriod(h, period);
    return;
  }
  // Never more than one buffer's worth per call.
  for (snd_pcm_sframes_t left = avail; left >= periodsize; left -= periodsize) {
    PlaybackTakePeriod(w, period);
    if (!writePeriod(h, period)) return;
  }
}

// Waits, polling every stepMs, while cond holds; checks the USB sound device
// every 2 s. False when the device is gone.
template <class F>
bool waitChecking(Works* w, int stepMs, int64_t* nextVerify, F cond) {
  while (cond()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    if (monoMs() >= *nextVerify) {
      *nextVerify = monoMs() + kVerifyEveryMs;
      if (upHooks.VerifyAudioZEM(w) <= 0) return false;
    }
  }
  return true;
}
}  // namespace

void DuplicateMono(int16_t* buf, int frames) {
  // From the end, so that no sample is overwritten before it was moved.
  for (int i = frames - 1; i >= 0; --i) {
    const int16_t v = buf[i];
    buf[2 * i] = v;
    buf[2 * i + 1] = v;
  }
}

bool PlaybackRingAlloc(Works* w) {
  const int frames = PLAY_RING_CHUNKS * w->chunkSamples.load();
  std::lock_guard<std::mutex> l(w->playRingMutex);
  if (w->playRing && w->playRingFrames == frames) {
    std::memset(w->playRing, 0, static_cast<size_t>(frames) * 4);
    return true;
  }
  std::free(w->playRing);
  w->playRing = static_cast<int16_t*>(std::calloc(static_cast<size_t>(frames), 4));
  w->playRingFrames = w->playRing ? frames : 0;
  return w->playRing != nullptr;
}

void PlaybackRingFree(Works* w) {
  std::lock_guard<std::mutex> l(w->playRingMutex);
  std::free(w->playRing);
  w->playRing = nullptr;
  w->playRingFrames = 0;
}

void PlaybackTakePeriod(Works* w, int16_t* out) {
  std::lock_guard<std::mutex> l(w->playRingMutex);
  const int r = w->ringRead.load();
  const int chunk = w->chunkSamples.load();
  const int periods = ringPeriods(w);
  bool play = w->playStarted.load() != 0 && w->playRing && chunk > 0 && periods > 0 &&
              (r + 1) * periodsize <= w->playRingFrames;
  if (play && r * periodsize / chunk == w->ringWrite.load()) {
    // The device has caught up with the client: the slot ahead holds what was
    // played a ring ago. Silence, and a fresh pre-buffer for the next chunks.
    w->ringFill = -w->bufferingChunks.load();
    w->ringWrite = 0;
    w->playStarted = 0;
    play = false;
  }
  if (play)
    std::memcpy(out, w->playRing + static_cast<size_t>(r) * periodsize * 2, periodsize * 4);
  else
    std::memset(out, 0, periodsize * 4);
  w->ringRead = play ? (r + 1) % periods : 0;
}

void PlayWebSockAudio(Works* w, const uint8_t* data, uint32_t n) {
  if (w->setup->enableWrite.load() != '1' || w->playReady.load() != 1) return;
  if (transceiverAudioFlag(w) <= 0) {
    // Nothing to hear yet, and no sign of it on the wire: say why, once.
    if (!gMutedNoted.exchange(true))
      logInfo("remote audio not played: the transceiver reports its audio off (ext-IO parameter frames)");
    return;
  }
  const int chunk = w->chunkSamples.load();
  const bool opus = w->audioBitrate.load() > 0 && w->opusDecoder;
  // The length comes from the client: a raw chunk must fit its slot.
  if (n == 0 || chunk <= 0 || (!opus && (n > static_cast<uint32_t>(chunk) * 4 || n % 4 != 0))) {
    logErr("audio chunk of %u bytes dropped", n);
    return;
  }
  std::lock_guard<std::mutex> l(w->playRingMutex);
  const int slotIdx = w->ringWrite.load();
  if (!w->playRing || w->playReady.load() != 1 || (slotIdx + 1) * chunk > w->playRingFrames) return;
  int16_t* slot = w->playRing + static_cast<size_t>(slotIdx) * chunk * 2;
  int frames = 0;
  if (opus) {
    frames = opus_decode(static_cast<OpusDecoder*>(w->opusDecoder), data, static_cast<opus_int32>(n), slot, chunk, 0);
    if (frames < 0) frames = 0;  // a damaged packet plays as one chunk of silence
  } else {
    std::memcpy(slot, data, n);
    frames = static_cast<int>(n / 4);
  }
  // A short chunk must not replay what the slot held 200 chunks ago.
  if (frames < chunk) std::memset(slot + static_cast<size_t>(frames) * 2, 0, static_cast<size_t>(chunk - frames) * 4);
  if (w->ringFill.load() < 0) {
    w->ringRead = 0;
    w->ringFill.fetch_add(1);
  } else {
    w->playStarted = 1;
  }
  w->ringWrite = (slotIdx + 1) % PLAY_RING_CHUNKS;
}

void PlaybackNewConnection(Works* w) {
  w->playStarted = 0;
  gMutedNoted = false;
}

void PlaybackRingReset(Works* w) {
  std::lock_guard<std::mutex> l(w->playRingMutex);
  w->ringFill = -w->bufferingChunks.load();
  w->ringWrite = 0;
  w->ringRead = 0;
  // Whatever played before, the device plays silence until the pre-buffer
  // is full again; left set, it would read the ring from its start on.
  w->playStarted = 0;
}

void ExitAUDIOread(Works* w) {
  diag("th_leggi ERR\n");
  AddErrore(w, ALARM_AUDIO_READ);
  closePcm(w->captureHandle);
  w->remoteError = 1;
  w->setup->enableRead = '0';
}

void ExitAUDIOwrite(Works* w) {
  diag("th_scrivi ERR\n");
  AddErrore(w, ALARM_AUDIO_WRITE);
  w->playReady = 0;
  closePcm(w->playHandle);
  w->remoteError = 1;
  w->setup->enableWrite = '0';
  PlaybackRingFree(w);
}

void th_leggi(Works* w) {
  Pexasetup* s = w->setup;
  const std::string dev = setupText(s->audioIn);
  w->captureChannels = std::atoi(setupText(s->inChannels).c_str()) == 1 ? 1 : 2;

  snd_pcm_t* h = nullptr;
  int attempts = 0;
  int err = openPcm(w, s->enableRead, &h, dev, SND_PCM_STREAM_CAPTURE, &attempts);
  if (err < 0) {
    if (!alive(w, s->enableRead)) return;
    logErr("cannot open capture audio device '%s' (%s) after %d/10\"", dev.c_str(), snd_strerror(err), attempts);
    diag("cannot open capture audio device '%s' (%s)\n", dev.c_str(), snd_strerror(err));
    ExitAUDIOread(w);
    return;
  }
  w->captureHandle = h;
  logInfo("capture audio interface %s opened", dev.c_str());
  status_th_leggi = 1;
  if (!setupCapture(w, h)) return;

  const int chunk = w->chunkSamples.load();
  std::vector<int16_t> buf;
  try {
    buf.assign(static_cast<size_t>(chunk) * 2, 0);
  } catch (...) {
    logErr("capture buffer not allocated");
    ExitAUDIOread(w);
    return;
  }
  logInfo("capture buffer allocated (%d)", chunk * 4);
  if ((err = snd_pcm_start(h)) < 0) {
    captureFail(w, "cannot start capture pcm handler (%s)", err);
    return;
  }

  int64_t nextVerify = monoMs() + kVerifyEveryMs;
  while (alive(w, s->enableRead)) {
    const int r = snd_pcm_wait(h, 100);
    if (r < 0 && snd_pcm_recover(h, r, 1) >= 0) snd_pcm_start(h);
    MyCallback(w, h, buf.data());
    if (monoMs() >= nextVerify) {
      nextVerify = monoMs() + kVerifyEveryMs;
      if (upHooks.VerifyAudioZEM(w) <= 0) {
        ExitAUDIOread(w);
        return;
      }
    }
  }

  if ((err = snd_pcm_drop(h)) < 0) return captureFail(w, "cannot drop capture pcm handler (%s)", err);
  if ((err = snd_pcm_drain(h)) < 0) return captureFail(w, "cannot drain capture pcm handler (%s)", err);
  logInfo("buffer freed");
  logInfo("capture audio interface closed");
  closePcm(w->captureHandle);
  s->enableRead = '0';
}

void th_scrivi(Works* w) {
  Pexasetup* s = w->setup;
  status_th_scrivi = 0;
  w->playReady = 0;
  sleepWhile(playStartDelayMs.load(), [&] { return alive(w, s->enableWrite); });

  for (;;) {
    if (!alive(w, s->enableWrite)) {
      logInfo("output audio interface closed");
      w->playReady = 0;
      closePcm(w->playHandle);
      s->enableWrite = '0';
      PlaybackRingFree(w);
      return;
    }
    const std::string dev = setupText(s->audioOut);
    snd_pcm_t* h = nullptr;
    int attempts = 0;
    int err = openPcm(w, s->enableWrite, &h, dev, SND_PCM_STREAM_PLAYBACK, &attempts);
    if (err < 0) {
      if (!alive(w, s->enableWrite)) continue;
      logErr("th_scrivi cannot open output audio device %s (%s)", dev.c_str(), snd_strerror(err));
      diag("cannot open output audio device %s (%s)\n", dev.c_str(), snd_strerror(err));
      ExitAUDIOwrite(w);
      return;
    }
    w->playHandle = h;
    logInfo("output audio interface %s opened", dev.c_str());
    status_th_scrivi = 1;
    if (!setupPlayback(w, h)) return;
    if (!PlaybackRingAlloc(w)) {
      logErr("playback buffer not allocated");
      ExitAUDIOwrite(w);
      return;
    }
    logInfo("playback buffer allocated (%d)", PLAY_RING_CHUNKS * w->chunkSamples.load() * 4);

    w->ringWrite = 0;
    w->ringRead = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    w->playReady = 1;

    int64_t nextVerify = monoMs() + kVerifyEveryMs;
    auto serving = [&] { return alive(w, s->enableWrite) && w->remoteConnected.load() != 0; };
    bool present = waitChecking(w, 10, &nextVerify, [&] { return alive(w, s->enableWrite) && !serving(); });
    while (present && serving()) {
      if ((err = snd_pcm_prepare(h)) >= 0) break;
      logErr("th_scrivi cannot prepare output audio interface for use (%s)", snd_strerror(err));
      sleepWhile(1000, serving);
    }
    if (present && serving()) {
      logInfo("th_scrivi output audio interface prepared");
      // A client that leaves before its first chunk is not waited for.
      present = waitChecking(w, 1, &nextVerify, [&] { return serving() && w->playStarted.load() == 0; });
    }
    if (present && serving()) {
      // The first four periods from the start of the ring; the device then
      // goes on from the fifth rather than playing them twice.
      for (int i = 0; i < 4; ++i) {
        int16_t period[periodsize * 2];
        PlaybackTakePeriod(w, period);
        writePeriod(h, period);
      }
      logInfo("th_scrivi pcm callback set");
      if (snd_pcm_start(h) < 0) {
        logErr("th_scrivi start handler not successful");
        w->running = 0;
      } else {
        logInfo("th_scrivi pcm callback started");
      }
      while (present && serving()) {
        snd_pcm_wait(h, 10);
        MyRecCallback(w, h);
        if (monoMs() >= nextVerify) {
          nextVerify = monoMs() + kVerifyEveryMs;
          present = upHooks.VerifyAudioZEM(w) > 0;
        }
      }
    }
    if (!present) {
      ExitAUDIOwrite(w);
      return;
    }

    logInfo("output audio interface to be stopped");
    // No new chunk may go into the ring once the device is on its way out.
    w->playReady = 0;
    // Drained without blocking, and never longer than the buffer takes to play.
    err = snd_pcm_drain(h);
    if (err == -EAGAIN) {
      const int64_t until = monoMs() + 1000;
      while (snd_pcm_state(h) == SND_PCM_STATE_DRAINING && monoMs() < until) snd_pcm_wait(h, 10);
      err = snd_pcm_state(h) == SND_PCM_STATE_DRAINING ? -ETIMEDOUT : 0;
    }
    if (err < 0) logErr("cannot drain playback pcm handler (%s)", snd_strerror(err));
    closePcm(w->playHandle);
    logInfo("playback buffer freed");
  }
}
