// A connection's stored authorization as the connects and refreshes read it, and the two
// registry steps around a token refresh: begin (the entry becomes "refreshing" and hands out
// its secret) and commit (the new tokens under the next generation, the old secret removed).
// The provider request between them runs outside the registry lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/auth/auth_sessions.h"

namespace nuvra::domain::connectors::auth {

struct LoadedConnectionAuth {
  ConnectionAuthState state;
  // Only for a connected entry with a secret reference.
  std::optional<ConnectionSecretValue> secret;
};
// After the access-token sweep; none for an instance the registry does not hold.
Result<std::optional<LoadedConnectionAuth>> load_connection_auth_state(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id);

// A "refreshing" entry untouched this long is a refresh whose process was killed; the next begin
// counts it as interrupted and starts anew.
inline constexpr std::chrono::seconds kStaleRefreshAfter{120};

Result<ConnectionAuthMaterial> begin_connection_token_refresh(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id);

// What a refresh produced: the new facts and the new secret (an absent refresh token keeps the
// old one).
struct TokenRefreshResult {
  ConnectResult facts;
  ConnectionSecretValue secret;
  // Written into the entry when given ("google", "feishu"...).
  std::optional<std::string> connector_id;
};
// A commit whose entry a reconnect or disconnect rewrote since the refresh began.
inline constexpr std::string_view kRefreshResultMoved =
    "connection auth generation 已变化，拒绝写入旧刷新结果";
// The new generation, or kRefreshResultMoved.
Result<std::uint64_t> commit_connection_token_refresh(
    const ConnectionAuthRegistryLocation& location, std::string_view instance_id,
    std::uint64_t generation, const TokenRefreshResult& result);

}  // namespace nuvra::domain::connectors::auth
