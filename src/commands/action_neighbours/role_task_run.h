// Handing a piece of work to a role: an Inbox task assigned to the role that starts the role's
// workflow assignment at once and follows the run's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/inbox/inbox_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::action_neighbours {

struct OpcRoleTaskRunWorkflowInput {
  std::string assignment_id;
  std::optional<std::string> title;
  std::string body;
  std::optional<std::string> priority;
};
NUVRA_RECORD(OpcRoleTaskRunWorkflowInput, "OpcRoleTaskRunWorkflowInput",
             field("assignmentId", &T::assignment_id), field("title", &T::title),
             field("body", &T::body), field("priority", &T::priority))

struct OpcRoleTaskRunResult {
  std::uint32_t schema_version = 1;
  domain::inbox::InboxTask task;
  std::string run_id;
  std::string workflow_id;
};
NUVRA_RECORD(OpcRoleTaskRunResult, "OpcRoleTaskRunResult",
             field("schemaVersion", &T::schema_version), field("task", &T::task),
             field("runId", &T::run_id), field("workflowId", &T::workflow_id))

// The Inbox task status that follows a run's state.
std::string role_task_status_for_run(std::string_view run_status);

// Refused in read-only mode ("opc.role_task.run_workflow"). A start that fails leaves the
// task failed, unless execution resources were only busy; either way the start's error answers.
Result<OpcRoleTaskRunResult> run_role_task_workflow(const OpcRoleTaskRunWorkflowInput& input);

Status register_role_task_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::action_neighbours
