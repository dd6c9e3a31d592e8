// Connection configuration patches.
#include "domain/connectors/auth/connection_config_patch.h"

namespace nuvra::domain::connectors::auth {

// Patches configuration values by loading the registry, changing one entry and saving the whole,
// all under one guard held until return, so no other holder of that lock can write between load
// and save. The host-key pin is a patch of one key.
Status update_connection_config_values(const ConnectionAuthRegistryLocation& location,
                                       std::string_view instance_id, std::string_view connector_id,
                                       ConnectionConfigChanges changes) {
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  auto entry = registry.connections.find(std::string(instance_id));
  // The order matters: the end iterator is ruled out before the entry is read, and a missing
  // snapshot before its secret_ref.
  if (entry == registry.connections.end() || entry->second.connector_id != connector_id ||
      entry->second.lifecycle_state != ConnectionLifecycleState::kConnected ||
      !entry->second.auth || !entry->second.auth->secret_ref)
    return fail("{}", kConnectionNotConnected);
  ConnectionAuthState& state = entry->second;
  // Stamped even when the changes are empty or erase an absent key.
  state.updated_at = now_rfc3339();
  for (auto& [key, value] : changes) {
    if (value) {
      state.auth->connection_config[key] = std::move(*value);
    } else {
      state.auth->connection_config.erase(key);
    }
  }
  return save_connection_auth_registry(location.path, registry);
}

Status pin_database_ssh_host_key(std::string_view instance_id, std::string_view pin) {
  return update_connection_config_values(resolve_connection_auth_registry_path(), instance_id,
                                         "database", {{"sshHostKeyPinned", std::string(pin)}});
}

}  // namespace nuvra::domain::connectors::auth
