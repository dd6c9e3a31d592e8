/*
 * Returns credential prefixes fixed at build time as string views, and recognises a device API key
 * by its prefix and minimum length.
 */
#include "utils/cloud_credential_prefixes.h"

namespace nuvra {

std::string_view cloud_device_api_key_prefix() { return NUVRA_CLOUD_DEVICE_API_KEY_PREFIX; }

std::string_view cloud_device_refresh_token_prefix() {
  return NUVRA_CLOUD_DEVICE_REFRESH_TOKEN_PREFIX;
}

std::string_view cloud_api_key_prefix() { return NUVRA_CLOUD_API_KEY_PREFIX; }

bool is_cloud_device_api_key(std::string_view key) {
  return key.size() >= 10 && key.starts_with(cloud_device_api_key_prefix());
}

}  // namespace nuvra
