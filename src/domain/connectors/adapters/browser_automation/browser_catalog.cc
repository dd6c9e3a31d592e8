// The browser automation catalog: eighteen actions, the built-in instance with its provider
// descriptions, and the claimed extension sessions as resources. Building it never fails.
#include "domain/connectors/adapters/browser_automation/browser_catalog.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/readiness.h"
#include "domain/connectors/adapters/browser_automation/agent_browser.h"
#include "domain/connectors/adapters/browser_automation/assistant_browser.h"
#include "domain/connectors/adapters/browser_automation/browser_policy.h"
#include "domain/connectors/adapters/browser_automation/headless_provider.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;
using catalog::ConnectorActionDescriptor;

namespace {

// Builds what the connector catalog shows for browser automation: a definition, an instance, and a
// resource for each usable session of the paired Chrome extension. The adapter computes the
// extension's readiness and hands it to browser_automation_catalog, which turns the fixed action
// table into capability ids, filters the sessions, counts them and then assembles the definition
// and the instance around that count. The rows are otherwise constants, apart from the assistant
// browser's record, which is loaded during the build. The adapter holds no state of its own, so a
// cache key made from the same live inputs tells whether rows built earlier still hold.
constexpr std::string_view kConnectorId = "browser_automation";
// Passed both to the instance entry and to each session's resource handle, which is what ties a
// session to its instance. The two must stay equal.
constexpr std::string_view kInstanceId = "app:browser_automation";

// Turns the constant table into descriptors, in table order. The order is visible outside: the
// catalog test finds browser.capture.library at index 15, so a row inserted before it moves that
// index.
std::vector<ConnectorActionDescriptor> browser_actions() {
  // The table fills these fields by position, and all six are string views, so two swapped values
  // would still compile. The views point at string literals, which live as long as the program.
  struct Row {
    std::string_view id, capability, title, mode, input, output;
  };
  static constexpr Row kRows[] = {
      {"browser-automation.web-read", "web.read", "Web Read", "sync", "url+profile",
       "page-snapshot"},
      {"browser-automation.web-extract", "web.extract", "Web Extract", "sync",
       "url+selector+schema", "structured-extract"},
      {"browser-automation.web-fill-form", "web.fill_form", "Web Fill Form", "external-task",
       "url+fields", "submission-draft"},
      {"browser-automation.web-run-recipe", "web.run_recipe", "Web Run Recipe", "external-task",
       "browser-action-recipe", "browser-step-log"},
      {"browser-automation.web-download-from-site", "web.download_from_site",
       "Web Download From Site", "external-task", "url+download-intent", "file"},
      {"browser-automation.web-upload-to-site", "web.upload_to_site", "Web Upload To Site",
       "external-task", "url+file", "upload-receipt"},
      {"browser-automation.navigate", "browser.navigate", "Browser Navigate", "external-task",
       "url", "browser-observation"},
      {"browser-automation.observe", "browser.observe", "Browser Observe", "sync", "url-or-session",
       "browser-observation"},
      {"browser-automation.screenshot", "browser.screenshot", "Browser Screenshot", "external-task",
       "url-or-session", "artifact-ref"},
      {"browser-automation.scroll", "browser.scroll", "Browser Scroll", "sync", "tab-or-session",
       "browser-step"},
      {"browser-automation.click", "browser.click", "Browser Click", "external-task", "element-ref",
       "browser-step"},
      {"browser-automation.type", "browser.type", "Browser Type", "external-task", "element-ref",
       "browser-step"},
      {"browser-automation.download-file", "browser.download_file", "Browser Download File",
       "external-task", "url", "artifact-ref"},
      {"browser-automation.upload-file", "browser.upload_file", "Browser Upload File",
       "external-task", "artifact-ref", "handoff"},
      {"browser-automation.submit-form", "browser.submit_form", "Browser Submit Form",
       "external-task", "form", "receipt"},
      {"browser-automation.capture-library", "browser.capture.library", "Save to Nuvra Library",
       "internal", "page-content", "receipt"},
      {"browser-automation.headless-inspect", "browser.headless.inspect",
       "Headless Browser Inspect", "sync", "runtime", "readiness"},
      {"browser-automation.headless-repair", "browser.headless.repair", "Headless Browser Repair",
       "external-task", "approval", "readiness"},
  };
  std::vector<ConnectorActionDescriptor> out;
  for (const Row& r : kRows) {
    // The last argument becomes the descriptor's route_candidate flag. It is false for
    // browser.capture.library alone, so a new row is a route candidate unless this condition is
    // widened.
    out.push_back(catalog::new_action_descriptor(r.id, r.capability, r.title, r.mode, r.input,
                                                 r.output,
                                                 r.capability != "browser.capture.library"));
  }
  return out;
}

// Gives the trimmed text of a string member, or nothing when the key is absent, holds another JSON
// type or is blank. The checks run in this order because get_string requires a value that is known
// to be a string. For example " s1 " gives "s1", while "  " and 5 give nothing.
std::optional<std::string> nonblank_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

// Connects the free functions to the adapter interface. It has no fields, so calls share nothing
// through it and each one reads the browser state anew.
class BrowserAutomationAdapter final : public catalog::ConnectorAdapter {
 public:
  std::string_view id() const override { return kConnectorId; }
  catalog::ConnectorCatalogContribution catalog(const catalog::ProjectionContext&) const override {
    return browser_automation_catalog(browser_extension::compute_browser_extension_readiness(
        browser_extension::kExtensionProviderId));
  }
  // The rows are constant but for the extension's readiness (its clock-bound freshness
  // included) and the assistant browser's instance with whether it was active lately, all
  // read afresh here. Written in member order, since the rows keep the readiness's order.
  std::optional<std::string> catalog_cache_key(const catalog::ProjectionContext&) const override {
    // The whole readiness text goes into the key, not a digest of it, so two equal keys mean equal
    // readiness, member order included.
    std::string key = bj::serialize(browser_extension::compute_browser_extension_readiness(
        browser_extension::kExtensionProviderId));
    // Loaded once, so that the flag and the record added below describe the same moment.
    const browser_extension::AgentBrowserState agent =
        browser_extension::load_agent_browser_instance_record();
    // Serialized JSON escapes control characters, so a raw NUL cannot occur inside the readiness
    // text and marks its end without doubt.
    key += '\0';
    // The flag needs its own place in the key: the instance can stop being ready merely because
    // time passes, while its record stays the same.
    key += assistant_browser_instance_ready(agent) ? '1' : '0';
    // With no record the key ends at the flag, which keeps a missing instance distinct from one
    // that serializes to some text.
    if (agent.instance) key += bj::serialize(to_json_value(*agent.instance));
    return key;
  }
  // Passes the instance on unfiltered. An empty result means that it belongs to another connector,
  // not that the test failed.
  std::optional<records::ConnectionTestResult> check_configuration(
      const catalog::ProjectionContext&,
      const records::ConnectionInstance& instance) const override {
    return test_browser_automation_connection(instance);
  }
};

}  // namespace

