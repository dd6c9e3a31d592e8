// Default model resolution from the OpenAI sign-in.
#include "commands/config/openai_signin_model.h"

#include <chrono>

#include "commands/config/provider_auth_projection.h"
#include "platform/override.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::config {

namespace rt = runtime::nuvra_runtime;

Result<bool> OpenAiSigninProjection::project_auth_profile(
    std::string_view profile_id, const OpenAiSigninProfile& profile) const {
  std::optional<std::int64_t> expires_ms;
  if (profile.expires_at) {
    if (auto at = parse_rfc3339(*profile.expires_at)) {
      expires_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
    }
  }
  return project_openai_codex_auth_profile(
      profile_id, CodexAuthProfile{profile.access_token, profile.refresh_token,
                                   runtime_auth_profile_expiry(expires_ms), profile.account_email,
                                   profile.account_id});
}
Result<bool> OpenAiSigninProjection::project_provider_config(
    const OpenAiSigninProfile& profile) const {
  return project_codex_provider_config(openai_codex_profile_id(profile), profile.account_email);
}
Result<bool> OpenAiSigninProjection::prune_models_file() const {
  return config::prune_codex_models_file();
}
Result<bool> OpenAiSigninProjection::remove_projection() const {
  return remove_openai_codex_runtime_projection();
}

const OpenAiSigninProjection& openai_signin_projection() {
  static const auto& kProjection = *new OpenAiSigninProjection();
  return platform::current_or<const OpenAiSigninProjection>(kProjection);
}

std::string openai_codex_profile_id(const OpenAiSigninProfile& profile) {
  return runtime_auth_profile_id(profile.account_email, profile.account_id);
}

Result<OpenAiOAuthTokens> require_openai_oauth_tokens(
    const Result<std::optional<rt::ProviderSecretValue>>& read) {
  if (!read) return std::unexpected(read.error());
  const std::optional<rt::ProviderSecretValue>& secret = *read;
  if (!secret) return fail("OpenAI OAuth secret 已缺失，请重新登录");
  const std::string_view access = secret->access_token ? trim(*secret->access_token) : "";
  if (access.empty()) return fail("OpenAI OAuth secret 缺少 access token");
  const std::string_view refresh = secret->refresh_token ? trim(*secret->refresh_token) : "";
  if (refresh.empty()) return fail("OpenAI OAuth secret 缺少 refresh token");
  return OpenAiOAuthTokens{std::string(access), std::string(refresh)};
}

Result<DefaultModelResolution> resolve_default_model() {
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_expired_provider_auth_registry(rt::provider_auth_registry_path()));
  return resolve_default_model(registry);
}

Result<DefaultModelResolution> resolve_default_model(const rt::ProviderAuthRegistry& registry) {
  const OpenAiSigninProjection& projection = openai_signin_projection();
  auto entry = registry.providers.find("openai");
  if (entry == registry.providers.end() ||
      entry->second.lifecycle_state != rt::ProviderLifecycleState::kConnected) {
    NUVRA_TRY_LET(bool changed, projection.remove_projection());
    return DefaultModelResolution{std::nullopt, std::nullopt, changed};
  }
  const rt::ProviderCapabilityState& state = entry->second;
  if (!state.auth) return fail("OpenAI OAuth 已连接但缺少 auth state");
  if (!state.auth->secret_ref) return fail("OpenAI OAuth 已连接但缺少 secret 引用");
  const auto secret = rt::resolve_provider_secret(*state.auth->secret_ref);
  NUVRA_TRY_LET(OpenAiOAuthTokens tokens, require_openai_oauth_tokens(secret));
  OpenAiSigninProfile profile;
  profile.access_token = std::move(tokens.access_token);
  profile.refresh_token = std::move(tokens.refresh_token);
  profile.id_token = (*secret)->id_token;
  profile.account_id = rt::chatgpt_account_id_from_token(profile.access_token);
  profile.account_email = state.auth->account_email;
  if (state.auth->expires_at && parse_rfc3339(*state.auth->expires_at)) {
    profile.expires_at = state.auth->expires_at;
  }
  const std::string profile_id = openai_codex_profile_id(profile);
  NUVRA_TRY_LET(bool profiles, projection.project_auth_profile(profile_id, profile));
  NUVRA_TRY_LET(bool provider, projection.project_provider_config(profile));
  NUVRA_TRY_LET(bool models, projection.prune_models_file());
  return DefaultModelResolution{profile_id, std::string(kOpenAiSigninDefaultModel),
                                profiles || provider || models};
}

}  // namespace nuvra::commands::config
