// The four element bodies share one shape: capability, gate, payload, identifiers, then one
// driver request inside the action frame.
#include "commands/computer_use/element_actions.h"

#include <functional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/computer_use/action_receipts.h"
#include "commands/computer_use/active_control.h"
#include "commands/computer_use/app_actions.h"
#include "commands/computer_use/target_window.h"
#include "commands/computer_use/work_bar_driver.h"
#include "domain/command_runs/command_results.h"
#include "domain/workflow_capabilities/computer_use_evaluation.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace cu = domain::computer_use;
using caps::ComputerUseRequestEnvelope;

constexpr std::string_view kLog = "nuvra::commands::computer_use";
constexpr std::string_view kDone = "Executed element action inside the confirmed Computer Use hot zone.";
constexpr std::string_view kFailed =
    "Failed to execute element action inside the confirmed Computer Use hot zone.";

struct ElementKind {
  std::string_view command;
  std::string_view capability;
  std::string_view words;  // "click", "set value", ...
  ActionLabels labels;
};

constexpr ActionLabels labels_for(std::string_view action, std::string_view words,
                                  std::string_view activation_words,
                                  std::string_view verification) {
  return ActionLabels{action,  action,  words,  activation_words, verification,
                      kFailed, kFailed, kDone, words};
}

constexpr ElementKind kClick{"computer_use_click_element", "computer.element.click", "click",
                             labels_for("element_click", "element click",
                                        "element click activation", "post_element_click")};
constexpr ElementKind kScroll{"computer_use_scroll_element", "computer.element.scroll", "scroll",
                              labels_for("element_scroll", "element scroll",
                                         "element scroll activation", "post_element_scroll")};
constexpr ElementKind kSelect{"computer_use_select_element", "computer.element.select", "select",
                              labels_for("element_select", "element select",
                                         "element select activation", "post_element_select")};
constexpr ElementKind kSetValue{
    "computer_use_set_element_value", "computer.element.set_value", "set value",
    labels_for("element_set_value", "element set value", "element set value activation",
               "post_element_set_value")};

bj::object blocked(const ComputerUseRequestEnvelope& request, std::string_view code,
                   std::string_view message) {
  bj::object result = domain::command_runs::computer_use_blocked_result(request, code, message);
  settle_result_receipt(request, result);
  return result;
}

DriverTarget driver_target(const caps::ComputerUseInteractionBoundary& b) {
  DriverTarget t;
  t.session_id = b.session_id;
  if (auto pid = boundary_target_pid(b)) t.target_pid = static_cast<std::int32_t>(*pid);
  return t;
}

template <class Input>
ElementRequest element_request(const Input& in) {
  ElementRequest r;
  r.state_id = in.state_id;
  r.element_id = in.element_id;
  r.expected_window_signature = in.expected_window_signature;
  if (in.execution_mode) r.execution_mode = std::string(cu::execution_mode_text(*in.execution_mode));
  return r;
}

using ElementSend = std::function<DriverResult<ElementActionReceipt>(const ElementRequest&)>;

constexpr std::string_view kUnverified =
    "Computer Use could not verify the element action; inspect the target before retrying.";
constexpr std::string_view kUnverifiedError =
    "Computer Use could not verify that the element action took effect. Check the target before "
    "retrying.";

std::string verification_line(const TargetVerification& v) {
  return fmt::format("verified={}; reasonCode={}; expected={}; actual={}; message={}", v.verified,
                     v.reason_code, v.expected_signature.value_or("unknown"),
                     v.actual_signature.value_or("unknown"), v.message);
}

bj::value ref_of(const std::optional<bj::object>& evidence) {
  return evidence ? evidence->at("evidenceId") : bj::value(nullptr);
}

