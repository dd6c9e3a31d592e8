// The v1 listener: bound on 0.0.0.0 at the saved port (any free one the first time), the port
// saved back to "listener.json", and the running listener kept in the link state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "domain/nuvra_link/link_state.h"
#include "utils/error.h"

namespace nuvra::commands::nuvra_link {

struct LinkListenerAddress {
  std::uint16_t port = 0;
  std::string lan_url;
};

// Starts a new listener, stopping the one before it.
Result<LinkListenerAddress> start_link_v1_listener(
    const std::shared_ptr<domain::nuvra_link::NuvraLinkState>& state);
// The running listener, or a new one when none runs.
Result<LinkListenerAddress> ensure_link_v1_listener(
    const std::shared_ptr<domain::nuvra_link::NuvraLinkState>& state);

}  // namespace nuvra::commands::nuvra_link
