// The desktop's connection auth maintenance: at its start it settles what a killed process left
// pending or refreshing, then every 30 s (the first sweep at once) it refreshes, one at a time,
// the OAuth connections whose access token runs out within a minute.
#pragma once

#include <memory>

#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

inline constexpr std::string_view kAutomaticRefreshUnavailable =
    "connection automatic refresh unavailable; check connection settings";

// Once per process; while the system is read-only at the call, never in this process.
void start_connection_auth_maintenance(std::shared_ptr<invoke::AppHandle> app);

// One sweep: every due connection through connection_auth_refresh, and a failure that ended a
// refresh before the registry opened it counted under the unchanged generation.
void run_connection_auth_maintenance_sweep(invoke::AppHandle& app);

}  // namespace nuvra::commands::connectors
