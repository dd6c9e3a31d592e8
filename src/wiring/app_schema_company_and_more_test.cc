// A freshly migrated app.db against the layout the stores give their tables: the company
// stores, work packs, personal agents and teams, design boards and scene assets, image
// materials and references, captures and notes, knowledge, search corpus, code sessions,
// scheduled tasks, chat business links, content sync checkpoints, audio and artifact names.
// Then the same tables written through, and databases of earlier layouts migrated forward.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"
#include "wiring/fresh_schema_test_support.h"

namespace nuvra::wiring {
namespace {

using storage::Connection;
using storage::Migration;
using storage::StepResult;
using ::testing::HasSubstr;

// The text without any white space, so a CHECK compares by what it says.
std::string squeezed(std::string_view text) {
  // Copies byte by byte and leaves out four ASCII characters: space, newline, tab and carriage
  // return. Blanks inside quoted literals go too, so both sides of a comparison have to pass
  // through here. For example "CHECK (schema_version = 1)" becomes "CHECK(schema_version=1)". Case
  // and quotes are kept, so a clause written in lower case would still compare as different.
  std::string out;
  for (char c : text) {
    // No byte of a multi-byte UTF-8 character can equal one of these four, so text outside ASCII
    // comes through whole.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
  }
  return out;
}

// The first column of the query's first row, "<null>" for NULL, "<no row>" without one.
std::string first_text(Connection& c, const std::string& sql) {
  auto s = c.prepare(sql);
  // GoogleTest evaluates the streamed part only when the check fails, so error() is not read on a
  // statement that was prepared well.
  EXPECT_TRUE(s) << s.error().text();
  // The failure is already on record here. The marker keeps the code from stepping a statement
  // that does not exist, and the caller's own comparison then fails with a value that says why.
  if (!s) return "<prepare failed>";
  auto r = s->step();
  // A step that fails and a query that ends without a row give the same marker, so "<no row>" in a
  // test's output can mean either of the two.
  if (!r || *r != StepResult::kRow) return "<no row>";
  return s->column_is_null(0) ? "<null>" : s->column_text(0);
}

// The column lists "(a, b)" of the table's UNIQUE constraints, sorted.
std::vector<std::string> unique_keys(Connection& c, std::string_view table) {
  std::vector<std::string> out;
  auto s = c.prepare("SELECT name FROM pragma_index_list(?1) WHERE origin = 'u'");
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return out;
  EXPECT_TRUE(s->bind_text(1, table));
  while (true) {
    auto r = s->step();
    // The end of the rows and a failing step both end the loop. After a failure the list is short,
    // and it shows up as a mismatch with the layout.
    if (!r || *r != StepResult::kRow) break;
    // SQLite makes up the names of these indexes, so the name is no use in a layout. It serves to
    // look up the index's shape, from which the column list is cut.
    const std::string shape = index_shape(c, s->column_text(0));
    const auto open = shape.find('(');
    const auto close = shape.find(')');
    // Cuts from the first opening to the first closing parenthesis, both included:
    // "companies(tenant_id, slug) UNIQUE" gives "(tenant_id, slug)". A shape without a
    // parenthesis, such as the "<no index ...>" text, is kept whole so that the mismatch shows
    // what was found.
    out.push_back(open == std::string::npos ? shape : shape.substr(open, close - open + 1));
  }
  // SQLite lists indexes in an order of its own, so the result is sorted and the layouts must be
  // written sorted too: "(session_id, cursor)" stands before "(session_id, sequence)" for
  // code_session_events.
  std::ranges::sort(out);
  return out;
}

// Each CHECK clause of the table's CREATE statement, white space removed, in table order.
std::vector<std::string> table_checks(Connection& c, std::string_view table) {
  // White space goes before the search, so clauses stored as "CHECK (" and as "CHECK(" are both
  // found by the one spelling looked for below.
  const std::string sql = squeezed(object_sql(c, "table", table));
  std::vector<std::string> out;
  // The next search starts one character past the last match, so clauses come out in the order
  // they stand in the statement. A statement without a CHECK gives an empty list, which is what
  // most entries of table_layouts expect.
  for (auto at = sql.find("CHECK("); at != std::string::npos; at = sql.find("CHECK(", at + 1)) {
    // Six is the length of "CHECK(", so scanning starts just inside the clause, and the depth
    // starts at 1 for the parenthesis already passed.
    std::size_t end = at + 6;
    // Counting depth is needed because clauses hold parentheses of their own, as in
    // "CHECK(sourceIN('model','user'))", where the first closing one ends only the list. The
    // increment still runs after depth reaches 0, so end lies one past the closing parenthesis.
    // For "CHECK(schema_version=1)" that parenthesis is at index 22, end becomes 23 and the whole
    // clause is taken. Text that never closes stops the loop at its end.
    for (int depth = 1; end < sql.size() && depth > 0; ++end) {
      if (sql[end] == '(') ++depth;
      if (sql[end] == ')') --depth;
    }
    out.push_back(sql.substr(at, end - at));
  }
  return out;
}

// Brings the expected clauses to the form table_checks returns. With it, the layouts can keep the
// spacing that reads best, and "CHECK (" and "CHECK(" in them mean the same. The order is kept,
// since the two lists are compared element by element.
std::vector<std::string> squeezed_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back(squeezed(t));
  return out;
}

// What one table is expected to look like. The members are filled by position in table_layouts, so
// their order here is the order of the braces there. The strings are compared whole with what the
// schema helpers return, so spelling, spacing and the order of words within a column line all
// count.
struct TableLayout {
  // A view of a string literal in the entries below, so nothing has to own it. It is also the key
  // layout_of searches by.
  std::string_view table;
  // A line is the name, the type, then NOT NULL, PK and DEFAULT where they apply. The number after
  // PK is the column's place in the primary key, not in the table:
  // image_material_candidate_acceptances lists operation_id first with PK 2 and project_id second
  // with PK 1. "id TEXT PK 1" has no NOT NULL because SQLite does not imply it for a text primary
  // key.
  std::vector<std::string> columns;      // column_shapes lines, in table order
  // Holds constraints written inside CREATE TABLE. A unique index made by its own statement
  // belongs in kIndexes: projects is empty here although idx_projects_company_slug is UNIQUE.
  std::vector<std::string> unique_keys;  // UNIQUE constraints, sorted
  // A CHECK whose result is NULL passes in SQL. The clause on last_status of scheduled_tasks
  // therefore still lets that nullable column be empty, even though NULL is not in its list.
  std::vector<std::string> checks;       // CHECK clauses, in table order
};

// The expected tables, shared by the fresh schema test and the upgrade tests, so a migrated old
// database is held to the same lines as a new one. SQLite's ADD COLUMN puts a column at the end of
// its table, so columns that came later stand after the stamps, as legal_name does in companies. A
// step that adds, drops or reorders a column needs the matching change here, or the tests that use
// the entry fail.
const std::vector<TableLayout>& table_layouts() {
  // Built once, on the first call, and kept until the process ends, so references into it stay
  // valid. The nested vectors are why this is a function with a static local and not a constexpr
  // array like kIndexes.
  static const std::vector<TableLayout> kTables = {
      {"tenants",
       {"id TEXT PK 1", "slug TEXT NOT NULL", "name TEXT NOT NULL", "mode TEXT NOT NULL",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {"(slug)"},
       {}},
      {"users",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "email TEXT", "display_name TEXT NOT NULL",
        "role_kind TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {},
       {}},
      {"companies",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "slug TEXT NOT NULL", "name TEXT NOT NULL",
        "summary TEXT NOT NULL DEFAULT ''", "status TEXT NOT NULL", "created_by TEXT NOT NULL",
        "updated_by TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL",
        "archived_at TEXT", "legal_name TEXT", "timezone TEXT", "base_currency TEXT",
        "settings_json TEXT NOT NULL DEFAULT '{}'"},
       {"(tenant_id, slug)"},
       {}},
      {"company_roles",
       {"id TEXT PK 1",
        "tenant_id TEXT NOT NULL",
        "company_id TEXT NOT NULL",
        "role_template_id TEXT",
        "source_draft_id TEXT",
        "slug TEXT NOT NULL",
        "title TEXT NOT NULL",
        "summary TEXT NOT NULL DEFAULT ''",
        "mission_md TEXT NOT NULL DEFAULT ''",
        "operating_rules_md TEXT NOT NULL DEFAULT ''",
        "success_metrics_md TEXT NOT NULL DEFAULT ''",
        "headcount_mode TEXT NOT NULL",
        "status TEXT NOT NULL",
        "config_json TEXT NOT NULL DEFAULT '{}'",
        "created_by TEXT NOT NULL",
        "updated_by TEXT NOT NULL",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "archived_at TEXT",
        "reports_to_role_id TEXT",
        "department_id TEXT"},
       {"(company_id, slug)"},
       {}},
      {"projects",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "company_id TEXT NOT NULL", "owner_role_id TEXT",
        "slug TEXT NOT NULL", "name TEXT NOT NULL", "summary TEXT NOT NULL DEFAULT ''",
        "status TEXT NOT NULL", "created_by TEXT NOT NULL", "updated_by TEXT NOT NULL",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL", "archived_at TEXT",
        "workspace_root TEXT", "workspace_mode TEXT NOT NULL DEFAULT 'managed'", "icon_url TEXT"},
       {},
       {}},
      {"goals",
       {"id TEXT PK 1",
        "tenant_id TEXT NOT NULL",
        "company_id TEXT NOT NULL",
        "parent_goal_id TEXT",
        "owner_role_id TEXT",
        "slug TEXT NOT NULL",
        "title TEXT NOT NULL",
        "description TEXT NOT NULL DEFAULT ''",
        "status TEXT NOT NULL",
        "priority TEXT NOT NULL",
        "start_date TEXT",
        "target_date TEXT",
        "success_criteria_json TEXT NOT NULL DEFAULT '{}'",
        "kpi_snapshot_json TEXT NOT NULL DEFAULT '{}'",
        "created_by TEXT NOT NULL",
        "updated_by TEXT NOT NULL",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "archived_at TEXT",
        "project_id TEXT"},
       {"(company_id, slug)"},
       {}},
      {"opc_drafts",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "template_id TEXT NOT NULL",
        "draft_kind TEXT NOT NULL", "title TEXT NOT NULL", "summary TEXT NOT NULL DEFAULT ''",
        "status TEXT NOT NULL", "content_json TEXT NOT NULL DEFAULT '{}'",
        "created_by TEXT NOT NULL", "updated_by TEXT NOT NULL", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"},
       {},
       {}},
      {"template_import_jobs",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "import_kind TEXT NOT NULL",
        "source_ref TEXT NOT NULL", "status TEXT NOT NULL",
        "total_count INTEGER NOT NULL DEFAULT 0", "success_count INTEGER NOT NULL DEFAULT 0",
        "failure_count INTEGER NOT NULL DEFAULT 0", "error_summary TEXT",
        "report_json TEXT NOT NULL DEFAULT '{}'", "started_at TEXT", "finished_at TEXT",
        "created_by TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {},
       {}},
      {"company_profiles",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "company_id TEXT NOT NULL", "name TEXT NOT NULL",
        "logo_url TEXT", "vision TEXT NOT NULL DEFAULT ''",
        "primary_business TEXT NOT NULL DEFAULT ''", "description TEXT",
        "stage TEXT NOT NULL DEFAULT 'startup'", "annual_goal TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "annual_goal_currency TEXT", "created_by TEXT",
        "updated_by TEXT", "archived_at TEXT"},
       {"(company_id)"},
       {}},
      {"role_templates",
       {"id TEXT PK 1",
        "tenant_id TEXT NOT NULL",
        "source_kind TEXT NOT NULL",
        "source_ref TEXT NOT NULL",
        "source_version TEXT",
        "slug TEXT NOT NULL",
        "title TEXT NOT NULL",
        "summary TEXT NOT NULL DEFAULT ''",
        "icon TEXT",
        "accent_color TEXT",
        "tagline TEXT",
        "category TEXT",
        "status TEXT NOT NULL",
        "identity_md TEXT NOT NULL DEFAULT ''",
        "mission_md TEXT NOT NULL DEFAULT ''",
        "rules_md TEXT NOT NULL DEFAULT ''",
        "workflow_md TEXT NOT NULL DEFAULT ''",
        "deliverable_template_md TEXT NOT NULL DEFAULT ''",
        "success_metrics_md TEXT NOT NULL DEFAULT ''",
        "raw_frontmatter_json TEXT NOT NULL DEFAULT '{}'",
        "raw_sections_json TEXT NOT NULL DEFAULT '{}'",
        "source_markdown_path TEXT",
        "derived_openclaw_soul_path TEXT",
        "derived_openclaw_agents_path TEXT",
        "created_by TEXT NOT NULL",
        "updated_by TEXT NOT NULL",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "archived_at TEXT"},
       {"(tenant_id, slug)"},
       {}},
      {"role_skill_bindings",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "company_id TEXT NOT NULL",
        "role_id TEXT NOT NULL", "skill_id TEXT NOT NULL", "priority INTEGER NOT NULL DEFAULT 100",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL", "created_by TEXT",
        "updated_by TEXT", "archived_at TEXT"},
       {"(role_id, skill_id)"},
       {}},
      {"role_workflow_bindings",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "company_id TEXT NOT NULL",
        "role_id TEXT NOT NULL", "workflow_id TEXT NOT NULL",
        "trigger_mode TEXT NOT NULL DEFAULT 'manual'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "created_by TEXT", "updated_by TEXT", "archived_at TEXT"},
       {"(role_id, workflow_id)"},
       {}},
      {"company_setup_drafts",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "source_company_id TEXT", "title TEXT NOT NULL",
        "summary TEXT NOT NULL DEFAULT ''", "status TEXT NOT NULL",
        "payload_json TEXT NOT NULL DEFAULT '{}'",
        "reference_summary_json TEXT NOT NULL DEFAULT '{}'", "created_by TEXT NOT NULL",
        "updated_by TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL",
        "archived_at TEXT"},
       {},
       {}},
      {"budget_policies",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "company_id TEXT NOT NULL",
        "scope_kind TEXT NOT NULL", "scope_id TEXT NOT NULL", "period_kind TEXT NOT NULL",
        "currency TEXT NOT NULL", "hard_limit_minor INTEGER NOT NULL", "soft_limit_minor INTEGER",
        "action_on_soft_limit TEXT NOT NULL", "action_on_hard_limit TEXT NOT NULL",
        "status TEXT NOT NULL", "rules_json TEXT NOT NULL DEFAULT '{}'", "created_by TEXT NOT NULL",
        "updated_by TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL",
        "archived_at TEXT", "project_id TEXT"},
       {},
       {}},
      {"execution_policies",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "company_id TEXT NOT NULL",
        "company_role_id TEXT NOT NULL", "policy_name TEXT NOT NULL",
        "context_policy_json TEXT NOT NULL DEFAULT '{}'",
        "tool_policy_json TEXT NOT NULL DEFAULT '{}'",
        "delegation_policy_json TEXT NOT NULL DEFAULT '{}'",
        "execution_profile_json TEXT NOT NULL DEFAULT '{}'", "status TEXT NOT NULL",
        "created_by TEXT NOT NULL", "updated_by TEXT NOT NULL", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"},
       {},
       {}},
      {"agent_assignments",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "company_id TEXT NOT NULL",
        "company_role_id TEXT NOT NULL", "policy_id TEXT", "assignment_kind TEXT NOT NULL",
        "target_ref TEXT NOT NULL", "target_name TEXT NOT NULL",
        "config_json TEXT NOT NULL DEFAULT '{}'", "status TEXT NOT NULL",
        "created_by TEXT NOT NULL", "updated_by TEXT NOT NULL", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT", "project_id TEXT"},
       {},
       {}},
      {"workflow_bindings",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "company_id TEXT NOT NULL", "goal_id TEXT",
        "company_role_id TEXT", "workflow_id TEXT NOT NULL", "binding_kind TEXT NOT NULL",
        "trigger_mode TEXT NOT NULL", "input_template_json TEXT NOT NULL DEFAULT '{}'",
        "guard_policy_json TEXT NOT NULL DEFAULT '{}'", "status TEXT NOT NULL",
        "created_by TEXT NOT NULL", "updated_by TEXT NOT NULL", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT", "project_id TEXT"},
       {},
       {}},
      {"inbox_tasks",
       {"id TEXT PK 1",
        "title TEXT NOT NULL",
        "body TEXT NOT NULL",
        "status TEXT NOT NULL",
        "priority TEXT NOT NULL DEFAULT 'medium'",
        "source TEXT NOT NULL DEFAULT 'chat'",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "assignee TEXT",
        "due_at TEXT",
        "source_session_key TEXT",
        "source_message_id TEXT",
        "checklist_json TEXT NOT NULL DEFAULT '[]'",
        "tenant_id TEXT",
        "project_id TEXT",
        "assignee_role_id TEXT",
        "assignee_display_name TEXT",
        "workflow_run_id TEXT",
        "created_by TEXT",
        "updated_by TEXT",
        "archived_at TEXT",
        "company_id TEXT",
        "kind TEXT NOT NULL DEFAULT 'task'"},
       {},
       {}},
      {"deliverables",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL",
        "tenant_id TEXT NOT NULL",
        "company_id TEXT",
        "project_id TEXT",
        "role_id TEXT",
        "role_title TEXT",
        "kind TEXT NOT NULL",
        "title TEXT NOT NULL",
        "summary TEXT",
        "status TEXT NOT NULL",
        "source_path TEXT",
        "approval_record_id TEXT",
        "approval_business_kind TEXT",
        "approval_business_title TEXT",
        "approval_business_urgency TEXT",
        "details_json TEXT NOT NULL DEFAULT '{}'",
        "source_event TEXT",
        "idempotency_key TEXT NOT NULL",
        "created_by TEXT NOT NULL",
        "updated_by TEXT NOT NULL",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "archived_at TEXT"},
       {},
       {}},
      {"deliverable_source_refs",
       {"id TEXT PK 1", "deliverable_id TEXT NOT NULL", "source_kind TEXT NOT NULL",
        "source_id TEXT NOT NULL", "label TEXT", "created_at TEXT NOT NULL"},
       {},
       {}},
      {"work_pack_instances",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL",
        "tenant_id TEXT NOT NULL",
        "company_id TEXT",
        "project_id TEXT",
        "role_id TEXT",
        "workflow_id TEXT",
        "agent_assignment_id TEXT",
        "work_pack_id TEXT NOT NULL",
        "title TEXT NOT NULL",
        "summary TEXT",
        "status TEXT NOT NULL",
        "work_pack_json TEXT NOT NULL",
        "selected_capability_ids_json TEXT NOT NULL DEFAULT '[]'",
        "runtime_snapshot_json TEXT NOT NULL DEFAULT '{}'",
        "artifact_manifest_json TEXT",
        "review_json TEXT",
        "created_by TEXT NOT NULL",
        "updated_by TEXT NOT NULL",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "archived_at TEXT"},
       {},
       {}},
      {"work_pack_instance_runs",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "instance_id TEXT NOT NULL",
        "workflow_run_id TEXT NOT NULL", "status TEXT NOT NULL", "artifact_manifest_json TEXT",
        "inbox_task_id TEXT", "deliverable_id TEXT", "review_json TEXT", "error_summary TEXT",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL", "execution_run_id TEXT"},
       {},
       {}},
      {"work_pack_reusable_revisions",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "source_instance_id TEXT NOT NULL",
        "source_run_id TEXT NOT NULL", "parent_pack_id TEXT NOT NULL", "title TEXT NOT NULL",
        "status TEXT NOT NULL", "pack_json TEXT NOT NULL", "artifact_manifest_json TEXT NOT NULL",
        "review_json TEXT NOT NULL DEFAULT '{}'", "review_status TEXT NOT NULL",
        "created_by TEXT NOT NULL", "updated_by TEXT NOT NULL", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"},
       {},
       {}},
      {"work_pack_assignment_operations",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "tenant_id TEXT NOT NULL",
        "instance_id TEXT NOT NULL", "role_id TEXT NOT NULL", "project_id TEXT",
        "workflow_id TEXT NOT NULL", "workflow_draft_digest TEXT NOT NULL",
        "idempotency_key TEXT NOT NULL", "phase TEXT NOT NULL", "status TEXT NOT NULL",
        "workflow_binding_id TEXT", "agent_assignment_id TEXT",
        "request_json TEXT NOT NULL DEFAULT '{}'", "error_json TEXT", "created_by TEXT NOT NULL",
        "updated_by TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {},
       {}},
      {"project_manifest_publications",
       {"project_id TEXT PK 1", "original_root TEXT", "target_root TEXT",
        "previously_managed INTEGER NOT NULL", "phase TEXT NOT NULL DEFAULT 'publication_pending'"},
       {},
       {}},
      {"work_pack_assigned_definitions",
       {"instance_id TEXT PK 1", "work_pack_digest TEXT NOT NULL", "assigned_at TEXT NOT NULL"},
       {},
       {}},
      {"work_pack_instance_packages",
       {"instance_id TEXT PK 1", "package_id TEXT NOT NULL", "package_version TEXT NOT NULL",
        "package_digest TEXT NOT NULL", "package_source TEXT NOT NULL", "bound_at TEXT NOT NULL"},
       {},
       {}},
      {"run_workspace_bindings",
       {"run_id TEXT NOT NULL PK 1", "project_id TEXT", "workspace_kind TEXT NOT NULL",
        "path TEXT NOT NULL", "storage_mode TEXT NOT NULL", "cleanup_policy TEXT NOT NULL",
        "created_by TEXT NOT NULL", "redaction TEXT NOT NULL", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "execution_workspace_profile_ref TEXT",
        "execution_workspace_profile_digest TEXT",
        "execution_workspace_policy_ids_json TEXT NOT NULL DEFAULT '[]'"},
       {},
       {}},
      {"founder_program_catalog_entries",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "slug TEXT NOT NULL",
        "name TEXT NOT NULL", "operator TEXT NOT NULL", "lifecycle_status TEXT NOT NULL",
        "official_url TEXT NOT NULL", "application_url TEXT", "snapshot_digest TEXT NOT NULL",
        "program_json TEXT NOT NULL", "verified_at TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"},
       {},
       {}},
      {"startup_profile_revisions",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "tenant_id TEXT NOT NULL",
        "company_id TEXT NOT NULL", "project_id TEXT NOT NULL", "revision INTEGER NOT NULL",
        "status TEXT NOT NULL", "fields_json TEXT NOT NULL", "digest TEXT NOT NULL",
        "created_by TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL",
        "archived_at TEXT"},
       {},
       {}},
      {"founder_program_application_cases",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL",
        "tenant_id TEXT NOT NULL",
        "company_id TEXT NOT NULL",
        "project_id TEXT NOT NULL",
        "program_entry_id TEXT NOT NULL",
        "startup_profile_revision_id TEXT NOT NULL",
        "state TEXT NOT NULL",
        "selected_deadline TEXT",
        "assigned_founder_role_id TEXT",
        "reviewer_role_id TEXT",
        "workflow_run_id TEXT",
        "packet_artifact_id TEXT",
        "approval_record_id TEXT",
        "browser_fill_evidence_ref TEXT",
        "submission_receipt_artifact_id TEXT",
        "follow_up_at TEXT",
        "outcome TEXT",
        "evaluation_json TEXT",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "archived_at TEXT"},
       {},
       {}},
      {"personal_agent_jobs",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "project_id TEXT NOT NULL",
        "role_id TEXT NOT NULL", "source TEXT NOT NULL", "source_ref TEXT",
        "idempotency_key TEXT NOT NULL", "request_text TEXT NOT NULL", "status TEXT NOT NULL",
        "claimed_by TEXT", "lease_expires_at TEXT", "attempts INTEGER NOT NULL DEFAULT 0",
        "chat_run_id TEXT", "inbox_task_id TEXT", "outcome_code TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "finished_at TEXT"},
       {"(idempotency_key)"},
       {"CHECK (schema_version = 1)",
        "CHECK (source IN ('schedule', 'channel', 'work_bar', 'app'))",
        "CHECK (status IN ('queued', 'claimed', 'completed', 'failed', 'cancelled'))"}},
      {"personal_agent_channel_links",
       {"id TEXT PK 1", "channel TEXT NOT NULL", "actor_id TEXT", "status TEXT NOT NULL",
        "pairing_code_digest TEXT", "pairing_expires_at TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "paired_at TEXT",
        "pairing_failed_attempts INTEGER NOT NULL DEFAULT 0"},
       {},
       {"CHECK (status IN ('pending', 'active', 'revoked'))"}},
      {"personal_agent_channel_cursors",
       {"channel TEXT PK 1", "cursor TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {},
       {}},
      {"team_ledgers",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "team_role_id TEXT NOT NULL",
        "project_id TEXT NOT NULL", "name TEXT NOT NULL", "definition_json TEXT NOT NULL",
        "status TEXT NOT NULL DEFAULT 'active'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"},
       {},
       {"CHECK (schema_version = 1)", "CHECK (status IN ('active', 'archived'))"}},
      {"team_ledger_records",
       {"id TEXT PK 1", "ledger_id TEXT NOT NULL", "stage TEXT NOT NULL", "owner_role_id TEXT",
        "next_action_at TEXT", "last_touched_at TEXT NOT NULL",
        "revision INTEGER NOT NULL DEFAULT 1", "dedupe_value TEXT",
        "fields_json TEXT NOT NULL DEFAULT '{}'", "activity_json TEXT NOT NULL DEFAULT '[]'",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {},
       {}},
      {"team_outbox_items",
       {"id TEXT PK 1", "ledger_id TEXT NOT NULL", "team_role_id TEXT NOT NULL", "record_id TEXT",
        "kind TEXT NOT NULL", "platform TEXT", "recipient TEXT", "subject TEXT",
        "body TEXT NOT NULL", "drafted_by TEXT NOT NULL", "status TEXT NOT NULL DEFAULT 'pending'",
        "risk_json TEXT NOT NULL DEFAULT '{}'", "approval_id TEXT",
        "direct INTEGER NOT NULL DEFAULT 0", "error TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "released_at TEXT", "sent_at TEXT"},
       {},
       {"CHECK (kind IN ('email', 'post'))",
        "CHECK (status IN ('pending', 'released', 'sending', 'sent', 'failed', 'removed'))"}},
      {"artifact_display_names",
       {"artifact_id TEXT NOT NULL PK 1", "title TEXT NOT NULL",
        "source TEXT NOT NULL DEFAULT 'model'"},
       {},
       {"CHECK (source IN ('model', 'user'))"}},
      {"design_boards",
       {"id TEXT PK 1", "project_id TEXT NOT NULL", "schema_version INTEGER NOT NULL",
        "revision INTEGER NOT NULL", "document_json TEXT NOT NULL", "document_sha256 TEXT NOT NULL",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL",
        "title TEXT NOT NULL DEFAULT 'Untitled board'", "archived_at TEXT"},
       {},
       {}},
      {"design_board_revisions",
       {"board_id TEXT NOT NULL PK 1", "project_id TEXT NOT NULL", "revision INTEGER NOT NULL PK 2",
        "document_json TEXT NOT NULL", "document_sha256 TEXT NOT NULL", "created_at TEXT NOT NULL"},
       {},
       {}},
      {"project_scene_assets",
       {"project_id TEXT NOT NULL PK 1", "asset_id TEXT NOT NULL PK 2", "revision INTEGER NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"},
       {},
       {"CHECK(revision BETWEEN 1 AND 4294967295)"}},
      {"project_scene_asset_revisions",
       {"project_id TEXT NOT NULL PK 1", "asset_id TEXT NOT NULL PK 2",
        "revision INTEGER NOT NULL PK 3", "manifest_sha256 TEXT NOT NULL",
        "operation_id TEXT NOT NULL", "request_sha256 TEXT NOT NULL", "created_at TEXT NOT NULL"},
       {"(project_id, operation_id)"},
       {"CHECK(revision BETWEEN 1 AND 4294967295)"}},
      {"image_material_sets",
       {"id TEXT PK 1", "project_id TEXT NOT NULL", "revision INTEGER NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"},
       {},
       {}},
      {"image_material_set_revisions",
       {"set_id TEXT NOT NULL PK 1", "revision INTEGER NOT NULL PK 2",
        "manifest_sha256 TEXT NOT NULL"},
       {},
       {}},
      {"image_material_set_summaries",
       {"set_id TEXT PK 1", "project_id TEXT NOT NULL", "revision INTEGER NOT NULL",
        "title TEXT NOT NULL", "description TEXT NOT NULL DEFAULT ''", "kind TEXT NOT NULL",
        "cover_reference_id TEXT", "cover_json TEXT", "role_counts_json TEXT NOT NULL DEFAULT '{}'",
        "source_counts_json TEXT NOT NULL DEFAULT '{}'", "brand_preview_json TEXT",
        "image_count INTEGER NOT NULL DEFAULT 0", "updated_at TEXT NOT NULL",
        "verification_state TEXT NOT NULL DEFAULT 'not_checked'", "anchor_locked INTEGER"},
       {},
       {}},
      {"image_material_candidate_acceptances",
       {"operation_id TEXT NOT NULL PK 2", "project_id TEXT NOT NULL PK 1", "set_id TEXT NOT NULL",
        "request_sha256 TEXT NOT NULL", "receipt_json TEXT NOT NULL", "created_at TEXT NOT NULL"},
       {},
       {}},
      {"image_references",
       {"id TEXT PK 1", "project_id TEXT NOT NULL", "relative_path TEXT NOT NULL",
        "sha256 TEXT NOT NULL", "mime_type TEXT NOT NULL", "width INTEGER NOT NULL",
        "height INTEGER NOT NULL", "byte_size INTEGER NOT NULL", "note TEXT NOT NULL DEFAULT ''",
        "source_kind TEXT NOT NULL", "source_url TEXT", "source_title TEXT", "image_url TEXT",
        "source_host TEXT", "tags_json TEXT NOT NULL DEFAULT '[]'", "captured_at TEXT NOT NULL",
        "created_at TEXT NOT NULL", "first_used_at TEXT"},
       {},
       {"CHECK (source_kind IN ('web', 'clipboard'))"}},
      {"browser_capture_images",
       {"operation_id TEXT PK 1", "project_id TEXT NOT NULL", "owner_kind TEXT NOT NULL",
        "owner_id TEXT NOT NULL", "reference_id TEXT", "image_sha256 TEXT NOT NULL",
        "source_host TEXT", "created_at TEXT NOT NULL"},
       {},
       {"CHECK (owner_kind IN ('image_material', 'nuvra_note', 'image_reference'))"}},
      {"nuvra_note_capture_receipts",
       {"operation_id TEXT PK 1", "project_id TEXT NOT NULL", "note_id TEXT NOT NULL",
        "request_sha256 TEXT NOT NULL", "receipt_json TEXT NOT NULL", "created_at TEXT NOT NULL",
        "first_used_at TEXT"},
       {},
       {}},
      {"nuvra_notes",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "project_id TEXT",
        "title TEXT NOT NULL", "body TEXT NOT NULL DEFAULT ''", "summary TEXT NOT NULL DEFAULT ''",
        "source_kind TEXT NOT NULL", "source_refs_json TEXT NOT NULL DEFAULT '[]'",
        "tags_json TEXT NOT NULL DEFAULT '[]'", "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL", "archived_at TEXT"},
       {},
       {}},
      {"nuvra_note_collections",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "project_id TEXT",
        "title TEXT NOT NULL", "summary TEXT NOT NULL DEFAULT ''",
        "metadata_json TEXT NOT NULL DEFAULT '{}'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"},
       {},
       {}},
      {"nuvra_note_collection_items",
       {"collection_id TEXT NOT NULL PK 1", "note_id TEXT NOT NULL PK 2",
        "created_at TEXT NOT NULL"},
       {},
       {}},
      {"knowledge_indexes",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "title TEXT NOT NULL",
        "status TEXT NOT NULL", "backend TEXT NOT NULL", "scope_kind TEXT", "scope_id TEXT",
        "source_count INTEGER NOT NULL DEFAULT 0", "chunk_count INTEGER NOT NULL DEFAULT 0",
        "last_refreshed_at TEXT", "last_error TEXT", "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {},
       {}},
      {"knowledge_index_sources",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "index_id TEXT NOT NULL",
        "source_kind TEXT NOT NULL", "title TEXT NOT NULL", "uri TEXT", "connector_id TEXT",
        "resource_id TEXT", "source_ref TEXT", "content_hash TEXT NOT NULL",
        "metadata_json TEXT NOT NULL DEFAULT '{}'", "provenance_json TEXT NOT NULL DEFAULT '{}'",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {},
       {}},
      {"knowledge_index_chunks",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "index_id TEXT NOT NULL",
        "source_id TEXT NOT NULL", "chunk_index INTEGER NOT NULL", "title TEXT NOT NULL",
        "uri TEXT", "text TEXT NOT NULL", "token_count INTEGER NOT NULL DEFAULT 0",
        "connector_id TEXT", "resource_id TEXT", "provenance_json TEXT NOT NULL DEFAULT '{}'",
        "created_at TEXT NOT NULL", "embedding_provider TEXT", "embedding_model TEXT",
        "embedding_dim INTEGER NOT NULL DEFAULT 0",
        "embedding_vector_json TEXT NOT NULL DEFAULT '[]'"},
       {},
       {}},
      {"knowledge_refresh_runs",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "index_id TEXT NOT NULL",
        "status TEXT NOT NULL", "source_count INTEGER NOT NULL DEFAULT 0",
        "chunk_count INTEGER NOT NULL DEFAULT 0", "error_message TEXT", "started_at TEXT NOT NULL",
        "finished_at TEXT", "summary_json TEXT NOT NULL DEFAULT '{}'"},
       {},
       {}},
      {"knowledge_bases",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL",
        "title TEXT NOT NULL",
        "summary TEXT NOT NULL DEFAULT ''",
        "lifecycle_status TEXT NOT NULL",
        "readiness_status TEXT NOT NULL",
        "index_id TEXT",
        "backend TEXT NOT NULL DEFAULT 'nuvra_local'",
        "scope_kind TEXT",
        "scope_id TEXT",
        "source_count INTEGER NOT NULL DEFAULT 0",
        "chunk_count INTEGER NOT NULL DEFAULT 0",
        "binding_count INTEGER NOT NULL DEFAULT 0",
        "last_test_status TEXT",
        "last_test_run_id TEXT",
        "last_refreshed_at TEXT",
        "last_published_at TEXT",
        "last_error TEXT",
        "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "archived_at TEXT",
        "revoked_at TEXT"},
       {},
       {}},
      {"knowledge_base_bindings",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "knowledge_base_id TEXT NOT NULL",
        "consumer_kind TEXT NOT NULL", "consumer_id TEXT NOT NULL", "scope_kind TEXT",
        "scope_id TEXT", "status TEXT NOT NULL", "policy_json TEXT NOT NULL DEFAULT '{}'",
        "metadata_json TEXT NOT NULL DEFAULT '{}'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"},
       {"(knowledge_base_id, consumer_kind, consumer_id)"},
       {}},
      {"knowledge_test_runs",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL", "knowledge_base_id TEXT",
        "index_id TEXT", "query TEXT NOT NULL", "status TEXT NOT NULL", "answer TEXT",
        "citation_count INTEGER NOT NULL DEFAULT 0", "citations_json TEXT NOT NULL DEFAULT '[]'",
        "provenance_json TEXT NOT NULL DEFAULT '{}'", "diagnostics_json TEXT NOT NULL DEFAULT '[]'",
        "created_at TEXT NOT NULL"},
       {},
       {}},
      {"nuvra_search_source_graph",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "url TEXT NOT NULL",
        "canonical_url TEXT NOT NULL", "topic TEXT NOT NULL", "evidence_ref TEXT NOT NULL",
        "title TEXT NOT NULL DEFAULT ''", "bounded_preview TEXT NOT NULL DEFAULT ''",
        "source_type TEXT NOT NULL DEFAULT 'unknown'",
        "quality_flags_json TEXT NOT NULL DEFAULT '[]'", "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "first_seen_at TEXT NOT NULL", "last_seen_at TEXT NOT NULL",
        "scope_kind TEXT NOT NULL DEFAULT 'organization'",
        "scope_id TEXT NOT NULL DEFAULT 'default'"},
       {},
       {}},
      {"nuvra_search_dossiers",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1",
        "normalized_topic TEXT NOT NULL", "query TEXT NOT NULL",
        "source_graph_refs_json TEXT NOT NULL DEFAULT '[]'",
        "answer_evidence_refs_json TEXT NOT NULL DEFAULT '[]'",
        "verifier_json TEXT NOT NULL DEFAULT '{}'", "bounded_summary TEXT NOT NULL DEFAULT ''",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL",
        "scope_kind TEXT NOT NULL DEFAULT 'organization'",
        "scope_id TEXT NOT NULL DEFAULT 'default'", "dossier_ref TEXT NOT NULL DEFAULT ''"},
       {},
       {}},
      {"nuvra_search_domain_quality",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "scope_kind TEXT NOT NULL",
        "scope_id TEXT NOT NULL", "domain TEXT NOT NULL", "authority_score REAL NOT NULL DEFAULT 0",
        "fetch_success_count INTEGER NOT NULL DEFAULT 0",
        "fetch_failure_count INTEGER NOT NULL DEFAULT 0",
        "date_present_count INTEGER NOT NULL DEFAULT 0",
        "date_missing_count INTEGER NOT NULL DEFAULT 0",
        "syndication_count INTEGER NOT NULL DEFAULT 0",
        "user_trusted_count INTEGER NOT NULL DEFAULT 0", "last_seen_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"},
       {},
       {}},
      {"code_sessions",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "project_id TEXT NOT NULL",
        "workspace_root TEXT NOT NULL DEFAULT ''", "adapter_id TEXT", "adapter_kind TEXT",
        "status TEXT NOT NULL DEFAULT 'active'", "title TEXT NOT NULL DEFAULT ''",
        "summary TEXT NOT NULL DEFAULT ''", "cursor TEXT NOT NULL DEFAULT '0'",
        "event_count INTEGER NOT NULL DEFAULT 0", "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "redaction_json TEXT NOT NULL DEFAULT '{}'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "completed_at TEXT"},
       {},
       {}},
      {"code_session_events",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "session_id TEXT NOT NULL",
        "project_id TEXT NOT NULL", "sequence INTEGER NOT NULL", "cursor TEXT NOT NULL",
        "occurred_at TEXT NOT NULL", "event_type TEXT NOT NULL", "source TEXT NOT NULL",
        "adapter_id TEXT", "body_json TEXT NOT NULL DEFAULT '{}'",
        "output_refs_json TEXT NOT NULL DEFAULT '[]'", "redaction_json TEXT NOT NULL DEFAULT '{}'",
        "created_at TEXT NOT NULL"},
       {"(session_id, cursor)", "(session_id, sequence)"},
       {}},
      {"scheduled_tasks",
       {"id TEXT PK 1",
        "title TEXT NOT NULL",
        "description TEXT",
        "prompt TEXT NOT NULL",
        "schedule_type TEXT NOT NULL",
        "schedule_value TEXT NOT NULL",
        "timezone TEXT",
        "next_run_at TEXT",
        "last_run_at TEXT",
        "status TEXT NOT NULL DEFAULT 'active'",
        "last_status TEXT",
        "last_error TEXT",
        "consecutive_failures INTEGER NOT NULL DEFAULT 0",
        "backend TEXT NOT NULL DEFAULT 'nuvra_local'",
        "backend_config_json TEXT NOT NULL DEFAULT '{}'",
        "target_kind TEXT NOT NULL DEFAULT 'chat'",
        "target_ref TEXT",
        "project_id TEXT",
        "company_id TEXT",
        "execution_payload_json TEXT NOT NULL DEFAULT '{}'",
        "created_by TEXT NOT NULL DEFAULT 'local-operator'",
        "updated_by TEXT NOT NULL DEFAULT 'local-operator'",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "archived_at TEXT",
        "scheduler_lock_owner TEXT",
        "scheduler_lock_until TEXT"},
       {},
       {"CHECK (schedule_type IN ('once','interval','cron'))",
        "CHECK (status IN ('active','paused','completed','disabled'))",
        "CHECK (last_status IN ('queued','running','success','failed','skipped'))",
        "CHECK (target_kind IN ('chat','role','workflow','capability','work_pack_instance'))"}},
      {"scheduled_task_runs",
       {"id TEXT PK 1", "task_id TEXT NOT NULL", "trigger_kind TEXT NOT NULL DEFAULT 'scheduled'",
        "status TEXT NOT NULL", "backend TEXT NOT NULL", "execution_ref_kind TEXT",
        "execution_ref_id TEXT", "started_at TEXT NOT NULL", "finished_at TEXT",
        "duration_ms INTEGER", "output_json TEXT NOT NULL DEFAULT '{}'", "error TEXT",
        "created_at TEXT NOT NULL", "schedule_slot_key TEXT", "execution_run_id TEXT"},
       {},
       {"CHECK (status IN ('running','success','failed','skipped','blocked'))"}},
      {"chat_v2_business_links",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "session_id TEXT NOT NULL",
        "message_id TEXT NOT NULL", "source_kind TEXT NOT NULL", "source_id TEXT NOT NULL",
        "source_run_id TEXT", "title TEXT NOT NULL", "summary TEXT NOT NULL DEFAULT ''",
        "status TEXT NOT NULL DEFAULT 'unknown'", "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {},
       {}},
      {"app_connection_content_sync_checkpoints",
       {"sync_key TEXT PK 1", "connector_id TEXT NOT NULL", "sync_mode TEXT NOT NULL",
        "checkpoint_json TEXT NOT NULL DEFAULT '{}'", "summary_json TEXT NOT NULL DEFAULT '{}'",
        "status TEXT NOT NULL DEFAULT 'idle'", "last_sync_at TEXT", "last_success_at TEXT",
        "last_failure_at TEXT", "last_error TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "tenant_id TEXT"},
       {},
       {}},
      {"audio_assets",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "project_id TEXT NOT NULL",
        "kind TEXT NOT NULL", "mime_type TEXT NOT NULL", "bytes INTEGER NOT NULL DEFAULT 0",
        "duration_ms INTEGER", "sha256 TEXT NOT NULL",
        "storage_kind TEXT NOT NULL DEFAULT 'managed-file'", "storage_path TEXT NOT NULL",
        "metadata_json TEXT NOT NULL DEFAULT '{}'", "created_at TEXT NOT NULL", "tenant_id TEXT"},
       {"(project_id, sha256, kind)"},
       {"CHECK(kind IN ('audio', 'subtitle', 'transcript', 'voice-preview', 'voice-sample'))"}},
      {"audio_voices",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "connector_id TEXT NOT NULL",
        "connection_id TEXT NOT NULL", "provider_voice_id TEXT NOT NULL",
        "display_name TEXT NOT NULL", "status TEXT NOT NULL", "language TEXT", "gender_hint TEXT",
        "provider_kind TEXT NOT NULL", "supports_synthesis INTEGER NOT NULL DEFAULT 1",
        "supports_clone_source INTEGER NOT NULL DEFAULT 0",
        "supports_emotion_style INTEGER NOT NULL DEFAULT 0", "preview_asset_ref TEXT",
        "metadata_json TEXT NOT NULL DEFAULT '{}'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "tenant_id TEXT"},
       {"(connection_id, provider_voice_id)"},
       {"CHECK(status IN ('ready', 'preparing', 'disabled', 'error'))",
        "CHECK(provider_kind IN ('cloud', 'local-runtime'))"}},
  };
  return kTables;
}

