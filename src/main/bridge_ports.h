// The start-up check that a packaged installation does not share its loopback bridge ports
// (the manager service and the work bar) with another installation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "utils/error.h"

namespace nuvra::desktop {

inline constexpr std::array<uint16_t, 2> kMsixBridgePorts = {8787, 48783};

// Passes when the process is not packaged. Otherwise, for each port in order: a listener of
// this package is left alone; else 127.0.0.1:<port> must be free to listen on, and is let go
// at once. Error "MSIX candidate cannot share bridge port <port>; close the other Nuvra
// installation first", or the package identity refusal when the identity is unknown.
Status check_msix_bridge_ports(std::span<const uint16_t> ports = kMsixBridgePorts);

// "MSIX bridge conflict; close the other Nuvra installation before launching this candidate:
// <error>", the line a failed check writes to standard error before start-up stops.
std::string msix_bridge_conflict_message(const Error& error);

}  // namespace nuvra::desktop
