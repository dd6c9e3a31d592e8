// The controlled command runner as a workflow step reaches it: the step's request becomes an
// envelope of the caller "workflow", is prepared against the run's workspace binding and runs
// through the same pipeline as the invoke commands, with no application to tell.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "domain/workflow/execution_scope.h"
#include "domain/workflow_capabilities/command_policy_commands.h"
#include "domain/workflow_capabilities/computer_use.h"

namespace nuvra::domain::command_runs {

// Request id, run, workflow, node, project and company of the step; its input with the step's
// policy id. The desktop program runs the workflow, so the mode is "desktop".
workflow_capabilities::ComputerUseRequestEnvelope workflow_command_envelope(
    const workflow::ControlledCommandRequest& request);

class PipelineCommandRunner final : public workflow_capabilities::ControlledCommandRunner {
 public:
  // The preflight's refusal is the denial text "Nuvra command policy denied execution: ...".
  Result<workflow::ControlledCommandRequest> authorize_controlled_command(
      workflow::ControlledCommandRequest request) const override;
  // A refused, failed, timed-out or cancelled run is a failed result with its error code.
  std::expected<std::optional<workflow_capabilities::NuvraCommandResult>, std::string>
  run_nuvra_command(const workflow::ControlledCommandRequest& request) const override;
};

}  // namespace nuvra::domain::command_runs
