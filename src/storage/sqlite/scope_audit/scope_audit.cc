// The table scope audit.
#include "storage/sqlite/scope_audit/scope_audit.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "utils/time.h"

namespace nuvra::storage {
namespace bj = boost::json;

namespace {

// Any one of these makes a table "direct". Their order here is also the order in which a table's
// evidence is listed.
constexpr std::string_view kScopeColumns[] = {"tenant_id",        "project_id",
                                              "company_id",       "local_tenant_id",
                                              "local_project_id", "local_company_id"};

using Tables = std::map<std::string, std::vector<std::string>>;

// Table names cannot be bound as statement parameters, so they are quoted into the SQL. A quote
// inside the name is doubled: odd "name" becomes "odd ""name""".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool has(const std::vector<std::string>& columns, std::string_view c) {
  return std::find(columns.begin(), columns.end(), c) != columns.end();
}

bool has_scope_column(const std::vector<std::string>& columns) {
  for (auto c : kScopeColumns)
    if (has(columns, c)) return true;
  return false;
}

// Reads the first column of the first row, or 0 when there is no row. what and table serve only
// the error text, so the caller must already have put the quoted table name into sql.
Result<std::int64_t> count(Connection& c, const std::string& sql, std::string_view what,
                           std::string_view table) {
  auto stmt = c.prepare(sql);
  if (!stmt) return fail("{}({}): {}", what, table, stmt.error().text());
  auto row = stmt->step();
  if (!row) return fail("{}({}): {}", what, table, row.error().text());
  return *row == StepResult::kRow ? stmt->column_int64(0) : 0;
}

// Adds one line of evidence if the parent exists and carries a scope itself, by column or by the
// scope_kind/scope_id pair. It looks one level up only and does not follow the parent's own
// parents. column goes into the text alone; the child's columns are not consulted here.
void parent_link(const Tables& tables, std::string_view column, const std::string& parent,
                 std::vector<std::string>& evidence) {
  const auto it = tables.find(parent);
  if (it == tables.end()) return;
  // One scope column is enough, and the text is fixed: a parent with just project_id is still
  // reported as ".tenant_id/project_id".
  if (has_scope_column(it->second))
    evidence.push_back(fmt::format("{} -> {}.tenant_id/project_id", column, parent));
  else if (has(it->second, "scope_kind") && has(it->second, "scope_id"))
    evidence.push_back(fmt::format("{} -> {}.scope_kind/scope_id", column, parent));
}

// Known tables are matched by name, and a route counts only if the tables it passes through are in
// this database. An empty result means no route was found. name must be a key of tables, since
// at() throws otherwise.
std::vector<std::string> derivations(const Tables& tables, const std::string& name) {
  std::vector<std::string> e;
  // Checks presence only. Rules built on it take the parent's project_id as given, while those
  // using parent_link look at the parent's columns.
  const auto exists = [&](const char* t) { return tables.contains(t); };
  const auto one_of = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (name == "chat_runs" && exists("chat_threads"))
    e.emplace_back("thread_id -> chat_threads.project_id");
  // The two routes are independent and both can be listed; the one through the run also needs
  // chat_threads, where it ends.
  if (name == "chat_messages") {
    if (exists("chat_threads")) e.emplace_back("thread_id -> chat_threads.project_id");
    if (exists("chat_runs") && exists("chat_threads"))
      e.emplace_back("run_id -> chat_runs.thread_id -> chat_threads.project_id");
  }
  if (name == "chat_run_events" && exists("chat_runs") && exists("chat_threads"))
    e.emplace_back("run_id -> chat_runs.thread_id -> chat_threads.project_id");
  if (one_of({"chat_v2_context_compilations", "chat_v2_ledger_memory_stage1",
              "chat_v2_loop_ledger_entries", "chat_v2_context_facts", "chat_v2_stream_events",
              "chat_v2_business_links"})) {
    // The evidence names project_id, so that very column is required here and another scope column
    // would not do.
    const auto it = tables.find("chat_v2_session_ledgers");
    if (it != tables.end() && has(it->second, "project_id"))
      e.emplace_back("session_id -> chat_v2_session_ledgers.project_id");
  }
  if (one_of({"execution_events", "execution_leases", "execution_receipts", "execution_steps",
              "execution_checkpoints"})) {
    // Any scope column of execution_runs is enough, although the text names three.
    const auto it = tables.find("execution_runs");
    if (it != tables.end() && has_scope_column(it->second))
      e.emplace_back("run_id -> execution_runs.tenant_id/project_id/company_id");
  }
  if (name == "scheduled_task_runs" && exists("scheduled_tasks"))
    e.emplace_back("task_id -> scheduled_tasks.project_id");
  if (name == "nuvra_note_collection_items") {
    if (exists("nuvra_note_collections"))
      e.emplace_back("collection_id -> nuvra_note_collections.project_id");
    if (exists("nuvra_notes")) e.emplace_back("note_id -> nuvra_notes.project_id");
  }
  if (name == "live_artifact_refresh_runs") {
    if (exists("live_artifacts")) e.emplace_back("artifact_id -> live_artifacts.project_id");
    if (exists("capability_runs")) e.emplace_back("run_id -> capability_runs.project_id");
  }
  if (name == "capability_run_events") {
    if (exists("capability_runs")) e.emplace_back("run_id -> capability_runs.project_id");
    if (exists("live_artifacts")) e.emplace_back("artifact_id -> live_artifacts.project_id");
  }
  if (name == "live_artifact_versions" && exists("live_artifacts"))
    e.emplace_back("artifact_id -> live_artifacts.project_id");
  if (one_of({"app_connection_resources", "app_connection_route_health",
              "app_connection_sync_states", "app_connection_grants"}))
    parent_link(tables, "instance_id", "app_connection_instances", e);
  if (name == "audio_voices") parent_link(tables, "connection_id", "app_connection_instances", e);
  if (name == "work_pack_instance_runs")
    parent_link(tables, "instance_id", "work_pack_instances", e);
  // The run route counts only if work_pack_instance_runs has a scope of its own; its link to
  // work_pack_instances is not followed from here.
  if (name == "work_pack_reusable_revisions") {
    parent_link(tables, "source_instance_id", "work_pack_instances", e);
    parent_link(tables, "source_run_id", "work_pack_instance_runs", e);
  }
  if (name == "knowledge_test_runs") {
    parent_link(tables, "knowledge_base_id", "knowledge_bases", e);
    parent_link(tables, "index_id", "knowledge_indexes", e);
  }
  if (name == "knowledge_base_bindings")
    parent_link(tables, "knowledge_base_id", "knowledge_bases", e);
  if (one_of({"knowledge_index_sources", "knowledge_index_chunks", "knowledge_refresh_runs"}))
    parent_link(tables, "index_id", "knowledge_indexes", e);
  if (name == "deliverable_source_refs") parent_link(tables, "deliverable_id", "deliverables", e);
  if (name == "connector_usage_outbox")
    parent_link(tables, "usage_event_id", "connector_usage_events", e);
  if (name == "connector_quota_reservations") {
    parent_link(tables, "policy_id", "connector_quota_policies", e);
    parent_link(tables, "invocation_id", "connector_action_invocations", e);
  }
  if (name == "image_material_set_revisions")
    parent_link(tables, "set_id", "image_material_sets", e);
  // A fallback by naming pattern, tried only when the rules above found nothing. For
  // foo_index_items the suffix "_items" is cut, then "foo_index" and "foo_indexs" are looked up,
  // and whichever exists is tested as the parent.
  if (e.empty() && has(tables.at(name), "index_id"))
    for (std::string_view suffix : {"_sources", "_chunks", "_items"})
      if (name.ends_with(suffix)) {
        const std::string base = name.substr(0, name.size() - suffix.size());
        for (const auto& candidate : {base, base + "s"})
          if (tables.contains(candidate)) parent_link(tables, "index_id", candidate, e);
      }
  // std::unique removes only neighbouring duplicates, so the sort must come first. It also makes
  // the order of the evidence independent of the order of the rules.
  std::sort(e.begin(), e.end());
  e.erase(std::unique(e.begin(), e.end()), e.end());
  return e;
}

// Counts the checkpoints that fail any check. A good sync_key is the connector id, a colon and the
// instance id: with connector "abc" and key "abc:i7", the first 4 characters must be "abc:" and
// the instance id starts at character 5. The left joins keep rows without a matching instance or
// tenant, and the IS NULL tests are needed because comparing with NULL is never true.
constexpr std::string_view kCheckpointQuery =
    "SELECT COUNT(*) FROM app_connection_content_sync_checkpoints c LEFT JOIN "
    "app_connection_instances i ON i.id = substr(c.sync_key, length(c.connector_id) + 2) LEFT "
    "JOIN tenants t ON t.id = c.tenant_id WHERE c.tenant_id IS NULL OR trim(c.tenant_id) = '' OR "
    "substr(c.sync_key, 1, length(c.connector_id) + 1) != c.connector_id || ':' OR i.id IS NULL "
    "OR i.connector_id != c.connector_id OR i.tenant_id IS NULL OR i.tenant_id != c.tenant_id OR "
    "t.id IS NULL";

}  // namespace

