// The operations that change the registry: OAuth starts, callback claims and connect commits,
// failures of attempts, the pending-session sweep, disconnects, refresh failures and the
// start-up repair of what an earlier process left unfinished. Each takes the registry lock for
// its whole load-change-save, and a result for an older generation is refused with its text,
// nothing changed. Other names: record_connection_connect_error and record_connection_auth_error
// (record_connection_oauth_failure), disconnect_connection_auth
// (disconnect_connection_auth_state), commit_connection_auth_result
// (commit_connection_connect_result).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/auth/auth_registry.h"

namespace nuvra::domain::connectors::auth {

inline constexpr std::string_view kConnectResultMoved =
    "connection auth generation 已变化，拒绝写入旧连接结果";
inline constexpr std::string_view kRefreshFailureMoved =
    "connection auth generation 已变化，拒绝写入旧刷新失败状态";
inline constexpr std::string_view kErrorReportMoved =
    "connection auth generation 已变化，拒绝写入旧错误状态";
inline constexpr std::string_view kAttemptNoLongerActive =
    "connection OAuth attempt is no longer active";

struct PendingOAuthStart {
  std::string instance_id;
  std::string connector_id;
  std::string auth_kind = "oauth";
  std::uint64_t validity_seconds = 300;
  std::optional<std::string> pkce_verifier;
  std::vector<std::string> scopes;
  std::optional<std::string> connection_name;
  std::optional<boost::json::value> context;
};
Result<ConnectionPendingOAuthSession> create_pending_oauth_session(
    const ConnectionAuthRegistryLocation& location, const PendingOAuthStart& start);

// A copy of the session as it was found.
Result<ConnectionPendingOAuthSession> claim_pending_oauth_session(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::string_view state_nonce);
// The entry's generation.
Result<std::uint64_t> claim_pending_oauth_session_by_id(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::string_view session_id, std::string_view state_nonce);

// The new snapshot's facts, the secret already written by the caller.
struct ConnectResult {
  std::vector<std::string> scopes;
  std::optional<std::string> account_email;
  std::optional<std::string> account_label;
  std::optional<std::string> open_id;
  std::optional<std::string> union_id;
  std::optional<std::string> expires_at;
  std::optional<std::string> refresh_expires_at;
  std::optional<std::string> token_type;
  std::optional<std::string> base_url;
  std::optional<ConnectionSecretRef> secret_ref;
  std::map<std::string, std::string> connection_config;
  std::optional<bool> refresh_available;
};
Result<std::uint64_t> commit_connection_connect_result(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::string_view connector_id, std::string_view auth_kind, std::uint64_t generation,
    const ConnectResult& result);

Result<std::uint64_t> record_connection_oauth_failure(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::uint64_t generation, std::string_view message);

// Removes every session past its expiry; the number removed (nothing written when none).
Result<std::size_t> expire_pending_oauth_sessions(const ConnectionAuthRegistryLocation& location);

// The new generation.
Result<std::uint64_t> disconnect_connection_auth_state(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::string_view connector_id, std::string_view auth_kind);

inline constexpr std::string_view kRefreshInterrupted =
    "connection refresh interrupted; retry scheduled";

// Whether the provider's refusal can never pass on retry (a revoked or expired grant).
bool is_permanent_oauth_refresh_error(std::string_view message);

// The in-memory half of a failure record: counts the attempt, and ten in a row or one permanent
// error exhaust refreshing.
void apply_connection_refresh_failure(ConnectionAuthState& state, std::string_view message,
                                      bool permanent);

// Counts a failed refresh; ten in a row, or one the provider calls permanent, give up.
Result<std::uint64_t> record_connection_refresh_failure(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::uint64_t generation, std::string_view message, bool permanent);

// At program start: every pending session is an interrupted attempt and every refreshing
// entry an interrupted refresh. Stops at the first refusal.
Status recover_interrupted_connection_auth(const ConnectionAuthRegistryLocation& location);

}  // namespace nuvra::domain::connectors::auth
