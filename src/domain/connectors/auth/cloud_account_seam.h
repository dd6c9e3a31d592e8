// What the connection auth registry reads of the cloud account's settings to choose its account
// scope. The cloud account is not built yet: until it is, these are the defaults of settings
// that were never written (no verified account), so every registry call uses local scopes.
#pragma once

#include <optional>
#include <string>

namespace nuvra::domain::connectors::auth {

struct CloudAccountSettings {
  bool verified = false;
  std::optional<std::string> account_id;
};

CloudAccountSettings load_cloud_account_with_migration();

// Tests only: the settings every later call answers (nothing: the defaults again).
void set_cloud_account_settings_for_testing(std::optional<CloudAccountSettings> settings);

}  // namespace nuvra::domain::connectors::auth
