// Provider auth service operations over the registry and the vault.
#include "commands/provider_auth/provider_auth_service.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "commands/config/provider_auth.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::provider_auth {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;
using rt::ProviderLifecycleState;

constexpr std::string_view kOpenAiTargets[] = {kOpenClawTarget};

const ProviderAuthDescriptor kDescriptors[] = {
    {"openai", "OpenAI Codex OAuth", kOpenAiTargets, kOpenAiDefaultBaseUrl,
     "https://platform.openai.com/docs", true, true},
    deepseek_official_auth_descriptor(),
};

Result<std::uint64_t> next_generation(std::uint64_t generation) {
  if (generation == std::numeric_limits<std::uint64_t>::max()) {
    return fail("provider auth generation 已溢出");
  }
  return generation + 1;
}

// Timestamps are compared as texts; the writer's form keeps that order.
std::string stamp(Timestamp t) { return format_rfc3339(t); }

// The shared frame of the guarded writes: refuse a stale generation, else change and save.
template <class Change>
Result<std::uint64_t> guarded_write(const ProviderAuthService& service,
                                    std::string_view provider_id, std::uint64_t generation,
                                    std::string_view refusal, Change change) {
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(service.registry_path));
  NUVRA_TRY_LET(rt::ProviderCapabilityState * state,
                get_or_create_provider_auth_state(registry, provider_id));
  if (state->generation != generation) return fail(std::string(refusal));
  change(*state);
  state->updated_at = now_rfc3339();
  NUVRA_TRY(rt::save_provider_auth_registry(service.registry_path, registry));
  return generation;
}

std::string lifecycle_text(ProviderLifecycleState state) {
  switch (state) {
    case ProviderLifecycleState::kDisconnected:
      return "disconnected";
    case ProviderLifecycleState::kPending:
      return "pending";
    case ProviderLifecycleState::kExchanging:
      return "exchanging";
    case ProviderLifecycleState::kConnected:
      return "connected";
    case ProviderLifecycleState::kRefreshing:
      return "refreshing";
    case ProviderLifecycleState::kTokenExpired:
      return "token_expired";
    case ProviderLifecycleState::kError:
      return "error";
  }
  return "error";
}

Result<bool> provider_secret_exists(const rt::ProviderSecretRef& ref) {
  auto exists = sv::connection_secret_exists(sv::open_connection_secret_vault(), ref.id);
  if (!exists) return fail("检查 Connection Secret Vault 凭证失败: {}", exists.error());
  return *exists;
}

std::optional<std::string> text_member(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::span<const ProviderAuthDescriptor> provider_auth_descriptors() { return kDescriptors; }

Result<const ProviderAuthDescriptor*> find_provider_auth_descriptor(std::string_view provider_id) {
  for (const ProviderAuthDescriptor& d : kDescriptors) {
    if (d.provider_id == provider_id) return &d;
  }
  return fail("未注册的 provider auth descriptor: {}", provider_id);
}

Result<const ProviderAuthDescriptor*> provider_auth_descriptor(std::string_view provider_id) {
  NUVRA_TRY_LET(const ProviderAuthDescriptor* descriptor,
                find_provider_auth_descriptor(provider_id));
  if (!descriptor->supports_oauth_lifecycle) {
    return fail("provider {} 不支持 OAuth 生命周期", provider_id);
  }
  return descriptor;
}

bool descriptor_uses_openclaw_projection(const ProviderAuthDescriptor& descriptor) {
  return std::ranges::find(descriptor.projection_targets, kOpenClawTarget) !=
         descriptor.projection_targets.end();
}

ProviderAuthService open_provider_auth_service() {
  return ProviderAuthService{rt::provider_auth_registry_path()};
}

rt::ProviderCapabilityState new_provider_auth_state(const ProviderAuthDescriptor& descriptor) {
  rt::ProviderCapabilityState state =
      rt::new_provider_capability_state(descriptor.provider_id, now_rfc3339());
  if (!descriptor.supports_oauth_lifecycle) state.auth_mode = rt::ProviderAuthMode::kApiKey;
  return state;
}

Result<rt::ProviderCapabilityState*> get_or_create_provider_auth_state(
    rt::ProviderAuthRegistry& registry, std::string_view provider_id) {
  NUVRA_TRY_LET(const ProviderAuthDescriptor* descriptor,
                find_provider_auth_descriptor(provider_id));
  auto [it, inserted] =
      registry.providers.try_emplace(std::string(provider_id), rt::ProviderCapabilityState{});
  if (inserted) it->second = new_provider_auth_state(*descriptor);
  return &it->second;
}

Result<rt::ProviderPendingSession> begin_provider_auth_session(
    const ProviderAuthService& service, std::string_view provider_id, std::int64_t lifetime_seconds,
    std::optional<std::string> pkce_verifier, std::optional<bj::value> context) {
  NUVRA_TRY_LET(const ProviderAuthDescriptor* descriptor,
                find_provider_auth_descriptor(provider_id));
  if (!descriptor->supports_oauth_lifecycle) {
    return fail("provider {} 不支持 OAuth 生命周期", provider_id);
  }
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(service.registry_path));
  NUVRA_TRY_LET(rt::ProviderCapabilityState * state,
                get_or_create_provider_auth_state(registry, provider_id));
  NUVRA_TRY_ASSIGN(state->generation, next_generation(state->generation));
  const Timestamp started = now();
  state->auth_mode = rt::ProviderAuthMode::kOauth;
  state->lifecycle_state = ProviderLifecycleState::kPending;
  state->updated_at = stamp(started);
  if (state->auth) state->auth->last_error.reset();
  std::erase_if(registry.pending_sessions,
                [&](const rt::ProviderPendingSession& s) { return s.provider_id == provider_id; });
  rt::ProviderPendingSession session;
  session.session_id = new_uuid_v4();
  session.provider_id = std::string(provider_id);
  session.state_nonce = new_uuid_v4();
  session.pkce_verifier = std::move(pkce_verifier);
  session.context = std::move(context);
  session.generation = state->generation;
  session.started_at = stamp(started);
  session.expires_at = stamp(started + std::chrono::seconds(lifetime_seconds));
  registry.pending_sessions.push_back(session);
  NUVRA_TRY(rt::save_provider_auth_registry(service.registry_path, registry));
  return session;
}

