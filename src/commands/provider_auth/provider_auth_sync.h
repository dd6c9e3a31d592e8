// The blocking bodies of the provider auth commands: the projection sync of one provider and
// the two refresh steps built on it, the overview with its repairs and the local Claude Code
// row, the sign-in start preparation and the start-up maintenance.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/provider_auth/provider_auth_service.h"
#include "utils/error.h"

namespace nuvra::commands::provider_auth {

Result<ProviderProjectionSyncResult> sync_provider_projection(const ProviderAuthService& service,
                                                              std::string_view provider_id);
Result<ProviderProjectionSyncResult> sync_projection_after_superseded_refresh(
    const ProviderAuthService& service, std::string_view provider_id);
Result<ProviderProjectionSyncResult> commit_provider_oauth_refresh(
    const ProviderAuthService& service, std::uint64_t generation, rt::ProviderAuthSnapshot snapshot,
    const rt::ProviderSecretValue& tokens);

// The rows of the service overview plus the synthesised "claude_code" row, sorted again.
Result<ProviderAuthOverview> build_overview_with_local_claude(const ProviderAuthService& service);
// Expires stale sessions and tokens and repairs the "openai" projection first; those steps
// never fail the read.
Result<ProviderAuthOverview> read_provider_auth_overview_with_repair();
Result<ProviderAuthOverview> read_provider_auth_overview();

// The expired sign-in of a model route refreshed on the spot: begin, the refresh form at the
// token endpoint, then the commit, or the failure recorded under the refresh's generation.
// The new access token, or the error text.
Result<std::string> refresh_expired_provider_account(std::string_view auth_key);

struct PreparedProviderOAuthStart {
  rt::ProviderPendingSession session;
  std::string browser_url;
};
Result<PreparedProviderOAuthStart> prepare_provider_oauth_start();
// Expiry before resume: the session a restart may listen for again, if any.
Result<std::optional<rt::ProviderPendingSession>> provider_auth_startup_maintenance();

}  // namespace nuvra::commands::provider_auth
