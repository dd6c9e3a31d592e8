// The on-request refresh of a connection's OAuth tokens.
#include "commands/connectors/connection_refresh.h"

#include <optional>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "commands/config/app_config.h"
#include "commands/connectors/connection_disconnect.h"
#include "commands/connectors/managed_connect.h"
#include "commands/connectors/mcp_oauth_connect.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/oauth_start.h"
#include "commands/connectors/projection_reads.h"
#include "commands/connectors/provider_pool_refresh.h"
#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/managed_oauth/provider_contract.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_tokens.h"
#include "domain/connectors/oauth/broker_oauth.h"
#include "domain/connectors/oauth/feishu_oauth.h"
#include "domain/connectors/oauth/google_oauth.h"
#include "domain/connectors/oauth/vercel_oauth.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/shared_helpers/neighbour_defaults.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace managed_oauth = domain::connectors::managed_oauth;
namespace mcp_oauth = domain::connectors::mcp_oauth;
namespace store = domain::connectors::store;

constexpr std::string_view kLogTarget = "nuvra::commands::connectors";

struct RefreshKind {
  std::string_view word;  // in messages: "Google", "Feishu"
  std::string_view connector_id;
  std::string_view display_name;
};

// The provider's request for one kind: the new grant, or its error text.
using ProviderRefresh =
    std::function<Result<oauth::OAuthTokenGrant>(const auth::ConnectionAuthMaterial&)>;

Result<oauth::OAuthTokenGrant> refresh_google(const auth::ConnectionAuthMaterial& material) {
  NUVRA_TRY_LET(bj::value config, config::load_app_config(false));
  // The client the tokens were issued to travels with the secret; the configuration only fills
  // in what an older secret lacks.
  NUVRA_TRY_LET(
      oauth::GoogleOAuthClient client,
      oauth::resolve_google_oauth_client(config, std::nullopt, std::nullopt, material.secret));
  return oauth::refresh_google_oauth_token(*material.secret.refresh_token, client,
                                           material.snapshot.scopes);
}

Result<oauth::OAuthTokenGrant> refresh_feishu(const auth::ConnectionAuthMaterial& material) {
  NUVRA_TRY_LET(bj::value config, config::load_app_config(false));
  NUVRA_TRY_LET(oauth::FeishuAppCredentials app, oauth::load_feishu_app_credentials(config));
  const bj::object body{{"grant_type", "refresh_token"},
                        {"client_id", app.app_id},
                        {"client_secret", app.app_secret},
                        {"refresh_token", *material.secret.refresh_token}};
  return oauth::feishu_oauth_token_request(std::nullopt, body, app);
}

Result<auth::ConnectionAuthStatus> run_refresh(invoke::AppHandle& app,
                                               const std::string& instance_id,
                                               const RefreshKind& kind,
                                               const ProviderRefresh& request) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(auth::ConnectionAuthMaterial material,
                auth::begin_connection_token_refresh(location, instance_id));
  emit_connection_auth_updated(app, instance_id, "refreshing",
                               fmt::format("{} OAuth refresh started", kind.word));
  const auto current_status = [&] {
    return auth::connection_auth_status(location, instance_id, kind.connector_id, kind.display_name,
                                        "oauth");
  };
  const auto attempt = [&]() -> Result<auth::ConnectionAuthStatus> {
    NUVRA_TRY_LET(oauth::OAuthTokenGrant grant, request(material));
    NUVRA_TRY(auth::commit_connection_token_refresh(
        location, instance_id, material.generation,
        auth::TokenRefreshResult{oauth::grant_facts(grant), grant.secret,
                                 std::string(kind.connector_id)}));
    if (Status synced = load_connection_capability_view(); !synced) {
      NUVRA_LOG_WARN(kLogTarget, "[connection-auth] sync projection after refresh failed: {}",
                     synced.error());
    }
    return current_status();
  };
  Result<auth::ConnectionAuthStatus> refreshed = attempt();
  if (refreshed) {
    emit_connection_auth_updated(app, instance_id, "connected",
                                 fmt::format("{} OAuth refreshed", kind.word));
    // The generation the refresh began with, not the one the commit made.
    storage::append_manager_audit_line(
        "connection_auth.refresh",
        fmt::format("instance={}, connector={}, generation={}", instance_id, material.connector_id,
                    material.generation));
    return refreshed;
  }
  const std::string text = refreshed.error().text();
  if (text == auth::kRefreshResultMoved) {
    // A reconnect or disconnect rewrote the entry meanwhile: its state stands, nothing is
    // counted against it.
    NUVRA_TRY_LET(auth::ConnectionAuthStatus status, current_status());
    emit_connection_auth_updated(app, instance_id, "superseded", text);
    return status;
  }
  const bool permanent = auth::is_permanent_oauth_refresh_error(text);
  if (auto recorded = auth::record_connection_refresh_failure(location, instance_id,
                                                              material.generation, text, permanent);
      !recorded) {
    NUVRA_LOG_WARN(kLogTarget, "[connection-auth] record refresh failure of {} failed: {}",
                   instance_id, recorded.error());
  }
  (void)load_connection_capability_view();
  emit_connection_auth_updated(app, instance_id, permanent ? "error" : "retry_scheduled", text);
  return std::unexpected(refreshed.error());
}

