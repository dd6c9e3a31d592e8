// The records of the connection auth registry: each connection instance's authorization state
// and snapshot, the OAuth attempts waiting for their callback, the document that holds both,
// and the read-only views the interface and the connectors are given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/secret_vault/vault_records.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::auth {

using secret_vault::ConnectionSecretRef;
using secret_vault::ConnectionSecretValue;

// Where an authorization stands; stored as its text, in this order.
enum class ConnectionLifecycleState {
  kDisconnected,
  kPending,
  kExchanging,
  kConnected,
  kRefreshing,
  kTokenExpired,
  kError,
};
NUVRA_STRING_ENUM(ConnectionLifecycleState, "ConnectionAuthLifecycle",
                  value(ConnectionLifecycleState::kDisconnected, "disconnected"),
                  value(ConnectionLifecycleState::kPending, "pending"),
                  value(ConnectionLifecycleState::kExchanging, "exchanging"),
                  value(ConnectionLifecycleState::kConnected, "connected"),
                  value(ConnectionLifecycleState::kRefreshing, "refreshing"),
                  value(ConnectionLifecycleState::kTokenExpired, "token_expired"),
                  value(ConnectionLifecycleState::kError, "error"))
std::string_view lifecycle_text(ConnectionLifecycleState state);

// The coarse view of the lifecycle that projections carry beside it.
enum class ConnectionAuthOutcome { kNeedsLogin, kPending, kConnected, kTokenExpired, kError };
ConnectionAuthOutcome outcome_of(ConnectionLifecycleState state);
std::string_view outcome_text(ConnectionAuthOutcome outcome);

// What the last authorization produced, without its secrets. In the array form the first
// thirteen places are needed.
struct ConnectionAuthSnapshot {
  std::optional<std::string> account_email;
  std::optional<std::string> account_label;
  std::optional<std::string> open_id;
  std::optional<std::string> union_id;
  std::optional<std::string> connected_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> refresh_expires_at;
  std::vector<std::string> scopes;
  std::optional<std::string> token_type;
  std::optional<ConnectionSecretRef> secret_ref;
  std::optional<std::string> base_url;
  std::map<std::string, std::string> connection_config;
  std::optional<std::string> last_error;
  std::optional<std::string> last_refresh_success_at;
  std::optional<std::string> last_refresh_failure_at;
  std::optional<std::uint32_t> refresh_attempts;
  std::optional<std::string> refresh_exhausted_at;
  std::optional<bool> refresh_available;
  friend bool operator==(const ConnectionAuthSnapshot&, const ConnectionAuthSnapshot&) = default;
};
NUVRA_RECORD(ConnectionAuthSnapshot, "ConnectionAuthSnapshot",
             field("accountEmail", &T::account_email), field("accountLabel", &T::account_label),
             field("openId", &T::open_id), field("unionId", &T::union_id),
             field("connectedAt", &T::connected_at), field("expiresAt", &T::expires_at),
             field("refreshExpiresAt", &T::refresh_expires_at),
             field("scopes", &T::scopes).defaulted(), field("tokenType", &T::token_type),
             field("secretRef", &T::secret_ref), field("baseUrl", &T::base_url),
             field("connectionConfig", &T::connection_config).defaulted(),
             field("lastError", &T::last_error),
             field("lastRefreshSuccessAt", &T::last_refresh_success_at).defaulted(),
             field("lastRefreshFailureAt", &T::last_refresh_failure_at).defaulted(),
             field("refreshAttempts", &T::refresh_attempts).defaulted(),
             field("refreshExhaustedAt", &T::refresh_exhausted_at).defaulted(),
             field("refreshAvailable", &T::refresh_available).defaulted())

// One registry entry: the authorization state of one connection instance.
struct ConnectionAuthState {
  std::string instance_id;
  std::string connector_id;
  std::string auth_kind;  // "oauth", "api-key", or what the caller names
  ConnectionLifecycleState lifecycle_state = ConnectionLifecycleState::kDisconnected;
  std::uint64_t generation = 0;
  std::optional<ConnectionAuthSnapshot> auth;
  std::string updated_at;
  friend bool operator==(const ConnectionAuthState&, const ConnectionAuthState&) = default;
};
NUVRA_RECORD(ConnectionAuthState, "ConnectionAuthState", field("instanceId", &T::instance_id),
             field("connectorId", &T::connector_id), field("authKind", &T::auth_kind),
             field("lifecycleState", &T::lifecycle_state), field("generation", &T::generation),
             field("auth", &T::auth), field("updatedAt", &T::updated_at))

