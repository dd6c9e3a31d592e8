// The projection sync of the connection store.
#include "domain/connectors/store/projection_sync.h"

#include <algorithm>
#include <span>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::store {
namespace {

using storage::Connection;
using storage::StepResult;

// Brings the stored connection instances and resources in line with a projection, all inside one
// immediate transaction. The order matters: grants of hosts whose catalog digest changed are
// disabled while the old digests are still stored, then instances are upserted, then resources,
// then granted browser sessions that dropped out are marked, and last the stale rows are deleted.
// The list of kept resource ids grows through these steps and decides what the delete spares. The
// public overloads differ only in who owns the rows and the connection.
constexpr std::string_view kUpsertInstance =
    "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
    "status, auth_kind, config_summary, resource_count, capability_ids_json, surfaces_json, "
    "links_json, metadata_json, projection_managed, created_at, updated_at, last_tested_at, "
    "last_test_result_json, tenant_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13, 1, ?14, ?15, NULL, NULL, (SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1)) "
    "ON CONFLICT(id) DO UPDATE SET connector_id = excluded.connector_id, kind = excluded.kind, "
    "source_kind = excluded.source_kind, display_name = excluded.display_name, "
    "status = excluded.status, auth_kind = excluded.auth_kind, "
    "config_summary = excluded.config_summary, resource_count = excluded.resource_count, "
    "capability_ids_json = excluded.capability_ids_json, surfaces_json = excluded.surfaces_json, "
    "links_json = excluded.links_json, metadata_json = excluded.metadata_json, "
    "projection_managed = 1, tenant_id = COALESCE(app_connection_instances.tenant_id, "
    "excluded.tenant_id), updated_at = excluded.updated_at WHERE "
    "app_connection_instances.connector_id IS NOT excluded.connector_id OR "
    "app_connection_instances.kind IS NOT excluded.kind OR "
    "app_connection_instances.source_kind IS NOT excluded.source_kind OR "
    "app_connection_instances.display_name IS NOT excluded.display_name OR "
    "app_connection_instances.status IS NOT excluded.status OR "
    "app_connection_instances.auth_kind IS NOT excluded.auth_kind OR "
    "app_connection_instances.config_summary IS NOT excluded.config_summary OR "
    "app_connection_instances.resource_count IS NOT excluded.resource_count OR "
    "app_connection_instances.capability_ids_json IS NOT excluded.capability_ids_json OR "
    "app_connection_instances.surfaces_json IS NOT excluded.surfaces_json OR "
    "app_connection_instances.links_json IS NOT excluded.links_json OR "
    "app_connection_instances.metadata_json IS NOT excluded.metadata_json OR "
    "app_connection_instances.projection_managed IS NOT 1 OR "
    "(app_connection_instances.tenant_id IS NULL AND excluded.tenant_id IS NOT NULL)";

// The WHERE after DO UPDATE leaves a row that already matches untouched, so updated_at moves only
// on a real change. IS NOT is used because <> yields NULL when one side is NULL, and such a change
// would be missed. A column added to the upsert needs its place in both the SET list and this
// comparison, or a change in that column alone is never written. created_at is not in the SET list
// and keeps its first value.
constexpr std::string_view kUpsertResource =
    "INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, display_name, "
    "status, capability_ids_json, source_ref, metadata_json, projection_managed, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, ?11) ON CONFLICT(id) DO "
    "UPDATE SET instance_id = excluded.instance_id, connector_id = excluded.connector_id, "
    "kind = excluded.kind, display_name = excluded.display_name, status = excluded.status, "
    "capability_ids_json = excluded.capability_ids_json, source_ref = excluded.source_ref, "
    "metadata_json = excluded.metadata_json, projection_managed = 1, "
    "updated_at = excluded.updated_at WHERE "
    "app_connection_resources.instance_id IS NOT excluded.instance_id OR "
    "app_connection_resources.connector_id IS NOT excluded.connector_id OR "
    "app_connection_resources.kind IS NOT excluded.kind OR "
    "app_connection_resources.display_name IS NOT excluded.display_name OR "
    "app_connection_resources.status IS NOT excluded.status OR "
    "app_connection_resources.capability_ids_json IS NOT excluded.capability_ids_json OR "
    "app_connection_resources.source_ref IS NOT excluded.source_ref OR "
    "app_connection_resources.metadata_json IS NOT excluded.metadata_json OR "
    "app_connection_resources.projection_managed IS NOT 1";

std::string json_list(const std::vector<std::string>& values) {
  boost::json::array out;
  for (const std::string& v : values) out.emplace_back(v);
  return json::write(out);
}

// Binds the same time as created_at and updated_at, of which a conflict takes over only the
// second. The last test's time and result start as NULL and are not in the update, so a later sync
// keeps what is stored there. A stored tenant also wins; a missing one is filled from the
// local-default tenant once that row exists.
Status upsert_instance(Connection& c, const ConnectionInstance& i, const std::string& now) {
  NUVRA_TRY_LET(auto s, c.prepare(kUpsertInstance));
  NUVRA_TRY(s.bind_text(1, i.id));
  NUVRA_TRY(s.bind_text(2, i.connector_id));
  NUVRA_TRY(s.bind_text(3, i.kind));
  NUVRA_TRY(s.bind_text(4, i.source_kind));
  NUVRA_TRY(s.bind_text(5, i.display_name));
  NUVRA_TRY(s.bind_text(6, i.status));
  NUVRA_TRY(s.bind_text(7, i.auth_kind));
  NUVRA_TRY(s.bind_text(8, i.config_summary));
  NUVRA_TRY(s.bind_int64(9, i.resource_count));
  NUVRA_TRY(s.bind_text(10, json_list(i.capability_ids)));
  NUVRA_TRY(s.bind_text(11, records::connection_column_text(i.surfaces)));
  NUVRA_TRY(s.bind_text(12, records::connection_column_text(i.links)));
  NUVRA_TRY(s.bind_text(13, json::write(i.metadata_json)));
  NUVRA_TRY(s.bind_text(14, now));
  NUVRA_TRY(s.bind_text(15, now));
  return s.run();
}

Status upsert_resource(Connection& c, const ResourceHandle& r, const std::string& now) {
  NUVRA_TRY_LET(auto s, c.prepare(kUpsertResource));
  NUVRA_TRY(s.bind_text(1, r.id));
  NUVRA_TRY(s.bind_text(2, r.instance_id));
  NUVRA_TRY(s.bind_text(3, r.connector_id));
  NUVRA_TRY(s.bind_text(4, r.kind));
  NUVRA_TRY(s.bind_text(5, r.display_name));
  NUVRA_TRY(s.bind_text(6, r.status));
  NUVRA_TRY(s.bind_text(7, json_list(r.capability_ids)));
  NUVRA_TRY(storage::bind_optional_text(s, 8, r.source_ref));
  NUVRA_TRY(s.bind_text(9, json::write(r.metadata_json)));
  NUVRA_TRY(s.bind_text(10, now));
  NUVRA_TRY(s.bind_text(11, now));
  return s.run();
}

// These overloads let one template read both rows held by value and rows held by pointer. A
// pointer is dereferenced unchecked, so it must not be null.
const ConnectionInstance& row_of(const ConnectionInstance& row) { return row; }
const ConnectionInstance& row_of(const ConnectionInstance* row) { return *row; }
const ResourceHandle& row_of(const ResourceHandle& row) { return row; }
const ResourceHandle& row_of(const ResourceHandle* row) { return *row; }

// Over rows of the caller's own or rows shared with the catalog (pointers to them).
template <class Instances, class Resources>
Status sync_in(Connection& c, const Instances& instances, const Resources& resources,
               const std::string& now) {
  // The freeze comes before the instance rows take their new digests.
  std::vector<std::string> drifted;
  // Collects the drifted instances first and changes nothing yet. Drift needs a digest on both
  // sides: a stored "sha256:aa…" against a projected "sha256:bb…" counts, while a new instance, or
  // one that had no digest until now, does not.
  for (const auto& item : instances) {
    const ConnectionInstance& instance = row_of(item);
    const std::optional<std::string> digest = foreign_host_catalog_digest(instance);
    if (!digest) continue;
    NUVRA_TRY_LET(std::optional<ConnectionInstance> stored,
                  get_app_connection_instance(c, instance.id));
    if (!stored) continue;
    // The stored row passes the same test as the projected one, so it gives a digest only if it
    // was itself a configured foreign host.
    const std::optional<std::string> old = foreign_host_catalog_digest(*stored);
    if (old && *old != *digest) drifted.push_back(instance.id);
  }
  for (const std::string& id : drifted) {
    // The lambda gives the NUVRA_TRY macros something to return from, so every failure inside ends
    // up in one place and gets the instance id added. Only active grants are touched; those with
    // another status keep it along with their updated_at.
    Status frozen = [&]() -> Status {
      NUVRA_TRY_LET(auto s, c.prepare("UPDATE app_connection_grants SET status = 'disabled', "
                                      "updated_at = ?1 WHERE instance_id = ?2 AND status = "
                                      "'active'"));
      NUVRA_TRY(s.bind_text(1, now));
      NUVRA_TRY(s.bind_text(2, id));
      return s.run();
    }();
    if (!frozen) return fail("冻结外部主机目录漂移授权失败({}): {}", id, frozen.error());
  }
  // Instances go in before resources, because a resource row refers to its instance by foreign key
  // and would be refused without it.
  for (const auto& item : instances) {
    const ConnectionInstance& instance = row_of(item);
    if (Status s = upsert_instance(c, instance, now); !s) {
      return fail("同步连接实例失败({}): {}", instance.id, s.error());
    }
  }
  std::vector<std::string> keep;
  keep.reserve(resources.size());
  for (const auto& item : resources) {
    const ResourceHandle& resource = row_of(item);
    if (Status s = upsert_resource(c, resource, now); !s) {
      return fail("同步连接资源失败({}): {}", resource.id, s.error());
    }
    // Every projected resource is kept, including one the upsert left unchanged.
    keep.push_back(resource.id);
  }
  // The grant's status is not looked at, so even a disabled grant keeps its session. This has to
  // run before the stale rows are deleted, since deleting a resource takes its grants with it.
  auto offline = c.prepare(
      "SELECT r.id FROM app_connection_resources r WHERE r.projection_managed = 1 AND "
      "r.instance_id = 'app:browser_automation' AND r.kind = 'browser_session' AND EXISTS "
      "(SELECT 1 FROM app_connection_grants g WHERE g.resource_id = r.id)");
  if (!offline) return fail("查询已授权浏览器会话失败: {}", offline.error());
  // The ids are read into a vector before the loop below starts updating the table they come from.
  NUVRA_TRY_LET(
      std::vector<std::string> granted,
      storage::collect_rows(
          *offline, [](storage::Statement& s) -> Result<std::string> { return s.column_text(0); },
          "读取已授权浏览器会话失败: ", "读取已授权浏览器会话失败: "));
  for (const std::string& id : granted) {
    // A session still in the projection keeps the status the upsert has just given it.
    if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
    Status marked = [&]() -> Status {
      // The status condition makes repeated syncs leave an already marked session alone, so
      // updated_at tells when it went offline.
      NUVRA_TRY_LET(auto s, c.prepare("UPDATE app_connection_resources SET status = "
                                      "'not-configured', updated_at = ?1 WHERE id = ?2 AND "
                                      "status IS NOT 'not-configured'"));
      NUVRA_TRY(s.bind_text(1, now));
      NUVRA_TRY(s.bind_text(2, id));
      return s.run();
    }();
    if (!marked) return fail("标记离线浏览器会话失败: {}", marked.error());
    // Without this the delete below would remove the session just marked, and its grants.
    keep.push_back(id);
  }
  // Resources are cleared before the instances they refer to. Both deletes go by ids alone, so the
  // two keep lists must be complete at this point.
  NUVRA_TRY(delete_stale_projection_rows(c, "app_connection_resources", keep));
  std::vector<std::string> instance_ids;
  instance_ids.reserve(instances.size());
  for (const auto& item : instances) instance_ids.push_back(row_of(item).id);
  return delete_stale_projection_rows(c, "app_connection_instances", instance_ids);
}

template <class Instances, class Resources>
Status sync_in_transaction(Connection& connection, const Instances& instances,
                           const Resources& resources) {
  // Immediate, not deferred: the sync reads before it writes, and a deferred transaction that
  // has to upgrade to a write lock fails at once when another writer got in between.
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return fail("启动连接投影同步失败: {}", tx.error());
  // Taken once, so that every row written by one sync carries the same time.
  const std::string now = now_rfc3339();
  // An error returns before the commit, and the transaction then undoes all earlier steps,
  // including grants already disabled.
  NUVRA_TRY(sync_in(connection, instances, resources, now));
  if (Status committed = tx->commit(); !committed) {
    return fail("提交连接投影同步失败: {}", committed.error());
  }
  return ok();
}

}  // namespace

