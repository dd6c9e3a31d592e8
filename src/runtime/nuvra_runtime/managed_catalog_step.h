// The managed gateway's model catalog as a model admission, and the step that asks for it on
// behalf of the cloud account that owns the request.
#pragma once

#include <string_view>

#include <boost/json/fwd.hpp>

#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/text_model_types.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

// The catalog request of the gateway. The cloud account subsystem answers it (installed at
// start-up with platform::ScopedOverride<const ManagedModelCatalog>); until then every request
// is "cloud_managed_credential_unavailable" and no admission is ever made up.
class ManagedModelCatalog {
 public:
  virtual ~ManagedModelCatalog() = default;
  // `route` is the gateway route with its base URL and credential applied.
  virtual Result<OrderedFallbackRoutes> provider_entry(const TextModelRoute& route) const;
};

// The installed catalog's admission for the gateway route.
Result<OrderedFallbackRoutes> managed_catalog_provider_entry(const TextModelRoute& route);

// The routes of the models the configuration's "velkora" provider lists, in that order, each
// planned as the configuration's own routes are (credential, fingerprint, health); an empty
// admission when it lists none.
OrderedFallbackRoutes managed_gateway_admission(const boost::json::value& config);

// The sign-in a gateway route was bound to; empty when it is unbound.
std::string_view route_owner(const TextModelRoute& route);

// The catalog step as `owner_id` (run_as_cloud_owner): its refusal or the catalog's answer.
Result<OrderedFallbackRoutes> run_managed_step_as_cloud_owner(std::string_view owner_id,
                                                              const TextModelRoute& route);

// The catalog step through `route`: a set cancellation is the cancellation text; a route of
// another provider asks the catalog directly; a gateway route needs its owner and runs as it,
// every failure but the cancellation reading "cloud_managed_credential_unavailable".
Result<OrderedFallbackRoutes> run_managed_step_with_credentials(const TextModelRoute& route);

}  // namespace nuvra::runtime::nuvra_runtime
