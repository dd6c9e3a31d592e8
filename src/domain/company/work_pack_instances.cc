// Work Pack instance rows and the migrations of the Work Pack tables.
#include "domain/company/work_pack_instances.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/execution_ledger/ledger_schema.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// This is the baseline the later steps build on, so its text and theirs must agree on names.
// Deleting a company, project or role is declared to blank the reference on its instances, while
// deleting an instance takes its runs with it. The unique index on workflow_run_id allows one run
// row per workflow run. IF NOT EXISTS leaves an existing table as it is, so a column added here
// does not reach databases that already have the table; that needs a step of its own, as
// error_summary has.
constexpr std::string_view kWorkPackInstancesV1 = R"sql(
CREATE TABLE IF NOT EXISTS work_pack_instances (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  company_id TEXT REFERENCES companies(id) ON DELETE SET NULL,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  role_id TEXT REFERENCES company_roles(id) ON DELETE SET NULL,
  workflow_id TEXT,
  agent_assignment_id TEXT,
  work_pack_id TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT,
  status TEXT NOT NULL,
  work_pack_json TEXT NOT NULL,
  selected_capability_ids_json TEXT NOT NULL DEFAULT '[]',
  runtime_snapshot_json TEXT NOT NULL DEFAULT '{}',
  artifact_manifest_json TEXT,
  review_json TEXT,
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_work_pack_instances_scope
  ON work_pack_instances(tenant_id, company_id, project_id, role_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_work_pack_instances_pack
  ON work_pack_instances(work_pack_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS work_pack_instance_runs (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  instance_id TEXT NOT NULL REFERENCES work_pack_instances(id) ON DELETE CASCADE,
  workflow_run_id TEXT NOT NULL,
  status TEXT NOT NULL,
  artifact_manifest_json TEXT,
  inbox_task_id TEXT REFERENCES inbox_tasks(id) ON DELETE SET NULL,
  deliverable_id TEXT,
  review_json TEXT,
  error_summary TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_work_pack_instance_runs_instance
  ON work_pack_instance_runs(instance_id, updated_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_work_pack_instance_runs_workflow_run
  ON work_pack_instance_runs(workflow_run_id);
CREATE TABLE IF NOT EXISTS work_pack_reusable_revisions (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  source_instance_id TEXT NOT NULL REFERENCES work_pack_instances(id) ON DELETE CASCADE,
  source_run_id TEXT NOT NULL REFERENCES work_pack_instance_runs(id) ON DELETE CASCADE,
  parent_pack_id TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  pack_json TEXT NOT NULL,
  artifact_manifest_json TEXT NOT NULL,
  review_json TEXT NOT NULL DEFAULT '{}',
  review_status TEXT NOT NULL,
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_work_pack_reusable_revisions_parent
  ON work_pack_reusable_revisions(parent_pack_id, review_status, updated_at DESC);
)sql";

// Tables made before the column was part of the table lack it; newer ones already have it.
Status add_run_error_summary(storage::Connection& c) {
  // The lookup can itself fail, and that error ends the step before any change is made.
  NUVRA_TRY_LET(bool present, storage::has_column(c, "work_pack_instance_runs", "error_summary"));
  // SQLite has no IF NOT EXISTS for ADD COLUMN and rejects a duplicate name. A table made from the
  // current baseline already has the column, so the step counts as done there.
  if (present) return ok();
  // The column is nullable and has no default, so runs recorded earlier read as NULL, meaning no
  // summary was stored.
  return c.exec("ALTER TABLE work_pack_instance_runs ADD COLUMN error_summary TEXT");
}

// Each older run whose status maps to a ledger state gets its execution run; the rest are listed
// as exemptions, which every current read of them then names.
constexpr std::string_view kExecutionLink = R"sql(
ALTER TABLE work_pack_instance_runs ADD COLUMN execution_run_id TEXT;
CREATE TABLE IF NOT EXISTS execution_legacy_exemptions (
  domain_kind TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  observed_state TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (domain_kind, owner_id)
);
INSERT OR IGNORE INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, tenant_id,
  company_id, project_id, role_id, workflow_id, state, terminal_verdict, execution_policy_json,
  context_json, created_at, updated_at, started_at, finished_at)
SELECT 'work-pack-execution-legacy-' || r.id, 'work_pack', 'work_pack_instance_run', r.id,
  'work-pack-execution-legacy-' || r.id, i.tenant_id, i.company_id, i.project_id, i.role_id, i.workflow_id, r.state,
  CASE WHEN r.state IN ('blocked', 'completed', 'failed', 'cancelled', 'expired')
    THEN r.state END,
  '{"authority":"domain_projection","source":"migration_0079"}',
  json_object('backfill', 'work_pack_instance_run'), r.created_at, r.updated_at,
  CASE WHEN r.state = 'queued' THEN NULL ELSE r.created_at END,
  CASE WHEN r.state IN ('blocked', 'completed', 'failed', 'cancelled', 'expired')
    THEN r.updated_at END
FROM (
  SELECT id, instance_id, created_at, updated_at,
    CASE lower(trim(status))
      WHEN 'complete' THEN 'completed' WHEN 'succeeded' THEN 'completed'
      WHEN 'success' THEN 'completed' WHEN 'error' THEN 'failed'
      ELSE lower(trim(status)) END AS state
  FROM work_pack_instance_runs
  WHERE lower(trim(status)) IN ('queued', 'claimed', 'running', 'waiting_approval',
    'waiting_retry', 'paused', 'reconcile_required', 'blocked', 'completed', 'complete',
    'succeeded', 'success', 'failed', 'error', 'cancelled', 'expired')
) r
LEFT JOIN work_pack_instances i ON i.id = r.instance_id;
UPDATE work_pack_instance_runs SET execution_run_id = 'work-pack-execution-legacy-' || id
WHERE execution_run_id IS NULL AND EXISTS (
  SELECT 1 FROM execution_runs e WHERE e.id = 'work-pack-execution-legacy-' || work_pack_instance_runs.id
    AND e.kind = 'work_pack' AND e.owner_kind = 'work_pack_instance_run'
    AND e.owner_id = work_pack_instance_runs.id);
INSERT OR IGNORE INTO execution_legacy_exemptions (domain_kind, owner_id, observed_state, reason,
  created_at)
SELECT 'work_pack', r.id, r.status, 'unmapped_legacy_state', r.updated_at
FROM work_pack_instance_runs r JOIN work_pack_instances i ON i.id = r.instance_id
WHERE r.execution_run_id IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_work_pack_instance_runs_execution_run_id
  ON work_pack_instance_runs(execution_run_id) WHERE execution_run_id IS NOT NULL;
)sql";

// A link names the work pack execution run this run owns, or the write is refused.
constexpr std::string_view kLinkGuards = R"sql(
CREATE TRIGGER IF NOT EXISTS execution_link_guard_work_pack_runs_insert
BEFORE INSERT ON work_pack_instance_runs
WHEN NEW.execution_run_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM execution_runs WHERE id = NEW.execution_run_id AND kind = 'work_pack'
    AND owner_kind = 'work_pack_instance_run' AND owner_id = NEW.id)
BEGIN SELECT RAISE(ABORT, 'invalid Work Pack execution link'); END;
CREATE TRIGGER IF NOT EXISTS execution_link_guard_work_pack_runs_update
BEFORE UPDATE OF execution_run_id ON work_pack_instance_runs
WHEN NEW.execution_run_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM execution_runs WHERE id = NEW.execution_run_id AND kind = 'work_pack'
    AND owner_kind = 'work_pack_instance_run' AND owner_id = NEW.id)
BEGIN SELECT RAISE(ABORT, 'invalid Work Pack execution link'); END;
)sql";

