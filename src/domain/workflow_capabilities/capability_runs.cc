// Capability run rows, events and their execution-ledger link.
#include "domain/workflow_capabilities/capability_runs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/domain_projection.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_schema.h"
#include "domain/execution_ledger/owner_lifecycle.h"
#include "domain/execution_ledger/run_receipts.h"
#include "storage/migrations.h"
#include "storage/neighbour_lookups.h"
#include "storage/read_snapshot.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/neighbour_texts.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

// A run's row and its ledger run are read in one snapshot: a transition commits both together,
// and read apart a run could be taken from before it beside its ledger run from after it.
constexpr std::string_view kRunSnapshotFailed = "读取能力运行记录失败: ";

namespace json = boost::json;
namespace ledger = execution_ledger;
using ledger::ExecutionRunState;

// Ledger runs are found by this owner kind together with the capability run's id. The SQL in this
// file spells the same word as a literal, in the back-fills, the link triggers and the listing
// joins, so the constant cannot change alone.
constexpr std::string_view kOwnerKind = "capability_run";

// The status CHECK lists the same five words that parse_capability_run_status accepts, so a new
// status needs both. Events are deleted with their run, and the unique index on (run_id, sequence)
// refuses a second event with the same number. The execution_run_id column is not part of this
// step; kExecutionLink adds it.
constexpr std::string_view kCapabilityRunsV1 = R"sql(
CREATE TABLE IF NOT EXISTS capability_runs (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  capability_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued','running','succeeded','failed','cancelled')),
  target_id TEXT,
  provider_id TEXT,
  binding_id TEXT,
  execution_target_id TEXT,
  route_id TEXT,
  role_id TEXT,
  project_id TEXT,
  source_kind TEXT,
  source_id TEXT,
  resource_refs_json TEXT NOT NULL DEFAULT '[]',
  input_json TEXT NOT NULL DEFAULT '{}',
  output_json TEXT NOT NULL DEFAULT '{}',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  provenance_json TEXT NOT NULL DEFAULT '{}',
  error_message TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_capability_runs_capability_created
  ON capability_runs(capability_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_capability_runs_status_updated
  ON capability_runs(status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_capability_runs_scope
  ON capability_runs(role_id, project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_capability_runs_source
  ON capability_runs(source_kind, source_id, created_at DESC);
CREATE TABLE IF NOT EXISTS capability_run_events (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES capability_runs(id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  status TEXT,
  message TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  artifact_id TEXT,
  occurred_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_capability_run_events_run_sequence
  ON capability_run_events(run_id, sequence);
CREATE INDEX IF NOT EXISTS idx_capability_run_events_run_occurred
  ON capability_run_events(run_id, occurred_at ASC);
)sql";

// The capability half of the domain-link step whose chat half the chat store registers. Runs
// still queued or running when the ledger came get a ledger run in the same state, in their
// project's scope.
constexpr std::string_view kExecutionLink = R"sql(
ALTER TABLE capability_runs ADD COLUMN execution_run_id TEXT;
INSERT OR IGNORE INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, tenant_id,
  company_id, project_id, role_id, state, execution_policy_json, context_json, created_at,
  updated_at, started_at)
SELECT 'capability-execution-legacy-' || r.id, 'capability', 'capability_run', r.id,
  'capability-execution-legacy-' || r.id, p.tenant_id, p.company_id, r.project_id, r.role_id,
  r.status, '{"authority":"domain_projection","source":"migration_0072"}',
  '{"backfill":"nonterminal_capability_run"}', r.created_at, r.updated_at, r.started_at
FROM capability_runs r
LEFT JOIN projects p ON p.id = r.project_id
WHERE r.execution_run_id IS NULL AND r.status IN ('queued', 'running');
UPDATE capability_runs SET execution_run_id = (
  SELECT e.id FROM execution_runs e WHERE e.kind = 'capability'
    AND e.owner_kind = 'capability_run' AND e.owner_id = capability_runs.id)
WHERE execution_run_id IS NULL AND status IN ('queued', 'running');
CREATE UNIQUE INDEX IF NOT EXISTS idx_capability_runs_execution_run_id
  ON capability_runs(execution_run_id) WHERE execution_run_id IS NOT NULL;
)sql";

// Every capability run still without a ledger run, ended ones included, gets one in the state
// its status names; a run of any other status is listed as an exemption.
constexpr std::string_view kLegacyCompletion = R"sql(
CREATE TABLE IF NOT EXISTS execution_legacy_exemptions (
  domain_kind TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  observed_state TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (domain_kind, owner_id)
);
INSERT OR IGNORE INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, tenant_id,
  company_id, project_id, role_id, state, terminal_verdict, execution_policy_json, context_json,
  created_at, updated_at, started_at, finished_at)
SELECT 'capability-execution-legacy-complete-' || r.id, 'capability', 'capability_run', r.id,
  'capability-execution-legacy-complete-' || r.id, p.tenant_id, p.company_id, r.project_id,
  r.role_id, r.ledger_state,
  CASE WHEN r.ledger_state IN ('queued', 'running') THEN NULL ELSE r.ledger_state END,
  '{"authority":"domain_projection","source":"migration_0080"}',
  json_object('backfill', 'capability_run'), r.created_at, r.updated_at,
  CASE WHEN r.ledger_state = 'queued' THEN NULL ELSE r.started_at END,
  CASE WHEN r.ledger_state IN ('queued', 'running') THEN NULL ELSE r.finished_at END
FROM (
  SELECT id, project_id, role_id, created_at, updated_at, started_at, finished_at,
    CASE status WHEN 'succeeded' THEN 'completed' ELSE status END AS ledger_state
  FROM capability_runs
  WHERE execution_run_id IS NULL
    AND status IN ('queued', 'running', 'succeeded', 'failed', 'cancelled')
) r
LEFT JOIN projects p ON p.id = r.project_id;
UPDATE capability_runs SET execution_run_id = (
  SELECT e.id FROM execution_runs e WHERE e.kind = 'capability'
    AND e.owner_kind = 'capability_run' AND e.owner_id = capability_runs.id)
WHERE execution_run_id IS NULL;
)sql";

// Runs after kLegacyCompletion, so a run whose link is still NULL is one that got no ledger run
// there. The primary key with OR IGNORE keeps an exemption that is already listed.
constexpr std::string_view kExemptions = R"sql(
INSERT OR IGNORE INTO execution_legacy_exemptions (domain_kind, owner_id, observed_state, reason,
  created_at)
SELECT 'capability', id, status, 'unmapped_legacy_state', created_at
FROM capability_runs WHERE execution_run_id IS NULL
)sql";

// Where the exemptions already carry their scope (and a trigger requires their tenant), a new
// one takes it from its project, else the local tenant.
constexpr std::string_view kScopedExemptions = R"sql(
INSERT OR IGNORE INTO execution_legacy_exemptions (domain_kind, owner_id, observed_state, reason,
  created_at, tenant_id, company_id, project_id)
SELECT 'capability', r.id, r.status, 'unmapped_legacy_state', r.created_at,
  COALESCE(NULLIF(trim(p.tenant_id), ''),
    (SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1)),
  p.company_id, r.project_id
FROM capability_runs r
LEFT JOIN projects p ON p.id = r.project_id
WHERE r.execution_run_id IS NULL
)sql";

