// The cloud account's settings as long as there is no cloud account: signed out.
#include "domain/connectors/auth/cloud_account_seam.h"

#include <mutex>

namespace nuvra::domain::connectors::auth {
namespace {

struct SettingsCell {
  std::mutex mutex;
  std::optional<CloudAccountSettings> settings;
};
SettingsCell& cell() {
  static auto* c = new SettingsCell();
  return *c;
}

}  // namespace

CloudAccountSettings load_cloud_account_with_migration() {
  std::lock_guard lock(cell().mutex);
  return cell().settings.value_or(CloudAccountSettings{});
}

void set_cloud_account_settings_for_testing(std::optional<CloudAccountSettings> settings) {
  std::lock_guard lock(cell().mutex);
  cell().settings = std::move(settings);
}

}  // namespace nuvra::domain::connectors::auth