// Every new run is linked, and a link once set stays.
constexpr std::string_view kLinkRequired = R"sql(
CREATE TRIGGER IF NOT EXISTS execution_link_guard_work_pack_runs_required
BEFORE INSERT ON work_pack_instance_runs
WHEN NEW.execution_run_id IS NULL
BEGIN SELECT RAISE(ABORT, 'Work Pack execution link is required'); END;
CREATE TRIGGER IF NOT EXISTS execution_link_guard_work_pack_runs_clear
BEFORE UPDATE OF execution_run_id ON work_pack_instance_runs
WHEN OLD.execution_run_id IS NOT NULL AND NEW.execution_run_id IS NULL
BEGIN SELECT RAISE(ABORT, 'Work Pack execution link cannot be cleared'); END;
)sql";

// The work-pack exemptions take the scope of their run's instance.
constexpr std::string_view kExemptionScope = R"sql(
UPDATE execution_legacy_exemptions SET
  tenant_id = (SELECT i.tenant_id FROM work_pack_instance_runs r
    JOIN work_pack_instances i ON i.id = r.instance_id
    WHERE r.id = execution_legacy_exemptions.owner_id),
  company_id = (SELECT i.company_id FROM work_pack_instance_runs r
    JOIN work_pack_instances i ON i.id = r.instance_id
    WHERE r.id = execution_legacy_exemptions.owner_id),
  project_id = (SELECT i.project_id FROM work_pack_instance_runs r
    JOIN work_pack_instances i ON i.id = r.instance_id
    WHERE r.id = execution_legacy_exemptions.owner_id)
WHERE domain_kind = 'work_pack' AND (tenant_id IS NULL OR trim(tenant_id) = '')
  AND EXISTS (SELECT 1 FROM work_pack_instance_runs r
    JOIN work_pack_instances i ON i.id = r.instance_id
    WHERE r.id = execution_legacy_exemptions.owner_id AND trim(i.tenant_id) <> '')
)sql";

// The exemptions get their scope, none may be left without a tenant, and the link becomes
// mandatory.
Status work_pack_ledger_invariants(storage::Connection& c) {
  // The scope columns have to exist first, because both the backfill and the count below name
  // tenant_id.
  NUVRA_TRY(execution_ledger::add_legacy_exemption_scope_columns(c));
  // This fills exemptions whose tenant is NULL or blank, going from the run to its instance. An
  // exemption whose run is gone, or whose instance has a blank tenant itself, is not touched and
  // is left for the count to find.
  NUVRA_TRY(c.exec(kExemptionScope));
  // The count uses the same blank test as the backfill, NULL or nothing but spaces, so what it
  // finds is exactly what the backfill could not fill.
  NUVRA_TRY_LET(storage::Statement s,
                c.prepare("SELECT COUNT(1) FROM execution_legacy_exemptions WHERE domain_kind = "
                          "'work_pack' AND (tenant_id IS NULL OR trim(tenant_id) = '')"));
  // An aggregate without GROUP BY yields one row even when nothing matches, so there is a row to
  // read and an empty table gives 0.
  NUVRA_TRY(storage::step_to_row(s));
  // A single exemption without a tenant stops the step here, before the triggers that make the
  // link mandatory are created.
  if (s.column_int64(0) > 0) return fail("Work Pack legacy exemptions are missing a tenant");
  // From here on, inserting a run with a NULL link aborts, and so does setting an existing link
  // back to NULL. The triggers of step 0080 cover the other half: a link that is given must name a
  // matching execution run.
  return c.exec(kLinkRequired);
}

