// Executor and route predicates.
#include "domain/connectors/service/route_predicates.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "domain/connectors/provider_pool/action_executor.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

// Answers yes-or-no questions that steer how a resolved connector route is handled. The browser
// question goes through one process-wide lookup function, which a mutex guards and a caller may
// replace; with none set, the provider pool answers. The managed route question walks a chain of
// injected sources, from catalog to key to stored health, and calls the route usable as soon as
// one link gives nothing.
std::mutex& lookup_mutex() {
  static std::mutex m;
  return m;
}
ProviderPoolRuntimeLookup& lookup_slot() {
  static ProviderPoolRuntimeLookup lookup;
  return lookup;
}

}  // namespace

bool is_custom_runtime_executor(std::string_view runtime_id) {
  return provider_pool::is_registered_custom_executor(runtime_id);
}

void set_provider_pool_runtime_lookup(ProviderPoolRuntimeLookup lookup) {
  std::lock_guard lock(lookup_mutex());
  lookup_slot() = std::move(lookup);
}

bool is_local_echo_reference_target(std::string_view capability_id,
                                    const std::optional<std::string>& target_instance_id) {
  constexpr std::string_view kTargets[] = {"local-echo", "plugin:local-echo",
                                           "nuvra.reference.local-echo",
                                           "plugin:nuvra.reference.local-echo"};
  if (trim(capability_id) != "debug.echo" || !target_instance_id) return false;
  // The view points into the caller's string, so no copy is made. After trimming, the match is
  // exact and case counts.
  const std::string_view target = trim(*target_instance_id);
  return std::find(std::begin(kTargets), std::end(kTargets), target) != std::end(kTargets);
}

Status require_private_brief_consumer_for_gmail(const records::ResolvedConnectionRoute& route) {
  if (route.connector_id == "gmail" && route.capability_id == "message.read")
    return fail(
        "[gmail_snapshot_private_delivery_required] Gmail thread reads require the private brief "
        "consumer.");
  return ok();
}

bool uses_transient_browser_executor(const records::ResolvedConnectionRoute& route) {
  ProviderPoolRuntimeLookup lookup;
  {
    // The lookup is copied under the lock and called after its release, so a slow lookup holds up
    // nobody and one that calls the setter does not deadlock on this non-recursive mutex.
    std::lock_guard lock(lookup_mutex());
    lookup = lookup_slot();
  }
  if (!lookup) {
    // The provider pool's own specification of the route's action.
    provider_pool::ConnectionActionRequest request;
    request.provider_id = route.connector_id;
    request.action = route.capability_id;
    return provider_pool::uses_transient_browser_executor(request);
  }
  const std::optional<std::string> runtime = lookup(route);
  return runtime && *runtime == "pinterest_transient_browser_v1";
}

bool managed_route_is_usable(const ManagedRouteSources& sources, std::string_view provider_id,
                             std::string_view model_id, const boost::json::value& connection_data,
                             Timestamp now) {
  // Calling an empty std::function throws, so each source is tested before its use, and an unset
  // one leaves the route usable.
  if (!sources.catalog_route) return true;
  const std::string route_id = std::string(provider_id) + "/" + std::string(model_id);
  const auto route = sources.catalog_route(route_id);
  if (!route) return true;
  if (!sources.provider_api_key) return true;
  const auto key = sources.provider_api_key(provider_id, connection_data);
  if (!key) return true;
  if (!sources.read_health) return true;
  auto record = sources.read_health(runtime::nuvra_runtime::model_route_fingerprint(*route, *key));
  if (!record) return true;  // a read failure counts as no record
  return !runtime::nuvra_runtime::route_health_reason_code(*record, now).has_value();
}

}  // namespace nuvra::domain::connectors::service
