// A free TCP port on the loopback interface, chosen by the system.
#pragma once

#include <chrono>
#include <cstdint>

#include "utils/error.h"

namespace nuvra {

// Binds 127.0.0.1:0, reads the port, closes the socket. Errors: "分配本地空闲端口失败: {}"
// when the bind fails, "读取分配端口失败: {}" when the address cannot be read.
Result<std::uint16_t> allocate_loopback_port();

// Whether a TCP connection to 127.0.0.1:port is accepted within `timeout`; closed at once.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);
// The same on ::1.
bool loopback6_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace nuvra
