// A free TCP port on the loopback interface, chosen by the system.
#pragma once

#include <cstdint>

#include "utils/error.h"

namespace nuvra {

// Binds 127.0.0.1:0, reads the port, closes the socket. Errors: "分配本地空闲端口失败: {}"
// when the bind fails, "读取分配端口失败: {}" when the address cannot be read.
Result<std::uint16_t> allocate_loopback_port();

}  // namespace nuvra