// A run's link names the capability execution run it owns, or the write is refused.
constexpr std::string_view kLinkGuards = R"sql(
CREATE TRIGGER IF NOT EXISTS execution_link_guard_capability_runs_insert
BEFORE INSERT ON capability_runs
WHEN NEW.execution_run_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM execution_runs WHERE id = NEW.execution_run_id AND kind = 'capability'
    AND owner_kind = 'capability_run' AND owner_id = NEW.id)
BEGIN SELECT RAISE(ABORT, 'invalid capability execution link'); END;
CREATE TRIGGER IF NOT EXISTS execution_link_guard_capability_runs_update
BEFORE UPDATE OF execution_run_id ON capability_runs
WHEN NEW.execution_run_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM execution_runs WHERE id = NEW.execution_run_id AND kind = 'capability'
    AND owner_kind = 'capability_run' AND owner_id = NEW.id)
BEGIN SELECT RAISE(ABORT, 'invalid capability execution link'); END;
)sql";

// Meant for COUNT queries, which yield one row even when nothing matches; only the first column of
// that row is read.
Result<std::int64_t> count_of(storage::Connection& c, std::string_view sql) {
  NUVRA_TRY_LET(storage::Statement s, c.prepare(sql));
  NUVRA_TRY(storage::step_to_row(s));
  return s.column_int64(0);
}

// The LEFT JOIN makes p.tenant_id NULL for a run without a project or with an unknown one, so
// those count along with projects whose tenant is blank.
constexpr std::string_view kUnlinkedWithoutTenant =
    "SELECT COUNT(1) FROM capability_runs r LEFT JOIN projects p ON p.id = r.project_id WHERE "
    "r.execution_run_id IS NULL AND (p.tenant_id IS NULL OR trim(p.tenant_id) = '')";

// First links each run that can be mapped, then lists what is left as exemptions, then installs
// the link triggers. The exemptions are chosen by a NULL link, so they must not be written before
// the back-fill has set the links.
Status complete_capability_legacy_runs(storage::Connection& c) {
  NUVRA_TRY(c.exec(kLegacyCompletion));
  // The step above creates the table if it is absent, so the column check has a table to look at.
  // A table created there has no tenant_id column and takes the unscoped insert.
  NUVRA_TRY_LET(bool scoped, storage::has_column(c, "execution_legacy_exemptions", "tenant_id"));
  if (scoped) {
    NUVRA_TRY_LET(std::int64_t unscoped, count_of(c, kUnlinkedWithoutTenant));
    // kScopedExemptions falls back to the tenant with slug 'local-default', and that subquery
    // gives NULL if there is no such row. The tenant is therefore ensured before the insert, and
    // only when some run needs it.
    if (unscoped > 0) NUVRA_TRY(ledger::ensure_local_legacy_tenant(c));
    NUVRA_TRY(c.exec(kScopedExemptions));
  } else {
    NUVRA_TRY(c.exec(kExemptions));
  }
  return c.exec(kLinkGuards);
}

// An exemption takes the scope of its run's project; one whose project names no tenant falls
// back to the local tenant.
constexpr std::string_view kExemptionScope = R"sql(
UPDATE execution_legacy_exemptions SET
  tenant_id = (SELECT p.tenant_id FROM capability_runs r JOIN projects p ON p.id = r.project_id
    WHERE r.id = execution_legacy_exemptions.owner_id),
  company_id = (SELECT p.company_id FROM capability_runs r JOIN projects p
    ON p.id = r.project_id WHERE r.id = execution_legacy_exemptions.owner_id),
  project_id = (SELECT r.project_id FROM capability_runs r
    WHERE r.id = execution_legacy_exemptions.owner_id)
WHERE domain_kind = 'capability' AND (tenant_id IS NULL OR trim(tenant_id) = '')
  AND EXISTS (SELECT 1 FROM capability_runs r JOIN projects p ON p.id = r.project_id
    WHERE r.id = execution_legacy_exemptions.owner_id AND trim(p.tenant_id) <> '')
)sql";

// Runs after kExemptionScope, so it reaches only exemptions that got no tenant from a project.
constexpr std::string_view kExemptionLocalTenant = R"sql(
UPDATE execution_legacy_exemptions
SET tenant_id = (SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1)
WHERE domain_kind = 'capability' AND (tenant_id IS NULL OR trim(tenant_id) = '')
)sql";

// Counted before and after the fallback: the first count decides whether the local tenant is
// needed, the second whether any exemption is still without one.
constexpr std::string_view kUnscopedExemptions =
    "SELECT COUNT(1) FROM execution_legacy_exemptions WHERE domain_kind = 'capability' AND "
    "(tenant_id IS NULL OR trim(tenant_id) = '')";

// Every new run is linked, and a link once set stays.
constexpr std::string_view kLinkRequired = R"sql(
CREATE TRIGGER IF NOT EXISTS execution_link_guard_capability_runs_required
BEFORE INSERT ON capability_runs
WHEN NEW.execution_run_id IS NULL
BEGIN SELECT RAISE(ABORT, 'capability execution link is required'); END;
CREATE TRIGGER IF NOT EXISTS execution_link_guard_capability_runs_clear
BEFORE UPDATE OF execution_run_id ON capability_runs
WHEN OLD.execution_run_id IS NOT NULL AND NEW.execution_run_id IS NULL
BEGIN SELECT RAISE(ABORT, 'capability execution link cannot be cleared'); END;
)sql";

// The capability exemptions get their scope, and the link becomes mandatory.
Status capability_ledger_invariants(storage::Connection& c) {
  // kExemptionScope writes tenant_id, company_id and project_id, so the columns have to exist
  // first.
  NUVRA_TRY(ledger::add_legacy_exemption_scope_columns(c));
  NUVRA_TRY(c.exec(kExemptionScope));
  NUVRA_TRY_LET(std::int64_t missing, count_of(c, kUnscopedExemptions));
  // For example, of three unscoped exemptions two have a project with a tenant: the count is 1,
  // the local tenant fills that one, and the second count is 0. Anything above 0 then fails the
  // migration.
  if (missing > 0) {
    NUVRA_TRY(ledger::ensure_local_legacy_tenant(c));
    NUVRA_TRY(c.exec(kExemptionLocalTenant));
    NUVRA_TRY_ASSIGN(missing, count_of(c, kUnscopedExemptions));
    if (missing > 0) return fail("capability legacy exemptions are missing a tenant");
  }
  // These triggers act on later inserts and on updates that clear a link. Exempted rows that
  // already have a NULL link stay stored as they are.
  return c.exec(kLinkRequired);
}

// Selects ledger runs by the source that kExecutionLink wrote into their policy JSON. Runs made by
// kLegacyCompletion carry 'migration_0080' there and are not matched.
constexpr std::string_view kLegacyOrigin =
    "kind = 'capability' AND owner_kind = 'capability_run' AND "
    "json_extract(execution_policy_json, '$.source') = 'migration_0072'";

