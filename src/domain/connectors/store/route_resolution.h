// Which connection serves a capability for a role, project or explicit scope: the scopes the
// caller stands in, every active grant that names one of them, the grants whose instance is
// configured and offers the capability and whose resource fits, scored; the best one as a
// route with a stable id and a short explanation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/connectors/store/connection_store.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::store {

using records::ResolvedConnectionRoute;

struct ResolveConnectionRouteInput {
  std::string capability_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::vector<std::string>> resource_refs;
  std::optional<std::string> target_instance_id;
  std::optional<std::string> target_connection_name;
};
NUVRA_RECORD(ResolveConnectionRouteInput, "ResolveConnectionRouteInput",
             field("capabilityId", &T::capability_id), field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("resourceRefs", &T::resource_refs),
             field("targetInstanceId", &T::target_instance_id),
             field("targetConnectionName", &T::target_connection_name))

// What many routes resolved in one read transaction share: the active grants by scope, so a
// route weighs only the grants of its own scopes, and each instance's resources once read. Holds
// the grants by reference: they must outlive it and stay unchanged, and it must not outlive the
// transaction.
class ConnectionRouteSnapshot {
 public:
  explicit ConnectionRouteSnapshot(const std::vector<ConnectionGrant>& grants);
  const std::vector<ConnectionGrant>& grants() const { return *grants_; }
  // Positions, ascending, of the active grants of one scope; none when the scope has none.
  const std::vector<std::size_t>* find(std::string_view kind, std::string_view id) const;
  // An instance's resources in route order, read on first use.
  Result<const std::vector<ResourceHandle>*> instance_resources(storage::Connection& connection,
                                                                const std::string& instance_id);

 private:
  const std::vector<ConnectionGrant>* grants_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_scope_;
  std::unordered_map<std::string, std::vector<ResourceHandle>> resources_;
};

Result<ResolvedConnectionRoute> resolve_connection_route(storage::Connection& connection,
                                                         const ResolveConnectionRouteInput& input);
// The same over a snapshot of the grants and instances (all of them, by id) the caller read
// already in its open read transaction, for callers that resolve many routes from it.
Result<ResolvedConnectionRoute> resolve_connection_route(
    storage::Connection& connection, const ResolveConnectionRouteInput& input,
    ConnectionRouteSnapshot* snapshot,
    const std::unordered_map<std::string, ConnectionInstance>* instances = nullptr);
// On a connection of its own; the opener's error unchanged.
Result<ResolvedConnectionRoute> resolve_connection_route(const ResolveConnectionRouteInput& input);

// The route the snapshot form above decides, without its record: the grant and instance it
// chose (pointing into the caller's snapshot and instances), its resource and its route id. For
// callers that need only these of many routes.
struct ConnectionRouteChoice {
  const ConnectionInstance* instance = nullptr;
  const ConnectionGrant* grant = nullptr;
  std::optional<ResourceHandle> resource;
  std::string route_id;
};
Result<ConnectionRouteChoice> choose_connection_route(
    storage::Connection& connection, const ResolveConnectionRouteInput& input,
    ConnectionRouteSnapshot& snapshot,
    const std::unordered_map<std::string, ConnectionInstance>& instances);

// The resource a grant routes to, or none.
Result<std::optional<ResourceHandle>> pick_route_resource(storage::Connection& connection,
                                                          const ConnectionGrant& grant,
                                                          const ConnectionInstance& instance,
                                                          std::string_view capability_id,
                                                          const std::vector<std::string>& refs);
// 10 for a source path ending in "/default" or "/manual" (the fallbacks, sorted after the
// others), else 0; an absent path counts as empty.
int route_path_rank(const std::optional<std::string>& path);

bool resource_matches_refs(const ResourceHandle& resource, const std::vector<std::string>& refs);
// Trimmed, lower-cased, every character but ASCII letters, digits, "-", "." and "_" removed.
std::string normalize_connection_name(std::string_view text);
std::vector<std::string> normalize_resource_refs(const std::vector<std::string>& refs);
Result<std::optional<std::string>> read_scope_company_id(storage::Connection& connection,
                                                         std::string_view table,
                                                         std::string_view id);

}  // namespace nuvra::domain::connectors::store
