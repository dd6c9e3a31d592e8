// The default model that a usable OpenAI (ChatGPT) sign-in brings: the decision from the
// provider auth registry and the order of the gateway projection writers around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "utils/error.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kOpenAiSigninDefaultModel = "openai-codex/gpt-5.6-sol";

struct OpenAiSigninProfile {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> account_id;
  std::optional<std::string> account_email;
  std::optional<std::string> expires_at;
};

// The writers of the gateway's auth profiles, model and provider entries and per-agent files
// for "openai-codex", each answering whether it changed a file: the provider auth runtime
// projection (provider_auth_projection.h); tests replace it through a ScopedOverride.
class OpenAiSigninProjection {
 public:
  virtual ~OpenAiSigninProjection() = default;
  virtual Result<bool> project_auth_profile(std::string_view profile_id,
                                            const OpenAiSigninProfile& profile) const;
  virtual Result<bool> project_provider_config(const OpenAiSigninProfile& profile) const;
  virtual Result<bool> prune_models_file() const;
  virtual Result<bool> remove_projection() const;
};
const OpenAiSigninProjection& openai_signin_projection();

struct DefaultModelResolution {
  std::optional<std::string> auth_profile_id;
  std::optional<std::string> default_model;
  bool changed = false;
};

// runtime_auth_profile_id of the account's e-mail, else its ChatGPT account id.
std::string openai_codex_profile_id(const OpenAiSigninProfile& profile);

struct OpenAiOAuthTokens {
  std::string access_token;  // trimmed
  std::string refresh_token;  // trimmed
};
// The read of the stored OAuth secret must have succeeded and found both tokens; the access
// token is checked first.
Result<OpenAiOAuthTokens> require_openai_oauth_tokens(
    const Result<std::optional<runtime::nuvra_runtime::ProviderSecretValue>>& read);

// Expires stale sign-ins, then projects a connected "openai" sign-in or clears the projection.
// Also named sync_provider_auth_runtime_projection.
Result<DefaultModelResolution> resolve_default_model();
// The same from a registry the caller has just expired and read under its lock.
Result<DefaultModelResolution> resolve_default_model(
    const runtime::nuvra_runtime::ProviderAuthRegistry& registry);

}  // namespace nuvra::commands::config
