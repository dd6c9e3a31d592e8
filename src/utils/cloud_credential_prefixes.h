// The prefixes the product cloud gives its credentials (build settings), kept in one place so
// every program and layer tells a device key from any other key the same way.
#pragma once

#include <string_view>

namespace nuvra {

// Device API keys and device refresh tokens: ten characters each.
std::string_view cloud_device_api_key_prefix();
std::string_view cloud_device_refresh_token_prefix();
// The three characters every API key of the product cloud begins with.
std::string_view cloud_api_key_prefix();
// At least ten bytes and the device API key prefix.
bool is_cloud_device_api_key(std::string_view key);

}  // namespace nuvra