// 0079 to 0081 share their numbers with other stores' steps, so these sit just after them.
constexpr std::string_view kAssignedDefinitions = R"sql(
CREATE TABLE IF NOT EXISTS work_pack_assigned_definitions (
  instance_id TEXT PRIMARY KEY,
  work_pack_digest TEXT NOT NULL,
  assigned_at TEXT NOT NULL
);
)sql";

// Which installed package version each instance came from, one row per instance.
constexpr std::string_view kWorkPackProvenance = R"sql(
CREATE TABLE IF NOT EXISTS work_pack_instance_packages (
  instance_id TEXT PRIMARY KEY,
  package_id TEXT NOT NULL,
  package_version TEXT NOT NULL,
  package_digest TEXT NOT NULL,
  package_source TEXT NOT NULL,
  bound_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_work_pack_instance_packages_package
  ON work_pack_instance_packages(package_id, package_version);
)sql";

// Revisions outlive their instance and run: the table is rebuilt without its foreign keys, and
// a run keeps at most one live revision (older duplicates archived, the first kept). A step of
// its own, so databases that took the package table earlier are rebuilt too.
constexpr std::string_view kReusableRevisionsRebuild = R"sql(
CREATE TABLE work_pack_reusable_revisions_v2 (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  source_instance_id TEXT NOT NULL,
  source_run_id TEXT NOT NULL,
  parent_pack_id TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  pack_json TEXT NOT NULL,
  artifact_manifest_json TEXT NOT NULL,
  review_json TEXT NOT NULL DEFAULT '{}',
  review_status TEXT NOT NULL,
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
INSERT INTO work_pack_reusable_revisions_v2 (id, schema_version, source_instance_id,
  source_run_id, parent_pack_id, title, status, pack_json, artifact_manifest_json, review_json,
  review_status, created_by, updated_by, created_at, updated_at, archived_at)
SELECT id, schema_version, source_instance_id, source_run_id, parent_pack_id, title, status,
  pack_json, artifact_manifest_json, review_json, review_status, created_by, updated_by,
  created_at, updated_at, archived_at
FROM work_pack_reusable_revisions;
DROP TABLE work_pack_reusable_revisions;
ALTER TABLE work_pack_reusable_revisions_v2 RENAME TO work_pack_reusable_revisions;
UPDATE work_pack_reusable_revisions SET archived_at = updated_at WHERE id IN (
  SELECT r.id FROM work_pack_reusable_revisions r
  WHERE r.archived_at IS NULL AND EXISTS (
    SELECT 1 FROM work_pack_reusable_revisions o
    WHERE o.source_run_id = r.source_run_id AND o.archived_at IS NULL
      AND (o.created_at, o.id) < (r.created_at, r.id)));
CREATE INDEX IF NOT EXISTS idx_work_pack_reusable_revisions_parent
  ON work_pack_reusable_revisions(parent_pack_id, review_status, updated_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_work_pack_reusable_revisions_source_run
  ON work_pack_reusable_revisions(source_run_id) WHERE archived_at IS NULL;
)sql";

// Positions must keep this order, as later steps use what earlier ones made: 390 creates the
// tables, 792 adds execution_run_id, and 803 and 813 put triggers on it. In 792 a run r1 with
// status " Success " is trimmed and lowered, mapped to 'completed', and linked to
// 'work-pack-execution-legacy-r1'; a run with an unlisted status becomes an exemption, which 813
// then scopes. An entry carries either SQL text or a function. The array size has to grow with the
// list, since an extra entry does not compile.
constexpr std::array<storage::Migration, 8> kMigrations{{
    {.position = 390, .id = "0039_work_pack_instances_v1", .sql = kWorkPackInstancesV1},
    {.position = 430, .id = "0043_work_pack_run_error_summary", .run = &add_run_error_summary},
    {.position = 792, .id = "0079_work_pack_execution_link_v1", .sql = kExecutionLink},
    {.position = 803,
     .id = "0080_execution_ledger_legacy_completion_v1_work_pack_runs",
     .sql = kLinkGuards},
    {.position = 813,
     .id = "0081_execution_ledger_invariants_v1_work_pack_runs",
     .run = &work_pack_ledger_invariants},
    {.position = 1170, .id = "0117_work_pack_provenance_v1", .sql = kWorkPackProvenance},
    {.position = 1171,
     .id = "0117_work_pack_reusable_revisions_rebuild_v1",
     .sql = kReusableRevisionsRebuild},
    {.position = 1180, .id = "0118_work_pack_assigned_definition_v1", .sql = kAssignedDefinitions},
}};

// Anything but a JSON array of strings reads as no ids.
std::vector<std::string> parse_string_list_or_empty(std::string_view text) {
  // The list is filled as items are checked, and what has been gathered is thrown away if a later
  // item turns out not to be a string.
  std::vector<std::string> out;
  auto parsed = json::parse(text);
  // Text that does not parse and valid JSON of another kind, such as an object or null, both give
  // an empty list. No error is raised, so a bad value in this column does not make the whole
  // instance unreadable.
  if (!parsed || !parsed->is_array()) return out;
  for (const bj::value& item : parsed->as_array()) {
    // One wrong item voids the list instead of being skipped: ["a", 3] gives no ids, not just "a".
    // A partial selection could otherwise pass for a complete one.
    if (!item.is_string()) return {};
    out.emplace_back(item.as_string());
  }
  return out;
}

// An absent filter lets everything through. A filter that is set needs a stored value equal to it,
// so an instance with no company is dropped when company "c1" is asked for.
bool keeps(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  return !filter || (value && *value == *filter);
}

}  // namespace

