// zemremote: the remote operator's command-line client for the controller's
// WebSocket service. Connects, upgrades, sends the access password, prints the
// decoded status record once a second (or as JSON, one object per line) and
// sends the operator's commands typed on standard input. It carries its own
// framing and status decoding and shares no code with the controller.
#include <fcntl.h>
#include <glib.h>
#include <netdb.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// kRefused and kClosed come from the same event, a closed connection. main tells them apart by
// whether a frame had arrived before, because the controller's first frame is the only sign that
// the password was accepted. A failed upgrade counts as kNoConnection.
enum Exit {
  kOk = 0,
  kUsage = 2,
  kNoConnection = 3,
  kRefused = 4,
  kClosed = 5,
};

const char kUsageText[] =
    "usage: zemremote [--host H] [--port P] [--password-file F] [--json] [--interval S]\n"
    "                 [--audio-out FILE] [--audio-in FILE] [--audio-raw|--audio-opus] [--chunk-ms MS]\n"
    "                 [--spectrum-out FILE] [--fahrenheit]\n"
    "\n"
    "Connects to the amplifier controller's remote service (default 127.0.0.1:6666),\n"
    "sends the access password (first line of F, else asked for on the terminal) and\n"
    "prints the unit's status: one readable line every S seconds (default 1; 0 prints\n"
    "every record), or with --json one JSON object per line. The attenuator is shown\n"
    "in dB as on the panel; temperatures in degrees C, or F with --fahrenheit (as the\n"
    "panel shows them with TempMode 1; the record itself carries C).\n"
    "\n"
    "Audio is raw signed 16-bit little-endian stereo at 48000 Hz. --audio-out appends\n"
    "the unit's audio to FILE; --audio-in sends FILE to the unit in real time, in\n"
    "chunks of MS milliseconds (default 10, as the unit's ChunkTime). On the wire it\n"
    "is raw (the unit's AudioCompress 0, its default) or Opus (AudioCompress above 0;\n"
    "sent at 64 kbit/s): zemremote tells them apart by the unit's audio and says which\n"
    "it found; --audio-raw or --audio-opus fixes the choice.\n"
    "--spectrum-out appends each whole spectrum line (its bytes) to FILE.\n"
    "\n"
    "Commands on standard input, one per line:\n"
    "  cat TEXT          send a CAT command to the transceiver (1-123 characters)\n"
    "  bank              switch to the next memory bank\n"
    "  fft off|half|full spectrum streaming off, on with half span, on with full span\n"
    "  divide N          spectrum divider N (1-99)\n"
    "  reboot            restart the unit\n"
    "  quit              close the connection and exit\n"
    "The end of standard input leaves the status running; Ctrl-C exits.\n"
    "\n"
    "Exit status: 0 quit; 2 usage or password file error; 3 cannot connect or the\n"
    "upgrade was refused; 4 password refused (closed before any data); 5 the\n"
    "connection was closed or broken by the controller.\n";

// Returns the code it was given, so a caller can report and leave main in one statement.
int fail(int code, const std::string& msg) {
  std::fprintf(stderr, "zemremote: %s\n", msg.c_str());
  return code;
}

// ---- the status record ----

struct Status {
  std::string band;
  char iface = '0';
  // The index of the step, not dB: step 2 is shown as 3 dB. attText() and jsonLine() do the
  // translation.
  int attenuator = 0;
  int antenna = 0;  // 1-based
  bool standby = false;
  char atu = 'T';
  bool tuning = false;
  // NAN marks a field that was blank or did not parse. It passes through arithmetic unchanged and
  // comes out as "?" in the text line and as null in JSON.
  double swr = NAN, fwdW = NAN, inW = NAN, tempC = NAN, volts = NAN, amps = NAN;
  int bank = -1;
  int alarm = -1;  // -1 none
  std::string version, ampFw;
};

// Parses a fixed-width field of n bytes. The copy supplies the terminating NUL that strtod needs
// and the record lacks. Leading blanks are padding, but anything left after the number makes the
// whole field NAN: "  12.5" gives 12.5, while "12.5 " and six blanks give NAN.
double number(const uint8_t* p, int n) {
  std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  const char* b = s.c_str();
  while (*b == ' ') b++;
  char* end = nullptr;
  double v = std::strtod(b, &end);
  if (end == b || *end != '\0') return NAN;
  return v;
}