// Finds a layout by a plain scan for the exact table name and returns a reference into the static
// list. Upgrade tests use it when they look at a single table. An unknown name is a mistake in the
// test itself, so it is reported as a failure, and the caller still gets a layout it can read.
const TableLayout& layout_of(std::string_view table) {
  for (const TableLayout& t : table_layouts()) {
    if (t.table == table) return t;
  }
  ADD_FAILURE() << "no layout for " << table;
  // Static, because a reference to it is returned and has to outlive the call. Its lists are
  // empty, so comparing them with a real table's columns fails as well.
  static const TableLayout kNone;
  return kNone;
}

// One index by name and the text index_shape is expected to give for it. Both members are views of
// literals, which lets the whole list be a constexpr array.
struct IndexLayout {
  std::string_view name;
  // The table, then the key columns in order, then UNIQUE and the WHERE condition where the index
  // has them. DESC is written out and ascending order is left unmarked. Column order matters: an
  // index on (project_id, updated_at DESC) can serve one project's rows newest first, which the
  // reverse order could not do as well.
  std::string_view shape;
};

// Besides the test that walks the whole list, several tests pick entries by how the shape begins,
// for example "inbox_tasks(" or "company_roles(". A shape must therefore start with its table's
// name. The entries at the end that expect no index begin with "<no index" and so fall outside
// those filters, while the full walk still checks that the index is gone.
constexpr IndexLayout kIndexes[] = {
    {"idx_users_tenant_id", "users(tenant_id)"},
    {"idx_companies_tenant_status", "companies(tenant_id, status, updated_at DESC)"},
    {"idx_companies_tenant_updated_active",
     "companies(tenant_id, updated_at DESC) WHERE archived_at IS NULL"},
    {"idx_company_roles_company_status", "company_roles(company_id, status, updated_at DESC)"},
    {"idx_company_roles_reports_to",
     "company_roles(company_id, reports_to_role_id, updated_at DESC)"},
    {"idx_company_roles_template", "company_roles(tenant_id, role_template_id, updated_at DESC)"},
    {"idx_projects_company_slug", "projects(company_id, slug) UNIQUE WHERE archived_at IS NULL"},
    {"idx_projects_company_updated", "projects(company_id, updated_at DESC)"},
    {"idx_projects_tenant_updated", "projects(tenant_id, updated_at DESC)"},
    {"idx_goals_company_project_updated", "goals(company_id, project_id, updated_at DESC)"},
    {"idx_goals_company_status", "goals(company_id, status, updated_at DESC)"},
    {"idx_goals_owner", "goals(owner_role_id, status, updated_at DESC)"},
    {"idx_opc_drafts_kind_status", "opc_drafts(tenant_id, draft_kind, status, updated_at DESC)"},
    {"idx_opc_drafts_tenant_template", "opc_drafts(tenant_id, template_id, updated_at DESC)"},
    {"idx_template_import_jobs_tenant_created_at",
     "template_import_jobs(tenant_id, created_at DESC)"},
    {"idx_company_profiles_tenant_updated", "company_profiles(tenant_id, updated_at DESC)"},
    {"idx_role_templates_source", "role_templates(tenant_id, source_kind, source_ref)"},
    {"idx_role_templates_tenant_status", "role_templates(tenant_id, status)"},
    {"idx_role_skill_bindings_role", "role_skill_bindings(role_id, updated_at DESC)"},
    {"idx_role_workflow_bindings_role", "role_workflow_bindings(role_id, updated_at DESC)"},
    {"idx_company_setup_drafts_source_company",
     "company_setup_drafts(tenant_id, source_company_id, updated_at DESC)"},
    {"idx_company_setup_drafts_tenant_status",
     "company_setup_drafts(tenant_id, status, updated_at DESC)"},
    {"idx_budget_policies_company_project_updated",
     "budget_policies(company_id, project_id, updated_at DESC)"},
    {"idx_budget_policies_company_scope",
     "budget_policies(company_id, scope_kind, scope_id, status, updated_at DESC)"},
    {"idx_execution_policies_role", "execution_policies(company_role_id, status, updated_at DESC)"},
    {"idx_agent_assignments_company_project_updated",
     "agent_assignments(company_id, project_id, updated_at DESC)"},
    {"idx_agent_assignments_policy", "agent_assignments(policy_id, status, updated_at DESC)"},
    {"idx_agent_assignments_role", "agent_assignments(company_role_id, status, updated_at DESC)"},
    {"idx_workflow_bindings_company_project_updated",
     "workflow_bindings(company_id, project_id, updated_at DESC)"},
    {"idx_workflow_bindings_goal", "workflow_bindings(goal_id, status, updated_at DESC)"},
    {"idx_workflow_bindings_role", "workflow_bindings(company_role_id, status, updated_at DESC)"},
    {"idx_inbox_tasks_assignee", "inbox_tasks(assignee, updated_at DESC)"},
    {"idx_inbox_tasks_assignee_role_status",
     "inbox_tasks(assignee_role_id, status, updated_at DESC)"},
    {"idx_inbox_tasks_due_at", "inbox_tasks(due_at, updated_at DESC)"},
    {"idx_inbox_tasks_kind_status_updated", "inbox_tasks(kind, status, updated_at DESC)"},
    {"idx_inbox_tasks_priority_status_updated", "inbox_tasks(priority, status, updated_at DESC)"},
    {"idx_inbox_tasks_project", "inbox_tasks(project_id, updated_at DESC)"},
    {"idx_inbox_tasks_project_status", "inbox_tasks(project_id, status, updated_at DESC)"},
    {"idx_inbox_tasks_scheduled_loop_escalation_identity",
     "inbox_tasks(tenant_id, source, source_session_key, source_message_id) UNIQUE WHERE source = "
     "'scheduled_loop_escalation' AND tenant_id IS NOT NULL AND source_session_key IS NOT NULL AND "
     "source_message_id IS NOT NULL"},
    {"idx_inbox_tasks_status_updated", "inbox_tasks(status, updated_at DESC)"},
    {"idx_inbox_tasks_tenant", "inbox_tasks(tenant_id, updated_at DESC)"},
    {"idx_inbox_tasks_updated", "inbox_tasks(updated_at DESC, created_at DESC)"},
    {"idx_inbox_tasks_workflow_run", "inbox_tasks(workflow_run_id)"},
    {"idx_deliverables_idempotency", "deliverables(tenant_id, idempotency_key) UNIQUE"},
    {"idx_deliverables_scope",
     "deliverables(tenant_id, company_id, project_id, role_id, status, updated_at DESC)"},
    {"idx_deliverable_source_refs_source", "deliverable_source_refs(source_kind, source_id)"},
    {"idx_deliverable_source_refs_unique",
     "deliverable_source_refs(deliverable_id, source_kind, source_id) UNIQUE"},
    {"idx_work_pack_instances_pack", "work_pack_instances(work_pack_id, updated_at DESC)"},
    {"idx_work_pack_instances_scope",
     "work_pack_instances(tenant_id, company_id, project_id, role_id, status, updated_at DESC)"},
    {"idx_work_pack_instance_runs_execution_run_id",
     "work_pack_instance_runs(execution_run_id) UNIQUE WHERE execution_run_id IS NOT NULL"},
    {"idx_work_pack_instance_runs_instance",
     "work_pack_instance_runs(instance_id, updated_at DESC)"},
    {"idx_work_pack_instance_runs_workflow_run", "work_pack_instance_runs(workflow_run_id) UNIQUE"},
    {"idx_work_pack_reusable_revisions_parent",
     "work_pack_reusable_revisions(parent_pack_id, review_status, updated_at DESC)"},
    {"idx_work_pack_reusable_revisions_source_run",
     "work_pack_reusable_revisions(source_run_id) UNIQUE WHERE archived_at IS NULL"},
    {"idx_work_pack_assignment_operations_instance",
     "work_pack_assignment_operations(instance_id, role_id, phase, updated_at DESC)"},
    {"idx_work_pack_assignment_operations_key",
     "work_pack_assignment_operations(tenant_id, idempotency_key) UNIQUE"},
    {"idx_work_pack_instance_packages_package",
     "work_pack_instance_packages(package_id, package_version)"},
    {"idx_run_workspace_bindings_kind_updated",
     "run_workspace_bindings(workspace_kind, updated_at DESC)"},
    {"idx_run_workspace_bindings_project_updated",
     "run_workspace_bindings(project_id, updated_at DESC)"},
    {"idx_founder_program_catalog_slug_digest",
     "founder_program_catalog_entries(slug, snapshot_digest) UNIQUE"},
    {"idx_founder_program_catalog_status_updated",
     "founder_program_catalog_entries(lifecycle_status, updated_at DESC)"},
    {"idx_startup_profile_project_revision",
     "startup_profile_revisions(project_id, revision) UNIQUE"},
    {"idx_startup_profile_project_updated",
     "startup_profile_revisions(project_id, updated_at DESC)"},
    {"idx_founder_program_case_project_program",
     "founder_program_application_cases(project_id, program_entry_id) UNIQUE WHERE archived_at IS "
     "NULL"},
    {"idx_founder_program_case_project_state",
     "founder_program_application_cases(project_id, state, updated_at DESC)"},
    {"idx_personal_agent_jobs_status_created", "personal_agent_jobs(status, created_at)"},
    {"idx_personal_agent_channel_links_actor",
     "personal_agent_channel_links(channel, actor_id) UNIQUE WHERE actor_id IS NOT NULL AND status "
     "= 'active'"},
    {"idx_team_ledgers_active_team", "team_ledgers(team_role_id) UNIQUE WHERE status = 'active'"},
    {"idx_team_ledger_records_dedupe",
     "team_ledger_records(ledger_id, dedupe_value) UNIQUE WHERE dedupe_value IS NOT NULL"},
    {"idx_team_ledger_records_due",
     "team_ledger_records(next_action_at) WHERE next_action_at IS NOT NULL"},
    {"idx_team_ledger_records_stage", "team_ledger_records(ledger_id, stage)"},
    {"idx_team_outbox_sent",
     "team_outbox_items(team_role_id, kind, sent_at) WHERE sent_at IS NOT NULL"},
    {"idx_team_outbox_team_status", "team_outbox_items(team_role_id, status)"},
    {"idx_design_boards_project_updated", "design_boards(project_id, updated_at DESC)"},
    {"idx_design_board_revisions_recent", "design_board_revisions(board_id, revision DESC)"},
    {"idx_project_scene_assets_library",
     "project_scene_assets(project_id, archived_at, updated_at DESC, asset_id)"},
    {"idx_image_material_sets_project", "image_material_sets(project_id, updated_at DESC)"},
    {"idx_image_material_set_summaries_project_page",
     "image_material_set_summaries(project_id, updated_at DESC, set_id)"},
    {"idx_image_material_candidate_acceptances_owner",
     "image_material_candidate_acceptances(project_id, set_id, created_at DESC)"},
    {"idx_image_references_content", "image_references(project_id, sha256) UNIQUE"},
    {"idx_image_references_recent", "image_references(created_at DESC, id)"},
    {"idx_browser_capture_images_project",
     "browser_capture_images(project_id, owner_kind, created_at DESC)"},
    {"idx_browser_capture_images_sha256", "browser_capture_images(image_sha256)"},
    {"idx_nuvra_note_capture_receipts_note", "nuvra_note_capture_receipts(note_id, created_at)"},
    {"idx_nuvra_notes_archived_updated", "nuvra_notes(archived_at, updated_at DESC)"},
    {"idx_nuvra_notes_project_updated", "nuvra_notes(project_id, updated_at DESC)"},
    {"idx_nuvra_notes_source_kind_updated", "nuvra_notes(source_kind, updated_at DESC)"},
    {"idx_nuvra_note_collections_archived_updated",
     "nuvra_note_collections(archived_at, updated_at DESC)"},
    {"idx_nuvra_note_collections_project_updated",
     "nuvra_note_collections(project_id, updated_at DESC)"},
    {"idx_nuvra_note_collection_items_note", "nuvra_note_collection_items(note_id)"},
    {"idx_knowledge_indexes_scope", "knowledge_indexes(scope_kind, scope_id, updated_at DESC)"},
    {"idx_knowledge_index_sources_index", "knowledge_index_sources(index_id, updated_at DESC)"},
    {"idx_knowledge_index_chunks_embedding",
     "knowledge_index_chunks(index_id, embedding_provider, embedding_model)"},
    {"idx_knowledge_index_chunks_index",
     "knowledge_index_chunks(index_id, source_id, chunk_index)"},
    {"idx_knowledge_refresh_runs_index", "knowledge_refresh_runs(index_id, started_at DESC)"},
    {"idx_knowledge_bases_scope", "knowledge_bases(scope_kind, scope_id, updated_at DESC)"},
    {"idx_knowledge_bases_status",
     "knowledge_bases(lifecycle_status, readiness_status, updated_at DESC)"},
    {"idx_knowledge_base_bindings_base",
     "knowledge_base_bindings(knowledge_base_id, status, updated_at DESC)"},
    {"idx_knowledge_base_bindings_consumer",
     "knowledge_base_bindings(consumer_kind, consumer_id, status, updated_at DESC)"},
    {"idx_knowledge_test_runs_base", "knowledge_test_runs(knowledge_base_id, created_at DESC)"},
    {"idx_nuvra_search_source_graph_scope_canonical",
     "nuvra_search_source_graph(scope_kind, scope_id, canonical_url, topic) UNIQUE"},
    {"idx_nuvra_search_source_graph_topic_seen",
     "nuvra_search_source_graph(topic, last_seen_at DESC)"},
    {"idx_nuvra_search_dossiers_scope_topic_updated",
     "nuvra_search_dossiers(scope_kind, scope_id, normalized_topic, updated_at DESC)"},
    {"idx_nuvra_search_dossiers_topic_updated",
     "nuvra_search_dossiers(normalized_topic, updated_at DESC)"},
    {"idx_nuvra_search_domain_quality_scope_domain",
     "nuvra_search_domain_quality(scope_kind, scope_id, domain) UNIQUE"},
    {"idx_nuvra_search_domain_quality_updated", "nuvra_search_domain_quality(updated_at DESC)"},
    {"idx_code_sessions_project_updated", "code_sessions(project_id, updated_at DESC)"},
    {"idx_code_sessions_status_updated", "code_sessions(status, updated_at DESC)"},
    {"idx_code_session_events_project_occurred",
     "code_session_events(project_id, occurred_at DESC)"},
    {"idx_code_session_events_session_sequence", "code_session_events(session_id, sequence)"},
    {"idx_code_session_events_type", "code_session_events(event_type, occurred_at DESC)"},
    {"idx_scheduled_tasks_scheduler_lock",
     "scheduled_tasks(status, next_run_at, scheduler_lock_until)"},
    {"idx_scheduled_tasks_status_next", "scheduled_tasks(status, next_run_at)"},
    {"idx_scheduled_tasks_target", "scheduled_tasks(target_kind, target_ref, updated_at DESC)"},
    {"idx_scheduled_task_runs_execution_run_id",
     "scheduled_task_runs(execution_run_id) UNIQUE WHERE execution_run_id IS NOT NULL"},
    {"idx_scheduled_task_runs_status", "scheduled_task_runs(status, started_at DESC)"},
    {"idx_scheduled_task_runs_task_schedule_slot",
     "scheduled_task_runs(task_id, schedule_slot_key) UNIQUE WHERE trigger_kind = 'scheduled' AND "
     "schedule_slot_key IS NOT NULL"},
    {"idx_scheduled_task_runs_task_started", "scheduled_task_runs(task_id, started_at DESC)"},
    {"idx_chat_v2_business_links_source_kind_updated",
     "chat_v2_business_links(source_kind, updated_at DESC)"},
    {"idx_chat_v2_business_links_updated", "chat_v2_business_links(updated_at DESC)"},
    {"idx_app_connection_content_sync_checkpoints_mode",
     "app_connection_content_sync_checkpoints(sync_mode, status, updated_at DESC)"},
    {"idx_app_connection_content_sync_checkpoints_tenant",
     "app_connection_content_sync_checkpoints(tenant_id, sync_mode, updated_at DESC)"},
    {"idx_audio_assets_kind", "audio_assets(kind)"},
    {"idx_audio_assets_project_created", "audio_assets(project_id, created_at DESC)"},
    {"idx_audio_assets_project_sha256", "audio_assets(project_id, sha256)"},
    {"idx_audio_assets_tenant", "audio_assets(tenant_id)"},
    {"idx_audio_voices_connection", "audio_voices(connection_id)"},
    {"idx_audio_voices_connector", "audio_voices(connector_id)"},
    {"idx_audio_voices_language", "audio_voices(language)"},
    {"idx_audio_voices_status", "audio_voices(status)"},
    {"idx_audio_voices_tenant", "audio_voices(tenant_id)"},
    {"idx_audit_events_tenant_occurred_at", "audit_events(tenant_id, occurred_at DESC)"},
    {"idx_audit_events_scope", "audit_events(scope_kind, scope_id, occurred_at DESC)"},
    {"idx_audit_events_event_type", "audit_events(event_type, occurred_at DESC)"},
    {"idx_audit_events_company_project_occurred",
     "audit_events(company_id, project_id, occurred_at DESC)"},
    // Made by an earlier step of their table and dropped by a later one.
    {"idx_audio_assets_sha256", "<no index idx_audio_assets_sha256>"},
    {"idx_audio_assets_created", "<no index idx_audio_assets_created>"},
    {"idx_nuvra_search_source_graph_canonical",
     "<no index idx_nuvra_search_source_graph_canonical>"},
};