// Reads the digest that sync_in compares to detect drift. Metadata that is not an object, a
// missing key, a value that is not a string and a malformed text all give none instead of an
// error, so they cannot make a sync fail.
std::optional<std::string> foreign_host_catalog_digest(const ConnectionInstance& instance) {
  if (instance.source_kind != "foreign_host" || instance.status != "configured") {
    return std::nullopt;
  }
  const boost::json::object* meta = instance.metadata_json.if_object();
  const boost::json::value* digest = meta ? meta->if_contains("catalogDigest") : nullptr;
  if (!digest || !digest->is_string()) return std::nullopt;
  const std::string_view text = digest->as_string();
  // 71 is the 7 characters of "sha256:" plus 64 digits. Checking the length first also keeps
  // begin() + 7 below within the text.
  if (text.size() != 71 || !text.starts_with("sha256:")) return std::nullopt;
  const bool hex = std::all_of(text.begin() + 7, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex) return std::nullopt;
  return std::string(text);
}

// Deletes only rows marked projection_managed, so resources added by hand survive. The table name
// becomes part of the SQL text because SQLite cannot bind identifiers; the table needs the columns
// id and projection_managed.
Status delete_stale_projection_rows(Connection& connection, std::string_view table,
                                    const std::vector<std::string>& keep) {
  Status deleted = [&]() -> Status {
    std::string sql = fmt::format("DELETE FROM {} WHERE projection_managed = 1", table);
    // An empty keep list leaves the condition out, and every managed row goes. That is how an
    // empty projection clears the table.
    if (!keep.empty()) {
      sql += " AND id NOT IN (";
      // Three kept ids give "AND id NOT IN (?,?,?)", one placeholder per id.
      for (std::size_t i = 0; i < keep.size(); ++i) sql += i == 0 ? "?" : ",?";
      sql += ")";
    }
    NUVRA_TRY_LET(auto s, connection.prepare(sql));
    for (std::size_t i = 0; i < keep.size(); ++i) {
      // SQLite counts parameters from 1, so keep[0] goes to parameter 1.
      NUVRA_TRY(s.bind_text(static_cast<int>(i + 1), keep[i]));
    }
    return s.run();
  }();
  if (!deleted) return fail("清理连接投影表 {} 失败: {}", table, deleted.error());
  return ok();
}

Status sync_connection_projection(Connection& connection,
                                  const std::vector<ConnectionInstance>& instances,
                                  const std::vector<ResourceHandle>& resources) {
  return sync_in_transaction(connection, instances, resources);
}

// The pointers are only read during the call, so the rows behind them must stay alive and
// unchanged until it returns.
Status sync_shared_connection_projection(Connection& connection,
                                         std::span<const ConnectionInstance* const> instances,
                                         std::span<const ResourceHandle* const> resources) {
  return sync_in_transaction(connection, instances, resources);
}

Status sync_shared_connection_projection(std::span<const ConnectionInstance* const> instances,
                                         std::span<const ResourceHandle* const> resources) {
  NUVRA_TRY_LET(Connection connection, storage::open_app_database());
  return sync_in_transaction(connection, instances, resources);
}

Status sync_connection_projection(const std::vector<ConnectionInstance>& instances,
                                  const std::vector<ResourceHandle>& resources) {
  // The connection lives only for this call; a failure to open it returns before any transaction
  // starts.
  NUVRA_TRY_LET(Connection connection, storage::open_app_database());
  return sync_connection_projection(connection, instances, resources);
}

}  // namespace nuvra::domain::connectors::store
