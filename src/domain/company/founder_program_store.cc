/*
 * Keeps program snapshots, startup profile revisions and application cases in app.db. An import
 * converts and checks a whole benchmark document before it writes its snapshots in one
 * transaction. A profile save adds a new numbered revision, whereas a case save updates the live
 * case of its project and program entry or inserts one. Both take tenant and company from the
 * project row and read the saved row back before the commit. The workspace read then combines the
 * latest profile, the newest snapshot of each slug and the project's cases.
 */
#include "domain/company/founder_program_store.h"

#include <array>
#include <unordered_map>
#include <utility>

#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_list_steps.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/neighbour_texts.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// The unique indexes carry rules the code below relies on. A slug and digest pair can be stored
// once, so importing an unchanged program adds nothing. A project has at most one case per program
// entry among rows without an archive time, while archived cases may repeat the pair. Deleting a
// project removes its profiles and cases with it, but the references to a catalog entry and to a
// profile revision have no cascade.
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

// The script creates only what is missing. Editing a table's text therefore does not alter a table
// that already exists; a column change needs a further migration with its own ALTER statement, and
// the array size must grow with it.
constexpr std::array<storage::Migration, 1> kFounderProgramMigrations = {{
    {940, "0094_founder_program_operator_v1", kFounderProgramTables, nullptr},
}};

// The latest profile is the one with the highest revision number, whatever its times say. It takes
// the project id as ?1, not a revision id.
constexpr std::string_view kLatestProfile =
    "SELECT * FROM startup_profile_revisions WHERE project_id = ?1 AND archived_at IS NULL "
    "ORDER BY revision DESC LIMIT 1";
// Ranks the snapshots within each slug and keeps rank 1. With two live snapshots of one slug, only
// the one updated last is listed; equal times fall back to created_at and then to id, so the
// choice is stable. Archived rows are dropped before the ranking, so archiving the newest snapshot
// brings the one before it back into the list.
constexpr std::string_view kProgramList =
    "SELECT program_json FROM (SELECT program_json, name, ROW_NUMBER() OVER (PARTITION BY slug "
    "ORDER BY updated_at DESC, created_at DESC, id DESC) AS snapshot_rank "
    "FROM founder_program_catalog_entries WHERE archived_at IS NULL) "
    "WHERE snapshot_rank = 1 ORDER BY name COLLATE NOCASE ASC";
// All live cases of the project, whatever their state, the last updated first.
constexpr std::string_view kProjectCases =
    "SELECT * FROM founder_program_application_cases WHERE project_id = ?1 AND archived_at IS "
    "NULL ORDER BY updated_at DESC";

// Reads the live row by id, or none.
template <class Row, class Map>
Result<std::optional<Row>> read_one(storage::Connection& c, std::string_view sql,
                                    std::string_view id, Map map, std::string_view what) {
  // The key is bound as ?1, and the archive filter must be part of the caller's SQL. Only the
  // first row is mapped. The lambda gathers the failures of prepare, bind, step and map, so that
  // one place below puts `what` in front of them; no row is a success with an empty optional.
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

// Column 0 must be program_json. The entry comes wholly from that text, and the table's other
// columns serve for keys, filters and ordering.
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

// Finds the tenant and company that own a live project. An archived project gives the same
// project_not_found as an unknown one, and that bare code stays distinct from a database failure,
// which gets a prefix.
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
  // The outer result has to be checked first, since the inner optional exists only when the query
  // itself succeeded.
  if (!*scope) return fail("project_not_found");
  return std::move(**scope);
}

