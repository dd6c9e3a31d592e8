// Loopback ports for the servers tests and benchmarks start: each port is claimed for as long
// as the process runs, so two test processes running at once are never handed the same one.
#pragma once

#include <cstdint>

namespace nuvra::testing {

// A port of 127.0.0.1 that was free a moment ago, outside the range the system hands to port-0
// binds and handed to no other test process while this one runs.
std::uint16_t free_loopback_port();

}  // namespace nuvra::testing
