// Local data reset: category names and tables, and the reset transaction that empties the tables
// and prunes the execution-ledger runs that lost their owner.
#include "storage/data_reset.h"

#include <algorithm>
#include <array>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/text.h"

namespace nuvra::storage {

namespace {

// Listing order carries no deletion constraint, because the reset runs with foreign keys off.
// "chat_runs" is also in kOwnerTables, so it is emptied in the early owner pass and the other
// names here in the later one.
constexpr std::array<std::string_view, 11> kChatRuntimeTables = {"chat_messages",
                                                                 "chat_v2_context_facts",
                                                                 "chat_v2_context_compilations",
                                                                 "chat_v2_loop_ledger_entries",
                                                                 "chat_v2_session_ledgers",
                                                                 "chat_v2_stream_events",
                                                                 "chat_v2_business_links",
                                                                 "chat_v2_snapshots",
                                                                 "chat_run_events",
                                                                 "chat_runs",
                                                                 "chat_threads"};

constexpr std::array<std::string_view, 20> kWorkspaceDataTables = {
    "work_pack_assignment_operations",
    "work_pack_instance_runs",
    "work_pack_reusable_revisions",
    "work_pack_instances",
    "role_skill_bindings",
    "role_workflow_bindings",
    "agent_assignments",
    "execution_policies",
    "budget_policies",
    "approval_records",
    "workflow_bindings",
    "inbox_tasks",
    "company_setup_drafts",
    "opc_drafts",
    "goals",
    "projects",
    "departments",
    "company_profiles",
    "company_roles",
    "companies"};

// Holds two owner tables, capability_runs and scheduled_task_runs. Both are emptied before the
// ledger is pruned, whatever their position in this list.
constexpr std::array<std::string_view, 7> kCapabilityRuntimeTables = {
    "capability_run_events", "capability_runs",      "media_jobs",    "scheduled_task_runs",
    "scheduled_tasks",       "template_import_jobs", "role_templates"};

// Only the knowledge tables whose names are known; children before their bases.
constexpr std::array<std::string_view, 7> kKnowledgeSearchTables = {
    "knowledge_test_runs",     "knowledge_refresh_runs",  "knowledge_index_chunks",
    "knowledge_index_sources", "knowledge_base_bindings", "knowledge_indexes",
    "knowledge_bases"};

constexpr std::array<std::string_view, 5> kArtifactDeliveryTables = {
    "deliverable_source_refs", "deliverables", "live_artifact_versions",
    "live_artifact_refresh_runs", "live_artifacts"};

// Ties a value of execution_runs.kind to the table whose execution_run_id column points back at
// the run. Both strings are pasted into SQL text, so they must stay fixed names from the code.
struct OwnerTable {
  std::string_view kind;
  std::string_view table;
};

// "workflow" has no entry on purpose of the pruning rules: such a run has no owner row, and its
// fate follows from its parent run in prune_ledger. A new kind needs an entry here and a place in
// execution_kinds.
constexpr std::array<OwnerTable, 4> kOwnerTables = {{{"chat", "chat_runs"},
                                                     {"capability", "capability_runs"},
                                                     {"scheduled_task", "scheduled_task_runs"},
                                                     {"work_pack", "work_pack_instance_runs"}}};

// Each table here is matched on a run_id column. They have to be cleared explicitly, since ON
// DELETE CASCADE does not fire while foreign keys are off.
constexpr std::array<std::string_view, 5> kLedgerChildTables = {
    "execution_receipts", "execution_checkpoints", "execution_events", "execution_steps",
    "execution_leases"};

// Expects a name already passed through normalize_data_reset_category; "skills" itself would give
// an empty list. Empty means the reset touches neither the exemptions nor the run ledger.
std::vector<std::string_view> execution_kinds(std::string_view category) {
  if (category == "chat_runtime") return {"chat"};
  if (category == "capability_runtime") return {"workflow", "capability", "scheduled_task"};
  if (category == "workspace_data") return {"work_pack"};
  return {};
}

bool is_owner_table(std::string_view table) {
  return std::any_of(kOwnerTables.begin(), kOwnerTables.end(),
                     [&](const OwnerTable& o) { return o.table == table; });
}

// Restores enforcement when the reset ends, after the transaction is gone (the pragma is a no-op
// inside one).
struct ForeignKeysBackOn {
  Connection& connection;
  // A destructor cannot return a Status, so the outcome is dropped. Enforcement is switched on
  // regardless of its setting before the reset.
  ~ForeignKeysBackOn() { (void)connection.exec("PRAGMA foreign_keys = ON;"); }
};

// Runs a statement with text parameters; the rows it changed.
Result<std::int64_t> run_counted(Connection& connection, const std::string& sql,
                                 std::span<const std::string_view> params = {}) {
  NUVRA_TRY_LET(auto statement, connection.prepare(sql));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to the first question mark.
    NUVRA_TRY(statement.bind_text(static_cast<int>(i + 1), params[i]));
  }
  NUVRA_TRY(statement.run());
  // Read straight after the run, before another statement on the connection replaces the count.
  return connection.changes();
}

// 3 gives "?,?,?" and 0 gives an empty string. The text goes inside IN (...), and the same list
// must then be bound in full.
std::string placeholders(std::size_t n) {
  std::vector<std::string_view> marks(n, "?");
  return fmt::format("{}", fmt::join(marks, ","));
}

// "no owner row refers to the run" for each kind whose owner table exists; a kind whose owner
// table is missing has no owner rows at all.
std::string ownerless_condition(Connection& connection, std::string_view alias) {
  std::vector<std::string> clauses;
  for (const OwnerTable& owner : kOwnerTables) {
    // For alias "run" and the chat entry the clause reads: run.kind = 'chat' AND no chat_runs row
    // has execution_run_id = run.id. The parentheses added below keep each AND group intact once
    // the clauses are joined with OR. A workflow run matches none of them.
    std::string clause = fmt::format("{}.kind = '{}'", alias, owner.kind);
    if (data_reset_table_exists(connection, owner.table)) {
      clause += fmt::format(" AND NOT EXISTS (SELECT 1 FROM {} o WHERE o.execution_run_id = {}.id)",
                            quote_sql_identifier(owner.table), alias);
    }
    clauses.push_back("(" + clause + ")");
  }
  return fmt::format("{}", fmt::join(clauses, " OR "));
}

// Works in a fixed order: collect the doomed ids, re-root the survivors, delete the child rows,
// then the runs. The ids sit in a temp table because all of these statements share them. The
// result counts deleted rows only, not the re-rooted ones. The kinds must not be empty.
Result<std::int64_t> prune_ledger(Connection& connection, std::span<const std::string_view> kinds) {
  std::int64_t total = 0;
  if (Status s = connection.exec(
          "DROP TABLE IF EXISTS temp.execution_reset_doomed;"
          "CREATE TEMP TABLE execution_reset_doomed (id TEXT PRIMARY KEY NOT NULL);");
      !s) {
    return fail("准备 execution reset owner set 失败: {}", s.error().text());
  }

  // The same ownership test is needed twice, once for the starting runs and once for the runs
  // below them, so it is built under each alias.
  const std::string seed_owners = ownerless_condition(connection, "run");
  const std::string child_owners = ownerless_condition(connection, "child");
  // Starting runs are limited to the given kinds: ownerless ones, plus workflows with no parent or
  // a parent row that is gone. The walk down parent_run_id ignores that limit: child workflows
  // always follow, other children only when ownerless. Say ownerless chat run A has workflow B,
  // which has capability run C with a capability_runs row: A and B are doomed, C survives, and the
  // walk stops there. UNION drops repeated ids, so a loop of parents still ends.
  const std::string collect = fmt::format(
      "INSERT OR IGNORE INTO execution_reset_doomed(id) "
      "WITH RECURSIVE doomed(id) AS ("
      "SELECT run.id FROM execution_runs run WHERE run.kind IN ({marks}) AND ({seed} OR "
      "(run.kind = 'workflow' AND (run.parent_run_id IS NULL OR NOT EXISTS "
      "(SELECT 1 FROM execution_runs parent WHERE parent.id = run.parent_run_id)))) "
      "UNION "
      "SELECT child.id FROM execution_runs child JOIN doomed d ON child.parent_run_id = d.id "
      "WHERE child.kind = 'workflow' OR {child}) "
      "SELECT id FROM doomed",
      fmt::arg("marks", placeholders(kinds.size())), fmt::arg("seed", seed_owners),
      fmt::arg("child", child_owners));
  if (auto r = run_counted(connection, collect, kinds); !r) {
    return fail("收集 execution reset owner set 失败: {}", r.error().text());
  }

  // Each surviving branch head becomes its own root and loses its doomed parent; the runs
  // below it take it as their root.
  constexpr std::string_view kReroot =
      "WITH RECURSIVE preserved(id, new_root_id) AS ("
      "SELECT r.id, r.id FROM execution_runs r "
      "WHERE r.parent_run_id IN (SELECT id FROM execution_reset_doomed) "
      "AND r.id NOT IN (SELECT id FROM execution_reset_doomed) "
      "UNION "
      "SELECT c.id, p.new_root_id FROM execution_runs c JOIN preserved p ON c.parent_run_id = p.id "
      "WHERE c.id NOT IN (SELECT id FROM execution_reset_doomed)) "
      "UPDATE execution_runs SET "
      "root_run_id = (SELECT new_root_id FROM preserved WHERE preserved.id = execution_runs.id), "
      "parent_run_id = CASE WHEN parent_run_id IN (SELECT id FROM execution_reset_doomed) "
      "THEN NULL ELSE parent_run_id END "
      "WHERE id IN (SELECT id FROM preserved)";
  // With doomed A above survivors C and then D, the set is (C, C) and (D, C): C gets root C and a
  // null parent, D gets root C and keeps C as parent. A head's parent is doomed, so no walk
  // through survivors reaches it from another head. This must run before the temp table is
  // dropped.
  if (Status s = connection.exec(kReroot); !s) {
    return fail("重建保留 execution owner 根关系失败: {}", s.error().text());
  }

  for (std::string_view child : kLedgerChildTables) {
    if (!data_reset_table_exists(connection, child)) continue;
    auto deleted = run_counted(
        connection,
        fmt::format("DELETE FROM {} WHERE run_id IN (SELECT id FROM execution_reset_doomed)",
                    quote_sql_identifier(child)));
    if (!deleted) return fail("清除 {} execution rows 失败: {}", child, deleted.error().text());
    total += *deleted;
  }
  auto runs = run_counted(connection,
                          "DELETE FROM execution_runs WHERE id IN "
                          "(SELECT id FROM execution_reset_doomed)");
  if (!runs) return fail("清除 execution_runs 失败: {}", runs.error().text());
  total += *runs;

  // The temp table would otherwise stay on the connection after commit, as temp tables last as
  // long as the connection does.
  if (Status s = connection.exec("DROP TABLE execution_reset_doomed;"); !s) {
    return fail("收敛 execution reset owner set 失败: {}", s.error().text());
  }
  return total;
}

}  // namespace

