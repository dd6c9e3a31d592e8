// Typing text and sending an allowed key chord (or the paste chord) into the application the
// active session has bound, through the work bar's driver.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/workflow_capabilities/computer_use.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::computer_use {

inline constexpr std::size_t kMaxTextInputScalars = 4096;

// "trusted" and "untrusted" exactly; anything else is "unknown".
std::string_view parse_ax_trust(std::string_view text);

struct HotkeyChord {
  std::string key;
  std::vector<std::string> modifiers;
  std::string scope;  // "target" or "session"
  friend bool operator==(const HotkeyChord&, const HotkeyChord&) = default;
};
// The normalised chord of a "computer.hotkey.send" payload, or its refusal code.
std::expected<HotkeyChord, std::string> check_hotkey_payload(const boost::json::value& input);
// The paste chord of a "computer.text.paste" payload, or "hotkey_scope_not_allowed".
std::expected<HotkeyChord, std::string> paste_chord(const boost::json::value& input);

Result<boost::json::object> computer_use_input_text(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);
Result<boost::json::object> computer_use_send_hotkey(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);

}  // namespace nuvra::commands::computer_use
