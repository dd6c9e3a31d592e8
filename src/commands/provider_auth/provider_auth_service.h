// The provider auth service: the registered sign-in providers, the pending sign-in sessions
// (begin and consume), the generation-guarded writes of a sign-in's outcome, the disconnect,
// the expiry sweeps, the refresh preparation and commit, the projection records and the
// overview rows. Every operation is blocking file work on the registry (its lock and revision
// check); the generation orders sign-in actions, so a stale action never overwrites a newer one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::provider_auth {

namespace rt = runtime::nuvra_runtime;

inline constexpr std::string_view kOpenAiProvider = "openai";
inline constexpr std::string_view kOpenClawTarget = "openclaw_gateway";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";

struct ProviderAuthDescriptor {
  std::string_view provider_id;
  std::string_view display_name;
  std::span<const std::string_view> projection_targets;
  std::optional<std::string_view> default_base_url;
  std::optional<std::string_view> docs_url;
  bool supports_oauth_lifecycle = false;
  bool supports_manual_api_key = false;
};

inline constexpr std::string_view kDeepSeekOfficialProvider = "deepseek-official";

// DeepSeek's own API with a managed API key: no OAuth lifecycle and no projection target.
constexpr ProviderAuthDescriptor deepseek_official_auth_descriptor() {
  return ProviderAuthDescriptor{kDeepSeekOfficialProvider,
                                "DeepSeek Official",
                                {},
                                "https://api.deepseek.com",
                                "https://api-docs.deepseek.com/",
                                false,
                                true};
}

// "openai", then "deepseek-official".
std::span<const ProviderAuthDescriptor> provider_auth_descriptors();
// "未注册的 provider auth descriptor: <id>".
Result<const ProviderAuthDescriptor*> find_provider_auth_descriptor(std::string_view provider_id);
// A registered descriptor with the OAuth lifecycle, else "provider <id> 不支持 OAuth 生命周期".
Result<const ProviderAuthDescriptor*> provider_auth_descriptor(std::string_view provider_id);
bool descriptor_uses_openclaw_projection(const ProviderAuthDescriptor& descriptor);

// Built afresh by every step: the descriptors are fixed, so only the registry path varies.
struct ProviderAuthService {
  std::filesystem::path registry_path;
};
ProviderAuthService open_provider_auth_service();

rt::ProviderCapabilityState new_provider_auth_state(const ProviderAuthDescriptor& descriptor);
Result<rt::ProviderCapabilityState*> get_or_create_provider_auth_state(
    rt::ProviderAuthRegistry& registry, std::string_view provider_id);

// Sessions.
Result<rt::ProviderPendingSession> begin_provider_auth_session(
    const ProviderAuthService& service, std::string_view provider_id, std::int64_t lifetime_seconds,
    std::optional<std::string> pkce_verifier, std::optional<boost::json::value> context);
// The generation the rest of the sign-in presents.
Result<std::uint64_t> consume_provider_auth_session(const ProviderAuthService& service,
                                                    std::string_view provider_id,
                                                    std::string_view session_id,
                                                    std::string_view state);
Result<std::size_t> expire_stale_pending_sessions(const ProviderAuthService& service);
// The provider's session with a PKCE verifier that started last; ties keep the first.
Result<std::optional<rt::ProviderPendingSession>> find_resumable_pending_session(
    const ProviderAuthService& service, std::string_view provider_id);

// Generation-guarded writes; each answers the generation it wrote under, or its refusal text
// (every refusal contains "generation").
Result<std::uint64_t> commit_provider_connection(const ProviderAuthService& service,
                                                 std::string_view provider_id,
                                                 std::uint64_t generation,
                                                 rt::ProviderAuthSnapshot snapshot);
Result<std::uint64_t> commit_provider_model_catalog(const ProviderAuthService& service,
                                                    std::string_view provider_id,
                                                    std::uint64_t generation,
                                                    std::vector<boost::json::value> models);
Result<std::uint64_t> mark_provider_auth_error(const ProviderAuthService& service,
                                               std::string_view provider_id,
                                               std::uint64_t generation, std::string_view message);
Result<std::uint64_t> mark_provider_token_expired(const ProviderAuthService& service,
                                                  std::string_view provider_id,
                                                  std::uint64_t generation,
                                                  std::string_view message);
Result<std::uint64_t> record_provider_projection_error(const ProviderAuthService& service,
                                                       std::string_view provider_id,
                                                       std::uint64_t generation,
                                                       std::string_view message);
// The tokens into the vault, then the connection; the new secret is taken back when the
// registry refuses.
Result<std::uint64_t> store_provider_oauth_connection(const ProviderAuthService& service,
                                                      std::string_view provider_id,
                                                      std::uint64_t generation,
                                                      rt::ProviderAuthSnapshot snapshot,
                                                      const rt::ProviderSecretValue& tokens);

// The new generation; the old secret is deleted only after the registry says disconnected.
Result<std::uint64_t> disconnect_provider_auth(const ProviderAuthService& service,
                                               std::string_view provider_id);

