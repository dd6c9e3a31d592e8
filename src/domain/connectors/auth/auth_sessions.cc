// The registry's changing operations, each one locked load-change-save.
#include "domain/connectors/auth/auth_sessions.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::auth {
namespace {

// Ten years: far beyond any sign-in, and well inside the representable times.
constexpr std::uint64_t kMaxValiditySeconds = 10ull * 366 * 24 * 3600;

// A start keeps the present authorization usable only when it renews the same connector's OAuth
// sign-in and there is something worth keeping: a connected or token-expired entry with a stored
// secret whose refreshing has not been given up. An entry in kError, or one of another auth kind,
// gives false, and the start then puts it in kPending.
bool is_oauth_attempt_retaining(const ConnectionAuthState& state, std::string_view connector_id) {
  return state.connector_id == connector_id && state.auth_kind == "oauth" &&
         (state.lifecycle_state == ConnectionLifecycleState::kConnected ||
          state.lifecycle_state == ConnectionLifecycleState::kTokenExpired) &&
         state.auth && state.auth->secret_ref && !state.auth->refresh_exhausted_at;
}

// Matches on the instance alone, so sessions of older generations and consumed ones go too. It
// changes the loaded copy; the caller still has to save.
void remove_sessions_of(ConnectionAuthRegistry& registry, std::string_view instance_id) {
  std::erase_if(registry.pending_sessions, [&](const ConnectionPendingOAuthSession& s) {
    return s.instance_id == instance_id;
  });
}

// Gives an entry that never connected an empty snapshot, so a failure text has somewhere to go.
// The reference points into the state and ends when state.auth is reset.
ConnectionAuthSnapshot& ensure_snapshot(ConnectionAuthState& state) {
  if (!state.auth) state.auth.emplace();
  return *state.auth;
}

// Refuses at the maximum instead of wrapping to 0: a reused number could let a result from a
// long-finished attempt pass the generation checks.
Result<std::uint64_t> next_generation(std::uint64_t generation) {
  if (generation == std::numeric_limits<std::uint64_t>::max()) {
    return fail("connection auth generation 已溢出");
  }
  return generation + 1;
}

// Shared by both claim forms: the session found, or the claim's refusal.
Result<ConnectionPendingOAuthSession> claim(const ConnectionAuthRegistryLocation& location,
                                            std::string_view instance_id,
                                            std::optional<std::string_view> session_id,
                                            std::string_view state_nonce,
                                            std::uint64_t& entry_generation) {
  // The lock comes before the load and is held until return. Loading first would let another
  // writer save in between, and this save would then undo that writer's change.
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  // Instance, nonce and an unused session must all match; the session id counts only when the
  // caller gave one. A session claimed before is therefore refused with the same text as an
  // unknown nonce.
  auto found = std::find_if(registry.pending_sessions.begin(), registry.pending_sessions.end(),
                            [&](const ConnectionPendingOAuthSession& s) {
                              return s.instance_id == instance_id && s.state_nonce == state_nonce &&
                                     !s.consumed && (!session_id || s.session_id == *session_id);
                            });
  if (found == registry.pending_sessions.end()) {
    return fail("未找到匹配的 connection OAuth pending session");
  }
  // Copied before the changes below, because erasing invalidates the iterator while the generation
  // and the retaining flag are still needed. It also means a successful claim returns the session
  // with consumed still false.
  const ConnectionPendingOAuthSession session = *found;
  auto entry = registry.connections.find(std::string(instance_id));
  const std::string now_text = now_rfc3339();
  // The comparison is strict, so a claim at the exact expiry instant still passes. It compares
  // texts, so both times must be written with the same UTC offset for their order to be the order
  // in time.
  if (session.expires_at < now_text) {
    registry.pending_sessions.erase(found);
    // The entry is touched only while it still belongs to this attempt. If a newer start or a
    // disconnect has raised its generation, the stale session is dropped and the entry keeps its
    // state.
    if (entry != registry.connections.end() && entry->second.generation == session.generation) {
      // A retaining attempt falls back to whatever its kept token allows; a plain one has no
      // authorization to fall back to.
      entry->second.lifecycle_state = session.retains_authorization
                                          ? connection_token_state(entry->second)
                                          : ConnectionLifecycleState::kDisconnected;
      entry->second.updated_at = now_text;
    }
    // Saved although the claim is refused, so the expired session does not come back on the next
    // load. If the save fails, its error is returned in place of the expiry text.
    NUVRA_TRY(save_connection_auth_registry(location.path, registry));
    return fail("connection OAuth pending session 已过期");
  }
  if (entry == registry.connections.end()) {
    return fail("connection {} 缺少 OAuth 状态", instance_id);
  }
  // The session is unexpired but the entry has moved on, for example session 3 against entry 4.
  // Dropping the session is the whole change; the entry is left to its newer owner.
  if (entry->second.generation != session.generation) {
    registry.pending_sessions.erase(found);
    NUVRA_TRY(save_connection_auth_registry(location.path, registry));
    return fail("connection OAuth pending session 已过期（generation 不匹配）");
  }
  // Marked, not erased: an OAuth commit later looks for a listed session of this generation, and a
  // failure report reads the retaining flag from it. The mark is what stops a second claim.
  found->consumed = true;
  // A retaining attempt leaves the lifecycle alone, so the connection stays usable while the new
  // code is exchanged.
  if (!session.retains_authorization) {
    entry->second.lifecycle_state = ConnectionLifecycleState::kExchanging;
  }
  entry->second.updated_at = now_text;
  entry_generation = entry->second.generation;
  NUVRA_TRY(save_connection_auth_registry(location.path, registry));
  return session;
}

}  // namespace

