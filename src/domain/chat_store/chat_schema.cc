// Chat threads, messages, runs, run events, stream events, session ledgers, loop ledger and
// context records: their tables as the numbered steps create them.
#include "domain/chat_store/chat_schema.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/core.h>

#include "domain/execution_ledger/ledger_schema.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage/sqlite.h"

namespace nuvra::domain::chat_store {
namespace {

using storage::Connection;
using storage::Statement;

// Creates the chat tables, then ties chat runs to runs of the execution ledger through
// chat_runs.execution_run_id. The early steps are plain SQL; the later ones are functions that
// take the open connection, run their SQL in a fixed order and stop at the first error. The link
// steps build on one another: add the column and back-fill runs in progress, repair ledger runs
// that fell behind, back-fill the rest, add triggers that refuse a wrong or absent link, and last
// settle pairs whose states disagree. kChatMigrations numbers the steps, and
// register_chat_migrations hands the list to storage.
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

// The unique index gives each run its own numbering: runs A and B may both have an event 3, but a
// second event 3 for run A is refused. Times carry no such rule, so events of one run may share
// occurred_at and sequence is what orders them. SQLite applies the cascade from chat_runs only on
// connections that have foreign keys turned on.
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

// Numbering runs through the whole session and does not restart with a turn: if the first turn
// used 1 to 7, the next turn cannot use any of those numbers again. The session, turn and message
// ids are not foreign keys, so events can be stored before, or without, a row for what they name.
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

// The table has no trigger, so event_count and last_sequence stay at 0 until a writer sets them,
// in step with the events it records. The two compound indexes start with the source or the
// project and go on with updated_at DESC, so a list for one of them can be read newest first
// without a sort.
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

// The first stage of session memory keys its rows by the ledger session; a session's rows go
// with the session.
constexpr std::string_view kLedgerMemoryStage1 = R"sql(
CREATE TABLE IF NOT EXISTS chat_v2_ledger_memory_stage1 (
  session_id TEXT NOT NULL REFERENCES chat_v2_session_ledgers(session_id) ON DELETE CASCADE
);
)sql";

// Compilations name their facts inside JSON text, not through foreign keys, so SQLite neither
// checks those ids nor changes them when a fact is deleted; the writer has to keep both sides in
// step. The index on session and turn is not unique: one turn can hold several compilations, and
// the updated_at DESC part puts the latest first.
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

// The UNIQUE constraint allows one row for an iteration of a turn. Writing iteration 2 of the same
// turn again therefore has to be an upsert or an update, since a plain INSERT fails.
// iteration_index and phase have no default and must be given, while the counters start at 0 when
// left out.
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
// Runs still in progress when the ledger came get a ledger run of their own, queued or running,
// in the scope of their thread.
constexpr std::string_view kExecutionDomainLinks = R"sql(
ALTER TABLE chat_runs ADD COLUMN execution_run_id TEXT;
INSERT OR IGNORE INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, tenant_id,
  company_id, project_id, role_id, state, execution_policy_json, context_json, created_at,
  updated_at, started_at)
SELECT 'chat-execution-legacy-' || r.run_id, 'chat', 'chat_run', r.run_id,
  'chat-execution-legacy-' || r.run_id, p.tenant_id, p.company_id, t.project_id, t.role_id,
  CASE WHEN r.state IN ('queued', 'pending') THEN 'queued' ELSE 'running' END,
  '{"authority":"domain_projection","source":"migration_0072"}',
  '{"backfill":"nonterminal_chat_run"}', r.started_at, r.started_at, r.started_at
FROM chat_runs r
LEFT JOIN chat_threads t ON t.thread_id = r.thread_id
LEFT JOIN projects p ON p.id = t.project_id
WHERE r.execution_run_id IS NULL AND r.state NOT IN ('complete', 'blocked', 'cancelled', 'error');
UPDATE chat_runs SET execution_run_id = (
  SELECT e.id FROM execution_runs e WHERE e.kind = 'chat' AND e.owner_kind = 'chat_run'
    AND e.owner_id = chat_runs.run_id)
