// The Google connection's access token, shared by the Gmail send and the Google Workspace
// branches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/connectors/service/action_types.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

// The one Google OAuth connection; Gmail's instance maps onto it.
inline constexpr std::string_view kGoogleConnectionInstance = "app:google-drive";

// The connection's usable access token, refreshed with its refresh token when it expired;
// none when the connection is not connected.
Result<std::optional<std::string>> ensure_google_access_token(const ConnectionActionEnv& env,
                                                              const std::string& instance_id);

}  // namespace nuvra::domain::connectors::service
