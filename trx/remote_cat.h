// Remote CAT pass-through and the remote-hardware checks: finding the maker's
// transceiver CAT port by its "DT;" probe, the `Cat` thread relaying every CAT
// message to the remote client, and the USB checks the settings menu runs
// before remote use. The port is opened and closed by the Cat thread and the
// menu thread; the WebSocket server writes the client's commands through
// writeCatPort.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "state/hooks.h"
#include "trx/usb_spectrum.h"

struct Works;

// 1 while the Cat thread holds an open port.
extern std::atomic<int> status_cat;
// Pause before the Cat thread searches the port (the transceiver's USB
// serial device may still be coming up); tests shorten it.
extern std::atomic<int> catStartDelayMs;

// USB identity of the maker's transceiver (KAV ZEM model): one place, the
// spectrum reader's.
constexpr uint16_t KAV_USB_VENDOR = KAV_VENDOR_ID;
constexpr uint16_t KAV_ZEM_PRODUCT = KAV_ZEM_PID;

constexpr int CAT_BUF_LEN = 200;
// Payload a 7-bit WebSocket frame carries after its two-letter tag.
constexpr int CAT_FRAME_MAX = 123;

// Finds and opens the transceiver's CAT port: 0 with catFD set, -1 otherwise.
// A port that an earlier search left open is closed first.
int VerifyCAT(Works* works);
void Cat(Works* works);
void ExitCAT(Works* works);
// 0 remote hardware complete; 1 transceiver not on USB; 2 CAT port not
// answering; 3 its USB audio device missing.
int Find_Remote_Settings(Works* works);
int VerifyAudioZEM(Works* works);
int Get_AudioZEM(Works* works);

// Writes a client's CAT command to the transceiver while the port is open,
// under the lock of the port's open and close, so that it can never land in a
// port that a search has opened under the same descriptor number. The number
// of bytes written, CAT_WRITE_NO_PORT when no port is open, CAT_WRITE_FAILED
// when the port refuses them.
// (The two codes are in state/hooks.h, for the remote service that calls it.)
int writeCatPort(Works* works, const char* data, int n);
// That lock (tests hold it to see a write wait for it).
std::mutex& catPortMutex();

// One CAT message being collected from the port.
struct CatCollector {
  char buf[CAT_BUF_LEN];
  int len = 0;
};
// Takes one byte; returns the length of the message now complete in buf (its
// ";" included), 0 while collecting. A run of CAT_BUF_LEN bytes without ";"
// is dropped and collecting starts again.
int CatCollectByte(CatCollector* c, char b);

// Sends one message to the remote client as "CA" frames of at most
// CAT_FRAME_MAX bytes.
void CatRelayMessage(Works* works, const char* msg, int n);
using CatFrameSender = void (*)(Works*, const char*, int);
// Replaces the frame sender (tests); nullptr restores the WebSocket sender.
void setCatFrameSender(CatFrameSender sender);

// Set by the starter while it ends a Cat thread still running (remote use
// switched off and on again at once) before it starts the new one.
extern std::atomic<int> catStopReq;