WHERE execution_run_id IS NULL AND state NOT IN ('complete', 'blocked', 'cancelled', 'error');
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_runs_execution_run_id
  ON chat_runs(execution_run_id) WHERE execution_run_id IS NOT NULL;
)sql";

// Runs each statement in order, with ?1 bound to `time` in those that take a parameter.
Status run_statements(Connection& c, std::span<const std::string_view> statements,
                      std::string_view time) {
  // SQLite's prepare compiles just the first statement of a text, so an array element holds a
  // single statement. Each is prepared after the one before has run and sees its changes. An error
  // ends the loop with the earlier changes made; no transaction is opened here, so undoing them is
  // up to the caller.
  for (std::string_view sql : statements) {
    NUVRA_TRY_LET(Statement s, c.prepare(sql));
    // Binding index 1 in a statement without parameters is a range error in SQLite, hence the
    // count. A ?1 used twice counts as one parameter, so this one bind fills both updated_at and
    // finished_at in the last statement of kProjectionRepair.
    if (s.parameter_count() > 0) NUVRA_TRY(s.bind_text(1, time));
    NUVRA_TRY(s.run());
  }
  return ok();
}

// The query has to be an aggregate such as COUNT(1), which yields exactly one row even when
// nothing matches, with 0 in column 0.
Result<std::int64_t> count_of(Connection& c, std::string_view sql) {
  NUVRA_TRY_LET(Statement s, c.prepare(sql));
  NUVRA_TRY(storage::step_to_row(s));
  return s.column_int64(0);
}

// The time the schema steps write: milliseconds and a "Z", as the ledger's column defaults do.
Result<std::string> migration_now(Connection& c) {
  // SQLite's 'now' is UTC, which is what makes the literal Z true. %f writes the seconds with
  // three decimals, so 7.25 seconds becomes 07.250, and the fixed width lets these texts sort in
  // time order.
  NUVRA_TRY_LET(Statement s, c.prepare("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"));
  NUVRA_TRY(storage::step_to_row(s));
  return s.column_text(0);
}

// Ledger runs whose chat run ended while the projection lagged behind end as the chat run did;
// those whose chat run is gone expire. Each gets one reconciling event and loses its lease.
// ?1 is the time of the repair.
constexpr std::array<std::string_view, 6> kProjectionRepair = {
    R"sql(
UPDATE chat_runs SET execution_run_id = (
  SELECT e.id FROM execution_runs e WHERE e.kind = 'chat' AND e.owner_kind = 'chat_run'
    AND e.owner_id = chat_runs.run_id)
WHERE execution_run_id IS NULL AND EXISTS (
  SELECT 1 FROM execution_runs e WHERE e.kind = 'chat' AND e.owner_kind = 'chat_run'
    AND e.owner_id = chat_runs.run_id)
)sql",
    R"sql(
INSERT INTO execution_events (id, run_id, sequence, event_type, state, summary, payload_json,
  occurred_at)
SELECT 'chat-projection-terminal-repair-' || e.id, e.id,
  COALESCE((SELECT MAX(x.sequence) FROM execution_events x WHERE x.run_id = e.id), 0) + 1,
  'chat.lifecycle_reconciled',
  CASE r.state WHEN 'complete' THEN 'completed' WHEN 'blocked' THEN 'blocked'
    WHEN 'cancelled' THEN 'cancelled' ELSE 'failed' END,
  'Repaired terminal Chat execution projection', '{}', COALESCE(r.finished_at, r.started_at)
FROM execution_runs e JOIN chat_runs r ON r.execution_run_id = e.id AND r.run_id = e.owner_id
WHERE e.kind = 'chat' AND e.state NOT IN ('completed','blocked','failed','cancelled','expired')
  AND r.state IN ('complete', 'blocked', 'cancelled', 'error')
)sql",
    R"sql(
INSERT INTO execution_events (id, run_id, sequence, event_type, state, summary, payload_json,
  occurred_at)
SELECT 'chat-projection-orphan-repair-' || e.id, e.id,
  COALESCE((SELECT MAX(x.sequence) FROM execution_events x WHERE x.run_id = e.id), 0) + 1,
  'chat.lifecycle_reconciled', 'expired', 'Expired Chat execution projection with missing owner',
  '{}', ?1
