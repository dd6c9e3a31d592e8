// connection_connect_api_key: connects an instance that authenticates with an API key or other
// credential fields, checked against the fields its metadata declares, with configuration
// defaults filled in; nothing is stored on a refusal.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "domain/connectors/auth/auth_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

struct ConnectionApiKeyConnectInput {
  std::string instance_id;
  std::string api_key;
  std::map<std::string, std::string> credential_values;
  std::map<std::string, std::string> connection_config_values;
  std::optional<std::string> base_url;
  std::optional<std::string> token_type;
};
NUVRA_RECORD(ConnectionApiKeyConnectInput, "ConnectionApiKeyConnectInput",
             field("instanceId", &T::instance_id), field("apiKey", &T::api_key).defaulted(),
             field("credentialValues", &T::credential_values).defaulted(),
             field("connectionConfigValues", &T::connection_config_values).defaulted(),
             field("baseUrl", &T::base_url), field("tokenType", &T::token_type))

inline constexpr std::string_view kNoKeyPlaceholder = "nuvra:no-key";

Result<domain::connectors::auth::ConnectionAuthStatus> connect_connection_api_key(
    const ConnectionApiKeyConnectInput& input);

}  // namespace nuvra::commands::connectors
