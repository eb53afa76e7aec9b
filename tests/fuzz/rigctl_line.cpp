// libFuzzer target: the Hamlib server's command lines on arbitrary bytes, as
// the server splits them, answered on every route. Beside not crashing: every
// line gets an answer or an FT-817 job (never silence), an answer is text
// ending in a newline and never carries a byte that was not printable, an
// error is "RPRT -n", jobs exist only on the FT-817 route, and nothing keys
// while keying is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "trx/rigctl.h"

namespace {
bool text(const std::string& s) {
  for (unsigned char c : s)
    if (c != '\n' && (c < 0x20 || c >= 0x7F)) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  RigctlView v;
  // The first byte chooses the station's state.
  v.route = data[0] % 3;
  v.pttAllowed = (data[0] & 4) != 0;
  v.keyRefusal = (data[0] & 8) ? "a latched alarm" : nullptr;
  v.tuneRefusal = (data[0] & 16) ? "transmitting" : nullptr;
  v.freqHz = (data[0] & 32) ? 0 : 14070000;
  v.ft817Mode = (data[0] & 64) ? -1 : data[0] & 0x0F;
  v.swr = 1.5f;
  v.fwdW = 30;
  v.bands = {{7000000, 7300000}};
  const std::string all(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    const std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.size() > RIGCTL_MAX_LINE) continue;  // the server answers these itself
    RigctlCmd cmd;
    if (!ParseRigctlLine(line, &cmd)) continue;
    const RigctlStep st = RigctlExecute(v, cmd);
    if (st.job) {
      if (v.route != 2 || !st.text.empty()) abort();
      if (st.keying == 1 && (v.keyRefusal || !v.pttAllowed)) abort();
      if (st.job->cmd[4] == 0x01 && v.tuneRefusal) abort();
      Ft817Job done;
      done.state = (data[0] & 128) ? 1 : -1;
      const std::string a = RigctlJobAnswer(cmd, done);
      if (a.empty() || a.back() != '\n' || !text(a)) abort();
      continue;
    }
    if (st.text.empty() || st.text.back() != '\n' || !text(st.text)) abort();
    if (cmd.id < 0 && st.text != "RPRT -1\n") abort();
    if (!cmd.sep && st.text.rfind("RPRT ", 0) == 0 && st.text.find('\n') != st.text.size() - 1) abort();
  }
  return 0;
}