// The foreign keys of the company tables, as foreign_key_shapes lists them.
struct ForeignKeyLayout {
  // Looked up as it stands by foreign_key_shapes. A table without an entry here has no check on
  // its keys in this list's two loops.
  std::string_view table;
  // Written in alphabetical order of the referencing column. A key without an ON DELETE part uses
  // SQLite's default, under which deleting a row that is still named is refused; only the keys of
  // projects carry an action.
  std::vector<std::string> keys;
};

// Used on a fresh database and again after company_roles of an earlier layout has been migrated.
// The comparison is of whole lists, so a key that is missing and a key that was added both fail.
// reports_to_role_id and department_id of company_roles are columns without a key, so they have no
// line here.
const std::vector<ForeignKeyLayout>& foreign_key_layouts() {
  static const std::vector<ForeignKeyLayout> kKeys = {
      {"companies",
       {"created_by REFERENCES users(id)", "tenant_id REFERENCES tenants(id)",
        "updated_by REFERENCES users(id)"}},
      {"company_roles",
       {"company_id REFERENCES companies(id)", "created_by REFERENCES users(id)",
        "role_template_id REFERENCES role_templates(id)",
        "source_draft_id REFERENCES opc_drafts(id)", "tenant_id REFERENCES tenants(id)",
        "updated_by REFERENCES users(id)"}},
      {"projects",
       {"company_id REFERENCES companies(id) ON DELETE CASCADE",
        "owner_role_id REFERENCES company_roles(id) ON DELETE SET NULL",
        "tenant_id REFERENCES tenants(id) ON DELETE CASCADE"}},
      {"opc_drafts",
       {"created_by REFERENCES users(id)", "template_id REFERENCES role_templates(id)",
        "tenant_id REFERENCES tenants(id)", "updated_by REFERENCES users(id)"}},
  };
  return kKeys;
}