// Columns are looked up by name, so the SELECT * queries that feed this do not depend on column
// order, but renaming a column means changing it here too. The first column that fails to read
// ends the mapping with its error, and no half-filled instance gets out. The single read and the
// list share this mapper, so both give the same view of a row.
Result<WorkPackInstance> map_work_pack_instance_row(const storage::Statement& row) {
  storage::RowReader r(row);
  WorkPackInstance w;
  NUVRA_TRY_ASSIGN(w.schema_version, r.int64("schema_version"));
  NUVRA_TRY_ASSIGN(w.id, r.text("id"));
  NUVRA_TRY_ASSIGN(w.tenant_id, r.text("tenant_id"));
  NUVRA_TRY_ASSIGN(w.company_id, r.optional_text("company_id"));
  NUVRA_TRY_ASSIGN(w.project_id, r.optional_text("project_id"));
  NUVRA_TRY_ASSIGN(w.role_id, r.optional_text("role_id"));
  NUVRA_TRY_ASSIGN(w.workflow_id, r.optional_text("workflow_id"));
  NUVRA_TRY_ASSIGN(w.agent_assignment_id, r.optional_text("agent_assignment_id"));
  NUVRA_TRY_ASSIGN(w.work_pack_id, r.text("work_pack_id"));
  NUVRA_TRY_ASSIGN(w.title, r.text("title"));
  NUVRA_TRY_ASSIGN(w.summary, r.optional_text("summary"));
  NUVRA_TRY_ASSIGN(w.status, r.text("status"));
  NUVRA_TRY_ASSIGN(w.work_pack, r.json_or_empty_object("work_pack_json"));
  // The ids are stored as JSON text. Failing to read the column is an error, while text that is
  // not a list of strings is read as no ids.
  NUVRA_TRY_LET(std::string ids, r.text("selected_capability_ids_json"));
  w.selected_capability_ids = parse_string_list_or_empty(ids);
  NUVRA_TRY_ASSIGN(w.runtime_snapshot, r.json_or_empty_object("runtime_snapshot_json"));
  // The same column is read a second time as raw text, because a parsed object holds one value per
  // key. For {"a":1,"a":2} the parsed snapshot cannot show both values, but the text can.
  NUVRA_TRY_LET(std::string snapshot_text, r.text("runtime_snapshot_json"));
  // The raw text is kept just for snapshots that repeat a key. For others the field stays at its
  // default, so code that needs the exact text has to look here first and fall back to the parsed
  // snapshot.
  if (json::names_a_key_twice(snapshot_text)) w.runtime_snapshot_text = std::move(snapshot_text);
  // The manifest and the review are nullable, and a newly created instance has neither. That is
  // why they use the optional reader, unlike the definition and the snapshot, whose columns are
  // NOT NULL.
  NUVRA_TRY_ASSIGN(w.artifact_manifest, r.optional_json_or_null("artifact_manifest_json"));
  NUVRA_TRY_ASSIGN(w.review_json, r.optional_json_or_null("review_json"));
  NUVRA_TRY_ASSIGN(w.created_by, r.text("created_by"));
  NUVRA_TRY_ASSIGN(w.updated_by, r.text("updated_by"));
  NUVRA_TRY_ASSIGN(w.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(w.updated_at, r.text("updated_at"));
  // An absent value marks a live instance. The updates in this file test this column, not the
  // status text, to decide whether a row may still change.
  NUVRA_TRY_ASSIGN(w.archived_at, r.optional_text("archived_at"));
  return w;
}

// Reads on the connection the caller hands in, so within a transaction it also sees what that
// connection has written but not yet committed.
Result<WorkPackInstance> read_work_pack_instance(storage::Connection& c,
                                                 std::string_view instance_id) {
  // The lambda gathers the failures of preparing, binding, stepping and mapping into one result,
  // so the prefix is added in a single place. The other functions here use the same pattern.
  auto read = [&]() -> Result<WorkPackInstance> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT * FROM work_pack_instances WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, instance_id));
    // The mapper reads the current row, so the statement must have been stepped to one first.
    NUVRA_TRY(storage::step_to_row(st));
    return map_work_pack_instance_row(st);
  };
  auto instance = read();
  if (!instance) return fail("Failed to query work pack instance: {}", instance.error());
  return instance;
}

// For callers that are already inside a transaction and hold the connection. Whatever made the
// read fail is replaced by one fixed code, so the text is part of the contract with callers and
// the underlying message does not reach them.
Result<WorkPackInstance> get_work_pack_instance_in_tx(storage::Connection& c,
                                                      std::string_view instance_id) {
  auto instance = read_work_pack_instance(c, instance_id);
  if (!instance) return fail("personal_delegation_preparation_not_found");
  return instance;
}

// Opens a connection of its own. The functions that write instances call this last to return the
// row as stored, so what they hand back includes column values set by the SQL itself, such as the
// 'assigned' status.
Result<WorkPackInstance> get_work_pack_instance(std::string_view instance_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return read_work_pack_instance(c, instance_id);
}