Result<std::uint64_t> consume_provider_auth_session(const ProviderAuthService& service,
                                                    std::string_view provider_id,
                                                    std::string_view session_id,
                                                    std::string_view state_value) {
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(service.registry_path));
  auto found = std::ranges::find_if(registry.pending_sessions, [&](const auto& s) {
    return s.provider_id == provider_id && s.session_id == session_id &&
           s.state_nonce == state_value;
  });
  if (found == registry.pending_sessions.end()) {
    return fail("未找到匹配的 provider auth pending session");
  }
  const rt::ProviderPendingSession session = *found;
  registry.pending_sessions.erase(found);
  const std::string now_text = now_rfc3339();
  NUVRA_TRY_LET(rt::ProviderCapabilityState * state,
                get_or_create_provider_auth_state(registry, provider_id));
  if (session.expires_at < now_text) {
    state->lifecycle_state = ProviderLifecycleState::kTokenExpired;
    state->updated_at = now_text;
    NUVRA_TRY(rt::save_provider_auth_registry(service.registry_path, registry));
    return fail("provider auth pending session 已过期");
  }
  if (state->generation != session.generation) {
    NUVRA_TRY(rt::save_provider_auth_registry(service.registry_path, registry));
    return fail("provider auth pending session 已过期（generation 不匹配）");
  }
  state->lifecycle_state = ProviderLifecycleState::kExchanging;
  state->updated_at = now_text;
  NUVRA_TRY(rt::save_provider_auth_registry(service.registry_path, registry));
  return state->generation;
}

Result<std::size_t> expire_stale_pending_sessions(const ProviderAuthService& service) {
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(service.registry_path));
  const std::string now_text = now_rfc3339();
  std::vector<rt::ProviderPendingSession> expired;
  std::erase_if(registry.pending_sessions, [&](const rt::ProviderPendingSession& s) {
    if (!(s.expires_at < now_text)) return false;
    expired.push_back(s);
    return true;
  });
  if (expired.empty()) return 0;
  for (const rt::ProviderPendingSession& s : expired) {
    auto state = registry.providers.find(s.provider_id);
    if (state == registry.providers.end() || state->second.generation != s.generation) continue;
    rt::ProviderCapabilityState& st = state->second;
    if (st.lifecycle_state != ProviderLifecycleState::kPending &&
        st.lifecycle_state != ProviderLifecycleState::kExchanging) {
      continue;
    }
    st.lifecycle_state = ProviderLifecycleState::kTokenExpired;
    st.updated_at = now_text;
    if (st.auth) st.auth->last_error = "provider auth pending session expired";
  }
  NUVRA_TRY(rt::save_provider_auth_registry(service.registry_path, registry));
  return expired.size();
}

