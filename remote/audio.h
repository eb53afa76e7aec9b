// Remote audio seen from the WebSocket server: where a received audio chunk
// goes and the playback resets of a new connection and of an authorised one.
#pragma once

#include <cstdint>

struct Works;

// One received "SO" payload of n audio bytes.
void PlayWebSockAudio(Works* works, const uint8_t* data, uint32_t n);
// A new client connection: playback waits for a fresh pre-buffer.
void PlaybackNewConnection(Works* works);
// A client was authorised: the playback ring starts empty.
void PlaybackRingReset(Works* works);
