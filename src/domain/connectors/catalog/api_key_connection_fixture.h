// Test support: the registry entry of an API-key connection as the connect command leaves it,
// connected (with a secret reference) or disconnected.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "domain/connectors/auth/auth_registry.h"

namespace nuvra::domain::connectors::catalog::testing {

inline auth::ConnectionAuthState api_key_connection(std::string id, bool connected,
                                                    std::map<std::string, std::string> config,
                                                    std::optional<std::string> token_type,
                                                    std::string connector) {
  auth::ConnectionAuthState s;
  s.instance_id = id;
  s.connector_id = std::move(connector);
  s.auth_kind = "api-key";
  s.lifecycle_state = connected ? auth::ConnectionLifecycleState::kConnected
                                : auth::ConnectionLifecycleState::kDisconnected;
  s.generation = 1;
  auth::ConnectionAuthSnapshot snap;
  snap.connection_config = std::move(config);
  snap.token_type = std::move(token_type);
  if (connected) snap.secret_ref = auth::ConnectionSecretRef{"ref-" + id, "t"};
  s.auth = snap;
  return s;
}

}  // namespace nuvra::domain::connectors::catalog::testing
