// Test support of the provider pool: a data directory per test, a loopback provider, and
// connections written straight into the auth registry with their secrets.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::provider_pool::test_support {

struct StoredConnection {
  std::string instance_id;
  std::string connector_id;
  std::string auth_kind = "api-key";
  auth::ConnectionLifecycleState lifecycle = auth::ConnectionLifecycleState::kConnected;
  auth::ConnectionSecretValue secret;
  std::optional<std::string> base_url;
  std::optional<std::string> expires_at;
  std::map<std::string, std::string> config;
};

class ProviderPoolTest : public nuvra::testing::TestEnvironment {
 protected:
  void store(const StoredConnection& c) {
    const auth::ConnectionAuthRegistryLocation location =
        auth::resolve_connection_auth_registry_path();
    auto registry = auth::load_connection_auth_registry(location);
    ASSERT_TRUE(registry) << registry.error().text();
    auto ref = auth::store_connection_secret(c.instance_id, 1, c.secret);
    ASSERT_TRUE(ref) << ref.error().text();
    auth::ConnectionAuthState state;
    state.instance_id = c.instance_id;
    state.connector_id = c.connector_id;
    state.auth_kind = c.auth_kind;
    state.lifecycle_state = c.lifecycle;
    state.generation = 1;
    state.updated_at = now_rfc3339();
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.secret_ref = *ref;
    snapshot.base_url = c.base_url;
    snapshot.expires_at = c.expires_at;
    snapshot.connection_config = c.config;
    state.auth = snapshot;
    registry->connections[c.instance_id] = state;
    ASSERT_TRUE(auth::save_connection_auth_registry(location.path, *registry));
  }
  // An API-key connection of `provider` whose base URL is the fake provider's.
  void connect_api_key(const std::string& provider, const std::string& path_prefix = "") {
    StoredConnection c;
    c.instance_id = "app:" + provider;
    c.connector_id = provider;
    c.secret.access_token = "key-123";
    c.base_url = provider_.origin() + path_prefix;
    store(c);
  }
  static ConnectionActionRequest request(std::string provider, std::string action,
                                         std::string auth_kind = "api-key") {
    ConnectionActionRequest r;
    r.request_id = "req-1";
    r.action = std::move(action);
    r.provider_id = provider;
    r.connection_instance_id = "app:" + provider;
    r.connector_config_key = provider;
    r.display_name = "Display " + provider;
    r.auth_kind = std::move(auth_kind);
    r.first_document = boost::json::object();
    r.second_document = boost::json::object();
    r.grant_scope_kind = "project";
    r.grant_scope_id = "p1";
    return r;
  }

  nuvra::testing::FakeOAuthServer provider_;
};

}  // namespace nuvra::domain::connectors::provider_pool::test_support