// Runs back-filled while their capability run was in progress take their scope from that run
// again: tenant and company from its project (else the tenant they have, else the local one),
// project and role from the run.
Status capability_legacy_link_reconciliation(storage::Connection& c) {
  // The same text is run before and after the update, so both counts apply one definition of a
  // missing tenant: NULL or blank.
  const std::string untenanted_sql = fmt::format(
      "SELECT COUNT(1) FROM execution_runs WHERE {} AND (tenant_id IS NULL OR trim(tenant_id) = "
      "'')",
      kLegacyOrigin);
  NUVRA_TRY_LET(std::int64_t untenanted, count_of(c, untenanted_sql));
  // The update's last fallback looks up the 'local-default' tenant, which must exist by then.
  if (untenanted > 0) NUVRA_TRY(ledger::ensure_local_legacy_tenant(c));
  // Every run of that origin is rewritten, not just those without a tenant. Company, project and
  // role are taken as they stand in the capability run and its project, so they become NULL where
  // those hold none. COALESCE passes over NULL only: a blank project tenant would be stored, and
  // the recount below then fails the step.
  NUVRA_TRY(c.exec(fmt::format(
      "UPDATE execution_runs SET "
      "tenant_id = COALESCE((SELECT p.tenant_id FROM capability_runs r JOIN projects p ON p.id = "
      "r.project_id WHERE r.id = execution_runs.owner_id), tenant_id, (SELECT id FROM tenants "
      "WHERE slug = 'local-default' LIMIT 1)), "
      "company_id = (SELECT p.company_id FROM capability_runs r JOIN projects p ON p.id = "
      "r.project_id WHERE r.id = execution_runs.owner_id), "
      "project_id = (SELECT r.project_id FROM capability_runs r WHERE r.id = "
      "execution_runs.owner_id), "
      "role_id = (SELECT r.role_id FROM capability_runs r WHERE r.id = execution_runs.owner_id) "
      "WHERE {}",
      kLegacyOrigin)));
  NUVRA_TRY_ASSIGN(untenanted, count_of(c, untenanted_sql));
  if (untenanted > 0) return fail("capability legacy execution runs are missing a tenant");
  return ok();
}

// Each step builds on the ones before it: the tables, the link column with its first back-fill,
// the remaining back-fill with the exemptions table, the mandatory link, and last the scope of the
// first back-fill. The steps with empty SQL use a function, because what they run depends on
// counts or on a column being present.
constexpr std::array kMigrations = {
    storage::Migration{300, "0030_capability_runs_v1", kCapabilityRunsV1},
    storage::Migration{721, "0072_execution_domain_links_v1_capability_runs", kExecutionLink},
    storage::Migration{801,
                       "0080_execution_ledger_legacy_completion_v1_capability_runs",
                       {},
                       complete_capability_legacy_runs},
    storage::Migration{811,
                       "0081_execution_ledger_invariants_v1_capability_runs",
                       {},
                       capability_ledger_invariants},
    storage::Migration{823,
                       "0082_execution_ledger_legacy_link_reconciliation_v1_capability_runs",
                       {},
                       capability_legacy_link_reconciliation},
};

// resource_refs_json is read by hand, as a list of texts; the other JSON columns hold free
// values.
const storage::RowTable<CapabilityRunRecord> kRunRows(
    "capability_runs",
    {
        storage::column<&CapabilityRunRecord::schema_version>("schema_version"),
        storage::column<&CapabilityRunRecord::id>("id"),
        storage::column<&CapabilityRunRecord::execution_run_id>("execution_run_id"),
        storage::column<&CapabilityRunRecord::capability_id>("capability_id"),
        storage::column<&CapabilityRunRecord::status>("status"),
        storage::column<&CapabilityRunRecord::target_id>("target_id"),
        storage::column<&CapabilityRunRecord::provider_id>("provider_id"),
        storage::column<&CapabilityRunRecord::binding_id>("binding_id"),
        storage::column<&CapabilityRunRecord::execution_target_id>("execution_target_id"),
        storage::column<&CapabilityRunRecord::route_id>("route_id"),
        storage::column<&CapabilityRunRecord::role_id>("role_id"),
        storage::column<&CapabilityRunRecord::project_id>("project_id"),
        storage::column<&CapabilityRunRecord::source_kind>("source_kind"),
        storage::column<&CapabilityRunRecord::source_id>("source_id"),
        storage::column<&CapabilityRunRecord::input>("input_json"),
        storage::column<&CapabilityRunRecord::output>("output_json"),
        storage::column<&CapabilityRunRecord::metadata>("metadata_json"),
        storage::column<&CapabilityRunRecord::provenance>("provenance_json"),
        storage::column<&CapabilityRunRecord::error_message>("error_message"),
        storage::column<&CapabilityRunRecord::created_at>("created_at"),
        storage::column<&CapabilityRunRecord::updated_at>("updated_at"),
        storage::column<&CapabilityRunRecord::started_at>("started_at"),
        storage::column<&CapabilityRunRecord::finished_at>("finished_at"),
    });

// This one list gives the insert text, the binding and the select list for events, so a column
// added to the table belongs here to be both written and read.
const storage::RowTable<CapabilityRunEvent> kEventRows(
    "capability_run_events", {
                                 storage::column<&CapabilityRunEvent::id>("id"),
                                 storage::column<&CapabilityRunEvent::run_id>("run_id"),
                                 storage::column<&CapabilityRunEvent::sequence>("sequence"),
                                 storage::column<&CapabilityRunEvent::event_type>("event_type"),
                                 storage::column<&CapabilityRunEvent::status>("status"),
                                 storage::column<&CapabilityRunEvent::message>("message"),
                                 storage::column<&CapabilityRunEvent::payload>("payload_json"),
                                 storage::column<&CapabilityRunEvent::artifact_id>("artifact_id"),
                                 storage::column<&CapabilityRunEvent::occurred_at>("occurred_at"),
                             });

// The ledger's word differs for success: 'succeeded' maps to completed. Any unknown text falls
// through to queued, so callers pass the status through parse_capability_run_status first.
ExecutionRunState execution_state_of(std::string_view status) {
  if (status == "running") return ExecutionRunState::kRunning;
  if (status == "succeeded") return ExecutionRunState::kCompleted;
  if (status == "failed") return ExecutionRunState::kFailed;
  if (status == "cancelled") return ExecutionRunState::kCancelled;
  return ExecutionRunState::kQueued;
}

// Returns the trimmed text as an owned copy. The label is the Chinese field name that opens the
// error message, so a blank run id is reported as "运行 ID不能为空".
Result<std::string> required(std::string_view label, std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return fail("{}不能为空", label);
  return std::string(t);
}

// The columns map_capability_run_row expects, in its order: the table's, then resource_refs_json.
std::string run_columns(std::string_view alias = {}) {
  // With alias "r" the text ends in "r.resource_refs_json"; without one it ends in plain
  // "resource_refs_json", with no stray dot.
  return fmt::format("{}, {}{}resource_refs_json", kRunRows.select_list(alias), alias,
                     alias.empty() ? "" : ".");
}

// A row selected with run_columns(): by position, as a lookup of each column by name cost
// more than the rest of the read.
Result<CapabilityRunRecord> map_capability_run_row(const storage::Statement& st) {
  CapabilityRunRecord run;
  NUVRA_TRY(kRunRows.read_into(st, run));
  // Columns count from 0 and the table has 23, at positions 0 to 22, so size() is the position of
  // the list column that run_columns() puts last.
  auto refs = storage::parse_string_list_column(st.column_text(kRunRows.size()));
  if (!refs) return fail("resource_refs_json: {}", refs.error());
  run.resource_refs = std::move(*refs);
  return run;
}

