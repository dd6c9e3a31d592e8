// The notice every command sends after it changed the usable model providers: parked
// AI-provider routes may be tried again, and the agent runtime worker drops its old view.
#pragma once

#include <functional>
#include <string_view>

namespace nuvra::commands::config {

// Reasons that come from routing-only changes keep parked routes parked.
bool reason_clears_parked_routes(std::string_view reason);

// Never fails: a database that cannot be opened only skips the release.
void notify_ai_provider_change(std::string_view reason);

// Called by every notice before the worker is refreshed, so the rows a provider's route health
// is kept under exist from its save on, not from the next start. Installed by the wiring.
using AiProviderChangeListener = std::function<void(std::string_view reason)>;
void install_ai_provider_change_listener(AiProviderChangeListener listener);

}  // namespace nuvra::commands::config
