// Grant rules, the grant writer and manual resources.
#include "domain/connectors/store/grant_rules.h"

#include <algorithm>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::store {
namespace {

using storage::Connection;
using storage::StepResult;

// Puts scope kinds, statuses and resource kinds into one form before they are compared, so " ORG "
// is matched as "org". It accepts nothing by itself; each caller checks the result against its own
// list or character set.
std::string folded(std::string_view text) { return ascii_lowercase(trim(text)); }

// Treats a blank optional like an absent one. An id of "  " therefore takes the no-value path, a
// NULL column or a generated id, and is never looked up or stored as an empty string.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Ties a normalized scope kind to the table holding its rows and to the label used in refusals.
// The table name is formatted straight into SQL, so it must stay a fixed identifier.
struct ScopeTable {
  std::string_view kind;
  std::string_view table;
  std::string_view label;
};
// The kinds capability and browser_pairing have no entry here, so no row is looked up for them.
constexpr ScopeTable kScopeTables[] = {
    {"organization", "companies", "组织"},
    {"role", "company_roles", "角色"},
    {"project", "projects", "项目"},
};

// Validates first, then upserts, and opens no transaction of its own: store_connection_grant wraps
// it in one, while write_connection_grant relies on its caller's. When an input breaks several
// rules, the order of the checks decides which message comes back, and the tests pin that order,
// so moving a check changes visible results.
Result<ConnectionGrant> write_grant(Connection& c, const UpsertConnectionGrantInput& input) {
  // 1, 2: the instance and the resource.
  const std::string instance_id(trim(input.instance_id));
  if (instance_id.empty()) return fail("连接实例不能为空");
  NUVRA_TRY_LET(std::optional<ConnectionInstance> instance,
                get_app_connection_instance(c, instance_id));
  if (!instance) return fail("连接实例不存在: {}", instance_id);
  // Without a resource id the column is stored as NULL and both resource rules, ownership and
  // support for the capability, are skipped.
  const std::optional<std::string> resource_id = trimmed_or_none(input.resource_id);
  std::optional<ResourceHandle> resource;
  if (resource_id) {
    NUVRA_TRY_ASSIGN(resource, get_connection_resource(c, *resource_id));
    if (!resource) return fail("连接资源不存在: {}", *resource_id);
    // Both ids can exist and still not belong together. This stops a grant from pairing one
    // instance with a resource of another.
    if (resource->instance_id != instance->id) return fail("连接资源不属于目标实例");
  }
  // 3 to 5: the scope.
  NUVRA_TRY_LET(std::string scope_kind, normalize_grant_scope_kind(input.scope_kind));
  const std::string scope_id(trim(input.scope_id));
  if (scope_id.empty()) return fail("授权对象 ID 不能为空");
  // The kinds in the table are distinct, so at most one row check runs.
  for (const ScopeTable& t : kScopeTables) {
    if (t.kind == scope_kind) NUVRA_TRY(ensure_grant_scope_active(c, t.table, scope_id, t.label));
  }
  // A pairing scope has no table to be looked up in, so the shape of its id is what gets checked.
  if (scope_kind == kBrowserPairingScope && !is_paired_browser_scope_id(scope_id)) {
    return fail("浏览器配对授权的范围无效");
  }
  // 6 to 8: id, browser rule, label, status, targets.
  std::string id = trimmed_or_none(input.id).value_or(new_uuid_v4());
  const std::optional<std::string> capability_id = trimmed_or_none(input.capability_id);
  // Needs the trimmed optionals: a blank resource id must count as none here, because a pairing
  // grant may not name a resource.
  NUVRA_TRY(check_browser_capture_grant(instance->id, resource_id, capability_id, scope_kind));
  const std::optional<std::string> label = trimmed_or_none(input.grantee_label);
  // An absent status means active, the stricter case, since it requires configured targets. A
  // status that is present but blank is not absent: it folds to "" and is refused.
  NUVRA_TRY_LET(std::string status, normalize_grant_status(input.status.value_or("active")));
  NUVRA_TRY(check_active_grant_targets(*instance, resource, capability_id, status));

  // One timestamp serves both columns, so a new row starts with created_at equal to updated_at.
  // The conflict branch leaves created_at out of its list, which is how an existing row keeps its
  // own.
  const std::string now = now_rfc3339();
  NUVRA_TRY_LET(
      auto statement,
      c.prepare("INSERT INTO app_connection_grants (id, instance_id, resource_id, capability_id, "
                "scope_kind, scope_id, grantee_label, status, created_at, updated_at) VALUES "
                "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
                "instance_id = excluded.instance_id, resource_id = excluded.resource_id, "
                "capability_id = excluded.capability_id, scope_kind = excluded.scope_kind, "
                "scope_id = excluded.scope_id, grantee_label = excluded.grantee_label, "
                "status = excluded.status, updated_at = excluded.updated_at"));
  // The lambda gathers bind and run failures into one Status, so they all get the same prefix
  // below. NUVRA_TRY inside it returns from the lambda, not from write_grant.
  Status bound = [&]() -> Status {
    NUVRA_TRY(statement.bind_text(1, id));
    NUVRA_TRY(statement.bind_text(2, instance->id));
    NUVRA_TRY(storage::bind_optional_text(statement, 3, resource_id));
    NUVRA_TRY(storage::bind_optional_text(statement, 4, capability_id));
    NUVRA_TRY(statement.bind_text(5, scope_kind));
    NUVRA_TRY(statement.bind_text(6, scope_id));
    NUVRA_TRY(storage::bind_optional_text(statement, 7, label));
    NUVRA_TRY(statement.bind_text(8, status));
    NUVRA_TRY(statement.bind_text(9, now));
    NUVRA_TRY(statement.bind_text(10, now));
    return statement.run();
  }();
  if (!bound) return fail("保存连接授权失败: {}", bound.error());
  // Reads the row back because the input does not tell the whole result: after an update,
  // created_at is known only to the database.
  NUVRA_TRY_LET(std::optional<ConnectionGrant> stored, get_connection_grant(c, id));
  if (!stored) return fail("连接授权写入后无法读取");
  return std::move(*stored);
}

}  // namespace

