#include "main/shell/accelerator.h"

#include <array>
#include <optional>
#include <utility>

#include "utils/text.h"

namespace nuvra::shell {

namespace {

struct NamedKey {
  std::string_view name;    // lower case, as matched
  std::string_view key;     // canonical
  std::string_view keysym;  // X keysym name
};

constexpr std::array<NamedKey, 44> kNamedKeys = {{
    {"space", "Space", "space"},
    {"enter", "Enter", "Return"},
    {"return", "Enter", "Return"},
    {"tab", "Tab", "Tab"},
    {"escape", "Escape", "Escape"},
    {"esc", "Escape", "Escape"},
    {"backspace", "Backspace", "BackSpace"},
    {"delete", "Delete", "Delete"},
    {"del", "Delete", "Delete"},
    {"insert", "Insert", "Insert"},
    {"home", "Home", "Home"},
    {"end", "End", "End"},
    {"pageup", "PageUp", "Page_Up"},
    {"pagedown", "PageDown", "Page_Down"},
    {"up", "ArrowUp", "Up"},
    {"arrowup", "ArrowUp", "Up"},
    {"down", "ArrowDown", "Down"},
    {"arrowdown", "ArrowDown", "Down"},
    {"left", "ArrowLeft", "Left"},
    {"arrowleft", "ArrowLeft", "Left"},
    {"right", "ArrowRight", "Right"},
    {"arrowright", "ArrowRight", "Right"},
    {"comma", "Comma", "comma"},
    {",", "Comma", "comma"},
    {"period", "Period", "period"},
    {".", "Period", "period"},
    {"slash", "Slash", "slash"},
    {"/", "Slash", "slash"},
    {"minus", "Minus", "minus"},
    {"-", "Minus", "minus"},
    {"equal", "Equal", "equal"},
    {"=", "Equal", "equal"},
    {"semicolon", "Semicolon", "semicolon"},
    {";", "Semicolon", "semicolon"},
    {"quote", "Quote", "apostrophe"},
    {"'", "Quote", "apostrophe"},
    {"backquote", "Backquote", "grave"},
    {"`", "Backquote", "grave"},
    {"bracketleft", "BracketLeft", "bracketleft"},
    {"[", "BracketLeft", "bracketleft"},
    {"bracketright", "BracketRight", "bracketright"},
    {"]", "BracketRight", "bracketright"},
    {"backslash", "Backslash", "backslash"},
    {"\\", "Backslash", "backslash"},
}};

std::optional<std::uint8_t> modifier_of(std::string_view lower) {
  if (lower == "ctrl" || lower == "control") return Accelerator::kControl;
  if (lower == "shift") return Accelerator::kShift;
  if (lower == "alt" || lower == "option") return Accelerator::kAlt;
  if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command" ||
      lower == "win") {
    return Accelerator::kSuper;
  }
  // The control key on this platform.
  if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "cmdorcontrol" ||
      lower == "commandorctrl") {
    return Accelerator::kControl;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> key_of(std::string_view token,
                                                          std::string_view lower) {
  if (token.size() == 1) {
    const char c = token[0];
    if (c >= 'a' && c <= 'z')
      return std::pair{std::string(1, char(c - 'a' + 'A')), std::string(1, c)};
    if (c >= 'A' && c <= 'Z')
      return std::pair{std::string(1, c), std::string(1, char(c - 'A' + 'a'))};
    if (c >= '0' && c <= '9') return std::pair{std::string(1, c), std::string(1, c)};
  }
  if (lower.size() == 4 && lower.starts_with("key") && lower[3] >= 'a' && lower[3] <= 'z') {
    return std::pair{std::string(1, char(lower[3] - 'a' + 'A')), std::string(1, lower[3])};
  }
  if (lower.size() == 6 && lower.starts_with("digit") && lower[5] >= '0' && lower[5] <= '9') {
    return std::pair{std::string(1, lower[5]), std::string(1, lower[5])};
  }
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    if (auto n = parse_decimal_u32(lower.substr(1)); n && *n >= 1 && *n <= 24) {
      return std::pair{"F" + std::to_string(*n), "F" + std::to_string(*n)};
    }
  }
  for (const NamedKey& named : kNamedKeys) {
    if (named.name == lower) return std::pair{std::string(named.key), std::string(named.keysym)};
  }
  return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return fail("invalid global shortcut `{}`: {}", text, why);
  };
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return refuse("it is empty");
  Accelerator out;
  bool have_key = false;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t plus = trimmed.find('+', start);
    // A "+" right after a separator is the key "+", which no layout gives a name here.
    if (plus == std::string_view::npos) plus = trimmed.size();
    const std::string_view token = trim(trimmed.substr(start, plus - start));
    if (token.empty()) return refuse("an empty part between \"+\" signs");
    const std::string lower = ascii_lowercase(token);
    if (auto modifier = modifier_of(lower)) {
      if (have_key) return refuse("a modifier after the key");
      out.modifiers |= *modifier;
    } else if (auto key = key_of(token, lower)) {
      if (have_key) return refuse("more than one key");
      out.key = key->first;
      out.keysym = key->second;
      have_key = true;
    } else {
      return refuse(fmt::format("unknown key `{}`", token));
    }
    start = plus + 1;
  }
  if (!have_key) return refuse("no key");
  return out;
}

std::string accelerator_text(const Accelerator& a) {
  std::string out;
  if (a.modifiers & Accelerator::kControl) out += "Ctrl+";
  if (a.modifiers & Accelerator::kAlt) out += "Alt+";
  if (a.modifiers & Accelerator::kShift) out += "Shift+";
  if (a.modifiers & Accelerator::kSuper) out += "Super+";
  return out + a.key;
}

}  // namespace nuvra::shell
