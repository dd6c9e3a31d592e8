// Team outbox mailbox resolution over the connection store and route resolution.
#include "domain/connectors/store/mailbox_resolution.h"

#include <array>

#include "domain/connectors/store/connection_store.h"
#include "domain/connectors/store/route_resolution.h"
#include "storage/app_database.h"

namespace nuvra::domain::connectors::store {
namespace {

// Picks the connection instance a team outbox entry sends from, with route resolution itself as
// the test of whether an instance is usable. A named instance is looked up, checked and routed
// once, and a failure there ends the call. Without a name, the connectors in this array are tried
// in order, so Gmail instances come before SMTP ones. Both paths ask send_route, and the overload
// without a connection opens one and delegates.
constexpr std::array<std::string_view, 2> kMailConnectors{"gmail", "smtp"};

// Only the send capability, the entry's role and project and the candidate: no scope, no
// resources, no connection name.
Result<ResolvedConnectionRoute> send_route(storage::Connection& connection,
                                           std::string_view role_id, std::string_view project_id,
                                           const std::string& instance_id) {
  ResolveConnectionRouteInput input;
  input.capability_id = "message.send";
  input.role_id = std::string(role_id);
  input.project_id = std::string(project_id);
  input.target_instance_id = instance_id;
  return resolve_connection_route(connection, input);
}

}  // namespace

Result<std::string> resolve_team_outbox_mailbox(storage::Connection& connection,
                                                std::string_view role_id,
                                                std::string_view project_id,
                                                const std::optional<std::string>& instance_id) {
  if (instance_id) {
    NUVRA_TRY_LET(std::optional<ConnectionInstance> instance,
                  get_app_connection_instance(connection, *instance_id));
    // The id as the entry holds it: the store's read trims, an exact lookup does not.
    if (!instance || instance->id != *instance_id) return fail("mailbox_unavailable");
    if (instance->connector_id != "gmail" && instance->connector_id != "smtp")
      return fail("mailbox_unavailable");
    // A route that fails returns here with its own error, so a caller can see a text other than
    // mailbox_unavailable.
    NUVRA_TRY_LET(ResolvedConnectionRoute route,
                  send_route(connection, role_id, project_id, instance->id));
    if (route.connector_id != instance->connector_id) return fail("mailbox_unavailable");
    return instance->id;
  }
  for (std::string_view connector : kMailConnectors) {
    ConnectionInstanceListQuery query;
    query.connector_id = std::string(connector);
    // A listing that fails, unlike a route that fails, ends the whole search: SMTP is not tried
    // after an error in the Gmail listing.
    NUVRA_TRY_LET(std::vector<ConnectionInstance> listed,
                  query_connection_instances(connection, query));
    for (const ConnectionInstance& instance : listed) {
      if (instance.connector_id != connector) continue;
      // Kept as a Result instead of being unwrapped by the macro, so that a failure moves on to
      // the next instance.
      Result<ResolvedConnectionRoute> route =
          send_route(connection, role_id, project_id, instance.id);
      if (route && route->connector_id == connector) return instance.id;
    }
  }
  // Also the answer when SMTP instances exist but none of them routes.
  return fail("gmail_not_connected");
}

Result<std::string> resolve_team_outbox_mailbox(std::string_view role_id,
                                                std::string_view project_id,
                                                const std::optional<std::string>& instance_id) {
  NUVRA_TRY_LET(storage::Connection connection, storage::open_app_database());
  return resolve_team_outbox_mailbox(connection, role_id, project_id, instance_id);
}

}  // namespace nuvra::domain::connectors::store
