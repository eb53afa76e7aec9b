// A strict little client for the remote tests, written from the framing the
// remote operator's program speaks: handshake request, masked text frames,
// unmasked binary frames, and a frame reader for what the controller sends.
// It shares no code with the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

struct WsFrame {
  uint8_t type = 0;
  std::string payload;  // everything after the length bytes
};

class WsClient {
 public:
  WsClient() = default;
  explicit WsClient(int fd) : fd_(fd) {}
  ~WsClient() { close(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  static int connectTcp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static std::string request(const std::string& connection = "Connection: keep-alive, Upgrade",
                             const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
    return "GET /chat HTTP/1.1\r\nHost: unit:6666\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n"
           "Sec-WebSocket-Key: " +
           key + "\r\n" + connection + "\r\nUpgrade: websocket\r\n\r\n";
  }

  bool sendRaw(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the blank line that ends the reply; "" when none comes.
  std::string readReply(int ms = 3000) {
    std::string r;
    while (r.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!readBytes(&c, 1, ms)) return "";
      r += c;
    }
    return r;
  }

  bool upgrade() { return sendRaw(request()) && !readReply().empty(); }

  static std::string textFrame(const std::string& payload, const uint8_t mask[4]) {
    std::string f;
    f += static_cast<char>(0x81);
    f += static_cast<char>(payload.size());
    for (int i = 0; i < 4; ++i) f += static_cast<char>(mask[i]);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
  }

  static std::string binaryFrame(const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x82);
    if (payload.size() <= 125) {
      f += static_cast<char>(payload.size());
    } else {
      f += static_cast<char>(126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    }
    return f + payload;
  }

  bool sendText(const std::string& payload) {
    const uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    return sendRaw(textFrame(payload, mask));
  }
  bool sendBinary(const std::string& payload) { return sendRaw(binaryFrame(payload)); }

  // One server frame (always binary, unmasked, 7- or 16-bit length).
  bool readFrame(WsFrame* f, int ms = 3000) {
    uint8_t h[2];
    if (!readBytes(h, 2, ms)) return false;
    size_t len = h[1];
    if (h[1] == 126) {
      uint8_t l[2];
      if (!readBytes(l, 2, ms)) return false;
      len = (static_cast<size_t>(l[0]) << 8) | l[1];
    } else if (h[1] > 126) {
      return false;
    }
    f->type = h[0];
    f->payload.assign(len, '\0');
    return len == 0 || readBytes(f->payload.data(), len, ms);
  }

  // True when the server closed the connection within ms, with nothing sent.
  bool closedSilently(int ms = 3000) {
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

  // True when nothing arrives within ms.
  bool quietFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  bool readBytes(void* dst, size_t n, int ms) {
    auto* p = static_cast<char*>(dst);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t done = 0;
    while (done < n) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, left) <= 0) return false;
      ssize_t k = ::recv(fd_, p + done, n - done, 0);
      if (k <= 0) return false;
      done += static_cast<size_t>(k);
    }
    return true;
  }

 private:
  int fd_ = -1;
};