// The scheduled task store's steps that come after the layout its tables are held to: the
// send-count index an earlier build made, and the step that takes it away again.
constexpr std::string_view kEarlierSendCountStep = "0133_scheduled_task_run_send_count_index";
// Tests select and leave out steps by this whole text. The number in front is not enough to name a
// step, since kRoleKeysStep below starts with the same 0134.
constexpr std::string_view kSendCountDropStep = "0134_scheduled_task_run_send_count_index_drop";
// The step that gives company_roles of an earlier layout its template and draft keys.
constexpr std::string_view kRoleKeysStep = "0134_company_role_template_and_draft_keys";

// One guard trigger and the two parts of its statement that are held fixed. The rest of the
// statement, such as the condition under which it fires, is not compared.
struct TriggerLayout {
  std::string_view name;
  // Must match the stored statement's own wording, including the column in "UPDATE OF
  // execution_run_id". That column limits the trigger to updates that name it, so other updates of
  // a run do not set it off.
  std::string_view event;  // "BEFORE ... ON table"
  // The text inside RAISE without its quotes; the test adds the quotes and the ABORT around it.
  // ABORT undoes the statement that set the trigger off, and the message becomes its error text.
  std::string_view message;
};

// Both run tables have the same four guards: on insert, one that demands a link and one that
// refuses an invalid one, and on update, one that refuses an invalid link and one that refuses to
// clear it. Two guards share each event, so the event alone does not tell them apart and the
// message has to be compared too.
constexpr TriggerLayout kTriggers[] = {
    {"execution_link_guard_work_pack_runs_insert", "BEFORE INSERT ON work_pack_instance_runs",
     "invalid Work Pack execution link"},
    {"execution_link_guard_work_pack_runs_update",
     "BEFORE UPDATE OF execution_run_id ON work_pack_instance_runs",
     "invalid Work Pack execution link"},
    {"execution_link_guard_work_pack_runs_required", "BEFORE INSERT ON work_pack_instance_runs",
     "Work Pack execution link is required"},
    {"execution_link_guard_work_pack_runs_clear",
     "BEFORE UPDATE OF execution_run_id ON work_pack_instance_runs",
     "Work Pack execution link cannot be cleared"},
    {"execution_link_guard_scheduled_task_runs_required", "BEFORE INSERT ON scheduled_task_runs",
     "scheduled task execution link is required"},
    {"execution_link_guard_scheduled_task_runs_insert", "BEFORE INSERT ON scheduled_task_runs",
     "invalid scheduled task execution link"},
    {"execution_link_guard_scheduled_task_runs_update",
     "BEFORE UPDATE OF execution_run_id ON scheduled_task_runs",
     "invalid scheduled task execution link"},
    {"execution_link_guard_scheduled_task_runs_clear",
     "BEFORE UPDATE OF execution_run_id ON scheduled_task_runs",
     "scheduled task execution link cannot be cleared"},
};

