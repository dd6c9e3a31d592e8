// connection_auth_refresh: refreshes the OAuth tokens of a connected Google or Feishu connection
// on request. The registry entry becomes "refreshing" and hands out its secret, the provider is
// asked outside the registry lock, and the new tokens are committed under the generation the
// refresh began with, so a reconnect or disconnect in between wins.
#pragma once

#include <string>

#include "domain/connectors/auth/auth_records.h"
#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

Result<domain::connectors::auth::ConnectionAuthStatus> refresh_connection_auth(
    invoke::AppHandle& app, std::string instance_id);

}  // namespace nuvra::commands::connectors
