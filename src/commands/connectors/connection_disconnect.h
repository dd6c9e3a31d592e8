// connection_auth_disconnect: stops a waiting OAuth attempt, revokes at the provider where it
// can (MCP servers with a revocation endpoint), resets the connection's registry state, marks
// the knowledge bases that read from the connector as needing a connection, and answers with
// the connection's new status. A failed revocation changes nothing local.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/connectors/oauth_callback.h"
#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/managed_oauth/provider_contract.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

inline constexpr std::string_view kKnowledgeDisconnectedMessage =
    "App Connection disconnected; Knowledge refresh is paused until the connector is "
    "reconnected.";
inline constexpr std::string_view kGmailKnowledgeDisconnectedMessage =
    "Google OAuth disconnected; Gmail Knowledge refresh is paused until reconnected.";

// Trimmed; "app:gmail" stands for "app:google-drive".
std::string normalize_connection_instance_id(std::string_view instance_id);
// The id is the prefix itself, or the prefix, ":" and at least one more character.
bool matches_connection_prefix(std::string_view id, std::string_view prefix);

// The number of knowledge bases (neither archived nor revoked) set to "needs_connection".
Result<std::int64_t> mark_knowledge_bases_need_connection(std::string_view connector_id,
                                                          std::string_view message);

// The remote step of a managed disconnect; unset for providers without revocation.
using ManagedRevocation =
    std::function<Status(const std::optional<auth::ConnectionAuthMaterial>& material)>;
Result<auth::ConnectionAuthStatus> disconnect_managed_oauth_connection(
    const domain::connectors::managed_oauth::ManagedOAuthProviderContract& contract,
    const ManagedRevocation& revoke);

Result<auth::ConnectionAuthStatus> disconnect_connection_auth(
    const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime, std::string_view instance_id);

}  // namespace nuvra::commands::connectors
