// Fixed browser automation documents, the connection test and the fake-provider wrapper.
#include "domain/connectors/adapters/browser_automation/browser_policy.h"

#include <boost/json.hpp>

#include "domain/browser_extension/invocations/readiness.h"
#include "domain/connectors/adapters/browser_automation/browser_route.h"
#include "domain/connectors/adapters/browser_automation/fake_provider.h"
#include "domain/connectors/adapters/browser_automation/playwright_mcp.h"
#include "domain/connectors/service/builtin_routes.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;

namespace {

// Supplies the fixed JSON documents on safety defaults and Playwright MCP that the catalog embeds,
// the connection test, and the path that runs the fake provider. The documents are built anew on
// each call, so callers can move them into larger objects. fake_browser_provider_allowed and
// invoke_fake_browser_provider are separate steps: the second does not consult the first, so a
// caller has to ask before invoking. Provider errors become executor failures with their text
// unchanged.
service::ExecutorOutcome failure(std::string text) {
  return std::unexpected(service::ExecutorFailure{std::move(text)});
}

}  // namespace

// Goes into both the instance metadata and the metadata of each fake run, so the two agree. It
// describes the defaults; this function itself enforces nothing.
bj::object browser_safety_defaults_json() {
  return bj::object{{"formSubmission", "blocked"},
                    {"uploads", "blocked"},
                    {"purchaseBookingAccountChange", "blocked"},
                    {"downloads", "explicit-user-request-only"},
                    {"persistentProfile", "opt-in"},
                    {"visibleBrowserDefault", true}};
}

// Describes how the server would be started; nothing is launched here. The provider and instance
// ids repeat those in the catalog's metadata and must change together with them.
bj::object playwright_mcp_bootstrap_json() {
  return bj::object{{"status", "provider-bridge-ready-runtime-install-deferred"},
                    {"defaultInstallMode", "runtime-npx"},
                    {"command", "npx"},
                    {"args", bj::array{"@playwright/mcp@latest"}},
                    {"requiresNode", true},
                    {"firstRunMayDownloadBrowsers", true},
                    {"dependencyPolicy", "do-not-install-or-block-app-startup-in-phase-1"},
                    {"providerId", "playwright-mcp"},
                    {"backingConnectionInstanceId", "mcp:server:playwright-mcp"}};
}

// States the rules for readiness, not its current state. The catalog embeds this policy, which
// needs no probe, while the connection test reports playwright_mcp_live_readiness instead.
bj::object playwright_mcp_readiness_policy_json() {
  return bj::object{{"startupBlocking", false},
                    {"checkedOnAppStartup", false},
                    {"readinessMode", "on-demand-diagnostics-before-live-invoke"},
                    {"requiredMcpServerInstanceId", "mcp:server:playwright-mcp"},
                    {"requiredTools",
                     bj::array{"browser_navigate", "browser_snapshot", "browser_take_screenshot"}},
                    {"checks", bj::array{"mcp-server-instance-projected", "mcp-server-enabled",
                                         "required-tools-discovered",
                                         "stdio-command-or-streamable-http-url-configured",
                                         "node-available-if-runtime-npx"}},
                    {"failurePolicy", "surface-diagnostic-and-keep-fake-provider-available"}};
}

// Naming the fake provider in the input is enough. Otherwise the first flag present decides, with
// the one under "runtime" looked at first: if that is false and the top-level flag is true, the
// answer is false. Without any flag the answer is also false.
bool fake_browser_provider_allowed(const bj::value& input) {
  if (service::browser_provider_matches(input, kFakeBrowserProviderId)) return true;
  // Selects the overload that reports a missing path as a null pointer, so the code needs only the
  // pointer and not the error code.
  boost::system::error_code ec;
  for (std::string_view pointer : {"/runtime/allowFakeProvider", "/allowFakeProvider"}) {
    const bj::value* v = input.find_pointer(pointer, ec);
    // Returns for any value found, so a null or the string "true" refuses and does not fall
    // through to the next flag.
    if (v != nullptr) return v->is_bool() && v->get_bool();
  }
  return false;
}

service::ExecutorOutcome invoke_fake_browser_provider(const records::ResolvedConnectionRoute& route,
                                                      const bj::value& input) {
  Result<BrowserRunOutput> run = run_fake_browser_provider(route.capability_id, input);
  // Returns before any metadata is built, which also makes the later dereference of run valid.
  if (!run) return failure(run.error().text());
  bj::object metadata{{"adapterId", "browser_automation"},
                      {"providerId", kFakeBrowserProviderId},
                      {"connectionId", route.instance.id},
                      {"capability", route.capability_id},
                      {"permissionDecision", "granted-by-connection-route"},
                      {"profileMode", "temporary"},
                      {"visible", true},
                      {"headless", false},
                      {"artifactPolicy", bj::object{{"phase", "placeholder-only"},
                                                    {"realArtifactPersistenceIssue", 6}}},
                      {"safetyDefaults", browser_safety_defaults_json()}};
  // The Chinese text says that serializing the Browser Automation output failed; it ends in a
  // colon and a space so that a cause can follow.
  return browser_adapter_result(route, *run, std::move(metadata),
                                "序列化 Browser Automation 输出失败: ", true);
}

std::optional<records::ConnectionTestResult> test_browser_automation_connection(
    const records::ConnectionInstance& instance) {
  // Leaves instances of other connectors without a result, so that this test does not answer for
  // them.
  if (instance.connector_id != "browser_automation") return std::nullopt;
  records::ConnectionTestResult result;
  // Set without probing anything: success speaks for the fake provider. The state of the real
  // providers is found in the readiness members of the detail.
  result.success = true;
  result.message =
      "Browser Automation fake provider is ready. Playwright MCP provider bridge uses on-demand "
      "readiness and does not block startup.";
  result.checked_at = now_rfc3339();
  // The two readiness members are computed during this call, while the rest are constants or ids
  // of the instance. The capability list has 15 entries: the catalog's 18 without
  // browser.capture.library and the two browser.headless ones.
  result.detail_json = bj::object{
      {"connectorId", instance.connector_id},
      {"instanceId", instance.id},
      {"adapterId", "browser_automation"},
      {"providerId", kFakeBrowserProviderId},
      {"checks", bj::object{{"configured", true},
                            {"realBrowser", false},
                            {"playwrightMcp", "provider-bridge-ready"},
                            {"nuvraChromeExtension", "stub-not-ready"}}},
      {"backingMcpServerId", "playwright-mcp"},
      {"backingConnectionInstanceId", "mcp:server:playwright-mcp"},
      {"playwrightMcpBootstrap", playwright_mcp_bootstrap_json()},
      {"playwrightMcpReadiness", playwright_mcp_live_readiness()},
      {"nuvraChromeExtensionReadiness", browser_extension::compute_browser_extension_readiness(
                                            browser_extension::kExtensionProviderId)},
      {"capabilities", bj::array{"web.read", "web.extract", "web.fill_form", "web.run_recipe",
                                 "web.download_from_site", "web.upload_to_site", "browser.navigate",
                                 "browser.observe", "browser.screenshot", "browser.scroll",
                                 "browser.click", "browser.type", "browser.download_file",
                                 "browser.upload_file", "browser.submit_form"}}};
  return result;
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