// Lists the instances of one tenant, newest change first. The tenant, the archive test and the
// limit are applied in SQL, while company, project, role and status are matched afterwards on the
// mapped rows.
Result<std::vector<WorkPackInstance>> list_work_pack_instances(
    std::string_view tenant_id, const WorkPackInstanceListQuery& query) {
  // No limit means 100, and a given one is forced into 1 to 500: 0 becomes 1 and 2000 becomes 500.
  // The lower bound matters as well, since a LIMIT of 0 would return nothing.
  const std::uint32_t limit = std::clamp<std::uint32_t>(query.limit.value_or(100), 1, 500);
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Formatting inserts one of two fixed pieces of SQL and no caller text; the tenant and the limit
  // are bound as parameters. The clause adds no parameter, so ?1 and ?2 mean the same in both
  // forms.
  auto st = c.prepare(fmt::format(
      "SELECT * FROM work_pack_instances WHERE tenant_id = ?1{} ORDER BY updated_at DESC "
      "LIMIT ?2",
      query.include_archived ? "" : " AND archived_at IS NULL"));
  // The result is tested by hand so the message can say which list failed. This has to come before
  // st is dereferenced.
  if (!st) return fail("Failed to prepare work pack instance list: {}", st.error());
  NUVRA_TRY(st->bind_text(1, tenant_id));
  NUVRA_TRY(st->bind_int64(2, limit));
  // Two prefixes are passed so that a failing query can be told from a row that cannot be mapped.
  NUVRA_TRY_LET(std::vector<WorkPackInstance> rows,
                storage::collect_rows(*st, map_work_pack_instance_row,
                                      "Failed to query work pack instances: ",
                                      "Failed to read work pack instance: "));
  // The limit counts rows before this filter. If the 100 newest rows of the tenant are read and 30
  // belong to the wanted company, 30 are returned. Erasing keeps the order of the rest, so the
  // result is still newest first.
  std::erase_if(rows, [&](const WorkPackInstance& w) {
    return !keeps(query.company_id, w.company_id) || !keeps(query.project_id, w.project_id) ||
           !keeps(query.role_id, w.role_id) || (query.status && w.status != *query.status);
  });
  return rows;
}

