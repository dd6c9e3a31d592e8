// A raw TCP client for tests of the loopback servers: connect, send, read until the server
// closes, each with a guard against a hung server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nuvra::testing {

// A connected socket to 127.0.0.1:<port>, or -1.
int connect_loopback(int port);

// Writes all of `bytes` (a peer that has closed ends the write early).
void send_all(int fd, std::string_view bytes);

struct Received {
  std::string bytes;
  bool closed = false;
};

// What arrives within `limit`, and whether the server closed the connection by then.
Received receive_until_closed(int fd, std::chrono::milliseconds limit);

}  // namespace nuvra::testing
