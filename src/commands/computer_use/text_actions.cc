// Text input and hotkeys: one driver step inside the action frame. The typed text itself is
// never written to evidence or logs; only its length is.
#include "commands/computer_use/text_actions.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/computer_use/active_control.h"
#include "commands/computer_use/work_bar_driver.h"
#include "domain/command_runs/command_results.h"
#include "domain/computer_use/action_inputs.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace cu = domain::computer_use;
using caps::ComputerUseRequestEnvelope;

constexpr std::string_view kLog = "nuvra::commands::computer_use";

struct StepFailure {
  std::string code;
  std::string message;
};

StepFailure step_failure(const WorkBarDriverError& e) {
  if (e.kind == WorkBarDriverError::Kind::kRefusal) return {e.code, e.message};
  return {"os_event_failed", e.text()};
}

DriverTarget driver_target(const caps::ComputerUseInteractionBoundary& b, bool with_pid) {
  DriverTarget t;
  t.session_id = b.session_id;
  if (with_pid) {
    if (auto pid = boundary_target_pid(b)) t.target_pid = static_cast<std::int32_t>(*pid);
  }
  return t;
}

std::string session_text(const caps::ComputerUseInteractionBoundary& b) {
  return b.session_id.value_or("none");
}

bj::value target_summary(const caps::ComputerUseInteractionBoundary& b) {
  auto pid = boundary_target_pid(b);
  return pid ? bj::value(fmt::format("pid={}", *pid)) : bj::value(nullptr);
}

// What differs between the three actions of the frame.
struct TextAction {
  std::string_view observation_action;
  std::string_view activation_label;
  std::string_view restore_label;
  std::string_view activation_restore_label;
  std::string_view verification_label;
  std::string_view activation_refusal;
  std::string_view step_failure;
  std::string_view public_summary;
};

constexpr TextAction kTextInput{"text_input",
                                "text_input",
                                "text input",
                                "text input activation",
                                "post_text_input",
                                "Failed to activate the Computer Use target before typing.",
                                "Failed to type text inside the confirmed Computer Use hot zone.",
                                "Typed text inside the confirmed Computer Use hot zone."};
constexpr TextAction kHotkey{
    "hotkey_send",
    "hotkey_send",
    "hotkey",
    "hotkey activation",
    "post_hotkey_send",
    "Failed to activate the Computer Use target before sending a hotkey.",
    "Failed to send the bounded Computer Use hotkey.",
    "Sent a bounded hotkey to the confirmed Computer Use target."};
constexpr TextAction kPaste{
    "clipboard_paste",
    "hotkey_send",
    "hotkey",
    "hotkey activation",
    "post_hotkey_send",
    "Failed to activate the Computer Use target before sending a hotkey.",
    "Failed to paste the prepared clipboard content into the confirmed Computer Use target.",
    "Pasted the prepared clipboard content into the confirmed Computer Use target."};

struct StepDone {
  std::string strategy;
  std::string summary;  // without the activation and verification parts
};

// Steps 5 to 14 of an action; `step` runs the one driver request.
Result<bj::object> run_in_frame(invoke::AppHandle& app, const ComputerUseRequestEnvelope& request,
                                const TextAction& action,
                                const std::function<std::expected<StepDone, StepFailure>()>& step) {
  if (!request.interaction_boundary) return fail("interaction_boundary_required");
  const auto& boundary = *request.interaction_boundary;
  const auto before = caps::read_computer_use_session();
  hide_overlay_for_action(app);
  auto activation = activate_boundary_target(boundary, action.activation_label);
  if (!activation) {
    restore_overlay_after_action(app, before, action.activation_restore_label);
    return computer_use_intercepted_result(request, activation.error().code,
                                           action.activation_refusal, activation.error().message);
  }
  const auto pre = store_gui_action_observation(app, request, action.observation_action, "pre",
                                                boundary, std::nullopt);
  auto done = step();
  restore_overlay_after_action(app, before, action.restore_label);
  if (!done) {
    if (&action == &kTextInput) {
      NUVRA_LOG_WARN(kLog, "[ComputerUse] text input failed: code={}; message={}; sessionId={}",
                     done.error().code, done.error().message, session_text(boundary));
    }
    return computer_use_action_failure_result(request, done.error().code, action.step_failure,
                                              done.error().message, pre);
  }
  ActionCompletion c;
  c.action = std::string(action.observation_action);
  c.verification_label = std::string(action.verification_label);
  c.public_summary = std::string(action.public_summary);
  c.summary = done->summary;
  c.activation = *activation;
  c.pre = pre;
  c.fields = bj::object{{"targetMatched", true},
                        {"hitTestPassed", nullptr},
                        {"actionPerformed", true},
                        {"verified", true},
                        {"blockerCode", nullptr},
                        {"strategy", done->strategy},
                        {"targetSummary", target_summary(boundary)}};
  bj::object result = complete_gui_action(app, request, boundary, std::move(c));
  if (&action == &kTextInput) {
    const auto& summary = result.at("receipt").at("privateSummary");
    NUVRA_LOG_INFO(kLog, "[ComputerUse] text input completed: {}",
                   summary.is_string() ? std::string(summary.get_string()) : std::string());
  }
  return result;
}

bj::object blocked(const ComputerUseRequestEnvelope& request, std::string_view code,
                   std::string_view message) {
  return domain::command_runs::computer_use_blocked_result(request, code, message);
}