struct PreparedProviderRefresh {
  rt::ProviderAuthSnapshot snapshot;
  rt::ProviderSecretValue tokens;
  std::uint64_t generation = 0;
};
Result<PreparedProviderRefresh> prepare_provider_refresh(const ProviderAuthService& service,
                                                         std::string_view provider_id);
// New tokens into the vault and the connected snapshot, under the refresh's generation. Facts
// the refresh did not learn keep their stored values; with `keep_stored_expiry` false a refresh
// that learned no expiry stores none, so a past one does not send every later call through a
// refresh again.
Status commit_provider_refresh(const ProviderAuthService& service, std::string_view provider_id,
                               std::uint64_t generation, rt::ProviderAuthSnapshot snapshot,
                               const rt::ProviderSecretValue& tokens,
                               bool keep_stored_expiry = true);

// Projection records.
struct ProviderProjectionSyncResult {
  std::string provider_id;
  bool changed = false;
  std::string action;  // "projected", "removed", "none"
  std::uint64_t generation = 0;
  std::uint64_t projected_model_count = 0;
  std::optional<std::string> projected_at;
  std::string message;
};
NUVRA_RECORD(ProviderProjectionSyncResult, "ProviderProjectionSyncResult",
             field("provider_id", &T::provider_id), field("changed", &T::changed),
             field("action", &T::action), field("generation", &T::generation),
             field("projected_model_count", &T::projected_model_count),
             field("projected_at", &T::projected_at), field("message", &T::message))

// None: the provider is projected to `target`; else the ready "none" result.
Result<std::optional<ProviderProjectionSyncResult>> check_provider_projection_target(
    const ProviderAuthService& service, std::string_view provider_id, std::string_view target);
// The provider's generation as recorded.
Result<std::uint64_t> record_provider_projection_outcome(
    const ProviderAuthService& service, std::string_view provider_id,
    const ProviderProjectionSyncResult& outcome, std::optional<std::string> hash);

// Overview rows.
struct ProviderAuthProviderSummary {
  std::string provider_id;
  std::string display_name;
  std::string auth_kind;
  std::string auth_mode;
  std::string lifecycle_state;
  std::string outcome;
  bool supports_manual_api_key = false;
  std::optional<std::string> default_base_url;
  std::optional<std::string> effective_base_url;
  std::optional<std::string> docs_url;
  std::optional<std::string> account_email;
  bool has_secret_ref = false;
  std::optional<std::string> last_synced_at;
  bool openclaw_projected = false;
  std::uint64_t projected_model_count = 0;
  std::uint64_t generation = 0;
  std::optional<std::string> last_error;
};
struct ProviderAuthPendingSessionSummary {
  std::string session_id;
  std::string provider_id;
  std::uint64_t generation = 0;
  std::string started_at;
  std::string expires_at;
};
struct ProviderAuthOverview {
  std::vector<ProviderAuthProviderSummary> providers;
  std::vector<ProviderAuthPendingSessionSummary> pending_sessions;
  std::string generated_at;
};
NUVRA_RECORD(ProviderAuthProviderSummary, "ProviderAuthProviderSummary",
             field("provider_id", &T::provider_id), field("display_name", &T::display_name),
             field("auth_kind", &T::auth_kind), field("auth_mode", &T::auth_mode),
             field("lifecycle_state", &T::lifecycle_state), field("outcome", &T::outcome),
             field("supports_manual_api_key", &T::supports_manual_api_key),
             field("default_base_url", &T::default_base_url),
             field("effective_base_url", &T::effective_base_url), field("docs_url", &T::docs_url),
             field("account_email", &T::account_email), field("has_secret_ref", &T::has_secret_ref),
             field("last_synced_at", &T::last_synced_at),
             field("openclaw_projected", &T::openclaw_projected),
             field("projected_model_count", &T::projected_model_count),
             field("generation", &T::generation), field("last_error", &T::last_error))
NUVRA_RECORD(ProviderAuthPendingSessionSummary, "ProviderAuthPendingSessionSummary",
             field("session_id", &T::session_id), field("provider_id", &T::provider_id),
             field("generation", &T::generation), field("started_at", &T::started_at),
             field("expires_at", &T::expires_at))
NUVRA_RECORD(ProviderAuthOverview, "ProviderAuthOverview", field("providers", &T::providers),
             field("pending_sessions", &T::pending_sessions),
             field("generated_at", &T::generated_at))
std::string provider_auth_outcome(rt::ProviderLifecycleState state,
                                  const rt::ProviderProjectionState& projection);
Result<ProviderAuthProviderSummary> build_provider_auth_summary(
    const ProviderAuthDescriptor& descriptor, const rt::ProviderCapabilityState* state);
Result<ProviderAuthOverview> build_provider_auth_overview(const ProviderAuthService& service);

struct OpenAiIdTokenClaims {
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> chatgpt_account_id;
};
OpenAiIdTokenClaims openai_id_token_claims(const std::optional<std::string>& id_token);

}  // namespace nuvra::commands::provider_auth