// One started OAuth authorization waiting for its callback.
struct ConnectionPendingOAuthSession {
  std::string session_id;
  std::string instance_id;
  std::string connector_id;
  std::optional<std::string> connection_name;
  std::string state_nonce;
  std::optional<std::string> pkce_verifier;
  std::vector<std::string> scopes;
  std::optional<boost::json::value> context;
  std::uint64_t generation = 0;
  std::string started_at;
  std::string expires_at;
  bool consumed = false;
  bool retains_authorization = false;
  // The stored text of `context` when it names a key twice (the parsed value kept only the last
  // value), for the records laid out in it; not part of the JSON form.
  std::optional<std::string> context_text;
  friend bool operator==(const ConnectionPendingOAuthSession&,
                         const ConnectionPendingOAuthSession&) = default;
};
NUVRA_RECORD(ConnectionPendingOAuthSession, "ConnectionPendingOAuthSession",
             field("sessionId", &T::session_id), field("instanceId", &T::instance_id),
             field("connectorId", &T::connector_id), field("connectionName", &T::connection_name),
             field("stateNonce", &T::state_nonce), field("pkceVerifier", &T::pkce_verifier),
             field("scopes", &T::scopes).defaulted(), field("context", &T::context),
             field("generation", &T::generation), field("startedAt", &T::started_at),
             field("expiresAt", &T::expires_at), field("consumed", &T::consumed).defaulted(),
             field("retainsAuthorization", &T::retains_authorization).defaulted())

// The document: one per account scope.
struct ConnectionAuthRegistry {
  std::uint32_t version = 1;
  std::map<std::string, ConnectionAuthState> connections;
  std::vector<ConnectionPendingOAuthSession> pending_sessions;
  friend bool operator==(const ConnectionAuthRegistry&, const ConnectionAuthRegistry&) = default;
};
NUVRA_RECORD(ConnectionAuthRegistry, "ConnectionAuthRegistry",
             field("version", &T::version).defaulted(),
             field("connections", &T::connections).defaulted(),
             field("pendingSessions", &T::pending_sessions).defaulted())

// One entry as the overview and the connect, refresh and disconnect commands show it.
struct ConnectionAuthStatus {
  std::string instance_id;
  std::string connector_id;
  std::string display_name;
  std::string auth_kind;
  std::string lifecycle_state;
  std::string outcome;
  std::optional<std::string> account_email;
  std::optional<std::string> account_label;
  std::optional<std::string> open_id;
  std::optional<std::string> union_id;
  std::optional<std::string> connected_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> refresh_expires_at;
  std::vector<std::string> scopes;
  std::optional<std::string> token_type;
  bool has_secret_ref = false;
  std::optional<std::string> secret_ref_id;
  std::optional<std::string> base_url;
  std::uint64_t generation = 0;
  std::optional<std::string> last_error;
  std::string updated_at;
};
NUVRA_RECORD(ConnectionAuthStatus, "ConnectionAuthStatus", field("instanceId", &T::instance_id),
             field("connectorId", &T::connector_id), field("displayName", &T::display_name),
             field("authKind", &T::auth_kind), field("lifecycleState", &T::lifecycle_state),
             field("outcome", &T::outcome), field("accountEmail", &T::account_email),
             field("accountLabel", &T::account_label), field("openId", &T::open_id),
             field("unionId", &T::union_id), field("connectedAt", &T::connected_at),
             field("expiresAt", &T::expires_at), field("refreshExpiresAt", &T::refresh_expires_at),
             field("scopes", &T::scopes), field("tokenType", &T::token_type),
             field("hasSecretRef", &T::has_secret_ref), field("secretRefId", &T::secret_ref_id),
             field("baseUrl", &T::base_url), field("generation", &T::generation),
             field("lastError", &T::last_error), field("updatedAt", &T::updated_at))

// A pending session without its state value, verifier, scopes or context.
struct ConnectionPendingOAuthSessionSummary {
  std::string session_id;
  std::string instance_id;
  std::string connector_id;
  std::uint64_t generation = 0;
  std::string started_at;
  std::string expires_at;
};
NUVRA_RECORD(ConnectionPendingOAuthSessionSummary, "ConnectionPendingOAuthSessionSummary",
             field("sessionId", &T::session_id), field("instanceId", &T::instance_id),
             field("connectorId", &T::connector_id), field("generation", &T::generation),
             field("startedAt", &T::started_at), field("expiresAt", &T::expires_at))

struct ConnectionAuthOverview {
  std::vector<ConnectionAuthStatus> connections;
  std::vector<ConnectionPendingOAuthSessionSummary> pending_sessions;
  std::string generated_at;
};
NUVRA_RECORD(ConnectionAuthOverview, "ConnectionAuthOverview",
             field("connections", &T::connections), field("pendingSessions", &T::pending_sessions),
             field("generatedAt", &T::generated_at))

// The key a connection resource is stored under: the name trimmed and ASCII lower-cased, every
// character but ASCII letters, digits, ".", "_" and "-" made "-", runs of "-" made one, "-"
// trimmed at both ends; "resource" when nothing is left.
std::string normalize_connection_resource_key(std::string_view name);

}  // namespace nuvra::domain::connectors::auth
