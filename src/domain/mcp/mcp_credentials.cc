// Credential resolution per call, the static token's save and clear, and the access overview.
#include "domain/mcp/mcp_credentials.h"

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/mcp/mcp_registry.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/http_client/url_origin.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::mcp {

namespace auth = connectors::auth;
namespace bj = boost::json;
using utils::http_client::url_origin;

std::string mcp_oauth_instance_id(std::string_view server_id) {
  return "mcp." + std::string(server_id);
}
std::string mcp_static_token_instance_id(std::string_view server_id) {
  return "mcp-token." + std::string(server_id);
}

namespace {

std::optional<std::string> credential_field(const auth::ConnectionAuthMaterial& material,
                                            std::string_view key) {
  auto it = material.secret.credential_values.find(std::string(key));
  if (it == material.secret.credential_values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(trim(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The saved static token when its origin is the URL's; none otherwise.
// The authorization of a connected entry with its secret; nothing for an unknown or unconnected
// one, or one whose secret is gone.
Result<std::optional<auth::ConnectionAuthMaterial>> connected_auth_material(
    std::string_view instance_id) {
  NUVRA_TRY_LET(auto loaded, auth::load_connection_auth_state(
                                 auth::resolve_connection_auth_registry_path(), instance_id));
  if (!loaded || !loaded->secret || !loaded->state.auth) {
    return std::optional<auth::ConnectionAuthMaterial>();
  }
  return std::optional<auth::ConnectionAuthMaterial>(
      auth::ConnectionAuthMaterial{loaded->state.connector_id, *loaded->state.auth,
                                   std::move(*loaded->secret), loaded->state.generation});
}

std::optional<std::string> usable_static_token(const auth::ConnectionAuthMaterial& material,
                                               const std::optional<std::string>& url) {
  const std::optional<std::string> saved_origin = credential_field(material, "origin");
  if (!saved_origin || !url) return std::nullopt;
  const std::optional<std::string> current = url_origin(*url);
  if (!current || *current != *saved_origin) return std::nullopt;
  std::optional<std::string> token = credential_field(material, "apiKey");
  if (!token) token = material.secret.access_token;
  return non_empty_trimmed(token);
}

// A connected entry for the instance with its token and origin. Generation first (readers see
// it pending meanwhile, never an old secret under a new generation), then the secret, then the
// commit that makes it connected and drops the secret it replaces.
Status store_static_token(std::string_view instance_id, const std::string& token,
                          const std::string& origin) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  std::uint64_t generation = 0;
  {
    NUVRA_TRY_LET(auth::ConnectionAuthRegistryGuard guard, auth::lock_connection_auth_registry());
    NUVRA_TRY_LET(auth::ConnectionAuthRegistry registry,
                  auth::load_connection_auth_registry(location));
    auth::ConnectionAuthState& state = auth::ensure_connection_auth_state(
        registry.connections, instance_id, kStaticTokenProvider, kStaticTokenAuthKind);
    state.generation += 1;
    state.lifecycle_state = auth::ConnectionLifecycleState::kPending;
    generation = state.generation;
    NUVRA_TRY(auth::save_connection_auth_registry(location.path, registry));
  }
  auth::ConnectionSecretValue value;
  value.credential_values = {{"apiKey", token}, {"origin", origin}};
  NUVRA_TRY_LET(auth::ConnectionSecretRef ref,
                auth::store_connection_secret(instance_id, generation, value));
  auth::ConnectResult result;
  result.token_type = "bearer";
  result.secret_ref = ref;
  auto committed = auth::commit_connection_connect_result(
      location, instance_id, kStaticTokenProvider, kStaticTokenAuthKind, generation, result);
  if (!committed) {
    (void)auth::delete_connection_secret(ref);
    return fail(committed.error());
  }
  return ok();
}

// U+0000..U+001F and U+007F..U+009F cannot stand in a request header.
bool header_safe(std::string_view token) {
  std::size_t i = 0;
  while (i < token.size()) {
    const char32_t c = next_utf8_scalar(token, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

Result<McpServer> find_remote_mcp_server(std::string_view server_id) {
  NUVRA_TRY_LET(McpRegistry registry, load_mcp_registry());
  const McpServer* server = find_mcp_server(registry, server_id);
  if (!server) return fail("MCP server not found: {}", server_id);
  if (server->transport != McpTransport::kStreamableHttp) {
    return fail("mcp_static_token_remote_only: Only a remote (HTTP) MCP server takes an API key.");
  }
  return *server;
}

}  // namespace

Result<std::optional<std::string>> resolve_mcp_static_token(const McpServer& server) {
  if (server.transport != McpTransport::kStreamableHttp) return std::optional<std::string>();
  NUVRA_TRY_LET(auto material, connected_auth_material(mcp_static_token_instance_id(server.id)));
  if (!material) return std::optional<std::string>();
  return usable_static_token(*material, server.url);
}

Result<std::optional<std::string>> resolve_mcp_server_credentials(const McpRegistry& registry,
                                                                  const McpServer& server) {
  if (!registry.oauth_descriptors.contains(server.id)) return resolve_mcp_static_token(server);
  NUVRA_TRY_LET(auto material, connected_auth_material(mcp_oauth_instance_id(server.id)));
  if (!material) return fail("mcp_oauth_connection_required");
  std::optional<std::string> token = non_empty_trimmed(material->secret.access_token);
  if (!token) return fail("mcp_oauth_access_token_missing");
  return token;
}

std::optional<std::string> connection_auth_kind_label(const McpRegistry& registry,
                                                      const McpServer& server) {
  if (server.transport != McpTransport::kStreamableHttp) return std::nullopt;
  auto token = resolve_mcp_server_credentials(registry, server);
  if (!token || !*token) return std::nullopt;
  return registry.oauth_descriptors.contains(server.id) ? std::string("oauth")
                                                        : std::string("api_key");
}

bool mcp_credential_missing(const McpRegistry& registry, const McpServer& server) {
  if (!server.last_test_result || !server.last_test_result->success ||
      !server.last_test_result->credential) {
    return false;
  }
  const std::optional<std::string> now = connection_auth_kind_label(registry, server);
  return !now || *now != *server.last_test_result->credential;
}

void clear_mcp_static_token(std::string_view server_id) {
  (void)auth::disconnect_connection_auth_state(auth::resolve_connection_auth_registry_path(),
                                               mcp_static_token_instance_id(server_id),
                                               kStaticTokenProvider, kStaticTokenAuthKind);
}

Result<OrderedMap<McpAccessEntry>> mcp_server_access() {
  NUVRA_TRY_LET(McpRegistry registry, load_mcp_registry());
  OrderedMap<McpAccessEntry> out;
  for (const McpServer& server : registry.servers) {
    if (server.transport != McpTransport::kStreamableHttp) continue;
    McpAccessEntry entry;
    entry.oauth = registry.oauth_descriptors.contains(server.id);
    entry.credential = connection_auth_kind_label(registry, server);
    entry.credential_missing = mcp_credential_missing(registry, server);
    out.insert_or_assign(server.id, std::move(entry));
  }
  return out;
}

Result<bool> set_mcp_static_token(std::string_view server_id,
                                  const std::optional<std::string>& token) {
  NUVRA_TRY(storage::guard_read_only_write("mcp.static_token"));
  NUVRA_TRY_LET(McpServer server, find_remote_mcp_server(server_id));
  const std::string trimmed = token ? std::string(trim(*token)) : std::string();
  if (trimmed.empty()) {
    clear_mcp_static_token(server.id);
    storage::append_manager_audit_line("mcp.static_token.cleared",
                                       "server_id=" + std::string(server_id));
    return false;
  }
  if (!header_safe(trimmed) || trimmed.size() > kStaticTokenMaxBytes) {
    return fail("mcp_static_token_invalid: The key has characters a request header cannot carry.");
  }
  const std::optional<std::string> origin = server.url ? url_origin(*server.url) : std::nullopt;
  if (!origin) return fail("mcp_static_token_url_invalid: Set the server's https address first.");
  NUVRA_TRY(store_static_token(mcp_static_token_instance_id(server.id), trimmed, *origin));
  storage::append_manager_audit_line("mcp.static_token.saved",
                                     "server_id=" + std::string(server_id) + ", origin=" + *origin +
                                         ", raw_credentials_included=false");
  return true;
}

Result<bool> mcp_static_token_configured(std::string_view server_id) {
  NUVRA_TRY_LET(McpServer server, find_remote_mcp_server(server_id));
  NUVRA_TRY_LET(auto material, connected_auth_material(mcp_static_token_instance_id(server.id)));
  if (!material) return false;
  return usable_static_token(*material, server.url).has_value();
}

}  // namespace nuvra::domain::mcp
