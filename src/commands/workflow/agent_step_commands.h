// The agent-step commands the chat page works steps off with: claim, bind the chat run,
// heartbeat, the newest step of a run, and finish.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/workflow/agent_step_store.h"
#include "invoke/app_handle.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::workflow {

struct WorkflowAgentStepArtifactInput {
  std::string title;
  std::optional<std::string> kind;
  std::optional<std::string> artifact_id;
  std::optional<std::string> local_path;
  std::optional<std::string> mime_type;
  std::optional<std::map<std::string, std::string>> delivery_checks;
};
NUVRA_RECORD(WorkflowAgentStepArtifactInput, "WorkflowAgentStepArtifactInput",
             field("title", &T::title), field("kind", &T::kind),
             field("artifactId", &T::artifact_id), field("localPath", &T::local_path),
             field("mimeType", &T::mime_type), field("deliveryChecks", &T::delivery_checks));

Result<std::optional<domain::workflow::WorkflowAgentStep>> workflow_agent_step_claim(
    const std::string& page_instance_id);
Result<domain::workflow::WorkflowAgentStep> workflow_agent_step_bind_run(
    const std::string& step_id, const std::string& page_instance_id,
    const std::string& chat_run_id);
// A step that begins to wait for the user raises an Approval notice for its conversation.
Result<domain::workflow::WorkflowAgentStep> workflow_agent_step_heartbeat(
    invoke::AppHandle& app, const std::string& step_id, const std::string& page_instance_id,
    bool waiting);
Result<std::optional<domain::workflow::WorkflowAgentStep>> workflow_agent_step_for_run(
    const std::string& workflow_run_id);
// A completed step of the last node, or a failed step, raises its notice for its conversation.
Result<domain::workflow::WorkflowAgentStep> workflow_agent_step_finish(
    invoke::AppHandle& app, const std::string& step_id, const std::string& page_instance_id,
    const std::string& status, const std::optional<std::string>& result_text,
    const std::optional<std::vector<WorkflowAgentStepArtifactInput>>& artifacts,
    const std::optional<std::string>& error_code, std::optional<bool> validation_passed);

// The stored form of the page's artifacts: trimmed and cut, without a title or a place dropped.
std::vector<boost::json::value> normalize_agent_step_artifacts(
    const std::vector<WorkflowAgentStepArtifactInput>& artifacts);

Status register_agent_step_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::workflow
