// The link v2 server: one process-wide state (identity, invite, presence, sessions), its
// WebSocket listener on "/nuvra-link/v2", the encrypted sessions of admitted phones, and
// the announcements the invoke commands make.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "domain/nuvra_link/link_v2_admission.h"
#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::commands::nuvra_link {

class LinkV2Server;

// The server state, created (blocking: reads or makes the static key) on first use.
Result<std::shared_ptr<LinkV2Server>> link_server_state(invoke::AppHandle& app);
// The state when it exists; never creates it.
std::shared_ptr<LinkV2Server> existing_link_server_state();

domain::nuvra_link::LinkServerCore& server_core(LinkV2Server& server);
// Binds the listener when it is not bound yet (saved port first); the port phones use.
Result<std::uint16_t> ensure_link_v2_listener(LinkV2Server& server);
// The display name and version phones are shown.
domain::nuvra_link::DesktopInfo server_desktop_info(LinkV2Server& server);
// Live sessions of the phone are told "device.unpaired" and close; the desktop hears of it.
void announce_phone_unpaired(LinkV2Server& server, const std::string& phone_id);

// At start-up: when phones are paired, the listener comes back (on its saved port).
void start_link_v2_listener(invoke::AppHandle& app);

}  // namespace nuvra::commands::nuvra_link