// Returns the row as stored, without checking its ledger link, and an empty optional when the id
// is unknown. A caller that hands the run out must pass it through link_capability_run_execution,
// and should hold a transaction or snapshot across both reads.
Result<std::optional<CapabilityRunRecord>> select_run(storage::Connection& c, std::string_view id) {
  NUVRA_TRY_LET(auto st, c.prepare(fmt::format("SELECT {} FROM capability_runs WHERE id = ?1",
                                               run_columns())));
  NUVRA_TRY(st.bind_text(1, id));
  NUVRA_TRY_LET(auto step, st.step());
  if (step != storage::StepResult::kRow) return std::optional<CapabilityRunRecord>();
  NUVRA_TRY_LET(auto run, map_capability_run_row(st));
  return std::optional<CapabilityRunRecord>(std::move(run));
}

// The views borrow the caller's strings, which need to live until append_event returns. A payload
// left out is JSON null and is stored as an empty object.
struct NewEvent {
  std::string_view run_id;
  std::string_view event_type;
  std::optional<std::string_view> status;
  std::optional<std::string> message;
  std::optional<std::string> artifact_id;
  json::value payload;
};

// Call it inside a write transaction. The next sequence is read first and used afterwards, and two
// writers reading the same maximum would collide on the unique (run_id, sequence) index.
Status append_event(storage::Connection& c, const NewEvent& e) {
  NUVRA_TRY_LET(std::string run_id, required("运行 ID", e.run_id));
  NUVRA_TRY_LET(std::string type, required("事件类型", e.event_type));
  std::int64_t sequence = 1;
  {
    // MAX over no rows is NULL, so the first event gets 0 + 1 = 1; with a highest sequence of 3
    // the next is 4.
    auto st = c.prepare(
        "SELECT COALESCE(MAX(sequence), 0) + 1 FROM capability_run_events WHERE run_id = ?1");
    if (!st) return fail(st.error().with_prefix("计算能力运行事件序号失败: "));
    NUVRA_TRY(st->bind_text(1, run_id));
    if (auto s = st->step(); !s) return fail(s.error().with_prefix("计算能力运行事件序号失败: "));
    sequence = st->column_int64(0);
  }
  // occurred_at is taken here and can be slightly later than the instant stored on the run. The
  // sequence, not this time, decides the order in which events are listed.
  CapabilityRunEvent row{.id = "cap-run-event-" + new_uuid_v4(),
                         .run_id = run_id,
                         .sequence = sequence,
                         .event_type = type,
                         .status = e.status ? std::optional<std::string>(*e.status) : std::nullopt,
                         .message = e.message,
                         .payload = e.payload.is_null() ? json::value(json::object()) : e.payload,
                         .artifact_id = e.artifact_id,
                         .occurred_at = now_rfc3339()};
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(auto st, c.prepare(kEventRows.insert_sql()));
    NUVRA_TRY(kEventRows.bind(st, row));
    return st.run();
  };
  if (auto s = insert(); !s) return fail(s.error().with_prefix("写入能力运行事件失败: "));
  return ok();
}

// Gives the trimmed text, or nothing when it is absent or blank, so optional columns hold NULL and
// not an empty string.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// Writes the JSON array of strings that map_capability_run_row parses back.
std::string refs_text(const std::vector<std::string>& refs) {
  json::array a;
  for (const auto& r : refs) a.emplace_back(r);
  return nuvra::json::write(a);
}

// Merges the top level only, and a null value is stored, not taken as a deletion. Patching
// {"a":1,"b":{"x":1}} with {"b":{"y":2}} gives {"a":1,"b":{"y":2}}.
json::value merge_patch(json::value base, const std::optional<json::value>& patch) {
  if (!patch) return base;
  // A patch that is not an object replaces the whole value, so a present JSON null turns the
  // result into null.
  if (!patch->is_object()) return *patch;
  // A base of another type cannot take keys and is dropped in favour of a new object.
  if (!base.is_object()) base = json::object();
  for (const auto& [k, v] : patch->get_object()) base.get_object()[k] = v;
  return base;
}

// The tenant and company of a run's project; none when the run has no project or the project
// is unknown.
struct ProjectScope {
  // May be absent although the project exists; an unknown project is told apart by the outer
  // optional of read_project_scope.
  std::optional<std::string> tenant_id;
  std::optional<std::string> company_id;
};

Result<std::optional<ProjectScope>> read_project_scope(
    storage::Connection& c, const std::optional<std::string>& project_id) {
  auto read = [&]() -> Result<std::optional<ProjectScope>> {
    // A run without a project binds NULL here. In SQL, id = NULL matches no row, so it ends in the
    // same empty result as an unknown project.
    NUVRA_TRY_LET(auto st, c.prepare("SELECT tenant_id, company_id FROM projects WHERE id = ?1"));
    NUVRA_TRY(storage::bind_optional_text(st, 1, project_id));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<ProjectScope>();
    return std::optional<ProjectScope>(
        ProjectScope{storage::optional_text(st, 0), storage::optional_text(st, 1)});
  };
  auto scope = read();
  if (!scope) return fail(scope.error().with_prefix("读取能力 execution scope 失败: "));
  return scope;
}

// The scope a run's execution run must carry: a run without a project keeps the tenant of the
// execution run it already has (`own_tenant`, set when there is one); any other takes its
// project's tenant, else the local one.
ledger::ExecutionScope expected_execution_scope(
    storage::Connection& c, const CapabilityRunRecord& run,
    const std::optional<ProjectScope>& project,
    const std::optional<std::optional<std::string>>& own_tenant) {
  ledger::ExecutionScope scope;
  // The outer optional tells whether an execution run exists; the inner one is its tenant, which
  // may itself be absent. An absent tenant is then kept as it is and not replaced by the local
  // default.
  if (!run.project_id && own_tenant) {
    scope.tenant_id = *own_tenant;
  } else {
    scope.tenant_id =
        storage::local_default_tenant_fallback(project ? project->tenant_id : std::nullopt, c);
  }
  // The company comes from the project alone and, unlike the tenant, has no fallback.
  if (project) scope.company_id = project->company_id;
  scope.project_id = run.project_id;
  scope.role_id = run.role_id;
  return scope;
}

}  // namespace

// Every listed run is read through its link; one that fails it fails the list.
static Result<std::vector<CapabilityRunRecord>> link_each(storage::Connection& c,
                                                          std::vector<CapabilityRunRecord> runs) {
  for (CapabilityRunRecord& run : runs) {
    // Each record is moved into the check and replaced by its checked copy, which carries the
    // ledger's status and times.
    NUVRA_TRY_ASSIGN(run, link_capability_run_execution(c, std::move(run)));
  }
  return runs;
}

Status register_capability_run_migrations() {
  return storage::register_app_migrations(kMigrations);
}

