// The disconnect paths by kind: MCP servers, Notion (Composio or managed), Vercel, Google Drive
// with Gmail, the Feishu channel and any other stored instance with an API key or OAuth.
#include "commands/connectors/connection_disconnect.h"

#include <fmt/core.h>

#include "commands/connectors/mcp_oauth_connect.h"
#include "commands/connectors/oauth_start.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_binding.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_tokens.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/shared_helpers/neighbour_defaults.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace mo = domain::connectors::managed_oauth;
namespace mcp_oauth = domain::connectors::mcp_oauth;
namespace store = domain::connectors::store;

// Handed to the contract builder with the instance id; the disconnect uses the finished contract
// for its validation, its ids, its label and its revocation flag.
constexpr std::string_view kNotionRedirect =
    "http://localhost:1458/connections/notion/oauth/callback";
constexpr std::string_view kVercelRedirect =
    "http://localhost:1459/connections/vercel/oauth/callback";

// The view refresh and the knowledge marks never fail a disconnect.
void after_reset(std::string_view connector_id) {
  (void)load_connection_capability_view();
  (void)mark_knowledge_bases_need_connection(connector_id, kKnowledgeDisconnectedMessage);
}

// The field order is part of what the tests search for in the log. The managed path appends its
// control_plane field after this text, so an instance "app:notion" at generation 1 reads
// "instance=app:notion, connector=notion, generation=1, control_plane=managed_oauth".
std::string audit_text(std::string_view instance, std::string_view connector,
                       std::uint64_t generation) {
  return fmt::format("instance={}, connector={}, generation={}", instance, connector, generation);
}

// Serves the fixed Google and Feishu ids, whose connector and display name the caller supplies, so
// no instance row is read.
Result<auth::ConnectionAuthStatus> disconnect_builtin(std::string_view id,
                                                      std::string_view connector_id,
                                                      std::string_view display_name) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  // A failed reset returns here, before the knowledge marks and the audit line, so neither reports
  // a disconnect that did not happen.
  NUVRA_TRY_LET(std::uint64_t generation,
                auth::disconnect_connection_auth_state(location, id, connector_id, "oauth"));
  after_reset(connector_id);
  // Bases fed by Gmail carry the connector id "gmail", which the mark for "google" does not match.
  // The second call reaches them and gives them their own message.
  if (connector_id == "google") {
    (void)mark_knowledge_bases_need_connection("gmail", kGmailKnowledgeDisconnectedMessage);
  }
  storage::append_manager_audit_line("connection_auth.disconnect",
                                     audit_text(id, connector_id, generation));
  return auth::connection_auth_status(location, id, connector_id, display_name, "oauth");
}

// The id alone does not tell the two Notion transports apart, so the stored auth state decides.
// With nothing stored for the id, the managed path is taken.
Result<auth::ConnectionAuthStatus> disconnect_notion(std::string_view id) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(std::optional<auth::LoadedConnectionAuth> loaded,
                auth::load_connection_auth_state(location, id));
  if (loaded && domain::shared_helpers::uses_composio_transport(loaded->state.auth)) {
    // The Composio login is reset as "api-key" and logged under its own category. The status below
    // must be asked for with the same auth kind.
    NUVRA_TRY_LET(std::uint64_t generation,
                  auth::disconnect_connection_auth_state(location, id, "notion", "api-key"));
    after_reset("notion");
    storage::append_manager_audit_line("connection_auth.composio_pilot.disconnect",
                                       audit_text(id, "notion", generation));
    return auth::connection_auth_status(location, id, "notion", "Notion", "api-key");
  }
  // The null callback makes the managed path skip its remote step, so this disconnect is local.
  return disconnect_managed_oauth_connection(
      mo::notion_managed_oauth_contract(std::string(kNotionRedirect), std::string(id)), nullptr);
}

