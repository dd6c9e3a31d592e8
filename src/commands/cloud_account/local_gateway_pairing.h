// The web interface's way to the local agent gateway: its origins in the control UI's allowed
// list, the desktop as an approved operator device in "state/devices/paired.json", and the
// signed "connect" request frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::cloud_account {

// The built-in origins, then the gateway port's and the default port's, without repeats.
std::vector<std::string> desired_gateway_origins(std::uint16_t gateway_port);
std::filesystem::path paired_devices_path();

// "设备配对成功", "设备已配对", "设备已配对（已更新 allowedOrigins）" or
// "设备已配对（已修正控制台握手配置）".
Result<std::string> auto_pair_device();

// "v2|deviceId|clientId|mode|role|scopes|signedAt|token|nonce".
std::string connect_signed_payload(std::string_view device_id, std::uint64_t signed_at,
                                   std::string_view gateway_token, std::string_view nonce);
Result<OrderedJson> create_connect_frame(std::string_view nonce, std::string_view gateway_token,
                                         std::optional<std::uint64_t> challenge_ts);

}  // namespace nuvra::commands::cloud_account
