// The installed cloud account and the cloud addresses Velkora compares against.
#include "domain/connectors/adapters/audio/velkora_cloud.h"

#include <cstdlib>

#include "platform/override.h"
#include "utils/cloud_deployment.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

// Supplies Velkora's cloud account and addresses: the account comes from an installed override or
// an empty default, and the storage host from the environment on each call, where a blank value
// counts as unset.
std::string setting_or(const char* name, std::string_view fallback) {
  const char* set = std::getenv(name);
  if (set == nullptr || is_blank(set)) return std::string(fallback);
  return std::string(trim(set));
}

}  // namespace

const VelkoraCloudAccount& velkora_cloud_account() {
  // Static, since callers get a reference to it that must outlive this call.
  static const VelkoraCloudAccount none;
  return platform::current_or<const VelkoraCloudAccount>(none);
}

std::string product_cloud_gateway_url() {
  return cloud_origin() + "/api/cloud/v1";
}

std::string velkora_result_storage_host() {
  return setting_or("NUVRA_VELKORA_RESULT_HOST", "storage.googleapis.com");
}

}  // namespace nuvra::domain::connectors::adapters::audio