// The shared procedure of the managed routes: the contract checked, the refresh opened, the
// route's call, then the commit under the generation the refresh began with, or the failure
// counted (as needing a new sign-in once the refresh token has run out). The new generation.
Result<std::uint64_t> run_managed_refresh(
    const auth::ConnectionAuthRegistryLocation& location,
    const managed_oauth::ManagedOAuthProviderContract& contract, const ProviderRefresh& request) {
  NUVRA_TRY(managed_oauth::validate_managed_oauth_provider_contract(contract));
  if (contract.refresh_unsupported) {
    return fail("{} authorization cannot be refreshed. Reconnect the account to continue.",
                contract.label);
  }
  NUVRA_TRY_LET(auth::ConnectionAuthMaterial material,
                auth::begin_connection_token_refresh(location, contract.instance_id));
  Result<oauth::OAuthTokenGrant> grant = request(material);
  if (!grant) {
    const std::string& text = grant.error().text();
    bool reconnect = auth::is_permanent_oauth_refresh_error(text);
    if (material.snapshot.refresh_expires_at) {
      if (auto until = parse_rfc3339(*material.snapshot.refresh_expires_at);
          until && *until <= std::chrono::system_clock::now()) {
        reconnect = true;
      }
    }
    (void)auth::record_connection_refresh_failure(location, contract.instance_id,
                                                  material.generation, text, reconnect);
    return std::unexpected(grant.error());
  }
  auth::TokenRefreshResult result{oauth::grant_facts(*grant), grant->secret, contract.connector_id};
  return auth::commit_connection_token_refresh(location, contract.instance_id, material.generation,
                                               result);
}

Result<auth::ConnectionAuthStatus> refresh_mcp(invoke::AppHandle& app,
                                               const mcp_oauth::McpOAuthBinding& binding) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  const std::string& id = binding.connection_id;
  NUVRA_TRY_LET(auth::ConnectionAuthStatus status,
                auth::connection_auth_status(location, id, "mcp", binding.server_name, "oauth"));
  NUVRA_TRY_LET(
      mcp_oauth::McpOAuthConnectionContext context,
      mcp_oauth::build_mcp_oauth_context(binding.descriptor, id, binding.server_name,
                                         default_redirect_uri(kMcpCallback), status.scopes));
  emit_connection_auth_updated(app, id, "refreshing", "MCP OAuth refresh started");
  NUVRA_TRY_LET(std::uint64_t generation,
                run_managed_refresh(location, mcp_oauth::mcp_oauth_provider_contract(context),
                                    [&context](const auth::ConnectionAuthMaterial& material)
                                        -> Result<oauth::OAuthTokenGrant> {
                                      auto grant = mcp_oauth::refresh_mcp_access_token(
                                          context, mcp_oauth::McpRefreshMaterial{material.snapshot,
                                                                                 material.secret});
                                      if (!grant) return fail(grant.error().message);
                                      return std::move(*grant);
                                    }));
  (void)load_connection_capability_view();
  emit_connection_auth_updated(app, id, "connected", "MCP OAuth refreshed");
  storage::append_manager_audit_line(
      "connection_auth.refresh",
      fmt::format("instance={}, connector=mcp, generation={}, runtime=mcp_oauth_v1", id,
                  generation));
  return auth::connection_auth_status(location, id, "mcp", binding.server_name, "oauth");
}