// Builds the provider context from the stored binding, then lets the managed path do the reset,
// marks and audit, adding only the revocation callback.
Result<auth::ConnectionAuthStatus> disconnect_mcp(
    const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const mcp_oauth::McpOAuthBinding& binding) {
  // The caller has already cancelled under the connection id. This second cancel uses the MCP key,
  // which is the same for every binding.
  runtime->cancel(std::string(kMcpOAuthKey));
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  // Read before the reset because the context below needs the scopes held in the current status.
  // An error here ends the disconnect with the login still in place.
  NUVRA_TRY_LET(auth::ConnectionAuthStatus status,
                auth::connection_auth_status(location, binding.connection_id, "mcp",
                                             binding.server_name, "oauth"));
  NUVRA_TRY_LET(mcp_oauth::McpOAuthConnectionContext context,
                mcp_oauth::build_mcp_oauth_context(
                    binding.descriptor, binding.connection_id, binding.server_name,
                    default_redirect_uri(kMcpCallback), status.scopes));
  // The callback borrows context by reference, which holds because it is run inside this call.
  // Keeping it for later would leave a dangling reference.
  return disconnect_managed_oauth_connection(
      mcp_oauth::mcp_oauth_provider_contract(context),
      [&context](const std::optional<auth::ConnectionAuthMaterial>& material) -> Status {
        // Stays empty when no material is stored. The revocation function is still called then and
        // decides what an absent token means.
        std::optional<mcp_oauth::McpRefreshMaterial> held;
        if (material) held = mcp_oauth::McpRefreshMaterial{material->snapshot, material->secret};
        auto revoked = mcp_oauth::revoke_mcp_access_token(context, held);
        // An error returned here stops the managed path before its local reset.
        if (!revoked) return fail(revoked.error().message);
        return ok();
      });
}

// The fallback for ids without a path of their own: connector, display name and auth kind come
// from the stored row. The view load before the lookup has its result dropped, so its failure does
// not end the disconnect.
Result<auth::ConnectionAuthStatus> disconnect_instance(std::string_view id) {
  (void)load_connection_capability_view();
  NUVRA_TRY_LET(std::optional<store::ConnectionInstance> instance,
                store::get_app_connection_instance(trim(id)));
  // Malformed ids arrive here too: "app:notion:" fails the prefix test, finds no row and gets this
  // error.
  if (!instance) return fail("连接实例不存在: {}", id);
  // Checked before the reset, so a row with another auth kind, such as "none", is refused with its
  // registry state untouched.
  if (instance->auth_kind != "api-key" && instance->auth_kind != "oauth") {
    return fail("暂不支持 connection={} 的 OAuth disconnect", id);
  }
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(std::uint64_t generation,
                auth::disconnect_connection_auth_state(
                    location, instance->id, instance->connector_id, instance->auth_kind));
  after_reset(instance->connector_id);
  // The category follows the row's auth kind. The check above leaves two values, so anything but
  // "api-key" is "oauth" here.
  storage::append_manager_audit_line(instance->auth_kind == "api-key"
                                         ? "connection_auth.api_key.disconnect"
                                         : "connection_auth.oauth.disconnect",
                                     audit_text(instance->id, instance->connector_id, generation));
  return auth::connection_auth_status(location, instance->id, instance->connector_id,
                                      instance->display_name, instance->auth_kind);
}

}  // namespace

// Trimming comes before the comparison, so " app:gmail " also maps to the Google instance. The
// match is exact: "app:gmail:x" passes through unchanged, and blank input gives an empty id.
std::string normalize_connection_instance_id(std::string_view instance_id) {
  const std::string id(trim(instance_id));
  return id == "app:gmail" ? std::string(kGoogleInstance) : id;
}

bool matches_connection_prefix(std::string_view id, std::string_view prefix) {
  // With the prefix "app:notion" (10 characters), "app:notion:" has 11 and fails the size test,
  // while "app:notion:a" has 12 and a colon at index 10, so it matches. "app:notionxy" is long
  // enough but has "x" there.
  return id == prefix ||
         (id.size() > prefix.size() + 1 && id.starts_with(prefix) && id[prefix.size()] == ':');
}