// Columns are read by name, so the order in which SELECT * returns them does not matter. The first
// column that is missing or unreadable ends the mapping with its error.
Result<StartupProfileRevision> map_startup_profile_revision_row(const storage::Statement& row) {
  const storage::RowReader r(row);
  StartupProfileRevision out;
  NUVRA_TRY_LET(std::string fields, r.text("fields_json"));
  // Fields that do not decode fail the whole row. They are not replaced by an empty list, which
  // would look like a profile without answers.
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
  // A NULL column means that no evaluation was saved, and the member keeps its default. Text that
  // is present must parse, or the row fails.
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

// Unknown and archived ids both give none. The case save depends on this to refuse an archived
// revision.
Result<std::optional<StartupProfileRevision>> get_startup_profile_revision(storage::Connection& c,
                                                                           std::string_view id) {
  return read_one<StartupProfileRevision>(
      c, "SELECT * FROM startup_profile_revisions WHERE id = ?1 AND archived_at IS NULL", id,
      map_startup_profile_revision_row, "read startup profile revision failed: ");
}

// Gives none for an archived case as well, so callers see only live ones.
Result<std::optional<FounderApplicationCase>> get_founder_application_case(storage::Connection& c,
                                                                           std::string_view id) {
  return read_one<FounderApplicationCase>(
      c, "SELECT * FROM founder_program_application_cases WHERE id = ?1 AND archived_at IS NULL",
      id, map_founder_application_case_row, "read founder application case failed: ");
}

// The digest does not depend on the key order of the source: {"b":1,"a":2} and {"a":2,"b":1} give
// the same one, while the order inside arrays still counts. Stored digests and catalog ids rest on
// this text form. If the writer's output changed, an unchanged program would get a new digest and
// be imported as a new snapshot.
Result<std::string> founder_program_digest(const boost::json::value& value) {
  // The one writer puts the keys of every object in ascending byte order.
  return sha256_hex_of_bytes(json::write(value));
}

namespace {

// Runs `body` and puts `prefix` before any error it gives.
template <class F>
auto prefixed(std::string_view prefix, F body) -> decltype(body()) {
  // The return type follows the body, so the same helper serves steps that give a Status and steps
  // that give a value.
  auto out = body();
  if (!out) return fail(out.error().with_prefix(prefix));
  return out;
}

// Returns null for a path that leads nowhere. Passing an error code picks the overload that does
// not throw. The result points into `root` and is valid only as long as that value lives
// unchanged.
const bj::value* at_pointer(const bj::value& root, std::string_view pointer) {
  boost::system::error_code ec;
  return root.find_pointer(pointer, ec);
}

// A value that is not an object simply has no members, which lets callers look into unchecked
// input. The pointer refers into `v`.
const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// An absent path becomes JSON null, so from here on a missing part and one stated as null look the
// same.
bj::value copy_at(const bj::value& root, std::string_view pointer) {
  const bj::value* v = at_pointer(root, pointer);
  return v ? *v : bj::value(nullptr);
}

// Matches whole strings exactly, including case. Items that are not strings are skipped, and a
// missing or malformed list supports nothing.
bool supports(const bj::value& evidence, std::string_view word) {
  const bj::value* list = member(evidence, "supports");
  if (!list || !list->is_array()) return false;
  for (const bj::value& item : list->get_array()) {
    if (item.is_string() && item.get_string() == word) return true;
  }
  return false;
}

// A terms object is unknown when it states its value as null.
bool null_valued(const bj::value& v) {
  const bj::value* inner = member(v, "value");
  return inner && inner->is_null();
}

bool member_is(const bj::value& v, std::string_view key, std::string_view text) {
  const bj::value* inner = member(v, key);
  return inner && inner->is_string() && inner->get_string() == text;
}

}  // namespace

// Text of nothing but blanks counts as missing, though accepted text is returned untrimmed. The
// error ends with the pointer, so a program without a slug gives
// founder_program_benchmark_field_missing:/slug.
Result<std::string> read_required_benchmark_text(const bj::value& object, std::string_view pointer) {
  const bj::value* v = at_pointer(object, pointer);
  if (v && v->is_string() && !is_blank(v->get_string())) return std::string(v->get_string());
  return fail("founder_program_benchmark_field_missing:{}", pointer);
}

// Translates the benchmark's evidence words into names of catalog fields. One word can cover two,
// as "terms" does, and an unlisted word covers none. The views refer to string literals and so
// outlive the call.
std::vector<std::string_view> covered_program_fields(std::string_view word) {
  if (word == "terms") return {"funding", "dilution"};
  if (word == "status") return {"openStatus"};
  if (word == "location") return {"residency"};
  if (word == "deadline") return {"deadline"};
  if (word == "eligibility") return {"eligibility"};
  return {};
}

// The five texts are required, and the order of the reads decides which missing one is reported.
// The benchmark's observedAt becomes accessed_at, and the program's operator becomes the publisher
// of each piece of evidence.
Result<ProgramEvidence> convert_program_evidence(const bj::value& evidence,
                                                   std::string_view operator_name) {
  ProgramEvidence out;
  NUVRA_TRY_ASSIGN(out.source_type, read_required_benchmark_text(evidence, "/sourceType"));
  NUVRA_TRY_ASSIGN(out.title, read_required_benchmark_text(evidence, "/title"));
  NUVRA_TRY_ASSIGN(out.id, read_required_benchmark_text(evidence, "/id"));
  NUVRA_TRY_ASSIGN(out.url, read_required_benchmark_text(evidence, "/url"));
  NUVRA_TRY_ASSIGN(out.accessed_at, read_required_benchmark_text(evidence, "/observedAt"));
  // The underscore belongs to the prefix: "official_page" counts as official, "official" alone
  // does not.
  out.official = out.source_type.size() > 8 && out.source_type.starts_with("official_");
  out.publisher = std::string(operator_name);
  // Flattens the words into field names in list order. For example, ["terms","deadline"] gives
  // funding, dilution, deadline. Names are not made unique, so a repeated word repeats its fields.
  for (const std::string& word : evidence_ref_list(member(evidence, "supports"))) {
    for (std::string_view f : covered_program_fields(word)) out.covered_fields.emplace_back(f);
  }
  out.summary = "Official evidence reviewed for " + out.title + ".";
  return out;
}

// Accepts a null pointer, so a lookup result can be passed on unchecked. Anything but an array
// gives an empty list; inside an array only the strings are kept, in their order and with
// duplicates.
std::vector<std::string> evidence_ref_list(const boost::json::value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const bj::value& item : value->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

// Builds one catalog entry from one benchmark program. Required texts and the evidence array end
// the conversion with an error when absent, while the optional parts fall back to none, null or a
// default.
Result<ProgramCatalogEntry> convert_benchmark_program(const boost::json::value& program) {
  ProgramCatalogEntry out;
  NUVRA_TRY_ASSIGN(out.slug, read_required_benchmark_text(program, "/slug"));
  NUVRA_TRY_ASSIGN(out.operator_name, read_required_benchmark_text(program, "/operator"));
  // Taken over the whole source value, not just the parts copied below. A change to any member
  // therefore makes a new snapshot, even if the entry itself would show no difference.
  NUVRA_TRY_ASSIGN(out.snapshot_digest, founder_program_digest(program));
  const bj::value* evidence = member(program, "evidence");
  // The list must be present but may be empty at this point. The error carries the slug so that
  // the program can be found in a long document.
  if (!evidence || !evidence->is_array()) {
    return fail("founder_program_benchmark_evidence_missing:{}", out.slug);
  }
  // One piece of evidence with a missing text refuses the program, and through it the import.
  for (const bj::value& item : evidence->get_array()) {
    NUVRA_TRY_LET(ProgramEvidence e, convert_program_evidence(item, out.operator_name));
    out.evidence.push_back(std::move(e));
  }
  bj::value open_status = copy_at(program, "/openStatus/value");
  bj::value deadline = copy_at(program, "/deadline");
  bj::value funding = copy_at(program, "/terms/fundingAmount");
  bj::value dilution = copy_at(program, "/terms/dilution");
  bj::value location = copy_at(program, "/location");
  bj::value eligibility = copy_at(program, "/eligibility");

  NUVRA_TRY_LET(std::string id, read_required_benchmark_text(program, "/id"));
  // The first 12 digits of the digest tie the id to the content. A program "p" whose digest starts
  // with 0123456789ab gets the id p:0123456789ab. Changed content gets a new id, so existing cases
  // keep referring to the snapshot they were made for.
  out.id = id + ":" + out.snapshot_digest.substr(0, 12);
  const bj::value* version = member(program, "schemaVersion");
  // Boost.JSON may hold an integer as signed or unsigned, hence the two branches. The value must
  // fit 32 unsigned bits: 2 is taken as 2, while -1, 1.5, 4294967296 or text leave the version at
  // 1.
  out.schema_version = 1;
  if (version && version->is_uint64() && version->get_uint64() <= UINT32_MAX) {
    out.schema_version = static_cast<std::uint32_t>(version->get_uint64());
  } else if (version && version->is_int64() && version->get_int64() >= 0 &&
             version->get_int64() <= UINT32_MAX) {
    out.schema_version = static_cast<std::uint32_t>(version->get_int64());
  }
  NUVRA_TRY_ASSIGN(out.name, read_required_benchmark_text(program, "/name"));
  NUVRA_TRY_ASSIGN(out.lifecycle_status, read_required_benchmark_text(program, "/status"));
  NUVRA_TRY_ASSIGN(out.official_url, read_required_benchmark_text(program, "/officialUrl"));
  // Optional, so a missing or null address is no error and leaves the member empty.
  if (const bj::value* url = member(program, "applicationUrl"); url && url->is_string()) {
    out.application_url = std::string(url->get_string());
  }

  // Collects the ids of the evidence whose supports list has the word, in document order. Location
  // and eligibility take their references this way, whereas the other terms read an evidenceRefs
  // list of their own. Evidence without a usable id is passed over.
  const auto supporting = [&](std::string_view word) {
    std::vector<std::string> ids;
    for (const bj::value& item : evidence->get_array()) {
      if (!supports(item, word)) continue;
      if (auto item_id = json_id_field(item)) ids.push_back(std::move(*item_id));
    }
    return ids;
  };
  const auto status = [](bool unknown) { return std::string(unknown ? "unknown" : "known"); };
  // Each term has its own mark for unknown: the text "unknown" for the open status, the type for
  // the deadline, a null value for funding and dilution, the mode for the location, and a null
  // section for eligibility. The raw JSON is kept beside the derived status, so nothing of the
  // source is lost.
  out.open_status = {status(open_status.is_string() && open_status.get_string() == "unknown"),
                     open_status,
                     evidence_ref_list(at_pointer(program, "/openStatus/evidenceRefs"))};
  out.deadline = {status(member_is(deadline, "type", "unknown")), deadline,
                  evidence_ref_list(at_pointer(program, "/deadline/evidenceRefs"))};
  out.funding = {status(null_valued(funding)), funding,
                 evidence_ref_list(member(funding, "evidenceRefs"))};
  out.dilution = {status(null_valued(dilution)), dilution,
                  evidence_ref_list(member(dilution, "evidenceRefs"))};
  out.residency = {status(member_is(location, "mode", "unknown")), location,
                   supporting("location")};
  out.eligibility = {status(eligibility.is_null()), eligibility, supporting("eligibility")};

  if (const bj::value* at = member(program, "verifiedAt"); at && at->is_string()) {
    out.verified_at = std::string(at->get_string());
  }
  out.verifier = "nuvra-founder-program-benchmark";
  const bj::value* confidence = member(program, "confidence");
  const std::string_view level =
      confidence && confidence->is_string() ? std::string_view(confidence->get_string()) : "";
  // Maps the three words to fixed numbers: "high" to 0.95, "medium" to 0.75, "low" to 0.5. The
  // match is exact, and a missing or different word gives 0.0.
  out.confidence = level == "high" ? 0.95 : level == "medium" ? 0.75 : level == "low" ? 0.5 : 0.0;
  out.change_summary = "Imported from the sourced Nuvra Phase 2 benchmark.";
  return out;
}

// All or nothing: the document is parsed, converted and checked before the database is opened, and
// the rows go in under one transaction. A single bad program therefore leaves the catalog as it
// was.
Result<std::vector<ProgramCatalogEntry>> import_founder_program_benchmark(
    std::string_view document) {
  auto root = json::parse(document);
  if (!root) return fail("decode founder program benchmark failed: {}", root.error());
  const bj::value* programs = member(*root, "programs");
  if (!programs || !programs->is_array()) return fail("founder_program_benchmark_programs_missing");
  std::vector<ProgramCatalogEntry> entries;
  for (const bj::value& program : programs->get_array()) {
    NUVRA_TRY_LET(ProgramCatalogEntry entry, convert_benchmark_program(program));
    entries.push_back(std::move(entry));
  }
  // Runs after the whole document is converted, so a conversion error anywhere is reported before
  // a readiness refusal of an earlier program.
  for (const ProgramCatalogEntry& entry : entries) {
    if (auto refused = check_application_case_ready(entry)) return fail("{}", *refused);
  }

  NUVRA_TRY_LET(auto c, storage::open_app_database());
  NUVRA_TRY_LET(auto tx, prefixed("begin founder program import failed: ",
                                  [&] { return storage::Transaction::immediate(c); }));
  // Read once, so the new rows of one import share the same created_at and updated_at.
  const std::string now = now_rfc3339();
  for (const ProgramCatalogEntry& entry : entries) {
    const std::string program_json = to_json_text(entry);
    NUVRA_TRY(prefixed("import founder program failed: ", [&]() -> Status {
      // A row whose id, or slug and digest, is already stored is skipped without an error. The
      // stored row keeps its first times and content, so repeating an import does not make a
      // snapshot look newer. ?12 is used twice, for created_at and updated_at.
      NUVRA_TRY_LET(auto s,
                    c.prepare("INSERT OR IGNORE INTO founder_program_catalog_entries (id, "
                              "schema_version, slug, name, operator, lifecycle_status, "
                              "official_url, application_url, snapshot_digest, program_json, "
                              "verified_at, created_at, updated_at, archived_at) VALUES (?1, ?2, "
                              "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, NULL)"));
      NUVRA_TRY(s.bind_text(1, entry.id));
      NUVRA_TRY(s.bind_int64(2, entry.schema_version));
      NUVRA_TRY(s.bind_text(3, entry.slug));
      NUVRA_TRY(s.bind_text(4, entry.name));
      NUVRA_TRY(s.bind_text(5, entry.operator_name));
      NUVRA_TRY(s.bind_text(6, entry.lifecycle_status));
      NUVRA_TRY(s.bind_text(7, entry.official_url));
      NUVRA_TRY(storage::bind_optional_text(s, 8, entry.application_url));
      NUVRA_TRY(s.bind_text(9, entry.snapshot_digest));
      NUVRA_TRY(s.bind_text(10, program_json));
      NUVRA_TRY(storage::bind_optional_text(s, 11, entry.verified_at));
      NUVRA_TRY(s.bind_text(12, now));
      NUVRA_TRY(s.step());
      return ok();
    }));
  }
  NUVRA_TRY(prefixed("commit founder program import failed: ", [&] { return tx.commit(); }));
  // These are the entries as converted from the document, including those whose insert was skipped
  // because the snapshot was already there.
  return entries;
}

// Saves the input as a further revision and leaves earlier ones untouched. The input is checked
// before the database is opened, and tenant and company are taken from the project and not from
// the caller.
Result<StartupProfileRevision> create_startup_profile_revision(StartupProfileRevisionInput input) {
  if (auto refused = check_startup_profile_input(input)) return fail("{}", *refused);
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  NUVRA_TRY_LET(auto tx, prefixed("begin startup profile revision failed: ",
                                  [&] { return storage::Transaction::immediate(c); }));
  NUVRA_TRY_LET(FounderProjectScope scope, read_founder_project_scope(c, input.project_id));
  // The first revision of a project is 1, and after 1, 2 and 3 comes 4. Archived revisions count
  // too, so a number is not used again. The number is read and inserted under the same immediate
  // transaction, which keeps a second writer from picking it in between; the unique index on
  // project and revision would refuse a duplicate.
  NUVRA_TRY_LET(
      std::int64_t revision,
      prefixed("allocate startup profile revision failed: ", [&]() -> Result<std::int64_t> {
        NUVRA_TRY_LET(auto s, c.prepare("SELECT COALESCE(MAX(revision), 0) + 1 FROM "
                                        "startup_profile_revisions WHERE project_id "
                                        "= ?1"));
        NUVRA_TRY(s.bind_text(1, input.project_id));
        // The step's row needs no check, because an aggregate without GROUP BY gives exactly one
        // row even for a project without revisions.
        NUVRA_TRY(s.step());
        return s.column_int64(0);
      }));
  const bj::value fields = to_json_value(input.fields);
  // The stored text keeps the field record's own key order; a free value would sort it.
  const std::string fields_json = to_json_text(input.fields);
  // Covers project, status and fields, but not the revision number, creator or time. Saving the
  // same answers twice gives two revisions with one digest, which makes unchanged content
  // recognisable.
  NUVRA_TRY_LET(
      std::string digest,
      founder_program_digest(bj::object{
          {"projectId", input.project_id}, {"status", input.status}, {"fields", fields}}));
  const std::string id = "startup-profile-" + new_uuid_v4();
  const std::string now = now_rfc3339();
  NUVRA_TRY(prefixed("save startup profile revision failed: ", [&]() -> Status {
    NUVRA_TRY_LET(auto s,
                  c.prepare("INSERT INTO startup_profile_revisions (id, schema_version, "
                            "tenant_id, company_id, project_id, revision, status, fields_json, "
                            "digest, created_by, created_at, updated_at, archived_at) VALUES "
                            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, NULL)"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_int64(2, 1));
    NUVRA_TRY(s.bind_text(3, scope.tenant_id));
    NUVRA_TRY(s.bind_text(4, scope.company_id));
    NUVRA_TRY(s.bind_text(5, input.project_id));
    NUVRA_TRY(s.bind_int64(6, revision));
    NUVRA_TRY(s.bind_text(7, input.status));
    NUVRA_TRY(s.bind_text(8, fields_json));
    NUVRA_TRY(s.bind_text(9, digest));
    NUVRA_TRY(s.bind_text(10, input.created_by));
    NUVRA_TRY(s.bind_text(11, now));
    NUVRA_TRY(s.step());
    return ok();
  }));
  // Reads through the normal mapping while the transaction is still open, so a row that cannot be
  // read back ends the call before the commit.
  NUVRA_TRY_LET(auto saved, get_startup_profile_revision(c, id));
  if (!saved) return fail("saved startup profile revision was not readable");
  NUVRA_TRY(prefixed("commit startup profile revision failed: ", [&] { return tx.commit(); }));
  return std::move(*saved);
}

// Prepares a case without touching the database. Role ids, workflow run, approval, receipt,
// follow-up and outcome are not set here. Since the save overwrites those columns too, a caller
// updating an existing case must fill in whatever is to be kept.
Result<FounderApplicationCaseInput> build_application_case_input(
    std::string_view project_id, const ProgramCatalogEntry& entry,
    const StartupProfileRevision& profile, std::string_view state,
    const ProgramFitEvaluation& evaluation, std::optional<std::string> packet_artifact_id) {
  FounderApplicationCaseInput out;
  out.project_id = std::string(project_id);
  out.program_entry_id = entry.id;
  out.startup_profile_revision_id = profile.id;
  out.state = std::string(state);
  // The deadline is JSON of varying shape. A plain string is taken as it is, an object gives the
  // text of its "value" member, and any other shape leaves the selected deadline empty.
  const bj::value& deadline = entry.deadline.value;
  if (deadline.is_string()) {
    out.selected_deadline = std::string(deadline.get_string());
  } else if (const bj::value* inner = member(deadline, "value"); inner && inner->is_string()) {
    out.selected_deadline = std::string(inner->get_string());
  }
  out.packet_artifact_id = std::move(packet_artifact_id);
  out.evaluation = to_json_value(evaluation);
  return out;
}

// Saves the one live case of a project and program entry. Project, program, profile and readiness
// are checked in that order inside the transaction, so the rows that were checked cannot be
// changed by another writer before the case is stored.
Result<FounderApplicationCase> upsert_founder_application_case(
    const FounderApplicationCaseInput& input) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  NUVRA_TRY_LET(auto tx, prefixed("begin founder application case failed: ",
                                  [&] { return storage::Transaction::immediate(c); }));
  NUVRA_TRY_LET(FounderProjectScope scope, read_founder_project_scope(c, input.project_id));

  // The query gives none for an unknown or archived entry. That becomes the bare code
  // founder_program_not_found, while a database failure keeps its own prefix.
  NUVRA_TRY_LET(
      std::optional<std::string> program_json,
      prefixed("read founder program failed: ", [&]() -> Result<std::optional<std::string>> {
        NUVRA_TRY_LET(auto s, c.prepare("SELECT program_json FROM "
                                        "founder_program_catalog_entries WHERE id = "
                                        "?1 AND archived_at IS NULL"));
        NUVRA_TRY(s.bind_text(1, input.program_entry_id));
        NUVRA_TRY_LET(auto step, s.step());
        if (step != storage::StepResult::kRow) return std::nullopt;
        return std::optional<std::string>(s.column_text(0));
      }));
  if (!program_json) return fail("founder_program_not_found");
  auto entry = from_json_text<ProgramCatalogEntry>(*program_json);
  if (!entry) return fail("decode founder program failed: {}", entry.error());

  NUVRA_TRY_LET(auto revision, get_startup_profile_revision(c, input.startup_profile_revision_id));
  if (!revision) return fail("startup_profile_revision_not_found");
  // The foreign key only proves that the revision exists. This check stops a case of one project
  // from using the profile of another.
  if (revision->project_id != input.project_id) return fail("startup_profile_project_mismatch");
  // Rebuilt from the stored revision, so the readiness check judges what was saved and not
  // something the caller claims. The initializer is positional and depends on the member order
  // project, status, fields, creator.
  const StartupProfileRevisionInput profile{revision->project_id, revision->status,
                                            revision->fields, revision->created_by};
  if (auto refused = check_ready_to_fill(input.state, *entry, profile)) {
    return fail("{}", *refused);
  }

  // Looks for the live case of this pair. The partial unique index allows one at most, so the
  // first row is the whole answer; an archived case is not revived.
  NUVRA_TRY_LET(std::optional<std::string> existing,
                prefixed("read founder application case identity failed: ",
                         [&]() -> Result<std::optional<std::string>> {
                           NUVRA_TRY_LET(auto s,
                                         c.prepare("SELECT id FROM "
                                                   "founder_program_application_cases WHERE "
                                                   "project_id = ?1 AND program_entry_id = ?2 "
                                                   "AND archived_at IS NULL"));
                           NUVRA_TRY(s.bind_text(1, input.project_id));
                           NUVRA_TRY(s.bind_text(2, input.program_entry_id));
                           NUVRA_TRY_LET(auto step, s.step());
                           if (step != storage::StepResult::kRow) return std::nullopt;
                           return std::optional<std::string>(s.column_text(0));
                         }));
  // The choice of id decides between update and insert. The found id meets the conflict clause
  // below and updates that row, while a new id inserts one.
  const std::string id = existing ? *existing : "founder-program-case-" + new_uuid_v4();
  const std::string now = now_rfc3339();
  // Without an evaluation the column is bound as NULL, which also clears one saved earlier.
  std::optional<std::string> evaluation_json;
  if (input.evaluation) evaluation_json = json::write(*input.evaluation);

  NUVRA_TRY(prefixed("save founder application case failed: ", [&]() -> Status {
    // The conflict clause replaces every column that can change during a case's life, so an empty
    // optional in the input erases the stored value. Id, schema version, tenant, company, project,
    // program entry, created_at and archived_at are not in it and keep their first values. A new
    // column has to be added to the column list, the values and the update part, along with its
    // binding.
    NUVRA_TRY_LET(
        auto s,
        c.prepare("INSERT INTO founder_program_application_cases (id, schema_version, tenant_id, "
                  "company_id, project_id, program_entry_id, startup_profile_revision_id, state, "
                  "selected_deadline, assigned_founder_role_id, reviewer_role_id, "
                  "workflow_run_id, packet_artifact_id, approval_record_id, "
                  "browser_fill_evidence_ref, submission_receipt_artifact_id, follow_up_at, "
                  "outcome, evaluation_json, created_at, updated_at, archived_at) VALUES (?1, ?2, "
                  "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
                  "?20, ?20, NULL) ON CONFLICT(id) DO UPDATE SET "
                  "startup_profile_revision_id = excluded.startup_profile_revision_id, "
                  "state = excluded.state, selected_deadline = excluded.selected_deadline, "
                  "assigned_founder_role_id = excluded.assigned_founder_role_id, "
                  "reviewer_role_id = excluded.reviewer_role_id, "
                  "workflow_run_id = excluded.workflow_run_id, "
                  "packet_artifact_id = excluded.packet_artifact_id, "
                  "approval_record_id = excluded.approval_record_id, "
                  "browser_fill_evidence_ref = excluded.browser_fill_evidence_ref, "
                  "submission_receipt_artifact_id = excluded.submission_receipt_artifact_id, "
                  "follow_up_at = excluded.follow_up_at, outcome = excluded.outcome, "
                  "evaluation_json = excluded.evaluation_json, updated_at = excluded.updated_at"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_int64(2, 1));
    NUVRA_TRY(s.bind_text(3, scope.tenant_id));
    NUVRA_TRY(s.bind_text(4, scope.company_id));
    NUVRA_TRY(s.bind_text(5, input.project_id));
    NUVRA_TRY(s.bind_text(6, input.program_entry_id));
    NUVRA_TRY(s.bind_text(7, input.startup_profile_revision_id));
    NUVRA_TRY(s.bind_text(8, input.state));
    // The order here must match the column list, because the positions are counted and not named.
    // Ten values starting at ?9 fill ?9 to ?18: the deadline is 9, the packet artifact 13 and the
    // outcome 18. The evaluation follows as ?19 and the time as ?20, so inserting a value here
    // shifts both.
    const std::optional<std::string>* optional[] = {&input.selected_deadline,
                                                    &input.assigned_founder_role_id,
                                                    &input.reviewer_role_id,
                                                    &input.workflow_run_id,
                                                    &input.packet_artifact_id,
                                                    &input.approval_record_id,
                                                    &input.browser_fill_evidence_ref,
                                                    &input.submission_receipt_artifact_id,
                                                    &input.follow_up_at,
                                                    &input.outcome};
    int index = 9;
    for (const std::optional<std::string>* value : optional) {
      NUVRA_TRY(storage::bind_optional_text(s, index++, *value));
    }
    NUVRA_TRY(storage::bind_optional_text(s, 19, evaluation_json));
    NUVRA_TRY(s.bind_text(20, now));
    NUVRA_TRY(s.step());
    return ok();
  }));
  // Read back rather than built from the input, because an updated case keeps the created_at of
  // its first save. This happens before the commit, so a failure here leaves the change
  // uncommitted.
  NUVRA_TRY_LET(auto read_back, get_founder_application_case(c, id));
  NUVRA_TRY_LET(FounderApplicationCase saved, require_saved_founder_case(std::move(read_back)));
  NUVRA_TRY(prefixed("commit founder application case failed: ", [&] { return tx.commit(); }));
  return saved;
}

// Gathers what a project's program view shows: one row for each listed program, with its case
// where there is one, and the totals. It only reads, and an error in any part fails the whole
// call.
Result<FounderProgramWorkspace> get_founder_program_workspace(std::string_view project_id) {
  const std::string_view id = trim(project_id);
  if (id.empty()) return fail("project_id_required");
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  // Only the check matters here; the scope is dropped. Without it, an unknown project would get a
  // full program list with no cases instead of project_not_found.
  NUVRA_TRY(read_founder_project_scope(c, id));

  FounderProgramWorkspace out;
  out.project_id = std::string(id);
  // A project without a profile is no error; the member is then none.
  NUVRA_TRY_ASSIGN(out.profile, read_one<StartupProfileRevision>(
                                    c, kLatestProfile, id, map_startup_profile_revision_row,
                                    "read latest startup profile failed: "));

  auto programs_statement = c.prepare(kProgramList);
  if (!programs_statement) {
    return fail("prepare founder program list failed: {}", programs_statement.error());
  }
  std::vector<ProgramCatalogEntry> programs;
  // The flag only picks the error text. SQLite runs the query on the first step, so a failure
  // there is reported as a query failure and a later one as a row failure.
  for (bool first = true;; first = false) {
    auto step = programs_statement->step();
    if (!step) {
      return fail(
          "{}{}",
          first ? "query founder program list failed: " : "read founder program row failed: ",
          step.error());
    }
    if (*step != storage::StepResult::kRow) break;
    // An entry whose JSON does not decode fails the workspace instead of being left out, so the
    // counts never hide a row.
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
  // Lets each program find its case by entry id without searching the list again. Live cases have
  // different entry ids within a project, so the assignment does not replace an earlier case.
  std::unordered_map<std::string, FounderApplicationCase> by_entry;
  for (FounderApplicationCase& application : cases) {
    // Copied first, because the move of the application below takes its strings along, this id
    // included.
    std::string key = application.program_entry_id;
    by_entry.insert_or_assign(std::move(key), std::move(application));
  }

  for (ProgramCatalogEntry& program : programs) {
    FounderProgramWorkspaceRow row;
    // The match is on the exact snapshot id. A row gets a case only when that case was made for
    // the snapshot listed here.
    if (auto found = by_entry.find(program.id); found != by_entry.end()) {
      row.application_case = found->second;
    }
    // Moved only after the lookup above, which still needs program.id. From here on the code has
    // to use row.program.
    row.program = std::move(program);
    ++out.counts.programs;
    if (row.program.lifecycle_status == "verified") ++out.counts.verified;
    // Packets are counted within the cases, so that total cannot exceed application_cases.
    // Verified, in contrast, depends on the program's lifecycle status alone.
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
