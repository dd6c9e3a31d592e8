// Test support of the executor's tests: a connected connection stored in the auth registry
// with its secret in the vault, the executor's environment over a fixed configuration, and a
// route of one connector and capability.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::service::test_support {

// The entry connected at generation 1; `snapshot` gets the secret's reference.
inline void store_connected(const std::string& id, const std::string& connector,
                            const std::string& auth_kind, auth::ConnectionAuthSnapshot snapshot,
                            const auth::ConnectionSecretValue& secret) {
  auto ref = auth::store_connection_secret(id, 1, secret);
  ASSERT_TRUE(ref) << ref.error().text();
  auth::ConnectionAuthRegistry registry;
  auth::ConnectionAuthState& state = registry.connections[id];
  state.instance_id = id;
  state.connector_id = connector;
  state.auth_kind = auth_kind;
  state.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
  state.generation = 1;
  state.updated_at = "2026-01-01T00:00:00+00:00";
  snapshot.secret_ref = *ref;
  state.auth = std::move(snapshot);
  ASSERT_TRUE(auth::save_connection_auth_registry(
      auth::resolve_connection_auth_registry_path().path, registry));
}

inline ConnectionActionEnv env_with_config(boost::json::value config = boost::json::object()) {
  ConnectionActionEnv env;
  env.load_config = [config](bool) -> std::expected<boost::json::value, std::string> {
    return config;
  };
  return env;
}

inline records::ResolvedConnectionRoute route_of(const std::string& connector,
                                                 const std::string& capability,
                                                 const std::string& instance_id) {
  records::ResolvedConnectionRoute r;
  r.route_id = "r1";
  r.connector_id = connector;
  r.capability_id = capability;
  r.instance.id = instance_id;
  r.instance.connector_id = connector;
  r.instance.metadata_json = boost::json::object();
  r.grant.id = "g1";
  r.grant.instance_id = instance_id;
  r.detail_json = boost::json::object();
  return r;
}

// The pinned route of a private brief's Gmail read: the explicit "message.read" grant of a
// project (or `scope_kind`) on "app:gmail:mailbox:me".
inline records::ResolvedConnectionRoute gmail_read_route(std::string scope_kind = "project") {
  records::ResolvedConnectionRoute r = route_of("gmail", "message.read", "app:gmail");
  r.instance.status = "configured";
  r.instance.capability_ids = {"message.read"};
  records::ResourceHandle mailbox;
  mailbox.id = "app:gmail:mailbox:me";
  mailbox.kind = "mailbox";
  mailbox.connector_id = "gmail";
  mailbox.instance_id = "app:gmail";
  mailbox.status = "configured";
  mailbox.capability_ids = {"message.read"};
  r.resource = mailbox;
  r.grant.status = "active";
  r.grant.capability_id = "message.read";
  r.grant.resource_id = "app:gmail:mailbox:me";
  r.grant.scope_kind = std::move(scope_kind);
  return r;
}

// Lower-case hexadecimal digits of `n`, as Gmail ids are written.
inline std::string hex_digits(int n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n > 0);
  return out;
}

}  // namespace nuvra::domain::connectors::service::test_support
