// Changes to the configuration values a connected connection keeps in its auth snapshot, made
// under the registry lock, and the SSH host-key pin of database connections built on it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connectors/auth/auth_registry.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::auth {

inline constexpr std::string_view kConnectionNotConnected = "This connection is not connected.";

// A text sets the key, none removes it.
using ConnectionConfigChanges = std::map<std::string, std::optional<std::string>>;

// Only a connected entry of exactly that connector with a stored credential changes; otherwise
// nothing is saved and the answer is "This connection is not connected.".
Status update_connection_config_values(const ConnectionAuthRegistryLocation& location,
                                       std::string_view instance_id, std::string_view connector_id,
                                       ConnectionConfigChanges changes);

// "sshHostKeyPinned" of a connected database connection of the current account scope.
Status pin_database_ssh_host_key(std::string_view instance_id, std::string_view pin);

}  // namespace nuvra::domain::connectors::auth