// Builds the handle without looking at the session's status; claimed_browser_session_resource does
// that first. A session needs a nonblank id and url, otherwise it yields nothing.
std::optional<records::ResourceHandle> browser_session_resource(
    const std::vector<std::string>& capability_ids, const bj::value& session) {
  if (!session.is_object()) return std::nullopt;
  const bj::object& o = session.get_object();
  const std::optional<std::string> id = nonblank_text(o, "browserSessionId");
  const std::optional<std::string> url = nonblank_text(o, "url");
  if (!id || !url) return std::nullopt;
  // The url is the fallback name. Whether the "label" key exists decides the branch, not whether
  // it is usable: with an empty label and the title "Ignored", the title is not consulted and the
  // url stays. A title counts only when there is no label key at all. Neither text is trimmed.
  std::string label = *url;
  if (const bj::value* l = o.if_contains("label")) {
    if (l->is_string() && !l->get_string().empty()) label = std::string(l->get_string());
  } else if (const bj::value* t = o.if_contains("title");
             t != nullptr && t->is_string() && !t->get_string().empty()) {
    label = std::string(t->get_string());
  }
  // The tab id is copied in whatever JSON type it arrives. When it is missing an explicit null is
  // written, so readers find the key in every session's metadata.
  const bj::value* tab = o.if_contains("browserTabId");
  bj::object metadata{{"browserSessionId", *id},
                      {"browserTabId", tab != nullptr ? *tab : bj::value(nullptr)},
                      {"providerId", browser_extension::kExtensionProviderId}};
  // The id and url used here are the trimmed ones, so a session id of " s1 " becomes the resource
  // "browser-session:s1".
  return catalog::new_connector_resource_entry("browser-session:" + *id, kInstanceId, kConnectorId,
                                               "browser_session", label, "configured",
                                               capability_ids, *url, std::move(metadata));
}

