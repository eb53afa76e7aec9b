// WebSocket server and senders. The server is not built yet, so no client can
// ever be connected and every sender has nothing to do.
#include "remote/websocket.h"

void Wsocket(Works*) {}
void sendWebSockStatusFrame(Works*, const uint8_t*, int) {}
void sendWebSockCatFrame(Works*, const char*, int) {}
void sendWebSockSerParFrame(Works*, const uint8_t*, int) {}
void sendWebSockSerSpectrFrame(Works*, const uint8_t*, int) {}
void sendWebSockAudioFrame(Works*, const int16_t*) {}
