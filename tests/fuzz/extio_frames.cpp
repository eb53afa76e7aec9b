// libFuzzer target: the ext-IO frame reader on an arbitrary byte stream, as the
// transceiver's port would deliver it, ending with a hang-up. The first byte
// chooses the pending requests so that the replies are written too.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "state/works.h"
#include "trx/extio.h"

namespace {
Works* makeWorks() {
  // Replies to a peer that has hung up must fail, not end the process (the
  // unit's pty and USB ports report EIO instead).
  signal(SIGPIPE, SIG_IGN);
  auto* w = new Works();
  w->setup = new Pexasetup();
  w->serMut = new std::mutex;
  w->serParams = new SerParams();
  InitGlobalVar(w);
  w->running = 1;
  w->setup->enableSerial = '1';
  w->setup->enable1600 = '0';
  w->modeWorkIdx = 1;
  w->alarmsMuted = 0;
  return w;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Works* w = makeWorks();
  // A socket pair buffers the whole input; larger streams add nothing new.
  if (size < 1 || size > 65536) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  w->tuneFlags = data[0] & 0x24;
  w->txTestFlags = data[0] & 0x33;
  w->trxRequests = data[0] & 0x01;
  w->drivePowerReq = data[0] * 100;
  w->commAlarmTimer = 0;
  size_t done = 1;
  while (done < size) {
    const ssize_t n = write(sv[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(sv[1]);  // the hang-up ends the reader once the bytes are taken
  serveExtIo(w, sv[0], -1);
  close(sv[0]);
  w->serFD = -1;
  return 0;
}
