// Calls that go up the layer table. A lower layer that must make a higher one
// act (start a thread, run band following, build an amplifier command) calls
// the slot of the same name here; the slot's owner is named beside it.
// app/hooks.cpp fills every slot once, before main, so that every program and
// test linking the controller has the same wiring; after that the table is
// only read, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Works;
struct SerParams;

// What writeCatPort returns when it writes nothing: no port open, or the port
// refused the bytes.
constexpr int CAT_WRITE_NO_PORT = -1;
constexpr int CAT_WRITE_FAILED = -2;

struct UpHooks {
  // app/startup.cpp: thread starters, remote switches, the supervisor slot.
  void (*StartThreadZEM)(Works* works);
  void (*StartThreadCATserial)(Works* works);
  void (*StartZemReadFFT)(Works* works);
  void (*StartThreadSoket)(Works* works);
  void (*StartThreadLANinfo)(Works* works);
  void (*StartThreadCommRemote)(Works* works);
  void (*ExitThreadRemote)(Works* works);
  void (*StartStoppedRemoteServices)(Works* works, bool announce);
  void (*SendPanelCmd)(Works* works, uint8_t code);
  bool (*getParameters)(Works* works, SerParams* out);
  void (*requestStopWithStatus)(int status);
  // app/update.cpp: service access and the update scripts.
  void (*RemoteConnection)();
  void (*DeleteLastGoodLink)();
  int (*ReadSystemGetpack)(Works* works);
  int (*ReadSystemGetpack2)(Works* works);
  // ui/: key handling, band following, button labels.
  int (*DecodeTasto)(Works* works, unsigned int key, uint8_t held);
  void (*ChangeBanco)(Works* works);
  void (*SearchCambioSoglie_TS)(Works* works);
  void (*SetAttenuatorLabel)(Works* works);
  void (*LabelByPassPexa)(Works* works, const char* text);
  void (*LabelManualNetwork)(Works* works, const char* text);
  // amp/: the command set.
  void (*InitMicroCmd)(Works* works);
  int (*BuildLinearCmd)(Works* works, int state, char* text, size_t size);
  // trx/: the transceiver's USB audio device count.
  int (*VerifyAudioZEM)(Works* works);
  // trx/: a write to the relayed CAT port, under the port lock.
  int (*writeCatPort)(Works* works, const char* data, int n);
  // config/: the settings-text reader.
  std::string (*setupText)(const char* slot);
};

extern UpHooks upHooks;