Result<std::optional<rt::ProviderPendingSession>> find_resumable_pending_session(
    const ProviderAuthService& service, std::string_view provider_id) {
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(service.registry_path));
  std::optional<rt::ProviderPendingSession> best;
  for (const rt::ProviderPendingSession& s : registry.pending_sessions) {
    if (s.provider_id != provider_id || !s.pkce_verifier) continue;
    if (!best || s.started_at > best->started_at) best = s;
  }
  return best;
}

Result<std::uint64_t> commit_provider_connection(const ProviderAuthService& service,
                                                 std::string_view provider_id,
                                                 std::uint64_t generation,
                                                 rt::ProviderAuthSnapshot snapshot) {
  return guarded_write(service, provider_id, generation,
                       "provider auth generation 已变化，拒绝写入旧连接结果",
                       [&](rt::ProviderCapabilityState& state) {
                         state.auth_mode = rt::ProviderAuthMode::kOauth;
                         state.lifecycle_state = ProviderLifecycleState::kConnected;
                         snapshot.connected_at = now_rfc3339();
                         snapshot.last_error.reset();
                         state.auth = std::move(snapshot);
                       });
}

Result<std::uint64_t> commit_provider_model_catalog(const ProviderAuthService& service,
                                                    std::string_view provider_id,
                                                    std::uint64_t generation,
                                                    std::vector<bj::value> models) {
  return guarded_write(service, provider_id, generation,
                       "provider auth generation 已变化，拒绝写入旧模型目录",
                       [&](rt::ProviderCapabilityState& state) {
                         state.model_catalog.models = std::move(models);
                         state.model_catalog.last_synced_at = now_rfc3339();
                         state.model_catalog.last_error.reset();
                         state.model_catalog.sync_state = rt::ProviderCatalogSyncState::kSynced;
                       });
}

Result<std::uint64_t> mark_provider_auth_error(const ProviderAuthService& service,
                                               std::string_view provider_id,
                                               std::uint64_t generation, std::string_view message) {
  return guarded_write(service, provider_id, generation,
                       "provider auth generation 已变化，拒绝写入旧错误状态",
                       [&](rt::ProviderCapabilityState& state) {
                         state.lifecycle_state = ProviderLifecycleState::kError;
                         if (!state.auth) state.auth.emplace();
                         state.auth->last_error = std::string(message);
                       });
}

Result<std::uint64_t> mark_provider_token_expired(const ProviderAuthService& service,
                                                  std::string_view provider_id,
                                                  std::uint64_t generation,
                                                  std::string_view message) {
  return guarded_write(service, provider_id, generation,
                       "provider auth generation 已变化，拒绝写入旧 token 过期状态",
                       [&](rt::ProviderCapabilityState& state) {
                         state.lifecycle_state = ProviderLifecycleState::kTokenExpired;
                         if (!state.auth) state.auth.emplace();
                         state.auth->last_error = std::string(message);
                       });
}

Result<std::uint64_t> record_provider_projection_error(const ProviderAuthService& service,
                                                       std::string_view provider_id,
                                                       std::uint64_t generation,
                                                       std::string_view message) {
  return guarded_write(service, provider_id, generation,
                       "provider auth generation 已变化，拒绝写入旧 projection 错误",
                       [&](rt::ProviderCapabilityState& state) {
                         state.projection.last_projection_error = std::string(message);
                       });
}

Result<std::uint64_t> store_provider_oauth_connection(const ProviderAuthService& service,
                                                      std::string_view provider_id,
                                                      std::uint64_t generation,
                                                      rt::ProviderAuthSnapshot snapshot,
                                                      const rt::ProviderSecretValue& tokens) {
  NUVRA_TRY_LET(const ProviderAuthDescriptor* descriptor,
                find_provider_auth_descriptor(provider_id));
  if (!descriptor->supports_oauth_lifecycle) {
    return fail("provider {} 不支持 OAuth 生命周期", provider_id);
  }
  NUVRA_TRY_LET(rt::ProviderSecretRef ref,
                rt::write_connection_secret(provider_id, generation, tokens));
  snapshot.secret_ref = ref;
  auto committed = commit_provider_connection(service, provider_id, generation, snapshot);
  // A refused commit must not leave a secret nobody references.
  if (!committed)
    return std::unexpected(config::discard_new_provider_secret(committed.error(), ref));
  return committed;
}

