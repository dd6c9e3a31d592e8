// A run's skill and work scope, and the context memory admitted to it once per run: the
// memory scopes, the admission with its diagnostic record, and the process-wide cache.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/workflow/run_context_services.h"
#include "domain/workflow/run_records.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

Result<WorkflowMemoryAdmissionDiagnostic> read_workflow_memory_admission(std::string_view text);
// JSON null reads as no record.
Result<std::optional<WorkflowMemoryAdmissionDiagnostic>> read_optional_workflow_memory_admission(
    std::string_view text);
boost::json::value write_workflow_memory_admission(const WorkflowMemoryAdmissionDiagnostic& d);

// An admission payload read leniently: each count a non-negative integer member (else 0), the
// known selection reasons and freshness words with a positive count, the known source ref kinds
// in order with repeats, and the one diagnostic word; a payload that is no object reads as zero.
WorkflowMemoryAdmissionDiagnostic memory_admission_of_payload(const boost::json::value& payload);
// The run's latest "workflow.memory.admitted" event read so; none without one. A failed read:
// "读取 Workflow memory admission 失败: " and the cause.
Result<std::optional<WorkflowMemoryAdmissionDiagnostic>> read_workflow_memory_admission(
    storage::Connection& c, std::string_view run_id);
// Whether the run's memory resolution has begun (either marker event exists), on a connection
// of its own; a failed read: "读取 Workflow memory resolution marker 失败: " and the cause.
Result<bool> has_workflow_memory_resolution_marker(std::string_view run_id);

// The project, role and workflow a run's memory is scoped by.
struct WorkflowMemoryRunScope {
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::string workflow_id;
};

struct WorkflowMemoryAdmission {
  std::vector<std::string> additional_scopes;
  std::optional<std::string> primary_scope;
  std::vector<WorkflowMemoryEntry> used;
  std::uint64_t omitted_count = 0;
  std::optional<std::string> unavailable_reason;
};

inline constexpr std::string_view kMemoryRetrievalUnavailable = "memory_retrieval_unavailable";

// The first present of "project:", "role:", "workflow:" and "user:local" is the primary scope.
std::pair<std::optional<std::string>, std::vector<std::string>> workflow_memory_scopes(
    const WorkflowMemoryRunScope& scope);
WorkflowMemoryAdmission admit_workflow_memory(const WorkflowRunContextServices& services,
                                              const WorkflowMemoryRecords& records,
                                              const WorkflowMemoryRunScope& scope);
WorkflowMemoryAdmission unavailable_workflow_memory_admission(const WorkflowMemoryRunScope& scope);
WorkflowMemoryAdmissionDiagnostic workflow_memory_admission_diagnostic(
    const WorkflowMemoryAdmission& admission);

// The run scope read back: the context's "executionScope" project and role (trimmed, absent
// when blank) and the run's workflow.
WorkflowMemoryRunScope execution_scope_project_id(const WorkflowRun& run);

// The project and role a run works in: the context's "executionScope" ids (trimmed, absent when
// blank); without a scope project, the run's own project id as stored.
struct WorkflowRunScopeIds {
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
};
WorkflowRunScopeIds workflow_run_scope_ids(const WorkflowRun& run);

// Writes "skillVisibility" and "resolvedWorkScope" into the run context and records both as
// execution events; the first failure is the result.
Status resolve_workflow_run_scopes(const WorkflowRunContextServices& services,
                                   WorkflowRunDetail& detail);
// The same for the project and role given in place of the run's own.
Status resolve_workflow_run_scopes(const WorkflowRunContextServices& services,
                                   WorkflowRunDetail& detail, const WorkflowRunScopeIds& ids);
// Once per run and process; a run whose memory markers are already in the ledger (a worker
// restarted) is never admitted memory again. Never fails.
WorkflowMemoryAdmission resolve_workflow_memory_admission(
    const WorkflowRunContextServices& services, std::string_view run_id,
    const WorkflowMemoryRunScope& scope);
void forget_workflow_run_context(std::string_view run_id);

}  // namespace nuvra::domain::workflow
