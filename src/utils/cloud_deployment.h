// The product cloud's deployment values (build settings), kept in one place so every program
// and layer reaches the same cloud and tells its credentials apart the same way: the default
// address and the one that retired, the Velkora gateway's origin and its other names, and the
// prefixes the cloud gives its credentials.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace nuvra {

// The built-in https origin of the product cloud, without a path.
std::string_view builtin_cloud_origin();
// NUVRA_CLOUD_ORIGIN when set and not blank (read at each use, so a test or a staging install
// points every caller at another cloud), else the built-in origin; trailing "/" removed.
std::string cloud_origin();
// The cloud's address before it moved; a stored copy of it counts as no address.
std::string_view retired_cloud_origin();

// The canonical origin of the Velkora gateway: NUVRA_VELKORA_ORIGIN when set (read at each use),
// else the built-in one.
std::string_view builtin_velkora_origin();
std::string velkora_origin();
// The four other names of the built-in Velkora origin: its api and www hosts, the gateway host
// of the product cloud's domain and the retired gateway.
std::span<const std::string_view> velkora_origin_aliases();

// Device API keys and device refresh tokens: ten characters each.
std::string_view cloud_device_api_key_prefix();
std::string_view cloud_device_refresh_token_prefix();
// The three characters every API key of the product cloud begins with.
std::string_view cloud_api_key_prefix();
// At least ten bytes and the device API key prefix. Other names: is_device_access_credential.
bool is_cloud_device_api_key(std::string_view key);

}  // namespace nuvra
