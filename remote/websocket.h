// WebSocket server for the remote operator and the senders that every other
// thread uses to reach the connected client. The senders return at once when
// no client is connected.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct Works;

// Server thread.
void Wsocket(Works* works);

// Executes the controller command in works->remoteCmd.
void dispStat(Works* works);

// 7-bit frames tagged "ST", "CA", "PA".
void sendWebSockStatusFrame(Works* works, const uint8_t* data, int n);
void sendWebSockCatFrame(Works* works, const char* data, int n);
void sendWebSockSerParFrame(Works* works, const uint8_t* data, int n);
// n bytes of spectrum as "SP" pieces of 512 bytes.
void sendWebSockSerSpectrFrame(Works* works, const uint8_t* data, int n);
// One audio chunk of chunkSamples stereo frames, encoded as the settings ask.
void sendWebSockAudioFrame(Works* works, const int16_t* samples);

// ---- pieces of the server, for tests and the fuzzer ----

// The Sec-WebSocket-Accept value of a client key.
std::string WsAcceptValue(const std::string& key);

// Serves one accepted client on fd until the connection ends: the handshake
// (skipped when `upgraded`), the password and, once it is the operator, the
// frame loop. Closes fd. addr names the client's address (its password
// failures and log budget).
void WsServeClient(Works* works, int fd, bool upgraded = false, const char* addr = nullptr);

// Forgets every client address's wrong passwords and log budget (tests).
void WsForgetClients();

// Receive buffer payload size for the present chunk length: room for the
// largest legal audio frame, never less than 1024.
size_t WsReceiveCapacity(Works* works);

// Connections served side by side before their password.
constexpr int WS_MAX_PENDING = 8;

// Time-outs of the connection, in ms: a frame or a handshake line must
// arrive whole within wsStallMs once begun; the handshake and the password of
// a new connection must be in within wsPendingMs; an operator that takes
// nothing for wsWriteMs while frames wait is dropped.
extern std::atomic<int> wsStallMs;
extern std::atomic<int> wsWriteMs;
extern std::atomic<int> wsPendingMs;
// The delay of a password from an address with three wrong ones and more:
// this, doubling with each further failure up to 32 times it.
extern std::atomic<int> wsGuessDelayMs;
// Spectrum and audio frames go only while the kernel queues less than this.
extern std::atomic<int> wsMediaQueueBytes;
// Pause between the supervisor's power command and the reboot (tests shorten it).
extern std::atomic<int> wsRebootDelayMs;
