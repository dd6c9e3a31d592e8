// A freshly migrated app.db holds the chat, execution ledger, capability, workflow step, code
// session, deliverable, live artifact, connection, connector usage, media job, approval and
// cloud link tables as their stores lay them out; the run link guards refuse what they guard;
// and databases made before the later steps end, migrated forward, like a fresh one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chat_store/history_search.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"
#include "wiring/fresh_schema_test_support.h"

namespace nuvra::wiring {
namespace {

using storage::Connection;
using storage::first_column_text;
using storage::Migration;

// Drops whitespace wherever it stands, inside quoted text as well, and keeps letter case. The
// index and check tests pass stored SQL through it, so that CHECK(kind IN ('a', 'b')) and CHECK
// (kind IN ('a','b')) both become CHECK(kindIN('a','b')) and compare equal. Since words run
// together too, text sought in its result must be stripped the same way or be written without
// blanks from the start.
std::string without_blanks(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // std::isspace is defined for the values of unsigned char and EOF alone. Where plain char is
    // signed, a byte of 0x80 or above would reach it as a negative number without the cast.
    if (!std::isspace(static_cast<unsigned char>(ch))) out += ch;
  }
  return out;
}

// Every object of the schema as "type name on table: sql", and the recorded steps, sorted.
std::vector<std::string> schema_lines(Connection& c) {
  // Built in two parts, the objects from sqlite_master first and then a line for each recorded
  // step, so that one vector comparison covers both. The migration tests compare the list of a
  // database brought forward with that of fresh_schema(), and a differing line names the object or
  // step concerned.
  std::vector<std::string> out;
  // Names starting with sqlite_ are left out because SQLite makes those objects itself, such as
  // the automatic index behind a UNIQUE constraint; the constraint still shows in the CREATE TABLE
  // text of its table. In LIKE the underscore stands for one character, so the pattern asks for
  // sqlite and at least one character more. coalesce turns a missing statement into empty text, so
  // the fourth column is text in each row.
  auto s = c.prepare(
      "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  EXPECT_TRUE(s) << s.error().text();
  // EXPECT records a failure and goes on; ASSERT cannot be used here, because it returns void from
  // a function that returns a vector. The explicit return keeps the loop from stepping a statement
  // that was not prepared, and the caller then compares an empty list.
  if (!s) return out;
  while (*s->step() == storage::StepResult::kRow) {
    // A line reads like "index idx_media_jobs_run_id on media_jobs: CREATE INDEX ...". Whitespace
    // is collapsed, so a statement wrapped over several lines matches the same one written on a
    // single line, while other differences, such as the order of the columns, still show. A table
    // rebuilt by a step therefore has to end with the same statement as a fresh one.
    out.push_back(s->column_text(0) + " " + s->column_text(1) + " on " + s->column_text(2) + ": " +
                  collapse_sql_whitespace(s->column_text(3)));
  }
  auto applied = storage::applied_migration_ids(c);
  EXPECT_TRUE(applied) << applied.error().text();
  if (applied) {
    // The prefix keeps a step apart from the object lines, which begin with the type words of
    // sqlite_master such as table, index and trigger. With the ids in the list, a database that
    // has the right tables but lacks the record of a step still differs from a fresh one.
    for (const std::string& id : *applied) out.push_back("step " + id);
  }
  // Sorting drops the order in which the steps were recorded. A database that had some later steps
  // before an earlier one, as the projection repair test makes it, records them in another order
  // than a fresh one, yet both must give the same list.
  std::sort(out.begin(), out.end());
  return out;
}

// One table with its expected column shapes. A shape is the name and declared type, then NOT NULL,
// DEFAULT and PK where they apply; the number after PK is the place in the primary key, so PK 1 on
// instance_id and PK 2 on resource_id make one key of two columns. SQLite does not imply NOT NULL
// from a TEXT primary key, so "id TEXT PK 1" and "artifact_id TEXT NOT NULL PK 1" stand for
// different declarations.
struct TableColumns {
  const char* table;
  // Defaults keep the SQL text of the declaration, quotes included, so DEFAULT '' is the empty
  // string and DEFAULT 0 the number. A column that takes NULL and has no default reads as name and
  // type alone, for example error_kind TEXT.
  std::vector<std::string> columns;
};

// The expected layouts are spelled out apart from the migrations, so a step that alters one of
// these tables fails the column test until the list is changed with it. Order matters as well: a
// column added with ALTER TABLE lands at the end of its table, and here execution_run_id closes
// capability_runs and tenant_id follows the timestamps in the connection instances, resources and
// grants.
const std::vector<TableColumns>& table_columns() {
  // A function-local static: the vectors are built on the first call, and later calls hand out a
  // reference to the same object, which stays valid until the process ends.
  static const std::vector<TableColumns> tables = {
      {"app_connection_route_health",
       {"instance_id TEXT NOT NULL PK 1", "resource_id TEXT NOT NULL PK 2",
        "connector_id TEXT NOT NULL", "state TEXT NOT NULL", "error_kind TEXT",
        "failure_stage TEXT", "http_status INTEGER",
        "consecutive_failures INTEGER NOT NULL DEFAULT 0", "last_attempt_at TEXT",
        "last_success_at TEXT", "last_failure_at TEXT", "cooldown_until TEXT",
        "route_fingerprint TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"chat_messages",
       {"message_id TEXT PK 1", "thread_id TEXT NOT NULL", "run_id TEXT", "role TEXT NOT NULL",
        "source TEXT NOT NULL", "source_message_id TEXT", "status TEXT NOT NULL",
        "schema_version INTEGER NOT NULL", "protocol_version INTEGER NOT NULL",
        "parts_json TEXT NOT NULL", "attachments_json TEXT", "metadata_json TEXT NOT NULL",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"chat_run_events",
       {"id TEXT PK 1", "run_id TEXT NOT NULL", "sequence INTEGER NOT NULL",
        "event_type TEXT NOT NULL", "payload_json TEXT NOT NULL DEFAULT '{}'",
        "occurred_at TEXT NOT NULL"}},
      {"chat_v2_snapshots",
       {"snapshot_id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1",
        "active_session_id TEXT NOT NULL", "next_id INTEGER NOT NULL",
        "snapshot_json TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"chat_v2_session_details",
       {"snapshot_id TEXT NOT NULL PK 1", "session_id TEXT NOT NULL PK 2",
        "schema_version INTEGER NOT NULL DEFAULT 1", "detail_json_gzip BLOB NOT NULL",
        "uncompressed_bytes INTEGER NOT NULL", "compressed_bytes INTEGER NOT NULL",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL",
        "scope_kind TEXT NOT NULL DEFAULT 'local_user'",
        "scope_id TEXT NOT NULL DEFAULT 'local-default'"}},
      {"chat_v2_session_ledgers",
       {"session_id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1",
        "source_id TEXT NOT NULL", "project_id TEXT", "runtime_backend TEXT",
        "ledger_path TEXT NOT NULL", "status TEXT NOT NULL DEFAULT 'active'",
        "event_count INTEGER NOT NULL DEFAULT 0", "last_sequence INTEGER NOT NULL DEFAULT 0",
        "title TEXT", "preview TEXT", "cwd TEXT", "artifact_refs_json TEXT NOT NULL DEFAULT '[]'",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"chat_v2_ledger_memory_stage1", {"session_id TEXT NOT NULL"}},
      {"chat_v2_loop_ledger_entries",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL DEFAULT 1",
        "session_id TEXT NOT NULL",
        "turn_id TEXT NOT NULL",
        "run_id TEXT",
        "source_id TEXT NOT NULL",
        "runtime_backend TEXT",
        "ledger_sequence INTEGER NOT NULL DEFAULT 0",
        "iteration_index INTEGER NOT NULL",
        "phase TEXT NOT NULL",
        "model_item_count INTEGER NOT NULL DEFAULT 0",
        "tool_use_count INTEGER NOT NULL DEFAULT 0",
        "observation_count INTEGER NOT NULL DEFAULT 0",
        "budget_reason_code TEXT NOT NULL DEFAULT ''",
        "termination_status TEXT NOT NULL DEFAULT ''",
        "termination_reason_code TEXT NOT NULL DEFAULT ''",
        "summary TEXT NOT NULL DEFAULT ''",
        "evidence_refs_json TEXT NOT NULL DEFAULT '[]'",
        "entry_json TEXT NOT NULL DEFAULT '{}'",
        "occurred_at TEXT NOT NULL",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"}},
      {"chat_v2_context_facts",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL DEFAULT 1",
        "session_id TEXT NOT NULL",
        "turn_id TEXT NOT NULL",
        "kind TEXT NOT NULL",
        "title TEXT NOT NULL",
        "summary TEXT NOT NULL",
        "preview TEXT",
        "source_refs_json TEXT NOT NULL DEFAULT '[]'",
        "evidence_refs_json TEXT NOT NULL DEFAULT '[]'",
        "authority TEXT NOT NULL",
        "freshness TEXT NOT NULL",
        "token_estimate INTEGER NOT NULL DEFAULT 0",
        "visibility TEXT NOT NULL",
        "retention TEXT NOT NULL",
        "compaction_status TEXT NOT NULL",
        "used_as_evidence INTEGER NOT NULL DEFAULT 0",
        "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "redaction_json TEXT NOT NULL DEFAULT '{}'",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"}},
      {"chat_v2_context_compilations",
       {"compiler_id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1",
        "session_id TEXT NOT NULL", "turn_id TEXT NOT NULL", "context_fingerprint TEXT NOT NULL",
        "prompt_cache_prefix_hash TEXT NOT NULL",
        "selected_fact_ids_json TEXT NOT NULL DEFAULT '[]'",
        "omitted_facts_json TEXT NOT NULL DEFAULT '[]'",
        "trimmed_facts_json TEXT NOT NULL DEFAULT '[]'",
        "required_missing_json TEXT NOT NULL DEFAULT '[]'",
        "answer_evidence_refs_json TEXT NOT NULL DEFAULT '[]'",
        "conflicts_json TEXT NOT NULL DEFAULT '[]'", "metabolism_json TEXT NOT NULL DEFAULT '{}'",
        "summary_json TEXT NOT NULL DEFAULT '{}'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"}},
      {"chat_v2_stream_events",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "session_id TEXT NOT NULL",
        "turn_id TEXT NOT NULL", "message_id TEXT NOT NULL", "event_type TEXT NOT NULL",
        "sequence INTEGER NOT NULL", "offset INTEGER", "chunk_index INTEGER",
        "payload_json TEXT NOT NULL DEFAULT '{}'", "occurred_at TEXT NOT NULL",
        "created_at TEXT NOT NULL"}},
      {"chat_v2_business_links",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "session_id TEXT NOT NULL",
        "message_id TEXT NOT NULL", "source_kind TEXT NOT NULL", "source_id TEXT NOT NULL",
        "source_run_id TEXT", "title TEXT NOT NULL", "summary TEXT NOT NULL DEFAULT ''",
        "status TEXT NOT NULL DEFAULT 'unknown'", "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"capability_runs",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL DEFAULT 1",
        "capability_id TEXT NOT NULL",
        "status TEXT NOT NULL",
        "target_id TEXT",
        "provider_id TEXT",
        "binding_id TEXT",
        "execution_target_id TEXT",
        "route_id TEXT",
        "role_id TEXT",
        "project_id TEXT",
        "source_kind TEXT",
        "source_id TEXT",
        "resource_refs_json TEXT NOT NULL DEFAULT '[]'",
        "input_json TEXT NOT NULL DEFAULT '{}'",
        "output_json TEXT NOT NULL DEFAULT '{}'",
        "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "provenance_json TEXT NOT NULL DEFAULT '{}'",
        "error_message TEXT",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "started_at TEXT",
        "finished_at TEXT",
        "execution_run_id TEXT"}},
      {"capability_run_events",
       {"id TEXT PK 1", "run_id TEXT NOT NULL", "sequence INTEGER NOT NULL",
        "event_type TEXT NOT NULL", "status TEXT", "message TEXT",
        "payload_json TEXT NOT NULL DEFAULT '{}'", "artifact_id TEXT",
        "occurred_at TEXT NOT NULL"}},
      {"execution_runs",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL DEFAULT 1",
        "kind TEXT NOT NULL",
        "owner_kind TEXT NOT NULL",
        "owner_id TEXT NOT NULL",
        "root_run_id TEXT NOT NULL",
        "parent_run_id TEXT",
        "tenant_id TEXT",
        "company_id TEXT",
        "project_id TEXT",
        "role_id TEXT",
        "workflow_id TEXT",
        "state TEXT NOT NULL",
        "state_version INTEGER NOT NULL DEFAULT 1",
        "execution_policy_json TEXT NOT NULL DEFAULT '{}'",
        "context_json TEXT NOT NULL DEFAULT '{}'",
        "definition_snapshot_json TEXT",
        "idempotency_key TEXT",
        "next_eligible_at TEXT",
        "terminal_verdict TEXT",
        "error_code TEXT",
        "error_summary TEXT",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "started_at TEXT",
        "finished_at TEXT"}},
      {"execution_steps",
       {"id TEXT PK 1", "run_id TEXT NOT NULL", "step_key TEXT NOT NULL", "kind TEXT NOT NULL",
        "status TEXT NOT NULL", "attempt INTEGER NOT NULL DEFAULT 0", "idempotency_key TEXT",
        "input_json TEXT NOT NULL DEFAULT '{}'", "output_json TEXT NOT NULL DEFAULT '{}'",
        "condition_json TEXT NOT NULL DEFAULT '{}'", "error_code TEXT", "error_summary TEXT",
        "started_at TEXT", "finished_at TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"}},
      {"execution_events",
       {"id TEXT PK 1", "run_id TEXT NOT NULL", "sequence INTEGER NOT NULL",
        "event_type TEXT NOT NULL", "state TEXT", "step_key TEXT", "summary TEXT",
        "payload_json TEXT NOT NULL DEFAULT '{}'", "occurred_at TEXT NOT NULL"}},
      {"execution_checkpoints",
       {"id TEXT PK 1", "run_id TEXT NOT NULL", "sequence INTEGER NOT NULL",
        "state_version INTEGER NOT NULL", "lifecycle_state TEXT NOT NULL",
        "checkpoint_json TEXT NOT NULL", "digest TEXT NOT NULL", "created_at TEXT NOT NULL"}},
      {"execution_leases",
       {"run_id TEXT PK 1", "worker_instance_id TEXT NOT NULL", "pid INTEGER",
        "acquired_at TEXT NOT NULL", "heartbeat_at TEXT NOT NULL", "expires_at TEXT NOT NULL"}},
      {"execution_receipts",
       {"id TEXT PK 1", "run_id TEXT NOT NULL", "step_key TEXT", "idempotency_key TEXT NOT NULL",
        "effect_kind TEXT NOT NULL", "status TEXT NOT NULL", "external_ref TEXT", "summary TEXT",
        "payload_json TEXT NOT NULL DEFAULT '{}'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"}},
      {"execution_legacy_exemptions",
       {"domain_kind TEXT NOT NULL PK 1", "owner_id TEXT NOT NULL PK 2",
        "observed_state TEXT NOT NULL", "reason TEXT NOT NULL", "created_at TEXT NOT NULL",
        "tenant_id TEXT", "company_id TEXT", "project_id TEXT"}},
      {"execution_policies",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "company_id TEXT NOT NULL",
        "company_role_id TEXT NOT NULL", "policy_name TEXT NOT NULL",
        "context_policy_json TEXT NOT NULL DEFAULT '{}'",
        "tool_policy_json TEXT NOT NULL DEFAULT '{}'",
        "delegation_policy_json TEXT NOT NULL DEFAULT '{}'",
        "execution_profile_json TEXT NOT NULL DEFAULT '{}'", "status TEXT NOT NULL",
        "created_by TEXT NOT NULL", "updated_by TEXT NOT NULL", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"}},
      {"workflow_agent_steps",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL DEFAULT 1",
        "workflow_run_id TEXT NOT NULL",
        "node_id TEXT NOT NULL",
        "attempt INTEGER NOT NULL",
        "idempotency_key TEXT NOT NULL",
        "project_id TEXT NOT NULL",
        "project_name TEXT NOT NULL",
        "role_id TEXT",
        "role_title TEXT",
        "session_id TEXT NOT NULL",
        "session_title TEXT NOT NULL",
        "request_text TEXT NOT NULL",
        "status TEXT NOT NULL",
        "claimed_by TEXT",
        "lease_expires_at TEXT",
        "attempts INTEGER NOT NULL DEFAULT 0",
        "chat_run_id TEXT",
        "result_text TEXT",
        "artifacts_json TEXT",
        "error_code TEXT",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "finished_at TEXT",
        "approval_mode TEXT NOT NULL DEFAULT 'ask'",
        "waiting_since TEXT",
        "waited_ms INTEGER NOT NULL DEFAULT 0",
        "preload_toolkits_json TEXT NOT NULL DEFAULT '[]'",
        "validation_gate INTEGER NOT NULL DEFAULT 0",
        "input_files_json TEXT NOT NULL DEFAULT '[]'"}},
      {"run_workspace_bindings",
       {"run_id TEXT NOT NULL PK 1", "project_id TEXT", "workspace_kind TEXT NOT NULL",
        "path TEXT NOT NULL", "storage_mode TEXT NOT NULL", "cleanup_policy TEXT NOT NULL",
        "created_by TEXT NOT NULL", "redaction TEXT NOT NULL", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "execution_workspace_profile_ref TEXT",
        "execution_workspace_profile_digest TEXT",
        "execution_workspace_policy_ids_json TEXT NOT NULL DEFAULT '[]'"}},
      {"code_sessions",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "project_id TEXT NOT NULL",
        "workspace_root TEXT NOT NULL DEFAULT ''", "adapter_id TEXT", "adapter_kind TEXT",
        "status TEXT NOT NULL DEFAULT 'active'", "title TEXT NOT NULL DEFAULT ''",
        "summary TEXT NOT NULL DEFAULT ''", "cursor TEXT NOT NULL DEFAULT '0'",
        "event_count INTEGER NOT NULL DEFAULT 0", "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "redaction_json TEXT NOT NULL DEFAULT '{}'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "completed_at TEXT"}},
      {"code_session_events",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "session_id TEXT NOT NULL",
        "project_id TEXT NOT NULL", "sequence INTEGER NOT NULL", "cursor TEXT NOT NULL",
        "occurred_at TEXT NOT NULL", "event_type TEXT NOT NULL", "source TEXT NOT NULL",
        "adapter_id TEXT", "body_json TEXT NOT NULL DEFAULT '{}'",
        "output_refs_json TEXT NOT NULL DEFAULT '[]'", "redaction_json TEXT NOT NULL DEFAULT '{}'",
        "created_at TEXT NOT NULL"}},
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
        "archived_at TEXT"}},
      {"deliverable_source_refs",
       {"id TEXT PK 1", "deliverable_id TEXT NOT NULL", "source_kind TEXT NOT NULL",
        "source_id TEXT NOT NULL", "label TEXT", "created_at TEXT NOT NULL"}},
      {"live_artifacts",
       {"artifact_id TEXT PK 1",
        "schema_version INTEGER NOT NULL DEFAULT 1",
        "workspace_id TEXT NOT NULL",
        "project_id TEXT",
        "session_id TEXT",
        "run_id TEXT",
        "turn_id TEXT",
        "kind TEXT NOT NULL",
        "title TEXT NOT NULL",
        "status TEXT NOT NULL",
        "refresh_status TEXT NOT NULL",
        "preview_path TEXT",
        "manifest_path TEXT",
        "manifest_summary_json TEXT NOT NULL DEFAULT '{}'",
        "origin_device_id TEXT",
        "origin_device_label TEXT",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "last_refreshed_at TEXT",
        "archived_at TEXT"}},
      {"artifact_display_names",
       {"artifact_id TEXT NOT NULL PK 1", "title TEXT NOT NULL",
        "source TEXT NOT NULL DEFAULT 'model'"}},
      {"live_artifact_refresh_runs",
       {"refresh_id TEXT PK 1", "artifact_id TEXT NOT NULL", "workspace_id TEXT NOT NULL",
        "run_id TEXT", "status TEXT NOT NULL", "source_count INTEGER NOT NULL DEFAULT 0",
        "refresh_trail_path TEXT", "error_code TEXT", "error_summary TEXT", "audit_id TEXT",
        "started_at TEXT NOT NULL", "finished_at TEXT"}},
      {"live_artifact_versions",
       {"version_id TEXT PK 1", "artifact_id TEXT NOT NULL", "workspace_id TEXT NOT NULL",
        "created_by_run_id TEXT", "label TEXT", "version_path TEXT NOT NULL",
        "metadata_json TEXT NOT NULL DEFAULT '{}'", "created_at TEXT NOT NULL"}},
      {"app_connection_instances",
       {"id TEXT PK 1", "connector_id TEXT NOT NULL", "kind TEXT NOT NULL",
        "source_kind TEXT NOT NULL", "display_name TEXT NOT NULL", "status TEXT NOT NULL",
        "auth_kind TEXT NOT NULL", "config_summary TEXT NOT NULL DEFAULT ''",
        "resource_count INTEGER NOT NULL DEFAULT 0",
        "capability_ids_json TEXT NOT NULL DEFAULT '[]'",
        "surfaces_json TEXT NOT NULL DEFAULT '[]'", "links_json TEXT NOT NULL DEFAULT '[]'",
        "metadata_json TEXT NOT NULL DEFAULT '{}'", "projection_managed INTEGER NOT NULL DEFAULT 0",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL", "last_tested_at TEXT",
        "last_test_result_json TEXT", "tenant_id TEXT"}},
      {"app_connection_resources",
       {"id TEXT PK 1", "instance_id TEXT NOT NULL", "connector_id TEXT NOT NULL",
        "kind TEXT NOT NULL", "display_name TEXT NOT NULL", "status TEXT NOT NULL",
        "capability_ids_json TEXT NOT NULL DEFAULT '[]'", "source_ref TEXT",
        "metadata_json TEXT NOT NULL DEFAULT '{}'", "projection_managed INTEGER NOT NULL DEFAULT 0",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL", "tenant_id TEXT"}},
      {"app_connection_grants",
       {"id TEXT PK 1", "instance_id TEXT NOT NULL", "resource_id TEXT", "capability_id TEXT",
        "scope_kind TEXT NOT NULL", "scope_id TEXT NOT NULL", "grantee_label TEXT",
        "status TEXT NOT NULL DEFAULT 'active'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "tenant_id TEXT"}},
      {"connector_action_invocations",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL DEFAULT 1",
        "connector_id TEXT NOT NULL",
        "action_id TEXT NOT NULL",
        "connection_instance_id TEXT",
        "idempotency_key TEXT NOT NULL",
        "status TEXT NOT NULL",
        "unit_kind TEXT NOT NULL",
        "unit_quantity INTEGER NOT NULL",
        "terminal_at TEXT",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "caller_kind TEXT",
        "caller_id TEXT",
        "run_id TEXT",
        "tenant_id TEXT NOT NULL DEFAULT ''",
        "account_id TEXT NOT NULL DEFAULT ''",
        "provider_id TEXT",
        "capability_id TEXT",
        "connection_profile_id TEXT",
        "duration_ms INTEGER",
        "attempt_count INTEGER NOT NULL DEFAULT 1",
        "bytes_sent INTEGER NOT NULL DEFAULT 0",
        "bytes_received INTEGER NOT NULL DEFAULT 0",
        "input_item_count INTEGER NOT NULL DEFAULT 0",
        "output_item_count INTEGER NOT NULL DEFAULT 0",
        "cache_status TEXT NOT NULL DEFAULT 'not_applicable'",
        "redaction_class TEXT NOT NULL DEFAULT 'connector_summary_refs_only'",
        "quota_unit_kind TEXT NOT NULL DEFAULT 'action_call'",
        "quota_unit_quantity INTEGER NOT NULL DEFAULT 1",
        "bounded_result_json TEXT NOT NULL DEFAULT '{}'"}},
      {"connector_usage_events",
       {"id TEXT PK 1",
        "schema_version INTEGER NOT NULL DEFAULT 1",
        "invocation_id TEXT NOT NULL",
        "connector_id TEXT NOT NULL",
        "action_id TEXT NOT NULL",
        "event_type TEXT NOT NULL",
        "outcome TEXT NOT NULL",
        "unit_kind TEXT NOT NULL",
        "unit_quantity INTEGER NOT NULL",
        "occurred_at TEXT NOT NULL",
        "created_at TEXT NOT NULL",
        "caller_kind TEXT",
        "caller_id TEXT",
        "run_id TEXT",
        "tenant_id TEXT NOT NULL DEFAULT ''",
        "account_id TEXT NOT NULL DEFAULT ''",
        "provider_id TEXT",
        "connection_profile_id TEXT",
        "capability_id TEXT",
        "connection_instance_id TEXT",
        "status TEXT NOT NULL DEFAULT ''",
        "duration_ms INTEGER",
        "attempt_count INTEGER NOT NULL DEFAULT 1",
        "bytes_sent INTEGER NOT NULL DEFAULT 0",
        "bytes_received INTEGER NOT NULL DEFAULT 0",
        "input_item_count INTEGER NOT NULL DEFAULT 0",
        "output_item_count INTEGER NOT NULL DEFAULT 0",
        "cache_status TEXT NOT NULL DEFAULT 'not_applicable'",
        "redaction_class TEXT NOT NULL DEFAULT 'connector_summary_refs_only'",
        "quota_unit_kind TEXT NOT NULL DEFAULT 'action_call'",
        "quota_unit_quantity INTEGER NOT NULL DEFAULT 1"}},
      {"connector_usage_outbox",
       {"id TEXT PK 1", "usage_event_id TEXT NOT NULL", "state TEXT NOT NULL DEFAULT 'pending'",
        "lease_owner TEXT", "lease_expires_at TEXT", "attempt_count INTEGER NOT NULL DEFAULT 0",
        "last_error_summary TEXT", "delivered_at TEXT", "dead_lettered_at TEXT",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"connector_quota_policies",
       {"id TEXT PK 1", "schema_version INTEGER NOT NULL DEFAULT 1", "connector_id TEXT NOT NULL",
        "action_id TEXT NOT NULL DEFAULT ''", "unit_kind TEXT NOT NULL",
        "limit_units INTEGER NOT NULL", "warn_at_units INTEGER",
        "status TEXT NOT NULL DEFAULT 'active'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "tenant_id TEXT NOT NULL DEFAULT ''",
        "account_id TEXT NOT NULL DEFAULT ''", "connection_instance_id TEXT NOT NULL DEFAULT ''",
        "window_kind TEXT NOT NULL DEFAULT 'month'", "window_start TEXT NOT NULL DEFAULT ''",
        "window_end TEXT NOT NULL DEFAULT ''"}},
      {"connector_quota_reservations",
       {"id TEXT PK 1", "policy_id TEXT NOT NULL", "invocation_id TEXT", "unit_kind TEXT NOT NULL",
        "unit_quantity INTEGER NOT NULL", "status TEXT NOT NULL DEFAULT 'reserved'",
        "committed_at TEXT", "released_at TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"}},
      {"app_connection_sync_states",
       {"instance_id TEXT PK 1", "connector_id TEXT NOT NULL", "enabled INTEGER NOT NULL DEFAULT 0",
        "sync_mode TEXT NOT NULL DEFAULT 'polling'",
        "interval_seconds INTEGER NOT NULL DEFAULT 1200", "cursor TEXT",
        "status TEXT NOT NULL DEFAULT 'disabled'", "last_sync_at TEXT", "last_success_at TEXT",
        "last_failure_at TEXT", "next_sync_at TEXT", "last_error TEXT",
        "summary_json TEXT NOT NULL DEFAULT '{}'", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "tenant_id TEXT"}},
      {"app_connection_content_sync_checkpoints",
       {"sync_key TEXT PK 1", "connector_id TEXT NOT NULL", "sync_mode TEXT NOT NULL",
        "checkpoint_json TEXT NOT NULL DEFAULT '{}'", "summary_json TEXT NOT NULL DEFAULT '{}'",
        "status TEXT NOT NULL DEFAULT 'idle'", "last_sync_at TEXT", "last_success_at TEXT",
        "last_failure_at TEXT", "last_error TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "tenant_id TEXT"}},
      {"media_jobs",
       {"id TEXT PK 1",
        "capability_id TEXT NOT NULL",
        "kind TEXT NOT NULL",
        "status TEXT NOT NULL",
        "display_state TEXT NOT NULL",
        "prompt TEXT NOT NULL",
        "provider_id TEXT",
        "binding_id TEXT",
        "execution_target_id TEXT",
        "route_id TEXT",
        "run_id TEXT",
        "role_id TEXT",
        "project_id TEXT",
        "artifact_id TEXT",
        "preview_json TEXT NOT NULL DEFAULT '{}'",
        "storage_json TEXT",
        "metadata_json TEXT NOT NULL DEFAULT '{}'",
        "error_message TEXT",
        "remote_id TEXT",
        "remote_status TEXT",
        "attempt INTEGER NOT NULL DEFAULT 1",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "started_at TEXT",
        "finished_at TEXT",
        "next_poll_at TEXT",
        "record_version INTEGER NOT NULL DEFAULT 0",
        "recovery_owner TEXT",
        "recovery_lease_expires_at TEXT"}},
      {"approval_records",
       {"id TEXT PK 1", "tenant_id TEXT NOT NULL", "company_id TEXT NOT NULL",
        "scope_kind TEXT NOT NULL", "scope_id TEXT NOT NULL", "trigger_kind TEXT NOT NULL",
        "status TEXT NOT NULL", "requested_by TEXT NOT NULL", "approved_by TEXT",
        "decision_comment TEXT", "payload_json TEXT NOT NULL DEFAULT '{}'",
        "requested_at TEXT NOT NULL", "decided_at TEXT", "expires_at TEXT",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL", "project_id TEXT"}},
      {"cloud_account_links",
       {"id TEXT PK 1", "local_tenant_id TEXT NOT NULL", "account_id TEXT NOT NULL",
        "device_id TEXT NOT NULL", "status TEXT NOT NULL DEFAULT 'linked'",
        "last_synced_at TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"cloud_workspace_links",
       {"id TEXT PK 1", "local_tenant_id TEXT NOT NULL", "local_company_id TEXT NOT NULL",
        "local_project_id TEXT NOT NULL", "account_id TEXT NOT NULL",
        "cloud_organization_id TEXT NOT NULL", "cloud_workspace_id TEXT NOT NULL",
        "sync_status TEXT NOT NULL DEFAULT 'linked'", "last_synced_at TEXT NOT NULL",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL", "member_role TEXT",
        "membership_revision TEXT", "membership_source TEXT", "membership_updated_at TEXT"}},
  };
  return tables;
}

// The local workspace: its tenant, owner, company, default project and one thread.
constexpr const char* kLocalScope =
    "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES ('tenant-1', "
    "'local-default', 'Local', 'local_single_user', 't', 't');"
    "INSERT INTO users (id, tenant_id, email, display_name, role_kind, created_at, updated_at) "
    "VALUES ('user-1', 'tenant-1', 'u@example.test', 'U', 'owner', 't', 't');"
    "INSERT INTO companies (id, tenant_id, name, slug, status, created_by, updated_by, "
    "created_at, updated_at) VALUES ('company-1', 'tenant-1', 'C', 'local-company', 'active', "
    "'user-1', 'user-1', 't', 't');"
    "INSERT INTO projects (id, tenant_id, company_id, name, slug, status, created_by, updated_by, "
    "created_at, updated_at) VALUES ('project-1', 'tenant-1', 'company-1', 'P', "
    "'default-workspace', 'active', 'user-1', 'user-1', 't', 't');"
    "INSERT INTO chat_threads (thread_id, source_session_key, source, title, project_id, role_id, "
    "created_at, updated_at) VALUES ('thread-1', 'thread-1', 'chat_v2', 'T', 'project-1', "
    "'role-1', 't', 't')";

// Compares whole lists, so a missing, extra, moved or retyped column fails, as does a changed
// default. The checks are EXPECT with the table name attached, not ASSERT, so one run reports the
// differing tables together instead of stopping at the first.
TEST_F(FreshAppSchemaTest, TablesHaveTheColumnsTheirStoresLayOut) {
  for (const TableColumns& t : table_columns()) {
    EXPECT_EQ(column_shapes(db_, t.table), t.columns) << t.table;
  }
  // The domain runs' link to their ledger run.
  for (const char* table :
       {"chat_runs", "capability_runs", "scheduled_task_runs", "work_pack_instance_runs"}) {
    // Of these four tables capability_runs is also in the full list above; the other three are
    // checked here for this one column and no more. The plain shape matters: the column is
    // nullable without a default, and it is the triggers that demand a link and the partial unique
    // indexes that keep two rows of a table off one ledger run.
    const std::vector<std::string> columns = column_shapes(db_, table);
    // The search is for the exact shape, so a column of the right name with NOT NULL or a default
    // added counts as absent.
    EXPECT_NE(std::find(columns.begin(), columns.end(), "execution_run_id TEXT"), columns.end())
        << table;
  }
}

// A shape gives the table, the keys in order with DESC for a descending one, then UNIQUE and the
// WHERE clause of a partial index. Key order is part of the meaning: an index on (thread_id,
// created_at) can serve one thread's messages sorted by time, which one on (created_at, thread_id)
// could not do by seeking the thread.
TEST_F(FreshAppSchemaTest, IndexesHaveTheColumnsOrderAndUniquenessTheirStoresGive) {
  struct Index {
    const char* name;
    // A key that is an expression has no column name and stands as <expr>, so its text is not
    // covered by the shape. The two indexes with such keys have their expressions checked after
    // the loop.
    const char* shape;
  };
  // SQLite treats NULLs as distinct in a unique index, and some entries rest on that.
  // execution_runs has two idempotency indexes: the one led by tenant_id could not stop two rows
  // with a NULL tenant and the same key, so the other covers the rows WHERE tenant_id IS NULL by
  // the key alone. The partial indexes on execution_run_id leave unlinked rows out and allow one
  // row of the table for a ledger run.
  const Index indexes[] = {
      {"idx_app_connection_route_health_state",
       "app_connection_route_health(state, cooldown_until, updated_at DESC)"},
      {"idx_chat_messages_thread_created_at", "chat_messages(thread_id, created_at)"},
      {"idx_chat_messages_run_id", "chat_messages(run_id)"},
      {"idx_chat_messages_status_updated_at", "chat_messages(status, updated_at DESC)"},
      {"idx_chat_messages_thread_source_message",
       "chat_messages(thread_id, source_message_id) UNIQUE WHERE source_message_id IS NOT NULL"},
      {"idx_chat_messages_thread_assistant_run",
       "chat_messages(thread_id, run_id) UNIQUE WHERE role = 'assistant' AND run_id IS NOT NULL"},
      {"idx_chat_run_events_run_sequence", "chat_run_events(run_id, sequence) UNIQUE"},
      {"idx_chat_run_events_run_occurred", "chat_run_events(run_id, occurred_at)"},
      {"idx_chat_v2_snapshots_updated", "chat_v2_snapshots(updated_at DESC)"},
      {"idx_chat_v2_session_details_updated", "chat_v2_session_details(updated_at DESC)"},
      {"idx_chat_v2_session_ledgers_updated", "chat_v2_session_ledgers(updated_at DESC)"},
      {"idx_chat_v2_session_ledgers_source_updated",
       "chat_v2_session_ledgers(source_id, updated_at DESC)"},
      {"idx_chat_v2_session_ledgers_project_updated",
       "chat_v2_session_ledgers(project_id, updated_at DESC)"},
      {"idx_chat_v2_loop_ledger_session_turn",
       "chat_v2_loop_ledger_entries(session_id, turn_id, iteration_index)"},
      {"idx_chat_v2_loop_ledger_session_updated",
       "chat_v2_loop_ledger_entries(session_id, updated_at DESC)"},
      {"idx_chat_v2_loop_ledger_termination",
       "chat_v2_loop_ledger_entries(termination_status, termination_reason_code, updated_at DESC)"},
      {"idx_chat_v2_context_facts_session_turn",
       "chat_v2_context_facts(session_id, turn_id, kind)"},
      {"idx_chat_v2_context_compilations_session_turn",
       "chat_v2_context_compilations(session_id, turn_id, updated_at DESC)"},
      {"idx_chat_v2_stream_events_session_sequence",
       "chat_v2_stream_events(session_id, sequence) UNIQUE"},
      {"idx_chat_v2_stream_events_session_occurred",
       "chat_v2_stream_events(session_id, occurred_at)"},
      {"idx_chat_v2_business_links_source_kind_updated",
       "chat_v2_business_links(source_kind, updated_at DESC)"},
      {"idx_chat_v2_business_links_updated", "chat_v2_business_links(updated_at DESC)"},
      {"idx_capability_runs_capability_created", "capability_runs(capability_id, created_at DESC)"},
      {"idx_capability_runs_status_updated", "capability_runs(status, updated_at DESC)"},
      {"idx_capability_runs_scope", "capability_runs(role_id, project_id, created_at DESC)"},
      {"idx_capability_runs_source", "capability_runs(source_kind, source_id, created_at DESC)"},
      {"idx_capability_runs_execution_run_id",
       "capability_runs(execution_run_id) UNIQUE WHERE execution_run_id IS NOT NULL"},
      {"idx_capability_run_events_run_sequence", "capability_run_events(run_id, sequence) UNIQUE"},
      {"idx_capability_run_events_run_occurred", "capability_run_events(run_id, occurred_at)"},
      {"idx_execution_runs_owner", "execution_runs(owner_kind, owner_id) UNIQUE"},
      {"idx_execution_runs_tenant_idempotency",
       "execution_runs(tenant_id, idempotency_key) UNIQUE WHERE tenant_id IS NOT NULL AND "
       "idempotency_key IS NOT NULL"},
      {"idx_execution_runs_claimable", "execution_runs(state, next_eligible_at, updated_at DESC)"},
      {"idx_execution_runs_scope",
       "execution_runs(tenant_id, company_id, project_id, role_id, updated_at DESC)"},
      {"idx_execution_runs_parent", "execution_runs(parent_run_id, updated_at DESC)"},
      {"idx_execution_runs_global_idempotency",
       "execution_runs(idempotency_key) UNIQUE WHERE tenant_id IS NULL AND idempotency_key IS NOT "
       "NULL"},
      {"idx_execution_steps_run_status", "execution_steps(run_id, status, updated_at DESC)"},
      {"idx_execution_leases_expiry", "execution_leases(expires_at)"},
      {"idx_execution_receipts_run_status", "execution_receipts(run_id, status, updated_at DESC)"},
      {"idx_execution_policies_role",
       "execution_policies(company_role_id, status, updated_at DESC)"},
      {"idx_workflow_agent_steps_status_created", "workflow_agent_steps(status, created_at)"},
      {"idx_run_workspace_bindings_project_updated",
       "run_workspace_bindings(project_id, updated_at DESC)"},
      {"idx_run_workspace_bindings_kind_updated",
       "run_workspace_bindings(workspace_kind, updated_at DESC)"},
      {"idx_code_sessions_project_updated", "code_sessions(project_id, updated_at DESC)"},
      {"idx_code_sessions_status_updated", "code_sessions(status, updated_at DESC)"},
      {"idx_code_session_events_session_sequence", "code_session_events(session_id, sequence)"},
      {"idx_code_session_events_project_occurred",
       "code_session_events(project_id, occurred_at DESC)"},
      {"idx_code_session_events_type", "code_session_events(event_type, occurred_at DESC)"},
      {"idx_deliverables_idempotency", "deliverables(tenant_id, idempotency_key) UNIQUE"},
      {"idx_deliverables_scope",
       "deliverables(tenant_id, company_id, project_id, role_id, status, updated_at DESC)"},
      {"idx_deliverable_source_refs_unique",
       "deliverable_source_refs(deliverable_id, source_kind, source_id) UNIQUE"},
      {"idx_deliverable_source_refs_source", "deliverable_source_refs(source_kind, source_id)"},
      {"idx_live_artifacts_workspace_updated", "live_artifacts(workspace_id, updated_at DESC)"},
      {"idx_live_artifacts_project_updated", "live_artifacts(project_id, updated_at DESC)"},
      {"idx_live_artifacts_run", "live_artifacts(run_id)"},
      {"idx_live_artifacts_status", "live_artifacts(workspace_id, status, refresh_status)"},
      {"idx_live_artifacts_kind", "live_artifacts(workspace_id, kind)"},
      {"idx_live_artifact_refresh_artifact",
       "live_artifact_refresh_runs(artifact_id, started_at DESC)"},
      {"idx_live_artifact_refresh_workspace",
       "live_artifact_refresh_runs(workspace_id, started_at DESC)"},
      {"idx_live_artifact_refresh_audit", "live_artifact_refresh_runs(audit_id)"},
      {"idx_live_artifact_versions_artifact",
       "live_artifact_versions(artifact_id, created_at DESC)"},
      {"idx_live_artifact_versions_workspace",
       "live_artifact_versions(workspace_id, created_at DESC)"},
      {"idx_app_connection_instances_connector", "app_connection_instances(connector_id, status)"},
      {"idx_app_connection_instances_kind",
       "app_connection_instances(kind, status, updated_at DESC)"},
      {"idx_app_connection_instances_tenant", "app_connection_instances(tenant_id)"},
      {"idx_app_connection_resources_instance", "app_connection_resources(instance_id, kind)"},
      {"idx_app_connection_resources_connector",
       "app_connection_resources(connector_id, kind, status)"},
      {"idx_app_connection_resources_tenant", "app_connection_resources(tenant_id)"},
      {"idx_app_connection_grants_scope", "app_connection_grants(scope_kind, scope_id, status)"},
      {"idx_app_connection_grants_instance", "app_connection_grants(instance_id, status)"},
      {"idx_app_connection_grants_unique_active",
       "app_connection_grants(instance_id, <expr>, <expr>, scope_kind, scope_id) UNIQUE"},
      {"idx_app_connection_grants_tenant", "app_connection_grants(tenant_id)"},
      {"idx_connector_action_invocations_status_updated",
       "connector_action_invocations(status, updated_at)"},
      {"idx_connector_action_invocations_idempotency_scope",
       "connector_action_invocations(connector_id, action_id, idempotency_key, <expr>, tenant_id, "
       "account_id) UNIQUE"},
      {"idx_connector_usage_events_invocation_terminal",
       "connector_usage_events(invocation_id, event_type) UNIQUE"},
      {"idx_connector_usage_events_invocation_occurred",
       "connector_usage_events(invocation_id, occurred_at)"},
      {"idx_connector_usage_outbox_state_lease",
       "connector_usage_outbox(state, lease_expires_at, created_at)"},
      {"idx_connector_quota_policies_scope_window",
       "connector_quota_policies(connector_id, action_id, unit_kind, tenant_id, account_id, "
       "connection_instance_id, window_kind, window_start, window_end) UNIQUE"},
      {"idx_connector_quota_policies_match_window",
       "connector_quota_policies(connector_id, action_id, unit_kind, tenant_id, account_id, "
       "connection_instance_id, window_start, window_end)"},
      {"idx_connector_quota_reservations_invocation",
       "connector_quota_reservations(invocation_id) UNIQUE WHERE invocation_id IS NOT NULL"},
      {"idx_connector_quota_reservations_policy_status",
       "connector_quota_reservations(policy_id, status, created_at)"},
      {"idx_app_connection_sync_states_due",
       "app_connection_sync_states(enabled, next_sync_at, status)"},
      {"idx_app_connection_sync_states_connector",
       "app_connection_sync_states(connector_id, enabled, updated_at DESC)"},
      {"idx_app_connection_sync_states_tenant", "app_connection_sync_states(tenant_id)"},
      {"idx_app_connection_content_sync_checkpoints_mode",
       "app_connection_content_sync_checkpoints(sync_mode, status, updated_at DESC)"},
      {"idx_app_connection_content_sync_checkpoints_tenant",
       "app_connection_content_sync_checkpoints(tenant_id, sync_mode, updated_at DESC)"},
      {"idx_media_jobs_capability_created", "media_jobs(capability_id, created_at DESC)"},
      {"idx_media_jobs_kind_status_created", "media_jobs(kind, status, created_at DESC)"},
      {"idx_media_jobs_run_id", "media_jobs(run_id)"},
      {"idx_media_jobs_remote", "media_jobs(provider_id, remote_id)"},
      {"idx_media_jobs_created", "media_jobs(created_at DESC)"},
      {"idx_media_jobs_kind_created", "media_jobs(kind, created_at DESC)"},
      {"idx_media_jobs_status_created", "media_jobs(status, created_at DESC)"},
      {"media_jobs_board_context_submission_v1",
       "media_jobs(project_id, run_id) UNIQUE WHERE json_extract(metadata_json, "
       "'$.mediaRequest.boardContextRef.schemaVersion') = 1"},
      {"idx_approval_records_company_scope",
       "approval_records(company_id, scope_kind, scope_id, status, requested_at DESC)"},
      {"idx_approval_records_trigger_status",
       "approval_records(trigger_kind, status, requested_at DESC)"},
      {"idx_approval_records_company_project_status",
       "approval_records(company_id, project_id, status, requested_at DESC)"},
      {"uidx_cloud_account_links_tenant_account_device",
       "cloud_account_links(local_tenant_id, account_id, device_id) UNIQUE"},
      {"idx_cloud_account_links_account_status", "cloud_account_links(account_id, status)"},
      {"uidx_cloud_workspace_links_local_cloud",
       "cloud_workspace_links(local_tenant_id, local_project_id, cloud_workspace_id) UNIQUE"},
      {"idx_cloud_workspace_links_account_status",
       "cloud_workspace_links(account_id, sync_status)"},
      {"idx_cloud_workspace_links_cloud_workspace",
       "cloud_workspace_links(cloud_workspace_id, sync_status)"},
      {"idx_chat_runs_execution_run_id",
       "chat_runs(execution_run_id) UNIQUE WHERE execution_run_id IS NOT NULL"},
      {"idx_scheduled_task_runs_execution_run_id",
       "scheduled_task_runs(execution_run_id) UNIQUE WHERE execution_run_id IS NOT NULL"},
      {"idx_work_pack_instance_runs_execution_run_id",
       "work_pack_instance_runs(execution_run_id) UNIQUE WHERE execution_run_id IS NOT NULL"},
  };
  // No table name or message is streamed here, because the shape begins with the table and a
  // missing index comes back as a text that holds the index name, so the failure says which entry
  // is meant.
  for (const Index& i : indexes) EXPECT_EQ(index_shape(db_, i.name), i.shape);
  // Expression keys, and indexes a later step replaced or a store never lays out.
  EXPECT_NE(without_blanks(object_sql(db_, "index", "idx_app_connection_grants_unique_active"))
                .find("(instance_id,IFNULL(resource_id,''),IFNULL(capability_id,''),scope_kind,"
                      "scope_id)"),
            std::string::npos);
  // COALESCE folds a NULL connection_instance_id into empty text within the key. Without it, two
  // invocations that agree in the other key columns but have no instance would both be accepted,
  // since NULL differs from NULL in a unique index; with it the second is refused. The grants
  // index does the same with IFNULL for its resource and capability.
  EXPECT_NE(
      without_blanks(object_sql(db_, "index", "idx_connector_action_invocations_idempotency_scope"))
          .find("COALESCE(connection_instance_id,'')"),
      std::string::npos);
  // Two of these names, idx_approval_records_tenant_requested and
  // idx_cloud_workspace_links_project, are created by the seed of the one-piece test at the end.
  // Its comparison with a fresh schema can show them dropped because a fresh schema has neither,
  // which is what this loop holds.
  for (const char* gone :
       {"idx_connector_action_invocations_idempotency", "idx_connector_quota_policies_scope_unit",
        "idx_approval_records_tenant_requested", "idx_cloud_workspace_links_project"}) {
    // index_shape answers a missing index with this text instead of failing, so the same call can
    // test for absence.
    EXPECT_EQ(index_shape(db_, gone), std::string("<no index ") + gone + ">");
  }
}

// The unique keys a table declares in its own statement (named indexes are held above), each as
// its columns.
std::vector<std::string> declared_unique_keys(Connection& c, std::string_view table) {
  std::vector<std::string> out;
  auto s = c.prepare(
      "SELECT (SELECT group_concat(name, ', ') FROM (SELECT name FROM pragma_index_info(l.name) "
      "ORDER BY seqno)) FROM pragma_index_list(?1) l WHERE l.origin = 'u'");
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return out;
  // Bound before the first step, as an unbound parameter counts as NULL in SQLite and the query
  // would not ask about the table.
  EXPECT_TRUE(s->bind_text(1, table));
  while (*s->step() == storage::StepResult::kRow) out.push_back(s->column_text(0));
  // SQLite lists the indexes of a table in an order of its own, so the keys are sorted and the
  // expected lists must be written sorted too: for code_session_events, "session_id, cursor" comes
  // before "session_id, sequence".
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a key is declared in the table or as a named index makes no difference to which rows are
// refused, but it does to later steps: a named index can be dropped by itself, while a table's own
// UNIQUE goes away only by rebuilding the table. The empty lists for the cloud link tables are
// checks as well, since a UNIQUE left in either statement would fail here.
TEST_F(FreshAppSchemaTest, TablesDeclareTheUniqueKeysTheirStoresGive) {
  const struct {
    const char* table;
    std::vector<std::string> keys;
  } tables[] = {
      {"chat_v2_loop_ledger_entries", {"session_id, turn_id, iteration_index"}},
      {"execution_steps", {"run_id, step_key"}},
      {"execution_events", {"run_id, sequence"}},
      {"execution_checkpoints", {"run_id, sequence"}},
      {"execution_receipts", {"run_id, idempotency_key"}},
      {"workflow_agent_steps", {"idempotency_key"}},
      {"code_session_events", {"session_id, cursor", "session_id, sequence"}},
      {"connector_usage_outbox", {"usage_event_id"}},
      // Their keys are the named unique indexes.
      {"cloud_account_links", {}},
      {"cloud_workspace_links", {}},
  };
  for (const auto& t : tables) EXPECT_EQ(declared_unique_keys(db_, t.table), t.keys) << t.table;
}

TEST_F(FreshAppSchemaTest, ChecksAndForeignKeysAreThoseTheStoresGive) {
  struct Checks {
    const char* table;
    // Fragments of the statement from the word CHECK to its closing bracket. Spacing may differ,
    // since both sides are stripped, but the order of the values in an IN list may not. Adjacent
    // literals are joined by the compiler, so a long list split over lines is one fragment, and a
    // comma after the closing quote starts the next one.
    std::vector<const char*> checks;
  };
  const Checks checks[] = {
      {"app_connection_route_health",
       {"CHECK (state IN ('unknown', 'healthy', 'cooling_down', 'requires_action'))"}},
      {"capability_runs",
       {"CHECK (status IN ('queued','running','succeeded','failed','cancelled'))"}},
      {"execution_runs",
       {"CHECK (kind IN ('workflow','work_pack','chat','capability','scheduled_task'))",
        "CHECK (state IN ('created','queued','claimed','running','waiting_approval',"
        "'waiting_retry','paused','reconcile_required','completed','blocked','failed',"
        "'cancelled','expired'))"}},
      {"execution_receipts",
       {"CHECK (status IN ('prepared','dispatched','succeeded','failed','unknown',"
        "'reconciled'))"}},
      {"workflow_agent_steps",
       {"CHECK (schema_version = 1)",
        "CHECK (status IN ('queued', 'claimed', 'completed', 'failed', 'cancelled'))",
        "CHECK (approval_mode IN ('ask', 'full_access'))"}},
      {"live_artifacts",
       {"CHECK(kind IN ('live_dashboard', 'live_document', 'live_table', 'live_media_board', "
        "'live_workflow_console', 'interactive_tool', 'live_agent_workspace'))",
        "CHECK(status IN ('creating', 'ready', 'failed', 'stale', 'archived'))",
        "CHECK(refresh_status IN ('idle', 'running', 'succeeded', 'failed', 'cancelled', "
        "'blocked'))"}},
      {"artifact_display_names", {"CHECK (source IN ('model', 'user'))"}},
      {"live_artifact_refresh_runs",
       {"CHECK(status IN ('running', 'succeeded', 'failed', 'cancelled', 'blocked'))"}},
      {"connector_action_invocations",
       {"CHECK (status IN ('in_progress', 'succeeded', 'failed', 'unknown_outcome'))",
        "CHECK (unit_quantity > 0)"}},
      {"connector_usage_events",
       {"CHECK (outcome IN ('succeeded', 'failed', 'unknown_outcome'))",
        "CHECK (unit_quantity > 0)"}},
      {"connector_usage_outbox",
       {"CHECK (state IN ('pending', 'leased', 'delivered', 'dead_letter'))",
        "CHECK (attempt_count >= 0)"}},
      {"connector_quota_policies",
       {"CHECK (limit_units >= 0)",
        "CHECK (warn_at_units IS NULL OR (warn_at_units >= 0 AND warn_at_units <= limit_units))",
        "CHECK (status IN ('active', 'disabled'))"}},
      {"connector_quota_reservations",
       {"CHECK (unit_quantity > 0)", "CHECK (status IN ('reserved', 'committed', 'released'))"}},
      {"media_jobs",
       {"CHECK(kind IN ('image', 'video'))",
        "CHECK(status IN ('pending', 'running', 'ready', 'failed'))"}},
  };
  for (const Checks& t : checks) {
    // Stripped once for the table and then searched for each of its fragments. Failing fragments
    // are reported one by one with the table name, so a single changed constraint does not hide
    // the others.
    const std::string sql = without_blanks(object_sql(db_, "table", t.table));
    for (const char* check : t.checks) {
      EXPECT_NE(sql.find(without_blanks(check)), std::string::npos) << t.table << ": " << check;
    }
  }

  // Like Checks, but the list is compared whole. A shape is the child column, the parent table
  // with its column, and the delete action if one is declared. Without ON DELETE the default
  // holds, under which a parent that still has children cannot be deleted: chat_messages rows keep
  // their chat_threads row in place, while chat_run_events go with their chat_runs row.
  struct Keys {
    const char* table;
    // Comparison is by position, and the lists below stand in alphabetical order of their text, so
    // a new key belongs at its place in that order and not simply at the end.
    std::vector<std::string> keys;
  };
  // The actions form chains. Deleting a connector_action_invocations row takes its usage events
  // with it, and through those their outbox rows. A quota reservation for that invocation stays
  // with invocation_id set to NULL, but goes when its policy is deleted. SQLite carries these
  // actions out on connections that have foreign_keys on, a setting of the connection and not of
  // the file.
  const Keys keys[] = {
      {"app_connection_route_health",
       {"instance_id REFERENCES app_connection_instances(id) ON DELETE CASCADE",
        "resource_id REFERENCES app_connection_resources(id) ON DELETE CASCADE"}},
      {"chat_messages", {"thread_id REFERENCES chat_threads(thread_id)"}},
      {"chat_run_events", {"run_id REFERENCES chat_runs(run_id) ON DELETE CASCADE"}},
      {"chat_v2_session_details",
       {"snapshot_id REFERENCES chat_v2_snapshots(snapshot_id) ON DELETE CASCADE"}},
      {"capability_run_events", {"run_id REFERENCES capability_runs(id) ON DELETE CASCADE"}},
      {"execution_runs", {"parent_run_id REFERENCES execution_runs(id)"}},
      {"execution_steps", {"run_id REFERENCES execution_runs(id) ON DELETE CASCADE"}},
      {"execution_events", {"run_id REFERENCES execution_runs(id) ON DELETE CASCADE"}},
      {"execution_checkpoints", {"run_id REFERENCES execution_runs(id) ON DELETE CASCADE"}},
      {"execution_leases", {"run_id REFERENCES execution_runs(id) ON DELETE CASCADE"}},
      {"execution_receipts", {"run_id REFERENCES execution_runs(id) ON DELETE CASCADE"}},
      {"execution_policies",
       {"company_id REFERENCES companies(id)", "company_role_id REFERENCES company_roles(id)",
        "created_by REFERENCES users(id)", "tenant_id REFERENCES tenants(id)",
        "updated_by REFERENCES users(id)"}},
      {"code_session_events", {"session_id REFERENCES code_sessions(id) ON DELETE CASCADE"}},
      {"chat_v2_ledger_memory_stage1",
       {"session_id REFERENCES chat_v2_session_ledgers(session_id) ON DELETE CASCADE"}},
      {"deliverables",
       {"company_id REFERENCES companies(id) ON DELETE SET NULL",
        "project_id REFERENCES projects(id) ON DELETE SET NULL",
        "role_id REFERENCES company_roles(id) ON DELETE SET NULL",
        "tenant_id REFERENCES tenants(id)"}},
      {"deliverable_source_refs", {"deliverable_id REFERENCES deliverables(id) ON DELETE CASCADE"}},
      {"live_artifact_refresh_runs",
       {"artifact_id REFERENCES live_artifacts(artifact_id) ON DELETE CASCADE"}},
      {"live_artifact_versions",
       {"artifact_id REFERENCES live_artifacts(artifact_id) ON DELETE CASCADE"}},
      {"app_connection_resources",
       {"instance_id REFERENCES app_connection_instances(id) ON DELETE CASCADE"}},
      {"app_connection_grants",
       {"instance_id REFERENCES app_connection_instances(id) ON DELETE CASCADE",
        "resource_id REFERENCES app_connection_resources(id) ON DELETE CASCADE"}},
      {"app_connection_sync_states",
       {"instance_id REFERENCES app_connection_instances(id) ON DELETE CASCADE"}},
      {"connector_usage_events",
       {"invocation_id REFERENCES connector_action_invocations(id) ON DELETE CASCADE"}},
      {"connector_usage_outbox",
       {"usage_event_id REFERENCES connector_usage_events(id) ON DELETE CASCADE"}},
      {"connector_quota_reservations",
       {"invocation_id REFERENCES connector_action_invocations(id) ON DELETE SET NULL",
        "policy_id REFERENCES connector_quota_policies(id) ON DELETE CASCADE"}},
  };
  for (const Keys& t : keys) EXPECT_EQ(foreign_key_shapes(db_, t.table), t.keys) << t.table;

  // The keys the approval records and cloud links take.
  const Keys shapes[] = {
      {"approval_records",
       {"company_id REFERENCES companies(id)", "tenant_id REFERENCES tenants(id)"}},
      {"cloud_account_links", {"local_tenant_id REFERENCES tenants(id) ON DELETE CASCADE"}},
      {"cloud_workspace_links",
       {"local_company_id REFERENCES companies(id) ON DELETE CASCADE",
        "local_project_id REFERENCES projects(id) ON DELETE CASCADE",
        "local_tenant_id REFERENCES tenants(id) ON DELETE CASCADE"}},
  };
  // approval_records names its parents without a delete action, so a tenant or company with
  // approvals cannot be deleted until those are gone, whereas the cloud links go with the parents
  // they name. The test that follows depends on this difference in the order of its deletions.
  for (const Keys& t : shapes) EXPECT_EQ(foreign_key_shapes(db_, t.table), t.keys) << t.table;
}

// The keys hold on a connection as every store opens it: a request or link naming a tenant,
// company or project that does not exist is refused, and a tenant's links go with it.
TEST_F(FreshAppSchemaTest, ApprovalAndCloudLinkKeysHoldOnAStoreConnection) {
  // The statements in kLocalScope insert parents before children, from the tenant down to the
  // thread, because keys are enforced on this connection. ASSERT is used since without these
  // parents the accepted cases would be refused as well and the refused ones would pass for the
  // wrong reason.
  ASSERT_TRUE(db_.exec(kLocalScope));
  struct Row {
    const char* what;
    const char* sql;
    bool accepted;
  };
  // A refused row differs from the accepted one of its table in the unknown parent and in fresh
  // values for its own keys, so the refusal cannot come from a duplicate: ap-2 has a new id, cwl-2
  // a new id and the workspace w2. The requested_by value u in ap-1 names no user and is accepted,
  // as approval_records has no key to users.
  const Row rows[] = {
      {"approval of the local company",
       "INSERT INTO approval_records (id, tenant_id, company_id, scope_kind, scope_id, "
       "trigger_kind, status, requested_by, requested_at, created_at, updated_at) VALUES "
       "('ap-1', 'tenant-1', 'company-1', 'goal', 'g', 'manual', 'pending', 'u', 'r', 'c', 'u')",
       true},
      {"approval of an unknown tenant",
       "INSERT INTO approval_records (id, tenant_id, company_id, scope_kind, scope_id, "
       "trigger_kind, status, requested_by, requested_at, created_at, updated_at) VALUES "
       "('ap-2', 'tenant-x', 'company-1', 'goal', 'g', 'manual', 'pending', 'u', 'r', 'c', 'u')",
       false},
      {"approval of an unknown company",
       "INSERT INTO approval_records (id, tenant_id, company_id, scope_kind, scope_id, "
       "trigger_kind, status, requested_by, requested_at, created_at, updated_at) VALUES "
       "('ap-3', 'tenant-1', 'company-x', 'goal', 'g', 'manual', 'pending', 'u', 'r', 'c', 'u')",
       false},
      {"account link of the local tenant",
       "INSERT INTO cloud_account_links (id, local_tenant_id, account_id, device_id, "
       "last_synced_at, created_at, updated_at) VALUES ('cal-1', 'tenant-1', 'a', 'd', 's', 'c', "
       "'u')",
       true},
      {"account link of an unknown tenant",
       "INSERT INTO cloud_account_links (id, local_tenant_id, account_id, device_id, "
       "last_synced_at, created_at, updated_at) VALUES ('cal-2', 'tenant-x', 'a', 'd', 's', 'c', "
       "'u')",
       false},
      {"workspace link of the default workspace",
       "INSERT INTO cloud_workspace_links (id, local_tenant_id, local_company_id, "
       "local_project_id, account_id, cloud_organization_id, cloud_workspace_id, last_synced_at, "
       "created_at, updated_at) VALUES ('cwl-1', 'tenant-1', 'company-1', 'project-1', 'a', 'o', "
       "'w', 's', 'c', 'u')",
       true},
      {"workspace link of an unknown project",
       "INSERT INTO cloud_workspace_links (id, local_tenant_id, local_company_id, "
       "local_project_id, account_id, cloud_organization_id, cloud_workspace_id, last_synced_at, "
       "created_at, updated_at) VALUES ('cwl-2', 'tenant-1', 'company-1', 'project-x', 'a', 'o', "
       "'w2', 's', 'c', 'u')",
       false},
      {"workspace link of an unknown company",
       "INSERT INTO cloud_workspace_links (id, local_tenant_id, local_company_id, "
       "local_project_id, account_id, cloud_organization_id, cloud_workspace_id, last_synced_at, "
       "created_at, updated_at) VALUES ('cwl-3', 'tenant-1', 'company-x', 'project-1', 'a', 'o', "
       "'w3', 's', 'c', 'u')",
       false},
  };
  // No transaction is open, so the accepted rows stay in the database, and the deletion further
  // down needs them there. The cast turns the result object into a bool that can be compared with
  // the expected one.
  for (const Row& row : rows)
    EXPECT_EQ(static_cast<bool>(db_.exec(row.sql)), row.accepted) << row.what;

  // The links go with their project and tenant.
  ASSERT_TRUE(
      db_.exec("DELETE FROM approval_records; DELETE FROM projects; DELETE FROM "
               "companies; DELETE FROM users; DELETE FROM tenants"));
  // The approvals had to be deleted first, because their keys carry no delete action and would
  // have held the company and the tenant back. The workspace link went with its project, the
  // account link with the tenant at the end. Both counts are joined into one text, so 0:0 says
  // that neither table has a row left.
  EXPECT_EQ(first_column_text(db_,
                              "SELECT (SELECT count(*) FROM cloud_account_links) || ':' || "
                              "(SELECT count(*) FROM cloud_workspace_links)"),
            "0:0");
}

// Reads the stored trigger statements without firing them; what the link guards do to rows is
// tried in LinkGuardsRefuseWhatTheyGuard. A guard that moved to another event or table, or that
// got another message, is found here by its name.
TEST_F(FreshAppSchemaTest, TriggersFireWhereTheirStoresSayWithTheirMessages) {
  struct Trigger {
    const char* name;
    const char* fires;  // timing, event and table as the statement names them
    // The text that RAISE hands to the writer. It is what tells one guard from another in the
    // error of a refused write, and the link guard test looks for the same messages there.
    const char* message;
  };
  // The four domain tables have four guards each: insert and update refuse a link that does not
  // fit, required refuses an insert without a link, and clear refuses setting the link back to
  // NULL. The update and clear guards are declared OF execution_run_id, so SQLite fires them for
  // an UPDATE that names this column in its SET list; a change of the state alone does not pass
  // through them.
  const Trigger triggers[] = {
      {"execution_link_guard_chat_runs_insert", "BEFORE INSERT ON chat_runs",
       "invalid chat execution link"},
      {"execution_link_guard_chat_runs_update", "BEFORE UPDATE OF execution_run_id ON chat_runs",
       "invalid chat execution link"},
      {"execution_link_guard_capability_runs_insert", "BEFORE INSERT ON capability_runs",
       "invalid capability execution link"},
      {"execution_link_guard_capability_runs_update",
       "BEFORE UPDATE OF execution_run_id ON capability_runs", "invalid capability execution link"},
      {"execution_link_guard_scheduled_task_runs_insert", "BEFORE INSERT ON scheduled_task_runs",
       "invalid scheduled task execution link"},
      {"execution_link_guard_scheduled_task_runs_update",
       "BEFORE UPDATE OF execution_run_id ON scheduled_task_runs",
       "invalid scheduled task execution link"},
      {"execution_link_guard_work_pack_runs_insert", "BEFORE INSERT ON work_pack_instance_runs",
       "invalid Work Pack execution link"},
      {"execution_link_guard_work_pack_runs_update",
       "BEFORE UPDATE OF execution_run_id ON work_pack_instance_runs",
       "invalid Work Pack execution link"},
      {"execution_link_guard_chat_runs_required", "BEFORE INSERT ON chat_runs",
       "chat execution link is required"},
      {"execution_link_guard_capability_runs_required", "BEFORE INSERT ON capability_runs",
       "capability execution link is required"},
      {"execution_link_guard_scheduled_task_runs_required", "BEFORE INSERT ON scheduled_task_runs",
       "scheduled task execution link is required"},
      {"execution_link_guard_work_pack_runs_required", "BEFORE INSERT ON work_pack_instance_runs",
       "Work Pack execution link is required"},
      {"execution_link_guard_chat_runs_clear", "BEFORE UPDATE OF execution_run_id ON chat_runs",
       "chat execution link cannot be cleared"},
      {"execution_link_guard_capability_runs_clear",
       "BEFORE UPDATE OF execution_run_id ON capability_runs",
       "capability execution link cannot be cleared"},
      {"execution_link_guard_scheduled_task_runs_clear",
       "BEFORE UPDATE OF execution_run_id ON scheduled_task_runs",
       "scheduled task execution link cannot be cleared"},
      {"execution_link_guard_work_pack_runs_clear",
       "BEFORE UPDATE OF execution_run_id ON work_pack_instance_runs",
       "Work Pack execution link cannot be cleared"},
      {"execution_run_delete_link_guard", "BEFORE DELETE ON execution_runs",
       "linked execution run cannot be deleted"},
      {"execution_legacy_exemptions_tenant_insert", "BEFORE INSERT ON execution_legacy_exemptions",
       "execution legacy exemption tenant is required"},
      {"execution_legacy_exemptions_tenant_update",
       "BEFORE UPDATE OF tenant_id ON execution_legacy_exemptions",
       "execution legacy exemption tenant is required"},
      {"prevent_connector_usage_event_updates", "BEFORE UPDATE ON connector_usage_events",
       "connector usage events are append-only"},
  };
  for (const Trigger& t : triggers) {
    const std::string sql = object_sql(db_, "trigger", t.name);
    EXPECT_NE(sql.find(t.fires), std::string::npos) << t.name << ": " << sql;
    // The text sought includes the closing quote and bracket, so a longer message that merely
    // starts the same does not match. ABORT is part of it as well: it undoes the failing statement
    // and reports an error but leaves an open transaction open, which callers that write several
    // rows in one transaction can tell from a rollback.
    EXPECT_NE(sql.find(std::string("RAISE(ABORT, '") + t.message + "')"), std::string::npos)
        << t.name << ": " << sql;
  }
  // Compared whole because the behaviour lies in the WHEN clause. An update that leaves
  // record_version at 3 fires the trigger, which sets it to 4; an update that itself sets another
  // version makes NEW and OLD differ and is left alone. The trigger's own update changes 3 to 4
  // and so does not meet the condition either, even with recursive triggers on.
  EXPECT_EQ(object_sql(db_, "trigger", "media_jobs_record_version"),
            "CREATE TRIGGER media_jobs_record_version AFTER UPDATE ON media_jobs WHEN "
            "NEW.record_version = OLD.record_version BEGIN UPDATE media_jobs SET record_version = "
            "OLD.record_version + 1 WHERE id = NEW.id; END");
}

// Steps are told apart by the full id and not by the number in front: 0079 stands before two ids,
// and media_job_recovery_ownership_v1 has no number. Renaming an id would leave databases already
// migrated with a record of the old name.
TEST_F(FreshAppSchemaTest, EveryStepTheStoresNameIsRecorded) {
  for (const char* id : {
           "0009_execution_policies_assignments",
           "0010_budget_policies_approval_records",
           "0016_approval_records_project_id",
           "0025_chat_message_store_v1",
           "0028_media_jobs_v1",
           "0029_app_connection_instances_v1",
           "0030_capability_runs_v1",
           "0032_live_artifacts_v1",
           "0035_app_connection_sync_states_v1",
           "0040_persistent_deliverables_v1",
           "0042_chat_run_events_v1",
           "0045_chat_v2_snapshots_v1",
           "0047_run_workspace_bindings_v1",
           "0048_chat_v2_stream_events_v1",
           "0049_chat_v2_session_ledgers_v1",
           "0050_chat_v2_ledger_memory_stage1_v1",
           "0052_chat_v2_context_engineering_v1",
           "0059_code_sessions_v1",
           "0060_durable_local_scope_columns_v1",
           "0061_cloud_workspace_links_v1",
           "0062_chat_v2_loop_ledger_entries_v1",
           "0063_connector_usage_storage_foundation_v1",
           "0064_connector_action_runner_foundation_v1",
           "0066_hot_list_query_indexes_v1",
           "0071_durable_execution_ledger_v1",
           "0072_execution_domain_links_v1",
           "0073_chat_execution_projection_repair_v1",
           "0074_chat_v2_session_details_v1",
           "0076_cloud_workspace_membership_projection_v1",
           "0077_run_workspace_profile_lease_v1",
           "0079_connection_content_sync_checkpoints_v1",
           "0079_work_pack_execution_link_v1",
           "0080_execution_ledger_legacy_completion_v1",
           "0081_execution_ledger_invariants_v1",
           "0082_execution_ledger_legacy_link_reconciliation_v1",
           "0083_explicit_system_and_chat_snapshot_scope_v1",
           "0085_app_connection_route_health_v1",
           "0095_connection_content_sync_scope_v1",
           "media_job_recovery_ownership_v1",
           "0114_board_context_submission_unique_v1",
           "0119_workflow_agent_steps_v1",
           "0120_workflow_agent_step_confirmation_v1",
           "0123_workflow_agent_step_preload_toolkits_v1",
           "0125_workflow_agent_step_validation_gate_v1",
           "0128_workflow_agent_step_input_files_v1",
           "0131_artifact_display_names",
           "0132_artifact_display_name_source",
       }) {
    // Asks whether the id is recorded and nothing about order or further steps, so a step added
    // later needs no entry here for the test to pass.
    EXPECT_TRUE(migration_recorded(db_, id)) << id;
  }
}

// The history search tables are made by the search itself, before each of its operations.
TEST_F(FreshAppSchemaTest, TheHistorySearchMakesItsIndexTables) {
  // Since the migrations do not make these tables, the schema_lines of a database that was only
  // migrated do not hold them, and the comparisons with a fresh schema stay free of them. The call
  // comes first because the checks below read what it has made.
  ASSERT_TRUE(domain::chat_store::create_chat_message_search_index(db_));
  // message_id is UNINDEXED, so it is stored with the row to lead back to the message, but a MATCH
  // looks in tokens alone. The tokenizer is part of the expected text because a change of it
  // alters which terms an existing index holds.
  EXPECT_EQ(object_sql(db_, "table", "chat_message_search"),
            "CREATE VIRTUAL TABLE chat_message_search USING fts5(message_id UNINDEXED, tokens, "
            "tokenize = 'unicode61')");
  // An fts5vocab table keeps no data of its own: it reads the terms out of the FTS5 table named as
  // its first argument, and 'row' gives one row for a term over the whole index. It depends on
  // chat_message_search being in the same database.
  EXPECT_EQ(object_sql(db_, "table", "chat_message_search_vocab"),
            "CREATE VIRTUAL TABLE chat_message_search_vocab USING fts5vocab(chat_message_search, "
            "'row')");
  EXPECT_EQ(column_shapes(db_, "chat_message_search_seen"),
            (std::vector<std::string>{"message_id TEXT PK 1", "updated_at TEXT NOT NULL",
                                      "fts_rowid INTEGER"}));
}

// Rows written through the guards: a domain run names the ledger run of its own kind that it
// owns, keeps it, and that run cannot go while it is named. Each case runs in a transaction of
// its own that is rolled back, on rows seeded without their foreign parents.
TEST_F(FreshAppSchemaTest, LinkGuardsRefuseWhatTheyGuard) {
  ASSERT_TRUE(db_.exec("PRAGMA foreign_keys = OFF"));
  // The guards are in force while seeding, so the ledger runs come first: chat-a can be inserted
  // because er-chat-a exists, is of the kind chat and names chat-a as its owner. er-chat-b and
  // er-cap-b belong to domain runs that are not inserted, and the cases below use them. er-free is
  // owned by nobody and has an event, a step and a lease for the deletion at the end.
  const char* seed[] = {
      "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
      "created_at, updated_at) VALUES "
      "('er-chat-a', 'chat', 'chat_run', 'chat-a', 'er-chat-a', 'running', 't', 't'), "
      "('er-chat-b', 'chat', 'chat_run', 'chat-b', 'er-chat-b', 'queued', 't', 't'), "
      "('er-cap', 'capability', 'capability_run', 'cap-a', 'er-cap', 'queued', 't', 't'), "
      "('er-cap-b', 'capability', 'capability_run', 'cap-b', 'er-cap-b', 'queued', 't', 't'), "
      "('er-sched', 'scheduled_task', 'scheduled_task_run', 'sched-a', 'er-sched', 'running', "
      "'t', 't'), "
      "('er-wp', 'work_pack', 'work_pack_instance_run', 'wp-a', 'er-wp', 'running', 't', 't'), "
      "('er-free', 'chat', 'chat_run', 'nobody', 'er-free', 'queued', 't', 't')",
      "INSERT INTO chat_runs (run_id, thread_id, source, runtime_family, runtime_backend, origin, "
      "environment, state, started_at, execution_run_id) VALUES ('chat-a', 's', 'chat_v2', 'n', "
      "'l', 'user', 'desktop', 'in_progress', 't', 'er-chat-a')",
      "INSERT INTO capability_runs (id, capability_id, status, created_at, updated_at, "
      "execution_run_id) VALUES ('cap-a', 'http.request', 'queued', 't', 't', 'er-cap')",
      "INSERT INTO scheduled_task_runs (id, task_id, status, backend, started_at, created_at, "
      "execution_run_id) VALUES ('sched-a', 'task', 'running', 'b', 't', 't', 'er-sched')",
      "INSERT INTO work_pack_instance_runs (id, schema_version, instance_id, workflow_run_id, "
      "status, created_at, updated_at, execution_run_id) VALUES ('wp-a', 1, 'i', 'w', 'running', "
      "'t', 't', 'er-wp')",
      "INSERT INTO execution_events (id, run_id, sequence, event_type, occurred_at) VALUES "
      "('ev-free', 'er-free', 1, 'created', 't')",
      "INSERT INTO execution_steps (id, run_id, step_key, kind, status, created_at, updated_at) "
      "VALUES ('st-free', 'er-free', 'k', 'agent', 'queued', 't', 't')",
      "INSERT INTO execution_leases (run_id, worker_instance_id, acquired_at, heartbeat_at, "
      "expires_at) VALUES ('er-free', 'w', 't', 't', 't')",
  };
  // ASSERT with the statement attached: the cases build on the full seed, so going on after a
  // refused row would give failures that say nothing about the guards.
  for (const char* sql : seed) ASSERT_TRUE(db_.exec(sql)) << sql;

  // The column list shared by the chat inserts. A case appends its VALUES row, whose last item is
  // the link under test.
  constexpr std::string_view kChatRun =
      "INSERT INTO chat_runs (run_id, thread_id, source, runtime_family, runtime_backend, origin, "
      "environment, state, started_at, execution_run_id) VALUES ";
  struct Case {
    const char* name;
    // A std::string and not a pointer, because the chat cases join kChatRun and their values at
    // run time and the text must live as long as the array.
    std::string sql;
    const char* refusal;  // null: the write goes through
  };
  // The chat inserts vary the link. er-cap is of another kind, er-chat-a is of the right kind but
  // owned by chat-a, er-none does not exist, and er-chat-b fits chat-b in kind and owner and goes
  // through. er-chat-a is also taken already, which the unique index would refuse; the expected
  // text shows that the BEFORE trigger answers first. Moving chat-a to er-chat-b fails on the
  // owner again, while the state change leaves the link column out.
  const Case cases[] = {
      {"a chat run without a link",
       std::string(kChatRun) +
           "('chat-b', 's', 'chat_v2', 'n', 'l', 'user', 'desktop', 'queued', 't', NULL)",
       "chat execution link is required"},
      {"a chat run naming a capability run",
       std::string(kChatRun) +
           "('chat-b', 's', 'chat_v2', 'n', 'l', 'user', 'desktop', 'queued', 't', 'er-cap')",
       "invalid chat execution link"},
      {"a chat run naming another chat run's run",
       std::string(kChatRun) +
           "('chat-b', 's', 'chat_v2', 'n', 'l', 'user', 'desktop', 'queued', 't', 'er-chat-a')",
       "invalid chat execution link"},
      {"a chat run naming a missing run",
       std::string(kChatRun) +
           "('chat-b', 's', 'chat_v2', 'n', 'l', 'user', 'desktop', 'queued', 't', 'er-none')",
       "invalid chat execution link"},
      {"a chat run naming its own run",
       std::string(kChatRun) +
           "('chat-b', 's', 'chat_v2', 'n', 'l', 'user', 'desktop', 'queued', 't', 'er-chat-b')",
       nullptr},
      {"a chat link cleared",
       "UPDATE chat_runs SET execution_run_id = NULL WHERE run_id = 'chat-a'",
       "chat execution link cannot be cleared"},
      {"a chat link moved to another chat run's run",
       "UPDATE chat_runs SET execution_run_id = 'er-chat-b' WHERE run_id = 'chat-a'",
       "invalid chat execution link"},
      {"a chat run's other columns changed",
       "UPDATE chat_runs SET state = 'complete' WHERE run_id = 'chat-a'", nullptr},
      {"the run of a scheduled-task run deleted",
       "DELETE FROM execution_runs WHERE id = 'er-sched'",
       "linked execution run cannot be deleted"},
      {"the run of a chat run deleted", "DELETE FROM execution_runs WHERE id = 'er-chat-a'",
       "linked execution run cannot be deleted"},
      {"the run of a capability run deleted", "DELETE FROM execution_runs WHERE id = 'er-cap'",
       "linked execution run cannot be deleted"},
      {"the run of a work-pack run deleted", "DELETE FROM execution_runs WHERE id = 'er-wp'",
       "linked execution run cannot be deleted"},
      {"an unlinked run deleted", "DELETE FROM execution_runs WHERE id = 'er-free'", nullptr},
      {"a capability run without a link",
       "INSERT INTO capability_runs (id, capability_id, status, created_at, updated_at) VALUES "
       "('cap-b', 'http.request', 'queued', 't', 't')",
       "capability execution link is required"},
      {"a capability run naming a chat run",
       "INSERT INTO capability_runs (id, capability_id, status, created_at, updated_at, "
       "execution_run_id) VALUES ('cap-b', 'http.request', 'queued', 't', 't', 'er-chat-b')",
       "invalid capability execution link"},
      {"a scheduled-task run without a link",
       "INSERT INTO scheduled_task_runs (id, task_id, status, backend, started_at, created_at) "
       "VALUES ('sched-b', 'task', 'running', 'b', 't', 't')",
       "scheduled task execution link is required"},
      {"a scheduled-task link cleared",
       "UPDATE scheduled_task_runs SET execution_run_id = NULL WHERE id = 'sched-a'",
       "scheduled task execution link cannot be cleared"},
      {"a work-pack link cleared",
       "UPDATE work_pack_instance_runs SET execution_run_id = NULL WHERE id = 'wp-a'",
       "Work Pack execution link cannot be cleared"},
      {"a work-pack link moved to a capability run",
       "UPDATE work_pack_instance_runs SET execution_run_id = 'er-cap-b' WHERE id = 'wp-a'",
       "invalid Work Pack execution link"},
  };
  // The deletions rest on the same seed: er-sched, er-chat-a, er-cap and er-wp are each named by a
  // row in one of the four domain tables, er-free by none. The guard on execution_runs has to look
  // in all four, as leaving one out would let one of these deletions pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The transaction lets an accepted write be undone, so the next case meets the seed unchanged.
    // The chat-b row from its own-run case disappears again, and er-free, deleted in one case, is
    // back for the cascade check after the loop.
    ASSERT_TRUE(db_.exec("BEGIN"));
    Status written = db_.exec(c.sql);
    if (c.refusal) {
      // ASSERT, because error() in the next line is read from a write that must have failed. It
      // leaves the whole test, so the ROLLBACK is skipped, but no further case runs after it.
      ASSERT_FALSE(written);
      // The message is sought within the error text and not compared with it whole. This separates
      // the guards from one another: a link that is NULL must be answered with "required" or
      // "cannot be cleared", not with "invalid".
      EXPECT_NE(written.error().text().find(c.refusal), std::string::npos)
          << written.error().text();
    } else {
      EXPECT_TRUE(written) << written.error().text();
    }
    // After a refused write the transaction is still open, because the guards raise ABORT. With
    // RAISE(ROLLBACK) SQLite would have ended it already, and this statement would fail for want
    // of a transaction.
    ASSERT_TRUE(db_.exec("ROLLBACK"));
  }

  // Deleting the unlinked run takes its events, steps and lease with it.
  ASSERT_TRUE(db_.exec("PRAGMA foreign_keys = ON"));
  // With keys enforced again, ON DELETE CASCADE in the three child tables takes effect; the same
  // deletion in the loop ran with them off and would have left the children behind. The delete
  // guard lets er-free go since no domain run names it.
  ASSERT_TRUE(db_.exec("DELETE FROM execution_runs WHERE id = 'er-free'"));
  // er-free was the one run seeded with rows in these tables, and no case writes to them, so the
  // counts can cover the tables whole. Counts cannot be negative, so a sum of 0 means that the
  // three are empty.
  EXPECT_EQ(first_column_text(db_,
                              "SELECT (SELECT COUNT(*) FROM execution_events) + (SELECT "
                              "COUNT(*) FROM execution_steps) + (SELECT COUNT(*) FROM "
                              "execution_leases)"),
            "0");
}

// Databases made by earlier lists of steps, migrated forward by today's.
class EarlierAppSchemaTest : public testing::TestEnvironment {
 protected:
  // Obtains the full list by registering today's steps, copies it into full_ and clears the
  // registry, so a test starts with no step registered. earlier() picks its steps from the copy,
  // and migrated() registers the whole list anew; both empty the registry before they put a list
  // in.
  void SetUp() override {
    // The base goes first, as use_data_dir() later relies on the temporary folder and the
    // environment it provides.
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(register_all_app_migrations());
    // Held by value, because the registry that app_migrations() reads from is cleared in the next
    // line.
    full_ = storage::app_migrations();
    storage::reset_app_migrations_for_testing();
  }
  // Leaves none of a test's chosen steps registered for tests that run afterwards in the same
  // process.
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // open_app_database() takes no path, so the folder reaches it through the environment. A name
  // stands for one database: earlier() and migrated() called with the same name open the same one
  // in turn, while another name such as fresh gives a folder of its own.
  void use_data_dir(const std::string& name) {
    env_.set("NUVRA_DATA_DIR", (temp_path() / name).string());
  }
  // A database in the folder made by the steps `keep` admits, open for seeding.
  Connection earlier(const std::string& name, const std::function<bool(const Migration&)>& keep) {
    // The order counts: the registry is emptied, the folder chosen and the steps registered before
    // the database is opened, because opening it applies the steps registered at that moment.
    storage::reset_app_migrations_for_testing();
    use_data_dir(name);
    std::vector<Migration> steps;
    // copy_if keeps the order of full_, so the admitted steps run in today's order with gaps where
    // keep said no. A test can cut by position, leaving out a step and what follows it, or by id,
    // leaving out single steps of a database that has later ones already.
    std::copy_if(full_.begin(), full_.end(), std::back_inserter(steps), keep);
    EXPECT_TRUE(storage::register_app_migrations(steps));
    auto c = storage::open_app_database();
    EXPECT_TRUE(c) << c.error().text();
    // On failure the caller gets a Connection that is not open, with the reason already recorded
    // by the EXPECT above. The tests ask is_open() before they seed, since this function returns a
    // value and cannot end the test by ASSERT.
    return c ? std::move(*c) : Connection{};
  }
  // The same folder opened with every step of today.
  Connection migrated(const std::string& name) {
    // The same order as in earlier(), but with the whole list. In a folder that already holds a
    // database the recorded steps are passed over, so what runs now is the set that earlier() left
    // out, on top of the rows seeded in between.
    storage::reset_app_migrations_for_testing();
    use_data_dir(name);
    EXPECT_TRUE(register_all_app_migrations());
    auto c = storage::open_app_database();
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : Connection{};
  }
  std::vector<std::string> fresh_schema() {
    // A folder of its own, so no database seeded by a test is touched. The call replaces the
    // registered steps and the data folder, which does not disturb a connection opened before; the
    // tests hold theirs open while they compare.
    Connection c = migrated("fresh");
    return schema_lines(c);
  }
  static void seed(Connection& c, std::initializer_list<const char*> rows) {
    // ASSERT returns from this helper and not from the test, so the statements after a refused one
    // are not tried, and the test goes on to its checks with the failure recorded.
    for (const char* sql : rows) ASSERT_TRUE(c.exec(sql)) << sql;
  }

  // Today's steps in the order app_migrations() gave them, filled in SetUp and then read by
  // earlier(), whose callers judge them by position or id.
  std::vector<Migration> full_;
};

// Names no execution_run_id, as these rows are written before the link step has run. The values
// follow in rows of ten, with the start and finish times last.
constexpr const char* kChatRunColumns =
    "INSERT INTO chat_runs (run_id, thread_id, source, runtime_family, runtime_backend, origin, "
    "environment, state, started_at, finished_at) VALUES ";

// A database from before chat runs had ledger runs: those still in progress get one from the
// link step, those that ended from the completion step, and one whose state disagrees with its
// back-filled run waits for a decision.
TEST_F(EarlierAppSchemaTest, ChatRunsFromBeforeTheLedgerGetTheirLedgerRuns) {
  // The earlier database keeps the steps strictly below this position, so the link step itself is
  // left out with those after it. They run when the folder is opened again, and the policy source
  // of a ledger run then tells which one made it: migration_0072 for the link step, migration_0080
  // for the completion step.
  const std::uint32_t link_step = 720;
  {
    // The connection lives in a block of its own, so it is gone before migrated() opens the same
    // folder with the full list.
    Connection c =
        earlier("before-links", [&](const Migration& m) { return m.position < link_step; });
    ASSERT_TRUE(c.is_open());
    ASSERT_TRUE(c.exec(kLocalScope));
    // Four runs belong to thread-1, whose project gives them a tenant. r-error names a thread that
    // is not there, so no scope can be found for it. r-complete alone has a finish time. The start
    // dates are a day apart, so values mixed up between rows would show.
    ASSERT_TRUE(c.exec(std::string(kChatRunColumns) +
                       "('r-pending', 'thread-1', 'chat_v2', 'n', 'l', 'user', 'desktop', "
                       "'pending', '2026-01-01T00:00:00Z', NULL), "
                       "('r-running', 'thread-1', 'chat_v2', 'n', 'l', 'user', 'desktop', "
                       "'in_progress', '2026-01-02T00:00:00Z', NULL), "
                       "('r-streaming', 'thread-1', 'chat_v2', 'n', 'l', 'user', 'desktop', "
                       "'streaming', '2026-01-03T00:00:00Z', NULL), "
                       "('r-complete', 'thread-1', 'chat_v2', 'n', 'l', 'user', 'desktop', "
                       "'complete', '2026-01-04T00:00:00Z', '2026-01-04T00:05:00Z'), "
                       "('r-error', 'orphan-thread', 'chat_v2', 'n', 'l', 'user', 'desktop', "
                       "'error', '2026-01-05T00:00:00Z', NULL)"));
  }
  Connection c = migrated("before-links");
  struct Expected {
    const char* run;
    const char* ledger;  // id | state | verdict | policy source | tenant | project | started
  };
  // pending becomes queued, in_progress becomes running and streaming becomes reconcile_required,
  // with an empty verdict for these three. complete and error become completed and failed, in
  // state and verdict alike, under ids that have legacy-complete in them. The three bars before
  // the start time of r-error enclose its empty tenant and project.
  const Expected expected[] = {
      {"r-pending",
       "chat-execution-legacy-r-pending|queued||migration_0072|tenant-1|project-1|"
       "2026-01-01T00:00:00Z"},
      {"r-running",
       "chat-execution-legacy-r-running|running||migration_0072|tenant-1|project-1|"
       "2026-01-02T00:00:00Z"},
      {"r-streaming",
       "chat-execution-legacy-r-streaming|reconcile_required||migration_0072|tenant-1|project-1|"
       "2026-01-03T00:00:00Z"},
      {"r-complete",
       "chat-execution-legacy-complete-r-complete|completed|completed|migration_0080|tenant-1|"
       "project-1|2026-01-04T00:00:00Z"},
      {"r-error",
       "chat-execution-legacy-complete-r-error|failed|failed|migration_0080|||"
       "2026-01-05T00:00:00Z"},
  };
  for (const Expected& e : expected) {
    // The join goes through chat_runs.execution_run_id, so a run without a link yields no line to
    // match. The nullable columns are wrapped in coalesce because in SQLite text joined by || to a
    // NULL becomes NULL, and one empty field would wipe out the whole line.
    EXPECT_EQ(
        first_column_text(
            c, std::string("SELECT e.id || '|' || e.state || '|' || "
                           "coalesce(e.terminal_verdict, '') || '|' || "
                           "json_extract(e.execution_policy_json, '$.source') || '|' || "
                           "coalesce(e.tenant_id, '') || '|' || coalesce(e.project_id, '') "
                           "|| '|' || coalesce(e.started_at, '') FROM chat_runs r JOIN "
                           "execution_runs e ON e.id = r.execution_run_id WHERE r.run_id = '") +
                   e.run + "'"),
        e.ledger);
  }
  // The finish time is that of the chat run, five minutes after its start, and not the moment of
  // the migration.
  EXPECT_EQ(first_column_text(c,
                              "SELECT finished_at FROM execution_runs WHERE id = "
                              "'chat-execution-legacy-complete-r-complete'"),
            "2026-01-04T00:05:00Z");
  // The disagreement is marked on both sides. The chat run is moved from streaming to in_progress
  // and gets an error code that says a decision is needed.
  EXPECT_EQ(first_column_text(c,
                              "SELECT state || '|' || error_code FROM chat_runs WHERE run_id = "
                              "'r-streaming'"),
            "in_progress|legacy_state_reconcile_required");
  // That change overwrites the state the chat run had, so the ledger run keeps it in its context
  // as legacyObservedState, beside the same error code. Without it nobody could tell later what
  // had been observed.
  EXPECT_EQ(first_column_text(c,
                              "SELECT json_extract(context_json, '$.legacyObservedState') || "
                              "'|' || error_code FROM execution_runs WHERE id = "
                              "'chat-execution-legacy-r-streaming'"),
            "streaming|legacy_state_reconcile_required");
  // Beyond the rows, the schema and the recorded steps must come out the same as in a database
  // that ran the whole list from nothing. A step that leaves a helper table behind, or skips a
  // part when rows are present, shows here.
  EXPECT_EQ(schema_lines(c), fresh_schema());
}

// A database made before the projection repair, whose chat runs had no link guards yet: a ledger
// run left running after its chat run completed, one whose chat run is gone, an unlinked chat run
// whose ledger run exists and one in a state no ledger run maps.
TEST_F(EarlierAppSchemaTest, ChatProjectionsFromBeforeTheRepairAreRepaired) {
  // Left out by id and not by position, so the ledger and the links of the steps before are there
  // while the chat guards are not. Steps that come later in the list and are not named here have
  // run already, which means the ones left out are applied after them, out of their usual order.
  const std::vector<std::string_view> later = {
      "0073_chat_execution_projection_repair_v1",
      "0080_execution_ledger_legacy_completion_v1",
      "0081_execution_ledger_invariants_v1",
      "0081_execution_ledger_invariants_v1_chat_runs",
      "0082_execution_ledger_legacy_link_reconciliation_v1_chat_runs",
  };
  {
    Connection c = earlier("before-repair", [&](const Migration& m) {
      // An id misspelled in the list would go unnoticed here: its step would be kept, and the seed
      // would then meet guards or repairs that the test means to be absent.
      return std::find(later.begin(), later.end(), m.id) == later.end();
    });
    ASSERT_TRUE(c.is_open());
    ASSERT_TRUE(c.exec(kLocalScope));
    // r-done ended in error at 00:09 while er-done still runs at version 3, with two events and a
    // lease valid until 2999. er-gone is queued for r-gone, which is not inserted. er-lost is
    // owned by r-lost, whose link is NULL, and r-odd has the state archived. Inserting chat runs
    // without a link works because the guards belong to the steps left out.
    seed(c,
         {
             "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
             "state_version, error_code, created_at, updated_at, started_at) VALUES "
             "('er-done', 'chat', 'chat_run', 'r-done', 'er-done', 'running', 3, NULL, "
             "'2026-02-01T00:00:00Z', '2026-02-01T00:00:00Z', '2026-02-01T00:00:00Z'), "
             "('er-gone', 'chat', 'chat_run', 'r-gone', 'er-gone', 'queued', 1, NULL, "
             "'2026-02-02T00:00:00Z', '2026-02-02T00:00:00Z', NULL), "
             "('er-lost', 'chat', 'chat_run', 'r-lost', 'er-lost', 'running', 1, NULL, "
             "'2026-02-03T00:00:00Z', '2026-02-03T00:00:00Z', '2026-02-03T00:00:00Z')",
             "INSERT INTO execution_events (id, run_id, sequence, event_type, occurred_at) VALUES "
             "('ev-1', 'er-done', 1, 'created', 't'), ('ev-2', 'er-done', 2, 'running', 't')",
             "INSERT INTO execution_leases (run_id, worker_instance_id, acquired_at, heartbeat_at, "
             "expires_at) VALUES ('er-done', 'w', 't', 't', '2999-01-01T00:00:00Z'), "
             "('er-gone', 'w', 't', 't', '2999-01-01T00:00:00Z')",
             "INSERT INTO chat_runs (run_id, thread_id, source, runtime_family, runtime_backend, "
             "origin, environment, state, started_at, finished_at, error_code, execution_run_id) "
             "VALUES ('r-done', 'thread-1', 'chat_v2', 'n', 'l', 'user', 'desktop', 'error', "
             "'2026-02-01T00:00:00Z', '2026-02-01T00:09:00Z', 'provider_failed', 'er-done'), "
             "('r-lost', 'thread-1', 'chat_v2', 'n', 'l', 'user', 'desktop', 'in_progress', "
             "'2026-02-03T00:00:00Z', NULL, NULL, NULL), "
             "('r-odd', 'thread-1', 'chat_v2', 'n', 'l', 'user', 'desktop', 'archived', "
             "'2026-02-04T00:00:00Z', NULL, NULL, NULL)",
         });
  }
  Connection c = migrated("before-repair");
  // The ledger run takes over the outcome of its chat run: error becomes failed in state and
  // verdict, provider_failed is copied, and both times become 00:09, the finish of the chat run.
  // The version goes from 3 to 4, so a writer that still holds 3 can tell that the row has
  // changed.
  EXPECT_EQ(first_column_text(c,
                              "SELECT state || '|' || terminal_verdict || '|' || state_version "
                              "|| '|' || error_code || '|' || updated_at || '|' || finished_at "
                              "FROM execution_runs WHERE id = 'er-done'"),
            "failed|failed|4|provider_failed|2026-02-01T00:09:00Z|2026-02-01T00:09:00Z");
  // Events 1 and 2 were there, so the repair has to write number 3; (run_id, sequence) is unique,
  // and a fixed number would collide. The id contains the run id, which keeps the ids of repaired
  // runs apart, and the time is again the finish of the chat run.
  EXPECT_EQ(first_column_text(c,
                              "SELECT id || '|' || sequence || '|' || event_type || '|' || "
                              "state || '|' || summary || '|' || payload_json || '|' || "
                              "occurred_at FROM execution_events WHERE run_id = 'er-done' AND "
                              "sequence = 3"),
            "chat-projection-terminal-repair-er-done|3|chat.lifecycle_reconciled|failed|Repaired "
            "terminal Chat execution projection|{}|2026-02-01T00:09:00Z");
  // A run without its owner has no outcome to take over, so it is expired with a code and summary
  // that say why, and its version goes from 1 to 2. The finish time is not known beforehand, so
  // the query asks whether updated_at and finished_at are equal, which SQLite answers with 1.
  EXPECT_EQ(first_column_text(c,
                              "SELECT state || '|' || terminal_verdict || '|' || state_version "
                              "|| '|' || error_code || '|' || error_summary || '|' || "
                              "(updated_at = finished_at) FROM execution_runs WHERE id = "
                              "'er-gone'"),
            "expired|expired|2|chat_projection_owner_missing|Chat run owner missing during "
            "projection repair|1");
  // er-gone had no events, so its first one is number 1. The time of the event is compared with
  // the finish time of the run by a subquery, as neither is known beforehand; the two rows must
  // carry the same moment.
  EXPECT_EQ(first_column_text(c,
                              "SELECT id || '|' || sequence || '|' || state || '|' || summary "
                              "|| '|' || (occurred_at = (SELECT finished_at FROM "
                              "execution_runs WHERE id = 'er-gone')) FROM execution_events "
                              "WHERE run_id = 'er-gone'"),
            "chat-projection-orphan-repair-er-gone|1|expired|Expired Chat execution projection "
            "with missing owner|1");
  // Both leases were valid until 2999, so expiry cannot be what removed them: the repair has to
  // take the lease of a run it ends. The count covers the whole table, because er-done and er-gone
  // were the two runs seeded with a lease.
  EXPECT_EQ(first_column_text(c, "SELECT COUNT(*) FROM execution_leases"), "0");
  // The ledger run that exists is found by its owner and linked. Making a second one for r-lost
  // would break the unique index on owner_kind and owner_id.
  EXPECT_EQ(first_column_text(c, "SELECT execution_run_id FROM chat_runs WHERE run_id = 'r-lost'"),
            "er-lost");
  // archived maps to no ledger state, so no run is made up for it. The row can stay without a link
  // even after the guards are in place, since triggers act on writes and do not look at rows
  // already stored.
  EXPECT_EQ(first_column_text(c,
                              "SELECT coalesce(execution_run_id, 'unlinked') FROM chat_runs "
                              "WHERE run_id = 'r-odd'"),
            "unlinked");
  // The exemption records why r-odd has no link, with the state as it was found. Its scope comes
  // by way of thread-1 and project-1, which lead to the company and the tenant; the triggers on
  // this table refuse an exemption without a tenant.
  EXPECT_EQ(first_column_text(c,
                              "SELECT observed_state || '|' || reason || '|' || tenant_id || "
                              "'|' || company_id || '|' || project_id FROM "
                              "execution_legacy_exemptions WHERE domain_kind = 'chat' AND "
                              "owner_id = 'r-odd'"),
            "archived|unmapped_legacy_state|tenant-1|company-1|project-1");
  // The steps left out were recorded after later ones in this database. The sorted lines leave
  // that order aside, so the comparison is about the objects and the set of steps.
  EXPECT_EQ(schema_lines(c), fresh_schema());
}

// A database from before the ledger holding capability, scheduled-task and work-pack runs: each
// run whose status the steps map gets its ledger run (in progress from the link steps, ended
// from the completion steps), and each other one an exemption in its project's or instance's
// scope, else the local tenant's.
TEST_F(EarlierAppSchemaTest, DomainRunsFromBeforeTheLedgerGetLedgerRunsOrScopedExemptions) {
  // The same cut as in the chat test: the links of the capability, scheduled-task and work-pack
  // runs come in from this position on as well.
  const std::uint32_t link_step = 720;
  {
    Connection c =
        earlier("before-domain-links", [&](const Migration& m) { return m.position < link_step; });
    ASSERT_TRUE(c.is_open());
    ASSERT_TRUE(c.exec(kLocalScope));
    // The rows differ in what the steps can read. cap-done has a start and an end, cap-cancelled
    // has neither start nor project, and the work-pack runs give just created_at and updated_at.
    // 'Success ' has a capital and a trailing blank and must still count as a success. The task
    // and the instance come before their runs, since scope and workflow are read through them.
    seed(c, {
                "INSERT INTO capability_runs (id, capability_id, status, role_id, project_id, "
                "created_at, updated_at, started_at, finished_at) VALUES "
                "('cap-queued', 'http.request', 'queued', 'role-1', 'project-1', "
                "'2026-03-01T00:00:00Z', '2026-03-01T00:01:00Z', NULL, NULL), "
                "('cap-running', 'http.request', 'running', 'role-1', 'project-1', "
                "'2026-03-02T00:00:00Z', '2026-03-02T00:01:00Z', '2026-03-02T00:00:30Z', NULL), "
                "('cap-done', 'http.request', 'succeeded', NULL, 'project-1', "
                "'2026-03-03T00:00:00Z', '2026-03-03T00:09:00Z', '2026-03-03T00:00:30Z', "
                "'2026-03-03T00:08:00Z'), "
                "('cap-cancelled', 'http.request', 'cancelled', NULL, NULL, "
                "'2026-03-04T00:00:00Z', '2026-03-04T00:09:00Z', NULL, '2026-03-04T00:08:00Z')",
                // Rows of a status the table admits no longer, as an older table admitted them.
                "PRAGMA ignore_check_constraints = ON",
                "INSERT INTO capability_runs (id, capability_id, status, project_id, created_at, "
                "updated_at) VALUES ('cap-odd', 'http.request', 'paused', 'project-1', "
                "'2026-03-05T00:00:00Z', 't'), ('cap-loose', 'http.request', 'paused', NULL, "
                "'2026-03-06T00:00:00Z', 't')",
                "INSERT INTO scheduled_tasks (id, title, prompt, schedule_type, schedule_value, "
                "target_kind, target_ref, project_id, company_id, created_at, updated_at) VALUES "
                "('task-1', 'T', 'p', 'interval', '60', 'workflow', 'wf-1', 'project-1', "
                "'company-1', 't', 't')",
                "INSERT INTO scheduled_task_runs (id, task_id, status, backend, started_at, "
                "finished_at, created_at) VALUES "
                "('s-running', 'task-1', 'running', 'b', '2026-04-01T00:00:00Z', NULL, "
                "'2026-04-01T00:00:00Z'), "
                "('s-success', 'task-1', 'success', 'b', '2026-04-02T00:00:00Z', "
                "'2026-04-02T00:05:00Z', '2026-04-02T00:00:00Z'), "
                "('s-odd', 'task-1', 'queued', 'b', '2026-04-03T00:00:00Z', NULL, "
                "'2026-04-03T00:00:00Z')",
                "PRAGMA ignore_check_constraints = OFF",
                "INSERT INTO work_pack_instances (id, schema_version, tenant_id, company_id, "
                "project_id, workflow_id, work_pack_id, title, status, work_pack_json, created_by, "
                "updated_by, created_at, updated_at) VALUES ('wpi-1', 1, 'tenant-1', 'company-1', "
                "'project-1', 'wf-2', 'pack', 'W', 'active', '{}', 'user-1', 'user-1', 't', 't')",
                "INSERT INTO work_pack_instance_runs (id, schema_version, instance_id, "
                "workflow_run_id, status, created_at, updated_at) VALUES "
                "('wp-success', 1, 'wpi-1', 'w-1', 'Success ', '2026-05-01T00:00:00Z', "
                "'2026-05-01T00:07:00Z'), "
                "('wp-archived', 1, 'wpi-1', 'w-2', 'archived', '2026-05-02T00:00:00Z', "
                "'2026-05-02T00:07:00Z')",
            });
  }
  Connection c = migrated("before-domain-links");
  // id | root | state | verdict | policy source | backfill | tenant | company | project | role
  // | workflow | started | finished
  const std::string ledger_row =
      "SELECT e.id || '|' || e.root_run_id || '|' || e.state || '|' || "
      "coalesce(e.terminal_verdict, '') || '|' || json_extract(e.execution_policy_json, "
      "'$.source') || '|' || json_extract(e.context_json, '$.backfill') || '|' || "
      "coalesce(e.tenant_id, '') || '|' || coalesce(e.company_id, '') || '|' || "
      "coalesce(e.project_id, '') || '|' || coalesce(e.role_id, '') || '|' || "
      "coalesce(e.workflow_id, '') || '|' || coalesce(e.started_at, '') || '|' || "
      "coalesce(e.finished_at, '') FROM ";
  struct Linked {
    // Goes into the query text as it stands, because a table name cannot be given as a bound
    // parameter.
    const char* table;
    const char* id;
    const char* ledger;
  };
  // Runs still open come from migration_0072, ended ones from migration_0080, and the work-pack
  // run from migration_0079. s-running is the one whose ledger id equals its own. Times are copied
  // and not made up: cap-queued has none, though it has a created_at. The work-pack run takes
  // created_at as start and updated_at as finish, 00:00 and 00:07. The workflow is the task's
  // target_ref wf-1 or the instance's workflow_id wf-2.
  const Linked linked[] = {
      {"capability_runs", "cap-queued",
       "capability-execution-legacy-cap-queued|capability-execution-legacy-cap-queued|queued||"
       "migration_0072|nonterminal_capability_run|tenant-1|company-1|project-1|role-1|||"},
      {"capability_runs", "cap-running",
       "capability-execution-legacy-cap-running|capability-execution-legacy-cap-running|"
       "running||migration_0072|nonterminal_capability_run|tenant-1|company-1|project-1|role-1|"
       "|2026-03-02T00:00:30Z|"},
      {"capability_runs", "cap-done",
       "capability-execution-legacy-complete-cap-done|capability-execution-legacy-complete-"
       "cap-done|completed|completed|migration_0080|capability_run|tenant-1|company-1|"
       "project-1|||2026-03-03T00:00:30Z|2026-03-03T00:08:00Z"},
      {"capability_runs", "cap-cancelled",
       "capability-execution-legacy-complete-cap-cancelled|capability-execution-legacy-"
       "complete-cap-cancelled|cancelled|cancelled|migration_0080|capability_run||||||"
       "|2026-03-04T00:08:00Z"},
      {"scheduled_task_runs", "s-running",
       "s-running|s-running|reconcile_required||migration_0072|nonterminal_scheduled_task_run|"
       "tenant-1|company-1|project-1||wf-1|2026-04-01T00:00:00Z|"},
      {"scheduled_task_runs", "s-success",
       "scheduled-execution-legacy-complete-s-success|scheduled-execution-legacy-complete-"
       "s-success|completed|completed|migration_0080|scheduled_task_run|tenant-1|company-1|"
       "project-1||wf-1|2026-04-02T00:00:00Z|2026-04-02T00:05:00Z"},
      {"work_pack_instance_runs", "wp-success",
       "work-pack-execution-legacy-wp-success|work-pack-execution-legacy-wp-success|completed|"
       "completed|migration_0079|work_pack_instance_run|tenant-1|company-1|project-1||wf-2|"
       "2026-05-01T00:00:00Z|2026-05-01T00:07:00Z"},
  };
  // cap-cancelled names no project, so the fields from tenant to start are empty in its line. A
  // ledger run may lack a tenant, unlike an exemption, for which the triggers demand one.
  for (const Linked& l : linked) {
    SCOPED_TRACE(l.id);
    // The join asks for the link and for the owner to match, so a ledger run linked to a domain
    // row it does not belong to gives no line at all.
    EXPECT_EQ(first_column_text(c, ledger_row + l.table +
                                       " d JOIN execution_runs e ON e.id = d.execution_run_id "
                                       "AND e.owner_id = d.id WHERE d.id = '" +
                                       l.id + "'"),
              l.ledger);
  }
  // execution_runs has no column for the task of a scheduled run, so the task id is kept in the
  // context under taskId.
  EXPECT_EQ(first_column_text(c,
                              "SELECT json_extract(context_json, '$.taskId') FROM "
                              "execution_runs WHERE id = 'scheduled-execution-legacy-complete-"
                              "s-success'"),
            "task-1");
  // The ledger run of s-running waits in reconcile_required, and the domain row is moved from
  // running to blocked with an error that says so. Left at running, it would go on claiming work
  // that nobody can confirm.
  EXPECT_EQ(first_column_text(c,
                              "SELECT status || '|' || error FROM scheduled_task_runs WHERE id = "
                              "'s-running'"),
            "blocked|legacy_running_reconcile_required");

  // domain kind | owner | observed state | reason | created | tenant | company | project
  EXPECT_EQ(first_column_text(
                c,
                "SELECT group_concat(x, ' ; ') FROM (SELECT domain_kind || '|' || owner_id || "
                "'|' || observed_state || '|' || reason || '|' || created_at || '|' || "
                "coalesce(tenant_id, '') || '|' || coalesce(company_id, '') || '|' || "
                "coalesce(project_id, '') AS x FROM execution_legacy_exemptions ORDER BY "
                "domain_kind, owner_id)"),
            "capability|cap-loose|paused|unmapped_legacy_state|2026-03-06T00:00:00Z|tenant-1|| ; "
            "capability|cap-odd|paused|unmapped_legacy_state|2026-03-05T00:00:00Z|tenant-1|"
            "company-1|project-1 ; "
            "scheduled_task|s-odd|queued|unmapped_legacy_state|2026-04-03T00:00:00Z|tenant-1|"
            "company-1|project-1 ; "
            "work_pack|wp-archived|archived|unmapped_legacy_state|2026-05-02T00:07:00Z|tenant-1|"
            "company-1|project-1");
  // An exemption takes the place of a ledger run, so these four owners have none. In the lines
  // above, cap-loose has no project and gets the tenant alone, cap-odd finds its company through
  // project-1 and wp-archived through its instance. The time is created_at for the capability rows
  // but updated_at, 00:07, for the work-pack row.
  EXPECT_EQ(first_column_text(c,
                              "SELECT COUNT(*) FROM execution_runs WHERE owner_id IN ('cap-odd', "
                              "'cap-loose', 's-odd', 'wp-archived')"),
            "0");
  // The link columns, indexes and guards were added here to tables that held rows, some of them
  // with a status the steps do not map. The statements have to read the same as when the steps ran
  // over empty tables.
  EXPECT_EQ(schema_lines(c), fresh_schema());
}

// Databases made while approval records and both cloud link tables were each created in one
// piece: the tables take their laid-out form with every row, the indexes the store gives and
// none other; a request without a company takes its project's, a link without a sync time its
// last write's.
TEST_F(EarlierAppSchemaTest, ApprovalAndCloudLinkTablesMadeInOnePieceTakeTheirLaidOutForm) {
  {
    // With these two ids left out they are the ones still to run when the folder is opened again,
    // while the steps after them count as done. The steps kept here have already made the three
    // tables, so the seed has to replace them with the one-piece form by hand.
    Connection c = earlier("one-piece", [](const Migration& m) {
      return m.id != "0016_approval_records_project_id" &&
             m.id != "0076_cloud_workspace_membership_projection_v1";
    });
    ASSERT_TRUE(c.is_open());
    ASSERT_TRUE(c.exec(kLocalScope));
    // The one-piece tables have no foreign keys, which is how rows naming tenant-gone and
    // project-gone get in. company_id and last_synced_at take NULL, and the cloud tables carry
    // their UNIQUE themselves. The INSERTs into these tables name no columns, so the values follow
    // the order in the CREATE TABLE text; changing one without the other would shift values into
    // the wrong columns.
    seed(
        c,
        {
            "DROP TABLE approval_records",
            "DROP TABLE cloud_account_links",
            "DROP TABLE cloud_workspace_links",
            "CREATE TABLE approval_records (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, "
            "company_id "
            "TEXT, project_id TEXT, scope_kind TEXT NOT NULL, scope_id TEXT NOT NULL, trigger_kind "
            "TEXT NOT NULL, status TEXT NOT NULL, requested_by TEXT NOT NULL, approved_by TEXT, "
            "decision_comment TEXT, payload_json TEXT NOT NULL, requested_at TEXT NOT NULL, "
            "decided_at TEXT, expires_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
            "CREATE INDEX idx_approval_records_tenant_requested ON approval_records(tenant_id, "
            "requested_at DESC)",
            "CREATE TABLE cloud_account_links (id TEXT PRIMARY KEY, local_tenant_id TEXT NOT NULL, "
            "account_id TEXT NOT NULL, device_id TEXT NOT NULL, status TEXT NOT NULL, "
            "last_synced_at "
            "TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE (local_tenant_id, "
            "account_id, device_id))",
            "CREATE TABLE cloud_workspace_links (id TEXT PRIMARY KEY, local_tenant_id TEXT NOT "
            "NULL, "
            "local_company_id TEXT NOT NULL, local_project_id TEXT NOT NULL, account_id TEXT NOT "
            "NULL, cloud_organization_id TEXT NOT NULL, cloud_workspace_id TEXT NOT NULL, "
            "member_role TEXT, membership_revision TEXT, membership_source TEXT, "
            "membership_updated_at TEXT, sync_status TEXT NOT NULL DEFAULT 'linked', "
            "last_synced_at "
            "TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE (local_tenant_id, "
            "local_project_id, cloud_workspace_id))",
            "CREATE INDEX idx_cloud_workspace_links_project ON cloud_workspace_links "
            "(local_project_id)",
            "INSERT INTO approval_records VALUES ('ap-1', 'tenant-1', 'company-1', NULL, "
            "'company_role', 'role-1', 'manual', 'pending', 'user-1', NULL, NULL, '{\"a\":1}', "
            "'2026-03-01T00:00:00Z', NULL, NULL, 'c', 'u'), ('ap-2', 'tenant-1', NULL, "
            "'project-1', "
            "'goal', 'goal-1', 'risk_policy', 'approved', 'user-1', 'user-1', 'ok', '{}', "
            "'2026-03-02T00:00:00Z', 'd', NULL, 'c', 'u'), ('ap-3', 'tenant-gone', 'company-1', "
            "NULL, 'goal', 'goal-1', 'manual', 'pending', 'user-1', NULL, NULL, '{}', 'r', NULL, "
            "NULL, 'c', 'u')",
            "INSERT INTO cloud_account_links VALUES ('cal-1', 'tenant-1', 'acct-1', 'device-1', "
            "'linked', NULL, 'c', 'u1'), ('cal-2', 'tenant-gone', 'acct-1', 'device-2', 'revoked', "
            "'s', 'c', 'u')",
            "INSERT INTO cloud_workspace_links VALUES ('cwl-1', 'tenant-1', 'company-1', "
            "'project-1', 'acct-1', 'org-1', 'ws-1', 'editor', 'membership:sha256:x', "
            "'cloud_membership', '2026-03-01T00:00:00Z', 'linked', '2026-03-03T00:00:00Z', 'c', "
            "'u'), ('cwl-2', 'tenant-1', 'company-1', 'project-gone', 'acct-1', 'org-1', 'ws-2', "
            "NULL, NULL, NULL, NULL, 'linked', NULL, 'c', 'u')",
        });
  }
  // SQLite's ALTER TABLE can neither add a foreign key to an existing column nor drop a UNIQUE
  // that the table declares, so bringing these tables into their form means building them anew and
  // copying the rows. The checks below therefore go through the rows one by one.
  Connection c = migrated("one-piece");
  // ap-2 had no company and gets company-1 through project-1, as the column is NOT NULL in the new
  // form. ap-1 keeps its missing project, shown as a dash, and its payload. ap-3 is kept although
  // its tenant does not exist. The subquery sorts by id so that group_concat meets the rows in
  // that order.
  EXPECT_EQ(first_column_text(c,
                              "SELECT group_concat(id || ':' || tenant_id || ':' || company_id "
                              "|| ':' || coalesce(project_id, '-') || ':' || payload_json, ' ') "
                              "FROM (SELECT * FROM approval_records ORDER BY id)"),
            "ap-1:tenant-1:company-1:-:{\"a\":1} ap-2:tenant-1:company-1:project-1:{} "
            "ap-3:tenant-gone:company-1:-:{}");
  // cal-1 had no sync time and takes its updated_at, u1; cal-2 had s and keeps it. Without this
  // filling, the NOT NULL on last_synced_at would refuse cal-1. The status revoked is carried over
  // and not replaced by the default linked.
  EXPECT_EQ(first_column_text(c,
                              "SELECT group_concat(id || ':' || status || ':' || "
                              "last_synced_at, ' ') FROM (SELECT * FROM cloud_account_links "
                              "ORDER BY id)"),
            "cal-1:linked:u1 cal-2:revoked:s");
  // The membership columns must come through the rebuild: cwl-1 keeps editor and its time, and
  // cwl-2 keeps its NULLs, shown as dashes, and gets u from updated_at as its sync time.
  // last_synced_at is read without coalesce, so a NULL there would turn the line into NULL, and
  // group_concat would leave the row out.
  EXPECT_EQ(first_column_text(c,
                              "SELECT group_concat(id || ':' || coalesce(member_role, '-') || "
                              "':' || coalesce(membership_updated_at, '-') || ':' || "
                              "last_synced_at, ' ') FROM (SELECT * FROM cloud_workspace_links "
                              "ORDER BY id)"),
            "cwl-1:editor:2026-03-01T00:00:00Z:2026-03-03T00:00:00Z cwl-2:-:-:u");
  // The rows whose tenant or project is gone are kept and still take decisions; the keys hold
  // again on the connection.
  EXPECT_EQ(first_column_text(c, "PRAGMA foreign_keys"), "1");
  // SQLite checks a child key when a row is inserted or its key columns change, so an update of
  // the status passes although tenant-gone has no tenants row. Copying ap-3 into the new table
  // with keys enforced would have been refused.
  EXPECT_TRUE(c.exec("UPDATE approval_records SET status = 'approved' WHERE id = 'ap-3'"));
  EXPECT_TRUE(
      c.exec("UPDATE cloud_workspace_links SET sync_status = 'revoked' WHERE id = 'cwl-2'"));
  EXPECT_EQ(first_column_text(c,
                              "SELECT group_concat(\"table\" || ':' || parent, ' ') FROM (SELECT * "
                              "FROM pragma_foreign_key_check ORDER BY \"table\", parent)"),
            "approval_records:tenants cloud_account_links:tenants cloud_workspace_links:projects");
  // This also holds the two indexes made by the seed to account: one that survived the rebuild
  // would add a line that a fresh schema does not have. A UNIQUE left inside a cloud link table
  // would show too, as the statement of the table is part of its line.
  EXPECT_EQ(schema_lines(c), fresh_schema());
}

}  // namespace
}  // namespace nuvra::wiring
