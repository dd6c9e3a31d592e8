// Projection sync, overview and start preparation of provider auth.
#include "commands/provider_auth/provider_auth_sync.h"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "commands/config/openai_signin_model.h"
#include "commands/config/provider_auth_projection.h"
#include "commands/provider_auth/openai_oauth.h"
#include "commands/workflow/adapter_commands.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "storage/manager_audit_log.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::provider_auth {
namespace {

namespace bj = boost::json;
constexpr std::string_view kLogTarget = "nuvra::commands::provider_auth";
constexpr std::string_view kReadsLogTarget = "nuvra::commands::provider_auth::blocking_reads";

std::vector<bj::value> codex_catalog_entries() {
  std::vector<bj::value> models;
  for (const auto& m : config::codex_oauth_models()) models.push_back(config::codex_model_entry(m));
  return models;
}

ProviderAuthProviderSummary claude_code_row(const workflow::ClaudeCodeSessionStatus& detection) {
  ProviderAuthProviderSummary row;
  row.provider_id = "claude_code";
  row.display_name = "Claude Code (local CLI)";
  row.auth_kind = "oauth";
  row.auth_mode = "oauth";
  row.lifecycle_state = detection.lifecycle_state;
  row.outcome = detection.lifecycle_state == "connected" ? "connected" : "needs_login";
  row.docs_url = "https://docs.anthropic.com/en/docs/claude-code/overview";
  row.last_error = detection.diagnostic;
  return row;
}

Result<std::size_t> drop_orphaned_secrets(const ProviderAuthService& service) {
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(service.registry_path));
  return rt::drop_orphaned_provider_secrets(registry);
}

}  // namespace

Result<ProviderProjectionSyncResult> sync_provider_projection(const ProviderAuthService& service,
                                                              std::string_view provider_id) {
  NUVRA_TRY_LET(auto ready,
                check_provider_projection_target(service, provider_id, kOpenClawTarget));
  if (ready) return std::move(*ready);
  // The target check has found the descriptor; the generation comes with the outcome record.
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_expired_provider_auth_registry(service.registry_path));
  NUVRA_TRY_LET(config::DefaultModelResolution projected, config::resolve_default_model(registry));
  ProviderProjectionSyncResult result;
  result.provider_id = std::string(provider_id);
  result.changed = projected.changed;
  result.projected_at = now_rfc3339();
  if (projected.default_model) {
    result.action = "projected";
    result.projected_model_count = config::codex_oauth_models().size();
    result.message = fmt::format("Provider {} is ready for Nuvra Runtime via {}", provider_id,
                                 *projected.default_model);
  } else {
    result.action = "removed";
    result.message = fmt::format("Provider {} Nuvra Runtime projection removed", provider_id);
  }
  NUVRA_TRY_ASSIGN(result.generation,
                   record_provider_projection_outcome(service, provider_id, result, std::nullopt));
  storage::append_manager_audit_line(
      "provider_auth.projection.sync",
      fmt::format("provider={}, changed={}, nuvra_runtime_model={}", provider_id,
                  result.changed ? "true" : "false", projected.default_model.value_or("none")));
  return result;
}

Result<ProviderProjectionSyncResult> sync_projection_after_superseded_refresh(
    const ProviderAuthService& service, std::string_view provider_id) {
  NUVRA_TRY_LET(ProviderProjectionSyncResult result,
                sync_provider_projection(service, provider_id));
  result.message = fmt::format(
      "Provider {} refresh was superseded by a newer action; latest state preserved", provider_id);
  return result;
}

Result<ProviderProjectionSyncResult> commit_provider_oauth_refresh(
    const ProviderAuthService& service, std::uint64_t generation, rt::ProviderAuthSnapshot snapshot,
    const rt::ProviderSecretValue& tokens) {
  NUVRA_TRY(
      commit_provider_refresh(service, kOpenAiProvider, generation, std::move(snapshot), tokens));
  NUVRA_TRY(
      commit_provider_model_catalog(service, kOpenAiProvider, generation, codex_catalog_entries()));
  auto synced = sync_provider_projection(service, kOpenAiProvider);
  if (!synced) {
    (void)record_provider_projection_error(service, kOpenAiProvider, generation,
                                           synced.error().text());
  }
  return synced;
}

