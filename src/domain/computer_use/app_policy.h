// App policy tiers of computer use: password managers, banking and payment apps, browsers and
// the system settings may only be read; terminals and code editors may be clicked; other apps
// are fully controllable. And the texts of a file path's components.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::computer_use {

// What the tiers look at of an interaction boundary's target.
struct AppPolicySubject {
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
};

// The app name and bundle id present, joined by one space, lower-cased.
std::string app_policy_haystack(const AppPolicySubject& subject);
bool is_sensitive_app(const AppPolicySubject& subject, std::string_view haystack);
bool is_system_settings_app(const AppPolicySubject& subject);
// "read", "click" or "full".
std::string_view app_policy_tier(const AppPolicySubject& subject);

// Drive or share prefix as written, "\" for the root, ".", "..", names; stops at the first
// component that is not valid UTF-8.
std::vector<std::string> path_component_texts(std::string_view path);

}  // namespace nuvra::domain::computer_use
