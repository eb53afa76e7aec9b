// Remote audio: the capture thread th_leggi sends the sound input to the
// remote client chunk by chunk, the playback thread th_scrivi plays the
// client's chunks from the playback ring. The WebSocket server thread puts
// received chunks into the ring (PlayWebSockAudio) and resets it on a new or
// an authorised connection.
#pragma once

#include <atomic>
#include <cstdint>

struct Works;

// Chunks the playback ring holds, and the frames of one playback period.
constexpr int PLAY_RING_CHUNKS = 200;
constexpr int periodsize = 48;

// 1 once the device of that thread was opened.
extern std::atomic<int> status_th_leggi;
extern std::atomic<int> status_th_scrivi;
// Pause before the playback thread opens its device (3 s; tests shorten it).
extern std::atomic<int> playStartDelayMs;

void th_leggi(Works* works);
void th_scrivi(Works* works);
// Failure exits of the two threads: alarm 9 / 10, device closed, remote
// services marked as failed, the thread's enable flag '0'.
void ExitAUDIOread(Works* works);
void ExitAUDIOwrite(Works* works);

// One received "SO" payload of n audio bytes.
void PlayWebSockAudio(Works* works, const uint8_t* data, uint32_t n);
// A new client connection: playback waits for a fresh pre-buffer.
void PlaybackNewConnection(Works* works);
// A client was authorised (or the transceiver muted its audio): the ring
// starts empty and pre-buffers bufferingChunks chunks again.
void PlaybackRingReset(Works* works);

// ---- pieces of the threads, for tests ----

// Sizes the ring for the present chunk length (zeroed); false when out of memory.
bool PlaybackRingAlloc(Works* works);
void PlaybackRingFree(Works* works);
// Copies the next playback period (periodsize stereo frames) into out and
// moves the read counter on: silence while pre-buffering.
void PlaybackTakePeriod(Works* works, int16_t* out);
// Spreads `frames` mono samples at the start of buf over both channels.
void DuplicateMono(int16_t* buf, int frames);