FROM execution_runs e
WHERE e.kind = 'chat' AND e.state NOT IN ('completed','blocked','failed','cancelled','expired')
  AND NOT EXISTS (SELECT 1 FROM chat_runs r WHERE r.run_id = e.owner_id)
)sql",
    R"sql(
DELETE FROM execution_leases WHERE run_id IN (
  SELECT e.id FROM execution_runs e
  WHERE e.kind = 'chat' AND e.state NOT IN ('completed','blocked','failed','cancelled','expired')
    AND (EXISTS (SELECT 1 FROM chat_runs r WHERE r.execution_run_id = e.id
                   AND r.run_id = e.owner_id
                   AND r.state IN ('complete', 'blocked', 'cancelled', 'error'))
      OR NOT EXISTS (SELECT 1 FROM chat_runs r WHERE r.run_id = e.owner_id)))
)sql",
    R"sql(
UPDATE execution_runs AS e SET state = m.state, terminal_verdict = m.state,
  state_version = e.state_version + 1, error_code = COALESCE(e.error_code, m.error_code),
  updated_at = COALESCE(m.finished_at, e.updated_at),
  finished_at = COALESCE(e.finished_at, m.finished_at)
FROM (
  SELECT r.run_id AS owner_id, r.execution_run_id AS run_id, r.error_code, r.finished_at,
    CASE r.state WHEN 'complete' THEN 'completed' WHEN 'blocked' THEN 'blocked'
      WHEN 'cancelled' THEN 'cancelled' ELSE 'failed' END AS state
  FROM chat_runs r
  WHERE r.execution_run_id IS NOT NULL AND r.state IN ('complete', 'blocked', 'cancelled', 'error')
) AS m
WHERE m.run_id = e.id AND m.owner_id = e.owner_id AND e.kind = 'chat'
  AND e.state NOT IN ('completed','blocked','failed','cancelled','expired')
)sql",
    R"sql(
UPDATE execution_runs SET state = 'expired', terminal_verdict = 'expired',
  state_version = state_version + 1,
  error_code = COALESCE(error_code, 'chat_projection_owner_missing'),
  error_summary = COALESCE(error_summary, 'Chat run owner missing during projection repair'),
  updated_at = ?1, finished_at = ?1
WHERE kind = 'chat' AND state NOT IN ('completed','blocked','failed','cancelled','expired')
  AND NOT EXISTS (SELECT 1 FROM chat_runs r WHERE r.run_id = execution_runs.owner_id)
)sql",
};

// The order of the six statements matters. Links are filled first because the later joins go
// through execution_run_id. Events and lease deletions come before the two state updates, because
// they pick their rows by a ledger state that has not ended yet. For example, a chat run in
// 'error' whose ledger run is 'running' with last event 4 gets event 5 with state 'failed', loses
// its lease, and then becomes 'failed' with state_version one higher. A second pass finds no such
// row, as the ledger state is now an ended one.
Status repair_chat_execution_projection(Connection& c) {
  // Read once, so an expired run and its reconciling event carry the same time.
  NUVRA_TRY_LET(std::string now, migration_now(c));
  return run_statements(c, kProjectionRepair, now);
}

// Every chat run still without a ledger run, ended ones included, gets one in the state its
// chat state names; runs of any other state are listed as exemptions. From here on a link names
// the chat run's own ledger run.
constexpr std::array<std::string_view, 3> kLegacyCompletion = {
    R"sql(
CREATE TABLE IF NOT EXISTS execution_legacy_exemptions (
  domain_kind TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  observed_state TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (domain_kind, owner_id)
)
)sql",
    R"sql(
INSERT OR IGNORE INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, tenant_id,
  company_id, project_id, role_id, state, terminal_verdict, execution_policy_json, context_json,
  created_at, updated_at, started_at, finished_at)
