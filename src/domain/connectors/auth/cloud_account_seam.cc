// The cloud account's settings through the installed reader.
#include "domain/connectors/auth/cloud_account_seam.h"

#include "platform/override.h"

namespace nuvra::domain::connectors::auth {

// Passes both settings reads to the reader installed at the moment of the call. With none
// installed, a static base-class reader answers: unverified, no account id, counter 0.
const CloudAccountSettingsReader& cloud_account_settings_reader() {
  static const CloudAccountSettingsReader never_written;
  return platform::current_or<const CloudAccountSettingsReader>(never_written);
}

CloudAccountSettings load_cloud_account_with_migration() {
  return cloud_account_settings_reader().load_cloud_account_with_migration();
}

std::uint64_t cloud_account_settings_counter() {
  return cloud_account_settings_reader().cloud_account_settings_counter();
}

}  // namespace nuvra::domain::connectors::auth