// The record has fixed offsets, so the length and the closing ';' are checked first and every read
// below relies on them. p points past the "ST" tag, which main has removed. A number that does not
// parse does not fail the record; its field becomes NAN.
bool decodeStatus(const uint8_t* p, size_t n, Status* s) {
  if (n != 58 || p[57] != ';') return false;
  s->band.assign(reinterpret_cast<const char*>(p), 4);
  while (!s->band.empty() && s->band.back() == ' ') s->band.pop_back();
  s->iface = static_cast<char>(p[4]);
  s->attenuator = p[5] - '0';
  // The wire counts antennas from '0', the display from 1: '0' becomes 1.
  s->antenna = p[6] - '0' + 1;
  s->standby = p[7] == '1';
  s->atu = static_cast<char>(p[8]);
  s->tuning = p[9] == '1';
  s->swr = number(p + 10, 6);
  s->fwdW = number(p + 16, 6);
  s->inW = number(p + 22, 6);
  s->tempC = number(p + 28, 4);
  s->volts = number(p + 32, 4);
  s->amps = number(p + 36, 4);
  double b = number(p + 40, 2);
  s->bank = std::isnan(b) ? -1 : static_cast<int>(b);
  // The character '0' (48) means no alarm. Any other byte is the alarm number plus one, wrapped to
  // a byte: 1 gives (1 + 255) % 256 = 0, and 0 gives 255. That is why "none" has to be -1 and not
  // 0, which is a real alarm number.
  s->alarm = p[42] == '0' ? -1 : (p[42] + 255) % 256;
  // Up to 14 bytes, ending early at a NUL. strnlen keeps the scan off the closing ';' when the
  // text fills the field.
  std::string v(reinterpret_cast<const char*>(p + 43), strnlen(reinterpret_cast<const char*>(p + 43), 14));
  size_t sp = v.find(' ');
  // The first blank parts the two versions: "1.2 3.4" gives version "1.2" and ampFw "3.4". With no
  // blank, sp is npos, so substr takes the whole text and ampFw stays empty.
  s->version = v.substr(0, sp);
  s->ampFw = sp == std::string::npos ? "" : v.substr(sp + 1);
  return true;
}

// A code outside the listed ones falls to the last name, so an unexpected byte still gives a
// printable line.
const char* ifaceName(char c) { return c == '1' ? "ext-IO" : c == '2' ? "FT-817" : "generic"; }
const char* atuName(char c) { return c == 'N' ? "none" : c == 'B' ? "bypass" : "tuner"; }