// Starts an attempt by raising the entry's generation and listing one new session that carries the
// same number. For a retaining start the secret is first copied under the new generation, then the
// registry is saved, then the old secret is deleted; at each point the saved registry names a
// secret that has not been deleted here.
Result<ConnectionPendingOAuthSession> create_pending_oauth_session(
    const ConnectionAuthRegistryLocation& location, const PendingOAuthStart& start) {
  // Tested before the lock and before any secret is copied, so a refusal changes nothing. The
  // limit, 316,224,000 seconds, is itself allowed, and it keeps the later cast to a signed count
  // lossless.
  if (start.validity_seconds > kMaxValiditySeconds) {
    return fail("connection OAuth session validity is out of range");
  }
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  auto existing = registry.connections.find(start.instance_id);
  // A start raises the generation, and a refresh failure reported under the old number would then
  // be refused. So the start has to wait until the refresh has ended.
  if (existing != registry.connections.end() &&
      existing->second.lifecycle_state == ConnectionLifecycleState::kRefreshing) {
    return fail("connection 正在刷新，请在刷新完成后增加授权");
  }
  // Decided now, because the lines below overwrite the connector, auth kind and lifecycle that the
  // test reads.
  const bool retains = existing != registry.connections.end() &&
                       is_oauth_attempt_retaining(existing->second, start.connector_id);
  // Both references are held so that exactly one secret can be cleaned up at the end: the new copy
  // if the start fails, the old one if it is saved.
  std::optional<ConnectionSecretRef> old_secret;
  std::optional<ConnectionSecretRef> new_secret;
  if (retains) {
    const ConnectionAuthState& state = existing->second;
    old_secret = state.auth->secret_ref;
    // Secrets are read and stored together with a generation, so raising the entry's number needs
    // a second copy under the next one. The old secret stays in place until the registry is saved.
    NUVRA_TRY_LET(auto value,
                  read_connection_secret(state.instance_id, state.generation, *old_secret));
    if (!value) return fail("connection retained OAuth secret is missing");
    // Computed before the store, so an overflow ends the start without leaving an extra secret
    // behind.
    NUVRA_TRY_LET(std::uint64_t next, next_generation(state.generation));
    NUVRA_TRY_ASSIGN(new_secret, store_connection_secret(state.instance_id, next, *value));
  }
  // From here on the entry is reached through this reference, since it may have just been created.
  // The facts needed from the earlier entry were already copied out above.
  ConnectionAuthState& state = ensure_connection_auth_state(registry.connections, start.instance_id,
                                                            start.connector_id, start.auth_kind);
  // The entry has not changed under the lock, so for a retaining start this is the same number the
  // secret copy was stored under. A new entry goes from 0 to 1.
  auto next = next_generation(state.generation);
  if (!next) {
    if (new_secret) (void)delete_connection_secret(*new_secret);
    return std::unexpected(next.error());
  }
  const Timestamp started = now();
  state.generation = *next;
  // An entry that already exists may still name another connector or auth kind, so both are set
  // here explicitly.
  state.connector_id = start.connector_id;
  state.auth_kind = start.auth_kind;
  state.lifecycle_state =
      retains ? connection_token_state(state) : ConnectionLifecycleState::kPending;
  state.updated_at = format_rfc3339(started);
  // Without retaining, the rest of an old snapshot stays, its secret reference included. The
  // commit that later replaces the snapshot finds that reference there and deletes the secret.
  if (state.auth) {
    state.auth->last_error.reset();
    if (retains) state.auth->secret_ref = new_secret;
  }
  // Removing earlier attempts makes the session added below the instance's only one, and nonces
  // handed out before stop matching.
  remove_sessions_of(registry, start.instance_id);
  ConnectionPendingOAuthSession session;
  session.session_id = new_uuid_v4();
  session.instance_id = start.instance_id;
  session.connector_id = start.connector_id;
  session.connection_name = start.connection_name;
  session.state_nonce = new_uuid_v4();
  session.pkce_verifier = start.pkce_verifier;
  session.scopes = start.scopes;
  session.context = start.context;
  // This pairing of session and entry is what claims, commits, failure reports and the sweep
  // compare. Any later rise of the entry's generation cuts the session off.
  session.generation = state.generation;
  session.started_at = format_rfc3339(started);
  // Counted from the same instant as started_at, so the two differ by exactly the validity: a
  // start at 10:00:00 with 300 seconds expires at 10:05:00.
  session.expires_at = format_rfc3339(
      started + std::chrono::seconds(static_cast<std::int64_t>(start.validity_seconds)));
  // Stored with the session because the entry alone no longer tells, once the attempt ends,
  // whether it should return to its token state.
  session.retains_authorization = retains;
  registry.pending_sessions.push_back(session);
  // The new generation was not saved, so the copy made for it is deleted and the old secret is
  // kept for the registry that still names it.
  if (Status saved = save_connection_auth_registry(location.path, registry); !saved) {
    if (new_secret) (void)delete_connection_secret(*new_secret);
    return std::unexpected(saved.error());
  }
  // Must follow the save; otherwise a failed save would leave the registry naming a deleted
  // secret. The delete's own result is ignored, since the start already stands.
  if (old_secret) (void)delete_connection_secret(*old_secret);
  return session;
}