Result<auth::ConnectionAuthStatus> refresh_vercel(invoke::AppHandle& app, const std::string& id) {
  emit_connection_auth_updated(app, id, "refreshing", "Vercel OAuth refresh started");
  NUVRA_TRY_LET(bj::value config, config::load_app_config(false));
  NUVRA_TRY_LET(oauth::OAuthBrokerEndpoints endpoints,
                oauth::resolve_oauth_broker_endpoints("vercel", "Vercel", config));
  const oauth::VercelAdapterContext context{default_redirect_uri(kVercelCallback),
                                            std::move(endpoints)};
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  Result<std::uint64_t> generation = run_managed_refresh(
      location, managed_oauth::vercel_managed_oauth_contract(context.redirect_uri, id),
      [&context](const auth::ConnectionAuthMaterial& material) -> Result<oauth::OAuthTokenGrant> {
        auto grant = oauth::refresh_vercel_authorization(context, material.secret);
        if (!grant) return fail(grant.error().message);
        return std::move(*grant);
      });
  (void)load_connection_capability_view();
  if (!generation) {
    emit_connection_auth_updated(app, id, "error", generation.error().text());
    return std::unexpected(generation.error());
  }
  emit_connection_auth_updated(app, id, "connected", "Vercel OAuth refreshed");
  storage::append_manager_audit_line(
      "connection_auth.oauth.refreshed",
      fmt::format("instance={}, connector=vercel, generation={}", id, *generation));
  return auth::connection_auth_status(location, id, "vercel", "Vercel", "oauth");
}

Result<auth::ConnectionAuthStatus> refresh_notion(invoke::AppHandle& app, const std::string& id) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(std::optional<auth::LoadedConnectionAuth> loaded,
                auth::load_connection_auth_state(location, id));
  if (loaded && loaded->state.auth) {
    const auto& config = loaded->state.auth->connection_config;
    if (auto t = config.find("transport"); t != config.end() && t->second == "composio") {
      return fail(
          "Composio refreshes this Notion account. Reconnect it through the pilot if needed.");
    }
  }
  // Notion grants have no refresh: the procedure refuses before the registry is touched.
  auto refused = run_managed_refresh(
      location,
      managed_oauth::notion_managed_oauth_contract(
          "http://localhost:1458/connections/notion/oauth/callback", id),
      [](const auth::ConnectionAuthMaterial&) -> Result<oauth::OAuthTokenGrant> {
        return fail("notion refresh unsupported");
      });
  const std::string text =
      refused ? std::string("notion refresh unsupported") : refused.error().text();
  emit_connection_auth_updated(app, id, "reconnect_required", text);
  return fail(text);
}

}  // namespace

Result<auth::ConnectionAuthStatus> refresh_connection_auth(invoke::AppHandle& app,
                                                           std::string instance_id) {
  NUVRA_TRY(storage::guard_read_only_write("connection.auth.refresh"));
  const std::string id = normalize_connection_instance_id(instance_id);
  if (id.empty()) return fail("连接实例不能为空");
  NUVRA_TRY_LET(std::optional<mcp_oauth::McpOAuthBinding> binding,
                mcp_oauth::find_mcp_oauth_binding(id));
  if (binding) return refresh_mcp(app, *binding);
  if (matches_connection_prefix(id, "app:vercel")) return refresh_vercel(app, id);
  if (matches_connection_prefix(id, "app:notion")) return refresh_notion(app, id);
  if (id == kGoogleInstance) {
    return run_refresh(app, id, RefreshKind{"Google", "google", "Google Drive"}, refresh_google);
  }
  if (id == kFeishuInstance) {
    return run_refresh(app, id, RefreshKind{"Feishu", "feishu", "Feishu"}, refresh_feishu);
  }
  NUVRA_TRY_LET(std::optional<store::ConnectionInstance> row,
                store::get_app_connection_instance(id));
  if (!row) return fail("connection missing");
  NUVRA_TRY_LET(auth::ConnectionAuthStatus status, refresh_provider_pool_instance(*row));
  (void)load_connection_capability_view();
  return status;
}

}  // namespace nuvra::commands::connectors
