// Small tests that steer connector work: whether an action runs in a throw-away browser, and
// whether a runtime id names one of the built-in custom runtimes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {

bool is_custom_runtime_executor(std::string_view runtime_id);

// The custom runtime named by the request specification of a route's provider action; none
// when there is no specification or it names none. Tests set one; without it the provider
// pool's own specifications answer.
using ProviderPoolRuntimeLookup =
    std::function<std::optional<std::string>(const records::ResolvedConnectionRoute&)>;
void set_provider_pool_runtime_lookup(ProviderPoolRuntimeLookup lookup);

bool uses_transient_browser_executor(const records::ResolvedConnectionRoute& route);

// "debug.echo" aimed at the local-echo reference plugin under one of its four names.
bool is_local_echo_reference_target(std::string_view capability_id,
                                    const std::optional<std::string>& target_instance_id);
// The refusal when no ready local echo capability is found.
inline constexpr std::string_view kLocalEchoNotReady =
    "Local Echo reference plugin is not registered-enabled or not ready.";
// Gmail thread reads go only to the private brief consumer.
Status require_private_brief_consumer_for_gmail(const records::ResolvedConnectionRoute& route);

// What the managed route test reads: the managed catalog's route by "<provider>/<model>", the
// provider's API key from its connection data, and the stored health of a route fingerprint.
struct ManagedRouteSources {
  std::function<std::optional<runtime::nuvra_runtime::ModelRouteCandidate>(std::string_view)>
      catalog_route;
  std::function<std::optional<std::string>(std::string_view provider_id,
                                           const boost::json::value& connection_data)>
      provider_api_key;
  std::function<Result<std::optional<runtime::nuvra_runtime::RouteHealthRecord>>(
      std::string_view fingerprint)>
      read_health;
};

// False only for a managed catalog route whose stored health parks it at `now`; a route that is
// not in the catalog, has no key or has no readable record is usable.
bool managed_route_is_usable(const ManagedRouteSources& sources, std::string_view provider_id,
                             std::string_view model_id, const boost::json::value& connection_data,
                             Timestamp now);

}  // namespace nuvra::domain::connectors::service
