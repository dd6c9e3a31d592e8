// The work-bar bridge descriptor "native-work-bar-bridge.json": how the work bar reaches the
// desktop-managed tavrel (base URL, bearer token, owner, process id, data directory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/error.h"

namespace nuvra::tavrel {

// The address the listener really has: "127.0.0.1" or "::1" and the port.
struct BoundAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool v6 = false;
};

// "127.0.0.1:8787", "[::1]:8787".
std::string bound_address_text(const BoundAddress& address);

// Writes the descriptor with a fresh token when desktop-managed on a loopback address and
// gives that token; none (nothing written) otherwise. The file changes only by a rename.
Result<std::optional<std::string>> write_work_bar_bridge_descriptor(
    const BoundAddress& local, const std::optional<std::string>& owner_instance);

}  // namespace nuvra::tavrel