SELECT 'chat-execution-legacy-complete-' || r.run_id, 'chat', 'chat_run', r.run_id,
  'chat-execution-legacy-complete-' || r.run_id, p.tenant_id, p.company_id, t.project_id,
  t.role_id, r.ledger_state,
  CASE WHEN r.ledger_state IN ('queued', 'running') THEN NULL ELSE r.ledger_state END,
  '{"authority":"domain_projection","source":"migration_0080"}', '{"backfill":"chat_run"}',
  r.started_at, COALESCE(r.finished_at, r.started_at),
  CASE WHEN r.ledger_state = 'queued' THEN NULL ELSE r.started_at END,
  CASE WHEN r.ledger_state IN ('queued', 'running') THEN NULL
    ELSE COALESCE(r.finished_at, r.started_at) END
FROM (
  SELECT run_id, thread_id, started_at, finished_at,
    CASE state WHEN 'queued' THEN 'queued' WHEN 'pending' THEN 'queued'
      WHEN 'running' THEN 'running' WHEN 'in_progress' THEN 'running'
      WHEN 'complete' THEN 'completed' WHEN 'blocked' THEN 'blocked'
      WHEN 'error' THEN 'failed' WHEN 'failed' THEN 'failed'
      WHEN 'cancelled' THEN 'cancelled' END AS ledger_state
  FROM chat_runs
  WHERE execution_run_id IS NULL AND state IN ('queued', 'pending', 'running', 'in_progress',
    'complete', 'blocked', 'error', 'failed', 'cancelled')
) r
LEFT JOIN chat_threads t ON t.thread_id = r.thread_id
LEFT JOIN projects p ON p.id = t.project_id
)sql",
    R"sql(
UPDATE chat_runs SET execution_run_id = (
  SELECT e.id FROM execution_runs e WHERE e.kind = 'chat' AND e.owner_kind = 'chat_run'
    AND e.owner_id = chat_runs.run_id)
WHERE execution_run_id IS NULL
)sql",
};

// Runs after kLegacyCompletion has linked what it could, so a NULL link here marks a state outside
// its list. That list is compared exactly: 'complete' is mapped, 'Complete' is not and ends up
// here. OR IGNORE with the primary key on domain and owner keeps the first row, and the state it
// noted, if the run is already listed.
constexpr std::string_view kExemptions = R"sql(
INSERT OR IGNORE INTO execution_legacy_exemptions (domain_kind, owner_id, observed_state, reason,
  created_at)
SELECT 'chat', run_id, state, 'unmapped_legacy_state', started_at
FROM chat_runs WHERE execution_run_id IS NULL
)sql";

// Where the exemptions already carry their scope (and a trigger requires their tenant), a new
// one takes it from its thread's project, else the local tenant.
constexpr std::string_view kScopedExemptions = R"sql(
INSERT OR IGNORE INTO execution_legacy_exemptions (domain_kind, owner_id, observed_state, reason,
  created_at, tenant_id, company_id, project_id)
SELECT 'chat', r.run_id, r.state, 'unmapped_legacy_state', r.started_at,
  COALESCE(NULLIF(trim(p.tenant_id), ''),
    (SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1)),
  p.company_id, t.project_id
FROM chat_runs r
LEFT JOIN chat_threads t ON t.thread_id = r.thread_id
LEFT JOIN projects p ON p.id = t.project_id
WHERE r.execution_run_id IS NULL
)sql";

// The LEFT JOINs keep runs whose thread or project row is gone; their p.tenant_id is NULL, so they
// are counted too. The condition matches the fallback in kScopedExemptions: a count above 0 means
// that at least one new exemption will need the local tenant.
constexpr std::string_view kUnlinkedWithoutTenant =
    "SELECT COUNT(1) FROM chat_runs r LEFT JOIN chat_threads t ON t.thread_id = r.thread_id "
    "LEFT JOIN projects p ON p.id = t.project_id WHERE r.execution_run_id IS NULL AND "
    "(p.tenant_id IS NULL OR trim(p.tenant_id) = '')";