Result<std::string> refresh_expired_provider_account(std::string_view auth_key) {
  const ProviderAuthService service = open_provider_auth_service();
  NUVRA_TRY_LET(PreparedProviderRefresh prepared, prepare_provider_refresh(service, auth_key));
  Result<OpenAiTokenResult> exchanged =
      refresh_openai_tokens(trim(prepared.tokens.refresh_token.value_or("")));
  if (!exchanged) {
    (void)mark_provider_token_expired(service, auth_key, prepared.generation,
                                      exchanged.error().text());
    return std::unexpected(exchanged.error());
  }
  // Who is signed in does not change with a refresh; the stored account stays.
  rt::ProviderAuthSnapshot facts = std::move(exchanged->snapshot);
  facts.account_email.reset();
  facts.account_label.reset();
  NUVRA_TRY(commit_provider_refresh(service, auth_key, prepared.generation, std::move(facts),
                                    exchanged->tokens, /*keep_stored_expiry=*/false));
  return exchanged->tokens.access_token.value_or("");
}

Result<ProviderAuthOverview> build_overview_with_local_claude(const ProviderAuthService& service) {
  NUVRA_TRY_LET(ProviderAuthOverview overview, build_provider_auth_overview(service));
  if (std::ranges::find(overview.providers, std::string_view("claude_code"),
                        &ProviderAuthProviderSummary::provider_id) != overview.providers.end()) {
    return overview;
  }
  overview.providers.push_back(claude_code_row(workflow::detect_claude_code_session_status()));
  std::ranges::stable_sort(overview.providers, {}, &ProviderAuthProviderSummary::provider_id);
  return overview;
}

Result<ProviderAuthOverview> read_provider_auth_overview_with_repair() {
  const ProviderAuthService service = open_provider_auth_service();
  (void)expire_stale_pending_sessions(service);
  (void)rt::expire_stale_provider_auth_entries(service.registry_path);
  if (auto synced = sync_provider_projection(service, kOpenAiProvider); !synced) {
    NUVRA_LOG_WARN(kReadsLogTarget,
                   "[provider-auth] overview Nuvra Runtime projection repair failed: {}",
                   synced.error());
  }
  return build_overview_with_local_claude(service);
}

Result<ProviderAuthOverview> read_provider_auth_overview() {
  return build_overview_with_local_claude(open_provider_auth_service());
}

Result<PreparedProviderOAuthStart> prepare_provider_oauth_start() {
  const ProviderAuthService service = open_provider_auth_service();
  NUVRA_TRY_LET(std::string verifier, generate_pkce_verifier());
  NUVRA_TRY_LET(rt::ProviderPendingSession session,
                begin_provider_auth_session(service, kOpenAiProvider, kOpenAiSessionLifetimeSeconds,
                                            std::move(verifier), std::nullopt));
  NUVRA_TRY_LET(std::string url, build_openai_authorize_url(session));
  return PreparedProviderOAuthStart{std::move(session), std::move(url)};
}

Result<std::optional<rt::ProviderPendingSession>> provider_auth_startup_maintenance() {
  const ProviderAuthService service = open_provider_auth_service();
  if (auto expired = expire_stale_pending_sessions(service); !expired) {
    NUVRA_LOG_WARN(kLogTarget, "[provider-auth] expire stale sessions failed on startup: {}",
                   expired.error());
  }
  if (auto expired = rt::expire_stale_provider_auth_entries(service.registry_path); !expired) {
    NUVRA_LOG_WARN(kLogTarget, "[provider-auth] expire stale access tokens failed on startup: {}",
                   expired.error());
  }
  if (auto synced = sync_provider_projection(service, kOpenAiProvider); !synced) {
    NUVRA_LOG_WARN(kLogTarget, "[provider-auth] startup Nuvra Runtime projection sync failed: {}",
                   synced.error());
  }
  if (auto dropped = drop_orphaned_secrets(service); !dropped) {
    NUVRA_LOG_WARN(kLogTarget, "[provider-auth] dropping orphaned provider secrets failed: {}",
                   dropped.error());
  }
  return find_resumable_pending_session(service, kOpenAiProvider);
}

}  // namespace nuvra::commands::provider_auth
