// The cloud model step check over the repaired provider projection.
#include "commands/config/cloud_model_step.h"

#include <algorithm>
#include <string>
#include <utility>

#include "commands/config/runtime_model_env.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"

namespace nuvra::commands::config {
namespace {

namespace rt = runtime::nuvra_runtime;

// Answers whether a prompt step counts as a cloud step and under which sign-in. The repaired route
// plan is flattened into a gateway configuration, which is then used twice: to see whether this
// request targets the gateway, and whether a gateway route is configured at all. The account is
// asked for admission only if one of the two holds.
rt::ManagedGatewayConfig gateway_config_of(const ModelRoutePlan& plan) {
  rt::ManagedGatewayConfig out;
  for (const rt::OrderedModelRoute& route : plan.routes) {
    const rt::ModelRouteCandidate& c = route.candidate;
    out.entries.push_back(
        {c.provider_id, c.model_id, route.model_ref, c.connection_id, c.resource_id});
  }
  // Unavailable routes go in as well, so a gateway route that cannot be used right now still
  // counts as configured. Ids they lack become empty texts.
  for (const rt::UnavailableModelRoute& route : plan.unavailable) {
    out.entries.push_back({route.provider_id.value_or(""), route.model_id.value_or(""),
                           route.model_ref, route.connection_id, route.resource_id});
  }
  out.default_model_ref = plan.primary_model_ref;
  return out;
}

}  // namespace

Result<runtime::supervisor::CloudModelStepCheck> check_cloud_model_step(
    const boost::json::value& params, bool direct_environment_route) {
  using Check = runtime::supervisor::CloudModelStepCheck;
  Result<ModelRoutePlan> plan = repair_provider_projection();
  if (!plan) {
    if (direct_environment_route) return Check{};
    return fail(std::string(rt::kStepAdmissionFailed));
  }
  const rt::ManagedGatewayConfig gateway = gateway_config_of(*plan);
  const bool explicit_step =
      rt::request_targets_managed_gateway(gateway, params, direct_environment_route);
  const bool gateway_configured =
      std::ranges::any_of(gateway.entries, [](const rt::ConfiguredModelEntry& e) {
        return e.provider_id == rt::kManagedProvider && e.connection_id == rt::kManagedConnection;
      });
  if (!explicit_step && !gateway_configured) return Check{};
  Result<rt::CloudAccountSettings> admitted = rt::admit_runtime_step();
  if (admitted) return Check{explicit_step, true, std::move(admitted->owner_login_generation)};
  // A refusal is a valid answer: attempted, but with no owner. It is recognised by its text alone,
  // so admit_runtime_step must keep using this constant; other errors go to the caller unchanged.
  if (admitted.error().text() == rt::kStepAdmissionFailed) return Check{explicit_step, true, {}};
  return std::unexpected(admitted.error());
}

}  // namespace nuvra::commands::config
