// A run's execution scope (its project and role), checked before a scoped run is enqueued or
// given by default, and the checks the capability dispatcher makes before a node runs a local
// command or a live capability.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/workflow/run_context.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/runtime_services.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// Ids trimmed; a blank one is absent.
WorkflowExecutionScope new_workflow_execution_scope(std::string source,
                                                    const std::optional<std::string>& project_id,
                                                    const std::optional<std::string>& role_id);
// Source "validated_request"; a project or role that does not exist is no refusal.
Result<WorkflowExecutionScope> validate_workflow_execution_scope(
    const std::optional<std::string>& project_id, const std::optional<std::string>& role_id);
// A requested project or role that cannot be read.
inline constexpr std::string_view kWorkflowProjectUnavailable =
    "workflow execution project scope is unavailable";
inline constexpr std::string_view kWorkflowRoleUnavailable =
    "workflow execution role scope is unavailable";
// The project and role of a run's scope that are still there (trimmed, absent when blank): one
// deleted or archived under the run counts as absent, as a requested one that is not found does.
// A failed read is the error.
struct PresentWorkflowScope {
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
};
Result<PresentWorkflowScope> present_workflow_scope(const std::optional<std::string>& project_id,
                                                    const std::optional<std::string>& role_id);
// Source "default_workspace": the local company's default project, created when missing.
Result<WorkflowExecutionScope> default_workspace_execution_scope();

bool workflow_definition_requires_approval(const WorkflowRuntimeServices& runtime,
                                           const WorkflowDefinition& definition);
// The node's latest approval record, when its decision is "approve" (any letter case).
const WorkflowApprovalRecord* find_approved_entry(const WorkflowRunDetail& detail,
                                                  std::string_view node_id);

// A node the dispatcher will not run, with the code and message it records on the node.
struct StepRefusal {
  std::string code;
  std::string message;
  friend bool operator==(const StepRefusal&, const StepRefusal&) = default;
};

// The request the controlled command runner authorizes and then runs.
struct ControlledCommandRequest {
  std::string request_id;
  std::string capability_id;
  std::string policy_id;
  std::string run_id;
  std::string workflow_id;
  std::string node_id;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  boost::json::value input;
  bool requires_approval = false;  // set by the runner's authorization
  std::optional<std::string> approval_comment;
  std::optional<std::string> approval_operator;
  std::optional<std::string> approval_ref;
};

// The controlled command runner's authorization; its refusal text is the denial.
class ControlledCommandAuthorizer {
 public:
  virtual ~ControlledCommandAuthorizer() = default;
  virtual Result<ControlledCommandRequest> authorize_controlled_command(
      ControlledCommandRequest request) const = 0;
};

std::variant<ControlledCommandRequest, StepRefusal> authorize_workflow_command_step(
    const ControlledCommandAuthorizer& authorizer, const WorkflowRuntimeServices& runtime,
    const WorkflowNode& node, const WorkflowRunDetail& detail, std::string_view capability_id,
    const boost::json::value& input);
// The same with the node's approval rule already decided.
std::variant<ControlledCommandRequest, StepRefusal> authorize_workflow_command_step(
    const ControlledCommandAuthorizer& authorizer, bool node_requires_approval,
    const WorkflowNode& node, const WorkflowRunDetail& detail, std::string_view capability_id,
    const boost::json::value& input);

// `kind` is "mcp", "connection" or "plugin".
std::optional<StepRefusal> require_live_capability_approval(bool approval_required,
                                                            const WorkflowRunDetail& detail,
                                                            const WorkflowNode& node,
                                                            std::string_view kind);

// The JSON object a system inspect or cleanup command printed; null for anything else.
boost::json::value computer_system_step_output(std::string_view capability_id,
                                               const std::optional<std::string>& output);

struct DesktopActionOutcome {
  bool failed = false;
  std::optional<StepRefusal> error;
  std::optional<std::string> reason_code;
  std::string summary;
};
std::optional<StepRefusal> computer_gui_execution_error(std::string_view step,
                                                        const DesktopActionOutcome& outcome);

}  // namespace nuvra::domain::workflow