// A chat run's link names the chat execution run it owns, or the write is refused.
constexpr std::string_view kLinkGuards = R"sql(
CREATE TRIGGER IF NOT EXISTS execution_link_guard_chat_runs_insert
BEFORE INSERT ON chat_runs
WHEN NEW.execution_run_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM execution_runs WHERE id = NEW.execution_run_id AND kind = 'chat'
    AND owner_kind = 'chat_run' AND owner_id = NEW.run_id)
BEGIN SELECT RAISE(ABORT, 'invalid chat execution link'); END;
CREATE TRIGGER IF NOT EXISTS execution_link_guard_chat_runs_update
BEFORE UPDATE OF execution_run_id ON chat_runs
WHEN NEW.execution_run_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM execution_runs WHERE id = NEW.execution_run_id AND kind = 'chat'
    AND owner_kind = 'chat_run' AND owner_id = NEW.run_id)
BEGIN SELECT RAISE(ABORT, 'invalid chat execution link'); END;
)sql";

// Back-fills first, then lists what is left over, then installs the guards. The exemption insert
// takes its rows from the links that are still NULL, so running it before kLegacyCompletion would
// list runs that are about to be linked.
Status complete_chat_legacy_runs(Connection& c) {
  // No statement here has a parameter, so the empty time is never bound. Traced through the
  // mapping, a chat run in 'error' without finished_at gives a ledger run with state and verdict
  // 'failed' and started_at as its end time; one in 'pending' gives 'queued' with verdict, start
  // and end all NULL. A run whose thread is gone still gets a ledger run, with NULL scope.
  NUVRA_TRY(run_statements(c, kLegacyCompletion, {}));
  // The CREATE in kLegacyCompletion has no tenant_id column, and IF NOT EXISTS leaves an existing
  // table as it is. The column is therefore found only where the table was there before this step
  // and already had its scope.
  NUVRA_TRY_LET(bool scoped, storage::has_column(c, "execution_legacy_exemptions", "tenant_id"));
  if (scoped) {
    NUVRA_TRY_LET(std::int64_t unscoped, count_of(c, kUnlinkedWithoutTenant));
    // Has to come before the insert, whose fallback looks the tenant up by its slug and yields
    // NULL if there is no such row. It is skipped when every unlinked run has a tenant through its
    // project.
    if (unscoped > 0) NUVRA_TRY(execution_ledger::ensure_local_legacy_tenant(c));
    NUVRA_TRY(c.exec(kScopedExemptions));
  } else {
    // These rows have no scope yet; chat_ledger_invariants adds the columns and fills them in a
    // later step.
    NUVRA_TRY(c.exec(kExemptions));
  }
  // Triggers act on later writes and do not check rows already stored, so the links set above have
  // to be right by themselves: the back-fill looks the ledger run up by the same kind, owner kind
  // and owner that the guards test.
  return c.exec(kLinkGuards);
}

// Touches only rows whose tenant is NULL or blank, so a scope given earlier stays. The EXISTS
// clause passes a row on only if its project has a tenant that is not blank; a NULL tenant fails
// as well, because trim(NULL) <> '' is not true in SQL. Rows it leaves out are taken up by
// kExemptionLocalTenant.
constexpr std::string_view kExemptionScope = R"sql(
UPDATE execution_legacy_exemptions SET
  tenant_id = (SELECT p.tenant_id FROM chat_runs r JOIN chat_threads t ON t.thread_id = r.thread_id
    JOIN projects p ON p.id = t.project_id WHERE r.run_id = execution_legacy_exemptions.owner_id),
  company_id = (SELECT p.company_id FROM chat_runs r JOIN chat_threads t
    ON t.thread_id = r.thread_id JOIN projects p ON p.id = t.project_id
    WHERE r.run_id = execution_legacy_exemptions.owner_id),
  project_id = (SELECT t.project_id FROM chat_runs r JOIN chat_threads t
    ON t.thread_id = r.thread_id WHERE r.run_id = execution_legacy_exemptions.owner_id)
WHERE domain_kind = 'chat' AND (tenant_id IS NULL OR trim(tenant_id) = '')
  AND EXISTS (SELECT 1 FROM chat_runs r JOIN chat_threads t ON t.thread_id = r.thread_id
    JOIN projects p ON p.id = t.project_id
    WHERE r.run_id = execution_legacy_exemptions.owner_id AND trim(p.tenant_id) <> '')
)sql";

