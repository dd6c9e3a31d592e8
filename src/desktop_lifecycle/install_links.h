// Install links ("nuvra://workflow/install?...", work packs, team and assistant templates)
// become wake intents to the page that installs, after their identifiers are checked; a cloud
// work pack needs a signed-in account with an authorised device first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/deep_link_url.h"

namespace nuvra::desktop_lifecycle {

// The three answers the install links need of the cloud account settings.
struct CloudAccountSettings {
  bool signed_in = false;
  std::string account_key;
  std::string device_token;
};

// The cloud account sits above this library: the program's wiring installs its reader with
// `platform::ScopedOverride<const CloudAccountSettingsReader>`. Without one no account is signed
// in, so a cloud work pack leads to the sign-in.
class CloudAccountSettingsReader {
 public:
  virtual ~CloudAccountSettingsReader() = default;
  virtual CloudAccountSettings load_cloud_account_with_migration() const { return {}; }
};
CloudAccountSettings load_cloud_account_with_migration();

inline constexpr std::string_view kHubLoginRequired =
    "Nuvra Cloud login is required to download or install Hub Work Packs";
inline constexpr std::string_view kHubDeviceRequired =
    "Nuvra Desktop device authorization is required to download or install Hub Work Packs";

std::optional<std::string> hub_login_required_error(const CloudAccountSettings& account);

// 1 to 160 characters of ASCII letters, digits, "-", ".", "_"; not "." or "..".
bool is_safe_install_identity(std::string_view text);
// At most 160 characters; every "/"-separated part a safe identity.
bool is_safe_package_id(std::string_view text);

struct NotAnInstallLink {};
struct RefusedInstallLink {};
using InstallLinkOutcome = std::variant<NotAnInstallLink, RefusedInstallLink, NuvraWakeIntent>;

InstallLinkOutcome install_link_intent(const ParsedUrl& url);

}  // namespace nuvra::desktop_lifecycle
