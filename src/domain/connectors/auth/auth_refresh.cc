// Loading a connection's authorization and the two steps of a token refresh.
#include "domain/connectors/auth/auth_refresh.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::auth {

namespace {

// An unreadable time counts as stale, so an entry with a broken timestamp cannot stay locked in
// "refreshing". The comparison is strict: an age of exactly 120 s is not yet stale.
bool refresh_is_stale(const ConnectionAuthState& state) {
  auto since = parse_rfc3339(state.updated_at);
  if (!since) return true;
  return now() - *since > kStaleRefreshAfter;
}

}  // namespace

// The sweep takes and releases the registry lock itself, so the vault is read afterwards without
// that lock. A connected entry whose token has run out was already turned into "token expired" by
// the sweep, and so comes back without a secret.
Result<std::optional<LoadedConnectionAuth>> load_connection_auth_state(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id) {
  NUVRA_TRY_LET(ConnectionAuthRegistry registry,
                load_connection_auth_registry_after_sweep(location));
  auto entry = registry.connections.find(std::string(instance_id));
  // An unknown instance is a success holding nothing, which lets callers tell it from a registry
  // that could not be read.
  if (entry == registry.connections.end()) return std::optional<LoadedConnectionAuth>();
  LoadedConnectionAuth loaded{entry->second, std::nullopt};
  const ConnectionAuthState& s = entry->second;
  if (s.lifecycle_state == ConnectionLifecycleState::kConnected && s.auth && s.auth->secret_ref) {
    NUVRA_TRY_ASSIGN(loaded.secret,
                     read_connection_secret(s.instance_id, s.generation, *s.auth->secret_ref));
  }
  return std::optional<LoadedConnectionAuth>(std::move(loaded));
}

// Checks and marks the entry under one hold of the lock, so two callers cannot both find it idle.
// The returned generation is the entry's present one; the caller hands it back to the commit,
// which uses it to notice that the entry has moved on.
Result<ConnectionAuthMaterial> begin_connection_token_refresh(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id) {
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  // Overdue sessions go first, as the sweep would remove them.
  const std::string now_text = now_rfc3339();
  // The count before the erase is the means of knowing whether overdue sessions were removed and
  // the file needs a write even if the refresh is refused just below.
  const std::size_t before = registry.pending_sessions.size();
  std::erase_if(registry.pending_sessions,
                [&](const ConnectionPendingOAuthSession& s) { return s.expires_at < now_text; });
  const bool swept = registry.pending_sessions.size() != before;
  // A login that is still pending for this instance will write its own tokens, so a refresh must
  // not run beside it.
  if (std::any_of(
          registry.pending_sessions.begin(), registry.pending_sessions.end(),
          [&](const ConnectionPendingOAuthSession& s) { return s.instance_id == instance_id; })) {
    if (swept) NUVRA_TRY(save_connection_auth_registry(location.path, registry));
    return fail("connection 正在执行 OAuth 登录流程，暂缓刷新");
  }
  auto entry = registry.connections.find(std::string(instance_id));
  if (entry == registry.connections.end())
    return fail("connection {} 尚未连接，无法刷新", instance_id);
  // A reference into the loaded registry: the changes below reach the file through the save of
  // that registry.
  ConnectionAuthState& state = entry->second;
  using L = ConnectionLifecycleState;
  if (state.lifecycle_state == L::kPending || state.lifecycle_state == L::kExchanging) {
    return fail("connection {} 正在执行 OAuth 登录流程，无法刷新", instance_id);
  }
  if (state.lifecycle_state == L::kRefreshing) {
    // A refresh that has held the entry this long died with its process (a refresh's own
    // exchange gives up after 45 s): counted as interrupted, so the entry is not locked for good.
    if (!refresh_is_stale(state)) return fail("connection {} 正在刷新中", instance_id);
    // The interruption is counted like a failed attempt. With nine failures on record it is the
    // tenth and exhausts the entry; with fewer, begin carries on below and takes the refresh over.
    apply_connection_refresh_failure(state, kRefreshInterrupted, false);
    if (state.auth && state.auth->refresh_exhausted_at) {
      // Saved before refusing, so the exhausted state stays on record although no refresh starts.
      NUVRA_TRY(save_connection_auth_registry(location.path, registry));
      return fail("connection refresh authorization is no longer valid; reconnect required");
    }
  }
  if (!state.auth) return fail("connection {} 缺少已连接凭证，无法刷新", instance_id);
  ConnectionAuthSnapshot& snapshot = *state.auth;
  // A missing refresh expiry does not refuse here, because is_timestamp_expired returns false for
  // an absent time.
  if (state.lifecycle_state == L::kDisconnected || snapshot.refresh_exhausted_at ||
      is_timestamp_expired(snapshot.refresh_expires_at)) {
    return fail("connection refresh authorization is no longer valid; reconnect required");
  }
  if (!snapshot.secret_ref) return fail("connection {} 缺少 secret 引用，无法刷新", instance_id);
  NUVRA_TRY_LET(std::optional<ConnectionSecretValue> secret,
                read_connection_secret_for_refresh(state, *snapshot.secret_ref));
  if (!secret) return fail("connection {} 的 secret 已缺失，无法刷新", instance_id);
  if (!secret->refresh_token || is_blank(*secret->refresh_token)) {
    return fail("connection {} 缺少 refresh token，无法刷新", instance_id);
  }
  // The entry is marked after the checks have passed, so a refusal above does not leave it
  // "refreshing". The generation stays as it is; the commit advances it.
  state.lifecycle_state = L::kRefreshing;
  snapshot.last_error.reset();
  state.updated_at = now_text;
  ConnectionAuthMaterial material{state.connector_id, snapshot, std::move(*secret),
                                  state.generation};
  // The material goes out after the mark is on disk. If the save fails, the caller gets the error
  // and no secret to refresh with.
  NUVRA_TRY(save_connection_auth_registry(location.path, registry));
  return material;
}