// Several names fold into one category, so "skills" selects everything listed for
// "capability_runtime", media_jobs included. Unknown names pass through unchanged, and applying
// this twice gives the same result as once.
std::string normalize_data_reset_category(std::string_view category) {
  if (category == "skills" || category == "workflows" || category == "role_templates") {
    return "capability_runtime";
  }
  if (category == "org_data") return "workspace_data";
  if (category == "audit_logs") return "ops_audit";
  return std::string(category);
}

// The views point at string literals, so they stay valid after the return. An unknown category
// gives an empty list, which reset_local_data treats as nothing to do.
std::vector<std::string_view> data_reset_category_tables(std::string_view category) {
  const std::string normalized = normalize_data_reset_category(category);
  auto list = [](const auto& tables) {
    return std::vector<std::string_view>(tables.begin(), tables.end());
  };
  if (normalized == "chat_runtime") return list(kChatRuntimeTables);
  if (normalized == "workspace_data") return list(kWorkspaceDataTables);
  if (normalized == "capability_runtime") return list(kCapabilityRuntimeTables);
  if (normalized == "knowledge_search") return list(kKnowledgeSearchTables);
  if (normalized == "artifact_delivery") return list(kArtifactDeliveryTables);
  if (normalized == "ops_audit") return {"audit_events"};
  return {};
}

