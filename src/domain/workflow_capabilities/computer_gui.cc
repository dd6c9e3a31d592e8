// GUI operation nodes: request admission, the open/observe/compose stage and the route.
#include "domain/workflow_capabilities/computer_gui.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/workflow/execution_scope.h"
#include "domain/workflow_capabilities/desktop_handle.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "domain/workflow_expressions/request_assembly.h"
#include "platform/desktop_accessibility.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace json = boost::json;

namespace {

constexpr std::string_view kGuiRoute = "nuvra.workflow.computer.gui.operate";

CapabilityStepError err(std::string code, std::string message) {
  return CapabilityStepError{std::move(code), std::move(message)};
}

std::optional<std::string> first_non_blank(const json::object& o,
                                           std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const auto* v = o.if_contains(key);
    if (!v || !v->is_string()) continue;
    const auto trimmed = trim(std::string_view(v->get_string()));
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// The first key present decides: a non-blank text, else none.
std::optional<std::string> first_present(const json::object& o, std::string_view key,
                                         std::string_view alias) {
  const auto* v = o.if_contains(key);
  if (!v) v = o.if_contains(alias);
  if (!v || !v->is_string()) return std::nullopt;
  const auto trimmed = trim(std::string_view(v->get_string()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

json::value nullable(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

std::optional<GuiSetValueAction> parse_action(const json::value& action) {
  const auto* o = action.if_object();
  if (!o) return std::nullopt;
  const auto* kind = o->if_contains("kind");
  if (!kind || !kind->is_string() || kind->get_string() != "set_value") return std::nullopt;
  const auto* locator = o->if_contains("locator");
  const auto* lo = locator ? locator->if_object() : nullptr;
  if (!lo) return std::nullopt;
  const auto* lk = lo->if_contains("kind");
  if (!lk || !lk->is_string() || (lk->get_string() != "label" && lk->get_string() != "identifier"))
    return std::nullopt;
  const auto* lv = lo->if_contains("value");
  if (!lv || !lv->is_string()) return std::nullopt;
  const auto locator_value = trim(std::string_view(lv->get_string()));
  if (locator_value.empty()) return std::nullopt;
  const auto* value = o->if_contains("value");
  if (!value || !value->is_string()) return std::nullopt;
  return GuiSetValueAction{std::string(lk->get_string()), std::string(locator_value),
                           std::string(value->get_string())};
}

ComputerUseRequestEnvelope derived_request(const ComputerUseRequestEnvelope& observe,
                                           std::string_view suffix,
                                           const ComputerUseInteractionBoundary& boundary) {
  ComputerUseRequestEnvelope out = observe;
  out.request_id = observe.request_id + std::string(suffix);
  out.interaction_boundary = boundary;
  return out;
}

bool is_editable(const AppStateElementResult& e) {
  static constexpr std::string_view kRoles[] = {"edit",         "text area",   "text field",
                                                "axtextarea",   "axtextfield", "axcombobox",
                                                "axsearchfield"};
  const std::string role = lowercase_unicode(e.role);
  for (auto r : kRoles)
    if (role == r) return true;
  for (const auto& a : e.actions)
    if (a == "set_value") return true;
  return false;
}

void collect_targets(const std::vector<AppStateElementResult>& elements,
                     const GuiSetValueAction& action, std::vector<std::string>& out) {
  for (const auto& e : elements) {
    const auto& field = action.locator_kind == "identifier" ? e.identifier : e.label;
    if (field && *field == action.locator_value && e.enabled && is_editable(e))
      out.push_back(e.element_id);
    collect_targets(e.children, action, out);
  }
}

void collect_summaries(const std::vector<AppStateElementResult>& elements, std::string_view id,
                       std::vector<std::string>& out) {
  for (const auto& e : elements) {
    if (e.element_id == id && e.value_summary) out.push_back(*e.value_summary);
    collect_summaries(e.children, id, out);
  }
}

// Observed state of a result: none, invalid (decoder text) or the state.
std::expected<AppStateResult, CapabilityStepError> observed_state(const ComputerUseResult& result,
                                                                  std::string_view missing_code,
                                                                  std::string_view missing_message,
                                                                  std::string_view invalid_code) {
  if (!result.app_state || result.app_state->is_null())
    return std::unexpected(err(std::string(missing_code), std::string(missing_message)));
  auto state = decode_app_state(*result.app_state);
  if (!state) return std::unexpected(err(std::string(invalid_code), state.error()));
  return std::move(*state);
}

std::expected<ComputerUseResult, CapabilityStepError> call_checked(
    std::expected<ComputerUseResult, std::string> result, std::string_view failed_code,
    std::string_view stage) {
  if (!result) return std::unexpected(err(std::string(failed_code), result.error()));
  if (auto e = computer_gui_result_error(stage, *result)) return std::unexpected(*e);
  return std::move(*result);
}

}  // namespace

std::optional<CapabilityStepError> computer_gui_result_error(std::string_view stage,
                                                             const ComputerUseResult& result) {
  workflow::DesktopActionOutcome outcome;
  outcome.failed = !result.success;
  if (result.error)
    outcome.error = workflow::StepRefusal{result.error->code, result.error->message};
  if (result.receipt) {
    outcome.reason_code = result.receipt->blocker_code;
    outcome.summary = result.receipt->public_summary;
  }
  auto refusal = workflow::computer_gui_execution_error(stage, outcome);
  if (!refusal) return std::nullopt;
  return err(std::move(refusal->code), std::move(refusal->message));
}

std::expected<ComputerGuiOperatePlan, CapabilityStepError> check_computer_gui_request_contract(
    const workflow::WorkflowNode& node, const workflow::WorkflowRun& run,
    std::span<const workflow::WorkflowApprovalRecord> approvals, const json::value& request) {
  const auto* approval = approved_entry(approvals, node.id);
  if (!approval)
    return std::unexpected(err("computer_gui_approval_required",
                               "computer.gui.operate requires an approved Workflow node before "
                               "desktop execution."));
  static const json::object kEmpty;
  const json::object& o = request.is_object() ? request.get_object() : kEmpty;
  const std::string recipe =
      first_non_blank(o, {"recipeKind", "recipe_kind"}).value_or("app_inspect");
  if (recipe != "app_inspect" && recipe != "gui_compose")
    return std::unexpected(
        err("computer_gui_recipe_not_ready",
            "Workflow GUI recipe '" + recipe + "' is not available for real execution yet."));
  std::optional<GuiSetValueAction> action;
  if (recipe == "gui_compose") {
    const auto* a = request.is_object() ? o.if_contains("action") : nullptr;
    if (!a)
      return std::unexpected(err("computer_gui_action_required",
                                 "gui_compose requires one explicit set_value action."));
    action = parse_action(*a);
    if (!action)
      return std::unexpected(err("computer_gui_action_invalid",
                                 "gui_compose requires action.kind=set_value, an exact identifier "
                                 "or label locator, and a string value."));
  }
  const auto target_error = [] {
    return std::unexpected(
        err("computer_gui_target_required",
            "computer.gui.operate requires targetApp with appName or bundleId."));
  };
  const json::value* target = o.if_contains("targetApp");
  if (!target) target = o.if_contains("target_app");
  if (!target || !target->is_object()) return target_error();
  const auto& t = target->get_object();
  const auto app_name = first_present(t, "appName", "app_name");
  const auto bundle_id = first_present(t, "bundleId", "bundle_id");
  const auto window_title = first_present(t, "windowTitle", "window_title");
  if (!app_name && !bundle_id) return target_error();

  ComputerUseInteractionBoundary boundary;
  boundary.app_name = app_name;
  boundary.bundle_id = bundle_id;
  boundary.window_title = window_title;
  boundary.locked = true;
  boundary.user_visible = true;
  const WorkflowComputerUseContext context{
      run, node, std::nullopt, boundary,
      ComputerUseApprovalEvidence{"workflow:" + run.id + ":" + node.id + ":" + approval->created_at,
                                  approval->operator_name, approval->created_at}};
  const std::string prefix = "workflow-" + run.id + "-" + node.id;
  ComputerGuiOperatePlan plan;
  plan.recipe_kind = recipe;
  plan.open_request = build_workflow_computer_use_envelope(
      context, prefix + "-open", "computer.app.open",
      json::object{{"appName", nullable(app_name)},
                   {"bundleId", nullable(bundle_id)},
                   {"reason", "Workflow approved target application inspection"},
                   {"windowTitle", nullable(window_title)}});
  plan.observe_request = build_workflow_computer_use_envelope(
      context, prefix + "-observe", "computer.app.state",
      json::object{{"appName", nullable(app_name)},
                   {"bundleId", nullable(bundle_id)},
                   {"includeRelatedWindows", false},
                   {"readWithoutSessionSignature", true},
                   {"skipScreenshotEvidence", recipe == "gui_compose"},
                   {"windowTitle", nullable(window_title)}});
  plan.set_value = std::move(action);
  return plan;
}

bool readback_matches_value(std::string_view value, const std::optional<std::string>& summary) {
  if (value.empty()) return !summary;
  if (platform::value_looks_secret(std::string(value))) return summary == "redacted";
  const std::size_t chars = char_count(value);
  if (chars <= 16) return summary && *summary == value;
  return summary == fmt::format("text_length:{}", chars);
}

std::expected<std::string, CapabilityStepError> find_unique_editable_target(
    const AppStateResult& state, const GuiSetValueAction& action) {
  std::vector<std::string> ids;
  collect_targets(state.elements, action, ids);
  if (ids.size() != 1)
    return std::unexpected(err("computer_gui_target_not_unique",
                               fmt::format("Expected one editable target, found {}", ids.size())));
  return ids.front();
}

std::expected<GuiActionResults, CapabilityStepError> set_and_verify_gui_value(
    const ComputerGuiOperatePlan& plan, const ComputerUseInteractionBoundary& boundary,
    const GuiSetValueAction& action, const ComputerUseSession& session) {
  const auto& calls = computer_use_calls();
  auto before = call_checked(
      calls.observe_app_state(derived_request(plan.observe_request, "-before-action", boundary)),
      "computer_gui_observe_failed", "computer_gui_observe");
  if (!before) return std::unexpected(before.error());
  auto before_state =
      observed_state(*before, "computer_gui_state_missing", "Target app state is unavailable.",
                     "computer_gui_state_invalid");
  if (!before_state) return std::unexpected(before_state.error());
  auto element = find_unique_editable_target(*before_state, action);
  if (!element) return std::unexpected(element.error());

  auto set_request = derived_request(plan.observe_request, "-set-value", boundary);
  set_request.capability_id = "computer.element.set_value";
  set_request.input = json::object{{"elementId", *element},
                                   {"expectedWindowSignature", before_state->window_signature},
                                   {"stateId", before_state->state_id},
                                   {"value", action.value}};
  auto set = call_checked(calls.set_element_value(session, set_request),
                          "computer_gui_set_value_failed", "computer_gui_set_value");
  if (!set) return std::unexpected(set.error());

  auto after = call_checked(
      calls.observe_app_state(derived_request(plan.observe_request, "-after-action", boundary)),
      "computer_gui_verify_failed", "computer_gui_verify");
  if (!after) return std::unexpected(after.error());
  auto after_state =
      observed_state(*after, "computer_gui_verify_missing", "Readback state is unavailable.",
                     "computer_gui_verify_invalid");
  if (!after_state) return std::unexpected(after_state.error());
  auto readback_element = find_unique_editable_target(*after_state, action);
  if (!readback_element) return std::unexpected(readback_element.error());
  std::vector<std::string> summaries;
  collect_summaries(after_state->elements, *readback_element, summaries);
  const std::optional<std::string> summary =
      summaries.empty() ? std::nullopt : std::optional<std::string>(summaries.front());
  if (summaries.size() > 1 || !readback_matches_value(action.value, summary))
    return std::unexpected(err("computer_gui_readback_mismatch",
                               "The target value could not be verified after the desktop action."));
  return GuiActionResults{std::move(*set), std::move(*after)};
}

std::expected<GuiActionResults, CapabilityStepError> run_computer_gui_action_session(
    const ComputerGuiOperatePlan& plan, const GuiSetValueAction& action,
    const AppStateResult& observed) {
  if (auto desktop = workflow_desktop_handle(); !desktop) return std::unexpected(desktop.error());
  if (active_computer_use_session())
    return std::unexpected(err("computer_gui_session_busy",
                               "Another Computer Use session is active; retry after it finishes."));
  if (!plan.observe_request.interaction_boundary)
    return std::unexpected(
        err("computer_gui_boundary_missing", "Desktop target boundary is missing."));
  if (!observed.window_frame)
    return std::unexpected(
        err("computer_gui_target_rect_missing", "The observed target window has no usable frame."));
  const auto& f = *observed.window_frame;
  if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.width) ||
      !std::isfinite(f.height) || f.width < 80 || f.height < 60)
    return std::unexpected(
        err("computer_gui_target_rect_invalid", "The observed target window frame is invalid."));
  ComputerUseInteractionBoundary boundary = *plan.observe_request.interaction_boundary;
  boundary.rect = ComputerUseBoundaryRect{f.x, f.y, f.width, f.height};
  if (observed.process_id > 0) boundary.target_pid = observed.process_id;
  const std::string session_id = plan.observe_request.request_id + "-gui";
  auto session = start_computer_use_session(session_id, boundary);
  if (!session) return std::unexpected(err("computer_gui_session_start_failed", session.error()));
  std::expected<GuiActionResults, CapabilityStepError> result =
      std::unexpected(err("computer_gui_execution_failed", "The desktop action did not complete."));
  try {
    result = set_and_verify_gui_value(plan, boundary, action, *session);
  } catch (const std::exception& e) {
    result = std::unexpected(err("computer_gui_execution_failed", e.what()));
  }
  // The session ends on every path once started, whatever the action did.
  if (auto ended = end_computer_use_session(session_id, "workflow_gui_action_completed"); !ended)
    return std::unexpected(err("computer_gui_session_cleanup_failed", ended.error()));
  return result;
}

std::expected<ComputerGuiStageOutcome, CapabilityStepError> run_computer_gui_stage(
    const ComputerGuiOperatePlan& plan) {
  const auto& calls = computer_use_calls();
  auto open = call_checked(calls.open_target(plan.open_request), "computer_gui_open_failed",
                           "computer_gui_open");
  if (!open) return std::unexpected(open.error());
  auto observe = call_checked(calls.observe_app_state(plan.observe_request),
                              "computer_gui_observe_failed", "computer_gui_observe");
  if (!observe) return std::unexpected(observe.error());
  ComputerGuiStageOutcome outcome{std::move(*open), std::move(*observe), std::nullopt,
                                  std::nullopt};
  if (!plan.set_value) return outcome;
  auto state = observed_state(outcome.observe, "computer_gui_state_missing",
                              "Target app state is unavailable.", "computer_gui_state_invalid");
  if (!state) return std::unexpected(state.error());
  auto action = run_computer_gui_action_session(plan, *plan.set_value, *state);
  if (!action) return std::unexpected(action.error());
  outcome.set_value = std::move(action->set_value);
  outcome.verify = std::move(action->verify);
  return outcome;
}

std::expected<CapabilityRouteOutcome, CapabilityStepError> run_computer_gui_capability(
    const CapabilityCallContext& ctx) {
  auto plan = check_computer_gui_request_contract(ctx.node, ctx.run, ctx.approvals, ctx.input);
  if (!plan) return std::unexpected(plan.error());
  std::expected<ComputerGuiStageOutcome, CapabilityStepError> stage =
      std::unexpected(err("computer_gui_execution_failed", "The desktop stage did not run."));
  try {
    stage = run_computer_gui_stage(*plan);
  } catch (const std::exception& e) {
    return std::unexpected(err("computer_gui_execution_failed",
                               fmt::format("workflow_computer_gui_worker_failed: {}", e.what())));
  }
  if (!stage) return std::unexpected(stage.error());

  const ComputerUseResult& last = stage->verify ? *stage->verify : stage->observe;
  json::object observation{
      {"elementCount", 0}, {"relatedWindowCount", 0}, {"windowSignature", nullptr}};
  json::array evidence;
  if (last.app_state) {
    if (auto state = decode_app_state(*last.app_state)) {
      observation["elementCount"] = count_app_state_elements(*state);
      observation["relatedWindowCount"] = state->related_window_count;
      observation["windowSignature"] = state->window_signature;
    }
  }
  json::array receipts;
  for (const ComputerUseResult* r :
       {&stage->open, &stage->observe, stage->set_value ? &*stage->set_value : nullptr,
        stage->verify ? &*stage->verify : nullptr}) {
    if (!r || !r->receipt) continue;
    receipts.push_back(computer_use_receipt_to_json(*r->receipt));
    for (const auto& ref : {r->receipt->pre_observation_ref, r->receipt->post_observation_ref})
      if (ref) evidence.emplace_back("computer-use-observation:" + *ref);
  }
  const auto& b = *plan->open_request.interaction_boundary;
  ComputerUseActionTarget target;
  target.app_name = b.app_name;
  target.bundle_id = b.bundle_id;
  target.window_title = b.window_title;
  const auto entry = [](std::string_view stage_name, std::string_view summary) {
    return json::object{{"stage", stage_name}, {"status", "completed"}, {"summary", summary}};
  };
  json::object output{
      {"action", plan->set_value
                     ? json::value(json::object{{"kind", "set_value"}, {"verified", true}})
                     : json::value(nullptr)},
      {"actionRouteDecision", workflow_expressions::action_route_decision("runtime", kGuiRoute)},
      {"capabilityId", ctx.capability_id},
      {"capabilityRunId", ctx.capability_run_id},
      {"evidenceRefs", std::move(evidence)},
      {"observation", std::move(observation)},
      {"receipts", std::move(receipts)},
      {"recipeKind", kGuiRoute},
      {"redaction", json::object{{"nativePayloadReturned", false},
                                 {"rawAxReturned", false},
                                 {"rawScreenshotReturned", false}}},
      {"status", "succeeded"},
      {"target", gui_action_target_to_json(target)},
      {"timeline",
       json::array{
           entry("open_recover", "Target application was opened or recovered."),
           entry("observe", "Target application window was observed through Nuvra Computer Use."),
           entry("verify",
                 "The exact desktop element value was read back after "
                 "mutation.")}}};
  CapabilityRouteOutcome out;
  out.output = std::move(output);
  out.resolved_capability_id = std::string(kGuiRoute);
  return out;
}

}  // namespace nuvra::domain::workflow_capabilities