// Checks a stored run against its ledger run and returns it with the ledger's view of its
// lifecycle. The checks cover the link itself, the scope, the kind and the state. Reads nothing in
// a snapshot of its own, so the caller's transaction or snapshot keeps both rows from the same
// moment.
Result<CapabilityRunRecord> link_capability_run_execution(storage::Connection& c,
                                                          CapabilityRunRecord run) {
  // A missing link always ends in an error. The exemption lookup only decides which one: a listed
  // run is reported with its stored reason, any other as lacking its link.
  if (!run.execution_run_id) {
    auto st = c.prepare(
        "SELECT reason FROM execution_legacy_exemptions WHERE domain_kind = 'capability' AND "
        "owner_id = ?1");
    // The lambda gathers failures from preparing, binding and stepping, so they all get one prefix
    // below. No row gives an empty optional, which means the run is not exempted.
    auto reason = [&]() -> Result<std::optional<std::string>> {
      if (!st) return fail(st.error());
      NUVRA_TRY(st->bind_text(1, run.id));
      NUVRA_TRY_LET(auto step, st->step());
      if (step != storage::StepResult::kRow) return std::optional<std::string>();
      return std::optional<std::string>(st->column_text(0));
    }();
    if (!reason) return fail(reason.error().with_prefix("读取能力 legacy exemption 失败: "));
    if (*reason) return fail("能力运行是 legacy exemption，不能作为当前运行读取: {}", **reason);
    return fail("能力运行缺少 execution ledger link: {}", run.id);
  }
  // A link may name a ledger run that is gone; that is an error, not an unlinked run.
  NUVRA_TRY_LET(auto execution, ledger::load_execution_run_head(c, *run.execution_run_id));
  if (!execution) return fail("能力 execution ledger run 不存在: {}", *run.execution_run_id);
  NUVRA_TRY_LET(auto project, read_project_scope(c, run.project_id));
  // The ledger run's own tenant is passed in, so a run without a project is expected to keep it
  // and a changed local default does not break the link. This has to come before execution is
  // moved from below.
  const ledger::ExecutionScope expected = expected_execution_scope(
      c, run, project, std::optional<std::optional<std::string>>(execution->tenant_id));
  // The expected state is derived from the row's status, to be compared with what the ledger
  // holds.
  NUVRA_TRY_LET(ExecutionRunState expected_state,
                ledger::classify_execution_owner("capability", trim(run.status)));
  NUVRA_TRY_LET(
      ledger::ExecutionRunRecord linked,
      ledger::check_parent_execution_link(
          c, std::move(*execution), ledger::ExecutionRunKind::kCapability, expected, std::nullopt));
  // Both sides are written in one transaction, so a difference means one was changed without the
  // other. The message names both states.
  if (linked.state != expected_state) {
    return fail("能力 domain/ledger lifecycle 不一致: {} (domain={}, ledger={})", run.id,
                run.status, ledger::execution_run_state_name(linked.state));
  }
  NUVRA_TRY_LET(std::string_view label,
                ledger::execution_state_label(ledger::ExecutionRunKind::kCapability, linked.state));
  // From here the ledger's values replace the row's status and times. Output, metadata, provenance
  // and the error message stay those of the row.
  run.status = std::string(label);
  run.updated_at = linked.updated_at;
  run.started_at = linked.started_at;
  run.finished_at = linked.finished_at;
  return run;
}

// Ignores surrounding blanks but not case: " failed " gives "failed", while "Failed" and an empty
// text are refused.
Result<std::string> parse_capability_run_status(std::string_view text) {
  std::string_view t = trim(text);
  for (std::string_view s : {"queued", "running", "succeeded", "failed", "cancelled"})
    if (t == s) return std::string(t);
  return fail("不支持的能力运行状态: {}", t);
}

// Compares exactly, so the status must already be trimmed.
bool is_finished_capability_run_status(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled";
}