// A closed connection and a failed lookup both read as an absent table.
bool data_reset_table_exists(Connection& connection, std::string_view table) {
  if (!connection.is_open()) return false;
  return table_exists(connection, table).value_or(false);
}

// The caller's table list decides what is emptied; the category only selects which ledger kinds
// are pruned. Returns the rows deleted across exemptions, owner tables, ledger and remaining
// tables.
Result<std::int64_t> reset_local_data(Connection& connection, std::string_view category,
                                      std::span<const std::string_view> tables) {
  if (tables.empty()) return 0;
  const std::vector<std::string_view> kinds =
      execution_kinds(normalize_data_reset_category(category));

  if (Status s = connection.exec("PRAGMA foreign_keys = OFF;"); !s) {
    return fail("关闭 FK 失败: {}", s.error().text());
  }
  // Declared before the transaction so that it is destroyed after it, on early returns as well.
  ForeignKeysBackOn restore{connection};
  Transaction transaction;
  if (auto begun = Transaction::begin(connection, TransactionMode::kDeferred); begun) {
    transaction = std::move(*begun);
  } else {
    return fail("开始事务失败: {}", begun.error().text());
  }

  std::int64_t total = 0;
  if (!kinds.empty() && data_reset_table_exists(connection, "execution_legacy_exemptions")) {
    auto deleted =
        run_counted(connection,
                    fmt::format("DELETE FROM execution_legacy_exemptions WHERE domain_kind IN ({})",
                                placeholders(kinds.size())),
                    kinds);
    if (!deleted) {
      return fail("清除 execution legacy exemptions 失败: {}", deleted.error().text());
    }
    total += *deleted;
  }

  // Owners go first, so the doomed set sees every run that has just lost its owner.
  for (std::string_view table : tables) {
    if (!is_owner_table(table) || !data_reset_table_exists(connection, table)) continue;
    auto deleted =
        run_counted(connection, fmt::format("DELETE FROM {}", quote_sql_identifier(table)));
    if (!deleted) return fail("清除表 {} 失败: {}", table, deleted.error().text());
    total += *deleted;
  }

  // If the list left out an owner table, its rows still protect their runs here, and only runs
  // already without an owner are pruned.
  if (!kinds.empty() && data_reset_table_exists(connection, "execution_runs")) {
    NUVRA_TRY_LET(std::int64_t pruned, prune_ledger(connection, kinds));
    total += pruned;
  }

  for (std::string_view table : tables) {
    // Owner tables were emptied in the first pass and are skipped here. Listed tables that this
    // database lacks are passed over, not reported as errors.
    if (is_owner_table(table) || !data_reset_table_exists(connection, table)) continue;
    auto deleted =
        run_counted(connection, fmt::format("DELETE FROM {}", quote_sql_identifier(table)));
    if (!deleted) return fail("清除表 {} 失败: {}", table, deleted.error().text());
    total += *deleted;
  }

  if (Status s = transaction.commit(); !s) return fail("提交事务失败: {}", s.error().text());
  return total;
}

Result<std::int64_t> reset_local_data(std::string_view category,
                                      std::span<const std::string_view> tables) {
  // Checked here as well so that an empty request does not open the database.
  if (tables.empty()) return 0;
  NUVRA_TRY_LET(auto connection, open_app_database());
  return reset_local_data(connection, category, tables);
}

}  // namespace nuvra::storage