// Sets the tenant alone, leaving company and project as they were. If no tenant has this slug the
// subselect gives NULL, so the row still counts in kUnscopedExemptions.
constexpr std::string_view kExemptionLocalTenant = R"sql(
UPDATE execution_legacy_exemptions
SET tenant_id = (SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1)
WHERE domain_kind = 'chat' AND (tenant_id IS NULL OR trim(tenant_id) = '')
)sql";

// Uses the same condition as the WHERE of kExemptionLocalTenant, so it tells before that update
// whether it is needed and afterwards whether it worked.
constexpr std::string_view kUnscopedExemptions =
    "SELECT COUNT(1) FROM execution_legacy_exemptions WHERE domain_kind = 'chat' AND "
    "(tenant_id IS NULL OR trim(tenant_id) = '')";

// Every new chat run is linked, and a link once set stays.
constexpr std::string_view kLinkRequired = R"sql(
CREATE TRIGGER IF NOT EXISTS execution_link_guard_chat_runs_required
BEFORE INSERT ON chat_runs
WHEN NEW.execution_run_id IS NULL
BEGIN SELECT RAISE(ABORT, 'chat execution link is required'); END;
CREATE TRIGGER IF NOT EXISTS execution_link_guard_chat_runs_clear
BEFORE UPDATE OF execution_run_id ON chat_runs
WHEN OLD.execution_run_id IS NOT NULL AND NEW.execution_run_id IS NULL
BEGIN SELECT RAISE(ABORT, 'chat execution link cannot be cleared'); END;
)sql";

// The chat exemptions get their scope (the thread's project, else the local tenant), and the
// link becomes mandatory.
Status chat_ledger_invariants(Connection& c) {
  // Must come first: the statements below name tenant_id, company_id and project_id, and SQLite
  // refuses to prepare a statement with an unknown column.
  NUVRA_TRY(execution_ledger::add_legacy_exemption_scope_columns(c));
  NUVRA_TRY(c.exec(kExemptionScope));
  // What remains are exemptions whose chat run, thread or project is gone, or whose project has no
  // tenant.
  NUVRA_TRY_LET(std::int64_t missing, count_of(c, kUnscopedExemptions));
  if (missing > 0) {
    NUVRA_TRY(execution_ledger::ensure_local_legacy_tenant(c));
    NUVRA_TRY(c.exec(kExemptionLocalTenant));
    // Counted again because an UPDATE that writes NULL still succeeds. Failing here ends the step
    // before the link becomes mandatory.
    NUVRA_TRY_ASSIGN(missing, count_of(c, kUnscopedExemptions));
    if (missing > 0) return fail("chat legacy exemptions are missing a tenant");
  }
  // From here on the ledger run has to be inserted before its chat run: the insert needs a link,
  // and the guard from complete_chat_legacy_runs needs that link to name an existing run with this
  // owner. Exempted chat runs keep their NULL link and can still be updated; setting a valid link
  // on them later is allowed, taking it away again is not.
  return c.exec(kLinkRequired);
}

// Picks out the ledger runs back-filled by kExecutionDomainLinks through the source it wrote into
// their policy JSON, so the two texts must stay the same. Runs from kLegacyCompletion carry
// 'migration_0080' and do not match. The column names have no table prefix, so the text fits
// queries over execution_runs alone; the joined query below spells the condition out with its
// alias.
constexpr std::string_view kLegacyOrigin =
    "kind = 'chat' AND owner_kind = 'chat_run' AND "
    "json_extract(execution_policy_json, '$.source') = 'migration_0072'";

// Whether the chat state {0} and the ledger state {1} agree.
constexpr std::string_view kStatesAgree =
    "(({0} IN ('queued', 'pending') AND {1} IN ('created', 'queued')) OR "
    "({0} IN ('running', 'in_progress') AND {1} IN ('claimed', 'running', 'waiting_approval', "
    "'waiting_retry', 'paused', 'reconcile_required')) OR ({0} = 'complete' AND {1} = "
    "'completed') OR ({0} = 'blocked' AND {1} = 'blocked') OR ({0} = 'error' AND {1} IN "
    "('failed', 'expired')) OR ({0} = 'cancelled' AND {1} = 'cancelled'))";

