// The dispatcher route of a personal brief node: the brief is prepared again before every
// stage, its two connection actions (the bounded mail read, then the model composition) run
// under the pinned grants with keys of this run, node and attempt, and the checked brief
// becomes a live document shown in the personal agent's conversation. Every failure is one
// public text, recorded as both the code and the message of the failed capability run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "commands/workflow/personal_brief.h"
#include "commands/workflow/personal_brief_execution.h"
#include "commands/workflow/personal_brief_freeze.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/private_brief.h"
#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

inline constexpr std::string_view kBriefBindingRequired = "personal_brief_binding_required";
inline constexpr std::string_view kBriefExecutionUnavailable =
    "personal_brief_execution_unavailable";
inline constexpr std::string_view kBriefArtifactUnavailable = "personal_brief_artifact_unavailable";
inline constexpr std::string_view kBriefValidationEvent = "workflow.personal_brief.validation";

struct PersonalBriefRouteServices {
  std::function<Result<std::optional<PreparedPersonalBriefRun>>(
      const domain::workflow::WorkflowNode&, const domain::workflow::WorkflowRun&)>
      prepare;
  // Whether one brief action ("message.read" or "chat.generate") can run for the brief now.
  std::function<Status(const PreparedPersonalBriefRun&, std::string_view capability_id)>
      check_action;
  // One brief action through the pinned runner; `revalidate` prepares the brief again.
  std::function<Result<domain::connectors::service::ConnectorActionResult>(
      domain::connectors::service::ExecuteConnectionCapabilityInput,
      const domain::connectors::service::PrivateBriefConnectionPin&,
      std::function<Status()> revalidate)>
      run_action;
  const PersonalAgentServices* personal_agents = &personal_agent_services();
  // The live artifact store when empty.
  std::function<Result<domain::live_artifacts::LiveArtifactRecord>(
      const domain::live_artifacts::LiveArtifactCreateInput&)>
      write_artifact;
  std::function<Result<std::optional<domain::live_artifacts::LiveArtifactRecord>>(
      std::string_view artifact_id)>
      load_artifact;
  // Starts the brief's delivery in the agent's conversation and attaches the artifact to it;
  // the conversation projection when empty.
  std::function<Status(const domain::live_artifacts::LiveArtifactRecord&,
                       const PreparedPersonalBriefRun&, std::string_view workflow_run_id)>
      deliver;
};

// The brief's context hooks of this program; the role scope is the personal agents'.
const domain::connectors::service::PrivateBriefServices& program_brief_services();

// The program's form: the brief's own preparation, the connection commands' runner with the
// brief hooks the program installs, the live artifact store and the conversation projection.
PersonalBriefRouteServices default_personal_brief_route_services();

// "personal-brief:{runId}:{nodeId}:{attempt}:{action}".
std::string personal_brief_idempotency_key(std::string_view run_id, std::string_view node_id,
                                           std::uint32_t attempt, std::string_view action);

// The action request of one brief action: the workflow caller pinned to the action's grant.
domain::connectors::service::ExecuteConnectionCapabilityInput build_personal_brief_action_request(
    const PreparedPersonalBriefRun& prepared, std::string_view action, std::string_view run_id,
    std::string_view node_id, std::uint32_t attempt, boost::json::value input);

// The live document a checked brief is stored as.
domain::live_artifacts::LiveArtifactCreateInput personal_brief_artifact_input(
    const PreparedPersonalBriefRun& prepared, const PrivateEmailBrief& brief,
    std::string_view workflow_run_id, std::string_view node_id, BriefLocale locale,
    std::string_view preference_version);

std::expected<domain::workflow_capabilities::CapabilityRouteOutcome,
              domain::workflow_capabilities::CapabilityStepError>
run_personal_brief_route(const PersonalBriefRouteServices& services,
                         const domain::workflow_capabilities::CapabilityCallContext& ctx);

}  // namespace nuvra::commands::workflow
