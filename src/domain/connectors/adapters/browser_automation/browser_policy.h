// The fixed documents of the browser automation adapter (safety defaults, the Playwright MCP
// bootstrap and readiness policy), its connection test, and the route's fake-provider pieces.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/builtin_routes.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

boost::json::object browser_safety_defaults_json();
boost::json::object playwright_mcp_bootstrap_json();
boost::json::object playwright_mcp_readiness_policy_json();

using service::is_phase1_browser_capability;

// Named "fake-browser", else "/runtime/allowFakeProvider" when present (true only as a
// boolean), else "/allowFakeProvider" likewise.
bool fake_browser_provider_allowed(const boost::json::value& input);

// The fake provider's run wrapped as the route's adapter result.
service::ExecutorOutcome invoke_fake_browser_provider(const records::ResolvedConnectionRoute& route,
                                                      const boost::json::value& input);

// The adapter's connection test: none for another connector; always succeeds otherwise.
std::optional<records::ConnectionTestResult> test_browser_automation_connection(
    const records::ConnectionInstance& instance);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
