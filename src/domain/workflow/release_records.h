// Release records of the workflow store ("releases.json"), the release form the interface
// sends with a publish or a rollback, and the version summaries the commands answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/workflow/workflow_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

struct WorkflowReleaseDiffSummary {
  std::uint32_t input_added = 0;
  std::uint32_t input_removed = 0;
  std::uint32_t output_added = 0;
  std::uint32_t output_removed = 0;
  std::uint32_t nodes_added = 0;
  std::uint32_t nodes_removed = 0;
  std::uint32_t nodes_changed = 0;
  std::uint32_t edges_added = 0;
  std::uint32_t edges_removed = 0;
  std::uint32_t edges_changed = 0;
  friend bool operator==(const WorkflowReleaseDiffSummary&,
                         const WorkflowReleaseDiffSummary&) = default;
};
NUVRA_RECORD(WorkflowReleaseDiffSummary, "WorkflowReleaseDiffSummary",
             field("inputAdded", &T::input_added), field("inputRemoved", &T::input_removed),
             field("outputAdded", &T::output_added), field("outputRemoved", &T::output_removed),
             field("nodesAdded", &T::nodes_added), field("nodesRemoved", &T::nodes_removed),
             field("nodesChanged", &T::nodes_changed), field("edgesAdded", &T::edges_added),
             field("edgesRemoved", &T::edges_removed), field("edgesChanged", &T::edges_changed));

// The three statements may be absent (empty text); publish and rollback refuse them blank.
struct WorkflowReleaseSnapshotDraft {
  std::string action;
  std::string operator_name;
  std::string release_reason;
  std::string approval_comment;
  std::string approver_signature;
  std::uint32_t health_issue_count = 0;
  std::vector<std::string> health_issue_codes;
  WorkflowReleaseDiffSummary diff_summary;
  friend bool operator==(const WorkflowReleaseSnapshotDraft&,
                         const WorkflowReleaseSnapshotDraft&) = default;
};
NUVRA_RECORD(WorkflowReleaseSnapshotDraft, "WorkflowReleaseSnapshotDraft",
             field("action", &T::action), field("operator", &T::operator_name),
             field("releaseReason", &T::release_reason).defaulted(),
             field("approvalComment", &T::approval_comment).defaulted(),
             field("approverSignature", &T::approver_signature).defaulted(),
             field("healthIssueCount", &T::health_issue_count),
             field("healthIssueCodes", &T::health_issue_codes).defaulted(),
             field("diffSummary", &T::diff_summary));

// The three statements and the codes may be absent in a stored record; every key is written.
struct WorkflowReleaseRecord {
  std::string release_id;
  std::string workflow_id;
  std::uint32_t version = 0;
  std::optional<std::uint32_t> previous_version;
  std::string action;
  std::string status;
  std::string operator_name;
  std::string release_reason;
  std::string approval_comment;
  std::string approver_signature;
  std::string created_at;
  std::uint32_t health_issue_count = 0;
  std::vector<std::string> health_issue_codes;
  WorkflowReleaseDiffSummary diff_summary;
  friend bool operator==(const WorkflowReleaseRecord&, const WorkflowReleaseRecord&) = default;
};
NUVRA_RECORD(WorkflowReleaseRecord, "WorkflowReleaseRecord", field("releaseId", &T::release_id),
             field("workflowId", &T::workflow_id), field("version", &T::version),
             field("previousVersion", &T::previous_version), field("action", &T::action),
             field("status", &T::status), field("operator", &T::operator_name),
             field("releaseReason", &T::release_reason).defaulted(),
             field("approvalComment", &T::approval_comment).defaulted(),
             field("approverSignature", &T::approver_signature).defaulted(),
             field("createdAt", &T::created_at), field("healthIssueCount", &T::health_issue_count),
             field("healthIssueCodes", &T::health_issue_codes).defaulted(),
             field("diffSummary", &T::diff_summary));

struct WorkflowReleaseRecordsFile {
  std::uint32_t version = 1;
  std::vector<WorkflowReleaseRecord> records;
  friend bool operator==(const WorkflowReleaseRecordsFile&,
                         const WorkflowReleaseRecordsFile&) = default;
};
NUVRA_RECORD(WorkflowReleaseRecordsFile, "WorkflowReleaseRecordsFile",
             field("version", &T::version), field("records", &T::records).defaulted());

struct WorkflowVersionSummary {
  std::string workflow_id;
  std::uint32_t version = 0;
  std::string status;
  std::string name;
  std::string created_at;
  std::string updated_at;
  bool is_current = false;
  friend bool operator==(const WorkflowVersionSummary&, const WorkflowVersionSummary&) = default;
};
NUVRA_RECORD(WorkflowVersionSummary, "WorkflowVersionSummary", field("workflowId", &T::workflow_id),
             field("version", &T::version), field("status", &T::status), field("name", &T::name),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("isCurrent", &T::is_current));

WorkflowVersionSummary workflow_version_summary(const WorkflowDefinition& definition,
                                                bool is_current);

// Absent file: no records, "version" 1. A file that cannot be parsed is an error and is
// never replaced.
Result<WorkflowReleaseRecordsFile> read_workflow_release_records();
// Newest "createdAt" first; equal times keep their append order.
Result<std::vector<WorkflowReleaseRecord>> list_workflow_release_records(
    std::string_view workflow_id);
// Appends under the store write lock (and its lock file), two-space text, atomic replace.
Status append_workflow_release_record(const WorkflowReleaseRecord& record);

// History entries of one workflow, highest version first.
Result<std::vector<WorkflowDefinition>> list_workflow_history_versions(
    std::string_view workflow_id);
// The first entry in file order with that id and version.
Result<std::optional<WorkflowDefinition>> find_workflow_history_version(
    std::string_view workflow_id, std::uint32_t version);

// "rel_" + Unix milliseconds + a random number from 1000 to 9999.
std::string new_release_id();

}  // namespace nuvra::domain::workflow