Result<std::uint64_t> disconnect_provider_auth(const ProviderAuthService& service,
                                               std::string_view provider_id) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    NUVRA_TRY_LET(rt::ProviderAuthRegistry working,
                  rt::read_provider_auth_registry_locked(service.registry_path));
    const auto existing = working.providers.find(std::string(provider_id));
    const std::uint64_t g = existing == working.providers.end() ? 0 : existing->second.generation;
    std::optional<rt::ProviderSecretRef> secret;
    if (existing != working.providers.end() && existing->second.auth) {
      secret = existing->second.auth->secret_ref;
    }
    NUVRA_TRY_LET(rt::ProviderCapabilityState * state,
                  get_or_create_provider_auth_state(working, provider_id));
    NUVRA_TRY_LET(std::uint64_t next, next_generation(g));
    state->generation = next;
    state->lifecycle_state = ProviderLifecycleState::kDisconnected;
    state->auth.reset();
    state->model_catalog = rt::ProviderModelCatalogSnapshot{};
    state->projection.openclaw_projected = false;
    state->projection.projected_model_count = 0;
    state->projection.last_projection_hash.reset();
    state->projection.last_projection_error.reset();
    state->updated_at = now_rfc3339();
    NUVRA_TRY_LET(bool applied, rt::update_provider_auth_registry(service.registry_path, working,
                                                                  provider_id, g));
    if (!applied) continue;
    if (secret) {
      if (Status deleted = config::delete_vault_secret(*secret); !deleted) {
        return fail("provider 已断开，但 provider secret 清理失败: {}", deleted.error());
      }
    }
    return next;
  }
  return fail("provider auth generation 持续变化，无法完成断开");
}

Result<PreparedProviderRefresh> prepare_provider_refresh(const ProviderAuthService& service,
                                                         std::string_view provider_id) {
  NUVRA_TRY(provider_auth_descriptor(provider_id));
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(service.registry_path));
  auto found = registry.providers.find(std::string(provider_id));
  if (found == registry.providers.end()) {
    return fail("provider {} 尚未连接，无法刷新", provider_id);
  }
  rt::ProviderCapabilityState& state = found->second;
  if (state.lifecycle_state == ProviderLifecycleState::kPending ||
      state.lifecycle_state == ProviderLifecycleState::kExchanging) {
    return fail("provider {} 正在执行 OAuth 登录流程，无法刷新", provider_id);
  }
  if (state.lifecycle_state == ProviderLifecycleState::kRefreshing) {
    return fail("provider {} 正在刷新中", provider_id);
  }
  if (!state.auth) return fail("provider {} 缺少已连接凭证，无法刷新", provider_id);
  if (!state.auth->secret_ref) return fail("provider {} 缺少 secret 引用，无法刷新", provider_id);
  NUVRA_TRY_LET(auto secret, rt::resolve_provider_secret(*state.auth->secret_ref));
  if (!secret) return fail("provider {} 的 secret 已缺失，无法刷新", provider_id);
  if (!secret->refresh_token || is_blank(*secret->refresh_token)) {
    return fail("provider {} 缺少 refresh token，无法刷新", provider_id);
  }
  NUVRA_TRY_ASSIGN(state.generation, next_generation(state.generation));
  state.lifecycle_state = ProviderLifecycleState::kRefreshing;
  state.auth->last_error.reset();
  state.updated_at = now_rfc3339();
  NUVRA_TRY(rt::save_provider_auth_registry(service.registry_path, registry));
  return PreparedProviderRefresh{*state.auth, std::move(*secret), state.generation};
}