// Finds the session by instance and nonce alone. The generation output is dropped because the
// returned copy carries the same number.
Result<ConnectionPendingOAuthSession> claim_pending_oauth_session(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::string_view state_nonce) {
  std::uint64_t generation = 0;
  return claim(location, instance_id, std::nullopt, state_nonce, generation);
}

// The nonce must match here too; the id is an extra condition, not a replacement for it. The
// number is returned only if the claim was saved.
Result<std::uint64_t> claim_pending_oauth_session_by_id(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::string_view session_id, std::string_view state_nonce) {
  std::uint64_t generation = 0;
  NUVRA_TRY(claim(location, instance_id, session_id, state_nonce, generation));
  return generation;
}

// Turns an attempt's result into the entry's new snapshot. The generation is checked but not
// raised, so the number the caller already holds stays valid for later reports. Nothing here
// deletes the result's secret when the commit is refused; it stays with the caller.
Result<std::uint64_t> commit_connection_connect_result(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::string_view connector_id, std::string_view auth_kind, std::uint64_t generation,
    const ConnectResult& result) {
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  // An OAuth result needs a listed, unexpired session of its own generation, consumed or not. A
  // second commit of one attempt stops here, because the first removed the session. Other auth
  // kinds have no session and rely on the generation check below.
  if (auth_kind == "oauth") {
    const bool active =
        std::any_of(registry.pending_sessions.begin(), registry.pending_sessions.end(),
                    [&](const ConnectionPendingOAuthSession& s) {
                      return s.instance_id == instance_id && s.generation == generation &&
                             !is_timestamp_expired(s.expires_at);
                    });
    if (!active) return fail(std::string(kAttemptNoLongerActive));
  }
  auto entry = registry.connections.find(std::string(instance_id));
  if (entry == registry.connections.end()) return fail("connection {} 缺少 auth 状态", instance_id);
  ConnectionAuthState& state = entry->second;
  // Taken before the snapshot is replaced, as the reference would be lost afterwards.
  const std::optional<ConnectionSecretRef> previous =
      state.auth ? state.auth->secret_ref : std::nullopt;
  if (state.generation != generation) return fail(std::string(kConnectResultMoved));
  const std::string now_text = now_rfc3339();
  state.connector_id = std::string(connector_id);
  state.auth_kind = std::string(auth_kind);
  state.lifecycle_state = ConnectionLifecycleState::kConnected;
  // Built from empty instead of editing the old snapshot, so an earlier last_error, refresh
  // attempt count or exhausted mark does not carry over into the new connection.
  ConnectionAuthSnapshot snapshot;
  snapshot.scopes = result.scopes;
  snapshot.account_email = result.account_email;
  snapshot.account_label = result.account_label;
  snapshot.open_id = result.open_id;
  snapshot.union_id = result.union_id;
  snapshot.expires_at = result.expires_at;
  snapshot.refresh_expires_at = result.refresh_expires_at;
  snapshot.token_type = result.token_type;
  snapshot.base_url = result.base_url;
  snapshot.secret_ref = result.secret_ref;
  snapshot.connected_at = now_text;
  snapshot.connection_config = result.connection_config;
  snapshot.refresh_available = result.refresh_available;
  state.auth = std::move(snapshot);
  state.updated_at = now_text;
  remove_sessions_of(registry, instance_id);
  NUVRA_TRY(save_connection_auth_registry(location.path, registry));
  // Deleted after the save, for the same reason as in a start. The comparison matters when the
  // result reuses the present reference: without it the secret just committed would be deleted.
  if (previous && previous != result.secret_ref) (void)delete_connection_secret(*previous);
  return generation;
}