// The order of writes keeps the entry readable if the process dies midway: the new secret is
// stored first, then the registry is switched to it, then the old secret is deleted. A death
// between these steps leaves at most a secret that the registry does not refer to.
Result<std::uint64_t> commit_connection_token_refresh(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::uint64_t generation, const TokenRefreshResult& result) {
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  auto entry = registry.connections.find(std::string(instance_id));
  if (entry == registry.connections.end()) {
    return fail("connection {} 不存在，无法完成刷新", instance_id);
  }
  ConnectionAuthState& state = entry->second;
  // A begin at generation 4 may commit with 4 and moves the entry to 5; a second commit with 4 is
  // refused here.
  if (state.generation != generation) {
    return fail(std::string(kRefreshResultMoved));
  }
  // The generation can still match when the attempt was ended in another way, for example by being
  // recorded as failed, so the state is checked too.
  if (state.lifecycle_state != ConnectionLifecycleState::kRefreshing) {
    return fail("connection refresh attempt is no longer active");
  }
  if (!state.auth) return fail("connection {} 缺少现有 auth state，无法完成刷新", instance_id);
  // Adding one to the largest value would wrap to 0 and make an old generation look new.
  if (generation == std::numeric_limits<std::uint64_t>::max()) {
    return fail("connection auth generation 已溢出");
  }
  ConnectionAuthSnapshot& snapshot = *state.auth;
  // Copied now because snapshot.secret_ref is overwritten further down, while the old reference is
  // still needed for the final delete.
  const std::optional<ConnectionSecretRef> old_ref = snapshot.secret_ref;
  ConnectionSecretValue secret = result.secret;
  // Only a reply without a refresh token needs the old secret: it keeps the old refresh token.
  if ((!secret.refresh_token || is_blank(*secret.refresh_token)) && old_ref) {
    NUVRA_TRY_LET(std::optional<ConnectionSecretValue> old_secret,
                  read_connection_secret_for_refresh(state, *old_ref));
    if (!old_secret) return fail("connection refresh credentials are missing");
    secret.refresh_token = old_secret->refresh_token;
    // The client values and credentials fill gaps only; what the reply's secret already carries
    // wins over the old secret.
    if (!secret.oauth_client_id) secret.oauth_client_id = old_secret->oauth_client_id;
    if (!secret.oauth_client_secret) secret.oauth_client_secret = old_secret->oauth_client_secret;
    if (secret.credential_values.empty()) secret.credential_values = old_secret->credential_values;
  }
  const std::uint64_t next = generation + 1;
  // The vault binds a secret to its instance and generation, so it is stored under the number that
  // the entry is about to take.
  NUVRA_TRY_LET(ConnectionSecretRef new_ref, store_connection_secret(instance_id, next, secret));
  const ConnectResult& f = result.facts;
  const std::string now_text = now_rfc3339();
  if (!f.scopes.empty()) snapshot.scopes = f.scopes;
  if (f.account_email) snapshot.account_email = f.account_email;
  if (f.account_label) snapshot.account_label = f.account_label;
  if (f.open_id) snapshot.open_id = f.open_id;
  if (f.union_id) snapshot.union_id = f.union_id;
  // Unlike the facts around it, the expiry is replaced even when absent: the old time belonged to
  // the old access token and would mark the new one as expired.
  snapshot.expires_at = f.expires_at;
  if (f.refresh_expires_at) snapshot.refresh_expires_at = f.refresh_expires_at;
  if (f.token_type) snapshot.token_type = f.token_type;
  if (f.base_url) snapshot.base_url = f.base_url;
  snapshot.secret_ref = new_ref;
  snapshot.refresh_available = secret.refresh_token && !is_blank(*secret.refresh_token);
  snapshot.last_error.reset();
  // Clearing the failure record also resets the waiting time that is_connection_refresh_due
  // derives from it.
  snapshot.last_refresh_failure_at.reset();
  snapshot.refresh_attempts.reset();
  snapshot.refresh_exhausted_at.reset();
  snapshot.last_refresh_success_at = now_text;
  if (!snapshot.connected_at) snapshot.connected_at = now_text;
  if (result.connector_id) state.connector_id = *result.connector_id;
  state.auth_kind = "oauth";
  state.generation = next;
  state.lifecycle_state = ConnectionLifecycleState::kConnected;
  state.updated_at = now_text;
  // On a failed save the new secret is removed again and the old one is left in place for the
  // entry that still refers to it.
  if (Status saved = save_connection_auth_registry(location.path, registry); !saved) {
    (void)delete_connection_secret(new_ref);
    return std::unexpected(saved.error());
  }
  // A failed delete is ignored: the refresh is already committed, and reporting an error would
  // make the caller think otherwise.
  if (old_ref && *old_ref != new_ref) (void)delete_connection_secret(*old_ref);
  return next;
}

}  // namespace nuvra::domain::connectors::auth