Status commit_provider_refresh(const ProviderAuthService& service, std::string_view provider_id,
                               std::uint64_t generation, rt::ProviderAuthSnapshot snapshot,
                               const rt::ProviderSecretValue& tokens, bool keep_stored_expiry) {
  NUVRA_TRY(provider_auth_descriptor(provider_id));
  {
    NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                  rt::read_provider_auth_registry_locked(service.registry_path));
    auto found = registry.providers.find(std::string(provider_id));
    if (found == registry.providers.end()) {
      return fail("provider {} 不存在，无法完成刷新", provider_id);
    }
    if (found->second.generation != generation) {
      return fail("provider auth generation 已变化，拒绝写入旧刷新结果");
    }
    if (!found->second.auth) {
      return fail("provider {} 缺少现有 auth state，无法完成刷新", provider_id);
    }
  }
  NUVRA_TRY_LET(rt::ProviderSecretRef ref,
                rt::write_connection_secret(provider_id, generation, tokens));
  std::optional<rt::ProviderSecretRef> old;
  auto written = guarded_write(service, provider_id, generation,
                               "provider auth generation 已变化，拒绝写入旧刷新结果",
                               [&](rt::ProviderCapabilityState& state) {
                                 if (state.auth) old = state.auth->secret_ref;
                                 snapshot.secret_ref = ref;
                                 snapshot.last_error.reset();
                                 // A fact the refresh did not learn keeps its stored value.
                                 if (state.auth) {
                                   const rt::ProviderAuthSnapshot& was = *state.auth;
                                   snapshot.connected_at = was.connected_at;
                                   if (!snapshot.account_email)
                                     snapshot.account_email = was.account_email;
                                   if (!snapshot.account_label)
                                     snapshot.account_label = was.account_label;
                                   if (!snapshot.expires_at && keep_stored_expiry)
                                     snapshot.expires_at = was.expires_at;
                                   if (!snapshot.base_url) snapshot.base_url = was.base_url;
                                 }
                                 if (!snapshot.connected_at) snapshot.connected_at = now_rfc3339();
                                 state.auth = std::move(snapshot);
                                 state.auth_mode = rt::ProviderAuthMode::kOauth;
                                 state.lifecycle_state = ProviderLifecycleState::kConnected;
                               });
  if (!written) return std::unexpected(config::discard_new_provider_secret(written.error(), ref));
  // The replaced tokens are no longer referenced; a failed clean-up keeps the new connection.
  if (old && old->id != ref.id) (void)config::delete_vault_secret(*old);
  return ok();
}

Result<std::optional<ProviderProjectionSyncResult>> check_provider_projection_target(
    const ProviderAuthService& service, std::string_view provider_id, std::string_view target) {
  NUVRA_TRY_LET(const ProviderAuthDescriptor* descriptor,
                find_provider_auth_descriptor(provider_id));
  if (std::ranges::find(descriptor->projection_targets, target) !=
      descriptor->projection_targets.end()) {
    return std::optional<ProviderProjectionSyncResult>();
  }
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(service.registry_path));
  ProviderProjectionSyncResult result;
  result.provider_id = std::string(provider_id);
  result.action = "none";
  if (auto s = registry.providers.find(std::string(provider_id)); s != registry.providers.end()) {
    result.generation = s->second.generation;
  }
  result.message = fmt::format("Provider {} does not use {} projection", provider_id, target);
  return std::optional<ProviderProjectionSyncResult>(std::move(result));
}

Result<std::uint64_t> record_provider_projection_outcome(
    const ProviderAuthService& service, std::string_view provider_id,
    const ProviderProjectionSyncResult& outcome, std::optional<std::string> hash) {
  NUVRA_TRY_LET(const ProviderAuthDescriptor* descriptor,
                find_provider_auth_descriptor(provider_id));
  if (!descriptor_uses_openclaw_projection(*descriptor)) {
    return fail("provider {} 不支持 OpenClaw projection", provider_id);
  }
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(service.registry_path));
  const bool existed = registry.providers.contains(std::string(provider_id));
  NUVRA_TRY_LET(rt::ProviderCapabilityState * state,
                get_or_create_provider_auth_state(registry, provider_id));
  // Only the projection members below change here: comparing them tells what comparing the
  // whole registry's text would, without writing it out twice.
  const rt::ProviderProjectionState before = state->projection;
  rt::ProviderProjectionState& p = state->projection;
  p.openclaw_projected = outcome.action == "projected" ? true
                         : outcome.action == "removed" ? false
                                                       : hash.has_value();
  p.last_projection_hash = std::move(hash);
  p.projected_model_count = outcome.projected_model_count;
  if (outcome.action != "removed") p.last_projection_error.reset();
  // Every start and overview read syncs; a sync that changed nothing must not rewrite the
  // document (and bump its revision) just to move the two time stamps.
  const bool same = p.openclaw_projected == before.openclaw_projected &&
                    p.last_projection_hash == before.last_projection_hash &&
                    p.projected_model_count == before.projected_model_count &&
                    p.last_projection_error == before.last_projection_error;
  if (!outcome.changed && existed && same) return state->generation;
  p.last_projected_at = outcome.projected_at;
  state->updated_at = now_rfc3339();
  NUVRA_TRY(rt::save_provider_auth_registry(service.registry_path, registry));
  return state->generation;
}

