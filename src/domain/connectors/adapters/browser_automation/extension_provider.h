// The user's own Chrome through the paired extension ("nuvra-chrome-extension"). The core
// never calls the extension: it admits an invocation into the bridge's ledger, the extension
// pulls it, and the core polls the ledger for the outcome, which it checks before it trusts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

struct ExtensionTarget {
  std::optional<std::uint64_t> tab_id;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> tab_binding_id;
};

std::string extension_capability_class(std::string_view capability_id,
                                       const boost::json::value& input);
bool grant_covers_permission(std::string_view category, std::string_view permission);
std::optional<browser_extension::DomainGrant> find_matching_domain_grant(
    const std::vector<browser_extension::DomainGrant>& grants, std::string_view host,
    std::string_view permission);
std::optional<browser_extension::BrowserExtensionInvocationRecord> find_run_tab_invocation(
    const std::vector<browser_extension::BrowserExtensionInvocationRecord>& invocations,
    std::string_view run_id);
std::optional<browser_extension::BrowserExtensionInvocationRecord> find_agent_browser_invocation(
    const std::vector<browser_extension::BrowserExtensionInvocationRecord>& invocations,
    std::string_view run_id);
std::optional<ExtensionTarget> resolve_extension_target(const boost::json::value& input,
                                                        const boost::json::value& readiness);
// "timeoutMs", else (only when absent) "invokeTimeoutMs": clamped to 1,000..120,000; 30,000 for
// anything else.
std::uint64_t extension_timeout_ms(const boost::json::value& input);

// The result checks of a succeeded invocation.
std::optional<std::string> check_submit_form_readback(std::string_view capability_id,
                                                      const boost::json::value& input,
                                                      const boost::json::value& result);
std::optional<boost::json::object> build_completion_signal(std::string_view capability_id,
                                                           const boost::json::value& input,
                                                           const boost::json::value& result,
                                                           std::string_view invocation_id);
std::optional<std::string> external_effect_gate(const boost::json::value& input,
                                                const std::optional<boost::json::object>& signal);

// A screenshot the extension returned as a data URL, scaled to fit 1,600 px and kept as JPEG in
// the capture plan's file; none when no capture was asked.
Result<std::optional<boost::json::object>> persist_extension_capture(
    const records::ResolvedConnectionRoute& route, const boost::json::value& input,
    const boost::json::value& result);

service::ExecutorOutcome await_extension_invocation(const records::ResolvedConnectionRoute& route,
                                                    const boost::json::value& input,
                                                    const std::string& invocation_id,
                                                    std::uint64_t timeout_ms,
                                                    std::string_view provider_id,
                                                    const std::string& permission_grant_id);
service::ExecutorOutcome run_chrome_extension_provider(
    const records::ResolvedConnectionRoute& route, const boost::json::value& input);

// For the route: whether the extension should serve the action, and why it cannot.
bool browser_extension_route_available(const std::string& capability_id,
                                       const boost::json::value& input);
std::optional<std::string> browser_extension_target_error(const std::string& capability_id,
                                                          const boost::json::value& input);

// Tests: the ledger poll interval in place of 250 ms.
void set_extension_poll_interval_for_testing(std::chrono::milliseconds interval);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
