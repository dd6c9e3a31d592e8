// A raw TCP client for tests of the loopback servers: connect, send, read until the server
// closes, each with a guard against a hung server; and a loopback socket of the test's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/test_ports.h"

namespace nuvra::testing {

// A connected socket to 127.0.0.1:<port>, or -1. A receive buffer size keeps the peer's
// window small, so that a large answer cannot all be taken at once.
int connect_loopback(int port, int receive_buffer_bytes = 0);

// Writes all of `bytes` (a peer that has closed ends the write early).
void send_all(int fd, std::string_view bytes);

struct Received {
  std::string bytes;
  bool closed = false;
  bool reset = false;  // the close was a reset, not an end of stream
};

// What arrives within `limit`, and whether (and how) the server closed the connection by then.
Received receive_until_closed(int fd, std::chrono::milliseconds limit);

// A socket of this process on 127.0.0.1 or [::1] with a port the system picks, listening or
// only bound. ok() is false where the address cannot be bound (a machine without IPv6).
class LoopbackListener;

// Whether something accepts a connection on 127.0.0.1:<port> (the connection is closed at
// once, so a one-shot server has then served it).
bool loopback_port_accepts(std::uint16_t port);

class LoopbackListener {
 public:
  enum class Family { kIpv4, kIpv6 };
  explicit LoopbackListener(Family family = Family::kIpv4, bool listen = true);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // The socket, for a test that accepts on it; it stays the listener's.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace nuvra::testing
