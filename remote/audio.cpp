// Remote audio playback and capture. Playback is not built yet: received
// chunks are dropped and the resets have no ring to reset.
#include "remote/audio.h"

void PlayWebSockAudio(Works*, const uint8_t*, uint32_t) {}
void PlaybackNewConnection(Works*) {}
void PlaybackRingReset(Works*) {}
