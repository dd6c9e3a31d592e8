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

constexpr ActionLabels kTextInput{"text_input",
                                  "text_input",
                                  "text input",
                                  "text input activation",
                                  "post_text_input",
                                  "Failed to activate the Computer Use target before typing.",
                                  "Failed to type text inside the confirmed Computer Use hot zone.",
                                  "Typed text inside the confirmed Computer Use hot zone.",
                                  "text input"};
constexpr ActionLabels kHotkey{
    "hotkey_send",
    "hotkey_send",
    "hotkey",
    "hotkey activation",
    "post_hotkey_send",
    "Failed to activate the Computer Use target before sending a hotkey.",
    "Failed to send the bounded Computer Use hotkey.",
    "Sent a bounded hotkey to the confirmed Computer Use target.",
    ""};
constexpr ActionLabels kPaste{
    "clipboard_paste",
    "hotkey_send",
    "hotkey",
    "hotkey activation",
    "post_hotkey_send",
    "Failed to activate the Computer Use target before sending a hotkey.",
    "Failed to paste the prepared clipboard content into the confirmed Computer Use target.",
    "Pasted the prepared clipboard content into the confirmed Computer Use target.",
    ""};

bj::object blocked(const ComputerUseRequestEnvelope& request, std::string_view code,
                   std::string_view message) {
  return domain::command_runs::computer_use_blocked_result(request, code, message);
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
  if (auto early = preflight_answer(app, request)) return std::move(*early);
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
  if (!request.interaction_boundary) return fail("interaction_boundary_required");
  const auto& b = *request.interaction_boundary;
  return run_action_frame(app, request, b, kTextInput,
                          [&]() -> std::expected<ActionStepDone, ActionStepFailure> {
    auto sent = send_work_bar_text_input(driver_target(b, true), payload->text,
                                         payload->submit_after_input);
    if (!sent) {
      auto failure = driver_step_failure(sent.error());
      failure.log_detail = "sessionId=" + session_text(b);
      return std::unexpected(std::move(failure));
    }
    return ActionStepDone{fmt::format("{} unicode scalar values; submitAfterInput={}; strategy={}; "
                                "axTrust={}; sessionId={}",
                                sent->scalar_count, payload->submit_after_input, sent->strategy,
                                parse_ax_trust(sent->ax_trust), session_text(b)),
                          gui_step_fields(b, sent->strategy)};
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
  if (auto early = preflight_answer(app, request)) return std::move(*early);
  auto chord = paste ? paste_chord(request.input) : check_hotkey_payload(request.input);
  if (!chord) return blocked(request, chord.error(), "Computer Use hotkey payload is invalid.");
  if (!request.interaction_boundary) return fail("interaction_boundary_required");
  const auto& b = *request.interaction_boundary;
  return run_action_frame(app, request, b, paste ? kPaste : kHotkey,
                      [&]() -> std::expected<ActionStepDone, ActionStepFailure> {
                        auto sent = send_work_bar_hotkey(driver_target(b, chord->scope != "session"),
                                                         chord->key, chord->modifiers,
                                                         chord->scope);
                        if (!sent) return std::unexpected(driver_step_failure(sent.error()));
                        return ActionStepDone{
                            fmt::format("key={}; modifiers={}; scope={}; strategy={}; axTrust={}; "
                                        "sessionId={}",
                                        chord->key, fmt::join(chord->modifiers, "+"), chord->scope,
                                        sent->strategy, parse_ax_trust(sent->ax_trust),
                                        session_text(b)),
                            gui_step_fields(b, sent->strategy)};
                      });
}

}  // namespace nuvra::commands::computer_use
