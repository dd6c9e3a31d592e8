/*
 * Supplies the cloud and gateway origins and the credential prefixes from build-time constants.
 * Two origins can be overridden from the environment through setting_or, so they are returned as
 * owned strings, while the others are views. The key check compares against the device prefix
 * served here.
 */
#include "utils/cloud_deployment.h"

#include <array>
#include <cstdlib>

#include "utils/text.h"

namespace nuvra {
namespace {

constexpr std::array<std::string_view, 4> kVelkoraAliases = {
    NUVRA_VELKORA_API_ORIGIN, NUVRA_VELKORA_WWW_ORIGIN, NUVRA_CLOUD_GATEWAY_ORIGIN,
    NUVRA_VELKORA_RETIRED_ORIGIN};

std::string setting_or(const char* name, std::string_view fallback) {
  const char* raw = std::getenv(name);
  std::string value(raw != nullptr && !is_blank(raw) ? trim(raw) : fallback);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

std::string_view builtin_cloud_origin() { return NUVRA_CLOUD_BASE_URL; }

std::string cloud_origin() { return setting_or("NUVRA_CLOUD_ORIGIN", builtin_cloud_origin()); }

std::string_view retired_cloud_origin() { return NUVRA_CLOUD_RETIRED_URL; }

std::string_view builtin_velkora_origin() { return NUVRA_VELKORA_ORIGIN; }

std::string velkora_origin() { return setting_or("NUVRA_VELKORA_ORIGIN", builtin_velkora_origin()); }

std::span<const std::string_view> velkora_origin_aliases() { return kVelkoraAliases; }

std::string_view cloud_device_api_key_prefix() { return NUVRA_CLOUD_DEVICE_API_KEY_PREFIX; }

std::string_view cloud_device_refresh_token_prefix() {
  return NUVRA_CLOUD_DEVICE_REFRESH_TOKEN_PREFIX;
}

std::string_view cloud_api_key_prefix() { return NUVRA_CLOUD_API_KEY_PREFIX; }

bool is_cloud_device_api_key(std::string_view key) {
  return key.size() >= 10 && key.starts_with(cloud_device_api_key_prefix());
}

}  // namespace nuvra