std::string provider_auth_outcome(ProviderLifecycleState state,
                                  const rt::ProviderProjectionState& projection) {
  switch (state) {
    case ProviderLifecycleState::kDisconnected:
      return "needs_login";
    case ProviderLifecycleState::kPending:
    case ProviderLifecycleState::kExchanging:
      return "pending";
    case ProviderLifecycleState::kConnected:
    case ProviderLifecycleState::kRefreshing:
      return projection.last_projection_error ? "projection_failed" : "connected";
    case ProviderLifecycleState::kTokenExpired:
      return "token_expired";
    case ProviderLifecycleState::kError:
      return "error";
  }
  return "error";
}

Result<ProviderAuthProviderSummary> build_provider_auth_summary(
    const ProviderAuthDescriptor& descriptor, const rt::ProviderCapabilityState* given) {
  const rt::ProviderCapabilityState state = given ? *given : new_provider_auth_state(descriptor);
  ProviderAuthProviderSummary row;
  if (state.auth && state.auth->secret_ref) {
    NUVRA_TRY_ASSIGN(row.has_secret_ref, provider_secret_exists(*state.auth->secret_ref));
  }
  auto opt = [](std::optional<std::string_view> v) -> std::optional<std::string> {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  row.provider_id = std::string(descriptor.provider_id);
  row.display_name = std::string(descriptor.display_name);
  row.auth_kind = descriptor.supports_oauth_lifecycle ? "oauth" : "api_key";
  row.auth_mode = state.auth_mode == rt::ProviderAuthMode::kOauth ? "oauth" : "api_key";
  row.lifecycle_state = lifecycle_text(state.lifecycle_state);
  row.outcome = provider_auth_outcome(state.lifecycle_state, state.projection);
  row.supports_manual_api_key = descriptor.supports_manual_api_key;
  row.default_base_url = opt(descriptor.default_base_url);
  row.effective_base_url =
      state.auth && state.auth->base_url ? state.auth->base_url : row.default_base_url;
  row.docs_url = opt(descriptor.docs_url);
  if (state.auth) row.account_email = state.auth->account_email;
  row.last_synced_at = state.model_catalog.last_synced_at;
  row.openclaw_projected = state.projection.openclaw_projected ||
                           (state.lifecycle_state == ProviderLifecycleState::kConnected &&
                            state.projection.last_projection_hash.has_value());
  row.projected_model_count = state.projection.projected_model_count;
  row.generation = state.generation;
  if (state.auth && state.auth->last_error) {
    row.last_error = state.auth->last_error;
  } else if (state.projection.last_projection_error) {
    row.last_error = state.projection.last_projection_error;
  } else {
    row.last_error = state.model_catalog.last_error;
  }
  return row;
}

Result<ProviderAuthOverview> build_provider_auth_overview(const ProviderAuthService& service) {
  NUVRA_TRY(rt::expire_stale_provider_auth_entries(service.registry_path));
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(service.registry_path));
  ProviderAuthOverview overview;
  for (const ProviderAuthDescriptor& d : kDescriptors) {
    auto state = registry.providers.find(std::string(d.provider_id));
    NUVRA_TRY_LET(ProviderAuthProviderSummary row,
                  build_provider_auth_summary(
                      d, state == registry.providers.end() ? nullptr : &state->second));
    overview.providers.push_back(std::move(row));
  }
  std::ranges::stable_sort(overview.providers, {}, &ProviderAuthProviderSummary::provider_id);
  for (const rt::ProviderPendingSession& s : registry.pending_sessions) {
    overview.pending_sessions.push_back(
        {s.session_id, s.provider_id, s.generation, s.started_at, s.expires_at});
  }
  overview.generated_at = now_rfc3339();
  return overview;
}

OpenAiIdTokenClaims openai_id_token_claims(const std::optional<std::string>& id_token) {
  if (!id_token) return {};
  auto claims = rt::jwt_payload_claims(*id_token);
  if (!claims || !claims->is_object()) return {};
  const bj::object& object = claims->as_object();
  OpenAiIdTokenClaims out;
  out.email = text_member(object, "email");
  out.name = text_member(object, "name");
  if (const bj::value* auth = object.if_contains(rt::kOpenAiAuthClaim); auth && auth->is_object()) {
    out.chatgpt_account_id = text_member(auth->as_object(), "chatgpt_account_id");
  }
  return out;
}

}  // namespace nuvra::commands::provider_auth
