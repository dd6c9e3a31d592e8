// The read side of the connections: the stored instance and resource rows brought up to date
// with the connector catalog, the configuration and the auth registry (with the derived grants
// of media-generation capabilities), and the two fingerprints that tell whether the inputs of
// that refresh changed, so instance reads refresh at most every 30 seconds while they do not.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::commands::connectors {

// The application configuration; "读取连接投影配置失败: " + cause.
Result<boost::json::value> load_connection_projection_config();
// state/mcp/servers.json; an empty object when missing; "Failed to read MCP servers config: " or
// "Failed to parse MCP servers config: " + cause. `doubled_key_text`, when given, receives the
// file's text when it names a key twice and is emptied otherwise (the projection context's
// `mcp_servers_text`).
Result<boost::json::value> load_mcp_servers_config(std::string* doubled_key_text = nullptr);

// Whether the configuration names the user's own Google OAuth client (the catalog's Google
// entries read it).
bool google_oauth_client_configured(const boost::json::value& config);
// A key of the outside agent gateway's environment file (the Slack entries read its test
// channel); none when the file or the key is missing.
std::optional<std::string> gateway_env_value(std::string_view key);
// The version of the bundled Feishu runtime plugin's manifest; none without one.
std::optional<std::string> feishu_runtime_plugin_version();
// Where the bundled Feishu plugin's manifest.json is looked for.
std::string bundled_feishu_plugin_manifest_path();

// The inputs of the projection: configuration, MCP servers and the auth registry (an
// unreadable registry fails only when it is required, else reads as empty).
struct ConnectionProjectionInputs {
  boost::json::value config;
  boost::json::value mcp_servers;
  std::string mcp_servers_text;  // kept only when it names a key twice
  domain::connectors::auth::ConnectionAuthRegistry registry;
};
Result<ConnectionProjectionInputs> load_connection_projection_inputs(bool registry_required);
// Refers to `inputs`, which must outlive it.
domain::connectors::catalog::ProjectionContext projection_context(
    const ConnectionProjectionInputs& inputs);
// The connector definitions of the catalog over the same inputs as the projection.
Result<std::vector<domain::connectors::catalog::ConnectorDefinition>> load_connector_definitions(
    bool registry_required);

// Projection, rows, then one active grant per media-generation capability of a configured AI
// provider or audio connection that has none yet.
Status load_connection_capability_view();
// The same with the rows synced through the caller's connection, outside any transaction of it.
Status load_connection_capability_view(storage::Connection& connection);
// The same over inputs the caller read already (a build that needs them itself reads them once).
Status load_connection_capability_view(storage::Connection& connection,
                                       const ConnectionProjectionInputs& inputs);

// For each configured AI-provider or audio instance, in order, an active capability grant per
// media-generation capability it offers, unless an active grant of that capability covers it.
Status store_media_generation_grants(
    const std::vector<domain::connectors::records::ConnectionInstance>& instances);
Status store_media_generation_grants(
    std::span<const domain::connectors::records::ConnectionInstance* const> instances);

// (instance id, capability id) of grants without a resource whose capability is their scope.
std::set<std::pair<std::string, std::string>> active_capability_grant_keys(
    const std::vector<domain::connectors::records::ConnectionGrant>& grants);

// SipHash-1-3 with a zero key, fed piece by piece.
class SipHasher13 {
 public:
  void write(std::string_view bytes);
  void write_u64(std::uint64_t value);
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t tail_bytes_ = 0;
  std::uint64_t length_ = 0;
  void compress(std::uint64_t m);
};

void strip_last_detected_at(boost::json::value& value);
void strip_volatile_auth_fields(boost::json::value& value);
void hash_json_canonically(const boost::json::value& value, SipHasher13& hasher);

Result<std::uint64_t> compute_connection_store_fingerprint();
Result<std::uint64_t> compute_connection_inputs_fingerprint();

// Refreshes the rows unless a refresh from the same inputs ended less than 30 whole seconds
// ago.
Status refresh_connection_projection_if_stale();
void reset_connection_projection_freshness_for_testing();

}  // namespace nuvra::commands::connectors