// Runs back-filled while their chat run was in progress take their scope from the chat run's
// thread again; one whose state no longer agrees with its chat run waits for an explicit
// decision, and so does the chat run.
Status chat_legacy_link_reconciliation(Connection& c) {
  // The steps below depend on each other: scope first, then the ledger runs, then their chat runs,
  // then the leases, and a last check of the tenants.
  NUVRA_TRY_LET(std::int64_t origin, count_of(c, fmt::format("SELECT COUNT(1) FROM "
                                                             "execution_runs WHERE {}",
                                                             kLegacyOrigin)));
  // A database without such back-filled runs is done here, and no local tenant is created for it.
  if (origin == 0) return ok();
  NUVRA_TRY_LET(std::int64_t untenanted,
                count_of(c, fmt::format("SELECT COUNT(1) FROM execution_runs WHERE {} AND "
                                        "(tenant_id IS NULL OR trim(tenant_id) = '')",
                                        kLegacyOrigin)));
  // The update below falls back on this tenant by its slug, so it has to exist by then.
  if (untenanted > 0) NUVRA_TRY(execution_ledger::ensure_local_legacy_tenant(c));
  // The tenant is the project's, else the one the run has, else the local one. Company, project
  // and role have no such fallback and are overwritten: if the thread has moved from project A to
  // B the run follows it to B, and if the thread is gone all three become NULL.
  NUVRA_TRY(c.exec(fmt::format(
      "UPDATE execution_runs SET "
      "tenant_id = COALESCE((SELECT p.tenant_id FROM chat_runs r JOIN chat_threads t ON "
      "t.thread_id = r.thread_id JOIN projects p ON p.id = t.project_id WHERE r.run_id = "
      "execution_runs.owner_id), tenant_id, (SELECT id FROM tenants WHERE slug = "
      "'local-default' LIMIT 1)), "
      "company_id = (SELECT p.company_id FROM chat_runs r JOIN chat_threads t ON t.thread_id = "
      "r.thread_id JOIN projects p ON p.id = t.project_id WHERE r.run_id = "
      "execution_runs.owner_id), "
      "project_id = (SELECT t.project_id FROM chat_runs r JOIN chat_threads t ON t.thread_id = "
      "r.thread_id WHERE r.run_id = execution_runs.owner_id), "
      "role_id = (SELECT t.role_id FROM chat_runs r JOIN chat_threads t ON t.thread_id = "
      "r.thread_id WHERE r.run_id = execution_runs.owner_id) "
      "WHERE {}",
      kLegacyOrigin)));
  // The inner format puts the two column expressions into kStatesAgree, and the result goes in as
  // an argument, so its text is not parsed for braces again. Chat 'pending' with ledger 'queued'
  // agrees and is left out; chat 'complete' with ledger 'running' is listed. A chat state that
  // appears in no pair, such as 'failed', is listed whatever the ledger says. Case and outer
  // blanks of the chat state do not count.
  const std::string disagreeing = fmt::format(
      "SELECT e.id FROM execution_runs e JOIN chat_runs r ON r.execution_run_id = e.id "
      "WHERE e.kind = 'chat' AND e.owner_kind = 'chat_run' AND "
      "json_extract(e.execution_policy_json, '$.source') = 'migration_0072' AND NOT {}",
      fmt::format(fmt::runtime(kStatesAgree), "lower(trim(r.state))", "e.state"));
  // The ledger runs first, while their chat runs still show the state that was observed; the
  // note of it then names the chat runs to change.
  NUVRA_TRY(c.exec(fmt::format(
      "UPDATE execution_runs SET state = 'reconcile_required', terminal_verdict = NULL, "
      "finished_at = NULL, error_code = 'legacy_state_reconcile_required', error_summary = "
      "'Legacy Chat state requires explicit reconciliation', context_json = json_set(CASE WHEN "
      "json_valid(context_json) THEN context_json ELSE '{{}}' END, '$.legacyObservedState', "
      "(SELECT r.state FROM chat_runs r WHERE r.execution_run_id = execution_runs.id)), "
      "updated_at = '2026-08-30T00:00:00Z' WHERE id IN ({})",
      disagreeing)));
  // Finds its rows by the note, so a ledger run that reached 'reconcile_required' without one does
  // not change its chat run. 'in_progress' and 'reconcile_required' count as agreeing in
  // kStatesAgree, so the pair is not picked up again by the query above. The state the chat run
  // had, say 'complete', now lives on only in legacyObservedState.
  NUVRA_TRY(c.exec(fmt::format(
      "UPDATE chat_runs SET state = 'in_progress', finished_at = NULL, error_code = "
      "'legacy_state_reconcile_required', error_message = 'Legacy Chat state requires explicit "
      "reconciliation' WHERE execution_run_id IN (SELECT id FROM execution_runs WHERE {} AND "
      "state = 'reconcile_required' AND error_code = 'legacy_state_reconcile_required' AND "
      "json_type(context_json, '$.legacyObservedState') IS NOT NULL)",
      kLegacyOrigin)));
  // A run that waits for a decision must not stay leased. The note is not asked for here, so this
  // covers all back-filled runs in that state, including those that were in it before this step.
  NUVRA_TRY(c.exec(fmt::format(
      "DELETE FROM execution_leases WHERE run_id IN (SELECT id FROM execution_runs WHERE {} AND "
      "state = 'reconcile_required')",
      kLegacyOrigin)));
  // The same count as before the update. It can still be above 0, since the slug lookup may yield
  // NULL and COALESCE passes over NULL but keeps blank text.
  NUVRA_TRY_ASSIGN(untenanted,
                   count_of(c, fmt::format("SELECT COUNT(1) FROM execution_runs WHERE {} AND "
                                           "(tenant_id IS NULL OR trim(tenant_id) = '')",
                                           kLegacyOrigin)));
  if (untenanted > 0) return fail("chat legacy execution runs are missing a tenant");
  return ok();
}

