// Manual API key connection of auth-managed providers.
#include "commands/config/provider_auth.h"

#include <limits>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "platform/override.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::config {

namespace {

namespace rt = runtime::nuvra_runtime;

constexpr std::string_view kGenerationMoved = "provider auth generation 已变化，拒绝写入旧连接结果";

// The registry file under its lock and the connection secret vault.
class RegistryProviderAuthBackend final : public ProviderAuthBackend {
 public:
  Result<ProviderAuthState> read_state(std::string_view provider_id) const override {
    NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                  rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path()));
    ProviderAuthState out;
    auto entry = registry.providers.find(std::string(provider_id));
    if (entry == registry.providers.end()) return out;
    const rt::ProviderCapabilityState& state = entry->second;
    out.generation = state.generation;
    out.connected = state.lifecycle_state == rt::ProviderLifecycleState::kConnected;
    if (state.auth) {
      out.secret = state.auth->secret_ref;
      out.label = state.auth->account_label;
      out.base_url = state.auth->base_url;
      out.connected_at = state.auth->connected_at;
    }
    return out;
  }

  Result<bool> update_state(std::string_view provider_id, std::uint64_t expected,
                            const ProviderAuthState& next) const override {
    const auto path = rt::provider_auth_registry_path();
    NUVRA_TRY_LET(rt::ProviderAuthRegistry working, rt::read_provider_auth_registry_locked(path));
    const std::string id(provider_id);
    rt::ProviderCapabilityState state;
    if (auto existing = working.providers.find(id); existing != working.providers.end()) {
      state = existing->second;
    }
    state.provider_id = id;
    state.auth_mode = rt::ProviderAuthMode::kApiKey;
    state.generation = next.generation;
    state.updated_at = now_rfc3339();
    if (next.connected) {
      state.lifecycle_state = rt::ProviderLifecycleState::kConnected;
      rt::ProviderAuthSnapshot auth;
      auth.account_label = next.label;
      auth.connected_at = next.connected_at;
      auth.secret_ref = next.secret;
      auth.base_url = next.base_url;
      state.auth = std::move(auth);
    } else {
      state.lifecycle_state = rt::ProviderLifecycleState::kDisconnected;
      state.auth.reset();
    }
    working.providers.insert_or_assign(id, std::move(state));
    return rt::update_provider_auth_registry(path, working, provider_id, expected);
  }

  Result<ProviderSecretRef> write_secret(std::string_view provider_id, std::uint64_t generation,
                                         std::string_view secret) const override {
    rt::ProviderSecretValue value;
    value.api_key = std::string(secret);
    return rt::write_connection_secret(provider_id, generation, value);
  }

  Status delete_secret(const ProviderSecretRef& ref) const override {
    return domain::connectors::secret_vault::delete_connection_secret(
        domain::connectors::secret_vault::open_connection_secret_vault(), ref.id);
  }

  // Resets the provider at its current generation (a writer racing in between is retried
  // against, a few times) and deletes the secret the reset let go of.
  Status remove_providers_and_secrets(std::string_view provider_id) const override {
    for (int attempt = 0; attempt < 3; ++attempt) {
      NUVRA_TRY_LET(ProviderAuthState state, read_state(provider_id));
      if (!state.connected && !state.secret) return ok();
      NUVRA_TRY_LET(bool reset,
                    disconnect_provider_auth_at_generation(provider_id, state.generation));
      if (reset) return ok();
    }
    return fail(std::string(kGenerationMoved));
  }
};

}  // namespace

const ProviderAuthBackend& provider_auth_backend() {
  // Never destroyed: detached threads may still save providers while statics are torn down.
  static const auto& kRegistry = *new RegistryProviderAuthBackend();
  return platform::current_or<const ProviderAuthBackend>(kRegistry);
}

Result<std::uint64_t> next_provider_auth_generation(std::uint64_t generation) {
  if (generation == std::numeric_limits<std::uint64_t>::max()) {
    return fail("provider auth generation 已溢出");
  }
  return generation + 1;
}

Status delete_vault_secret(const ProviderSecretRef& ref) {
  if (Status deleted = provider_auth_backend().delete_secret(ref); !deleted) {
    return fail("删除 Connection Secret Vault 凭证失败: {}", deleted.error());
  }
  return ok();
}

Error discard_new_provider_secret(Error error, const ProviderSecretRef& ref) {
  if (Status deleted = delete_vault_secret(ref); !deleted) {
    return Error(fmt::format("{}; 新 provider secret 清理失败: {}", error, deleted.error()));
  }
  return error;
}

Result<std::uint64_t> connect_provider_api_key(std::string_view provider_id,
                                               std::uint64_t expected_generation,
                                               std::string_view api_key,
                                               const ApiKeyConnectionFields& fields) {
  if (provider_id != "deepseek-official") {
    return fail("未注册的 provider auth descriptor: {}", provider_id);
  }
  const std::string_view key = trim(api_key);
  if (key.empty()) return fail("API key 不能为空");
  if (key.size() > kMaxApiKeyBytes) return fail("API key 超过允许长度");
  if (key.find('\0') != std::string_view::npos) return fail("API key 包含非法字符");
  const ProviderAuthBackend& backend = provider_auth_backend();
  NUVRA_TRY_LET(ProviderAuthState state, backend.read_state(provider_id));
  if (state.generation != expected_generation) return fail(std::string(kGenerationMoved));
  NUVRA_TRY_LET(std::uint64_t next, next_provider_auth_generation(state.generation));
  const std::optional<ProviderSecretRef> old_secret = state.secret;
  NUVRA_TRY_LET(ProviderSecretRef secret, backend.write_secret(provider_id, next, key));
  ProviderAuthState connected;
  connected.generation = next;
  connected.connected = true;
  connected.secret = secret;
  connected.label = fields.label;
  connected.base_url = fields.base_url;
  connected.connected_at = now_rfc3339();
  Result<bool> written = backend.update_state(provider_id, expected_generation, connected);
  if (!written) return fail(discard_new_provider_secret(written.error(), secret));
  if (!*written)
    return fail(discard_new_provider_secret(Error(std::string(kGenerationMoved)), secret));
  if (old_secret && *old_secret != secret) {
    if (Status deleted = delete_vault_secret(*old_secret); !deleted) {
      return fail("API key 已连接，但旧 provider secret 清理失败: {}", deleted.error());
    }
  }
  return next;
}

Result<bool> disconnect_provider_auth_at_generation(std::string_view provider_id,
                                                    std::uint64_t generation) {
  const ProviderAuthBackend& backend = provider_auth_backend();
  NUVRA_TRY_LET(ProviderAuthState state, backend.read_state(provider_id));
  if (state.generation != generation) return false;
  NUVRA_TRY_LET(std::uint64_t next, next_provider_auth_generation(generation));
  ProviderAuthState reset;
  reset.generation = next;
  NUVRA_TRY_LET(bool applied, backend.update_state(provider_id, generation, reset));
  if (!applied) return false;
  if (state.secret) {
    if (Status deleted = delete_vault_secret(*state.secret); !deleted) {
      return fail("provider 已按 generation 断开，但 provider secret 清理失败: {}",
                  deleted.error());
    }
  }
  return true;
}

}  // namespace nuvra::commands::config
