// The reads of the connection store: one instance, resource or grant by id on the caller's
// connection, and the grant, resource and instance listings with their filters. Rows are
// decoded by column position, so every read selects the columns in the orders below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/connectors/records/connection_records.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::store {

using records::ConnectionGrant;
using records::ConnectionInstance;
using records::ResourceHandle;

// The select lists: 17 instance columns (the grant count follows them), 11 resource columns,
// 10 grant columns.
inline constexpr std::string_view kInstanceColumns =
    "i.id, i.connector_id, i.kind, i.source_kind, i.display_name, i.status, i.auth_kind, "
    "i.config_summary, i.resource_count, i.capability_ids_json, i.surfaces_json, i.links_json, "
    "i.metadata_json, i.created_at, i.updated_at, i.last_tested_at, i.last_test_result_json, "
    "(SELECT COUNT(1) FROM app_connection_grants g WHERE g.instance_id = i.id AND g.status = "
    "'active') AS grant_count";
inline constexpr std::string_view kResourceColumns =
    "id, instance_id, connector_id, kind, display_name, status, capability_ids_json, source_ref, "
    "metadata_json, created_at, updated_at";
inline constexpr std::string_view kGrantColumns =
    "id, instance_id, resource_id, capability_id, scope_kind, scope_id, grantee_label, status, "
    "created_at, updated_at";

Result<ConnectionInstance> read_connection_instance_row(const storage::Statement& statement);
Result<ResourceHandle> read_connection_resource_row(const storage::Statement& statement);
Result<ConnectionGrant> read_connection_grant_row(const storage::Statement& statement);

// The id is trimmed; no row is none. Errors: "读取连接实例失败: " + cause.
Result<std::optional<ConnectionInstance>> get_app_connection_instance(
    storage::Connection& connection, std::string_view id);
// The same on a connection of its own; the opener's error unchanged.
Result<std::optional<ConnectionInstance>> get_app_connection_instance(std::string_view id);
// The rows of these ids in one read, by the id given (trimmed, as the single read trims it);
// ids without a row are absent. A row that cannot be read is that id's error, with the text the
// single read gives it; a failed read is the error of the whole call, with that prefix too.
Result<std::unordered_map<std::string, Result<ConnectionInstance>>> get_app_connection_instances(
    storage::Connection& connection, const std::vector<std::string>& ids);
// The ids are bound unchanged. Errors: "读取连接资源失败: ", "读取连接授权失败: " + cause.
Result<std::optional<ResourceHandle>> get_connection_resource(storage::Connection& connection,
                                                              std::string_view id);
Result<std::optional<ConnectionGrant>> get_connection_grant(storage::Connection& connection,
                                                            std::string_view id);

// Whether any grant, of any status, gives the capability on the connection instance; database
// errors as the database reports them.
Result<bool> app_connection_grant_exists(storage::Connection& connection,
                                         std::string_view instance_id,
                                         std::string_view capability_id);

struct ConnectionGrantListQuery {
  std::optional<std::string> instance_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> capability_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> status;
};
NUVRA_RECORD(ConnectionGrantListQuery, "ConnectionGrantListQuery",
             field("instanceId", &T::instance_id), field("resourceId", &T::resource_id),
             field("capabilityId", &T::capability_id), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("status", &T::status))

// Newest change first, then scope kind and scope id; filters trimmed and compared exactly.
Result<std::vector<ConnectionGrant>> list_connection_grants(const ConnectionGrantListQuery& query);
Result<std::vector<ConnectionGrant>> list_connection_grants(storage::Connection& connection,
                                                            const ConnectionGrantListQuery& query);
// The active grants of each of these instances in one read, by the id given: each list as
// list_connection_grants gives it for that instance and status "active", in its order, or the
// error it would give for a row that cannot be read. Instances without one have an empty
// list. A failed read is the error of the whole call.
Result<std::unordered_map<std::string, Result<std::vector<ConnectionGrant>>>>
list_active_grants_of_instances(storage::Connection& connection,
                                const std::vector<std::string>& instance_ids);

struct ConnectionResourceListQuery {
  std::optional<std::string> instance_id;
  std::optional<std::string> connector_id;
  std::optional<std::string> kind;
  std::optional<std::string> capability_id;
  std::optional<std::string> status;
  std::optional<std::string> search;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(ConnectionResourceListQuery, "ConnectionResourceListQuery",
             field("instanceId", &T::instance_id), field("connectorId", &T::connector_id),
             field("kind", &T::kind), field("capabilityId", &T::capability_id),
             field("status", &T::status), field("search", &T::search), field("cursor", &T::cursor),
             field("limit", &T::limit))

// By connector, kind and name; filters and values trimmed and ASCII-lower-cased; the search's
// words must all occur in the resource's joined text. Cursor and limit are not used here.
Result<std::vector<ResourceHandle>> list_connection_resources(
    const ConnectionResourceListQuery& query);
Result<std::vector<ResourceHandle>> list_connection_resources(
    storage::Connection& connection, const ConnectionResourceListQuery& query);

struct ConnectionInstanceListQuery {
  std::optional<std::string> connector_id;
  std::optional<std::string> kind;
  std::optional<std::string> capability_id;
  std::optional<std::string> status;
  std::optional<std::string> search;
};
NUVRA_RECORD(ConnectionInstanceListQuery, "ConnectionInstanceListQuery",
             field("connectorId", &T::connector_id), field("kind", &T::kind),
             field("capabilityId", &T::capability_id), field("status", &T::status),
             field("search", &T::search))

// Every instance with its active grant count, by kind then display name, kept when it passes
// each set filter. Errors: "准备连接实例查询失败: ", "查询连接实例失败: ", "读取连接实例失败: ".
Result<std::vector<ConnectionInstance>> query_connection_instances(
    const ConnectionInstanceListQuery& query);
Result<std::vector<ConnectionInstance>> query_connection_instances(
    storage::Connection& connection, const ConnectionInstanceListQuery& query);
// Whether one instance passes the query's filters.
bool instance_matches_query(const ConnectionInstance& instance,
                            const ConnectionInstanceListQuery& query);
// The id and connector of each instance the query keeps, without reading the rest of the rows;
// by id. Same filters and errors as the full listing.
struct ConnectionInstanceKey {
  std::string id;
  std::string connector_id;
};
Result<std::vector<ConnectionInstanceKey>> query_connection_instance_keys(
    storage::Connection& connection, const ConnectionInstanceListQuery& query);

// The free-text query as listing terms: trimmed, lower-cased (Unicode), split at white space,
// empty pieces dropped. A blank query gives no terms.
std::vector<std::string> connection_search_terms(std::string_view query);
// True when every term occurs in the row's six listed fields joined by one space and lower-cased
// (Unicode); no terms pass every row.
bool connection_instance_matches_terms(const ConnectionInstance& instance,
                                       const std::vector<std::string>& terms);
bool connection_resource_matches_terms(const ResourceHandle& resource,
                                       const std::vector<std::string>& terms);
// A resource with no listed capabilities serves all of them; else the id must be listed exactly.
bool resource_supports_capability(const ResourceHandle& resource, std::string_view capability_id);

}  // namespace nuvra::domain::connectors::store