// Works in passes: table names, then columns, then the classification, which must know the columns
// of other tables as well. Any failing statement ends the audit with an error, so no partial
// report is returned.
Result<bj::object> audit_sqlite_table_scopes(Connection& c) {
  Tables tables;
  {
    auto stmt = c.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER "
        "BY name");
    if (!stmt) return fail("准备 SQLite table scope 查询失败: {}", stmt.error().text());
    while (true) {
      auto row = stmt->step();
      if (!row) return fail("读取 SQLite table scope 清单失败: {}", row.error().text());
      if (*row == StepResult::kDone) break;
      // The column list starts empty and is filled by the next loop. The map keeps the tables
      // sorted by name, which sets their order in the report.
      tables.emplace(stmt->column_text(0), std::vector<std::string>{});
    }
  }
  for (auto& [name, columns] : tables) {
    auto stmt = c.prepare("PRAGMA table_info(" + quote_identifier(name) + ")");
    if (!stmt) return fail("准备 SQLite column scope 查询失败({}): {}", name, stmt.error().text());
    while (true) {
      auto row = stmt->step();
      if (!row) return fail("读取 SQLite column scope 失败({}): {}", name, row.error().text());
      if (*row == StepResult::kDone) break;
      // Column 1 of table_info is the column's name; column 0 is its position.
      columns.push_back(stmt->column_text(1));
    }
  }
  bj::array entries;
  std::size_t direct = 0, indirect = 0, missing = 0, internal = 0;
  for (const auto& [name, columns] : tables) {
    const bool tenant = has(columns, "tenant_id") || has(columns, "local_tenant_id");
    const bool project = has(columns, "project_id") || has(columns, "local_project_id");
    const bool company = has(columns, "company_id") || has(columns, "local_company_id");
    // Beside a cloud_workspace_id column, workspace_id is not counted as internal.
    const bool workspace = has(columns, "workspace_id") && !has(columns, "cloud_workspace_id");
    // Three states: unset when the table lacks the pair, true when no row has a blank value, false
    // when at least one has. A table without rows counts as clean.
    std::optional<bool> explicit_clean;
    if (has(columns, "scope_kind") && has(columns, "scope_id")) {
      NUVRA_TRY_LET(auto empty, count(c,
                                      "SELECT COUNT(*) FROM " + quote_identifier(name) +
                                          " WHERE trim(scope_kind) = '' OR trim(scope_id) = ''",
                                      "读取 SQLite explicit scope 失败", name));
      explicit_clean = empty == 0;
    }
    std::vector<std::string> evidence, diagnostics;
    std::string status;
    for (auto col : kScopeColumns)
      if (has(columns, col)) evidence.emplace_back(col);
    // tenants needs no tenant_id to be "direct", because its rows are the owners themselves.
    if (name == "tenants") evidence.emplace_back("tenant root");
    // A direct table skips both the derivations and the explicit pair, so blank scope_kind values
    // there leave no diagnostic.
    if (!evidence.empty()) {
      status = "direct";
    } else {
      // Parent routes and a clean pair add up as evidence. A pair with blanks only adds a
      // diagnostic: the table is still "indirect" if a parent route exists, and otherwise
      // "missing" with two diagnostics.
      evidence = derivations(tables, name);
      if (explicit_clean && *explicit_clean)
        evidence.emplace_back("scope_kind/scope_id explicit local scope");
      if (explicit_clean && !*explicit_clean)
        diagnostics.emplace_back("one or more rows have empty scope_kind/scope_id");
      if (!evidence.empty()) {
        status = "indirect";
      } else {
        status = "missing";
        diagnostics.emplace_back(
            "no local tenant/project/company scope column or supported derivation");
      }
    }
    // For this table the tenant_id column alone is not enough; its rows must agree with the
    // instances and tenants they refer to. The query names app_connection_instances and tenants,
    // so if either table is absent the prepare fails and so does the audit.
    if (name == "app_connection_content_sync_checkpoints" && has(columns, "tenant_id")) {
      auto stmt = c.prepare(kCheckpointQuery);
      if (!stmt) return fail("audit content checkpoint scope failed: {}", stmt.error().text());
      auto row = stmt->step();
      if (!row) return fail("audit content checkpoint scope failed: {}", row.error().text());
      const auto unverified = *row == StepResult::kRow ? stmt->column_int64(0) : 0;
      if (unverified > 0) {
        // One unverified row overrides the status found above and drops its evidence. This has to
        // happen before the counters below, so that the summary agrees with the entry.
        status = "missing";
        evidence.clear();
        diagnostics.push_back(fmt::format(
            "{}; content checkpoints have no verified tenant/instance scope", unverified));
      }
    }
    // Only a note: the status stays as it was, so a table with nothing but workspace_id remains
    // "missing".
    if (workspace)
      diagnostics.emplace_back(
          "workspace_id is treated as internal/artifact scope, not cloud workspaceId");
    NUVRA_TRY_LET(auto rows, count(c, "SELECT COUNT(1) FROM " + quote_identifier(name),
                                   "读取 SQLite table row count 失败", name));
    (status == "direct" ? direct : status == "indirect" ? indirect : missing) += 1;
    // Counted beside the three statuses and not as a fourth: direct, indirect and missing add up
    // to tableCount, while this number overlaps them.
    if (workspace) ++internal;
    bj::array cols, ev, diag;
    for (const auto& x : columns) cols.emplace_back(x);
    for (const auto& x : evidence) ev.emplace_back(x);
    for (const auto& x : diagnostics) diag.emplace_back(x);
    entries.emplace_back(bj::object{{"name", name},
                                    {"rowCount", std::max<std::int64_t>(rows, 0)},
                                    {"columns", std::move(cols)},
                                    {"scopeStatus", status},
                                    {"scopeEvidence", std::move(ev)},
                                    {"hasTenantId", tenant},
                                    {"hasProjectId", project},
                                    {"hasCompanyId", company},
                                    {"hasInternalWorkspaceId", workspace},
                                    {"diagnostics", std::move(diag)}});
  }
  // The connection does not tell its path, so databasePath holds a fixed text that a caller who
  // knows the file can replace.
  return bj::object{
      {"schemaVersion", 1},
      {"databasePath", ":memory-or-connection"},
      {"generatedAt", now_rfc3339()},
      {"tableCount", tables.size()},
      {"summary", bj::object{{"directCount", direct},
                             {"indirectCount", indirect},
                             {"missingCount", missing},
                             {"internalWorkspaceIdCount", internal}}},
      {"tables", std::move(entries)},
      {"redaction",
       "metadata-only; table names, column names, row counts, and scope derivation notes; no row "
       "values"}};
}

Result<bj::object> audit_app_db_table_scopes() {
  NUVRA_TRY_LET(auto connection, open_app_database());
  NUVRA_TRY_LET(auto report, audit_sqlite_table_scopes(connection));
  // The key already exists in the report, so this replaces the fixed text and adds no second
  // member.
  report["databasePath"] = storage_plane::app_db_path().string();
  return report;
}

}  // namespace nuvra::storage