// Ends one attempt with an error text. The session, if still listed, decides whether the entry
// returns to its token state or goes to kError.
Result<std::uint64_t> record_connection_oauth_failure(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::uint64_t generation, std::string_view message) {
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  // Instance and generation together name one attempt, so a newer attempt's session is neither
  // counted nor erased.
  auto of_attempt = [&](const ConnectionPendingOAuthSession& s) {
    return s.instance_id == instance_id && s.generation == generation;
  };
  const bool has_session =
      std::any_of(registry.pending_sessions.begin(), registry.pending_sessions.end(), of_attempt);
  auto entry = registry.connections.find(std::string(instance_id));
  // With no session left, a connected or token-expired entry has already finished the attempt, and
  // a late failure must not overwrite that. An entry in another state, such as kPending, still
  // takes the error.
  if (!has_session && entry != registry.connections.end() &&
      (entry->second.lifecycle_state == ConnectionLifecycleState::kConnected ||
       entry->second.lifecycle_state == ConnectionLifecycleState::kTokenExpired)) {
    return fail(std::string(kAttemptNoLongerActive));
  }
  // Read before the sessions are erased below, since the flag is kept only there.
  const bool retaining =
      std::any_of(registry.pending_sessions.begin(), registry.pending_sessions.end(),
                  [&](const auto& s) { return of_attempt(s) && s.retains_authorization; });
  if (entry == registry.connections.end()) {
    return fail("connection {} 不存在，无法标记错误", instance_id);
  }
  ConnectionAuthState& state = entry->second;
  if (state.generation != generation) return fail(std::string(kErrorReportMoved));
  state.lifecycle_state =
      retaining ? connection_token_state(state) : ConnectionLifecycleState::kError;
  ensure_snapshot(state).last_error = std::string(message);
  state.updated_at = now_rfc3339();
  std::erase_if(registry.pending_sessions, of_attempt);
  NUVRA_TRY(save_connection_auth_registry(location.path, registry));
  return generation;
}

// Ends the attempts whose time ran out without a claim reporting it. Sessions are split first, and
// entries change only for those whose generation still matches.
Result<std::size_t> expire_pending_oauth_sessions(const ConnectionAuthRegistryLocation& location) {
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  const std::string now_text = now_rfc3339();
  std::vector<ConnectionPendingOAuthSession> expired;
  std::vector<ConnectionPendingOAuthSession> kept;
  // The elements are moved out, so the registry's own list holds empty shells after this loop and
  // must be replaced before any save. The early return below does not save, so there it does not
  // matter.
  for (ConnectionPendingOAuthSession& session : registry.pending_sessions) {
    (session.expires_at < now_text ? expired : kept).push_back(std::move(session));
  }
  if (expired.empty()) return std::size_t{0};
  registry.pending_sessions = std::move(kept);
  for (const ConnectionPendingOAuthSession& session : expired) {
    auto entry = registry.connections.find(session.instance_id);
    // The entry has moved on, for example session 1 against entry 9. The session is still removed
    // and counted, but the entry keeps its state.
    if (entry == registry.connections.end() || entry->second.generation != session.generation) {
      continue;
    }
    ConnectionAuthState& state = entry->second;
    state.lifecycle_state = session.retains_authorization ? connection_token_state(state)
                                                          : ConnectionLifecycleState::kDisconnected;
    // Leaves a reason on the entry, which the expiry branch of a claim does not do.
    ensure_snapshot(state).last_error = "connection OAuth pending session expired";
    state.updated_at = now_text;
  }
  NUVRA_TRY(save_connection_auth_registry(location.path, registry));
  return expired.size();
}