// Pre observation, overlay, one driver request, the target checked again, pointer, post
// observation, in this order.
Result<bj::object> run_element(invoke::AppHandle& app, const ComputerUseRequestEnvelope& request,
                               const ElementKind& kind, ElementRequest element,
                               const ElementSend& send) {
  if (!request.interaction_boundary) return fail("interaction_boundary_required");
  const std::string_view action = kind.labels.observation_action;
  const caps::ComputerUseInteractionBoundary b = resolve_session_boundary(*request.interaction_boundary);
  const auto pre = store_gui_action_observation(app, request, action, "pre", b, std::nullopt);
  const auto overlay = caps::read_computer_use_session();
  (void)sync_computer_use_overlay(app, overlay);

  std::optional<std::pair<std::string, std::string>> failure;
  std::optional<ElementActionReceipt> sent;
  if (!b.rect) {
    failure.emplace("target_rect_unavailable",
                    "Computer Use active session boundary has no resolved rectangle.");
  } else {
    element.target = driver_target(b);
    auto reply = send(element);
    if (reply) {
      sent = std::move(*reply);
    } else if (reply.error().kind == WorkBarDriverError::Kind::kRefusal) {
      failure.emplace(reply.error().code, reply.error().message);
    } else {
      failure.emplace("os_event_failed", reply.error().text());
    }
  }
  if (failure) {
    settle_overlay_pointer(app, overlay, action);
    NUVRA_LOG_WARN(kLog, "[ComputerUse] {} failed: code={}; message={}; elementId={}; sessionId={}",
                   kind.labels.log_name, failure->first, failure->second, element.element_id,
                   b.session_id.value_or("none"));
    bj::object result =
        computer_use_action_failure_result(request, failure->first, kFailed, failure->second, pre);
    if (request.capability_id == "computer.element.click" && failure->first == "target_not_matched") {
      result["receipt"].as_object()["admissionCategory"] = "native_target_match";
    }
    settle_result_receipt(request, result);
    return result;
  }

  auto checked = verify_action_target(app, request, "post_element_action");
  const TargetVerification verification =
      checked ? *checked : target_verification_error(checked.error().text());
  move_overlay_pointer(app, overlay, action, sent->frame);
  const auto post = store_gui_action_observation(app, request, action, "post", b, verification);
  const bool verified = sent->verified != false && verification.verified;

  bj::object receipt = element_action_receipt_json(*sent);
  receipt["verified"] = verified;
  receipt["targetVerification"] = target_verification_to_json(verification);
  receipt["preObservationRef"] = ref_of(pre);
  receipt["postObservationRef"] = ref_of(post);
  if (!verified) {
    const bj::value* blocker = receipt.if_contains("blockerCode");
    if (blocker == nullptr || blocker->is_null()) {
      receipt["blockerCode"] = "post_action_target_verification_failed";
    }
  }
  const std::string detail = fmt::format(
      "strategy={}; elementId={}; windowSignature={}; axTrust={}; axElement={}; "
      "targetVerification={}",
      sent->strategy, sent->element_id, sent->window_signature, sent->ax_trust,
      sent->ax_element.value_or("unavailable"), verification_line(verification));
  const std::string_view summary = verified ? kDone : kUnverified;
  bj::value error = nullptr;
  if (!verified) {
    error = bj::object{
        {"code", sent->blocker_code.value_or("post_action_target_verification_failed")},
        {"message", kUnverifiedError},
        {"recoverable", true}};
  }
  bj::array evidence;
  if (pre) evidence.push_back(*pre);
  if (post) evidence.push_back(*post);
  NUVRA_LOG_INFO(kLog, "[ComputerUse] {} {}: {}", kind.labels.log_name,
                 verified ? "completed" : "not verified", detail);
  return computer_use_result(request, verified ? "completed" : "failed",
                             gui_target_to_json(observe_foreground_target()),
                             build_action_receipt(request, action, summary, detail, receipt),
                             std::move(evidence), std::move(error));
}

template <class Input>
using ElementOperation = Result<bj::object> (*)(invoke::AppHandle&, const ComputerUseRequestEnvelope&,
                                                const Input&);

