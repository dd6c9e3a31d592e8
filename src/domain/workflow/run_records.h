// Workflow run records: the run, its node runs, approvals and the run detail, with the one
// mapping from a run's status word to the public status the interface shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/workflow_records.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

struct WorkflowRun {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string workflow_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> inbox_task_id;
  std::uint32_t workflow_version = 0;
  WorkflowDefinition definition_snapshot;
  std::string status;
  std::string public_status = "failed";
  boost::json::value input;
  boost::json::value context;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> error;
  friend bool operator==(const WorkflowRun&, const WorkflowRun&) = default;
};
NUVRA_RECORD(WorkflowRun, "WorkflowRun", field("schemaVersion", &T::schema_version).defaulted(),
             field("id", &T::id), field("workflowId", &T::workflow_id),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("inboxTaskId", &T::inbox_task_id),
             field("workflowVersion", &T::workflow_version),
             field("definitionSnapshot", &T::definition_snapshot),
             field("status", &T::status).defaulted(),
             field("publicStatus", &T::public_status).defaulted(),
             field("input", &T::input).defaulted(), field("context", &T::context).defaulted(),
             field("startedAt", &T::started_at), field("finishedAt", &T::finished_at),
             field("error", &T::error));

struct WorkflowRunNode {
  std::string run_id;
  std::string node_id;
  std::string status;
  std::uint32_t attempt = 0;
  boost::json::value input_resolved;
  boost::json::value output;
  std::vector<boost::json::value> artifacts;
  std::vector<std::string> logs;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> error;
  friend bool operator==(const WorkflowRunNode&, const WorkflowRunNode&) = default;
};
NUVRA_RECORD(WorkflowRunNode, "WorkflowRunNode", field("runId", &T::run_id),
             field("nodeId", &T::node_id), field("status", &T::status),
             field("attempt", &T::attempt), field("inputResolved", &T::input_resolved).defaulted(),
             field("output", &T::output).defaulted(), field("artifacts", &T::artifacts).defaulted(),
             field("logs", &T::logs).defaulted(), field("startedAt", &T::started_at),
             field("finishedAt", &T::finished_at), field("error", &T::error));

struct WorkflowApprovalRecord {
  std::string run_id;
  std::string node_id;
  std::string decision;
  std::optional<std::string> comment;
  std::string operator_name;
  std::string created_at;
  std::optional<std::string> approval_role_id;
  std::optional<std::string> approval_role_title;
  friend bool operator==(const WorkflowApprovalRecord&, const WorkflowApprovalRecord&) = default;
};
NUVRA_RECORD(WorkflowApprovalRecord, "WorkflowApprovalRecord", field("runId", &T::run_id),
             field("nodeId", &T::node_id), field("decision", &T::decision),
             field("comment", &T::comment), field("operator", &T::operator_name),
             field("createdAt", &T::created_at), field("approvalRoleId", &T::approval_role_id),
             field("approvalRoleTitle", &T::approval_role_title));

// What the memory resolution admitted, as the "workflow.memory.admitted" payload and a run
// detail's "memoryAdmission". The record leaves "diagnostic" out when there is none.
struct WorkflowMemoryAdmissionDiagnostic {
  std::uint64_t scope_count = 0;
  std::uint64_t used_count = 0;
  std::uint64_t omitted_count = 0;
  std::map<std::string, std::uint64_t> selection_reason_counts;
  std::map<std::string, std::uint64_t> freshness_counts;
  std::uint64_t conflict_count = 0;
  std::vector<std::string> source_ref_kinds;
  std::uint64_t text_redactions = 0;
  std::uint64_t blocked_sensitive_count = 0;
  std::optional<std::string> diagnostic;
  friend bool operator==(const WorkflowMemoryAdmissionDiagnostic&,
                         const WorkflowMemoryAdmissionDiagnostic&) = default;
};
NUVRA_RECORD(WorkflowMemoryAdmissionDiagnostic, "WorkflowMemoryAdmissionDiagnostic",
             field("scopeCount", &T::scope_count), field("usedCount", &T::used_count),
             field("omittedCount", &T::omitted_count),
             field("selectionReasonCounts", &T::selection_reason_counts).defaulted(),
             field("freshnessCounts", &T::freshness_counts).defaulted(),
             field("conflictCount", &T::conflict_count),
             field("sourceRefKinds", &T::source_ref_kinds).defaulted(),
             field("textRedactions", &T::text_redactions),
             field("blockedSensitiveCount", &T::blocked_sensitive_count),
             field("diagnostic", &T::diagnostic).omit_if_none());

struct WorkflowRunDetail {
  std::uint32_t schema_version = 1;
  WorkflowRun run;
  std::vector<WorkflowRunNode> node_runs;
  std::vector<WorkflowApprovalRecord> approvals;
  std::optional<WorkflowMemoryAdmissionDiagnostic> memory_admission;
  friend bool operator==(const WorkflowRunDetail&, const WorkflowRunDetail&) = default;
};
NUVRA_RECORD(WorkflowRunDetail, "WorkflowRunDetail",
             field("schemaVersion", &T::schema_version).defaulted(), field("run", &T::run),
             field("nodeRuns", &T::node_runs).defaulted(),
             field("approvals", &T::approvals).defaulted(),
             field("memoryAdmission", &T::memory_admission).omit_if_none());

// The legacy "runs.json", only ever read by the one-time import.
struct WorkflowRunsFile {
  std::uint32_t version = 0;
  std::vector<WorkflowRunDetail> runs;
};
NUVRA_RECORD(WorkflowRunsFile, "WorkflowRunsFile", field("version", &T::version),
             field("runs", &T::runs).defaulted());

// "pending", "running", "paused", "completed", "cancelled" or "failed"; never fails. A run
// that a worker has claimed but not yet started shows "running", not "failed".
std::string parse_workflow_run_status(std::string_view status);
// schemaVersion 1 and publicStatus recomputed from status.
WorkflowRun set_workflow_run_status_from_text(WorkflowRun run);

bool is_terminal_workflow_run_status(std::string_view status);
// A run list filter: the wanted word is the stored status itself or its public word, so
// "partial_success" is found both as itself and as "failed".
bool workflow_status_matches(std::string_view status, std::string_view wanted);

// A uniform number from 1000 to 9999, from the calling thread's generator.
int random_id_suffix();
// "run_" + Unix milliseconds + random_id_suffix().
std::string new_workflow_run_id();
// "workflow-run-" + the first 32 hex digits of SHA-256 over the versioned prefix, the trimmed
// key, the definition's compact text and the input's, each after a zero byte.
std::string stable_workflow_run_id(std::string_view idempotency_key,
                                   const WorkflowDefinition& definition,
                                   const boost::json::value& input);

// Whether a run belongs to a company role: its company id (trimmed, not empty) is the company's,
// its project is the given one when one is given (blank counts as none), and its context's
// "companyRoleId" (a string, trimmed) is the role.
bool workflow_run_matches_role(const WorkflowRun& run, std::string_view role_id,
                               std::string_view company_id,
                               const std::optional<std::string>& project_id);

}  // namespace nuvra::domain::workflow
