// How ready the browser extension bridge is, as the extension, the browser routes and the
// health route read it: installed, paired and a heartbeat at most 90 seconds old.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "domain/browser_extension/bridge_state.h"

namespace nuvra::domain::browser_extension {

// lastHeartbeatAt parses and is less than 91 whole seconds old (a future time is fresh).
bool extension_heartbeat_fresh(const ExtensionBridgeState& state);
// "ready", "paired-but-heartbeat-stale", "installed-not-paired" or "not-ready".
std::string_view extension_readiness_status(const ExtensionBridgeState& state);
// Among the 20 newest invocations, those "pending" or "acked".
std::size_t pending_extension_invocation_count();

// The full readiness object; reads only, never fails.
boost::json::value compute_browser_extension_readiness(std::string_view provider_id);
// The readiness of "nuvra-chrome-extension" with the normalised "desktopSettings" and its
// "blockedDomains" and "downloadBlockedDomains" added; reads only, never fails.
boost::json::value get_browser_extension_desktop_overview();
// The summary shown to callers without full-read access.
boost::json::value redacted_extension_readiness(const ExtensionBridgeState& state);

}  // namespace nuvra::domain::browser_extension
