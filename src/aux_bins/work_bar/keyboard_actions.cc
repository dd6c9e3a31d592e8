// Typing a text and sending a hotkey into the target window.
#include <algorithm>
#include <chrono>
#include <thread>

#include "aux_bins/work_bar/actions.h"
#include "utils/text.h"

namespace nuvra::work_bar {
namespace bj = boost::json;
using platform::InputRecord;

namespace {

constexpr std::size_t kMaxTypedCharacters = 4096;

std::optional<bool> submit_word(std::string_view text) {
  const std::string w = ascii_lowercase(trim(text));
  if (w == "1" || w == "on" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "no" || w == "off" || w == "false") return false;
  return std::nullopt;
}

bool read_submit_flag(const bj::value& arguments) {
  const bj::object* o = arguments.if_object();
  if (o == nullptr) return false;
  if (const bj::value* v = o->if_contains("submitAfterInput")) {
    if (v->is_bool()) return v->as_bool();
    if (v->is_string()) {
      if (auto flag = submit_word(v->as_string())) return *flag;
    }
  }
  if (const bj::value* v = o->if_contains("submit_after_input")) {
    if (v->is_bool()) return v->as_bool();
    if (v->is_string()) return submit_word(v->as_string()).value_or(false);
  }
  return false;
}

std::optional<std::uint16_t> hotkey_key_code(std::string_view key) {
  const std::string k = ascii_lowercase(key);
  if (k == "esc" || k == "escape") return 27;
  if (k == "enter" || k == "return") return 13;
  if (k.size() == 1 && k[0] >= '0' && k[0] <= '9') return static_cast<std::uint16_t>(k[0]);
  if (k.size() == 1 && k[0] >= 'a' && k[0] <= 'z') return static_cast<std::uint16_t>(k[0] - 32);
  return std::nullopt;
}

}  // namespace

DriverStatus send_driver_inputs(const std::vector<InputRecord>& inputs) {
  if (inputs.empty()) return {};
  if (platform::send_input_records(inputs) != inputs.size()) {
    return std::unexpected(DriverFailure{
        "windows_send_input_blocked",
        "Windows blocked the Work Bar driver input action. This can happen for UAC prompts, "
        "administrator windows, protected apps, or cross-integrity boundaries."});
  }
  return {};
}

std::expected<std::uint16_t, DriverFailure> parse_hotkey_modifier(std::string_view name) {
  const std::string n = ascii_lowercase(trim(name));
  if (n == "ctrl" || n == "control" || n == "cmd" || n == "command") return 17;
  if (n == "shift") return 16;
  if (n == "alt" || n == "option") return 18;
  return std::unexpected(DriverFailure{
      "hotkey_modifier_not_supported",
      "Windows Work Bar does not support hotkey modifier '" + std::string(name) + "'."});
}

DriverReceipt run_text_input(const bj::value& arguments) {
  constexpr std::string_view kind = "desktop.text.input";
  auto target = resolve_target_window(arguments);
  if (!target)
    return blocked_receipt(kind, "target_not_matched",
                           "Windows Work Bar could not resolve a target window for text input.");
  const bj::value* text_value = request_key(arguments, "text");
  if (text_value == nullptr || !text_value->is_string() ||
      trim(std::string_view(text_value->as_string())).empty()) {
    return blocked_receipt(kind, "missing_text",
                           "Windows Work Bar text input requires a non-empty text value from Nuvra "
                           "Desktop.");
  }
  const std::string text(text_value->as_string());
  const std::size_t count = char_count(text);
  if (count > kMaxTypedCharacters)
    return blocked_receipt(kind, "text_input_too_large",
                           "Windows Work Bar text input exceeded the bounded driver limit.");
  const bool submit = read_submit_flag(arguments);
  const std::string summary = "text_input:" + std::to_string(target->process_id);
  if (target->hwnd == 0 || !platform::is_window(target->hwnd))
    return blocked_receipt(kind, "target_not_matched",
                           "Windows Work Bar text input target window is no longer available.");
  platform::set_foreground_window(target->hwnd);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  auto units = utf8_to_utf16(text);
  for (char16_t unit : units.value_or(std::u16string{})) {
    if (auto sent = send_driver_inputs({{InputRecord::Kind::kUnitDown, unit},
                                        {InputRecord::Kind::kUnitUp, unit}});
        !sent) {
      return blocked_receipt(kind, sent.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<InputRecord> enter;
  if (submit) enter = {{InputRecord::Kind::kKeyDown, 13}, {InputRecord::Kind::kKeyUp, 13}};
  if (auto sent = send_driver_inputs(enter); !sent) return blocked_receipt(kind, sent.error());
  DriverReceipt r = receipt_base(true, "completed");
  r["textInput"] = bj::object{{"kind", "text_input"},
                              {"strategy", "windows_work_bar_send_input_text"},
                              {"scalarCount", count},
                              {"submitAfterInput", submit},
                              {"targetWindow", target_window_summary(*target)}};
  r["receipt"] = action_receipt({.target_matched = true,
                                 .hit_test_passed = true,
                                 .action_performed = true,
                                 .verified = true,
                                 .strategy = "windows_work_bar_send_input_text",
                                 .target_summary = summary});
  return r;
}

DriverReceipt run_hotkey_send(const bj::value& arguments) {
  constexpr std::string_view kind = "desktop.hotkey.send";
  auto target = resolve_target_window(arguments);
  if (!target)
    return blocked_receipt(kind, "target_not_matched",
                           "Windows Work Bar could not resolve a target window for hotkey send.");
  const bj::value* key_value = request_key(arguments, "key");
  if (key_value == nullptr || !key_value->is_string() ||
      trim(std::string_view(key_value->as_string())).empty()) {
    return blocked_receipt(kind, "missing_key",
                           "Windows Work Bar hotkey send requires a key from Nuvra Desktop.");
  }
  const std::string key(trim(std::string_view(key_value->as_string())));
  std::vector<std::string> modifiers;
  if (const bj::value* m = request_key(arguments, "modifiers"); m && m->is_array()) {
    for (const bj::value& item : m->as_array()) {
      if (!item.is_string()) continue;
      const std::string_view t = trim(std::string_view(item.as_string()));
      if (!t.empty()) modifiers.push_back(ascii_lowercase(t));
    }
  }
  std::string summary = "hotkey:";
  for (std::size_t i = 0; i < modifiers.size(); ++i) summary += (i ? "+" : "") + modifiers[i];
  summary += "+" + key;
  if (target->hwnd == 0 || !platform::is_window(target->hwnd))
    return blocked_receipt(kind, "target_not_matched",
                           "Windows Work Bar hotkey target window is no longer available.");
  platform::set_foreground_window(target->hwnd);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  std::vector<std::uint16_t> codes;
  for (const std::string& name : modifiers) {
    auto code = parse_hotkey_modifier(name);
    if (!code) return blocked_receipt(kind, code.error());
    codes.push_back(*code);
  }
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  auto key_code = hotkey_key_code(key);
  if (!key_code)
    return blocked_receipt(kind, "hotkey_key_not_supported",
                           "Windows Work Bar does not support hotkey key '" + key + "'.");
  std::vector<InputRecord> inputs;
  for (auto c : codes) inputs.push_back({InputRecord::Kind::kKeyDown, c});
  inputs.push_back({InputRecord::Kind::kKeyDown, *key_code});
  inputs.push_back({InputRecord::Kind::kKeyUp, *key_code});
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    inputs.push_back({InputRecord::Kind::kKeyUp, *it});
  if (auto sent = send_driver_inputs(inputs); !sent) return blocked_receipt(kind, sent.error());
  bj::array modifier_texts;
  for (const auto& m : modifiers) modifier_texts.emplace_back(m);
  DriverReceipt r = receipt_base(true, "completed");
  r["hotkey"] = bj::object{{"kind", "hotkey_send"},
                           {"strategy", "windows_work_bar_send_input_hotkey"},
                           {"key", key},
                           {"modifiers", std::move(modifier_texts)},
                           {"targetWindow", target_window_summary(*target)}};
  r["receipt"] = action_receipt({.target_matched = true,
                                 .hit_test_passed = true,
                                 .action_performed = true,
                                 .verified = true,
                                 .strategy = "windows_work_bar_send_input_hotkey",
                                 .target_summary = summary});
  return r;
}

}  // namespace nuvra::work_bar
