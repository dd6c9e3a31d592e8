// The founder programs store in app.db: catalog snapshots of programs, a project's startup
// profile revisions and its application cases; their row readers, the project scope read, the
// digest every writer uses, and the read-only workspace of one project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/founder_programs.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

// One live application case of a project for one catalog snapshot.
struct FounderApplicationCase {
  std::string id;
  std::int64_t schema_version = 1;
  std::string tenant_id;
  std::string company_id;
  std::string project_id;
  std::string program_entry_id;
  std::string startup_profile_revision_id;
  std::string state;
  std::optional<std::string> selected_deadline;
  std::optional<std::string> assigned_founder_role_id;
  std::optional<std::string> reviewer_role_id;
  std::optional<std::string> workflow_run_id;
  std::optional<std::string> packet_artifact_id;
  std::optional<std::string> approval_record_id;
  std::optional<std::string> browser_fill_evidence_ref;
  std::optional<std::string> submission_receipt_artifact_id;
  std::optional<std::string> follow_up_at;
  std::optional<std::string> outcome;
  boost::json::value evaluation;  // null when none was stored
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
};
NUVRA_RECORD(FounderApplicationCase, "FounderApplicationCase", field("id", &T::id),
             field("schemaVersion", &T::schema_version), field("tenantId", &T::tenant_id),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("programEntryId", &T::program_entry_id),
             field("startupProfileRevisionId", &T::startup_profile_revision_id),
             field("state", &T::state), field("selectedDeadline", &T::selected_deadline),
             field("assignedFounderRoleId", &T::assigned_founder_role_id),
             field("reviewerRoleId", &T::reviewer_role_id),
             field("workflowRunId", &T::workflow_run_id),
             field("packetArtifactId", &T::packet_artifact_id),
             field("approvalRecordId", &T::approval_record_id),
             field("browserFillEvidenceRef", &T::browser_fill_evidence_ref),
             field("submissionReceiptArtifactId", &T::submission_receipt_artifact_id),
             field("followUpAt", &T::follow_up_at), field("outcome", &T::outcome),
             field("evaluation", &T::evaluation), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("archivedAt", &T::archived_at));

struct FounderProgramWorkspaceRow {
  ProgramCatalogEntry program;
  std::optional<FounderApplicationCase> application_case;
};
NUVRA_RECORD(FounderProgramWorkspaceRow, "FounderProgramWorkspaceRow",
             field("program", &T::program), field("applicationCase", &T::application_case));

struct FounderProgramWorkspaceCounts {
  std::uint32_t programs = 0;
  std::uint32_t verified = 0;
  std::uint32_t application_cases = 0;
  std::uint32_t packets = 0;
};
NUVRA_RECORD(FounderProgramWorkspaceCounts, "FounderProgramWorkspaceCounts",
             field("programs", &T::programs), field("verified", &T::verified),
             field("applicationCases", &T::application_cases), field("packets", &T::packets));

struct FounderProgramWorkspace {
  std::string project_id;
  std::optional<StartupProfileRevision> profile;
  std::vector<FounderProgramWorkspaceRow> rows;
  FounderProgramWorkspaceCounts counts;
  std::string generated_at;
  bool read_only = true;
};
NUVRA_RECORD(FounderProgramWorkspace, "FounderProgramWorkspace", field("projectId", &T::project_id),
             field("profile", &T::profile), field("rows", &T::rows), field("counts", &T::counts),
             field("generatedAt", &T::generated_at), field("readOnly", &T::read_only));

struct FounderProjectScope {
  std::string tenant_id;
  std::string company_id;
};

// Adds the store's app.db step to the migration list.
Status register_founder_program_migrations();

// The live project's tenant and company: "project_not_found" when there is none. The id is
// taken as given.
Result<FounderProjectScope> read_founder_project_scope(storage::Connection& c,
                                                       std::string_view project_id);

// Rows of "SELECT *", read by column name.
Result<StartupProfileRevision> map_startup_profile_revision_row(const storage::Statement& row);
Result<FounderApplicationCase> map_founder_application_case_row(const storage::Statement& row);

// Live rows by id; none when there is no such row.
Result<std::optional<StartupProfileRevision>> get_startup_profile_revision(storage::Connection& c,
                                                                           std::string_view id);
Result<std::optional<FounderApplicationCase>> get_founder_application_case(storage::Connection& c,
                                                                           std::string_view id);

// SHA-256 of the compact JSON text with every object's keys in ascending byte order, as 64
// lower-case hexadecimal digits: independent of the document's own key order.
Result<std::string> founder_program_digest(const boost::json::value& value);

// The strings of an array value; anything else gives none.
std::vector<std::string> evidence_ref_list(const boost::json::value* value);

// The benchmark document compiled into the program.
std::string_view founder_program_benchmark_document();
// The string at `pointer` as stored, when it is not blank:
// "founder_program_benchmark_field_missing:<pointer>" otherwise.
Result<std::string> read_required_benchmark_text(const boost::json::value& object,
                                                 std::string_view pointer);
// The catalog fields a "supports" topic covers; none for an unknown topic.
std::vector<std::string_view> covered_program_fields(std::string_view topic);
// One evidence item of a benchmark program; `operator_name` becomes its publisher.
Result<ProgramEvidence> convert_program_evidence(const boost::json::value& evidence,
                                                 std::string_view operator_name);
// One program object of the benchmark as a catalog entry, its id bound to the object's digest.
Result<ProgramCatalogEntry> convert_benchmark_program(const boost::json::value& program);
// Converts and checks every program before anything is written, then inserts the new
// snapshots in one transaction (an unchanged program adds nothing). The entries in document
// order.
Result<std::vector<ProgramCatalogEntry>> import_founder_program_benchmark(
    std::string_view document = founder_program_benchmark_document());

// Checks the input, then stores it as the project's next revision and reads it back.
Result<StartupProfileRevision> create_startup_profile_revision(StartupProfileRevisionInput input);

struct FounderApplicationCaseInput {
  std::string project_id;
  std::string program_entry_id;
  std::string startup_profile_revision_id;
  std::string state;
  std::optional<std::string> selected_deadline;
  std::optional<std::string> assigned_founder_role_id;
  std::optional<std::string> reviewer_role_id;
  std::optional<std::string> workflow_run_id;
  std::optional<std::string> packet_artifact_id;
  std::optional<std::string> approval_record_id;
  std::optional<std::string> browser_fill_evidence_ref;
  std::optional<std::string> submission_receipt_artifact_id;
  std::optional<std::string> follow_up_at;
  std::optional<std::string> outcome;
  std::optional<boost::json::value> evaluation;
};

// The deadline's own text (or its "value" text) becomes the selected deadline.
Result<FounderApplicationCaseInput> build_application_case_input(
    std::string_view project_id, const ProgramCatalogEntry& entry,
    const StartupProfileRevision& profile, std::string_view state,
    const ProgramFitEvaluation& evaluation, std::optional<std::string> packet_artifact_id);
// Creates the pair's one live case or replaces every mutable column of it; the case read back.
Result<FounderApplicationCase> upsert_founder_application_case(
    const FounderApplicationCaseInput& input);

// The project's newest live profile, the newest snapshot of each program by name without
// regard to case with the project's case for it, and the counts. Reads only.
Result<FounderProgramWorkspace> get_founder_program_workspace(std::string_view project_id);

}  // namespace nuvra::domain::company
