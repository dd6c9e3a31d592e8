// The registry's read-only views.
#include "domain/connectors/auth/auth_projection.h"

#include <algorithm>

#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::auth {
namespace {

namespace bj = boost::json;
namespace sv = secret_vault;

// Builds read-only views of the connection auth registry: a JSON snapshot for catalog rows, typed
// statuses, an overview, the material of one connection and the list of connections due for
// refresh. The snapshot works on a registry already in memory and does not ask the vault, while
// the typed statuses check there that a referenced secret exists. The overview and the due list
// first expire old pending sessions and then load the registry. Only the material lookup, which
// the due list also uses, reads secrets.
bj::array texts(const std::vector<std::string>& list) {
  bj::array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// The fields both views take from an entry and its snapshot.
ConnectionAuthStatus status_of(const ConnectionAuthState& state, std::string_view display_name) {
  ConnectionAuthStatus status;
  status.instance_id = state.instance_id;
  status.connector_id = state.connector_id;
  status.display_name = std::string(display_name);
  status.auth_kind = state.auth_kind;
  status.lifecycle_state = std::string(lifecycle_text(state.lifecycle_state));
  // The outcome is derived from the lifecycle state and not stored, so the two cannot drift apart.
  status.outcome = std::string(outcome_text(outcome_of(state.lifecycle_state)));
  // An entry without an auth snapshot leaves these fields at their defaults, has_secret_ref
  // included.
  if (state.auth) {
    const ConnectionAuthSnapshot& a = *state.auth;
    status.account_email = a.account_email;
    status.account_label = a.account_label;
    status.open_id = a.open_id;
    status.union_id = a.union_id;
    status.connected_at = a.connected_at;
    status.expires_at = a.expires_at;
    status.refresh_expires_at = a.refresh_expires_at;
    status.scopes = a.scopes;
    status.token_type = a.token_type;
    // Says only that the entry names a secret. project_connection_auth_status replaces it with the
    // vault's answer.
    status.has_secret_ref = a.secret_ref.has_value();
    if (a.secret_ref) status.secret_ref_id = a.secret_ref->id;
    status.base_url = a.base_url;
    status.last_error = a.last_error;
  }
  status.generation = state.generation;
  status.updated_at = state.updated_at;
  return status;
}

}  // namespace

// Does not fail, and has the same keys for known and unknown connections. Here hasSecretRef means
// that a reference is recorded, not that the vault still holds the secret, so it can differ from
// the typed status.
bj::object connection_auth_snapshot_json(const ConnectionAuthRegistry& registry,
                                         std::string_view instance_id,
                                         std::string_view connector_id,
                                         std::string_view display_name,
                                         std::string_view auth_kind) {
  // Written straight from the entry: every catalog listing writes this for most connections.
  // An unknown entry reads as a default one, whose time is never shown (updatedAt is null).
  auto stored = registry.connections.find(std::string(instance_id));
  const bool known = stored != registry.connections.end();
  const ConnectionAuthState* entry = known ? &stored->second : nullptr;
  // Null both for an unknown connection and for a known one without a snapshot, so one test of a
  // covers both cases below.
  const ConnectionAuthSnapshot* a = entry && entry->auth ? &*entry->auth : nullptr;
  const ConnectionLifecycleState lifecycle =
      entry ? entry->lifecycle_state : ConnectionLifecycleState::kDisconnected;
  // Takes a pointer to a member so that each optional text field shares one rule: its value if
  // set, else null.
  const auto text = [&](const std::optional<std::string> ConnectionAuthSnapshot::*member) {
    return a ? text_or_null(a->*member) : bj::value(nullptr);
  };
  // Room for the two keys the catalog rows add, so adding them does not grow the table.
  bj::object o(26);
  // The 24 keys written from here on plus the two added later make the 26 reserved above, so a new
  // key here should raise that number. For a known connection the stored ids and auth kind win
  // over the arguments, while the display name comes from the caller in both cases.
  o.emplace("instanceId", entry ? std::string_view(entry->instance_id) : instance_id);
  o.emplace("connectorId", entry ? std::string_view(entry->connector_id) : connector_id);
  o.emplace("displayName", display_name);
  o.emplace("authKind", entry ? std::string_view(entry->auth_kind) : auth_kind);
  o.emplace("lifecycleState", lifecycle_text(lifecycle));
  o.emplace("outcome", outcome_text(outcome_of(lifecycle)));
  o.emplace("accountEmail", text(&ConnectionAuthSnapshot::account_email));
  o.emplace("accountLabel", text(&ConnectionAuthSnapshot::account_label));
  o.emplace("openId", text(&ConnectionAuthSnapshot::open_id));
  o.emplace("unionId", text(&ConnectionAuthSnapshot::union_id));
  o.emplace("connectedAt", text(&ConnectionAuthSnapshot::connected_at));
  o.emplace("expiresAt", text(&ConnectionAuthSnapshot::expires_at));
  o.emplace("refreshExpiresAt", text(&ConnectionAuthSnapshot::refresh_expires_at));
  o.emplace("tokenType", text(&ConnectionAuthSnapshot::token_type));
  o.emplace("baseUrl", text(&ConnectionAuthSnapshot::base_url));
  o.emplace("lastError", text(&ConnectionAuthSnapshot::last_error));
  o.emplace("scopes", a ? texts(a->scopes) : bj::array());
  o.emplace("hasSecretRef", a && a->secret_ref.has_value());
  o.emplace("secretRefId", a && a->secret_ref ? bj::value(a->secret_ref->id) : bj::value(nullptr));
  o.emplace("generation", entry ? entry->generation : 0);
  // Three states: true, false, or null when it was not recorded.
  o.emplace("refreshAvailable",
            a && a->refresh_available ? bj::value(*a->refresh_available) : bj::value(nullptr));
  // True once exhaustion has been recorded or the refresh expiry has passed. The second part
  // depends on the clock, so the value can change while the registry stays the same.
  o.emplace("refreshExhausted", a && (a->refresh_exhausted_at.has_value() ||
                                      is_timestamp_expired(a->refresh_expires_at)));
  // Finds a pending session for this instance that is marked as retaining the authorization.
  // Sessions of other instances do not count.
  o.emplace("reauthorizationPending",
            std::any_of(registry.pending_sessions.begin(), registry.pending_sessions.end(),
                        [&](const ConnectionPendingOAuthSession& p) {
                          return p.instance_id == instance_id && p.retains_authorization;
                        }));
  // The entry pointer is null for an unknown connection, so known must be tested first.
  o.emplace("updatedAt", known ? bj::value(entry->updated_at) : bj::value(nullptr));
  return o;
}

// Gives one character for each connection that has a refresh expiry, "1" if it has passed and "0"
// if not. With one expired, one without an expiry and one still valid, in that order, the result
// is "10". The string changes when an expiry passes although the registry was not written, which
// is the clock-driven part of refreshExhausted above. Positions follow the map's order and carry
// no ids, so two results compare only for the same registry.
std::string refresh_expiry_marks(const ConnectionAuthRegistry& registry) {
  std::string marks;
  for (const auto& [id, state] : registry.connections) {
    if (state.auth && state.auth->refresh_expires_at) {
      marks += is_timestamp_expired(state.auth->refresh_expires_at) ? '1' : '0';
    }
  }
  return marks;
}

Result<ConnectionAuthStatus> project_connection_auth_status(const ConnectionAuthState& state,
                                                            std::string_view display_name) {
  ConnectionAuthStatus status = status_of(state, display_name);
  // The vault is asked only when a reference exists. This test also guards the access to
  // state.auth below, because status_of sets the flag only when a snapshot is present.
  if (status.has_secret_ref) {
    // A secret gone from the vault turns the flag false but leaves secret_ref_id set, so the two
    // together show a dangling reference. A vault error fails the whole status rather than reading
    // as a missing secret.
    NUVRA_TRY_ASSIGN(status.has_secret_ref,
                     sv::connection_secret_exists(sv::open_connection_secret_vault(),
                                                  state.auth->secret_ref->id));
  }
  return status;
}

Result<ConnectionAuthOverview> build_connection_auth_overview(
    const ConnectionAuthRegistryLocation& location) {
  // The sweep has to come before the load; otherwise sessions that have just expired would still
  // be listed as pending.
  NUVRA_TRY(expire_pending_oauth_sessions(location));
  NUVRA_TRY_LET(ConnectionAuthRegistry registry,
                load_connection_auth_registry_after_sweep(location));
  ConnectionAuthOverview overview;
  for (const auto& [id, state] : registry.connections) {
    // No display name is known here, so the connection id stands in for it. One failing status
    // fails the whole overview.
    NUVRA_TRY_LET(ConnectionAuthStatus status, project_connection_auth_status(state, id));
    overview.connections.push_back(std::move(status));
  }
  // Sorting makes the listing independent of the order in which the map is walked.
  std::sort(overview.connections.begin(), overview.connections.end(),
            [](const auto& a, const auto& b) { return a.instance_id < b.instance_id; });
  for (const ConnectionPendingOAuthSession& session : registry.pending_sessions) {
    if (session.consumed) continue;
    // Filled by position, so the order of these values must follow the fields of the pending
    // session record.
    overview.pending_sessions.push_back({session.session_id, session.instance_id,
                                         session.connector_id, session.generation,
                                         session.started_at, session.expires_at});
  }
  overview.generated_at = now_rfc3339();
  return overview;
}

// Separates two kinds of absence. No entry, no snapshot or no secret reference gives an empty
// optional, meaning there is nothing to use; a reference whose secret cannot be found is an error,
// because the registry promises something the vault lacks.
Result<std::optional<ConnectionAuthMaterial>> find_connection_auth_snapshot(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id) {
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  auto entry = registry.connections.find(std::string(instance_id));
  if (entry == registry.connections.end() || !entry->second.auth ||
      !entry->second.auth->secret_ref) {
    return std::optional<ConnectionAuthMaterial>();
  }
  const ConnectionAuthState& state = entry->second;
  // The read takes the generation as well as the instance and the reference, all from the same
  // loaded entry, so that they belong together.
  NUVRA_TRY_LET(auto secret, read_connection_secret(state.instance_id, state.generation,
                                                    *state.auth->secret_ref));
  if (!secret) return fail("connection {} 的 secret 已缺失", instance_id);
  return std::optional<ConnectionAuthMaterial>(ConnectionAuthMaterial{
      state.connector_id, *state.auth, std::move(*secret), state.generation});
}

// A connection is listed only if it is due and has a refresh token to use. Trouble with one
// connection leaves that one out and does not fail the list, whereas a failed sweep or registry
// load does.
Result<std::vector<std::string>> list_connections_due_for_refresh(
    const ConnectionAuthRegistryLocation& location) {
  NUVRA_TRY(expire_pending_oauth_sessions(location));
  NUVRA_TRY_LET(ConnectionAuthRegistry registry,
                load_connection_auth_registry_after_sweep(location));
  // Taken once, so that all connections are judged against the same moment.
  const Timestamp current = now();
  std::vector<std::string> due;
  for (const auto& [id, state] : registry.connections) {
    if (!is_connection_refresh_due(state, registry.pending_sessions, current)) continue;
    // Loads the registry again for this id, so the material may be newer than the entry checked
    // above. Running it only after the due check avoids secret reads for connections that need no
    // refresh.
    auto material = find_connection_auth_snapshot(location, id);
    // Covers both a failed read and a connection without material.
    if (!material || !*material) continue;
    const auto& refresh = (*material)->secret.refresh_token;
    // A missing or blank refresh token cannot renew anything, so such a connection is not reported
    // as due.
    if (refresh && !is_blank(*refresh)) due.push_back(id);
  }
  std::sort(due.begin(), due.end());
  return due;
}

Result<ConnectionAuthStatus> connection_auth_status(const ConnectionAuthRegistryLocation& location,
                                                    std::string_view instance_id,
                                                    std::string_view connector_id,
                                                    std::string_view display_name,
                                                    std::string_view auth_kind) {
  NUVRA_TRY_LET(ConnectionAuthRegistry registry,
                load_connection_auth_registry_after_sweep(location));
  auto entry = registry.connections.find(std::string(instance_id));
  // An unknown connection gets a default state stamped with the current time, so asking about it
  // is not an error. The snapshot JSON differs here and shows null for the time of an unknown
  // connection.
  const ConnectionAuthState state =
      entry != registry.connections.end()
          ? entry->second
          : default_connection_auth_state(instance_id, connector_id, auth_kind, now_rfc3339());
  // The default state takes the same path as a stored one, so both go through the same secret
  // check.
  return project_connection_auth_status(state, display_name);
}

}  // namespace nuvra::domain::connectors::auth