// Stores a run, its ledger run and its first event in one transaction. With an id that already
// exists it works as a retry: the stored run is returned if its fixed fields match the input, and
// refused otherwise. Errors return before the commit.
Result<CapabilityRunRecord> create_capability_run(storage::Connection& c,
                                                  const CreateCapabilityRunInput& input) {
  // An immediate transaction takes the write lock at the start, so no other writer can add the
  // same id between the look-up and the insert.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("启动能力运行记录事务失败: "));
  // One instant for the row and its ledger run: created, started and finished times alike.
  const Timestamp instant = nuvra::now();
  const std::string now = format_rfc3339(instant);
  // Only an absent id is generated; one that is given but blank is an error.
  NUVRA_TRY_LET(std::string id,
                required("运行 ID", input.id ? *input.id : "cap-run-" + new_uuid_v4()));
  NUVRA_TRY_LET(std::string capability_id, required("能力 ID", input.capability_id));
  // An absent status means queued, while a blank one is refused.
  NUVRA_TRY_LET(std::string status, parse_capability_run_status(input.status.value_or("queued")));

  CapabilityRunRecord run;
  run.id = id;
  run.capability_id = capability_id;
  run.status = status;
  // Blank optional fields become absent. A retry goes through the same step, so " p1 " and "p1"
  // compare as equal below.
  auto norm = [](const std::optional<std::string>& v) {
    return trimmed_non_blank_owned(v ? std::optional<std::string_view>(*v) : std::nullopt);
  };
  run.target_id = norm(input.target_id);
  run.provider_id = norm(input.provider_id);
  run.binding_id = norm(input.binding_id);
  run.execution_target_id = norm(input.execution_target_id);
  run.route_id = norm(input.route_id);
  run.role_id = norm(input.role_id);
  run.project_id = norm(input.project_id);
  run.source_kind = norm(input.source_kind);
  run.source_id = norm(input.source_id);
  // Blank references are dropped; order and duplicates are kept, so [" a ", "", "a"] becomes ["a",
  // "a"]. A retry has to give them in the same order to match.
  if (input.resource_refs) {
    for (const auto& r : *input.resource_refs)
      if (auto t = trim(r); !t.empty()) run.resource_refs.emplace_back(t);
  }
  run.input = input.input.value_or(json::object());
  run.output = json::object();
  run.metadata = input.metadata.value_or(json::object());
  run.provenance = input.provenance.value_or(json::object());
  run.created_at = run.updated_at = now;
  if (status == "running") run.started_at = now;
  // A run created in a finished status gets a finish time but no start time in its row. Readers
  // get the ledger run's times in either case.
  if (is_finished_capability_run_status(status)) run.finished_at = now;

  NUVRA_TRY_LET(auto project, read_project_scope(c, run.project_id));
  // Filled only for a run without a project that already owns a ledger run, as on a retry. Its
  // present tenant is then used again, in line with the check made when the run is read.
  std::optional<std::optional<std::string>> own_tenant;
  if (!run.project_id) {
    auto owned = ledger::load_execution_run_by_owner(c, kOwnerKind, id);
    if (!owned) return fail(owned.error());
    if (*owned) own_tenant = (*owned)->tenant_id;
  }
  ledger::DomainExecutionRegistration registration;
  registration.kind = ledger::ExecutionRunKind::kCapability;
  registration.owner_kind = std::string(kOwnerKind);
  registration.owner_id = id;
  registration.scope = expected_execution_scope(c, run, project, own_tenant);
  registration.at = instant;
  // A ledger run starts queued (claimed and running for a run made "running"); a run created
  // in a finished status is claimed and ended below, once it is known to be no retry.
  const ExecutionRunState state = execution_state_of(status);
  registration.desired_state =
      state == ExecutionRunState::kQueued || state == ExecutionRunState::kRunning
          ? state
          : ExecutionRunState::kQueued;
  // The ledger run comes before the capability row, because the insert triggers refuse a row
  // without a link or with one that names no matching ledger run.
  NUVRA_TRY_LET(auto execution, ledger::register_domain_execution(c, registration));
  run.execution_run_id = execution.id;

  // A row with this id makes the call a retry, and nothing below the branch runs for it.
  auto existing = select_run(c, id);
  if (!existing) return fail(existing.error().with_prefix("读取能力运行创建重试失败: "));
  if (*existing) {
    const CapabilityRunRecord& s = **existing;
    // Compares what is fixed at creation, including the ledger link. Status, output, error message
    // and times are left out because transitions change them. Metadata and provenance do take
    // part, so a run whose transition patched them no longer matches its first input.
    const bool same = s.capability_id == run.capability_id && s.target_id == run.target_id &&
                      s.provider_id == run.provider_id && s.binding_id == run.binding_id &&
                      s.execution_target_id == run.execution_target_id &&
                      s.route_id == run.route_id && s.role_id == run.role_id &&
                      s.project_id == run.project_id && s.source_kind == run.source_kind &&
                      s.source_id == run.source_id && s.resource_refs == run.resource_refs &&
                      s.input == run.input && s.metadata == run.metadata &&
                      s.provenance == run.provenance && s.execution_run_id == run.execution_run_id;
    if (!same) return fail("能力运行创建重试的 immutable binding 不一致: {}", id);
    // The caller gets the run in its current state, which may be further on than the status given
    // with the retry.
    NUVRA_TRY_LET(CapabilityRunRecord linked,
                  link_capability_run_execution(c, std::move(**existing)));
    if (auto s2 = tx->commit(); !s2)
      return fail(s2.error().with_prefix("提交能力运行创建重试失败: "));
    return linked;
  }

  // A ledger run is ended in two steps, first claimed, then moved to its final state. The test for
  // queued leaves alone one that has already moved on.
  if (is_finished_capability_run_status(status) && execution.state == ExecutionRunState::kQueued) {
    // The claim and the projection must name the same worker. The id is built from the owner kind
    // and run id, so apply_transition can form it again later without storing it.
    const std::string worker = ledger::domain_projection_worker_id(kOwnerKind, id);
    NUVRA_TRY(ledger::claim_domain_execution(c, kOwnerKind, id, worker, instant));
    NUVRA_TRY(ledger::project_domain_lifecycle_to_execution(
        c, {.owner_kind = std::string(kOwnerKind),
            .owner_id = id,
            .target_state = state,
            .event_type = "capability.lifecycle_projected",
            .worker_instance_id = worker,
            .at = instant}));
  }

  // Inserted after the ledger work so that the link triggers find the run they check for.
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(auto st,
                  c.prepare(fmt::format(
                      "INSERT INTO capability_runs ({}, resource_refs_json) VALUES ({}, ?{})",
                      kRunRows.select_list(),
                      [] {
                        // Builds the numbered placeholders for the table's columns, "?1, ?2, ...,
                        // ?23". The reference list takes the next number, ?24, and the bind below
                        // uses the same arithmetic.
                        std::string p;
                        for (int i = 1; i <= kRunRows.size(); ++i)
                          p += (i > 1 ? ", ?" : "?") + std::to_string(i);
                        return p;
                      }(),
                      kRunRows.size() + 1)));
    NUVRA_TRY(kRunRows.bind(st, run));
    NUVRA_TRY(st.bind_text(kRunRows.size() + 1, refs_text(run.resource_refs)));
    return st.run();
  };
  if (auto s = insert(); !s) return fail(s.error().with_prefix("创建能力运行记录失败: "));
  json::object payload{{"capabilityId", run.capability_id},
                       {"targetId", run.target_id ? json::value(*run.target_id) : nullptr}};
  // The event follows the row because its run_id refers to it.
  NUVRA_TRY(append_event(c, {.run_id = id,
                             .event_type = "run.created",
                             .status = std::string_view(run.status),
                             .payload = std::move(payload)}));
  // Checked before the commit: a run its ledger run cannot stand for is not stored to fail every
  // later read.
  NUVRA_TRY(link_capability_run_execution(c, run));
  if (auto s = tx->commit(); !s) return fail(s.error().with_prefix("提交能力运行记录失败: "));
  // Reads the run again through the checked path, so the result has the same shape as any later
  // read, with the ledger's times.
  NUVRA_TRY_LET(auto back, get_capability_run(c, id));
  if (!back) return fail("能力运行记录写入后无法读取: {}", id);
  return std::move(*back);
}

namespace {

// The transition's writes, inside the caller's transaction; returns the trimmed run id.
Result<std::string> apply_transition(storage::Connection& c,
                                     const CapabilityRunTransitionInput& input) {
  NUVRA_TRY_LET(std::string id, required("运行 ID", input.run_id));
  NUVRA_TRY_LET(std::string status, parse_capability_run_status(input.status));
  // The row and its ledger run move at one instant.
  const Timestamp instant = nuvra::now();
  const std::string now = format_rfc3339(instant);

  // The row is read before anything is written; its old status decides whether a claim is needed
  // and guards the update.
  auto stored = select_run(c, id);
  if (!stored) return fail(stored.error().with_prefix("读取能力运行记录失败: "));
  if (!*stored) return fail("能力运行记录不存在: {}", id);
  const CapabilityRunRecord& old = **stored;
  // Output is replaced as a whole when given and kept when absent, whereas metadata and provenance
  // are patched key by key.
  json::value output = input.output ? *input.output : old.output;
  json::value metadata = merge_patch(old.metadata, input.metadata_patch);
  json::value provenance = merge_patch(old.provenance, input.provenance_patch);
  // A finished run takes no further transition, not even to the status it already has. This stands
  // before the first write, so a refusal leaves both tables unchanged.
  if (is_finished_capability_run_status(old.status))
    return fail("能力运行终态不可重写: {} ({})", id, old.status);

  const ExecutionRunState target = execution_state_of(status);
  // A queued ledger run has no worker yet, so it is claimed before it leaves that state. This also
  // covers a run that goes straight from queued to a finished status.
  if (old.status == "queued" && target != ExecutionRunState::kQueued) {
    NUVRA_TRY(ledger::claim_domain_execution(
        c, kOwnerKind, id, ledger::domain_projection_worker_id(kOwnerKind, id), instant));
  }
  // The ledger moves before the row. If it refuses the change, the row has not been touched.
  NUVRA_TRY(ledger::project_domain_lifecycle_to_execution(
      c, {.owner_kind = std::string(kOwnerKind),
          .owner_id = id,
          .target_state = target,
          .event_type = "capability.lifecycle_projected",
          .worker_instance_id = ledger::domain_projection_worker_id(kOwnerKind, id),
          .at = instant}));

  // The WHERE clause repeats the old status, so the update applies only to the row as it was read.
  // started_at keeps its first value through COALESCE and is set only by 'running', so a run going
  // directly from queued to failed has none in its row. finished_at is set only by the three
  // finished statuses.
  auto update = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(auto st, c.prepare(R"sql(
UPDATE capability_runs SET status = ?3, output_json = ?4, metadata_json = ?5,
  provenance_json = ?6, error_message = ?7, updated_at = ?8,
  started_at = CASE WHEN ?3 = 'running' THEN COALESCE(started_at, ?8) ELSE started_at END,
  finished_at = CASE WHEN ?3 IN ('succeeded','failed','cancelled') THEN ?8 ELSE finished_at END
WHERE id = ?1 AND status = ?2)sql"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, old.status));
    NUVRA_TRY(st.bind_text(3, status));
    NUVRA_TRY(st.bind_text(4, nuvra::json::write(output)));
    NUVRA_TRY(st.bind_text(5, nuvra::json::write(metadata)));
    NUVRA_TRY(st.bind_text(6, nuvra::json::write(provenance)));
    // The error message is overwritten each time: a transition without one, or with a blank one,
    // stores NULL.
    NUVRA_TRY(storage::bind_optional_text(st, 7, non_blank(input.error_message)));
    NUVRA_TRY(st.bind_text(8, now));
    NUVRA_TRY(st.run());
    // The number of changed rows tells whether the WHERE clause matched; the statement itself
    // succeeds either way.
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail(changed.error().with_prefix("更新能力运行状态失败: "));
  if (*changed == 0) return fail("能力运行记录不存在: {}", id);

  // A given type must not be blank; an absent one follows the new status.
  std::optional<std::string> given_type;
  // A blank type is found only after the ledger and the row have been written. An error from this
  // function therefore means the transaction must not be committed.
  if (input.event_type) NUVRA_TRY_ASSIGN(given_type, required("事件类型", *input.event_type));
  const std::string type = capability_run_event_type(given_type, status);
  // The event records the new status, so the history shows each step the run took.
  NUVRA_TRY(append_event(c, {.run_id = id,
                             .event_type = type,
                             .status = std::string_view(status),
                             .message = non_blank(input.event_message),
                             .artifact_id = non_blank(input.event_artifact_id),
                             .payload = input.event_payload.value_or(nullptr)}));
  return id;
}

}  // namespace

// Wraps apply_transition in its own transaction. An error there returns before the commit, so the
// ledger, the row and the event change together or not at all.
Result<CapabilityRunRecord> transition_capability_run(storage::Connection& c,
                                                      const CapabilityRunTransitionInput& input) {
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("启动能力运行状态事务失败: "));
  NUVRA_TRY_LET(std::string id, apply_transition(c, input));
  if (auto s = tx->commit(); !s) return fail(s.error().with_prefix("提交能力运行状态失败: "));
  // Read after the commit through the checked path, so the caller sees the status and times the
  // ledger holds.
  NUVRA_TRY_LET(auto back, get_capability_run(c, id));
  if (!back) return fail("能力运行记录不存在: {}", id);
  return std::move(*back);
}

