// Routes, resources and settings documents for calling the branches directly in tests.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service::branches::testing {

// Test inputs are written as JSON text; a typo in one is the test's fault.
inline boost::json::value parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  // Aborting works in builds without assertions too, and stops before a test can go on with a
  // wrong document.
  if (!parsed) std::abort();
  return std::move(*parsed);
}

// The fixed status is the one `granted_resource` demands, so the result passes that check whenever
// connector, kind and capability match. The instance id equals the default of `test_route`; change
// both together.
inline records::ResourceHandle test_resource(std::string connector, std::string kind,
                                             std::vector<std::string> capabilities,
                                             std::optional<std::string> source_ref,
                                             boost::json::value metadata = nullptr) {
  records::ResourceHandle resource;
  resource.id = "res-1";
  resource.instance_id = "inst-1";
  resource.connector_id = std::move(connector);
  resource.kind = std::move(kind);
  resource.display_name = "Granted";
  resource.status = "configured";
  resource.capability_ids = std::move(capabilities);
  resource.source_ref = std::move(source_ref);
  resource.metadata_json = std::move(metadata);
  return resource;
}

// Pass no resource to reach the missing-resource failure. Another `instance_id` gives a route
// whose resource, if made by `test_resource`, belongs to a different instance.
inline records::ResolvedConnectionRoute test_route(std::string connector, std::string capability,
                                                   std::optional<records::ResourceHandle> resource,
                                                   std::string instance_id = "inst-1") {
  records::ResolvedConnectionRoute route;
  route.route_id = "route-1";
  route.capability_id = std::move(capability);
  // Copied here because the same parameter is moved into the instance below; the copy has to come
  // first.
  route.connector_id = connector;
  route.instance.id = std::move(instance_id);
  route.instance.connector_id = std::move(connector);
  route.instance.status = "connected";
  route.resource = std::move(resource);
  route.grant.id = "grant-1";
  // Read back from the route, since the parameter has already been moved from.
  route.grant.instance_id = route.instance.id;
  route.grant.status = "active";
  return route;
}

// Sets only the configuration loader; the other callbacks stay empty and the host pointers null,
// so a branch that needs those must have them filled in by the test.
inline ConnectionActionEnv env_with_config(boost::json::value config) {
  ConnectionActionEnv env;
  // The document is captured by value and returned as a copy, so the environment can outlive the
  // caller's variable and be asked repeatedly. The view flag is ignored: both views give the same
  // document.
  env.load_config = [config](bool) -> std::expected<boost::json::value, std::string> {
    return config;
  };
  return env;
}

inline ExecuteConnectionCapabilityInput action_input(std::string capability) {
  ExecuteConnectionCapabilityInput input;
  input.capability_id = std::move(capability);
  return input;
}

// A connected entry of the connection auth registry with its secret in the vault; false when
// either could not be written.
inline bool store_test_connection(
    const std::string& instance_id, const std::string& connector_id,
    const auth::ConnectionSecretValue& secret, auth::ConnectionAuthSnapshot snapshot = {},
    auth::ConnectionLifecycleState state = auth::ConnectionLifecycleState::kConnected) {
  // The secret goes first because the registry entry needs the reference this returns; if it
  // fails, the registry is left untouched. The 1 is the same generation the entry records below.
  auto ref = auth::store_connection_secret(instance_id, 1, secret);
  if (!ref) return false;
  const auto location = auth::resolve_connection_auth_registry_path();
  // A registry that cannot be loaded is replaced by an empty one, which lets the first call start
  // from nothing. Otherwise the loaded entries are kept and saved again with the new one.
  auth::ConnectionAuthRegistry registry =
      auth::load_connection_auth_registry(location).value_or(auth::ConnectionAuthRegistry{});
  auth::ConnectionAuthState entry;
  entry.instance_id = instance_id;
  entry.connector_id = connector_id;
  entry.auth_kind = "api-key";
  entry.lifecycle_state = state;
  entry.generation = 1;
  entry.updated_at = "2026-03-01T09:00:00+00:00";
  // Overwrites any reference in the caller's snapshot, so the entry points at the secret just
  // stored.
  snapshot.secret_ref = *ref;
  entry.auth = std::move(snapshot);
  // A second call for the same instance id replaces its earlier entry.
  registry.connections[instance_id] = std::move(entry);
  // False here can still leave the secret in the vault, as nothing removes it when the save fails.
  return static_cast<bool>(auth::save_connection_auth_registry(location.path, registry));
}

}  // namespace nuvra::domain::connectors::service::branches::testing
