// Workflow runs kept in the execution ledger: a run is one execution run of kind "workflow"
// owned by itself, each node run one execution step keyed by its node id, the approvals the
// latest "workflow.approvals.snapshot" event. Documents are stored inline in the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/execution_ledger/ledger_model.h"
#include "domain/workflow/run_records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// The workflow lifecycle mapping: status word to execution state, and back.
Result<execution_ledger::ExecutionRunState> execution_state_for_workflow_status(
    std::string_view status);
std::string workflow_status_of_state(execution_ledger::ExecutionRunState state,
                                     const boost::json::value& run_context_document);

// "{run}:{node}:{attempt}": the idempotency key of one attempt's step and receipts.
std::string node_attempt_key(std::string_view run_id, std::string_view node_id,
                             std::uint32_t attempt);

Status validate_workflow_run_identity(const WorkflowRunDetail& detail);

// The tenant and company a run's execution row carries: its project's tenant (and company,
// unless the run names one), else the "local-default" tenant and the run's own company.
struct WorkflowRunTenancy {
  std::optional<std::string> tenant_id;
  std::optional<std::string> company_id;
};
Result<WorkflowRunTenancy> resolve_workflow_execution_scope(storage::Connection& c,
                                                            const WorkflowRun& run);

struct StoredWorkflowRun {
  WorkflowRunDetail detail;
  execution_ledger::ExecutionRunState state = execution_ledger::ExecutionRunState::kQueued;
  std::int64_t state_version = 0;
};

// On the caller's BEGIN IMMEDIATE transaction. A new run must be queued (or created); a run
// imported from the legacy runs file (named by its digest) keeps the state it was recorded in.
// A run started on behalf of another execution run becomes its child: same root, and the
// parent's tenant and company where its own scope gives none.
Status insert_workflow_execution(
    storage::Connection& c, const WorkflowRunDetail& detail,
    const std::optional<std::string>& source_digest = std::nullopt,
    const std::optional<std::string>& parent_execution_run_id = std::nullopt);
// What the last committed save of a run wrote. A save that is given the image of the state
// version it expects leaves the unchanged definition snapshot where it is and rewrites only the
// node steps that differ; the rows come out as a save of everything would write them.
struct WorkflowRunSaveImage {
  std::string run_id;
  std::int64_t state_version = -1;
  std::optional<WorkflowDefinition> definition_snapshot;
  std::vector<WorkflowRunNode> node_runs;
  // The save left the execution run in a terminal state.
  bool sealed = false;
};
// After the save's transaction has committed: the image now holds what it wrote.
void remember_workflow_run_save(WorkflowRunSaveImage& image, const WorkflowRunDetail& detail,
                                std::int64_t state_version);

// On the caller's transaction; the state version read before, and the lease holder when the run
// is or becomes live. Returns the state version after the save. Without an image (or with one of
// another run or version) everything is written.
Result<std::int64_t> save_workflow_execution(storage::Connection& c,
                                             const WorkflowRunDetail& detail,
                                             std::int64_t expected_state_version,
                                             const std::optional<std::string>& worker_instance_id,
                                             const WorkflowRunSaveImage* previous = nullptr);
// The node runs as the run's execution steps, on the caller's transaction.
Status write_workflow_node_steps(storage::Connection& c, const WorkflowRunDetail& detail);

// Runs of the workflow whose status is not "success", "failed", "canceled" or
// "partial_success".
Result<std::int64_t> count_active_workflow_runs(storage::Connection& c,
                                                std::string_view workflow_id);

// One event of a workflow run on the caller's transaction: the run's next sequence, an id
// "workflow-event-" and 32 hex digits, no step key, the payload text as the caller checked it.
Status append_workflow_execution_event(storage::Connection& c, std::string_view run_id,
                                       std::string_view event_type,
                                       std::optional<std::string_view> state,
                                       std::optional<std::string_view> summary,
                                       std::string_view payload_json, std::string_view occurred_at);

Result<std::optional<StoredWorkflowRun>> load_workflow_execution_run(storage::Connection& c,
                                                                     std::string_view run_id);

// The listed runs loaded in turn, in the ids' order: a load error ends the listing with it, an
// id whose row is gone meanwhile with "Workflow execution list row disappeared: <id>".
Result<std::vector<StoredWorkflowRun>> load_listed_workflow_executions(
    const std::vector<std::string>& ids, storage::Connection& c);

}  // namespace nuvra::domain::workflow
