// What the run commands do to stored runs: cancel, approval decisions, node retry, and the
// run and workflow lists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/workflow/run_context_services.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_services.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}  // namespace nuvra::storage

namespace nuvra::domain::workflow {

// Ends a run on the user's request: a run a worker holds is asked to stop, a run under review
// is settled through the read-only reconciliation, any other unfinished run is canceled at once.
// The follow-ups of a run it ends go through `follow_ups`.
Result<bool> cancel_workflow_run(const WorkflowRunContextServices& follow_ups,
                                 std::string_view run_id);
// The same, calling `after_read` after each read of the run, before what it leads to is written:
// tests move the run there the way a concurrent tick would.
Result<bool> cancel_workflow_run(const WorkflowRunContextServices& follow_ups,
                                 std::string_view run_id, const std::function<void()>& after_read);

// Records the decision; true when it was "approve" (the caller then drives the run). A rejected
// run has ended: its follow-ups go through `follow_ups`.
Result<bool> decide_workflow_approval(const WorkflowRunContextServices& follow_ups,
                                      std::string_view run_id, std::string_view node_id,
                                      std::string_view decision,
                                      const std::optional<std::string>& comment);
// A new queued run that retries the failed node; its id.
Result<std::string> retry_workflow_node(const WorkflowValidationServices& services,
                                        std::string_view run_id, std::string_view node_id);

struct WorkflowRunSummary {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string workflow_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> inbox_task_id;
  std::uint32_t workflow_version = 0;
  std::string status;
  std::string public_status;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> error;
};
NUVRA_RECORD(WorkflowRunSummary, "WorkflowRunSummary", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("workflowId", &T::workflow_id),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("inboxTaskId", &T::inbox_task_id),
             field("workflowVersion", &T::workflow_version), field("status", &T::status),
             field("publicStatus", &T::public_status), field("startedAt", &T::started_at),
             field("finishedAt", &T::finished_at), field("durationMs", &T::duration_ms),
             field("error", &T::error));

WorkflowRunSummary workflow_run_summary_from_record(const WorkflowRun& run);

// The summary of each given run, keyed by its workflow id, read on the caller's connection. A
// failed read stops it ("读取 Workflow latest summary 失败: …", no partial map); a run gone
// meanwhile has no entry. An empty map reads nothing.
Result<std::map<std::string, WorkflowRunSummary>> collect_latest_workflow_summaries(
    storage::Connection& c, const std::map<std::string, std::string>& latest_run_ids);

// The latest run of each requested workflow (ids trimmed, blanks dropped), or none.
Result<std::map<std::string, std::optional<WorkflowRunSummary>>>
latest_workflow_runs_by_workflow_ids(const std::vector<std::string>& workflow_ids);

// The stored path of a node run's artifact, while the file is there.
Result<std::string> workflow_artifact_download(std::string_view run_id, std::string_view node_id,
                                               std::string_view artifact_id);

struct WorkflowRunListQuery {
  std::optional<std::string> workflow_id;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> status;
};
Result<std::vector<WorkflowRunSummary>> list_workflow_runs_for_company(
    const WorkflowRunListQuery& query);

// The run with a fresh public status, or "workflow run 不存在: {id}".
Result<WorkflowRunDetail> load_workflow_run_for_quick_entry(std::string_view run_id);

struct WorkflowBindingCount {
  std::string workflow_id;
  std::uint32_t count = 0;
};
// Role bindings per workflow id; any failure counts as none.
std::vector<WorkflowBindingCount> count_role_workflow_bindings();

}  // namespace nuvra::domain::workflow
