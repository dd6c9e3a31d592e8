#include "domain/company/founder_program_store.h"

#include <array>
#include <unordered_map>

#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

constexpr std::string_view kFounderProgramTables = R"sql(
CREATE TABLE IF NOT EXISTS founder_program_catalog_entries (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  operator TEXT NOT NULL,
  lifecycle_status TEXT NOT NULL,
  official_url TEXT NOT NULL,
  application_url TEXT NULL,
  snapshot_digest TEXT NOT NULL,
  program_json TEXT NOT NULL,
  verified_at TEXT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_founder_program_catalog_slug_digest
  ON founder_program_catalog_entries(slug, snapshot_digest);
CREATE INDEX IF NOT EXISTS idx_founder_program_catalog_status_updated
  ON founder_program_catalog_entries(lifecycle_status, updated_at DESC);
CREATE TABLE IF NOT EXISTS startup_profile_revisions (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  tenant_id TEXT NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  status TEXT NOT NULL,
  fields_json TEXT NOT NULL,
  digest TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_startup_profile_project_revision
  ON startup_profile_revisions(project_id, revision);
CREATE INDEX IF NOT EXISTS idx_startup_profile_project_updated
  ON startup_profile_revisions(project_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS founder_program_application_cases (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  tenant_id TEXT NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  program_entry_id TEXT NOT NULL REFERENCES founder_program_catalog_entries(id),
  startup_profile_revision_id TEXT NOT NULL REFERENCES startup_profile_revisions(id),
  state TEXT NOT NULL,
  selected_deadline TEXT NULL,
  assigned_founder_role_id TEXT NULL,
  reviewer_role_id TEXT NULL,
  workflow_run_id TEXT NULL,
  packet_artifact_id TEXT NULL,
  approval_record_id TEXT NULL,
  browser_fill_evidence_ref TEXT NULL,
  submission_receipt_artifact_id TEXT NULL,
  follow_up_at TEXT NULL,
  outcome TEXT NULL,
  evaluation_json TEXT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_founder_program_case_project_program
  ON founder_program_application_cases(project_id, program_entry_id) WHERE archived_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_founder_program_case_project_state
  ON founder_program_application_cases(project_id, state, updated_at DESC);
)sql";

constexpr std::array<storage::Migration, 1> kFounderProgramMigrations = {{
    {940, "0094_founder_program_operator_v1", kFounderProgramTables, nullptr},
}};

constexpr std::string_view kLatestProfile =
    "SELECT * FROM startup_profile_revisions WHERE project_id = ?1 AND archived_at IS NULL "
    "ORDER BY revision DESC LIMIT 1";
constexpr std::string_view kProgramList =
    "SELECT program_json FROM (SELECT program_json, name, ROW_NUMBER() OVER (PARTITION BY slug "
    "ORDER BY updated_at DESC, created_at DESC, id DESC) AS snapshot_rank "
    "FROM founder_program_catalog_entries WHERE archived_at IS NULL) "
    "WHERE snapshot_rank = 1 ORDER BY name COLLATE NOCASE ASC";
constexpr std::string_view kProjectCases =
    "SELECT * FROM founder_program_application_cases WHERE project_id = ?1 AND archived_at IS "
    "NULL ORDER BY updated_at DESC";

// Reads the live row by id, or none.
template <class Row, class Map>
Result<std::optional<Row>> read_one(storage::Connection& c, std::string_view sql,
                                    std::string_view id, Map map, std::string_view what) {
  auto run = [&]() -> Result<std::optional<Row>> {
    NUVRA_TRY_LET(auto s, c.prepare(sql));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) return std::optional<Row>();
    NUVRA_TRY_LET(Row row, map(s));
    return std::optional<Row>(std::move(row));
  };
  auto row = run();
  if (!row) return fail("{}{}", what, row.error());
  return row;
}

Result<ProgramCatalogEntry> read_program_row(const storage::Statement& s) {
  std::string text = s.column_text(0);
  auto entry = from_json_text<ProgramCatalogEntry>(text);
  if (!entry) return fail("decode founder program row failed: {}", entry.error());
  return entry;
}

}  // namespace

Status register_founder_program_migrations() {
  return storage::register_app_migrations(kFounderProgramMigrations);
}

Result<FounderProjectScope> read_founder_project_scope(storage::Connection& c,
                                                       std::string_view project_id) {
  auto run = [&]() -> Result<std::optional<FounderProjectScope>> {
    NUVRA_TRY_LET(auto s, c.prepare("SELECT tenant_id, company_id FROM projects WHERE id = ?1 "
                                    "AND archived_at IS NULL"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) return std::optional<FounderProjectScope>();
    return std::optional<FounderProjectScope>({s.column_text(0), s.column_text(1)});
  };
  auto scope = run();
  if (!scope) return fail("read founder program project scope failed: {}", scope.error());
  if (!*scope) return fail("project_not_found");
  return std::move(**scope);
}

Result<StartupProfileRevision> map_startup_profile_revision_row(const storage::Statement& row) {
  const storage::RowReader r(row);
  StartupProfileRevision out;
  NUVRA_TRY_LET(std::string fields, r.text("fields_json"));
  NUVRA_TRY_ASSIGN(out.fields, from_json_text<std::vector<StartupProfileField>>(fields));
  NUVRA_TRY_ASSIGN(out.id, r.text("id"));
  NUVRA_TRY_ASSIGN(out.schema_version, r.int64("schema_version"));
  NUVRA_TRY_ASSIGN(out.tenant_id, r.text("tenant_id"));
  NUVRA_TRY_ASSIGN(out.company_id, r.text("company_id"));
  NUVRA_TRY_ASSIGN(out.project_id, r.text("project_id"));
  NUVRA_TRY_ASSIGN(out.revision, r.int64("revision"));
  NUVRA_TRY_ASSIGN(out.status, r.text("status"));
  NUVRA_TRY_ASSIGN(out.digest, r.text("digest"));
  NUVRA_TRY_ASSIGN(out.created_by, r.text("created_by"));
  NUVRA_TRY_ASSIGN(out.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(out.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(out.archived_at, r.optional_text("archived_at"));
  return out;
}

Result<FounderApplicationCase> map_founder_application_case_row(const storage::Statement& row) {
  const storage::RowReader r(row);
  FounderApplicationCase out;
  NUVRA_TRY_LET(std::optional<std::string> evaluation, r.optional_text("evaluation_json"));
  if (evaluation) {
    NUVRA_TRY_ASSIGN(out.evaluation, json::parse(*evaluation));
  }
  NUVRA_TRY_ASSIGN(out.id, r.text("id"));
  NUVRA_TRY_ASSIGN(out.schema_version, r.int64("schema_version"));
  NUVRA_TRY_ASSIGN(out.tenant_id, r.text("tenant_id"));
  NUVRA_TRY_ASSIGN(out.company_id, r.text("company_id"));
  NUVRA_TRY_ASSIGN(out.project_id, r.text("project_id"));
  NUVRA_TRY_ASSIGN(out.program_entry_id, r.text("program_entry_id"));
  NUVRA_TRY_ASSIGN(out.startup_profile_revision_id, r.text("startup_profile_revision_id"));
  NUVRA_TRY_ASSIGN(out.state, r.text("state"));
  NUVRA_TRY_ASSIGN(out.selected_deadline, r.optional_text("selected_deadline"));
  NUVRA_TRY_ASSIGN(out.assigned_founder_role_id, r.optional_text("assigned_founder_role_id"));
  NUVRA_TRY_ASSIGN(out.reviewer_role_id, r.optional_text("reviewer_role_id"));
  NUVRA_TRY_ASSIGN(out.workflow_run_id, r.optional_text("workflow_run_id"));
  NUVRA_TRY_ASSIGN(out.packet_artifact_id, r.optional_text("packet_artifact_id"));
  NUVRA_TRY_ASSIGN(out.approval_record_id, r.optional_text("approval_record_id"));
  NUVRA_TRY_ASSIGN(out.browser_fill_evidence_ref, r.optional_text("browser_fill_evidence_ref"));
  NUVRA_TRY_ASSIGN(out.submission_receipt_artifact_id,
                   r.optional_text("submission_receipt_artifact_id"));
  NUVRA_TRY_ASSIGN(out.follow_up_at, r.optional_text("follow_up_at"));
  NUVRA_TRY_ASSIGN(out.outcome, r.optional_text("outcome"));
  NUVRA_TRY_ASSIGN(out.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(out.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(out.archived_at, r.optional_text("archived_at"));
  return out;
}

Result<std::optional<StartupProfileRevision>> get_startup_profile_revision(storage::Connection& c,
                                                                           std::string_view id) {
  return read_one<StartupProfileRevision>(
      c, "SELECT * FROM startup_profile_revisions WHERE id = ?1 AND archived_at IS NULL", id,
      map_startup_profile_revision_row, "read startup profile revision failed: ");
}

Result<std::optional<FounderApplicationCase>> get_founder_application_case(storage::Connection& c,
                                                                           std::string_view id) {
  return read_one<FounderApplicationCase>(
      c, "SELECT * FROM founder_program_application_cases WHERE id = ?1 AND archived_at IS NULL",
      id, map_founder_application_case_row, "read founder application case failed: ");
}

Result<std::string> founder_program_digest(const boost::json::value& value) {
  // The one writer puts the keys of every object in ascending byte order.
  return sha256_hex_of_bytes(json::write(value));
}

Result<FounderProgramWorkspace> get_founder_program_workspace(std::string_view project_id) {
  const std::string_view id = trim(project_id);
  if (id.empty()) return fail("project_id_required");
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  NUVRA_TRY(read_founder_project_scope(c, id));

  FounderProgramWorkspace out;
  out.project_id = std::string(id);
  NUVRA_TRY_ASSIGN(out.profile, read_one<StartupProfileRevision>(
                                    c, kLatestProfile, id, map_startup_profile_revision_row,
                                    "read latest startup profile failed: "));

  auto programs_statement = c.prepare(kProgramList);
  if (!programs_statement) {
    return fail("prepare founder program list failed: {}", programs_statement.error());
  }
  std::vector<ProgramCatalogEntry> programs;
  for (bool first = true;; first = false) {
    auto step = programs_statement->step();
    if (!step) {
      return fail(
          "{}{}",
          first ? "query founder program list failed: " : "read founder program row failed: ",
          step.error());
    }
    if (*step != storage::StepResult::kRow) break;
    NUVRA_TRY_LET(ProgramCatalogEntry program, read_program_row(*programs_statement));
    programs.push_back(std::move(program));
  }

  auto cases_statement = c.prepare(kProjectCases);
  if (!cases_statement) {
    return fail("prepare founder application cases failed: {}", cases_statement.error());
  }
  if (auto bound = cases_statement->bind_text(1, id); !bound) {
    return fail("query founder application cases failed: {}", bound.error());
  }
  NUVRA_TRY_LET(std::vector<FounderApplicationCase> cases,
                storage::collect_rows(*cases_statement, map_founder_application_case_row,
                                      "query founder application cases failed: ",
                                      "read founder application case row failed: "));
  std::unordered_map<std::string, FounderApplicationCase> by_entry;
  for (FounderApplicationCase& application : cases) {
    std::string key = application.program_entry_id;
    by_entry.insert_or_assign(std::move(key), std::move(application));
  }

  for (ProgramCatalogEntry& program : programs) {
    FounderProgramWorkspaceRow row;
    if (auto found = by_entry.find(program.id); found != by_entry.end()) {
      row.application_case = found->second;
    }
    row.program = std::move(program);
    ++out.counts.programs;
    if (row.program.lifecycle_status == "verified") ++out.counts.verified;
    if (row.application_case) {
      ++out.counts.application_cases;
      if (row.application_case->packet_artifact_id) ++out.counts.packets;
    }
    out.rows.push_back(std::move(row));
  }
  out.generated_at = now_rfc3339();
  return out;
}

}  // namespace nuvra::domain::company