// Ends the authorization and any attempt of the instance in one save. The connector id matters
// only when the entry has to be created; an existing one keeps its own, while the auth kind is
// overwritten.
Result<std::uint64_t> disconnect_connection_auth_state(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::string_view connector_id, std::string_view auth_kind) {
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  if (auto entry = registry.connections.find(std::string(instance_id));
      entry != registry.connections.end() && entry->second.auth && entry->second.auth->secret_ref) {
    (void)delete_connection_secret(*entry->second.auth->secret_ref);
  }
  ConnectionAuthState& state =
      ensure_connection_auth_state(registry.connections, instance_id, connector_id, auth_kind);
  // Raising the number makes results still under way for the old generation fail their checks. A
  // connection that did not exist goes from 0 to 1.
  NUVRA_TRY_ASSIGN(state.generation, next_generation(state.generation));
  state.auth_kind = std::string(auth_kind);
  state.lifecycle_state = ConnectionLifecycleState::kDisconnected;
  state.auth.reset();
  state.updated_at = now_rfc3339();
  remove_sessions_of(registry, instance_id);
  NUVRA_TRY(save_connection_auth_registry(location.path, registry));
  return state.generation;
}

// A case-insensitive search anywhere in the text: "HTTP 400: Invalid_Grant" matches, "timeout"
// does not. The markers must stay in lower case, as only the message is lowered.
bool is_permanent_oauth_refresh_error(std::string_view message) {
  const std::string lowered = ascii_lowercase(message);
  for (std::string_view marker : {"invalid_grant", "refresh_token_expired", "refresh token expired",
                                  "token_revoked", "authorization_revoked"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Takes no lock and saves nothing; a caller that wants the change kept must hold the lock and
// save.
void apply_connection_refresh_failure(ConnectionAuthState& state, std::string_view message,
                                      bool permanent) {
  ConnectionAuthSnapshot& auth = ensure_snapshot(state);
  const std::uint32_t attempts = auth.refresh_attempts.value_or(0);
  // Holds at the maximum, since wrapping to 0 would make a long-failed refresh look new.
  const std::uint32_t n =
      attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
  // The count includes this failure: a stored 8 becomes 9 and may be retried, a stored 9 becomes
  // 10 and gives up.
  const bool exhausted = permanent || n >= 10;
  const std::string now_text = now_rfc3339();
  auth.refresh_attempts = n;
  auth.last_refresh_failure_at = now_text;
  // The added hint belongs to the count; a permanent error keeps the caller's message unchanged.
  auth.last_error = exhausted && !permanent
                        ? fmt::format(
                              "{} (refresh exhausted after {} failed attempts; reconnect "
                              "required)",
                              message, n)
                        : std::string(message);
  if (exhausted) {
    state.lifecycle_state = ConnectionLifecycleState::kError;
    // This mark also makes the next OAuth start non-retaining, so that start begins in kPending
    // and does not carry the old secret over.
    auth.refresh_exhausted_at = now_text;
  } else {
    // Leaving kRefreshing here is also what allows a new OAuth start again.
    state.lifecycle_state = connection_token_state(state);
  }
  state.updated_at = now_text;
}

// Adds the lock, the generation check and the save around the in-memory change. The entry need not
// be in kRefreshing.
Result<std::uint64_t> record_connection_refresh_failure(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::uint64_t generation, std::string_view message, bool permanent) {
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  auto entry = registry.connections.find(std::string(instance_id));
  if (entry == registry.connections.end()) {
    return fail("connection {} 不存在，无法标记刷新失败", instance_id);
  }
  ConnectionAuthState& state = entry->second;
  if (state.generation != generation) return fail(std::string(kRefreshFailureMoved));
  apply_connection_refresh_failure(state, message, permanent);
  NUVRA_TRY(save_connection_auth_registry(location.path, registry));
  return generation;
}

// Holds no lock itself: this load only lists the work, and each recorder locks, loads again and
// checks the generation.
Status recover_interrupted_connection_auth(const ConnectionAuthRegistryLocation& location) {
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  // The loop runs over this local copy, so it is not disturbed when the recorders remove sessions
  // from the saved registry.
  for (const ConnectionPendingOAuthSession& session : registry.pending_sessions) {
    NUVRA_TRY(record_connection_oauth_failure(
        location, session.instance_id, session.generation,
        "connection OAuth authorization attempt interrupted; existing permissions unchanged"));
  }
  // The generations read at the start still fit here, because recording an OAuth failure does not
  // change them. The interruption counts as one ordinary failed attempt, so an entry already at 9
  // is given up.
  for (const auto& [id, state] : registry.connections) {
    if (state.lifecycle_state != ConnectionLifecycleState::kRefreshing) continue;
    NUVRA_TRY(record_connection_refresh_failure(location, id, state.generation, kRefreshInterrupted,
                                                false));
  }
  return ok();
}

}  // namespace nuvra::domain::connectors::auth
