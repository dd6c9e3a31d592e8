// Whether the IPv4 TCP listener on a loopback port belongs to a process of this same package,
// so a packaged installation never yields a port to, or talks to, an outside program.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

inline constexpr uint32_t kMaxTcpTableBytes = 16 * 1024 * 1024;
inline constexpr uint32_t kMaxListenerFamilyLength = 1024;

// True when the first listener on 0.0.0.0:<port> or 127.0.0.1:<port> runs in a process whose
// package family name is `family`, byte for byte; false when there is none or it is another
// package's or unpackaged. Errors: "Cannot inspect TCP listener table: <code>", "Cannot
// inspect TCP listener owner: <code>", "Invalid TCP listener table", "Cannot inspect listener
// process identity", "Invalid listener package identity", and the package identity texts.
Result<bool> inspect_listener_package_owner(uint16_t port, std::string_view family);

// False when this process is not packaged; otherwise the answer above for its own family,
// with any error taken as false: an unverifiable listener is never this package's.
bool is_package_listener_owner(uint16_t port);

}  // namespace nuvra::desktop_lifecycle
