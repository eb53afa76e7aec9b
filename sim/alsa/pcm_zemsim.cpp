// The sandbox's sound card, as an ALSA external PCM plugin (type "zemsim").
// It keeps real time as a card does: its position advances with the clock at
// 48000 frames/s from the start, a timer descriptor wakes pollers every 5 ms,
// a playback stream that runs dry underruns and a capture stream read too
// late overruns. Capture takes its samples from `infile` (raw S16_LE stereo,
// read round and round; silence without it; mono takes the left channel), playback appends them to
// `outfile`. Only 48000 Hz, S16_LE, 1 or 2 channels: a "plug" in front adapts.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
constexpr unsigned kRate = 48000;

struct ZemPcm {
  snd_pcm_ioplug_t io{};
  int timer = -1;
  std::string path;
  FILE* f = nullptr;
  long long startUs = 0;
  bool running = false;
  snd_pcm_uframes_t moved = 0;  // frames written or read since prepare
};

long long nowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

ZemPcm* self(snd_pcm_ioplug_t* io) { return static_cast<ZemPcm*>(io->private_data); }

snd_pcm_uframes_t elapsed(ZemPcm* z) {
  return z->running ? static_cast<snd_pcm_uframes_t>((nowUs() - z->startUs) * kRate / 1000000) : 0;
}

int zStart(snd_pcm_ioplug_t* io) {
  ZemPcm* z = self(io);
  z->startUs = nowUs();
  z->running = true;
  return 0;
}

int zStop(snd_pcm_ioplug_t* io) {
  self(io)->running = false;
  return 0;
}

int zPrepare(snd_pcm_ioplug_t* io) {
  ZemPcm* z = self(io);
  z->running = false;
  z->moved = 0;
  return 0;
}

snd_pcm_sframes_t zPointer(snd_pcm_ioplug_t* io) {
  ZemPcm* z = self(io);
  snd_pcm_uframes_t pos = elapsed(z);
  if (io->stream == SND_PCM_STREAM_PLAYBACK) {
    if (z->running && pos > z->moved) {
      if (io->state == SND_PCM_STATE_DRAINING) return static_cast<snd_pcm_sframes_t>(z->moved % io->buffer_size);
      return -EPIPE;  // played everything it was given: underrun
    }
  } else if (z->running && pos > z->moved + io->buffer_size) {
    return -EPIPE;  // not read in time: overrun
  }
  return static_cast<snd_pcm_sframes_t>(pos % io->buffer_size);
}

snd_pcm_sframes_t zTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                            snd_pcm_uframes_t size) {
  ZemPcm* z = self(io);
  auto* p = static_cast<char*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
  const size_t frameBytes = io->channels * 2;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) {
    if (z->f) {
      std::fwrite(p, 1, size * frameBytes, z->f);
      std::fflush(z->f);
    }
  } else {
    // The file is stereo; a mono stream gets its left channel.
    for (snd_pcm_uframes_t k = 0; k < size; ++k) {
      int16_t lr[2] = {0, 0};
      if (z->f && std::fread(lr, 2, 2, z->f) != 2) {
        std::rewind(z->f);
        if (std::fread(lr, 2, 2, z->f) != 2) lr[0] = lr[1] = 0;  // an empty file is silence
      }
      std::memcpy(p + k * frameBytes, lr, frameBytes);
    }
  }
  z->moved += size;
  return static_cast<snd_pcm_sframes_t>(size);
}

int zPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  *revents = 0;
  if (nfds < 1) return 0;
  if (pfd[0].revents & POLLIN) {
    uint64_t ticks;
    (void)!read(self(io)->timer, &ticks, sizeof ticks);
    *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
  }
  return 0;
}

int zClose(snd_pcm_ioplug_t* io) {
  ZemPcm* z = self(io);
  if (z->f) std::fclose(z->f);
  if (z->timer >= 0) close(z->timer);
  delete z;
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t c{};
  c.start = zStart;
  c.stop = zStop;
  c.pointer = zPointer;
  c.transfer = zTransfer;
  c.close = zClose;
  c.prepare = zPrepare;
  c.poll_revents = zPollRevents;
  return c;
}();

int constrain(snd_pcm_ioplug_t* io) {
  static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kRate, kRate)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) return err;
  return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 256, 1024 * 1024);
}
}  // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(zemsim) {
  (void)root;
  std::string in, out;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint")) continue;
    const char* v = nullptr;
    if ((!std::strcmp(id, "infile") || !std::strcmp(id, "outfile")) && snd_config_get_string(n, &v) >= 0) {
      (id[0] == 'i' ? in : out) = v;
      continue;
    }
    SNDERR("zemsim: unknown field %s", id);
    return -EINVAL;
  }
  auto* z = new ZemPcm();
  z->path = stream == SND_PCM_STREAM_PLAYBACK ? out : in;
  if (!z->path.empty()) z->f = std::fopen(z->path.c_str(), stream == SND_PCM_STREAM_PLAYBACK ? "ab" : "rb");
  if (stream == SND_PCM_STREAM_PLAYBACK && !z->f) {
    delete z;
    return -ENOENT;
  }
  z->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec ts{};
  ts.it_interval.tv_nsec = 5000000;
  ts.it_value.tv_nsec = 5000000;
  if (z->timer < 0 || timerfd_settime(z->timer, 0, &ts, nullptr) != 0) {
    if (z->f) std::fclose(z->f);
    if (z->timer >= 0) close(z->timer);
    delete z;
    return -errno;
  }
  z->io.version = SND_PCM_IOPLUG_VERSION;
  z->io.name = "zemsim sandbox sound card";
  z->io.callback = &kCallbacks;
  z->io.private_data = z;
  z->io.poll_fd = z->timer;
  z->io.poll_events = POLLIN;
  z->io.mmap_rw = 0;
  int err = snd_pcm_ioplug_create(&z->io, name, stream, mode);
  if (err < 0) {
    zClose(&z->io);
    return err;
  }
  if ((err = constrain(&z->io)) < 0) {
    snd_pcm_ioplug_delete(&z->io);
    return err;
  }
  *pcmp = z->io.pcm;
  return 0;
}
extern "C" {
SND_PCM_PLUGIN_SYMBOL(zemsim)
}
