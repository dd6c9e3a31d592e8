// Chat threads, messages, runs, run events, stream events, session ledgers, loop ledger and
// context records: their tables as the numbered steps create them.
#include "domain/chat_store/chat_schema.h"

#include <array>

#include "storage/migrations.h"

namespace nuvra::domain::chat_store {
namespace {

constexpr std::string_view kMessageStore = R"sql(
CREATE TABLE IF NOT EXISTS chat_threads (
  thread_id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  source_session_key TEXT NOT NULL UNIQUE,
  source TEXT NOT NULL,
  title TEXT NOT NULL,
  label TEXT,
  pinned INTEGER NOT NULL DEFAULT 0,
  role_id TEXT,
  project_id TEXT,
  runtime_family TEXT,
  runtime_backend TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  last_message_at TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  deleted_at TEXT,
  purge_after TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_threads_updated_at ON chat_threads(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_threads_project ON chat_threads(project_id);
CREATE TABLE IF NOT EXISTS chat_messages (
  message_id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES chat_threads(thread_id),
  run_id TEXT,
  role TEXT NOT NULL,
  source TEXT NOT NULL,
  source_message_id TEXT,
  status TEXT NOT NULL,
  schema_version INTEGER NOT NULL,
  protocol_version INTEGER NOT NULL,
  parts_json TEXT NOT NULL,
  attachments_json TEXT,
  metadata_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_thread_created_at
  ON chat_messages(thread_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_chat_messages_run_id ON chat_messages(run_id);
CREATE INDEX IF NOT EXISTS idx_chat_messages_status_updated_at
  ON chat_messages(status, updated_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_messages_thread_source_message
  ON chat_messages(thread_id, source_message_id) WHERE source_message_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_messages_thread_assistant_run
  ON chat_messages(thread_id, run_id) WHERE role = 'assistant' AND run_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS chat_runs (
  run_id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  assistant_message_id TEXT,
  source TEXT NOT NULL,
  runtime_family TEXT NOT NULL,
  runtime_backend TEXT NOT NULL,
  origin TEXT NOT NULL,
  environment TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  abort_reason TEXT,
  error_code TEXT,
  error_message TEXT,
  metrics_json TEXT,
  transport_meta_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_chat_runs_thread ON chat_runs(thread_id);
CREATE INDEX IF NOT EXISTS idx_chat_runs_state ON chat_runs(state);
)sql";

constexpr std::string_view kRunEvents = R"sql(
CREATE TABLE IF NOT EXISTS chat_run_events (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES chat_runs(run_id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  occurred_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_run_events_run_sequence
  ON chat_run_events(run_id, sequence);
CREATE INDEX IF NOT EXISTS idx_chat_run_events_run_occurred
  ON chat_run_events(run_id, occurred_at ASC);
)sql";

constexpr std::string_view kStreamEvents = R"sql(
CREATE TABLE IF NOT EXISTS chat_v2_stream_events (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  offset INTEGER,
  chunk_index INTEGER,
  payload_json TEXT NOT NULL DEFAULT '{}',
  occurred_at TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_v2_stream_events_session_sequence
  ON chat_v2_stream_events(session_id, sequence);
CREATE INDEX IF NOT EXISTS idx_chat_v2_stream_events_session_occurred
  ON chat_v2_stream_events(session_id, occurred_at);
)sql";

constexpr std::string_view kSessionLedgers = R"sql(
CREATE TABLE IF NOT EXISTS chat_v2_session_ledgers (
  session_id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  source_id TEXT NOT NULL,
  project_id TEXT,
  runtime_backend TEXT,
  ledger_path TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  event_count INTEGER NOT NULL DEFAULT 0,
  last_sequence INTEGER NOT NULL DEFAULT 0,
  title TEXT,
  preview TEXT,
  cwd TEXT,
  artifact_refs_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_v2_session_ledgers_updated
  ON chat_v2_session_ledgers(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_v2_session_ledgers_source_updated
  ON chat_v2_session_ledgers(source_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_v2_session_ledgers_project_updated
  ON chat_v2_session_ledgers(project_id, updated_at DESC);
)sql";

constexpr std::string_view kContextEngineering = R"sql(
CREATE TABLE IF NOT EXISTS chat_v2_context_facts (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  preview TEXT,
  source_refs_json TEXT NOT NULL DEFAULT '[]',
  evidence_refs_json TEXT NOT NULL DEFAULT '[]',
  authority TEXT NOT NULL,
  freshness TEXT NOT NULL,
  token_estimate INTEGER NOT NULL DEFAULT 0,
  visibility TEXT NOT NULL,
  retention TEXT NOT NULL,
  compaction_status TEXT NOT NULL,
  used_as_evidence INTEGER NOT NULL DEFAULT 0,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  redaction_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_v2_context_facts_session_turn
  ON chat_v2_context_facts(session_id, turn_id, kind);
CREATE TABLE IF NOT EXISTS chat_v2_context_compilations (
  compiler_id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  context_fingerprint TEXT NOT NULL,
  prompt_cache_prefix_hash TEXT NOT NULL,
  selected_fact_ids_json TEXT NOT NULL DEFAULT '[]',
  omitted_facts_json TEXT NOT NULL DEFAULT '[]',
  trimmed_facts_json TEXT NOT NULL DEFAULT '[]',
  required_missing_json TEXT NOT NULL DEFAULT '[]',
  answer_evidence_refs_json TEXT NOT NULL DEFAULT '[]',
  conflicts_json TEXT NOT NULL DEFAULT '[]',
  metabolism_json TEXT NOT NULL DEFAULT '{}',
  summary_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_v2_context_compilations_session_turn
  ON chat_v2_context_compilations(session_id, turn_id, updated_at DESC);
)sql";

constexpr std::string_view kLoopLedger = R"sql(
CREATE TABLE IF NOT EXISTS chat_v2_loop_ledger_entries (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  run_id TEXT,
  source_id TEXT NOT NULL,
  runtime_backend TEXT,
  ledger_sequence INTEGER NOT NULL DEFAULT 0,
  iteration_index INTEGER NOT NULL,
  phase TEXT NOT NULL,
  model_item_count INTEGER NOT NULL DEFAULT 0,
  tool_use_count INTEGER NOT NULL DEFAULT 0,
  observation_count INTEGER NOT NULL DEFAULT 0,
  budget_reason_code TEXT NOT NULL DEFAULT '',
  termination_status TEXT NOT NULL DEFAULT '',
  termination_reason_code TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  evidence_refs_json TEXT NOT NULL DEFAULT '[]',
  entry_json TEXT NOT NULL DEFAULT '{}',
  occurred_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(session_id, turn_id, iteration_index)
);
CREATE INDEX IF NOT EXISTS idx_chat_v2_loop_ledger_session_turn
  ON chat_v2_loop_ledger_entries(session_id, turn_id, iteration_index);
CREATE INDEX IF NOT EXISTS idx_chat_v2_loop_ledger_session_updated
  ON chat_v2_loop_ledger_entries(session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_v2_loop_ledger_termination
  ON chat_v2_loop_ledger_entries(termination_status, termination_reason_code, updated_at DESC);
)sql";

// The capability half of this step (capability_runs.execution_run_id) comes with that store.
constexpr std::string_view kExecutionDomainLinks = R"sql(
ALTER TABLE chat_runs ADD COLUMN execution_run_id TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_runs_execution_run_id
  ON chat_runs(execution_run_id) WHERE execution_run_id IS NOT NULL;
)sql";

constexpr std::array kChatMigrations = {
    storage::Migration{250, "0025_chat_message_store_v1", kMessageStore},
    storage::Migration{420, "0042_chat_run_events_v1", kRunEvents},
    storage::Migration{480, "0048_chat_v2_stream_events_v1", kStreamEvents},
    storage::Migration{490, "0049_chat_v2_session_ledgers_v1", kSessionLedgers},
    storage::Migration{520, "0052_chat_v2_context_engineering_v1", kContextEngineering},
    storage::Migration{620, "0062_chat_v2_loop_ledger_entries_v1", kLoopLedger},
    storage::Migration{720, "0072_execution_domain_links_v1", kExecutionDomainLinks},
};

}  // namespace

Status register_chat_migrations() { return storage::register_app_migrations(kChatMigrations); }

}  // namespace nuvra::domain::chat_store
