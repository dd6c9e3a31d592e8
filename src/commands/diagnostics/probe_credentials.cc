// Probe credentials.
#include "commands/diagnostics/probe_credentials.h"

#include "commands/diagnostics/provider_probe.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace rt = runtime::nuvra_runtime;

// Walks from registry entry to secret to token, and each missing piece fails with its own message
// so the user knows whether to sign in, refresh or sign in again.
Result<std::optional<ProbeCredential>> codex_signin_credential() {
  const auto path = rt::provider_auth_registry_path();
  // A connected sign-in whose token ran out must read as expired, not as usable.
  if (auto expired = rt::expire_stale_provider_auth_entries(path); !expired) {
    return std::unexpected(expired.error());
  }
  // Read after the expiry pass, so the lifecycle state checked below already reflects it.
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry, rt::read_provider_auth_registry_locked(path));
  auto entry = registry.providers.find("openai");
  if (entry == registry.providers.end()) {
    return fail("OpenAI Codex OAuth 尚未连接，请先在 Provider 页面登录。");
  }
  const rt::ProviderCapabilityState& state = entry->second;
  if (state.lifecycle_state != rt::ProviderLifecycleState::kConnected) {
    return fail("OpenAI Codex OAuth 当前状态为 {}，请刷新或重新登录。",
                rt::provider_lifecycle_display_name(state.lifecycle_state));
  }
  if (!state.auth) return fail("OpenAI Codex OAuth 已连接但缺少 auth state");
  if (!state.auth->secret_ref) return fail("OpenAI Codex OAuth 已连接但缺少 secret 引用");
  // The registry holds only a reference; the secret itself is looked up separately and may be
  // gone.
  NUVRA_TRY_LET(std::optional<rt::ProviderSecretValue> secret,
                rt::resolve_provider_secret(*state.auth->secret_ref));
  if (!secret) return fail("OpenAI Codex OAuth secret 已缺失，请重新登录。");
  if (!secret->access_token || is_blank(*secret->access_token)) {
    return fail("OpenAI Codex OAuth secret 缺少 access token");
  }
  const std::string token(trim(*secret->access_token));
  // The account id is read out of the token, and the Codex request needs it as a header, so a
  // token without one is refused here.
  std::optional<std::string> account = rt::chatgpt_account_id_from_token(token);
  if (!account) return fail("OpenAI Codex OAuth token 缺少 ChatGPT account id，请重新登录。");
  return std::optional<ProbeCredential>(ProbeCredential{token, std::move(account)});
}

}  // namespace

Result<std::optional<ProbeCredential>> resolve_probe_credential(
    std::string_view provider_id, const std::optional<std::string>& configured_key,
    std::string_view api_type) {
  const bool codex = is_codex_provider(provider_id, api_type);
  // A blank key counts as not configured and falls through to the stored sign-in.
  if (configured_key && !is_blank(*configured_key)) {
    const std::string key(trim(*configured_key));
    std::optional<std::string> account;
    // No account in the key is not an error at this point; account_id just stays empty.
    if (codex) account = rt::chatgpt_account_id_from_token(key);
    return std::optional<ProbeCredential>(ProbeCredential{key, std::move(account)});
  }
  // A refused binding returns as an error here, so the Codex sign-in is not tried as a way round
  // it.
  NUVRA_TRY_LET(std::optional<std::string> stored, rt::read_provider_auth_status(provider_id));
  if (stored) return std::optional<ProbeCredential>(ProbeCredential{std::move(*stored), {}});
  // Other providers may work without a key, so nothing found is a valid answer.
  if (!codex) return std::optional<ProbeCredential>();
  return codex_signin_credential();
}

}  // namespace nuvra::commands::diagnostics