namespace {

// Shared by the list and by the read-back after a create. Lookup by name matters here because the
// table is rebuilt by a migration. All three JSON columns are NOT NULL, so they use the object
// reader, whereas an instance may lack a manifest or a review.
Result<WorkPackReusableRevision> map_reusable_revision_row(const storage::Statement& row) {
  storage::RowReader r(row);
  WorkPackReusableRevision w;
  NUVRA_TRY_ASSIGN(w.schema_version, r.int64("schema_version"));
  NUVRA_TRY_ASSIGN(w.id, r.text("id"));
  NUVRA_TRY_ASSIGN(w.source_instance_id, r.text("source_instance_id"));
  NUVRA_TRY_ASSIGN(w.source_run_id, r.text("source_run_id"));
  NUVRA_TRY_ASSIGN(w.parent_pack_id, r.text("parent_pack_id"));
  NUVRA_TRY_ASSIGN(w.title, r.text("title"));
  NUVRA_TRY_ASSIGN(w.status, r.text("status"));
  NUVRA_TRY_ASSIGN(w.pack_json, r.json_or_empty_object("pack_json"));
  NUVRA_TRY_ASSIGN(w.artifact_manifest_json, r.json_or_empty_object("artifact_manifest_json"));
  NUVRA_TRY_ASSIGN(w.review_json, r.json_or_empty_object("review_json"));
  NUVRA_TRY_ASSIGN(w.review_status, r.text("review_status"));
  NUVRA_TRY_ASSIGN(w.created_by, r.text("created_by"));
  NUVRA_TRY_ASSIGN(w.updated_by, r.text("updated_by"));
  NUVRA_TRY_ASSIGN(w.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(w.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(w.archived_at, r.optional_text("archived_at"));
  return w;
}

}  // namespace

// Returns live revisions, newest change first. With a parent pack the result has no row limit;
// without one it stops at 500 rows.
Result<std::vector<WorkPackReusableRevision>> list_reusable_work_pack_revisions(
    const std::optional<std::string>& parent_pack_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // What counts is whether a parent id is present, not what it holds, so an empty string still
  // selects the filtered query and matches rows whose parent_pack_id is empty.
  auto st = c.prepare(parent_pack_id
                          ? "SELECT * FROM work_pack_reusable_revisions WHERE archived_at IS NULL "
                            "AND parent_pack_id = ?1 ORDER BY updated_at DESC"
                          : "SELECT * FROM work_pack_reusable_revisions WHERE archived_at IS NULL "
                            "ORDER BY updated_at DESC LIMIT 500");
  if (!st) return fail("Failed to prepare work pack reusable revision list: {}", st.error());
  // The query without a parent has no ?1, and SQLite refuses to bind a parameter that the
  // statement does not have, so this must follow the same condition as the choice of query.
  if (parent_pack_id) NUVRA_TRY(st->bind_text(1, *parent_pack_id));
  return storage::collect_rows(*st, map_reusable_revision_row,
                               "Failed to query work pack reusable revisions: ",
                               "Failed to read work pack reusable revision: ");
}

// Inserts the row and returns it as read back from the database. The status is stored as given,
// without a check against a list. If the read-back fails the caller gets an error although the row
// has been written, so an error does not prove that nothing was created.
Result<WorkPackInstance> create_work_pack_instance(const WorkPackInstanceCreate& in) {
  // The id is made outside the block because the read-back needs it after the block has ended.
  const std::string id = "work-pack-instance-" + new_uuid_v4();
  {
    // The block limits the writing connection to the insert, so it is out of scope before the
    // read-back opens another one. The archive, assign, state and definition updates are laid out
    // the same way.
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    const std::string now = now_rfc3339();
    bj::array ids;
    // An empty selection is written as [], the same text as the column default, and reads back as
    // no ids.
    for (const std::string& capability : in.selected_capability_ids) ids.emplace_back(capability);
    auto insert = [&]() -> Status {
      // The literals in VALUES are part of the row's starting state: schema version 1, no workflow
      // or agent assignment until the instance is assigned, no manifest, no review, not archived.
      // Placeholder ?15 is used twice, which makes created_at and updated_at equal for a new row.
      // The numbers skip the literals, so ?6 is work_pack_id although that is the ninth column.
      NUVRA_TRY_LET(
          storage::Statement st,
          c.prepare("INSERT INTO work_pack_instances (id, schema_version, tenant_id, company_id, "
                    "project_id, role_id, workflow_id, agent_assignment_id, work_pack_id, title, "
                    "summary, status, work_pack_json, selected_capability_ids_json, "
                    "runtime_snapshot_json, artifact_manifest_json, review_json, created_by, "
                    "updated_by, created_at, updated_at, archived_at) VALUES (?1, 1, ?2, ?3, ?4, "
                    "?5, NULL, NULL, ?6, ?7, ?8, ?9, ?10, ?11, ?12, NULL, NULL, ?13, ?14, ?15, "
                    "?15, NULL)"));
      NUVRA_TRY(st.bind_text(1, id));
      NUVRA_TRY(st.bind_text(2, in.tenant_id));
      NUVRA_TRY(storage::bind_optional_text(st, 3, in.company_id));
      NUVRA_TRY(storage::bind_optional_text(st, 4, in.project_id));
      NUVRA_TRY(storage::bind_optional_text(st, 5, in.role_id));
      NUVRA_TRY(st.bind_text(6, in.work_pack_id));
      NUVRA_TRY(st.bind_text(7, in.title));
      NUVRA_TRY(storage::bind_optional_text(st, 8, in.summary));
      NUVRA_TRY(st.bind_text(9, in.status));
      NUVRA_TRY(st.bind_text(10, json::write(in.work_pack)));
      NUVRA_TRY(st.bind_text(11, json::write(ids)));
      NUVRA_TRY(st.bind_text(12, json::write(in.runtime_snapshot)));
      NUVRA_TRY(st.bind_text(13, in.created_by));
      NUVRA_TRY(st.bind_text(14, in.updated_by));
      NUVRA_TRY(st.bind_text(15, now));
      NUVRA_TRY(st.step());
      return ok();
    };
    if (Status done = insert(); !done) {
      return fail("Failed to create work pack instance: {}", done.error());
    }
  }
  return get_work_pack_instance(id);
}

// Archiving goes one way: the row stays, with its status and archived_at set together. Since the
// update asks for archived_at IS NULL, a second call changes nothing and the first archive time
// and user are kept.
Result<WorkPackInstance> archive_work_pack_instance_row(std::string_view instance_id,
                                                        std::string_view acting_user_id) {
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    const std::string now = now_rfc3339();
    // The lambda returns the number of changed rows and not just success, because an UPDATE that
    // matches nothing is no error in SQL.
    auto archive = [&]() -> Result<std::int64_t> {
      NUVRA_TRY_LET(storage::Statement st,
                    c.prepare("UPDATE work_pack_instances SET status = 'archived', archived_at = "
                              "?2, updated_by = ?3, updated_at = ?2 WHERE id = ?1 AND archived_at "
                              "IS NULL"));
      NUVRA_TRY(st.bind_text(1, instance_id));
      NUVRA_TRY(st.bind_text(2, now));
      NUVRA_TRY(st.bind_text(3, acting_user_id));
      NUVRA_TRY(st.step());
      // The count belongs to the latest write on this connection, so it is taken right after the
      // step, before anything else can run on it.
      return c.changes();
    };
    auto changed = archive();
    if (!changed) return fail("Failed to archive work pack instance: {}", changed.error());
    // Zero covers both an unknown id and an instance that is already archived. The update cannot
    // tell them apart, hence the double wording.
    if (*changed == 0) return fail("Work Pack instance not found or already archived.");
  }
  return get_work_pack_instance(instance_id);
}

// Replaces the whole assignment instead of merging it: a company, project, role or review that is
// absent from the input is set to NULL, even if the row had one. An archived instance is not
// matched by the update, and the read-back then returns it as it stands.
Result<WorkPackInstance> assign_work_pack_instance_row(const WorkPackInstanceAssign& in) {
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    bj::array ids;
    for (const std::string& capability : in.selected_capability_ids) ids.emplace_back(capability);
    auto assign = [&]() -> Status {
      // The status is fixed to 'assigned' in the SQL, so it changes in the same statement as the
      // workflow and agent ids. No other reader can see an assigned status without them.
      NUVRA_TRY_LET(
          storage::Statement st,
          c.prepare("UPDATE work_pack_instances SET company_id = ?2, project_id = ?3, role_id = "
                    "?4, workflow_id = ?5, agent_assignment_id = ?6, "
                    "selected_capability_ids_json = ?7, runtime_snapshot_json = ?8, review_json "
                    "= ?9, status = 'assigned', updated_by = ?10, updated_at = ?11 WHERE id = ?1 "
                    "AND archived_at IS NULL"));
      NUVRA_TRY(st.bind_text(1, in.instance_id));
      NUVRA_TRY(storage::bind_optional_text(st, 2, in.company_id));
      NUVRA_TRY(storage::bind_optional_text(st, 3, in.project_id));
      NUVRA_TRY(storage::bind_optional_text(st, 4, in.role_id));
      // Both ids are required here, unlike the scope fields above, so they are bound as plain
      // text. This is where the NULLs that the create put in these two columns get replaced.
      NUVRA_TRY(st.bind_text(5, in.workflow_id));
      NUVRA_TRY(st.bind_text(6, in.agent_assignment_id));
      NUVRA_TRY(st.bind_text(7, json::write(ids)));
      NUVRA_TRY(st.bind_text(8, json::write(in.runtime_snapshot)));
      // Without a review this binds NULL and clears the stored one. The state and definition
      // updates differ: there an absent review leaves the stored one alone.
      NUVRA_TRY(storage::bind_optional_text(
          st, 9, in.review ? std::optional<std::string>(json::write(*in.review)) : std::nullopt));
      NUVRA_TRY(st.bind_text(10, in.acting_user_id));
      NUVRA_TRY(st.bind_text(11, now_rfc3339()));
      NUVRA_TRY(st.step());
      return ok();
    };
    if (Status done = assign(); !done) {
      return fail("Failed to assign work pack instance: {}", done.error());
    }
  }
  return get_work_pack_instance(in.instance_id);
}

