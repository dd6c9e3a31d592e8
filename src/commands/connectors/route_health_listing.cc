// The route health listing.
#include "commands/connectors/route_health_listing.h"

#include <set>
#include <tuple>

#include "commands/connectors/projection_reads.h"
#include "invoke/handler_frame.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace nuvra::commands::connectors {
namespace {

namespace rt = runtime::nuvra_runtime;
using RouteKey = std::tuple<std::string, std::string, std::string>;  // instance, resource, print

ConnectionRouteHealthState state_of(rt::RouteHealthState s) {
  switch (s) {
    case rt::RouteHealthState::kHealthy:
      return ConnectionRouteHealthState::kHealthy;
    case rt::RouteHealthState::kCoolingDown:
      return ConnectionRouteHealthState::kCoolingDown;
    case rt::RouteHealthState::kRequiresAction:
      return ConnectionRouteHealthState::kRequiresAction;
    case rt::RouteHealthState::kUnknown:
      break;
  }
  return ConnectionRouteHealthState::kUnknown;
}
rt::RouteHealthState runtime_state(ConnectionRouteHealthState s) {
  switch (s) {
    case ConnectionRouteHealthState::kHealthy:
      return rt::RouteHealthState::kHealthy;
    case ConnectionRouteHealthState::kCoolingDown:
      return rt::RouteHealthState::kCoolingDown;
    case ConnectionRouteHealthState::kRequiresAction:
      return rt::RouteHealthState::kRequiresAction;
    case ConnectionRouteHealthState::kUnknown:
      break;
  }
  return rt::RouteHealthState::kUnknown;
}

// The model routes of the current configuration with their fingerprints.
std::set<RouteKey> configured_routes() {
  std::set<RouteKey> routes;
  Result<boost::json::value> config = load_connection_projection_config();
  if (!config) return routes;
  for (const rt::OrderedModelRoute& r : rt::resolve_model_route_fallback(*config, false).routes) {
    routes.emplace(r.candidate.connection_id, r.candidate.resource_id, r.fingerprint);
  }
  return routes;
}

}  // namespace

Result<std::vector<ConnectionRouteHealthRecord>> list_route_health_or_default(
    const std::optional<ConnectionRouteHealthListQuery>& query) {
  const std::set<RouteKey> routes = configured_routes();
  rt::RouteHealthListFilter filter;
  if (query) {
    filter.instance_id = query->instance_id;
    filter.resource_id = query->resource_id;
    filter.connector_id = query->connector_id;
    if (query->state) filter.state = runtime_state(*query->state);
  }
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(std::vector<rt::RouteHealthRecord> rows, rt::list_route_health_rows(db, filter));
  std::vector<ConnectionRouteHealthRecord> out;
  for (rt::RouteHealthRecord& row : rows) {
    if (!routes.contains({row.instance_id, row.resource_id, row.route_fingerprint})) continue;
    out.push_back({1, std::move(row.instance_id), std::move(row.resource_id),
                   std::move(row.connector_id), state_of(row.state), std::move(row.error_kind),
                   std::move(row.failure_stage), row.http_status, row.consecutive_failures,
                   std::move(row.last_attempt_at), std::move(row.last_success_at),
                   std::move(row.last_failure_at), std::move(row.cooldown_until),
                   std::move(row.route_fingerprint), std::move(row.created_at),
                   std::move(row.updated_at)});
  }
  return out;
}

Status register_route_health_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "connection_list_route_health", "connection_list_route_health",
      list_route_health_or_default,
      invoke::json_arg<std::optional<ConnectionRouteHealthListQuery>>("query"));
}

}  // namespace nuvra::commands::connectors
