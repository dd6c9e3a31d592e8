// Route request entries.
#include "commands/connectors/route_entry.h"

#include "commands/connectors/projection_reads.h"
#include "domain/connectors/service/route_predicates.h"

namespace nuvra::commands::connectors {
namespace {

namespace svc = domain::connectors::service;
namespace store = domain::connectors::store;

Result<ResolvedConnectionRoute> local_echo_route() { return fail("{}", svc::kLocalEchoNotReady); }

Result<ResolvedConnectionRoute> checked(Result<ResolvedConnectionRoute> route) {
  if (!route) return route;
  NUVRA_TRY(svc::require_private_brief_consumer_for_gmail(*route));
  return route;
}

}  // namespace

Result<ResolvedConnectionRoute> execute_connection_action_request(
    ResolveConnectionRouteInput input) {
  if (svc::is_local_echo_reference_target(input.capability_id, input.target_instance_id))
    return local_echo_route();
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
    return local_echo_route();
  return checked(store::resolve_connection_route(input));
}

}  // namespace nuvra::commands::connectors