// f must be a format for exactly one double. Output beyond 31 characters is cut by snprintf.
std::string fmt(double v, const char* f) {
  if (std::isnan(v)) return "?";
  char b[32];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// JSON has no NaN, so a field without a value is written as null.
std::string jnum(double v) { return std::isnan(v) ? "null" : fmt(v, "%.10g"); }

std::string jstr(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// Read by textLine() alone. The JSON field is named temp_c and stays in Celsius whatever this
// says.
bool fahrenheit = false;  // --fahrenheit: temperatures as the panel shows them with TempMode 1

// The attenuator's steps as the panel names them.
std::string attText(int step) {
  static const char* const kDb[] = {"0dB", "2dB", "3dB", "5dB"};
  return step >= 0 && step <= 3 ? kDb[step] : "step " + std::to_string(step);
}

std::string textLine(const Status& s) {
  std::string alarm = s.alarm < 0 ? "none" : std::to_string(s.alarm);
  // 40 C gives 40 * 9 / 5 + 32 = 104 F. The arithmetic is in double, so nothing is cut off, and a
  // NAN stays NAN and prints as "?".
  const double temp = fahrenheit ? s.tempC * 9 / 5 + 32 : s.tempC;
  char b[400];
  std::snprintf(b, sizeof b,
                "band %s  if %s  att %s  ant %d  %s  ATU %s%s  SWR %s  fwd %s W  in %s W  temp %s %s  %s V  %s A  "
                "bank %d  alarm %s  sw %s fw %s",
                s.band.c_str(), ifaceName(s.iface), attText(s.attenuator).c_str(), s.antenna,
                s.standby ? "STANDBY" : "OPERATE", atuName(s.atu), s.tuning ? " TUNING" : "",
                fmt(s.swr, "%.2f").c_str(), fmt(s.fwdW, "%.1f").c_str(), fmt(s.inW, "%.2f").c_str(),
                fmt(temp, "%.1f").c_str(), fahrenheit ? "F" : "C", fmt(s.volts, "%.1f").c_str(),
                fmt(s.amps, "%.1f").c_str(), s.bank, alarm.c_str(), s.version.c_str(), s.ampFw.c_str());
  return b;
}

// Strings go through jstr() and measured values through jnum(). attenuator_db picks one digit out
// of "0235" by step, so step 3 gives 5, unquoted; a step outside 0 to 3 gives null there while
// "attenuator" still carries the raw step.
std::string jsonLine(const Status& s) {
  return "{\"band\":" + jstr(s.band) + ",\"interface\":" + jstr(ifaceName(s.iface)) +
         ",\"attenuator\":" + std::to_string(s.attenuator) + ",\"attenuator_db\":" +
         (s.attenuator >= 0 && s.attenuator <= 3 ? std::string(1, "0235"[s.attenuator]) : std::string("null")) +
         ",\"antenna\":" + std::to_string(s.antenna) + ",\"standby\":" + (s.standby ? "true" : "false") +
         ",\"atu\":" + jstr(atuName(s.atu)) + ",\"tuning\":" + (s.tuning ? "true" : "false") +
         ",\"swr\":" + jnum(s.swr) + ",\"fwd_w\":" + jnum(s.fwdW) + ",\"in_w\":" + jnum(s.inW) +
         ",\"temp_c\":" + jnum(s.tempC) + ",\"voltage_v\":" + jnum(s.volts) + ",\"current_a\":" + jnum(s.amps) +
         ",\"bank\":" + (s.bank < 0 ? "null" : std::to_string(s.bank)) +
         ",\"alarm\":" + (s.alarm < 0 ? "null" : std::to_string(s.alarm)) + ",\"version\":" + jstr(s.version) +
         ",\"amp_fw\":" + jstr(s.ampFw) + "}";
}

// ---- the connection ----

std::string base64(const uint8_t* p, size_t n) {
  // GLib allocates the result, so it must go back through g_free once it is copied.
  gchar* b = g_base64_encode(p, n);
  std::string out(b);
  g_free(b);
  return out;
}

void randomBytes(uint8_t* p, size_t n) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ssize_t got = fd >= 0 ? read(fd, p, n) : -1;
  if (fd >= 0) close(fd);
  if (got != static_cast<ssize_t>(n))
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(std::rand());
}

// A steady clock: deadlines and the audio schedule do not jump when the system time is set. The
// values are good only for differences.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Tries each address the name resolves to, in order, and keeps the first that connects. Returns a
// blocking socket owned by the caller, or -1 with err holding the reason of the last failed
// attempt.
int connectTo(const std::string& host, const std::string& port, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *err = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    // Non-blocking while connecting, so that an address that does not answer costs at most the 5
    // seconds of the poll below and not the system's own timeout.
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int soerr = 0;
      socklen_t l = sizeof soerr;
      // A writable socket only says that the attempt has ended; SO_ERROR says how. When poll times
      // out soerr is still 0, and ETIMEDOUT stands in as the reason.
      if (poll(&p, 1, 5000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l) == 0 && soerr == 0) break;
      errno = soerr ? soerr : ETIMEDOUT;
    }
    *err = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  // The rest of the program expects a blocking socket and polls before it reads or writes.
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// send() may take part of the data, so it loops until all is gone. Each round waits up to 5
// seconds for room. After false an unknown part may have been sent, which would leave the frame
// stream broken, so callers close the connection.
bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the program without its message and exit status.
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The controller wants "Connection: keep-alive, Upgrade" and a protocol line,
// one header per line.
bool upgrade(int fd, const std::string& host, std::string* err) {
  uint8_t nonce[16];
  randomBytes(nonce, sizeof nonce);
  const std::string key = base64(nonce, sizeof nonce);
  const std::string req = "GET / HTTP/1.1\r\nHost: " + host +
                          "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n"
                          "Sec-WebSocket-Key: " +
                          key + "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n";
  if (!sendAll(fd, req)) {
    *err = "cannot send the upgrade request";
    return false;
  }
  std::string reply;
  // One deadline of 10 seconds for the whole reply, not for each byte, so a reply that trickles in
  // cannot stretch it.
  const int64_t until = nowMs() + 10000;
  while (reply.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(until - nowMs());
    char c;
    // Reads one byte at a time on purpose: bytes after the blank line are already frames and must
    // stay in the socket for main's FrameParser. The order of the tests matters, as recv would
    // block if poll had not reported data. The size limit ends a reply without a blank line.
    if (left <= 0 || poll(&p, 1, left) != 1 || recv(fd, &c, 1, 0) != 1 || reply.size() > 4096) {
      *err = "no upgrade reply";
      return false;
    }
    reply += c;
  }
  // The WebSocket handshake proof: the server must return the base64 of the SHA-1 of our key
  // followed by this fixed GUID. A match shows that the reply answers this very request.
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t d[20];
  gsize dn = sizeof d;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(joined.data()), static_cast<gssize>(joined.size()));
  g_checksum_get_digest(sum, d, &dn);
  g_checksum_free(sum);
  if (reply.rfind("HTTP/1.1 101", 0) != 0 ||
      reply.find("\r\nSec-WebSocket-Accept: " + base64(d, dn) + "\r\n") == std::string::npos) {
    *err = "upgrade refused";
    return false;
  }
  return true;
}

