// After a restart, a chat's Notion append whose outcome was lost: Notion is asked whether
// exactly the acknowledged blocks stand under the acknowledged page; only then is the chat run
// taken over, the effect receipted and the recorded result made the invocation's own.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/service/usage_store.h"

namespace nuvra::commands::connectors {

inline constexpr std::string_view kNotionReconciliationSummary =
    "Notion confirmed the exact appended block identities after restart.";

// None on success, else the failure code. Network and credential texts never leave it. Once
// `abandoned` turns true no further block is fetched.
std::optional<std::string> reconcile_notion_append_after_restart(
    const boost::json::value& config, const std::filesystem::path& app_db,
    const domain::connectors::service::ConnectorActionInvocation& invocation,
    const std::atomic<bool>& abandoned);

// The code a failed take-over's message stands for.
std::string chat_run_takeover_failure_code(std::string_view message);

}  // namespace nuvra::commands::connectors
