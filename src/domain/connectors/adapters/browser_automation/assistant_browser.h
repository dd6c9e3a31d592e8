// The assistant browser ("nuvra-assistant-browser"): a personal assistant's own browser,
// reached through the extension's pull invocations with the "agent_browser" target role.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

struct AssistantContext {
  std::string role_id;
  std::string run_id;
  std::string page_url;
  std::string site_grant_id;
};

// The agent instance has its paired instance, whose last heartbeat lies less than 91 whole
// seconds back (or ahead).
bool assistant_browser_instance_ready(const browser_extension::AgentBrowserState& instance);
// The state text of the assistant browser's status before the wait for its heartbeat. This
// program installs and starts no assistant browser, so the status reads "not_installed" and
// never fails: the wait decides whether a paired browser comes alive.
std::string assistant_browser_status_state();
Result<std::string> assistant_site_grant(std::string_view role_id, std::string_view url);

// Which of an invocation's ids a lookup compares: its flow run or its role.
enum class AgentBrowserReference { kFlowRun, kRole };
// The invocation went to the assistant browser ("agent_browser" exactly), names `id` as its
// reference and "succeeded" exactly.
bool is_agent_browser_success_for(
    std::string_view id, const browser_extension::BrowserExtensionInvocationRecord& record,
    AgentBrowserReference reference = AgentBrowserReference::kFlowRun);

struct RunTab {
  std::uint64_t tab_id = 0;
  std::string url;
};
// From the first matching record on (`first`, an index into `records`), each later succeeded
// "agent_browser" record of the same run replaces the kept one unless the kept one's
// "updatedAt" is greater (texts compared byte-wise); the kept record's index.
std::size_t newest_succeeded_invocation(
    std::span<const browser_extension::BrowserExtensionInvocationRecord> records,
    std::size_t first);
std::optional<RunTab> last_run_browser_tab(std::string_view run_id);
// The newest succeeded "agent_browser" invocation (of the run, or of the role) on the page's
// origin; each tab considered once.
std::optional<std::uint64_t> record_browser_asset_a(std::string_view run_id, std::string_view url);
std::optional<std::uint64_t> record_browser_asset_b(std::string_view role_id, std::string_view url);

service::ExecutorOutcome invoke_assistant_browser(const records::ResolvedConnectionRoute& route,
                                                  const boost::json::value& input,
                                                  const AssistantContext& context,
                                                  std::optional<std::uint64_t> tab);
service::ExecutorOutcome run_assistant_browser(const records::ResolvedConnectionRoute& route,
                                               const boost::json::value& input);

// Tests: the start wait and its pause in place of 25 s and 500 ms.
void set_assistant_start_wait_for_testing(std::chrono::milliseconds wait,
                                          std::chrono::milliseconds pause);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
