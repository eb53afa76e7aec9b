// libFuzzer target: the WebSocket server's connection handling on arbitrary
// client bytes (handshake lines, password, frames of every length form and
// the controller commands they carry), served over a socket pair.
// First input byte: bit 0 skips the handshake, bit 1 sends the right password
// first, bits 2-3 choose the chunk length (receive buffer size).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "remote/websocket.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
Works* makeWorks() {
  auto* w = new Works();
  w->setup = new Pexasetup();
  w->serMut = new std::mutex;
  w->wsMutex = new std::mutex;
  w->serParams = new SerParams();
  ClearCMDLinear(w);
  InitGlobalVar(w);
  w->running = 1;
  w->accessPassword.set("pw");
  w->catFD = -1;
  w->serFD = -1;
  // Bank changes would save files and a reboot would run a command: keep
  // the amplifier busy and the reboot harmless.
  w->ampStatus1 = 1;
  setProfileCommand(Cmd::Reboot, "true");
  wsRebootDelayMs = 0;
  return w;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Works* w = makeWorks();
  if (size < 1 || size > 70000) return 0;
  const int chunks[4] = {240, 480, 4800, 20000};
  w->chunkSamples = chunks[(data[0] >> 2) & 3];
  w->panelCmdPending = 0;
  std::string in;
  if (data[0] & 2) in += std::string("\x81\x02\x00\x00\x00\x00pw", 8);
  in.append(reinterpret_cast<const char*>(data + 1), size - 1);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int buf = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  size_t done = 0;
  while (done < in.size()) {
    ssize_t n = write(sv[1], in.data() + done, in.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  WsServeClient(w, sv[0], (data[0] & 1) != 0);
  close(sv[1]);
  return 0;
}