// Proceed (nothing), the preflight's blocked result, or its error text.
std::optional<Result<bj::object>> preflight(invoke::AppHandle& app,
                                            const ComputerUseRequestEnvelope& request) {
  auto outcome = run_computer_use_preflight(app, request);
  if (auto* b = std::get_if<PreflightBlocked>(&outcome)) return Result<bj::object>(b->result);
  if (auto* e = std::get_if<PreflightError>(&outcome)) return Result<bj::object>(fail(e->text));
  return std::nullopt;
}

std::string trimmed_lower(std::string_view text) { return ascii_lowercase(trim(text)); }

}  // namespace

std::string_view parse_ax_trust(std::string_view text) {
  if (text == "trusted") return "trusted";
  if (text == "untrusted") return "untrusted";
  return "unknown";
}

std::expected<HotkeyChord, std::string> check_hotkey_payload(const bj::value& input) {
  auto payload = from_json_value<cu::ComputerUseHotkeyPayload>(input);
  if (!payload) return std::unexpected("解析 Computer Use hotkey input 失败: " + payload.error().text());
  HotkeyChord chord;
  chord.key = normalize_hotkey_key(payload->key);
  for (const std::string& m : payload->modifiers) {
    std::string normal = trimmed_lower(m);
    if (!normal.empty()) chord.modifiers.push_back(std::move(normal));
  }
  chord.scope = payload->scope ? trimmed_lower(*payload->scope) : std::string("target");
  if (chord.scope != "target" && chord.scope != "session") {
    return std::unexpected(std::string("hotkey_scope_not_allowed"));
  }
  const auto& k = chord.key;
  const auto& mods = chord.modifiers;
  const bool target = chord.scope == "target";
  if (k == "escape" && mods.empty()) return chord;
  if (k == "return" && mods.empty() && target) return chord;
  if (k == "n" && mods == std::vector<std::string>{"command"} && target) return chord;
  if (k == "l" && mods.size() == 2 &&
      ((mods[0] == "command" && mods[1] == "option") ||
       (mods[0] == "option" && mods[1] == "command"))) {
    return chord;
  }
  if (k == "escape") return std::unexpected(std::string("hotkey_modifiers_not_allowed"));
  return std::unexpected(std::string("hotkey_not_allowed"));
}

std::expected<HotkeyChord, std::string> paste_chord(const bj::value& input) {
  HotkeyChord chord{"v", {"control"}, "target"};
  if (const auto* o = input.if_object()) {
    if (const auto* s = o->if_contains("scope"); s && s->is_string()) {
      const std::string_view scope = trim(std::string_view(s->get_string()));
      if (scope == "session") {
        chord.scope = "session";
      } else if (!scope.empty() && scope != "target") {
        return std::unexpected(std::string("hotkey_scope_not_allowed"));
      }
    }
  }
  return chord;
}

Result<bj::object> computer_use_input_text(invoke::AppHandle& app,
                                           const ComputerUseRequestEnvelope& request) {
  if (request.capability_id != "computer.text.input") {
    return blocked(request, "capability_mismatch",
                   "computer_use_input_text only accepts computer.text.input.");
  }
  if (auto early = preflight(app, request)) return std::move(*early);
  constexpr std::string_view kInvalid = "Computer Use text input payload is invalid.";
  auto payload = from_json_value<cu::ComputerUseTextInputPayload>(request.input);
  if (!payload) {
    return blocked(request, "解析 Computer Use text input 失败: " + payload.error().text(),
                   kInvalid);
  }
  if (is_blank(payload->text)) return blocked(request, "text_required", kInvalid);
  if (char_count(payload->text) > kMaxTextInputScalars) {
    return blocked(request, "text_too_large", kInvalid);
  }
  return run_in_frame(app, request, kTextInput, [&]() -> std::expected<StepDone, StepFailure> {
    const auto& b = *request.interaction_boundary;
    auto sent = send_work_bar_text_input(driver_target(b, true), payload->text,
                                         payload->submit_after_input);
    if (!sent) return std::unexpected(step_failure(sent.error()));
    return StepDone{sent->strategy,
                    fmt::format("{} unicode scalar values; submitAfterInput={}; strategy={}; "
                                "axTrust={}; sessionId={}",
                                sent->scalar_count, payload->submit_after_input, sent->strategy,
                                parse_ax_trust(sent->ax_trust), session_text(b))};
  });
}

Result<bj::object> computer_use_send_hotkey(invoke::AppHandle& app,
                                            const ComputerUseRequestEnvelope& request) {
  const bool paste = request.capability_id == "computer.text.paste";
  if (!paste && request.capability_id != "computer.hotkey.send") {
    return blocked(request, "capability_mismatch",
                   "computer_use_send_hotkey only accepts computer.hotkey.send or "
                   "computer.text.paste.");
  }
  if (auto early = preflight(app, request)) return std::move(*early);
  auto chord = paste ? paste_chord(request.input) : check_hotkey_payload(request.input);
  if (!chord) return blocked(request, chord.error(), "Computer Use hotkey payload is invalid.");
  return run_in_frame(app, request, paste ? kPaste : kHotkey,
                      [&]() -> std::expected<StepDone, StepFailure> {
                        const auto& b = *request.interaction_boundary;
                        auto sent = send_work_bar_hotkey(driver_target(b, chord->scope != "session"),
                                                         chord->key, chord->modifiers,
                                                         chord->scope);
                        if (!sent) return std::unexpected(step_failure(sent.error()));
                        return StepDone{
                            sent->strategy,
                            fmt::format("key={}; modifiers={}; scope={}; strategy={}; axTrust={}; "
                                        "sessionId={}",
                                        chord->key, fmt::join(chord->modifiers, "+"), chord->scope,
                                        sent->strategy, parse_ax_trust(sent->ax_trust),
                                        session_text(b))};
                      });
}

}  // namespace nuvra::commands::computer_use