Result<std::string> normalize_grant_scope_kind(std::string_view kind) {
  const std::string k = folded(kind);
  // Both spellings collapse to the long one because kScopeTables is matched by exact text; a
  // stored "org" would pass by the company check.
  if (k == "org" || k == "organization") return std::string("organization");
  if (k == "role" || k == "project" || k == "capability" || k == kBrowserPairingScope) return k;
  return fail("不支持的授权范围: {}", kind);
}

Result<std::string> normalize_grant_status(std::string_view status) {
  const std::string s = folded(status);
  if (s == "active" || s == "disabled") return s;
  return fail("不支持的授权状态: {}", status);
}

// The name is bound as a value and matched against real tables only; a view of that name does not
// count.
Result<bool> connection_table_exists(Connection& connection, std::string_view table) {
  auto exists = [&]() -> Result<bool> {
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' "
                                             "AND name = ?1 LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, table));
    NUVRA_TRY_LET(StepResult r, s.step());
    // No row is a plain false, not an error. Only a failed prepare, bind or step becomes the error
    // below.
    return r == StepResult::kRow;
  }();
  if (!exists) return fail("检查数据表失败({}): {}", table, exists.error());
  return exists;
}

Status ensure_grant_scope_active(Connection& connection, std::string_view table,
                                 std::string_view scope_id, std::string_view label) {
  NUVRA_TRY_LET(bool exists, connection_table_exists(connection, table));
  // Returning here also keeps the SELECT below from being prepared against a missing table, which
  // would fail.
  if (!exists) return ok();
  struct Row {
    std::string status;
    std::optional<std::string> archived_at;
  };
  // Keeps three outcomes apart: an error when the database fails, an empty optional when there is
  // no such row, and the row itself.
  auto read = [&]() -> Result<std::optional<Row>> {
    // SQL cannot bind a table name, so it is formatted in and callers must pass a fixed
    // identifier. The scope id is bound.
    NUVRA_TRY_LET(auto s, connection.prepare(fmt::format(
                              "SELECT status, archived_at FROM {} WHERE id = ?1 LIMIT 1", table)));
    NUVRA_TRY(s.bind_text(1, scope_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<Row>();
    return std::optional<Row>(Row{s.column_text(0), storage::optional_text(s, 1)});
  }();
  if (!read) return fail("检查授权{}失败: {}", label, read.error());
  if (!*read) return fail("授权{}不存在: {}", label, scope_id);
  // Either mark is enough: a row whose status is still active but which has an archived_at is
  // refused. Other statuses are let through.
  if ((*read)->archived_at || (*read)->status == "archived") {
    return fail("授权{}已归档: {}", label, scope_id);
  }
  return ok();
}

bool is_paired_browser_scope_id(std::string_view scope_id) {
  constexpr std::string_view kPrefix = "paired:";
  // The length must be exactly 7 + 64 = 71. Nothing is folded here, so upper-case digits are
  // refused.
  if (scope_id.size() != kPrefix.size() + 64 || !scope_id.starts_with(kPrefix)) return false;
  return std::all_of(scope_id.begin() + kPrefix.size(), scope_id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The rule works both ways: a pairing scope takes nothing but the capture capability, and that
// capability takes no other scope. With no capability, capture is false, so a role grant passes
// and a pairing grant is refused.
Status check_browser_capture_grant(std::string_view instance_id,
                                   const std::optional<std::string>& resource_id,
                                   const std::optional<std::string>& capability_id,
                                   std::string_view scope_kind) {
  const bool capture = capability_id && *capability_id == kBrowserCaptureCapability;
  const bool fits = scope_kind == kBrowserPairingScope
                        ? instance_id == kBrowserAutomationInstance && !resource_id && capture
                        : !capture;
  if (!fits) return fail("浏览器保存权限只能绑定当前配对的浏览器");
  return ok();
}

// The status rule and the capability rule are independent. A disabled grant skips the configured
// checks but must still name a capability its targets offer.
Status check_active_grant_targets(const ConnectionInstance& instance,
                                  const std::optional<ResourceHandle>& resource,
                                  const std::optional<std::string>& capability_id,
                                  std::string_view status) {
  if (status == "active") {
    if (instance.status != "configured") {
      return fail("连接实例尚未配置完成，不能授予 active 权限: {}", instance.id);
    }
    if (resource && resource->status != "configured") {
      return fail("连接资源尚未配置完成，不能授予 active 权限: {}", resource->id);
    }
  }
  if (capability_id) {
    // The match is exact, including case. An instance with an empty list refuses every named
    // capability.
    if (!contains(instance.capability_ids, *capability_id)) {
      return fail("连接实例不提供能力: {}", *capability_id);
    }
    if (resource && !resource_supports_capability(*resource, *capability_id)) {
      return fail("连接资源不支持能力 {}: {}", *capability_id, resource->id);
    }
  }
  return ok();
}

// For "  App:Mail / Inbox  " the trimmed lower-case text is "app:mail / inbox"; ":" becomes "-",
// the three characters " / " become a single "-", and the result is "app-mail-inbox".
std::string slugify_connection_id_part(std::string_view text) {
  std::string out;
  for (char c : ascii_lowercase(trim(text))) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    const char next = keep ? c : '-';
    // Compares the replaced character, so hyphens already in the text collapse too: "a--b" gives
    // "a-b".
    if (next == '-' && !out.empty() && out.back() == '-') continue;
    out += next;
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The fallback keeps an id built from slugs from having an empty segment.
  return out.empty() ? std::string("resource") : out;
}

// Trimming comes before the comparison, so " a " and "a" count as repeats. Case is kept, so "A"
// and "a" stay separate entries.
std::vector<std::string> normalize_capability_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    std::string t(trim(id));
    if (!t.empty() && !contains(out, t)) out.push_back(std::move(t));
  }
  return out;
}

Result<ConnectionGrant> store_connection_grant(Connection& connection,
                                               const UpsertConnectionGrantInput& input) {
  // The rules read the rows the write depends on, so both happen under the write lock.
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(connection));
  NUVRA_TRY_LET(ConnectionGrant grant, write_grant(connection, input));
  // Reached only when every rule passed and the row was read back; a refusal returns earlier with
  // nothing committed.
  NUVRA_TRY(tx.commit());
  return grant;
}

Result<ConnectionGrant> write_connection_grant(Connection& connection,
                                               const UpsertConnectionGrantInput& input) {
  return write_grant(connection, input);
}

// Opens a connection for each call, so threads can use this overload without sharing one.
Result<ConnectionGrant> store_connection_grant(const UpsertConnectionGrantInput& input) {
  NUVRA_TRY_LET(Connection connection, storage::open_app_database());
  return store_connection_grant(connection, input);
}

// The transaction starts before the instance is looked up, so the instance cannot change between
// that check and the write that copies its connector id.
Result<ResourceHandle> upsert_connection_resource(const UpsertConnectionResourceInput& input) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
  const std::string instance_id(trim(input.instance_id));
  if (instance_id.empty()) return fail("连接实例不能为空");
  NUVRA_TRY_LET(std::optional<ConnectionInstance> instance,
                get_app_connection_instance(c, instance_id));
  if (!instance) return fail("连接实例不存在: {}", instance_id);
  const std::string kind = folded(input.kind);
  if (kind.empty()) return fail("资源类型不能为空");
  // The kind goes into the generated id without being slugged, so this check is what keeps ":"
  // from adding a segment there.
  const bool kind_ok = std::all_of(kind.begin(), kind.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
           ch == '_';
  });
  if (!kind_ok) return fail("不支持的资源类型: {}", input.kind);
  const std::string display_name(trim(input.display_name));
  if (display_name.empty()) return fail("资源名称不能为空");
  const std::string given_status = input.status.value_or("configured");
  const std::string status = folded(given_status);
  if (status != "error" && status != "disabled" && status != "configured" &&
      status != "not-configured") {
    return fail("不支持的资源状态: {}", given_status);
  }
  const std::optional<std::string> source_ref = trimmed_or_none(input.source_ref);
  // A given id is used trimmed but otherwise unchanged. A derived one repeats for the same
  // instance, kind and source reference, so writing again updates the same row; with no reference,
  // or a blank one, a new UUID makes each row separate.
  std::string id = trimmed_or_none(input.id).value_or(
      fmt::format("manual:{}:{}:{}", slugify_connection_id_part(instance_id), kind,
                  source_ref ? slugify_connection_id_part(*source_ref) : new_uuid_v4()));
  // An absent list is stored as an empty array. The entries are not compared with the instance's
  // list here; a grant checks both lists when it is written.
  boost::json::array capabilities;
  for (std::string& cap :
       normalize_capability_ids(input.capability_ids.value_or(std::vector<std::string>{}))) {
    capabilities.emplace_back(std::move(cap));
  }
  const boost::json::value metadata =
      input.metadata_json ? *input.metadata_json : boost::json::value(boost::json::object());
  // The statement below sets projection_managed to 0 in its update branch as well, so writing over
  // an existing id turns that row into a manual one.
  const std::string now = now_rfc3339();
  Status written = [&]() -> Status {
    NUVRA_TRY_LET(
        auto s,
        c.prepare("INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, "
                  "display_name, status, capability_ids_json, source_ref, metadata_json, "
                  "projection_managed, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                  "?7, ?8, ?9, 0, ?10, ?11) ON CONFLICT(id) DO UPDATE SET "
                  "instance_id = excluded.instance_id, connector_id = excluded.connector_id, "
                  "kind = excluded.kind, display_name = excluded.display_name, "
                  "status = excluded.status, capability_ids_json = excluded.capability_ids_json, "
                  "source_ref = excluded.source_ref, metadata_json = excluded.metadata_json, "
                  "projection_managed = 0, updated_at = excluded.updated_at"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, instance->id));
    // Taken from the instance row because the input has no connector field, so the two cannot
    // disagree.
    NUVRA_TRY(s.bind_text(3, instance->connector_id));
    NUVRA_TRY(s.bind_text(4, kind));
    NUVRA_TRY(s.bind_text(5, display_name));
    NUVRA_TRY(s.bind_text(6, status));
    NUVRA_TRY(s.bind_text(7, json::write(capabilities)));
    NUVRA_TRY(storage::bind_optional_text(s, 8, source_ref));
    NUVRA_TRY(s.bind_text(9, json::write(metadata)));
    NUVRA_TRY(s.bind_text(10, now));
    NUVRA_TRY(s.bind_text(11, now));
    return s.run();
  }();
  if (!written) return fail("保存连接资源失败: {}", written.error());
  // Read before the commit, so if the row cannot be read back the function returns and the upsert
  // is not kept.
  NUVRA_TRY_LET(std::optional<ResourceHandle> stored, get_connection_resource(c, id));
  if (!stored) return fail("连接资源写入后无法读取");
  NUVRA_TRY(tx.commit());
  return std::move(*stored);
}

}  // namespace nuvra::domain::connectors::store