Result<std::int64_t> mark_knowledge_bases_need_connection(std::string_view connector_id,
                                                          std::string_view message) {
  // The lambda gathers the errors of opening, preparing, binding and running into one result, so a
  // single place below adds the context message.
  auto marked = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    // The subquery yields index ids, which are compared with base ids, so a base is found through
    // an index of the same id. Bases already waiting for a connection match again and get the new
    // message and time.
    NUVRA_TRY_LET(storage::Statement update,
                  db.prepare("UPDATE knowledge_bases SET readiness_status = 'needs_connection', "
                             "last_error = ?2, updated_at = ?3 WHERE id IN (SELECT DISTINCT "
                             "index_id FROM knowledge_index_sources WHERE connector_id = ?1) AND "
                             "lifecycle_status NOT IN ('archived', 'revoked')"));
    NUVRA_TRY(update.bind_text(1, connector_id));
    NUVRA_TRY(update.bind_text(2, message));
    NUVRA_TRY(update.bind_text(3, now_rfc3339()));
    NUVRA_TRY(update.run());
    return db.changes();
  }();
  if (!marked) return fail("标记 Knowledge Base 连接失效失败: {}", marked.error().text());
  return marked;
}

// Shared by Notion, Vercel and MCP servers. The order is validate, revoke, reset, mark, audit; an
// error in the first three returns at once and skips the rest.
Result<auth::ConnectionAuthStatus> disconnect_managed_oauth_connection(
    const mo::ManagedOAuthProviderContract& contract, const ManagedRevocation& revoke) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  NUVRA_TRY(mo::validate_managed_oauth_provider_contract(contract));
  // Both conditions are needed: the contract must allow revocation and the caller must pass a
  // callback. The material may be absent, and the callback is run even so.
  if (!contract.revocation_unsupported && revoke) {
    NUVRA_TRY_LET(std::optional<auth::ConnectionAuthMaterial> material,
                  auth::find_connection_auth_snapshot(location, contract.instance_id));
    // Revoked first: when the provider refuses, the local state stays as it was.
    NUVRA_TRY(revoke(material));
  }
  NUVRA_TRY_LET(std::uint64_t generation,
                auth::disconnect_connection_auth_state(location, contract.instance_id,
                                                       contract.connector_id, "oauth"));
  after_reset(contract.connector_id);
  storage::append_manager_audit_line(
      "connection_auth.disconnect",
      audit_text(contract.instance_id, contract.connector_id, generation) +
          ", control_plane=managed_oauth");
  return auth::connection_auth_status(auth::resolve_connection_auth_registry_path(),
                                      contract.instance_id, contract.connector_id, contract.label,
                                      "oauth");
}

// Picks the path by id. The order of the tests matters, since the first match returns.
Result<auth::ConnectionAuthStatus> disconnect_connection_auth(
    const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime, std::string_view instance_id) {
  // Comes before the cancel, so a refused write leaves a waiting OAuth attempt running.
  NUVRA_TRY(storage::guard_read_only_write("connection.auth.disconnect"));
  const std::string id = normalize_connection_instance_id(instance_id);
  // Stops a waiting attempt before the state is reset. It runs ahead of the lookups, so the
  // attempt is cancelled even if the id is refused later.
  runtime->cancel(id);
  // Looked up before the prefixes, so an id with an MCP binding takes the MCP path whatever it
  // starts with. A failed lookup ends the disconnect instead of trying another path.
  NUVRA_TRY_LET(std::optional<mcp_oauth::McpOAuthBinding> binding,
                mcp_oauth::find_mcp_oauth_binding(id));
  if (binding) return disconnect_mcp(runtime, *binding);
  if (matches_connection_prefix(id, "app:notion")) return disconnect_notion(id);
  if (matches_connection_prefix(id, "app:vercel")) {
    return disconnect_managed_oauth_connection(
        mo::vercel_managed_oauth_contract(std::string(kVercelRedirect), id), nullptr);
  }
  if (id == kGoogleInstance) return disconnect_builtin(id, "google", "Google Drive");
  if (id == kFeishuInstance) return disconnect_builtin(id, "feishu", "Feishu");
  return disconnect_instance(id);
}

}  // namespace nuvra::commands::connectors