// Ids looked up one by one among the recorded steps. The list is a lower bound: a step that is
// recorded but not listed does not fail the test. Some steps are checked where they matter
// instead, such as 0084_image_references_rules_v1 in its upgrade test. Three ids start with 0079,
// so the full text is the key and not the number.
constexpr std::string_view kRecordedSteps[] = {
    "0002_tenants_users",
    "0003_role_templates",
    "0004_template_import_jobs",
    "0005_audit_events",
    "0006_opc_drafts",
    "0007_companies_roles",
    "0008_goals_workflow_bindings",
    "0009_execution_policies_assignments",
    "0010_budget_policies_approval_records",
    "0011_company_setup_drafts",
    "0012_company_profile_and_role_bindings",
    "0013_company_profile_goal_currency",
    "0014_company_role_reporting",
    "0015_projects",
    "0017_project_id_on_governance_objects",
    "0018_inbox_tasks",
    "0019_inbox_task_workflow_fields",
    "0020_inbox_tasks_tenant_project_scope",
    "0021_inbox_task_opc_integration",
    "0022_saas_compliance_departments",
    "0023_project_workspace_root",
    "0024_inbox_task_priority",
    "0026_scheduled_tasks_v1",
    "0027_scheduled_task_daemon_locks",
    "0031_audio_voices_and_assets_v1",
    "0033_project_workspace_mode",
    "0034_inbox_task_kind",
    "0036_knowledge_index_v1",
    "0037_knowledge_index_vectors",
    "0038_knowledge_base_domain_v1",
    "0039_work_pack_instances_v1",
    "0040_persistent_deliverables_v1",
    "0041_work_pack_assignment_operations_v1",
    "0043_work_pack_run_error_summary",
    "0044_nuvra_notes_v1",
    "0046_chat_v2_business_links_v1",
    "0047_run_workspace_bindings_v1",
    "0053_audio_assets_transcript_kind",
    "0054_scheduled_task_run_blocked_status",
    "0055_nuvra_search_owned_core_projection",
    "0056_nuvra_search_domain_quality",
    "0057_nuvra_search_corpus_scopes",
    "0058_scheduled_task_work_pack_target",
    "0059_code_sessions_v1",
    "0065_audio_assets_project_scope_v1",
    "0066_hot_list_query_indexes_v1",
    "0067_project_icon_url",
    "0068_scheduled_task_run_occurrence_key_v1",
    "0070_scheduled_loop_inbox_escalation_identity_v1",
    "0072_execution_domain_links_v1",
    "0077_run_workspace_profile_lease_v1",
    "0079_browser_capture_records_v1",
    "0079_connection_content_sync_checkpoints_v1",
    "0079_work_pack_execution_link_v1",
    "0080_project_manifest_publications_v1",
    "0081_image_references_v1",
    "0086_image_material_sets_v1",
    "0087_design_boards_v1",
    "0088_design_board_library_v1",
    "0089_image_material_candidate_acceptance_v1",
    "0090_image_material_set_summary_index_v1",
    "0091_image_material_set_library_removal_v1",
    "0092_design_board_history_v1",
    "0093_project_scene_assets_v1",
    "0094_founder_program_operator_v1",
    "0095_connection_content_sync_scope_v1",
    "0115_personal_agent_jobs_v1",
    "0116_personal_agent_channel_links_v1",
    "0117_work_pack_provenance_v1",
    "0118_work_pack_assigned_definition_v1",
    "0121_personal_agent_jobs_app_source_v1",
    "0122_personal_agent_channel_pairing_attempts_v1",
    "0124_team_ledgers_v1",
    "0126_team_outbox_v1",
    "0127_inbox_backlog_settle_v1",
    "0129_image_material_set_summary_anchor_lock_v1",
    "0130_inbox_team_reminder_settle_v1",
    "0131_artifact_display_names",
    "0132_artifact_display_name_source",
};