// Filters by status before building the handle. The comparison is exact and case-sensitive; a
// missing or non-string status counts as not claimed, just like "idle".
std::optional<records::ResourceHandle> claimed_browser_session_resource(
    const std::vector<std::string>& capability_ids, const bj::value& session) {
  if (!session.is_object()) return std::nullopt;
  const bj::value* status = session.get_object().if_contains("status");
  if (status == nullptr || !status->is_string() ||
      (status->get_string() != "claimed" && status->get_string() != "resumed")) {
    return std::nullopt;
  }
  return browser_session_resource(capability_ids, session);
}

// Describes the extension provider and embeds a full copy of the readiness. Risk is found in two
// steps: capabilityContracts maps a capability to a contract, and riskLevels maps that contract to
// a level. So browser.click leads to current_page_interaction and from there to "medium". A new
// contract name therefore needs an entry in both objects.
bj::object describe_chrome_extension_provider(const bj::value& readiness) {
  return bj::object{
      {"id", browser_extension::kExtensionProviderId},
      {"displayName", "Nuvra Chrome Extension"},
      {"displayNameKey", "appConnections.browser.providers.chromeExtension.name"},
      {"hint",
       "Works in your own Chrome through the paired Nuvra extension, one allowed site at a "
       "time."},
      {"hintKey", "appConnections.browser.providers.chromeExtension.hint"},
      {"phase", "pull-invocation-bridge"},
      {"runtimeStage", "paired-extension"},
      {"optional", true},
      {"default", false},
      {"supportedCapabilities",
       bj::array{"browser.navigate", "browser.observe", "browser.screenshot", "browser.scroll",
                 "browser.click", "browser.type", "browser.download_file", "browser.upload_file",
                 "browser.submit_form"}},
      {"deferredCapabilities", bj::array{}},
      {"capabilityContracts", bj::object{{"browser.observe", "current_page_read"},
                                         {"browser.screenshot", "current_page_screenshot"},
                                         {"browser.scroll", "current_page_interaction"},
                                         {"browser.type", "current_page_interaction"},
                                         {"browser.click", "current_page_interaction"},
                                         {"browser.download_file", "file_transfer"},
                                         {"browser.upload_file", "file_transfer"},
                                         {"browser.submit_form", "external_effect"}}},
      {"riskLevels", bj::object{{"current_page_read", "low"},
                                {"current_page_screenshot", "low"},
                                {"current_page_interaction", "medium"},
                                {"file_transfer", "high"},
                                {"external_effect", "high"}}},
      {"runTimelineContract", "invocation-ledger"},
      {"workPackDemos", bj::array{}},
      {"readiness", readiness}};
}