// The variant for a caller that already holds a write transaction. It neither opens nor commits
// one and does not read the run back; on an error the caller has to give up its transaction, as
// some writes may have been made.
Status finish_capability_run(storage::Connection& c, const CapabilityRunTransitionInput& input) {
  // Trimmed here because the check compares exactly. Queued and running are refused with the same
  // message as an unknown status.
  if (!is_finished_capability_run_status(trim(input.status))) {
    return fail("不支持的能力运行状态: {}", trim(input.status));
  }
  NUVRA_TRY(apply_transition(c, input));
  return ok();
}

// A blank id is an error, an unknown one gives an empty optional, and a run whose ledger link does
// not hold is an error as well.
Result<std::optional<CapabilityRunRecord>> get_capability_run(storage::Connection& c,
                                                              std::string_view id) {
  NUVRA_TRY_LET(std::string key, required("运行 ID", id));
  // Taken before the first read and kept to the end of the function, so it spans the row, the
  // ledger run and the project's scope.
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c, kRunSnapshotFailed));
  auto run = select_run(c, key);
  if (!run) return fail(run.error().with_prefix("读取能力运行记录失败: "));
  if (!*run) return run;
  NUVRA_TRY_LET(CapabilityRunRecord linked, link_capability_run_execution(c, std::move(**run)));
  return std::optional<CapabilityRunRecord>(std::move(linked));
}

// Adds an event to an existing run in its own transaction and returns the event as stored. The
// run's status is not looked at or changed, so a finished run can still receive events.
Result<CapabilityRunEvent> append_capability_run_event_committed(
    storage::Connection& c, const AppendCapabilityRunEventInput& input) {
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("启动能力运行事件事务失败: "));
  NUVRA_TRY_LET(std::string id, required("运行 ID", input.run_id));
  NUVRA_TRY_LET(std::string type, required("事件类型", input.event_type));
  // A blank status counts as none; any other text must be one of the five run statuses.
  std::optional<std::string> status = non_blank(input.status);
  if (status) NUVRA_TRY_ASSIGN(status, parse_capability_run_status(*status));
  // Looked up first so that an unknown run gives a clear message and not a failed foreign key.
  auto stored = select_run(c, id);
  if (!stored) return fail(stored.error().with_prefix("查询能力运行记录失败: "));
  if (!*stored) return fail("能力运行记录不存在: {}", id);
  NUVRA_TRY(
      append_event(c, {.run_id = id,
                       .event_type = type,
                       .status = status ? std::optional<std::string_view>(*status) : std::nullopt,
                       .message = non_blank(input.message),
                       .artifact_id = non_blank(input.artifact_id),
                       .payload = input.payload.value_or(nullptr)}));
  // The row just written: the highest sequence of the run, inside this transaction.
  NUVRA_TRY_LET(auto st, c.prepare(fmt::format("SELECT {} FROM capability_run_events WHERE "
                                               "run_id = ?1 ORDER BY sequence DESC LIMIT 1",
                                               kEventRows.select_list())));
  NUVRA_TRY(st.bind_text(1, id));
  NUVRA_TRY_LET(auto step, st.step());
  if (step != storage::StepResult::kRow) return fail("能力运行记录不存在: {}", id);
  // Decoded before the statement is reset, since a reset statement no longer has a current row.
  NUVRA_TRY_LET(CapabilityRunEvent event, read_capability_run_event_row(st));
  (void)st.reset();
  if (auto s = tx->commit(); !s) return fail(s.error().with_prefix("提交能力运行事件失败: "));
  return event;
}