// Adds nothing to the base fixture but a suite name of its own. The tests below work on db_, which
// the base provides.
class CompanyAndMoreSchemaTest : public FreshAppSchemaTest {};

// Compares three views of each table that SQLite keeps apart: its columns, its UNIQUE constraints
// and the CHECK clauses, which can only be read from the CREATE statement. The checks do not stop
// at the first mismatch, so one run shows every table that has drifted.
TEST_F(CompanyAndMoreSchemaTest, EachTableHasItsColumnsUniqueKeysAndChecks) {
  for (const TableLayout& t : table_layouts()) {
    // Neither side of the comparisons below holds the table's name, so without the trace a failure
    // would not say which table it is about.
    SCOPED_TRACE(std::string(t.table));
    EXPECT_EQ(column_shapes(db_, t.table), t.columns);
    EXPECT_EQ(unique_keys(db_, t.table), t.unique_keys);
    // Only the expected side is squeezed here, since table_checks returns its clauses already
    // without white space.
    EXPECT_EQ(table_checks(db_, t.table), squeezed_all(t.checks));
  }
}

// Looks each index up by name and compares its whole shape, so a changed column, direction,
// uniqueness or WHERE condition all fail in the same way. It sees only the names it lists; the
// scheduled task test further down is the one that also notices an index too many.
TEST_F(CompanyAndMoreSchemaTest, EachIndexHasItsColumnsOrderUniquenessAndRows) {
  for (const IndexLayout& i : kIndexes) {
    // For an index that should be gone, the expected text is the one index_shape gives for a name
    // it cannot find, so both kinds of entry go through the same comparison.
    EXPECT_EQ(index_shape(db_, i.name), i.shape) << i.name;
  }
}

// Works on the stored CREATE TRIGGER text and writes no run, so it holds the guards to their
// table, event and message. A trigger that is missing fails both substring checks.
TEST_F(CompanyAndMoreSchemaTest, TheRunLinkGuardsFireOnTheirTablesWithTheirMessages) {
  for (const TriggerLayout& t : kTriggers) {
    SCOPED_TRACE(std::string(t.name));
    const std::string sql = object_sql(db_, "trigger", t.name);
    EXPECT_THAT(sql, HasSubstr(std::string(t.event)));
    // The quotes and the closing parenthesis are part of the expected text, so the message has to
    // match from beginning to end and not just occur inside a longer one.
    EXPECT_THAT(sql, HasSubstr("RAISE(ABORT, '" + std::string(t.message) + "')"));
  }
}

// Reads the keys as the schema declares them. That they are also enforced on writes is tried out
// for the role's template and draft links in ARoleNamesOnlyTemplatesAndDraftsThatExist.
TEST_F(CompanyAndMoreSchemaTest, EachCompanyTableHasItsForeignKeys) {
  for (const ForeignKeyLayout& t : foreign_key_layouts()) {
    EXPECT_EQ(foreign_key_shapes(db_, t.table), t.keys) << t.table;
  }
}

// The names of the table's indexes other than those SQLite makes for its constraints, sorted.
std::vector<std::string> index_names(Connection& c, std::string_view table) {
  std::vector<std::string> out;
  // SQLite keeps a NULL sql for the indexes it makes for UNIQUE and PRIMARY KEY constraints, so
  // the last condition leaves them out. ORDER BY compares bytes here, which is the same order
  // std::ranges::sort gives for std::string, so the caller can compare the two lists directly.
  auto s = c.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1 AND sql IS NOT NULL "
      "ORDER BY name");
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return out;
  EXPECT_TRUE(s->bind_text(1, table));
  while (true) {
    auto r = s->step();
    // As in unique_keys, a failing step ends the list early, and the caller's comparison shows
    // what is absent.
    if (!r || *r != StepResult::kRow) break;
    out.push_back(s->column_text(0));
  }
  return out;
}

// The scheduled task tables end with exactly the indexes their store lists, none besides.
TEST_F(CompanyAndMoreSchemaTest, TheScheduledTaskTablesHaveExactlyTheirIndexes) {
  // Walking kIndexes alone proves that the listed indexes exist, not that there are no others.
  // Here the names are read from the database and compared as a whole list, so an index left
  // behind by a step fails the test.
  for (std::string_view table : {"scheduled_tasks", "scheduled_task_runs"}) {
    std::vector<std::string> listed;
    for (const IndexLayout& i : kIndexes) {
      // The parenthesis makes the match cover the whole table name. It picks three entries for
      // scheduled_tasks and four for scheduled_task_runs.
      if (i.shape.starts_with(std::string(table) + "(")) listed.emplace_back(i.name);
    }
    // kIndexes is grouped for reading and makes no promise about order, while index_names returns
    // its list sorted.
    std::ranges::sort(listed);
    EXPECT_EQ(index_names(db_, table), listed) << table;
  }
  // The drop step is registered for new databases too, where there is no send-count index to take
  // away, so it has to finish without one. The step that made the index is not among the
  // registered ones and so leaves no record here.
  EXPECT_TRUE(migration_recorded(db_, kSendCountDropStep));
  EXPECT_FALSE(migration_recorded(db_, kEarlierSendCountStep));
}

// A role's template and draft must be rows of their tables, and a template or draft a role
// names cannot be deleted under it.
struct RoleLinkWrite {
  // Shown by SCOPED_TRACE when the write does not do what is expected.
  const char* name;
  // A bare pointer that owns nothing. Some entries point into std::string objects of the test,
  // which must live as long as the array does.
  const char* sql;
  // A part of the error text is enough, since SQLite's foreign key message does not name the key
  // or the table.
  const char* refusal;  // nullptr when the write is taken
};

// The writes run in order on one database, and later ones build on earlier ones. The updates need
// r-bare to be stored. The draft cannot be deleted while r-linked names it, the next write clears
// that link, and then the same DELETE goes through. Moving an entry can change what is expected of
// those after it.
TEST_F(CompanyAndMoreSchemaTest, ARoleNamesOnlyTemplatesAndDraftsThatExist) {
  // Parents come before the rows that name them, because SQLite checks these keys at the end of
  // each statement: the tenant, then its user, then the company, the template and the draft made
  // from that template. The first two inserts give no column list, so their values follow the
  // column order of the table and must change if a column is added.
  ASSERT_TRUE(db_.exec(
      "INSERT INTO tenants VALUES ('t1', 'local-default', 'Local', 'local', 't', 't');"
      "INSERT INTO users VALUES ('u1', 't1', NULL, 'Owner', 'owner', 't', 't');"
      "INSERT INTO companies (id, tenant_id, slug, name, status, created_by, updated_by, "
      "created_at, updated_at) VALUES ('c1', 't1', 'acme', 'Acme', 'active', 'u1', 'u1', 't', "
      "'t');"
      "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('tpl', 't1', 'local', 'ref', "
      "'scout', 'Scout', 'active', 'u1', 'u1', 't', 't');"
      "INSERT INTO opc_drafts (id, tenant_id, template_id, draft_kind, title, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('draft', 't1', 'tpl', 'role', "
      "'Scout', 'draft', 'u1', 'u1', 't', 't');"));
  // The template and draft arguments are SQL expressions, quotes included, so that NULL can be
  // passed as well as a name. The id is used as the slug too, which keeps the UNIQUE (company_id,
  // slug) constraint out of the way, since every role made here belongs to c1.
  const auto role = [](const char* id, const char* tmpl, const char* draft) {
    return std::string(
               "INSERT INTO company_roles (id, tenant_id, company_id, role_template_id, "
               "source_draft_id, slug, title, headcount_mode, status, created_by, "
               "updated_by, created_at, updated_at) VALUES ('") +
           id + "', 't1', 'c1', " + tmpl + ", " + draft + ", '" + id +
           "', 'R', 'single_agent', 'active', 'u1', 'u1', 't', 't')";
  };
  // The built statements are kept in named variables because kWrites stores their c_str()
  // pointers. A temporary string would be gone before the loop reads it.
  const std::string linked = role("r-linked", "'tpl'", "'draft'");
  const std::string bare = role("r-bare", "NULL", "NULL");
  const std::string no_template = role("r-x", "'tpl-gone'", "NULL");
  const std::string no_draft = role("r-y", "NULL", "'draft-gone'");
  // Each refused insert has one bad link and NULL for the other, so the refusal can only come from
  // the key it is meant to show. The refused updates aim at r-bare, which starts without links,
  // and leave it unchanged.
  const RoleLinkWrite kWrites[] = {
      {"a template and a draft that exist", linked.c_str(), nullptr},
      {"no template and no draft", bare.c_str(), nullptr},
      {"a template that is not there", no_template.c_str(), "FOREIGN KEY constraint failed"},
      {"a draft that is not there", no_draft.c_str(), "FOREIGN KEY constraint failed"},
      {"a link changed to a template that is not there",
       "UPDATE company_roles SET role_template_id = 'tpl-gone' WHERE id = 'r-bare'",
       "FOREIGN KEY constraint failed"},
      {"a link changed to a draft that is not there",
       "UPDATE company_roles SET source_draft_id = 'draft-gone' WHERE id = 'r-bare'",
       "FOREIGN KEY constraint failed"},
      {"the draft a role names deleted", "DELETE FROM opc_drafts WHERE id = 'draft'",
       "FOREIGN KEY constraint failed"},
      {"the links cleared",
       "UPDATE company_roles SET role_template_id = NULL, source_draft_id = "
       "NULL WHERE id = 'r-linked'",
       nullptr},
      {"the draft deleted once no role names it", "DELETE FROM opc_drafts WHERE id = 'draft'",
       nullptr},
  };
  for (const RoleLinkWrite& w : kWrites) {
    SCOPED_TRACE(w.name);
    Status written = db_.exec(w.sql);
    // A write that should be taken is checked without ending the test, so the remaining entries
    // still run and the trace names the one that went wrong.
    if (w.refusal == nullptr) {
      EXPECT_TRUE(written) << written.error().text();
      continue;
    }
    // Ends the test if the write was taken, since there is then no error to read on the next line.
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().text(), HasSubstr(w.refusal));
  }
  // Shows that the refused inserts left nothing behind: r-x and r-y are absent. The inner query
  // sorts first, because group_concat has no order of its own.
  EXPECT_EQ(first_text(db_,
                       "SELECT group_concat(id, ' ') FROM (SELECT id FROM company_roles "
                       "ORDER BY id)"),
            "r-bare r-linked");
}

TEST_F(CompanyAndMoreSchemaTest, EveryStepTheStoresNameIsRecorded) {
  // No early exit, so a run lists every id that is missing; the id is streamed because the check
  // itself would only say that something was false.
  for (std::string_view id : kRecordedSteps) EXPECT_TRUE(migration_recorded(db_, id)) << id;
}

// The audit list reads every column of its table; their kinds are the audit writer's.
TEST_F(CompanyAndMoreSchemaTest, TheAuditListFindsEveryColumnItReads) {
  std::vector<std::string> names;
  for (const std::string& shape : column_shapes(db_, "audit_events")) {
    // A column line starts with the name and a space, so the part before the first space is the
    // name: "id TEXT PK 1" gives "id". Type, NOT NULL and default are dropped on purpose, as only
    // the names are compared here.
    names.push_back(shape.substr(0, shape.find(' ')));
  }
  // Column order does not matter to a reader that asks for columns by name, so both lists are
  // sorted before they are compared.
  std::ranges::sort(names);
  // Eighteen names, grouped by what they describe. The comparison goes both ways, so a column
  // added to audit_events fails the test until it is listed here too.
  std::vector<std::string> read = {"id",
                                   "tenant_id",
                                   "company_id",
                                   "project_id",
                                   "actor_type",
                                   "actor_id",
                                   "event_type",
                                   "scope_kind",
                                   "scope_id",
                                   "related_scope_kind",
                                   "related_scope_id",
                                   "workflow_run_id",
                                   "workflow_node_run_id",
                                   "severity",
                                   "message",
                                   "details_json",
                                   "occurred_at",
                                   "created_at"};
  std::ranges::sort(read);
  EXPECT_EQ(names, read);
}

