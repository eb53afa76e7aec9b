// WebSocket server for the remote operator and the senders that every other
// thread uses to reach the connected client. The senders return at once when
// no client is connected.
#pragma once

#include <cstdint>

struct Works;

// Server thread.
void Wsocket(Works* works);

// 7-bit frames tagged "ST", "CA", "PA".
void sendWebSockStatusFrame(Works* works, const uint8_t* data, int n);
void sendWebSockCatFrame(Works* works, const char* data, int n);
void sendWebSockSerParFrame(Works* works, const uint8_t* data, int n);
// n bytes of spectrum as "SP" pieces of 512 bytes.
void sendWebSockSerSpectrFrame(Works* works, const uint8_t* data, int n);
// One audio chunk of chunkSamples stereo frames, encoded as the settings ask.
void sendWebSockAudioFrame(Works* works, const int16_t* samples);
