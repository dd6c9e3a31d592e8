// The desktop's Ed25519 device key toward the local agent gateway: its id (the SHA-256 of the
// public key) and public key, the secret kept in the platform credential store (installed) or
// the device identity vault (portable), and an index file "state/devices/manager-device-identity.json".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::cloud_account {

// The secret is wiped when the value goes.
class GatewaySigningKey {
 public:
  GatewaySigningKey() = default;
  GatewaySigningKey(const GatewaySigningKey&);
  GatewaySigningKey& operator=(const GatewaySigningKey&);
  ~GatewaySigningKey();
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> public_key{};
  // The Ed25519 signature of `message`, 64 bytes.
  Result<std::string> sign(std::string_view message) const;
};

struct GatewayDeviceIdentity {
  std::string device_id;   // 64 lower-case hex digits
  std::string public_key;  // base64url, no padding, 43 characters
  GatewaySigningKey signing_key;
};

// 64 hexadecimal digits: "奇数长度", "invalid digit found in string", "设备密钥长度错误".
Result<GatewaySigningKey> parse_device_signing_key(std::string_view text);
struct GatewayIdentityText {
  std::string device_id, public_key;
};
GatewayIdentityText gateway_identity_from_public_key(const std::array<std::uint8_t, 32>& key);
std::filesystem::path gateway_device_identity_path();
Result<GatewayDeviceIdentity> load_or_create_gateway_device_identity();
Result<std::string> gateway_device_id();

}  // namespace nuvra::commands::cloud_account