// Takes the readiness by value because it ends up moved into the instance metadata. Any JSON value
// is accepted: one that is not an object just gives no sessions, while the definition and the
// instance are still built.
catalog::ConnectorCatalogContribution browser_automation_catalog(bj::value readiness) {
  std::vector<ConnectorActionDescriptor> actions = browser_actions();
  std::vector<std::string> capability_ids = catalog::collect_distinct_action_values(actions);
  catalog::ConnectorCatalogContribution out;
  // Only a real boolean true opens the session list. A missing key, a null or the string "true"
  // counts as not ready.
  const bj::value* ready =
      readiness.is_object() ? readiness.get_object().if_contains("ready") : nullptr;
  if (ready != nullptr && ready->is_bool() && ready->get_bool()) {
    if (const bj::value* sessions = readiness.get_object().if_contains("activeBrowserSessions");
        sessions != nullptr && sessions->is_array()) {
      for (const bj::value& s : sessions->get_array()) {
        // An unusable session is skipped without ending the loop. Of the five sessions in the
        // catalog test, one is idle and one has a blank id, so three resources come out.
        if (auto r = claimed_browser_session_resource(capability_ids, s))
          out.resources.push_back(*r);
      }
    }
  }
  // Taken after the loop, since this one number feeds the definition's stats, its resource kind
  // and the instance. Counting earlier would make them disagree with the resources returned.
  const auto count = static_cast<std::uint32_t>(out.resources.size());
  std::vector<catalog::ConnectorSurfaceRef> surfaces = {
      catalog::new_app_connections_group("page", "App Connections", "appConnections")};
  std::vector<catalog::ConnectorLink> links = {
      catalog::new_surface_link("Open App Connections", "appConnections")};
  catalog::ConnectorDefinitionStats stats;
  stats.configured_resources = count;
  stats.enabled_resources = count;
  // Written by hand, so it has to change together with the rows of browser_actions; the test
  // compares both with 18.
  stats.capability_count = 18;
  // The actions' ids, surfaces and links are not moved away here, because the instance entry below
  // uses the same surfaces and links.
  catalog::ConnectorDefinition definition = catalog::new_provider_catalog_record(
      kConnectorId, "Browser Automation",
      "Use managed browser profiles or connect your existing Chrome session with explicit "
      "permission.",
      "automation", "app", "configured", "built-in", actions,
      {catalog::new_resource_kind("browser_session", "Connected browser sessions", count)},
      surfaces, links, stats, {"browser", "automation", "artifact-first"},
      {"Fake browser remains the safe default provider for contract validation.",
       "Nuvra Headless, Playwright MCP, and Nuvra Chrome Extension are explicit optional "
       "providers.",
       "web.* capabilities are high-level intents lowered to browser.* actions at execution "
       "time."});
  const browser_extension::AgentBrowserState agent =
      browser_extension::load_agent_browser_instance_record();
  // Stays an empty object when there is no record, so the provider's "instance" member is an
  // object in both cases.
  bj::object agent_instance;
  if (agent.instance) agent_instance = to_json_value(*agent.instance).as_object();
  // Must be built before the readiness is moved below, because the extension's entry copies it.
  // Readers address entries by position: the assistant browser is at index 3 and is keyed by
  // "providerId" and "label", not by "id" and "displayName".
  bj::array providers{
      headless_provider_descriptor(),
      bj::object{{"id", "playwright-mcp"},
                 {"displayName", "Playwright MCP"},
                 {"phase", "provider-bridge-ready"},
                 {"optional", true},
                 {"default", false},
                 {"supportedCapabilities",
                  bj::array{"browser.navigate", "browser.observe", "browser.screenshot"}},
                 {"readiness", playwright_mcp_readiness_policy_json()}},
      describe_chrome_extension_provider(readiness),
      bj::object{{"providerId", "nuvra-assistant-browser"},
                 {"label", "Nuvra AI Browser (assistant browser)"},
                 {"ready", assistant_browser_instance_ready(agent)},
                 {"instance", std::move(agent_instance)}},
      describe_agent_browser_provider()};
  // Consumes the readiness and the provider list by moving them in, so neither may be read after
  // this statement.
  bj::object metadata{{"adapterId", kConnectorId},
                      {"artifactPolicy", bj::object{{"stepLog", "inline-output"},
                                                    {"screenshot", "placeholder-until-issue-6"},
                                                    {"snapshot", "placeholder-until-issue-6"}}},
                      {"backingConnectionInstanceId", "mcp:server:playwright-mcp"},
                      {"backingMcpServerId", "playwright-mcp"},
                      {"configured", true},
                      {"headless", false},
                      // The readiness is large: the chrome provider keeps the one copy.
                      {"nuvraChromeExtensionReadiness", std::move(readiness)},
                      {"optionalProviders", std::move(providers)},
                      {"persistentProfile", false},
                      {"playwrightMcpBootstrap", playwright_mcp_bootstrap_json()},
                      {"playwrightMcpReadiness", playwright_mcp_readiness_policy_json()},
                      {"profileMode", "temporary"},
                      {"projectionManaged", true},
                      {"provider", bj::object{{"id", "fake-browser"},
                                              {"displayName", "Fake Browser Provider"},
                                              {"phase", "phase-1-contract-validation"}}},
                      {"providerId", "fake-browser"},
                      {"safetyDefaults", browser_safety_defaults_json()},
                      {"schemaVersion", 1},
                      {"visible", true}};
  // Reads definition.source_kind, so it has to come before the definition is moved into the
  // result.
  out.instances.push_back(catalog::new_connector_app_entry(
      kInstanceId, kConnectorId, "app", definition.source_kind, "Browser Automation", "configured",
      "built-in", "Fake default; optional Playwright MCP and Chrome Extension providers", count,
      capability_ids, surfaces, links, std::move(metadata)));
  out.definitions.push_back(std::move(definition));
  return out;
}

// The adapter class is local to this source file, so other code obtains one only through this
// function. The caller owns the result.
std::unique_ptr<catalog::ConnectorAdapter> make_browser_automation_adapter() {
  return std::make_unique<BrowserAutomationAdapter>();
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