// A masked text frame, used for the password. The length goes into a single byte, so the payload
// may be at most 125 bytes: 126 and 127 announce longer length forms there. main checks this
// before it connects.
std::string textFrame(const std::string& payload) {
  uint8_t mask[4];
  randomBytes(mask, 4);
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(payload.size());
  f.append(reinterpret_cast<char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// The same limit of 125 bytes holds here. commandFrame() keeps to it by allowing 123 characters
// after the two of "CA"; the other commands are short.
std::string binaryFrame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x82);
  f += static_cast<char>(payload.size());
  return f + payload;
}

// Incoming frames from the controller: always binary and unmasked.
struct FrameParser {
  // Bytes received and not yet used. main appends whatever recv returns, so it may hold part of a
  // frame or several; next() removes a frame only when all of it is there.
  std::string buf;
  // Takes the next whole frame out of buf; false when none is complete.
  // bad is set when the bytes cannot be a frame of the controller.
  bool next(std::string* payload, bool* bad) {
    if (buf.size() < 2) return false;
    const auto b0 = static_cast<uint8_t>(buf[0]);
    const auto b1 = static_cast<uint8_t>(buf[1]);
    // 0x82 is a final binary frame. A second byte above 126 is either the 64-bit length form (127)
    // or has the mask bit (0x80) set, and neither is accepted. Since the stream cannot be picked
    // up again after this, main closes the connection.
    if (b0 != 0x82 || b1 > 126) {
      *bad = true;
      return false;
    }
    size_t head = 2, len = b1;
    if (b1 == 126) {
      if (buf.size() < 4) return false;
      head = 4;
      // The length is big-endian: bytes 07 86 give 7 * 256 + 134 = 1926. The casts through uint8_t
      // keep bytes of 0x80 and more from being sign-extended.
      len = (static_cast<size_t>(static_cast<uint8_t>(buf[2])) << 8) | static_cast<uint8_t>(buf[3]);
    }
    if (buf.size() < head + len) return false;
    payload->assign(buf, head, len);
    buf.erase(0, head + len);
    return true;
  }
};

// Three outcomes: a frame to send; nothing with quit set; or nothing with err filled. The caller
// must look at quit first, since err is empty then.
std::optional<std::string> commandFrame(const std::string& line, bool* quit, std::string* err) {
  std::string cmd = line, arg;
  size_t sp = line.find(' ');
  if (sp != std::string::npos) {
    cmd = line.substr(0, sp);
    // Only the first blank separates, so a CAT text keeps its own blanks.
    arg = line.substr(sp + 1);
  }
  if (cmd == "quit" && arg.empty()) {
    *quit = true;
    return std::nullopt;
  }
  if (cmd == "cat") {
    if (arg.empty() || arg.size() > 123) {
      *err = "cat needs a text of 1 to 123 characters";
      return std::nullopt;
    }
    return binaryFrame("CA" + arg);
  }
  if (cmd == "bank" && arg.empty()) return binaryFrame("STQARNBANK");
  if (cmd == "reboot" && arg.empty()) return binaryFrame("STQARNRB");
  if (cmd == "fft") {
    if (arg == "off") return binaryFrame("STQARNFT00");
    if (arg == "half") return binaryFrame("STQARNFT01");
    if (arg == "full") return binaryFrame("STQARNFT02");
    *err = "fft takes off, half or full";
    return std::nullopt;
  }
  if (cmd == "divide") {
    char* end = nullptr;
    long n = std::strtol(arg.c_str(), &end, 10);
    // The test of *end refuses trailing text such as "7x". The frame is built from the parsed
    // number and not from the typed text, so "07" is sent as 7.
    if (arg.empty() || *end != '\0' || n < 1 || n > 99) {
      *err = "divide takes a number from 1 to 99";
      return std::nullopt;
    }
    return binaryFrame("STQARNFD" + std::to_string(n));
  }
  *err = "unknown command '" + line + "' (cat, bank, fft, divide, reboot, quit)";
  return std::nullopt;
}

