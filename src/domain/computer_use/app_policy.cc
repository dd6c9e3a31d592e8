// App policy tiers: word and substring matches over the app's names and window title.
#include "domain/computer_use/app_policy.h"

#include <algorithm>
#include <span>

#include "utils/text.h"

namespace nuvra::domain::computer_use {
namespace {

using List = std::span<const std::string_view>;

constexpr std::string_view kSensitiveWords[] = {
    "1password", "password", "passwords", "keychain", "wallet",  "alipay",     "bank",
    "banking",   "payment",  "payments",  "paypal",   "trading", "tradingview"};
constexpr std::string_view kSensitiveChinese[] = {"支付宝", "银行", "钱包"};
constexpr std::string_view kReadOnlyExecutables[] = {
    "msedge.exe", "applicationframehost.exe", "bitwarden.exe", "keepass.exe", "keepassxc.exe"};
constexpr std::string_view kDeveloperWords[] = {"terminal", "iterm",     "iterm2", "warp",
                                                "ghostty",  "alacritty", "vscode", "xcode",
                                                "intellij", "cursor"};
constexpr std::string_view kDeveloperExecutables[] = {
    "windowsterminal.exe", "powershell.exe", "pwsh.exe", "cmd.exe", "code.exe",
    "code - insiders.exe"};
constexpr std::string_view kBrowserWords[] = {"chrome",  "chromium", "safari", "firefox",
                                              "browser", "brave",    "arc",    "opera",
                                              "vivaldi", "orion",    "edgemac"};
constexpr std::string_view kSystemSettingsExecutables[] = {"explorer.exe", "systemsettings.exe"};
constexpr std::string_view kFinder[] = {"finder"};
constexpr std::string_view kSystemSettingsTexts[] = {
    "com.apple.finder", "com.apple.systempreferences", "com.apple.systemsettings",
    "system settings", "system preferences"};

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  // Alphabetic above U+00A9, numeric above U+00B1; no numeric character lies between the two.
  return c > 0xA9 && is_unicode_alphanumeric(c);
}

bool word_match(std::string_view text, List entries) {
  std::size_t i = 0;
  std::size_t start = 0;
  const auto check = [&](std::size_t end) {
    if (end <= start) return false;
    const std::string_view word = text.substr(start, end - start);
    return std::ranges::find(entries, word) != entries.end();
  };
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (i == at) ++i;
    if (!is_word_char(c)) {
      if (check(at)) return true;
      start = i;
    }
  }
  return check(text.size());
}

bool substring_match(std::string_view text, List entries) {
  return std::ranges::any_of(
      entries, [&](std::string_view e) { return text.find(e) != std::string_view::npos; });
}

std::string executable_name(const AppPolicySubject& s) {
  if (!s.app_name) return {};
  std::string_view name = trim(*s.app_name);
  const std::size_t cut = name.find_last_of("\\/");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return ascii_lowercase(name);
}

bool executable_in(const AppPolicySubject& s, List entries) {
  const std::string name = executable_name(s);
  return std::ranges::find(entries, std::string_view(name)) != entries.end();
}

}  // namespace

std::string app_policy_haystack(const AppPolicySubject& s) {
  std::string joined;
  for (const auto& part : {s.app_name, s.bundle_id}) {
    if (!part) continue;
    if (!joined.empty()) joined += ' ';
    joined += *part;
  }
  return lowercase_unicode(joined);
}

bool is_sensitive_app(const AppPolicySubject& s, std::string_view haystack) {
  const std::string title = s.window_title ? lowercase_unicode(*s.window_title) : std::string();
  return word_match(haystack, kSensitiveWords) || word_match(title, kSensitiveWords) ||
         substring_match(haystack, kSensitiveChinese) || substring_match(title, kSensitiveChinese);
}

bool is_system_settings_app(const AppPolicySubject& s) {
  const std::string haystack = app_policy_haystack(s);
  if (executable_in(s, kSystemSettingsExecutables)) return !is_sensitive_app(s, haystack);
  return substring_match(haystack, kSystemSettingsTexts) || word_match(haystack, kFinder);
}

std::string_view app_policy_tier(const AppPolicySubject& s) {
  const std::string haystack = app_policy_haystack(s);
  if (is_sensitive_app(s, haystack) || executable_in(s, kReadOnlyExecutables)) return "read";
  if (word_match(haystack, kDeveloperWords) ||
      haystack.find("visual studio code") != std::string::npos ||
      executable_in(s, kDeveloperExecutables)) {
    return "click";
  }
  if (word_match(haystack, kBrowserWords) || haystack.find("microsoft edge") != std::string::npos) {
    return "read";
  }
  return is_system_settings_app(s) ? "read" : "full";
}

std::vector<std::string> path_component_texts(std::string_view path) {
  std::vector<std::string> out;
  const auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  std::size_t i = 0;
  // A share prefix ("\\server\share") or a drive ("C:").
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    std::size_t end = 2;
    for (int parts = 0; parts < 2 && end <= path.size(); ++parts) {
      while (end < path.size() && !is_sep(path[end])) ++end;
      if (parts == 0 && end < path.size()) ++end;
    }
    out.emplace_back(path.substr(0, end));
    i = end;
  } else if (path.size() >= 2 && path[1] == ':' &&
             ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    out.emplace_back(path.substr(0, 2));
    i = 2;
  }
  if (i < path.size() && is_sep(path[i])) {
    out.emplace_back("\\");
    while (i < path.size() && is_sep(path[i])) ++i;
  }
  while (i < path.size()) {
    std::size_t end = i;
    while (end < path.size() && !is_sep(path[end])) ++end;
    const std::string_view part = path.substr(i, end - i);
    if (!is_valid_utf8(part)) break;
    out.emplace_back(part);
    i = end;
    while (i < path.size() && is_sep(path[i])) ++i;
  }
  if (!out.empty() && !is_valid_utf8(out.front())) return {};
  return out;
}

}  // namespace nuvra::domain::computer_use
