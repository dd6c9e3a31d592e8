// The workflow run commands: list workflows, start and enqueue runs, a worker pass on demand,
// list runs, cancel, retry a failed node, answer an approval; the execution resource snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/workflow/workflow_commands.h"
#include "domain/workflow/run_operations.h"
#include "domain/workflow/run_start.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::workflow {

struct WorkflowRunScopeRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
};
NUVRA_RECORD(WorkflowRunScopeRequest, "WorkflowRunScopeRequest",
             field("projectId", &T::project_id).defaulted(),
             field("roleId", &T::role_id).defaulted());

Result<std::vector<WorkflowSummaryView>> workflow_list();
Result<domain::workflow::WorkflowRunRef> workflow_run_start(const std::string& workflow_id,
                                                            const boost::json::value& input);
Result<domain::workflow::WorkflowRunRef> workflow_run_enqueue(const std::string& workflow_id,
                                                              const boost::json::value& input);
Result<domain::workflow::WorkflowRunRef> workflow_run_enqueue_scoped(
    const std::string& workflow_id, const boost::json::value& input,
    const WorkflowRunScopeRequest& scope);
Result<domain::workflow::WorkflowWorkerTickReport> workflow_run_worker_tick(
    std::optional<std::uint32_t> limit);
// The new run's id.
Result<std::string> workflow_run_retry_node(const std::string& run_id, const std::string& node_id);
Result<bool> workflow_approval_submit(const std::string& run_id, const std::string& node_id,
                                      const std::string& decision,
                                      const std::optional<std::string>& comment);
// The run's cancel; the follow-ups of a run it ends go through the installed engine.
Result<bool> workflow_run_cancel(const std::string& run_id);

// Trims both ids (blank is absent) and checks them against the company store; the ids are kept
// as asked, also when no such project or role is found.
Result<domain::workflow::WorkflowRunScope> validate_workflow_run_scope(
    const WorkflowRunScopeRequest& request);

Status register_workflow_run_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::workflow