// ---- audio and spectrum ----

struct Audio {
  FILE* out = nullptr;
  // main closes this at the end of the file and sets it to null, which also stops the sending and
  // keeps the destructor from closing it twice.
  FILE* in = nullptr;
  bool raw = false;
  bool known = false;  // raw is the unit's choice: fixed by an option or found in its audio
  // Stereo frames at 48000 Hz, 48 to the millisecond: 480 is 10 ms, or 1920 bytes raw.
  int chunk = 480;     // frames
  // Both coders stay null when --audio-raw is given. Code that uses them must first know that raw
  // is false or that the kind is still open.
  OpusDecoder* dec = nullptr;
  OpusEncoder* enc = nullptr;
  // When the next chunk is due, on the nowMs() clock; 0 means that none has been sent yet.
  int64_t nextSend = 0;
  Audio() = default;
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;
  ~Audio() {
    if (dec) opus_decoder_destroy(dec);
    if (enc) opus_encoder_destroy(enc);
    if (out) std::fclose(out);
    if (in) std::fclose(in);
  }
};

// Raw chunks and Opus packets look alike to nobody: a raw chunk is whole
// stereo frames and, at the unit's usual chunk length, larger than any single
// Opus packet (1275 bytes); a short one is told by whether it decodes.
void learnAudioKind(Audio& a, const uint8_t* data, uint32_t n) {
  // A raw chunk of 10 ms is 480 * 4 = 1920 bytes and is settled here. Shorter data whose length is
  // not a multiple of 4 cannot be whole stereo frames, so it is taken as Opus without a trial.
  bool raw = n > 1275;
  if (!raw && n % 4 == 0 && n >= 4) {
    // 5760 frames are 120 ms at 48000 Hz, the longest an Opus packet can last, so the decoder has
    // room for whatever the packet holds.
    std::vector<int16_t> pcm(5760 * 2);
    raw = opus_decode(a.dec, data, static_cast<opus_int32>(n), pcm.data(), 5760, 0) <= 0;
    // The trial changed the decoder's state. Without the reset, playAudio() would decode this same
    // packet a second time on top of it.
    opus_decoder_ctl(a.dec, OPUS_RESET_STATE);
  }
  a.raw = raw;
  a.known = true;
  std::fprintf(stderr,
               raw ? "zemremote: the unit sends raw audio (its AudioCompress 0): audio in both directions is raw "
                     "(--audio-opus would force Opus)\n"
                   : "zemremote: the unit sends Opus audio (its AudioCompress above 0): audio in both directions is "
                     "Opus (--audio-raw would force raw)\n");
}