// Moves an instance to a new status and can attach a manifest and a review along the way. Absent
// parts keep their stored value, so a caller reporting a mere status change need not load and
// resend them.
Result<WorkPackInstance> update_work_pack_instance_state(const WorkPackInstanceStateUpdate& in) {
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    // An absent value becomes SQL NULL, which COALESCE passes over. A JSON null that is present is
    // written as the text null, which is not SQL NULL and so does replace the stored value.
    auto optional_json = [](const std::optional<bj::value>& v) {
      return v ? std::optional<std::string>(json::write(*v)) : std::nullopt;
    };
    auto update = [&]() -> Status {
      // COALESCE takes the first argument that is not NULL: with ?3 bound to NULL the stored
      // manifest stays, with text it is replaced. This also means an absent input cannot be used
      // to clear either column.
      NUVRA_TRY_LET(storage::Statement st,
                    c.prepare("UPDATE work_pack_instances SET status = ?2, artifact_manifest_json "
                              "= COALESCE(?3, artifact_manifest_json), review_json = COALESCE(?4, "
                              "review_json), updated_by = ?5, updated_at = ?6 WHERE id = ?1 AND "
                              "archived_at IS NULL"));
      NUVRA_TRY(st.bind_text(1, in.instance_id));
      NUVRA_TRY(st.bind_text(2, in.status));
      NUVRA_TRY(storage::bind_optional_text(st, 3, optional_json(in.artifact_manifest)));
      NUVRA_TRY(storage::bind_optional_text(st, 4, optional_json(in.review)));
      NUVRA_TRY(st.bind_text(5, in.acting_user_id));
      NUVRA_TRY(st.bind_text(6, now_rfc3339()));
      return st.run();
    };
    if (Status done = update(); !done) {
      return fail("Failed to update work pack instance: {}", done.error());
    }
  }
  // The write stands whatever the read-back says; its failure is the read's own.
  return get_work_pack_instance(in.instance_id);
}

// Stores a revision drawn from a run and returns it as read back. After the rebuild migration the
// unique index allows one live revision per source run, so a second insert for the same run fails
// until the first is archived. Source ids have no foreign key by then and are not checked here.
// The insert and the read-back share one connection.
Result<WorkPackReusableRevision> create_work_pack_reusable_revision(
    const WorkPackReusableRevisionCreate& in) {
  const std::string id = "work-pack-revision-" + new_uuid_v4();
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(
        storage::Statement st,
        c.prepare("INSERT INTO work_pack_reusable_revisions (id, schema_version, "
                  "source_instance_id, source_run_id, parent_pack_id, title, status, pack_json, "
                  "artifact_manifest_json, review_json, review_status, created_by, updated_by, "
                  "created_at, updated_at, archived_at) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, "
                  "?8, ?9, ?10, ?11, ?12, ?13, ?13, NULL)"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, in.source_instance_id));
    NUVRA_TRY(st.bind_text(3, in.source_run_id));
    NUVRA_TRY(st.bind_text(4, in.parent_pack_id));
    NUVRA_TRY(st.bind_text(5, in.title));
    NUVRA_TRY(st.bind_text(6, in.status));
    NUVRA_TRY(st.bind_text(7, json::write(in.pack_json)));
    NUVRA_TRY(st.bind_text(8, json::write(in.artifact_manifest_json)));
    // The column is NOT NULL, so an absent review is stored as an empty object, which is also the
    // column default. The default would not help here, because the column is named in the INSERT.
    NUVRA_TRY(st.bind_text(9, in.review_json ? json::write(*in.review_json) : "{}"));
    NUVRA_TRY(st.bind_text(10, in.review_status));
    // The acting user is both creator and last updater of a new revision. The two columns have
    // separate parameters, so both must be bound.
    NUVRA_TRY(st.bind_text(11, in.acting_user_id));
    NUVRA_TRY(st.bind_text(12, in.acting_user_id));
    // The time comes from the caller and not from the clock, unlike the instance writes. It fills
    // created_at and updated_at through the same placeholder, and the list sorts by the latter.
    NUVRA_TRY(st.bind_text(13, in.now));
    return st.run();
  };
  if (Status s = insert(); !s) return fail("Failed to create work pack reusable revision: {}", s.error());
  auto read = [&]() -> Result<WorkPackReusableRevision> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT * FROM work_pack_reusable_revisions WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, id));
    // The step result is examined because a finished statement without a row is not an error to
    // SQLite. The mapper must not run in that case, so it is turned into one here.
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    if (step != storage::StepResult::kRow) return fail("Query returned no rows");
    return map_reusable_revision_row(st);
  };
  auto row = read();
  if (!row) return fail("Failed to query work pack reusable revision: {}", row.error());
  return row;
}

