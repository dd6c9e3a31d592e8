// The v1 listener: bound on 0.0.0.0 at the saved port (any free one when that fails), the
// bound port saved back to "listener.json", and the running listener kept in the link state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "domain/nuvra_link/link_state.h"
#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::commands::nuvra_link {

struct LinkListenerAddress {
  std::uint16_t port = 0;
  std::string lan_url;
};

// The running listener, or a new one when none runs or its accept loop has ended.
Result<LinkListenerAddress> ensure_link_v1_listener(
    const std::shared_ptr<domain::nuvra_link::NuvraLinkState>& state);

// At start-up: when phones are paired through link v1, the listener comes back; failures are
// logged, nobody waits for it.
void spawn_link_v1_listener_start(invoke::AppHandle& app);

}  // namespace nuvra::commands::nuvra_link
