// Connections authorized by an API key or other entered credential fields, in one call: the
// values are normalized, checked against the provider connection policy, stored in the
// connection secret vault under a new auth generation and committed to the registry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

struct CredentialConnect {
  std::string instance_id;
  std::string connector_id;
  std::string label;
  std::map<std::string, std::string> credential_values;
  std::map<std::string, std::string> connection_config;
  std::optional<std::string> base_url;
  std::vector<std::string> scopes;
  std::optional<std::string> token_type;
};

// Keys and values trimmed; pairs with an empty key or value dropped.
std::map<std::string, std::string> normalize_connection_credentials(
    const std::map<std::string, std::string>& values);

// Keeps model providers, managed connections and unofficial endpoints out of this path.
Status check_provider_connection_policy(std::string_view connector_id,
                                        const std::optional<std::string>& base_url,
                                        const std::optional<std::string>& existing_base_url,
                                        const boost::json::value& connection_config);

// The connection's new generation.
Result<std::uint64_t> connect_connection_with_credentials(
    const domain::connectors::auth::ConnectionAuthRegistryLocation& location,
    const CredentialConnect& input);

}  // namespace nuvra::commands::connectors
