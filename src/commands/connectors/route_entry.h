// The entries that turn a route request into the connection route an action runs under: the
// full one (a caller-named target first, then a refreshed connection view) and the direct one
// of the granted action command, which neither retries nor refreshes.
#pragma once

#include "domain/connectors/store/route_resolution.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

using domain::connectors::store::ResolveConnectionRouteInput;
using domain::connectors::store::ResolvedConnectionRoute;

Result<ResolvedConnectionRoute> execute_connection_action_request(
    ResolveConnectionRouteInput input);
Result<ResolvedConnectionRoute> resolve_connection_route_direct(ResolveConnectionRouteInput input);

}  // namespace nuvra::commands::connectors