// A step carries either SQL text or, with the text left empty, a function. The numbers have to
// keep the dependencies: 500 refers to the table of 490, 730 to 821 need the column added by 720,
// and 814 works on the exemptions table that 800 makes sure of. Step 720 also reads execution_runs
// and projects, which no step in this list creates, so those must exist before it.
constexpr std::array kChatMigrations = {
    storage::Migration{250, "0025_chat_message_store_v1", kMessageStore},
    storage::Migration{420, "0042_chat_run_events_v1", kRunEvents},
    storage::Migration{480, "0048_chat_v2_stream_events_v1", kStreamEvents},
    storage::Migration{490, "0049_chat_v2_session_ledgers_v1", kSessionLedgers},
    storage::Migration{500, "0050_chat_v2_ledger_memory_stage1_v1", kLedgerMemoryStage1},
    storage::Migration{520, "0052_chat_v2_context_engineering_v1", kContextEngineering},
    storage::Migration{620, "0062_chat_v2_loop_ledger_entries_v1", kLoopLedger},
    storage::Migration{720, "0072_execution_domain_links_v1", kExecutionDomainLinks},
    storage::Migration{
        730, "0073_chat_execution_projection_repair_v1", {}, repair_chat_execution_projection},
    storage::Migration{
        800, "0080_execution_ledger_legacy_completion_v1", {}, complete_chat_legacy_runs},
    storage::Migration{
        814, "0081_execution_ledger_invariants_v1_chat_runs", {}, chat_ledger_invariants},
    storage::Migration{821,
                       "0082_execution_ledger_legacy_link_reconciliation_v1_chat_runs",
                       {},
                       chat_legacy_link_reconciliation},
};

}  // namespace

// Hands the list over without touching a connection itself. The array is a constant with static
// lifetime, so its names and SQL texts stay valid for as long as the program runs.
Status register_chat_migrations() { return storage::register_app_migrations(kChatMigrations); }

}  // namespace nuvra::domain::chat_store
