// What the connection auth registry and the device authorization gate read of the cloud
// account's settings: whether an account is verified, its id, and the settings' counter. The
// cloud account sits above this library; the program's wiring installs its reader with
// `platform::ScopedOverride<const CloudAccountSettingsReader>`. Without one the settings are
// those never written: no verified account, counter 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nuvra::domain::connectors::auth {

struct CloudAccountSettings {
  bool verified = false;
  std::optional<std::string> account_id;
};

class CloudAccountSettingsReader {
 public:
  virtual ~CloudAccountSettingsReader() = default;
  // The stored settings after legacy secrets moved into the vault; never fails.
  virtual CloudAccountSettings load_cloud_account_with_migration() const { return {}; }
  // The settings' own counter, which an account change moves on.
  virtual std::uint64_t cloud_account_settings_counter() const { return 0; }
};
const CloudAccountSettingsReader& cloud_account_settings_reader();

CloudAccountSettings load_cloud_account_with_migration();
std::uint64_t cloud_account_settings_counter();

}  // namespace nuvra::domain::connectors::auth