// A received "SO" payload: n (4 bytes) and the audio, decoded into the file.
void playAudio(Audio& a, const uint8_t* p, size_t len) {
  if (len < 4) return;
  const uint32_t n = (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  // n comes from the wire and must fit in what was received; the reads below depend on it.
  if (n > len - 4) return;
  // Comes before the test for an output file, because the kind found here also decides the form of
  // the audio sent from --audio-in.
  if (!a.known) learnAudioKind(a, p + 4, n);
  if (!a.out) return;
  if (a.raw) {
    // Rounds down to whole stereo frames of 4 bytes, so one odd chunk cannot shift the channels of
    // everything appended after it.
    std::fwrite(p + 4, 1, n & ~3u, a.out);
  } else {
    std::vector<int16_t> pcm(5760 * 2);
    const int f = opus_decode(a.dec, p + 4, static_cast<opus_int32>(n), pcm.data(), 5760, 0);
    if (f > 0) std::fwrite(pcm.data(), 4, static_cast<size_t>(f), a.out);
    // Said once: forced to Opus, the unit's raw audio would be lost unheard.
    static bool told = false;
    if (f <= 0 && !told) {
      told = true;
      std::fprintf(stderr,
                   "zemremote: the unit's audio does not decode as Opus (%u bytes a chunk) and is dropped: it may be "
                   "raw (AudioCompress 0); leave out --audio-opus or give --audio-raw\n",
                   n);
    }
  }
  std::fflush(a.out);
}

// The next chunk of the input file as an "SO" frame; empty at its end.
std::string audioFrame(Audio& a) {
  std::vector<int16_t> pcm(static_cast<size_t>(a.chunk) * 2, 0);
  // A last part shorter than a chunk counts as the end and is not sent.
  if (std::fread(pcm.data(), 4, static_cast<size_t>(a.chunk), a.in) != static_cast<size_t>(a.chunk)) return {};
  std::string data;
  if (a.raw) {
    data.assign(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
  } else {
    unsigned char pkt[4000];
    const int n = opus_encode(a.enc, pcm.data(), a.chunk, pkt, sizeof pkt);
    if (n <= 0) return "SKIP";
    data.assign(reinterpret_cast<const char*>(pkt), static_cast<size_t>(n));
  }
  // The payload is "SO", a 4-byte length and the data: 1920 bytes of raw audio make 1926. The
  // longest chunk, 60 ms raw, makes 11526 and fits the 16-bit length.
  const size_t len = data.size() + 6;
  std::string f;
  f += static_cast<char>(0x82);
  f += static_cast<char>(126);
  f += static_cast<char>(len >> 8);
  f += static_cast<char>(len & 0xFF);
  f += "SO";
  for (int k = 3; k >= 0; --k) f += static_cast<char>((data.size() >> (8 * k)) & 0xFF);
  return f + data;
}

// "SP" pieces: total length, offset, 512 bytes; a whole line goes to the file.
struct SpectrumOut {
  FILE* out = nullptr;
  std::string line;
  SpectrumOut() = default;
  SpectrumOut(const SpectrumOut&) = delete;
  SpectrumOut& operator=(const SpectrumOut&) = delete;
  ~SpectrumOut() {
    if (out) std::fclose(out);
  }
  // Builds a line from its pieces. Offset 0 starts a new one, and the piece that reaches the total
  // writes it: with a total of 1024, the piece at 512 does, as 512 + 512 >= 1024.
  void piece(const uint8_t* p, size_t len) {
    if (!out || len < 8) return;
    const uint32_t total = (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    const uint32_t off = (static_cast<uint32_t>(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    // Bounds the memory a line can claim and keeps the offset inside it. Together with the min()
    // in the copy, no piece writes past the line.
    if (total > 65536 || off >= total) return;
    if (off == 0) line.assign(total, '\0');
    // Drops pieces of a line whose start was not seen, or whose total differs. After a line is
    // written it is cleared to size 0, so stray pieces are dropped here too.
    if (line.size() != total) return;
    std::memcpy(line.data() + off, p + 8, std::min<size_t>(len - 8, total - off));
    if (off + 512 >= total) {
      std::fwrite(line.data(), 1, line.size(), out);
      std::fflush(out);
      line.clear();
    }
  }
};

bool readPasswordFile(const std::string& path, std::string* pw) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char line[256] = {};
  bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok) return false;
  size_t n = std::strlen(line);
  // '\n' goes before '\r', so a file with CRLF line ends gives the same password. An empty first
  // line gives an empty password; an empty file is a failure.
  if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
  pw->assign(line, n);
  return true;
}

bool askPassword(std::string* pw) {
  // Asks on the terminal itself and not on standard input, which stays free for commands and may
  // be a pipe.
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  termios old{};
  bool restore = tcgetattr(tty, &old) == 0;
  if (restore) {
    // Works on a copy, so the old settings can be put back exactly. TCSAFLUSH also throws away
    // what was typed before the prompt.
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  const char prompt[] = "Password: ";
  ssize_t ignored = write(tty, prompt, sizeof prompt - 1);
  (void)ignored;
  std::string s;
  char c;
  while (read(tty, &c, 1) == 1 && c != '\n') s += c;
  // With echo off, the user's Enter did not move the cursor, so the line is ended by hand.
  ignored = write(tty, "\n", 1);
  if (restore) tcsetattr(tty, TCSAFLUSH, &old);
  close(tty);
  if (!s.empty() && s.back() == '\r') s.pop_back();
  *pw = s;
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "6666", pwFile;
  bool json = false;
  double interval = 1.0;
  std::string audioOut, audioIn, spectrumOut;
  Audio audio;
  SpectrumOut spectrum;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last matches none of its branches and ends in the
    // usage message.
    const bool more = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (a == "--host" && more) {
      host = argv[++i];
    } else if (a == "--port" && more) {
      port = argv[++i];
    } else if (a == "--password-file" && more) {
      pwFile = argv[++i];
    } else if (a == "--json") {
      json = true;
    } else if (a == "--audio-out" && more) {
      audioOut = argv[++i];
    } else if (a == "--audio-in" && more) {
      audioIn = argv[++i];
    } else if (a == "--audio-raw" || a == "--audio-opus") {
      audio.raw = a == "--audio-raw";
      audio.known = true;
    } else if (a == "--fahrenheit") {
      fahrenheit = true;
    } else if (a == "--chunk-ms" && more) {
      const int ms = std::atoi(argv[++i]);
      if (ms < 1 || ms > 60) return fail(kUsage, "chunk length from 1 to 60 ms");
      audio.chunk = ms * 48;
    } else if (a == "--spectrum-out" && more) {
      spectrumOut = argv[++i];
    } else if (a == "--interval" && more) {
      char* end = nullptr;
      interval = std::strtod(argv[++i], &end);
      if (*end != '\0' || interval < 0) return fail(kUsage, std::string("bad interval '") + argv[i] + "'");
    } else {
      std::fputs(kUsageText, stderr);
      return kUsage;
    }
  }
  std::string password;
  if (!pwFile.empty()) {
    if (!readPasswordFile(pwFile, &password)) return fail(kUsage, "cannot read the password file " + pwFile);
  } else if (!askPassword(&password)) {
    return fail(kUsage, "no terminal to ask for the password on: give --password-file");
  }
  if (password.size() > 125) return fail(kUsage, "password too long");

  if (!audioOut.empty() && !(audio.out = std::fopen(audioOut.c_str(), "ab")))
    return fail(kUsage, "cannot write " + audioOut);
  if (!audioIn.empty() && !(audio.in = std::fopen(audioIn.c_str(), "rb")))
    return fail(kUsage, "cannot read " + audioIn);
  if (!spectrumOut.empty() && !(spectrum.out = std::fopen(spectrumOut.c_str(), "ab")))
    return fail(kUsage, "cannot write " + spectrumOut);
  // The decoder also tells the unit's raw audio from Opus.
  if (!(audio.known && audio.raw)) {
    int oe = 0;
    audio.dec = opus_decoder_create(48000, 2, &oe);
    audio.enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &oe);
    if (!audio.dec || !audio.enc || opus_encoder_ctl(audio.enc, OPUS_SET_BITRATE(64000)) != OPUS_OK)
      return fail(kUsage, "cannot make the Opus coder");
  }

  std::string err;
  int fd = connectTo(host, port, &err);
  if (fd < 0) return fail(kNoConnection, "cannot connect to " + host + ":" + port + ": " + err);
  if (!upgrade(fd, host, &err)) {
    close(fd);
    return fail(kNoConnection, err);
  }
  if (!sendAll(fd, textFrame(password))) {
    close(fd);
    return fail(kClosed, "connection closed while sending the password");
  }
  // Line buffering, so that a reader on a pipe gets each status line at once and not when a block
  // has filled.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  FrameParser parser;
  std::string inLine;
  // fresh means that last holds a record not yet printed. anyFrame records that the controller has
  // accepted the password.
  bool stdinOpen = true, anyFrame = false, fresh = false;
  int64_t firstFrameMs = 0;
  Status last;
  // Whole milliseconds; 0 switches to printing each record as it arrives.
  const auto period = static_cast<int64_t>(interval * 1000);
  int64_t nextPrint = nowMs() + period;
  auto show = [&](const Status& s) { std::printf("%s\n", json ? jsonLine(s).c_str() : textLine(s).c_str()); };

  for (;;) {
    // poll ignores a negative descriptor. After the end of standard input this keeps it from
    // waking the loop at once on every pass.
    pollfd p[2] = {{fd, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
    int wait = 200;
    if (fresh && period > 0) wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(200, nextPrint - nowMs())));
    if (audio.in && anyFrame)
      wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait, audio.nextSend - nowMs())));
    poll(p, 2, wait);
    // Sent audio takes the form the unit's own audio has; a unit that sends
    // none within a few seconds is taken to have its default, raw.
    if (audio.in && anyFrame && !audio.known && nowMs() - firstFrameMs > 3000) {
      audio.known = audio.raw = true;
      std::fprintf(stderr,
                   "zemremote: NOTE: no audio from the unit to tell raw from Opus: sending raw audio, as a unit with "
                   "its default AudioCompress 0 takes it; give --audio-opus if its AudioCompress is above 0\n");
    }
    // The input file goes out in real time once the controller has taken us.
    if (audio.in && anyFrame && audio.known && nowMs() >= audio.nextSend) {
      if (audio.nextSend == 0) audio.nextSend = nowMs();
      // Counts on from the planned time and not from now, so a late chunk does not slow the
      // stream: the next one is due as if nothing had been late. One chunk goes out per pass, and
      // the wait above shrinks to 0 while some are overdue.
      audio.nextSend += audio.chunk / 48;
      const std::string f = audioFrame(audio);
      if (f.empty()) {
        std::fclose(audio.in);
        audio.in = nullptr;
      } else if (f != "SKIP" && !sendAll(fd, f)) {
        close(fd);
        return fail(kClosed, "connection closed by the controller");
      }
    }
    // Any event counts, not just POLLIN: on a hang-up or an error recv returns 0 or less, and the
    // exit status is chosen there.
    if (p[0].revents != 0) {
      char b[4096];
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) {
        close(fd);
        if (!anyFrame) return fail(kRefused, "connection closed before any data: password refused");
        return fail(kClosed, "connection closed by the controller");
      }
      parser.buf.append(b, static_cast<size_t>(n));
      std::string pl;
      bool bad = false;
      // One recv can bring several frames, so the parser is emptied before the next poll; whole
      // frames left in its buffer would not wake poll. It also ends on bad bytes, which are
      // checked after the loop, once the good frames before them are handled.
      while (parser.next(&pl, &bad)) {
        if (!anyFrame) firstFrameMs = nowMs();
        anyFrame = true;
        const std::string tag = pl.substr(0, 2);
        // min() keeps the pointer inside a payload shorter than the tag; bn is then 0 and the tag
        // matches nothing.
        const auto* body = reinterpret_cast<const uint8_t*>(pl.data()) + std::min<size_t>(2, pl.size());
        const size_t bn = pl.size() < 2 ? 0 : pl.size() - 2;
        if (tag == "ST") {
          Status s;
          if (!decodeStatus(body, bn, &s)) {
            std::fprintf(stderr, "zemremote: bad status record of %zu bytes\n", bn);
            continue;
          }
          last = s;
          fresh = true;
          if (period == 0) {
            show(last);
            fresh = false;
          }
        } else if (tag == "CA" || tag == "PA") {
          const std::string text(reinterpret_cast<const char*>(body), bn);
          const char* kind = tag == "CA" ? "cat" : "param";
          if (json)
            std::printf("{\"%s\":%s}\n", kind, jstr(text).c_str());
          else
            std::printf("%s: %s\n", kind, text.c_str());
        } else if (tag == "SO")
          playAudio(audio, body, bn);
        else if (tag == "SP")
          spectrum.piece(body, bn);
      }
      if (bad) {
        close(fd);
        return fail(kClosed, "the controller sent bytes that are not a frame");
      }
    }
    if (stdinOpen && p[1].revents != 0) {
      char b[512];
      ssize_t n = read(0, b, sizeof b);
      if (n <= 0) {
        stdinOpen = false;
      } else {
        inLine.append(b, static_cast<size_t>(n));
        size_t nl;
        // A read may end in the middle of a line or hold several. Whole lines are run in order and
        // the rest waits in inLine for more input.
        while ((nl = inLine.find('\n')) != std::string::npos) {
          std::string line = inLine.substr(0, nl);
          inLine.erase(0, nl + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) continue;
          bool quit = false;
          std::string cerr;
          auto f = commandFrame(line, &quit, &cerr);
          if (quit) {
            close(fd);
            return kOk;
          }
          if (!f) {
            std::fprintf(stderr, "zemremote: %s\n", cerr.c_str());
            continue;
          }
          if (!sendAll(fd, *f)) {
            close(fd);
            return fail(kClosed, "connection closed by the controller");
          }
        }
      }
    }
    // Prints the newest record once per period; records replaced in between are not shown. When
    // none has come, the branch below still moves the time on, so nothing old is printed twice.
    if (fresh && period > 0 && nowMs() >= nextPrint) {
      show(last);
      fresh = false;
      nextPrint = nowMs() + period;
    } else if (!fresh && period > 0 && nowMs() >= nextPrint) {
      nextPrint = nowMs() + period;
    }
  }
}