template <class Input>
Result<bj::object> element_body(invoke::AppHandle& app, const ComputerUseRequestEnvelope& request,
                                const ElementKind& kind, ElementOperation<Input> operation) {
  if (request.capability_id != kind.capability) {
    return blocked(request, "capability_mismatch",
                   fmt::format("{} only accepts {}.", kind.command, kind.capability));
  }
  auto input = from_json_value<Input>(request.input);
  if (!input) {
    return blocked(request, "element_input_invalid",
                   fmt::format("Computer Use element {} input is invalid: {}", kind.words,
                               input.error().text()));
  }
  if (is_blank(input->state_id) || is_blank(input->element_id) ||
      is_blank(input->expected_window_signature)) {
    return blocked(request, "element_input_invalid",
                   fmt::format("Computer Use element {} requires stateId, elementId, and "
                               "expectedWindowSignature.",
                               kind.words));
  }
  auto gate = run_computer_use_preflight(app, request);
  if (auto* e = std::get_if<PreflightError>(&gate)) return fail(e->text);
  if (auto* b = std::get_if<PreflightBlocked>(&gate)) {
    bj::object result = std::move(b->result);
    if (&kind == &kClick) {
      const bj::value& error = result.at("error");
      const std::string code = error.is_object() ? std::string(error.at("code").as_string())
                                                 : std::string("preflight_blocked");
      if (auto category = click_admission_category(code)) {
        result["receipt"].as_object()["admissionCategory"] = *category;
      }
    }
    settle_result_receipt(request, result);
    return result;
  }
  return operation(app, request, *input);
}

}  // namespace

std::optional<std::string_view> click_admission_category(std::string_view code) {
  if (code == "stale_observation" || code == "missing_pre_observation") return "observation_freshness";
  if (code == "target_not_matched" || code == "preflight_blocked") return "session_boundary";
  return std::nullopt;
}

Result<bj::object> run_element_click(invoke::AppHandle& app,
                                     const ComputerUseRequestEnvelope& request,
                                     const cu::ComputerUseElementClickInput& in) {
  return run_element(app, request, kClick, element_request(in), send_work_bar_element_click);
}

Result<bj::object> run_element_scroll(invoke::AppHandle& app,
                                      const ComputerUseRequestEnvelope& request,
                                      const cu::ComputerUseElementScrollInput& in) {
  const std::string direction = in.direction;
  const std::optional<double> pages = in.pages;
  return run_element(
      app, request, kScroll, element_request(in),
      [&](const ElementRequest& r) { return send_work_bar_element_scroll(r, direction, pages); });
}

Result<bj::object> run_element_select(invoke::AppHandle& app,
                                      const ComputerUseRequestEnvelope& request,
                                      const cu::ComputerUseElementSelectInput& in) {
  return run_element(app, request, kSelect, element_request(in), send_work_bar_element_select);
}

Result<bj::object> run_element_set_value(invoke::AppHandle& app,
                                         const ComputerUseRequestEnvelope& request,
                                         const cu::ComputerUseElementSetValueInput& in) {
  // The value reaches the driver alone, never the summary or the evidence.
  const std::string value = in.value;
  return run_element(
      app, request, kSetValue, element_request(in),
      [&](const ElementRequest& r) { return send_work_bar_element_set_value(r, value); });
}

Result<bj::object> click_computer_use_element(invoke::AppHandle& app,
                                              const ComputerUseRequestEnvelope& request) {
  return element_body<cu::ComputerUseElementClickInput>(app, request, kClick, &run_element_click);
}

Result<bj::object> scroll_computer_use_element(invoke::AppHandle& app,
                                               const ComputerUseRequestEnvelope& request) {
  return element_body<cu::ComputerUseElementScrollInput>(app, request, kScroll,
                                                         &run_element_scroll);
}

Result<bj::object> select_computer_use_element(invoke::AppHandle& app,
                                               const ComputerUseRequestEnvelope& request) {
  return element_body<cu::ComputerUseElementSelectInput>(app, request, kSelect,
                                                         &run_element_select);
}

Result<bj::object> set_computer_use_element_value(invoke::AppHandle& app,
                                                  const ComputerUseRequestEnvelope& request) {
  return element_body<cu::ComputerUseElementSetValueInput>(app, request, kSetValue,
                                                           &run_element_set_value);
}

}  // namespace nuvra::commands::computer_use
