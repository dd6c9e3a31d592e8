// The choice of the browser provider for one action, in its fixed order.
#include "domain/connectors/adapters/browser_automation/browser_route.h"

#include <boost/json.hpp>

#include "domain/browser_extension/invocations/readiness.h"
#include "domain/connectors/adapters/browser_automation/agent_browser.h"
#include "domain/connectors/adapters/browser_automation/agent_browser_runtime.h"
#include "domain/connectors/adapters/browser_automation/assistant_browser.h"
#include "domain/connectors/adapters/browser_automation/browser_policy.h"
#include "domain/connectors/adapters/browser_automation/extension_provider.h"
#include "domain/connectors/adapters/browser_automation/fake_provider.h"
#include "domain/connectors/adapters/browser_automation/headless_provider.h"
#include "domain/connectors/adapters/browser_automation/http_reader.h"
#include "domain/connectors/adapters/browser_automation/playwright_mcp.h"
#include "domain/connectors/service/builtin_routes.h"
#include "platform/override.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;
using service::browser_provider_matches;
using service::ExecutorFailure;
using service::ExecutorOutcome;

namespace {

ExecutorOutcome failure(std::string text) {
  return std::unexpected(ExecutorFailure{std::move(text)});
}

std::optional<std::string> route_provider_hint(const records::ResolvedConnectionRoute& route) {
  if (!route.detail_json.is_object()) return std::nullopt;
  const bj::value* id = route.detail_json.get_object().if_contains("providerId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

bool releases_task(const bj::value& input) {
  if (!input.is_object()) return false;
  const bj::value* v = input.get_object().if_contains("browserTaskLifecycle");
  return v != nullptr && v->is_string() && v->get_string() == "release";
}

ExecutorOutcome run_agent_browser_branch(const records::ResolvedConnectionRoute& route,
                                         const bj::value& input) {
  Result<bj::object> binding = agent_browser_task_binding(route, input);
  if (!binding) return failure(binding.error().text());
  const bool release = releases_task(input);
  // The executor already runs on a blocking worker: the run happens here, and a worker that
  // throws ends as the labelled worker failure.
  std::optional<Result<AgentBrowserRun>> worked;
  try {
    worked = browser_providers().run_agent_browser(route, input, *binding, release);
  } catch (const std::exception& e) {
    return failure(std::string("agent_browser_capability_worker_failed: ") + e.what());
  }
  if (!*worked) return failure(worked->error().text());
  AgentBrowserRun run = std::move(**worked);
  if (!run.output.detail_json.is_object()) run.output.detail_json = bj::object{};
  run.output.detail_json.as_object()["capturePersisted"] = run.capture_persisted;
  return browser_adapter_result(route, run.output, agent_browser_route_metadata(route, release),
                                "agent_browser_output_invalid");
}

ExecutorOutcome run_playwright_mcp_branch(const records::ResolvedConnectionRoute& route,
                                          const bj::value& input) {
  if (Result<bj::object> ready = require_playwright_mcp_ready(); !ready) {
    return failure(ready.error().text());
  }
  Result<PlaywrightMcpCall> call = build_playwright_mcp_call(route.capability_id, input);
  if (!call) return failure(call.error().text());
  Result<records::ResolvedConnectionRoute> tool_route = resolve_playwright_tool_route(route, *call);
  if (!tool_route) return failure(tool_route.error().text());
  return failure(playwright_mcp_live_invoke_unavailable(*tool_route, *call));
}

std::string provider_not_ready_text(const std::string& capability_id) {
  const bj::value extension = browser_extension::compute_browser_extension_readiness(
      browser_extension::kExtensionProviderId);
  return "browser_automation_provider_not_ready: " + capability_id +
         " requires a ready real browser provider. Nuvra Headless providerId=\"nuvra-headless\" "
         "is available for stateless public pages. Nuvra Chrome Extension readiness=" +
         json::write(extension) + ", Playwright MCP readiness=" +
         json::write(bj::value(playwright_mcp_readiness_policy_json())) +
         ". Pass providerId=\"fake-browser\" only for diagnostics/tests.";
}

}  // namespace

std::optional<std::string> http_reader_page_url(const std::string& capability_id,
                                                const bj::value& input) {
  if (capability_id != "browser.observe" || !input.is_object()) return std::nullopt;
  const bj::value* tool = input.get_object().if_contains("requestedToolId");
  if (tool == nullptr || !tool->is_string()) return std::nullopt;
  if (tool->get_string() != "web.fetch" && tool->get_string() != "web.read") return std::nullopt;
  return browser_target_url(input);
}

bj::object agent_browser_route_metadata(const records::ResolvedConnectionRoute& route,
                                        bool released) {
  return bj::object{{"adapterId", "browser_automation"},
                    {"providerId", "agent-browser"},
                    {"connectionId", route.instance.id},
                    {"capability", route.capability_id},
                    {"permissionDecision", "granted-by-connection-route"},
                    {"profileMode", "nuvra_task_owned"},
                    {"headless", true},
                    {"localOnly", true},
                    {"optionalPilot", true},
                    {"rawDomIncluded", false},
                    {"rawScreenshotBytesIncluded", false},
                    {"networkContainment", "not-claimed"},
                    {"taskLifecycle", released ? "released" : "active"}};
}

bj::object headless_route_metadata(const records::ResolvedConnectionRoute& route) {
  return bj::object{{"adapterId", "browser_automation"},
                    {"providerId", "nuvra-headless"},
                    {"connectionId", route.instance.id},
                    {"capability", route.capability_id},
                    {"permissionDecision", "granted-by-connection-route"},
                    {"profileMode", "temporary"},
                    {"visible", false},
                    {"headless", true},
                    {"rawDomIncluded", false},
                    {"rawScreenshotBytesIncluded", false},
                    {"safetyDefaults", bj::object{{"loginState", "not-available"},
                                                  {"persistentProfile", false},
                                                  {"externalWrites", "approval-required"}}}};
}

ExecutorOutcome browser_adapter_result(const records::ResolvedConnectionRoute& route,
                                       const BrowserRunOutput& output, bj::object metadata,
                                       std::string_view invalid_output_text, bool with_cause) {
  Result<bj::value> json = browser_step_record_fields(output);
  if (!json) {
    return failure(std::string(invalid_output_text) + (with_cause ? json.error().text() : ""));
  }
  service::ConnectorActionResult result;
  result.capability_id = route.capability_id;
  result.route = route;
  result.status = output.status;
  result.message = output.message;
  result.output_json = std::move(*json);
  result.detail_json = std::move(metadata);
  return result;
}

ExecutorOutcome execute_browser_automation(const records::ResolvedConnectionRoute& route,
                                           const bj::value& input) {
  if (route.connector_id != "browser_automation") {
    return failure("Browser Automation route connector mismatch: " + route.connector_id);
  }
  const std::string& capability = route.capability_id;
  if (!is_phase1_browser_capability(capability)) {
    return failure("Browser Automation Phase 1 不支持 capability " + capability);
  }
  const BrowserProviders& providers = browser_providers();
  const std::optional<std::string> hint = route_provider_hint(route);
  const bool names_headless = browser_provider_matches(input, "nuvra-headless");
  const std::optional<std::string> readable = http_reader_page_url(capability, input);

  if (hint == "nuvra-headless" && !names_headless && readable) {
    return providers.read_public_page(route, input, *readable);
  }
  if (browser_provider_matches(input, "agent-browser") || hint == "agent-browser") {
    return run_agent_browser_branch(route, input);
  }
  if (names_headless || hint == "nuvra-headless" || capability == "browser.headless.inspect" ||
      capability == "browser.headless.repair") {
    return providers.run_headless(route, input);
  }
  if (browser_provider_matches(input, "nuvra-assistant-browser")) {
    return providers.run_assistant_browser(route, input);
  }
  if (browser_provider_matches(input, browser_extension::kExtensionProviderId)) {
    return providers.run_chrome_extension(route, input);
  }
  if (is_playwright_mcp_provider(input)) return run_playwright_mcp_branch(route, input);
  if (fake_browser_provider_allowed(input)) return invoke_fake_browser_provider(route, input);
  if (providers.extension_route_available(capability, input)) {
    return providers.run_chrome_extension(route, input);
  }
  if (readable) return providers.read_public_page(route, input, *readable);
  if (std::optional<std::string> refused = providers.extension_target_error(capability, input)) {
    return failure(*refused);
  }
  return failure(provider_not_ready_text(capability));
}

ExecutorOutcome BrowserProviders::read_public_page(const records::ResolvedConnectionRoute& route,
                                                   const bj::value& input,
                                                   const std::string& url) const {
  return browser_automation::read_public_page(
      route, url, input, [this](const records::ResolvedConnectionRoute& r, const bj::value& i) {
        return run_headless(r, i);
      });
}

Result<AgentBrowserRun> BrowserProviders::run_agent_browser(
    const records::ResolvedConnectionRoute& route, const bj::value& input,
    const bj::object& binding, bool release) const {
  return run_agent_browser_blocking_work(route, input, binding, release);
}

ExecutorOutcome BrowserProviders::run_headless(const records::ResolvedConnectionRoute& route,
                                               const bj::value& input) const {
  return run_headless_provider(route, input);
}

ExecutorOutcome BrowserProviders::run_assistant_browser(
    const records::ResolvedConnectionRoute& route, const bj::value& input) const {
  return browser_automation::run_assistant_browser(route, input);
}

ExecutorOutcome BrowserProviders::run_chrome_extension(
    const records::ResolvedConnectionRoute& route, const bj::value& input) const {
  return run_chrome_extension_provider(route, input);
}

bool BrowserProviders::extension_route_available(const std::string& capability_id,
                                                 const bj::value& input) const {
  return browser_extension_route_available(capability_id, input);
}

std::optional<std::string> BrowserProviders::extension_target_error(
    const std::string& capability_id, const bj::value& input) const {
  return browser_extension_target_error(capability_id, input);
}

const BrowserProviders& browser_providers() {
  static const BrowserProviders standin;
  return platform::current_or(standin);
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