// A write and what the table makes of it: the stored note, or the refusal's text.
struct ReferenceWrite {
  // Labels the case in a failure, through SCOPED_TRACE.
  const char* name;
  // Leaving the column out and writing NULL are different cases. Without the column SQLite fills
  // in the default, an empty text; an explicit NULL does not get the default and runs into NOT
  // NULL.
  const char* note;         // SQL expression, or nullptr to leave the column out
  // Pasted into the statement as it stands, so a text needs its own quotes and NULL is written
  // without them.
  const char* source_kind;  // SQL expression
  // For NOT NULL the message names table and column, so the expected part can pin the column that
  // refused the row.
  const char* refusal;      // expected part of the error, or nullptr when stored
  // Read only when the row is stored, so the refused cases leave it nullptr.
  const char* stored_note;
};

// Writes one row per case and reads a stored one back, so the default as well as the two rules are
// seen at work and not just in the schema text.
TEST_F(CompanyAndMoreSchemaTest, AReferenceRowHoldsATextNoteAndAWebOrClipboardSource) {
  // The case without a source kind expects the NOT NULL message: NULL IN ('web', 'clipboard') is
  // NULL, and a CHECK lets that pass. The two rules are therefore both needed to keep the column
  // to its two values.
  const ReferenceWrite kWrites[] = {
      {"web with a note", "'blue chair'", "'web'", nullptr, "blue chair"},
      {"clipboard without a note", nullptr, "'clipboard'", nullptr, ""},
      {"a null note", "NULL", "'web'", "NOT NULL constraint failed: image_references.note",
       nullptr},
      {"an upload", "''", "'upload'", "CHECK constraint failed", nullptr},
      {"no source kind", "''", "NULL", "NOT NULL constraint failed: image_references.source_kind",
       nullptr},
  };
  int n = 0;
  for (const ReferenceWrite& w : kWrites) {
    SCOPED_TRACE(w.name);
    // A new id for every case, which also serves as the sha256 and the file name. The index on
    // (project_id, sha256) is UNIQUE and the rows share one project, so equal hashes would be
    // refused for a reason the case is not about.
    const std::string id = "imgref-" + std::to_string(++n);
    // The note's column and its value are put in or left out together, which keeps the two lists
    // the same length. For the second case the columns run from byte_size straight to source_kind
    // and the values from 1 straight to 'clipboard'.
    const std::string sql =
        std::string(
            "INSERT INTO image_references (id, project_id, relative_path, sha256, "
            "mime_type, width, height, byte_size, ") +
        (w.note ? "note, " : "") + "source_kind, captured_at, created_at) VALUES ('" + id +
        "', 'project', 'References/Images/" + id + ".png', '" + id + "', 'image/png', 1, 1, 1, " +
        (w.note ? std::string(w.note) + ", " : "") + w.source_kind + ", 't', 't')";
    Status written = db_.exec(sql);
    if (w.refusal) {
      // The error can be read only after a refusal, so a row that was stored against expectation
      // ends the test here.
      ASSERT_FALSE(written);
      EXPECT_THAT(written.error().text(), HasSubstr(w.refusal));
      continue;
    }
    ASSERT_TRUE(written) << written.error().text();
    // Reads the row itself and not the statement, so that for the clipboard case the empty text
    // seen is the one the table's default put there.
    auto s = db_.prepare("SELECT note FROM image_references WHERE id = ?1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id));
    ASSERT_EQ(*s->step(), StepResult::kRow);
    EXPECT_EQ(s->column_text(0), w.stored_note);
  }
}

// Databases of earlier layouts: made by some of the steps (or widened the way an older build
// made them), then opened with every step registered.
class EarlierLayoutUpgradeTest : public testing::TestEnvironment {
 protected:
  // Takes a copy of the complete list of steps and leaves the registry empty. Tests build shorter
  // or altered lists from the copy, register those to make an old database, and then call
  // open_upgraded to register everything again.
  void SetUp() override {
    // The base sets up first; the tests below use its env_ and temp_path.
    TestEnvironment::SetUp();
    // The registry is shared by the whole process, so it is emptied before registering. Steps left
    // by an earlier test would otherwise end up in full_ or clash with the ones added here.
    storage::reset_app_migrations_for_testing();
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // full_.
    ASSERT_TRUE(register_all_app_migrations());
    full_ = storage::app_migrations();
    storage::reset_app_migrations_for_testing();
  }
  // Leaves the shared registry empty, so the list a test registered last does not reach the next
  // test in the process.
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // app.db made by the registered steps that `keep` lets through, then `sql` run on it.
  void make_with(const std::function<bool(const Migration&)>& keep, const std::string& sql) {
    // Keeps the steps in the order full_ has them, so a filtered list differs from the full one
    // only by what is left out.
    std::vector<Migration> some;
    for (const Migration& m : full_) {
      if (keep(m)) some.push_back(m);
    }
    make_from(some, sql);
  }
  // app.db made by `steps` as an earlier build listed them, then `sql` run on it.
  void make_from(const std::vector<Migration>& steps, const std::string& sql) {
    // The registry has to be emptied first, or the steps given here would be added to those
    // registered before. Opening the database is what runs them, and the SQL follows on the same
    // connection because it writes to the tables they make. The connection ends with this
    // function, so open_upgraded starts from the file. An ASSERT that fails here leaves only this
    // helper, with the failure recorded.
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(storage::register_app_migrations(steps));
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    // Tests that need just the old layout and no rows pass an empty text.
    if (!sql.empty()) {
      Status done = db->exec(sql);
      ASSERT_TRUE(done) << done.error().text();
    }
  }
  // The same database opened with every step.
  Result<Connection> open_upgraded() {
    // Swaps the shortened list for the complete one. Steps already recorded in the file are not
    // needed again, so what this run adds are those the earlier list left out, even where they
    // stand before steps that have already been applied. A failure to register or to migrate is
    // returned, because one test expects the failure and reads its text.
    storage::reset_app_migrations_for_testing();
    if (Status s = register_all_app_migrations(); !s) return std::unexpected(s.error());
    return storage::open_app_database();
  }
  // Gives the upgrade tests first_text under a name of the fixture; the markers for NULL and for a
  // missing row are the same.
  std::string text_of(Connection& c, const std::string& sql) { return first_text(c, sql); }

  // The full list of steps as registered in SetUp. Tests read it and build their own lists from
  // it, so it stays the same for the length of a test.
  std::vector<Migration> full_;
};

// The reference table as the library's first two steps left it: notes could be NULL and any
// source kind was stored.
TEST_F(EarlierLayoutUpgradeTest, ReferencesMadeBeforeTheirRulesKeepEveryPicture) {
  // Leaving out this one step gives the reference table without its rules, which is why the four
  // rows below are accepted. They cover a NULL note, a row that already fits, and two source kinds
  // outside the allowed pair, one with a source_url and one without.
  make_with([](const Migration& m) { return m.id != "0084_image_references_rules_v1"; },
            "INSERT INTO image_references (id, project_id, relative_path, sha256, mime_type, "
            "width, height, byte_size, note, source_kind, source_url, tags_json, captured_at, "
            "created_at, first_used_at) VALUES "
            "('imgref-a', 'p', 'References/Images/imgref-a.png', 'a', 'image/png', 2, 3, 4, "
            "NULL, 'web', 'https://pics.example/a', '[\"x\"]', 'c1', 't1', 'u1'), "
            "('imgref-b', 'p', 'References/Images/imgref-b.png', 'b', 'image/png', 1, 1, 1, "
            "'kept', 'clipboard', NULL, '[]', 'c2', 't2', NULL), "
            "('imgref-c', 'p', 'References/Images/imgref-c.png', 'c', 'image/png', 1, 1, 1, '', "
            "'upload', 'https://pics.example/c', '[]', 'c3', 't3', NULL), "
            "('imgref-d', 'p', 'References/Images/imgref-d.png', 'd', 'image/png', 1, 1, 1, '', "
            "'paste', NULL, '[]', 'c4', 't4', NULL)");
  auto db = open_upgraded();
  ASSERT_TRUE(db) << db.error().text();
  // The upgraded table is held to the fresh layout, column order included, so the step has to
  // leave no difference between an old and a new database.
  const TableLayout& layout = layout_of("image_references");
  EXPECT_EQ(column_shapes(*db, "image_references"), layout.columns);
  EXPECT_EQ(table_checks(*db, "image_references"), squeezed_all(layout.checks));
  // An index goes away with its table when that is dropped, so a step that replaces the table has
  // to make both indexes again. Losing the unique one would let the same picture be stored twice
  // in a project.
  EXPECT_EQ(index_shape(*db, "idx_image_references_content"),
            "image_references(project_id, sha256) UNIQUE");
  EXPECT_EQ(index_shape(*db, "idx_image_references_recent"),
            "image_references(created_at DESC, id)");
  // Traced row by row: the NULL note of a becomes an empty text, b is unchanged, the upload c has
  // a source_url and becomes web, and d has none and becomes clipboard. Joining with NULL gives
  // NULL, and group_concat skips it, so a note left NULL would make its row vanish from the text.
  // first_used_at may be NULL, hence the coalesce.
  EXPECT_EQ(text_of(*db,
                    "SELECT group_concat(id || ':' || note || ':' || source_kind || ':' || "
                    "coalesce(first_used_at, '-') || ':' || tags_json || ':' || width || 'x' || "
                    "height, ' ') FROM (SELECT * FROM image_references ORDER BY id)"),
            "imgref-a::web:u1:[\"x\"]:2x3 imgref-b:kept:clipboard:-:[]:1x1 "
            "imgref-c::web:-:[]:1x1 imgref-d::clipboard:-:[]:1x1");
  EXPECT_TRUE(migration_recorded(*db, "0084_image_references_rules_v1"));
}

// An inbox table an older build made with its later columns already there: each column step
// adds only what is missing and still makes its indexes.
TEST_F(EarlierLayoutUpgradeTest, AnInboxTableWithItsLaterColumnsAlreadyThereUpgrades) {
  // At this position inbox_tasks exists but lacks the columns added below, as the ALTER statements
  // would fail on a duplicate name. They are added in an order unlike that of the steps, and some
  // later columns are left out, so the upgrade meets a mix of present and absent ones. The row's
  // kind has blanks around it to show what the upgrade does to such a value.
  make_with([](const Migration& m) { return m.position <= 180; },
            "ALTER TABLE inbox_tasks ADD COLUMN kind TEXT NOT NULL DEFAULT 'task';"
            "ALTER TABLE inbox_tasks ADD COLUMN project_id TEXT;"
            "ALTER TABLE inbox_tasks ADD COLUMN assignee TEXT;"
            "ALTER TABLE inbox_tasks ADD COLUMN company_id TEXT;"
            "ALTER TABLE inbox_tasks ADD COLUMN workflow_run_id TEXT;"
            "ALTER TABLE inbox_tasks ADD COLUMN checklist_json TEXT NOT NULL DEFAULT '[]';"
            "INSERT INTO inbox_tasks (id, title, body, status, source, created_at, updated_at, "
            "kind, assignee) VALUES ('inbox-task-1', 'T', 'B', 'open', 'manual', 't', 't', "
            "' result ', 'me')");
  auto db = open_upgraded();
  ASSERT_TRUE(db) << db.error().text();
  // Here the order of columns depends on how the old database came to have them, so both sides are
  // sorted. Types, NOT NULL and defaults are still part of each line and are compared.
  std::vector<std::string> columns = column_shapes(*db, "inbox_tasks");
  std::vector<std::string> expected = layout_of("inbox_tasks").columns;
  std::ranges::sort(columns);
  std::ranges::sort(expected);
  EXPECT_EQ(columns, expected);
  for (const IndexLayout& i : kIndexes) {
    // Narrows the list to the indexes of this table. They matter here because a step that skips a
    // column it finds must not skip the index that goes with it.
    if (i.shape.starts_with("inbox_tasks(")) {
      EXPECT_EQ(index_shape(*db, i.name), i.shape);
    }
  }
  // The kind ' result ' comes out trimmed as 'result', the assignee is kept, and checklist_json
  // holds the default its ALTER gave it. A kind overwritten by the column's default would read
  // "task/me/[]".
  EXPECT_EQ(text_of(*db,
                    "SELECT kind || '/' || assignee || '/' || checklist_json FROM "
                    "inbox_tasks WHERE id = 'inbox-task-1'"),
            "result/me/[]");
}

// A profile table first made after the compliance step already ran (steps applied store by
// store) still gets the stamp columns that step would have added.
TEST_F(EarlierLayoutUpgradeTest, AProfileTableMadeAfterTheComplianceStepGetsItsStamps) {
  // The first opening runs every step except the two that make and widen company_profiles, so the
  // compliance step is recorded while there is no such table. The second opening then makes the
  // table, and the compliance step, being recorded, does not come round again to widen it.
  make_with(
      [](const Migration& m) {
        // Both have to be left out: 0013 adds the goal currency to a table that 0012 makes, so it
        // could not run alone.
        return m.id != "0012_company_profile_and_role_bindings" &&
               m.id != "0013_company_profile_goal_currency";
      },
      "");
  auto db = open_upgraded();
  ASSERT_TRUE(db) << db.error().text();
  // Sorted because the stamps may be added at another point than in a fresh database, which would
  // change the column order. What has to agree is the set of column lines, with created_by,
  // updated_by and archived_at among them.
  std::vector<std::string> columns = column_shapes(*db, "company_profiles");
  std::vector<std::string> expected = layout_of("company_profiles").columns;
  std::ranges::sort(columns);
  std::ranges::sort(expected);
  EXPECT_EQ(columns, expected);
}

// The company tables as an earlier build's step made them: no keys on a role's template and
// draft.
constexpr std::string_view kEarlierCompaniesRoles = R"sql(
CREATE TABLE IF NOT EXISTS companies (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  UNIQUE (tenant_id, slug),
  FOREIGN KEY (tenant_id) REFERENCES tenants(id),
  FOREIGN KEY (created_by) REFERENCES users(id),
  FOREIGN KEY (updated_by) REFERENCES users(id)
);
CREATE INDEX IF NOT EXISTS idx_companies_tenant_status
  ON companies(tenant_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS company_roles (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  company_id TEXT NOT NULL,
  role_template_id TEXT,
  source_draft_id TEXT,
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  mission_md TEXT NOT NULL DEFAULT '',
  operating_rules_md TEXT NOT NULL DEFAULT '',
  success_metrics_md TEXT NOT NULL DEFAULT '',
  headcount_mode TEXT NOT NULL,
  status TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  UNIQUE (company_id, slug),
  FOREIGN KEY (tenant_id) REFERENCES tenants(id),
  FOREIGN KEY (company_id) REFERENCES companies(id),
  FOREIGN KEY (created_by) REFERENCES users(id),
  FOREIGN KEY (updated_by) REFERENCES users(id)
);
CREATE INDEX IF NOT EXISTS idx_company_roles_company_status
  ON company_roles(company_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_company_roles_template
  ON company_roles(tenant_id, role_template_id, updated_at DESC);
)sql";

// Roles of an earlier layout, one naming a template and a draft that were never rows (or are
// gone): every role is kept, with every column, and the rows that name them (a project it owns,
// a goal it holds) still do; a link that points nowhere reads as none, as a deleted template's
// or draft's would with ON DELETE SET NULL; from then on the table holds the keys itself.
TEST_F(EarlierLayoutUpgradeTest, RolesOfAnEarlierLayoutKeepEveryRowAndTheirLinksThatHold) {
  // Builds the list of steps an earlier build would have had: the same as today's, but with the
  // old text for the company tables and without the step that adds the two keys.
  std::vector<Migration> earlier;
  for (const Migration& m : full_) {
    // Left out so that it is still to run when the database is opened again; that run is what this
    // test is about.
    if (m.id == kRoleKeysStep) continue;
    if (m.id == "0007_companies_roles") {
      // Position and id stay the same and only the SQL differs. The step is then recorded under
      // its usual id, the upgrade takes it as done, and the old company_roles table is still there
      // when the keys step comes to it.
      earlier.push_back(Migration{m.position, m.id, kEarlierCompaniesRoles});
      continue;
    }
    earlier.push_back(m);
  }
  // Three roles cover the cases: r-linked has a template and a draft that exist, r-gone names two
  // that do not, and r-half has a good template and a missing draft. The missing ones can be
  // stored because the old table has no keys on these columns. r-gone reports to r-linked and owns
  // the project, and r-linked owns the goal, so other rows depend on two of the roles.
  make_from(
      earlier,
      "INSERT INTO tenants VALUES ('t1', 'local-default', 'Local', 'local', 't', 't');"
      "INSERT INTO users VALUES ('u1', 't1', NULL, 'Owner', 'owner', 't', 't');"
      "INSERT INTO companies (id, tenant_id, slug, name, status, created_by, updated_by, "
      "created_at, updated_at) VALUES ('c1', 't1', 'acme', 'Acme', 'active', 'u1', 'u1', 't', "
      "'t');"
      "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('tpl', 't1', 'local', 'ref', "
      "'scout', 'Scout', 'active', 'u1', 'u1', 't', 't');"
      "INSERT INTO opc_drafts (id, tenant_id, template_id, draft_kind, title, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('draft', 't1', 'tpl', 'role', "
      "'Scout', 'draft', 'u1', 'u1', 't', 't');"
      "INSERT INTO company_roles (id, tenant_id, company_id, role_template_id, source_draft_id, "
      "slug, title, summary, mission_md, operating_rules_md, success_metrics_md, "
      "headcount_mode, status, config_json, created_by, updated_by, created_at, updated_at, "
      "archived_at, reports_to_role_id, department_id) VALUES "
      "('r-linked', 't1', 'c1', 'tpl', 'draft', 'lead', 'Lead', 's', 'm', 'o', 'k', "
      "'single_agent', 'active', '{\"a\":1}', 'u1', 'u1', 'c', 'u', NULL, NULL, 'dep'), "
      "('r-gone', 't1', 'c1', 'tpl-gone', 'draft-gone', 'writer', 'Writer', '', '', '', '', "
      "'team', 'archived', '{}', 'u1', 'u1', 'c2', 'u2', 'a2', 'r-linked', NULL), "
      "('r-half', 't1', 'c1', 'tpl', 'draft-gone', 'scout', 'Scout', '', '', '', '', "
      "'single_agent', 'draft', '{}', 'u1', 'u1', 'c3', 'u3', NULL, NULL, NULL);"
      "INSERT INTO projects (id, tenant_id, company_id, owner_role_id, slug, name, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('p1', 't1', 'c1', 'r-gone', "
      "'site', 'Site', 'active', 'u1', 'u1', 't', 't');"
      "INSERT INTO goals (id, tenant_id, company_id, owner_role_id, slug, title, status, "
      "priority, created_by, updated_by, created_at, updated_at) VALUES ('g1', 't1', 'c1', "
      "'r-linked', 'grow', 'Grow', 'active', 'high', 'u1', 'u1', 't', 't');");
  auto db = open_upgraded();
  ASSERT_TRUE(db) << db.error().text();
  // Not sorted, unlike in the inbox and profile tests: after this step the columns must stand in
  // the same order as in a fresh database.
  EXPECT_EQ(column_shapes(*db, "company_roles"), layout_of("company_roles").columns);
  EXPECT_EQ(unique_keys(*db, "company_roles"), layout_of("company_roles").unique_keys);
  // Goes over the other company tables as well. Renaming a table in SQLite can rewrite the
  // references that other tables hold to it, so projects must still be seen to point at
  // company_roles.
  for (const ForeignKeyLayout& t : foreign_key_layouts()) {
    EXPECT_EQ(foreign_key_shapes(*db, t.table), t.keys) << t.table;
  }
  for (const IndexLayout& i : kIndexes) {
    // The three indexes of company_roles have to be there again after the step, since indexes do
    // not outlive a dropped table.
    if (i.shape.starts_with("company_roles(")) {
      EXPECT_EQ(index_shape(*db, i.name), i.shape);
    }
  }
  // Joins nearly every column, so a value lost or shifted to a neighbouring column changes the
  // text. Columns that may be NULL are wrapped in coalesce, as one NULL would drop the whole role.
  // The four Markdown and summary texts are run together: s, m, o and k read "smok". r-half keeps
  // its template and loses only its draft, and the stamps c2, u2 and a2 show that the step does
  // not touch the times.
  EXPECT_EQ(text_of(*db,
                    "SELECT group_concat(id || ':' || coalesce(role_template_id, '-') || ':' || "
                    "coalesce(source_draft_id, '-') || ':' || slug || ':' || title || ':' || "
                    "summary || mission_md || operating_rules_md || success_metrics_md || ':' || "
                    "headcount_mode || ':' || status || ':' || config_json || ':' || created_at || "
                    "':' || updated_at || ':' || coalesce(archived_at, '-') || ':' || "
                    "coalesce(reports_to_role_id, '-') || ':' || coalesce(department_id, '-'), "
                    "' ') FROM (SELECT * FROM company_roles ORDER BY id)"),
            "r-gone:-:-:writer:Writer::team:archived:{}:c2:u2:a2:r-linked:- "
            "r-half:tpl:-:scout:Scout::single_agent:draft:{}:c3:u3:-:-:- "
            "r-linked:tpl:draft:lead:Lead:smok:single_agent:active:{\"a\":1}:c:u:-:-:dep");
  // The key from projects to company_roles is ON DELETE SET NULL, and with foreign keys on,
  // SQLite's DROP TABLE first deletes the rows. Replacing company_roles that way would empty this
  // column without any error, so the owner is read back.
  EXPECT_EQ(text_of(*db, "SELECT owner_role_id FROM projects WHERE id = 'p1'"), "r-gone");
  EXPECT_EQ(text_of(*db, "SELECT owner_role_id FROM goals WHERE id = 'g1'"), "r-linked");
  // The check gives one row for each reference that points nowhere, so a count of 0 means the
  // links kept in the table all hold.
  EXPECT_EQ(text_of(*db, "SELECT count(*) FROM pragma_foreign_key_check('company_roles')"), "0");
  // Foreign key enforcement is a setting of the connection, not of the file, and it is commonly
  // turned off while a table is replaced. The connection handed back has to have it on.
  EXPECT_EQ(text_of(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_TRUE(migration_recorded(*db, kRoleKeysStep));
  // Tries a write on the migrated table, which shows that the new key is enforced on this
  // connection and not just declared. The template named is the one that r-gone used to point to.
  Status dangling =
      db->exec("UPDATE company_roles SET role_template_id = 'tpl-gone' WHERE id = 'r-linked'");
  ASSERT_FALSE(dangling);
  EXPECT_THAT(dangling.error().text(), HasSubstr("FOREIGN KEY constraint failed"));
}

// An app.db of the build that gave the runs a send-count index loses it; the runs stay.
TEST_F(EarlierLayoutUpgradeTest, TheEarlierSendCountIndexOfTheRunsIsDropped) {
  // The index's second key is an expression over output_json and not a column, which is why its
  // shape below reads "<expr>".
  static constexpr std::string_view kEarlierIndex =
      "CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_send_count ON scheduled_task_runs("
      "task_id, json_extract(output_json, '$.loopContractV1.delivery.status'));";
  std::vector<Migration> earlier;
  // The drop step is taken out so that the old database still has the index when it is opened
  // again.
  for (const Migration& m : full_) {
    if (m.id != kSendCountDropStep) earlier.push_back(m);
  }
  // Not among the registered steps any more, so it is written out here with its own position, id
  // and SQL.
  earlier.push_back(Migration{1333, kEarlierSendCountStep, kEarlierIndex});
  // The step was added at the end of the list; sorting by position moves it to the place its
  // position gives it among the others.
  std::ranges::sort(earlier, {}, &Migration::position);
  make_from(earlier, "");
  {
    // Makes sure the index was there to begin with, as its absence after the upgrade would
    // otherwise prove nothing. The registry still holds the earlier list at this point, so opening
    // the file does not run the drop step. The braces end this connection before the upgrade opens
    // its own.
    auto made = storage::open_app_database();
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_EQ(index_shape(*made, "idx_scheduled_task_runs_send_count"),
              "scheduled_task_runs(task_id, <expr>)");
  }
  auto db = open_upgraded();
  ASSERT_TRUE(db) << db.error().text();
  // The database recorded the step that made the index, and that record does not bring it back:
  // the drop step is what decides the end state.
  EXPECT_EQ(index_shape(*db, "idx_scheduled_task_runs_send_count"),
            "<no index idx_scheduled_task_runs_send_count>");
  EXPECT_TRUE(migration_recorded(*db, kSendCountDropStep));
  for (const IndexLayout& i : kIndexes) {
    // Without a parenthesis the prefix covers both scheduled_tasks and scheduled_task_runs, seven
    // indexes in all, so the drop is seen to take away just the one.
    if (i.shape.starts_with("scheduled_task")) {
      EXPECT_EQ(index_shape(*db, i.name), i.shape);
    }
  }
}

// A step that cannot finish stops the migration with a text that says what failed.
struct FailingStep {
  // Shown by SCOPED_TRACE to tell the cases apart.
  const char* name;
  // The comparison is strict, so the step at this position is not part of the old database and
  // runs on the upgrade.
  std::uint32_t before;  // the database is made by the steps before this position
  // Plain SQL run after the earlier steps. It takes a name that the failing step needs for an
  // object of its own.
  const char* blocker;   // what stands in the step's way
  // Compared whole, not as a part: the step's own description comes first, then a colon and
  // SQLite's message. A change in either half fails the test.
  const char* error;
};

TEST_F(EarlierLayoutUpgradeTest, AStepThatCannotFinishSaysWhatFailed) {
  // Tables and indexes share one set of names in SQLite, so a table bearing the index's name
  // blocks CREATE INDEX, even one with IF NOT EXISTS, which only accepts an index of that name. In
  // the second case the blocker has the name of the table that the step itself wants to create on
  // its way.
  const FailingStep kSteps[] = {
      {"the inbox kind index", 340, "CREATE TABLE idx_inbox_tasks_kind_status_updated (x)",
       "创建 inbox_tasks kind 索引失败: there is already a table named "
       "idx_inbox_tasks_kind_status_updated"},
      {"the audio project scope", 650, "CREATE TABLE audio_assets_migration_0065 (x)",
       "升级 audio_assets project scope 失败: table audio_assets_migration_0065 already exists"},
  };
  int n = 0;
  for (const FailingStep& step : kSteps) {
    SCOPED_TRACE(step.name);
    // Gives each case a data directory of its own, data-1 and then data-2. The second case would
    // otherwise open the database of the first, with its steps recorded and its blocker still in
    // place.
    env_.set("NUVRA_DATA_DIR", (temp_path() / ("data-" + std::to_string(++n))).string());
    // The lambda takes step by reference, which holds because make_with uses the filter before it
    // returns.
    make_with([&](const Migration& m) { return m.position < step.before; }, step.blocker);
    auto db = open_upgraded();
    // The failure comes back as the result of opening the database, so no connection is handed out
    // after a step that did not finish. Ending here also keeps the next line from reading an error
    // that is not there.
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), step.error);
  }
}

}  // namespace
}  // namespace nuvra::wiring
