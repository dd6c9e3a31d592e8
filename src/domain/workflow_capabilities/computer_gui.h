// "computer.gui.operate" nodes: the admission of the node's request into a plan (approval,
// recipe, the one set_value action, the target application), the stage that opens, observes
// and for a compose recipe types one value inside a session and reads it back, and the
// dispatcher route that turns the stage into the node's redacted output.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/capability_context.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "domain/workflow_capabilities/computer_use.h"

namespace nuvra::domain::workflow_capabilities {

struct GuiSetValueAction {
  std::string locator_kind;  // "label" or "identifier"
  std::string locator_value;
  std::string value;
};

struct ComputerGuiOperatePlan {
  std::string recipe_kind;  // "app_inspect" or "gui_compose"
  ComputerUseRequestEnvelope open_request;
  ComputerUseRequestEnvelope observe_request;
  std::optional<GuiSetValueAction> set_value;
};

std::expected<ComputerGuiOperatePlan, CapabilityStepError> check_computer_gui_request_contract(
    const workflow::WorkflowNode& node, const workflow::WorkflowRun& run,
    std::span<const workflow::WorkflowApprovalRecord> approvals, const boost::json::value& request);

struct ComputerGuiStageOutcome {
  ComputerUseResult open;
  ComputerUseResult observe;
  std::optional<ComputerUseResult> set_value;
  std::optional<ComputerUseResult> verify;
};

std::expected<ComputerGuiStageOutcome, CapabilityStepError> run_computer_gui_stage(
    const ComputerGuiOperatePlan& plan);

struct GuiActionResults {
  ComputerUseResult set_value;
  ComputerUseResult verify;
};
std::expected<GuiActionResults, CapabilityStepError> run_computer_gui_action_session(
    const ComputerGuiOperatePlan& plan, const GuiSetValueAction& action,
    const AppStateResult& observed);
std::expected<GuiActionResults, CapabilityStepError> set_and_verify_gui_value(
    const ComputerGuiOperatePlan& plan, const ComputerUseInteractionBoundary& boundary,
    const GuiSetValueAction& action, const ComputerUseSession& session);

std::expected<std::string, CapabilityStepError> find_unique_editable_target(
    const AppStateResult& state, const GuiSetValueAction& action);
bool readback_matches_value(std::string_view value, const std::optional<std::string>& summary);

// A failed result as the step error of `stage`: "{stage}_{code}" with the error's code, else
// the receipt's blocker code, else "computer_gui_execution_failed".
std::optional<CapabilityStepError> computer_gui_result_error(std::string_view stage,
                                                             const ComputerUseResult& result);

// The dispatcher's "computer.gui.operate" route.
std::expected<CapabilityRouteOutcome, CapabilityStepError> run_computer_gui_capability(
    const CapabilityCallContext& ctx);

}  // namespace nuvra::domain::workflow_capabilities
