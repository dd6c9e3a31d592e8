// The settings commands on the configuration document itself, the gateway's environment file,
// its access token and its dashboard address, and the retired adapter chat command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kAdapterChatRetired =
    "这个命令已停用：角色任务现在在对话里运行，定时任务由助理执行。";

// The document without the managed gateway's "apiKey" and "credentialRef".
Result<boost::json::value> get_config();
Result<std::string> save_config(const boost::json::value& config);
// The pretty document with every secret-looking member written as "[redacted-secret]".
std::string redacted_config_text(const boost::json::value& config);

// Never fails: a file that cannot be read gives null.
std::optional<std::string> get_env_value(std::string_view key);
Result<std::string> save_env_value(std::string_view key, std::string_view value);

// The stored token, or a new one saved with "auth"."mode" "token". Creation runs under one
// process-wide lock with a re-read, so overlapping first callers all get the stored token.
Result<std::string> get_or_create_gateway_token();

// Lets one more web origin open the gateway's control page: appended to
// "/gateway/controlUi/allowedOrigins" of openclaw.json. False, with nothing written, when the
// list already holds it.
Result<bool> add_gateway_origin(std::string_view origin);
// http://127.0.0.1:{gateway port}/?token={token}
Result<std::string> get_dashboard_url();

}  // namespace nuvra::commands::config