// Archived revisions count as existing, since the query does not test archived_at. An id can
// therefore be found here and still be missing from the list of live revisions.
Result<bool> reusable_work_pack_revision_exists(std::string_view revision_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The lambda is called on the spot by the trailing parentheses, so found holds its result and
  // not the function.
  auto found = [&]() -> Result<bool> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT 1 FROM work_pack_reusable_revisions WHERE id = ?1 LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, revision_id));
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    // No row is the ordinary answer false. An error is kept for a query that could not be run, so
    // callers can tell the two apart.
    return step == storage::StepResult::kRow;
  }();
  if (!found) return fail("Failed to check Work Pack reusable revision: {}", found.error());
  return found;
}

// Replaces what an instance is made of: pack id, title, summary, definition, capabilities and
// snapshot. Its status, scope, workflow and agent assignment stay as they were. An absent summary
// clears the stored one, while an absent review is left alone.
Result<WorkPackInstance> update_work_pack_instance_definition_row(
    const WorkPackInstanceDefinitionUpdate& in) {
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    bj::array ids;
    for (const std::string& capability : in.selected_capability_ids) ids.emplace_back(capability);
    auto update = [&]() -> Result<std::int64_t> {
      // Parameter ?8 is a flag that decides whether ?9 is used. With 1 the review is replaced by
      // ?9; with 0 the CASE writes the stored review back, and the NULL bound to ?9 has no effect.
      NUVRA_TRY_LET(
          storage::Statement st,
          c.prepare("UPDATE work_pack_instances SET work_pack_id = ?2, title = ?3, summary = ?4, "
                    "work_pack_json = ?5, selected_capability_ids_json = ?6, "
                    "runtime_snapshot_json = ?7, review_json = CASE WHEN ?8 THEN ?9 ELSE "
                    "review_json END, updated_by = ?10, updated_at = ?11 WHERE id = ?1 AND "
                    "archived_at IS NULL"));
      NUVRA_TRY(st.bind_text(1, in.instance_id));
      NUVRA_TRY(st.bind_text(2, in.work_pack_id));
      NUVRA_TRY(st.bind_text(3, in.title));
      NUVRA_TRY(storage::bind_optional_text(st, 4, in.summary));
      NUVRA_TRY(st.bind_text(5, json::write(in.work_pack)));
      NUVRA_TRY(st.bind_text(6, json::write(ids)));
      NUVRA_TRY(st.bind_text(7, json::write(in.runtime_snapshot)));
      // This flag and the value bound next must come from the same test of in.review. A 1 together
      // with a NULL value would wipe the stored review.
      NUVRA_TRY(st.bind_int64(8, in.review ? 1 : 0));
      NUVRA_TRY(storage::bind_optional_text(
          st, 9, in.review ? std::optional<std::string>(json::write(*in.review)) : std::nullopt));
      NUVRA_TRY(st.bind_text(10, in.acting_user_id));
      NUVRA_TRY(st.bind_text(11, now_rfc3339()));
      NUVRA_TRY(st.step());
      return c.changes();
    };
    auto changed = update();
    if (!changed) return fail("Failed to update work pack instance definition: {}", changed.error());
    // A matched row counts as changed even if the new values equal the old ones, so zero means the
    // id is unknown or the instance is archived.
    if (*changed == 0) return fail("Work Pack instance not found or archived.");
  }
  return get_work_pack_instance(in.instance_id);
}

// The outcome has three forms: an error if the query fails, an empty optional if no digest is
// recorded for the instance, and otherwise the digest. It runs on the caller's connection, so it
// can be combined with other reads and writes in one transaction.
Result<std::optional<std::string>> read_assigned_definition_digest(storage::Connection& c,
                                                                   std::string_view instance_id) {
  auto read = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT work_pack_digest FROM work_pack_assigned_definitions WHERE "
                            "instance_id = ?1"));
    NUVRA_TRY(st.bind_text(1, instance_id));
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    // A missing row is a normal answer here, not a failure. The type is spelled out so that the
    // result is a success holding an empty optional.
    if (step != storage::StepResult::kRow) return std::optional<std::string>();
    // The string is built before the statement goes out of scope, so the caller's value does not
    // depend on the row staying open.
    return std::optional<std::string>(st.column_text(0));
  };
  auto digest = read();
  if (!digest) return fail("Failed to read the assigned Work Pack definition: {}", digest.error());
  return digest;
}

// Keeps one digest per instance: the first call inserts a row, and later ones overwrite the digest
// and its time, so earlier digests are not kept. The table has no foreign key, and the instance id
// is not checked here.
Status write_assigned_definition_digest(storage::Connection& c, std::string_view instance_id,
                                        std::string_view digest) {
  auto write = [&]() -> Status {
    // ON CONFLICT needs a unique column to match, which is the primary key instance_id. The name
    // excluded stands for the row that was to be inserted, so both columns take the new values.
    // Doing this in one statement leaves no gap between testing for a row and writing it.
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("INSERT INTO work_pack_assigned_definitions (instance_id, "
                            "work_pack_digest, assigned_at) VALUES (?1, ?2, ?3) ON "
                            "CONFLICT(instance_id) DO UPDATE SET work_pack_digest = "
                            "excluded.work_pack_digest, assigned_at = excluded.assigned_at"));
    NUVRA_TRY(st.bind_text(1, instance_id));
    NUVRA_TRY(st.bind_text(2, digest));
    NUVRA_TRY(st.bind_text(3, now_rfc3339()));
    NUVRA_TRY(st.step());
    return ok();
  };
  if (Status done = write(); !done) {
    return fail("Failed to record the assigned Work Pack definition: {}", done.error());
  }
  return ok();
}

// Hands over the whole list at once, so a new step takes effect by being added to kMigrations. Its
// error is returned to the caller and not dropped.
Status register_work_pack_migrations() { return storage::register_app_migrations(kMigrations); }

}  // namespace nuvra::domain::company