// Works in two queries over one snapshot: the first looks for a run with a broken link inside the
// filters, the second fetches the page. The returned runs then go through the full link check as
// well, which also compares scope and state.
Result<std::vector<CapabilityRunRecord>> list_capability_runs_with_ledger_link(
    storage::Connection& c, const CapabilityRunListQuery& query) {
  // The six filters, as ?1 to ?6; a blank one passes every row.
  const std::array<std::optional<std::string>, 6> filters{
      non_blank(query.capability_id), non_blank(query.role_id),   non_blank(query.project_id),
      non_blank(query.source_kind),   non_blank(query.source_id), non_blank(query.target_id)};
  // Numbered parameters let each value be bound once and used twice. Both queries share this text
  // and its binding, so the numbers 1 to 6 are taken and further parameters start at 7.
  constexpr std::string_view kFilters =
      "(?1 IS NULL OR r.capability_id = ?1) AND (?2 IS NULL OR r.role_id = ?2) AND "
      "(?3 IS NULL OR r.project_id = ?3) AND (?4 IS NULL OR r.source_kind = ?4) AND "
      "(?5 IS NULL OR r.source_id = ?5) AND (?6 IS NULL OR r.target_id = ?6)";
  const auto bind_filters = [&](storage::Statement& st) -> Status {
    for (std::size_t i = 0; i < filters.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      NUVRA_TRY(filters[i] ? st.bind_text(index, *filters[i]) : st.bind_null(index));
    }
    return ok();
  };
  std::optional<std::string> state;
  if (auto status = non_blank(query.status)) {
    NUVRA_TRY_LET(std::string parsed, parse_capability_run_status(*status));
    // The filter is matched against the ledger's state, so the status is put into the ledger's
    // words first: "succeeded" is looked up as completed. An unknown status fails here, before any
    // query.
    state = std::string(ledger::execution_run_state_name(execution_state_of(parsed)));
  }
  // No limit gives 80, 0 becomes 1 and 500 becomes 200.
  const std::uint32_t limit = std::clamp<std::uint32_t>(query.limit.value_or(80), 1, 200);
  // One snapshot serves both queries and the link checks, so a run that changes in between cannot
  // look broken.
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c, kRunSnapshotFailed));

  // Every run inside the filters must be linked, whatever the status filter or the limit would
  // leave out: a listing never hides a broken run behind a page.
  {
    // The LEFT JOIN keeps runs whose ledger run is missing, which an inner join would silently
    // drop. One row is enough to fail, so the search stops at the first.
    auto st = c.prepare(fmt::format(
        "SELECT r.id FROM capability_runs r LEFT JOIN execution_runs e ON e.id = "
        "r.execution_run_id WHERE {} AND (r.execution_run_id IS NULL OR e.id IS NULL OR e.kind "
        "<> 'capability' OR e.owner_kind <> 'capability_run' OR e.owner_id <> r.id) LIMIT 1",
        kFilters));
    if (!st) return fail(st.error().with_prefix("校验能力 execution ledger link 失败: "));
    if (auto b = bind_filters(*st); !b)
      return fail(b.error().with_prefix("校验能力 execution ledger link 失败: "));
    auto step = st->step();
    if (!step) return fail(step.error().with_prefix("校验能力 execution ledger link 失败: "));
    if (*step == storage::StepResult::kRow)
      return fail("能力 execution ledger link 不匹配: {}", st->column_text(0));
  }

  // The join conditions are the opposite of the check above, so after it passes they remove no
  // run. The id breaks ties between runs created at the same time, which keeps the order stable
  // from call to call.
  auto st = c.prepare(fmt::format(
      "SELECT {} FROM capability_runs r JOIN execution_runs e ON e.id = r.execution_run_id AND "
      "e.kind = 'capability' AND e.owner_kind = 'capability_run' AND e.owner_id = r.id WHERE {} "
      "AND (?7 IS NULL OR e.state = ?7) ORDER BY r.created_at DESC, r.id DESC LIMIT ?8",
      run_columns("r"), kFilters));
  if (!st) return fail(st.error().with_prefix("准备能力运行列表查询失败: "));
  NUVRA_TRY(bind_filters(*st));
  // NULL switches the state filter off, in the same way as the six filters before it.
  NUVRA_TRY(state ? st->bind_text(7, *state) : st->bind_null(7));
  NUVRA_TRY(st->bind_int64(8, limit));
  std::vector<CapabilityRunRecord> runs;
  for (;;) {
    auto step = st->step();
    if (!step) return fail(step.error().with_prefix("查询能力运行列表失败: "));
    if (*step != storage::StepResult::kRow) break;
    auto run = map_capability_run_row(*st);
    if (!run) return fail(run.error().with_prefix("读取能力运行记录失败: "));
    runs.push_back(std::move(*run));
  }
  // Only the runs on this page get the full check. A mismatch of scope or state in a run beyond
  // the limit does not fail the listing, unlike a broken link.
  return link_each(c, std::move(runs));
}

// The one decoder for event rows, used both for an event just appended and for the listing.
Result<CapabilityRunEvent> read_capability_run_event_row(const storage::Statement& row) {
  return kEventRows.read_named(row);
}

// Gives a run's events from first to last. The run itself is not looked up, so an unknown id
// yields an empty list, while a blank one is an error.
Result<std::vector<CapabilityRunEvent>> list_capability_run_events(storage::Connection& c,
                                                                   std::string_view run_id) {
  const std::string_view id = trim(run_id);
  if (id.empty()) return fail("运行 ID不能为空");
  auto st =
      c.prepare(fmt::format("SELECT {} FROM capability_run_events WHERE "
                            "run_id = ?1 ORDER BY sequence ASC",
                            kEventRows.select_list()));
  if (!st) return fail(st.error().with_prefix("准备能力运行事件查询失败: "));
  if (auto bound = st->bind_text(1, id); !bound) {
    return fail(bound.error().with_prefix("查询能力运行事件失败: "));
  }
  return storage::collect_rows(
      *st, [](storage::Statement& s) { return read_capability_run_event_row(s); },
      "查询能力运行事件失败: ", "读取能力运行事件失败: ");
}

// Returns at most the 200 newest runs of a workflow run, newest first. The id is compared as
// given, while create_capability_run stores source ids trimmed, so it should come without padding.
Result<std::vector<CapabilityRunRecord>> list_workflow_capability_runs(
    storage::Connection& c, std::string_view workflow_run_id) {
  NUVRA_TRY_LET(auto st, c.prepare(fmt::format("SELECT {} FROM capability_runs WHERE source_kind = "
                                               "'workflow' AND source_id = ?1 ORDER BY "
                                               "created_at DESC, id DESC LIMIT 200",
                                               run_columns())));
  NUVRA_TRY(st.bind_text(1, workflow_run_id));
  NUVRA_TRY_LET(auto runs, storage::collect_rows(
                               st, [](storage::Statement& s) { return map_capability_run_row(s); },
                               "读取能力运行记录失败: ", "读取能力运行记录失败: "));
  // A single run that fails its link check fails the whole call; none is skipped.
  return link_each(c, std::move(runs));
}

// Copies, in their given order, the runs of one node that carry a media artifact entry, except the
// run named by leave_out. It works on records already loaded and makes no query.
std::vector<CapabilityRunRecord> select_node_media_capability_runs(
    const std::vector<CapabilityRunRecord>& runs, std::string_view leave_out,
    std::string_view node_id) {
  std::vector<CapabilityRunRecord> out;
  for (const CapabilityRunRecord& run : runs) {
    // Metadata can be any JSON value, as a patch may replace it whole; a run whose metadata is not
    // an object is skipped.
    const auto* metadata = run.metadata.if_object();
    if (run.id == leave_out || metadata == nullptr) continue;
    const auto* node = metadata->if_contains("nodeId");
    // The node id must be a string that matches exactly; a number such as 5 does not match "5".
    if (node == nullptr || !node->is_string() || node->as_string() != node_id) continue;
    // Only the key's presence counts, so an entry holding null passes too.
    if (!metadata->contains("workflowMediaArtifact")) continue;
    out.push_back(run);
  }
  return out;
}

// Keeps the order of the input, so events from list_capability_run_events stay in sequence and the
// last match is the latest.
std::vector<CapabilityRunEvent> select_postflight_events_for_artifact(
    const std::vector<CapabilityRunEvent>& events, std::string_view artifact_id) {
  std::vector<CapabilityRunEvent> out;
  for (const CapabilityRunEvent& e : events) {
    // An event without an artifact id matches no artifact, not even an empty one.
    if (e.event_type == "video.production.postflight" && e.artifact_id &&
        *e.artifact_id == artifact_id) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace nuvra::domain::workflow_capabilities
