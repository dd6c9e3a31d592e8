// Read-only views of the connection auth registry: the snapshot object the connectors embed,
// the status record of one entry (asking the vault whether its secret is really there), the
// overview of all entries and open sessions, a connection's stored authorization with its
// secret, and the connections due for a proactive refresh. Other name:
// build_connection_auth_status (project_connection_auth_status).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/auth/auth_registry.h"

namespace nuvra::domain::connectors::auth {

// The 24-key object of one connection, from a loaded registry; never fails. A connection the
// registry has never seen stands as a new entry of the given connector and kind.
boost::json::object connection_auth_snapshot_json(const ConnectionAuthRegistry& registry,
                                                  std::string_view instance_id,
                                                  std::string_view connector_id,
                                                  std::string_view display_name,
                                                  std::string_view auth_kind);

// Of each entry whose refresh authorization has an end, whether that end has passed by now
// ('1') or not ('0'), in registry order: what the snapshots above take from the clock rather
// than from the registry.
std::string refresh_expiry_marks(const ConnectionAuthRegistry& registry);

// A vault failure of the presence check fails it with the vault's code.
Result<ConnectionAuthStatus> project_connection_auth_status(const ConnectionAuthState& state,
                                                            std::string_view display_name);

Result<ConnectionAuthOverview> build_connection_auth_overview(
    const ConnectionAuthRegistryLocation& location);

// A connection's authorization with the secret it references.
struct ConnectionAuthMaterial {
  std::string connector_id;
  ConnectionAuthSnapshot snapshot;
  ConnectionSecretValue secret;
  std::uint64_t generation = 0;
};
// Nothing without an entry, snapshot or reference; "connection <id> 的 secret 已缺失" when the
// vault no longer holds it.
Result<std::optional<ConnectionAuthMaterial>> find_connection_auth_snapshot(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id);

// Sorted ids of the OAuth connections due for a refresh whose secret has a refresh token.
Result<std::vector<std::string>> list_connections_due_for_refresh(
    const ConnectionAuthRegistryLocation& location);

// The status of one instance after the token sweep; nothing is written for an unknown one.
Result<ConnectionAuthStatus> connection_auth_status(const ConnectionAuthRegistryLocation& location,
                                                    std::string_view instance_id,
                                                    std::string_view connector_id,
                                                    std::string_view display_name,
                                                    std::string_view auth_kind);

}  // namespace nuvra::domain::connectors::auth
