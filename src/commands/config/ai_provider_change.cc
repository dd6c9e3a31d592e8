// AI provider change notice.
#include "commands/config/ai_provider_change.h"

#include <mutex>

#include "runtime/nuvra_runtime/model_route_health.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "utils/installed_hooks.h"
#include "utils/time.h"

namespace nuvra::commands::config {

namespace rt = runtime::nuvra_runtime;

namespace {

// Allocated once and not destroyed, so a notice sent while statics are torn down at exit still
// finds the mutex. The listener below is kept the same way.
std::mutex& listener_mutex() {
  static std::mutex* const kMutex = new std::mutex();
  return *kMutex;
}
AiProviderChangeListener& listener() {
  static AiProviderChangeListener* const kListener = new AiProviderChangeListener();
  return *kListener;
}

}  // namespace

// An empty function takes the present listener away and is not noted as an installed hook.
void install_ai_provider_change_listener(AiProviderChangeListener installed) {
  if (installed) note_hook_installed("ai_provider_change_listener");
  std::lock_guard lock(listener_mutex());
  listener() = std::move(installed);
}

// Reasons are compared whole, and one that is not in the list clears the parked routes.
bool reason_clears_parked_routes(std::string_view reason) {
  for (std::string_view keep : {"model-add", "model-remove", "model-primary", "model-routing",
                                "provider-delete", "cloud-gateway-remove"}) {
    if (reason == keep) return false;
  }
  return true;
}

void notify_ai_provider_change(std::string_view reason) {
  if (reason_clears_parked_routes(reason)) {
    [[maybe_unused]] auto released =
        rt::release_route_health_backoff(rt::kAiProvidersConnector, nuvra::now());
  }
  // Copied under the lock and called after its release: the mutex is not recursive, so a listener
  // that installs another one would otherwise block itself.
  AiProviderChangeListener listening;
  {
    std::lock_guard lock(listener_mutex());
    listening = listener();
  }
  if (listening) listening(reason);
  // The warm worker is refreshed so it starts over with the new routes.
  runtime::supervisor::notify_provider_change(reason);
}

}  // namespace nuvra::commands::config
