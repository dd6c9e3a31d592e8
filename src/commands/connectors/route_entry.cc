// Route request entries.
#include "commands/connectors/route_entry.h"

#include "commands/connectors/projection_reads.h"
#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/local_echo.h"
#include "domain/connectors/service/route_predicates.h"

namespace nuvra::commands::connectors {
namespace {

namespace svc = domain::connectors::service;
namespace store = domain::connectors::store;

// The reference plugin stands for itself: its synthetic route when it is registered, enabled
// and ready, else its own refusal. No database is opened.
Result<ResolvedConnectionRoute> local_echo_route(const ResolveConnectionRouteInput& input) {
  svc::ExecuteConnectionCapabilityInput request;
  request.capability_id = input.capability_id;
  request.role_id = input.role_id;
  request.project_id = input.project_id;
  request.scope_kind = input.scope_kind;
  request.scope_id = input.scope_id;
  request.resource_refs = input.resource_refs;
  request.target_instance_id = input.target_instance_id;
  request.target_connection_name = input.target_connection_name;
  return svc::local_echo_reference_route(request);
}

Result<ResolvedConnectionRoute> checked(Result<ResolvedConnectionRoute> route) {
  if (!route) return route;
  NUVRA_TRY(svc::require_private_brief_consumer_for_gmail(*route));
  return route;
}

}  // namespace

Result<ResolvedConnectionRoute> execute_connection_action_request(
    ResolveConnectionRouteInput input) {
  if (svc::is_local_echo_reference_target(input.capability_id, input.target_instance_id))
    return local_echo_route(input);
  if (input.target_instance_id) {
    // The caller's own target wins when it resolves as the rows stand; its refusal is not
    // shown, the refreshed view decides instead.
    if (auto first = store::resolve_connection_route(input)) return checked(std::move(first));
  }
  NUVRA_TRY(load_connection_capability_view());
  return checked(store::resolve_connection_route(input));
}

Result<ResolvedConnectionRoute> resolve_connection_route_direct(ResolveConnectionRouteInput input) {
  if (svc::is_local_echo_reference_target(input.capability_id, input.target_instance_id))
    return local_echo_route(input);
  return checked(store::resolve_connection_route(input));
}

}  // namespace nuvra::commands::connectors
