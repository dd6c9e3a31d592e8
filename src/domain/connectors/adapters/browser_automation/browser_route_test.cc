// The browser automation route: its checks, the order in which a provider is chosen, the fake
// provider's wrapper, the Playwright MCP branch and the not-ready text.
#include "domain/connectors/adapters/browser_automation/browser_route.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "domain/connectors/adapters/browser_automation/browser_policy.h"
#include "domain/connectors/adapters/browser_automation/playwright_mcp.h"
#include "domain/mcp/mcp_registry.h"
#include "platform/override.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

namespace bj = boost::json;
using service::ExecutorOutcome;

// Dereferences the parse result without looking at it, so `text` must be well-formed JSON; pass
// literals written in the test and not computed text.
bj::value route_json(std::string_view text) { return *json::parse(text); }

// Builds a route that passes the connector check and has a project scope. `hint` lands in the
// route's own detail and not in the action input, so a test can set the two sources of a provider
// choice against each other.
records::ResolvedConnectionRoute browser_route(std::string capability,
                                               std::optional<std::string> hint = std::nullopt) {
  records::ResolvedConnectionRoute route;
  route.route_id = "route-1";
  route.capability_id = std::move(capability);
  route.connector_id = "browser_automation";
  route.instance.id = "app:browser_automation";
  route.grant.id = "grant-1";
  route.scope_match = {"project", "p1", "explicit"};
  // Without a hint the detail keeps its default value, so the route itself names no provider.
  if (hint) route.detail_json = bj::object{{"providerId", *hint}};
  return route;
}

// Answers every provider with a failure naming it, so a test sees which one ran.
class RecordingProviders : public BrowserProviders {
 public:
  // The URL is part of the text, so a test sees both that the HTTP reader was chosen and which
  // page it was handed.
  ExecutorOutcome read_public_page(const records::ResolvedConnectionRoute&, const bj::value&,
                                   const std::string& url) const override {
    return std::unexpected(service::ExecutorFailure{"ran:http-reader:" + url});
  }
  // This provider returns a run record instead of an outcome, so it cannot name itself through a
  // failure. It succeeds, and the tables recognise it by "ok:completed". It ignores the binding
  // and the release flag, so what a test finds about them in the metadata was written by the
  // route.
  Result<AgentBrowserRun> run_agent_browser(const records::ResolvedConnectionRoute& route,
                                            const bj::value&, const bj::object&,
                                            bool) const override {
    AgentBrowserRun run;
    run.output.capability_id = route.capability_id;
    run.output.provider_id = "agent-browser";
    run.output.status = "completed";
    run.output.message = "agent ran";
    // Set to true so that the flag can be followed into the adapter result, where a default of
    // false would look the same as a flag that got lost.
    run.capture_persisted = true;
    return run;
  }
  ExecutorOutcome run_headless(const records::ResolvedConnectionRoute&,
                               const bj::value&) const override {
    return std::unexpected(service::ExecutorFailure{"ran:headless"});
  }
  ExecutorOutcome run_assistant_browser(const records::ResolvedConnectionRoute&,
                                        const bj::value&) const override {
    return std::unexpected(service::ExecutorFailure{"ran:assistant"});
  }
  ExecutorOutcome run_chrome_extension(const records::ResolvedConnectionRoute&,
                                       const bj::value&) const override {
    return std::unexpected(service::ExecutorFailure{"ran:extension"});
  }
  // The input steers the fake: the key's presence is enough and its value is not read, so
  // `"extensionReady":1` makes the extension available.
  bool extension_route_available(const std::string&, const bj::value& input) const override {
    return input.is_object() && input.get_object().contains("extensionReady");
  }
  // Presence of "extensionBlocked" makes the extension refuse the page. Without either key the
  // extension is neither available nor refusing, and the route moves on to its later choices.
  std::optional<std::string> extension_target_error(const std::string&,
                                                    const bj::value& input) const override {
    if (input.is_object() && input.get_object().contains("extensionBlocked")) {
      return "browser_site_blocked: the user blocked Nuvra on a.example; do not retry there.";
    }
    return std::nullopt;
  }
};

// Installs the recording providers for the length of one test, so a run through the route ends in
// a text that names the provider instead of opening a browser.
class BrowserRouteTest : public nuvra::testing::TestEnvironment {
 protected:
  // Folds both outcomes into one string: "ok:" plus the status on success, the plain error message
  // on failure. A table row can then expect either with the same comparison.
  std::string failure_of(const records::ResolvedConnectionRoute& route, std::string_view input) {
    ExecutorOutcome out = execute_browser_automation(route, route_json(input));
    if (out) return "ok:" + out->status;
    return out.error().message;
  }
  // The folder is created first because an output stream creates files but no folders. The stream
  // is a temporary, so it is closed at the end of the statement and the text is on disk before the
  // next call reads it.
  void write_registry(std::string_view text) {
    std::filesystem::create_directories(mcp::mcp_servers_json_path().parent_path());
    std::ofstream(mcp::mcp_servers_json_path()) << text;
  }
  RecordingProviders providers_;
  // Declared after `providers_` on purpose: members are destroyed in reverse order, so the
  // override ends before the object it points to goes away.
  platform::ScopedOverride<const BrowserProviders> installed_{providers_};
};

// Both inputs name the fake provider, which would answer with success, so getting the refusal
// shows that the checks come before any provider is picked. The connector differs from the
// accepted one by a hyphen in place of the underscore, which pins an exact comparison.
TEST_F(BrowserRouteTest, ChecksConnectorAndCapabilityFirst) {
  records::ResolvedConnectionRoute other = browser_route("browser.observe");
  other.connector_id = "browser-automation";
  EXPECT_EQ(failure_of(other, R"({"providerId":"fake-browser"})"),
            "Browser Automation route connector mismatch: browser-automation");
  EXPECT_EQ(failure_of(browser_route("web.read"), R"({"providerId":"fake-browser"})"),
            "Browser Automation Phase 1 不支持 capability web.read");
}

// Each row pins one step of precedence. A readable page goes to the HTTP reader even against a
// headless hint on the route, but a provider named in the input wins over the reader. A list under
// "runtime" beats a top-level "providerId": "agent-browser" runs although "nuvra-headless" is
// named too. For "browser.headless.repair" the extension named in the input is passed over and
// headless runs, while an "agent-browser" hint is followed and then needs a run id that is not
// blank.
TEST_F(BrowserRouteTest, ProviderChoiceOrder) {
  const std::string read_input = R"({"requestedToolId":"web.read","url":"https://a.example/page"})";
  struct Case {
    const char* capability;
    // Goes into the route's detail through `browser_route`; what the caller of the action asks for
    // is in `input`.
    std::optional<std::string> hint;
    std::string input;
    // A prefix of the text from `failure_of`, not the whole of it.
    std::string expected;
  } cases[] = {
      {"browser.observe", std::nullopt, read_input, "ran:http-reader:https://a.example/page"},
      {"browser.observe", "nuvra-headless", read_input, "ran:http-reader:https://a.example/page"},
      {"browser.observe", "nuvra-headless",
       R"({"providerId":"nuvra-headless","requestedToolId":"web.fetch","url":"https://a.example/"})",
       "ran:headless"},
      {"browser.click", std::nullopt,
       R"({"providerId":"nuvra-headless","runtime":{"providerIds":["agent-browser"]},"runId":"r1"})",
       "ok:completed"},
      {"browser.headless.repair", std::nullopt, R"({"providerId":"nuvra-chrome-extension"})",
       "ran:headless"},
      {"browser.headless.repair", "agent-browser", R"({"runId":"r1"})", "ok:completed"},
      {"browser.headless.repair", "agent-browser", R"({"runId":"  "})",
       "agent_browser_runId_required"},
      {"browser.click", std::nullopt, R"({"providerIds":[" nuvra-assistant-browser "]})",
       "ran:assistant"},
      {"browser.click", std::nullopt, R"({"browserProvider":"nuvra-chrome-extension"})",
       "ran:extension"},
      {"browser.click", std::nullopt, R"({"allowFakeProvider":true})", "ok:completed"},
      {"browser.click", std::nullopt,
       R"({"runtime":{"allowFakeProvider":false},"allowFakeProvider":true,"extensionReady":1})",
       "ran:extension"},
      {"browser.click", std::nullopt, R"({"extensionBlocked":1})",
       "browser_site_blocked: the user blocked Nuvra on a.example; do not retry there."},
      // A blank URL is no readable page.
      {"browser.observe", std::nullopt, R"({"requestedToolId":"web.read","url":"  "})",
       "browser_automation_provider_not_ready"},
  };
  for (const Case& c : cases) {
    const std::string got = failure_of(browser_route(c.capability, c.hint), c.input);
    // Compares just as many characters as the row expects, so the not-ready row can name the code
    // and leave out the long readiness text behind it. A shorter result is returned whole by
    // `substr` and fails the comparison without throwing.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.capability << " " << c.input;
  }
}

// Runs the agent browser branch twice, once asking to release the task and once with a near miss,
// and reads the metadata the route adds to the record.
TEST_F(BrowserRouteTest, AgentBrowserResultCarriesCaptureFlagAndMetadata) {
  // The line break inside the raw string falls between two members, where JSON allows white space,
  // so the input still parses.
  ExecutorOutcome out = execute_browser_automation(
      browser_route("browser.click"), route_json(R"({"providerId":"agent-browser","runId":"r1",
      "browserTaskLifecycle":"release"})"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->message, "agent ran");
  // The value comes from `capture_persisted` of the recording provider and has travelled through
  // the adapter result into the record's detail.
  EXPECT_TRUE(out->output_json.at("detailJson").at("capturePersisted").as_bool());
  const bj::object& meta = out->detail_json.as_object();
  EXPECT_EQ(meta.at("taskLifecycle").as_string(), "released");
  EXPECT_EQ(meta.at("profileMode").as_string(), "nuvra_task_owned");
  EXPECT_EQ(meta.at("connectionId").as_string(), "app:browser_automation");
  // The agent browser metadata has no "visible" key at all, unlike that of the fake provider, so
  // readers of the metadata must not expect it from each provider.
  EXPECT_FALSE(meta.contains("visible"));
  // "release " with a trailing blank is not taken as "release": the word is compared untrimmed, so
  // the task stays active instead of being ended by an inexact request.
  ExecutorOutcome active = execute_browser_automation(
      browser_route("browser.click"),
      route_json(
          R"({"providerId":"agent-browser","runId":"r1","browserTaskLifecycle":"release "})"));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->detail_json.at("taskLifecycle").as_string(), "active");
}

// The fake provider is not replaced by the recording class, so this runs the real one and checks
// both its placeholder output and the wrapper's metadata.
TEST_F(BrowserRouteTest, FakeProviderResult) {
  ExecutorOutcome out = execute_browser_automation(browser_route("browser.screenshot"),
                                                   route_json(R"({"providerId":"fake-browser"})"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, "completed");
  EXPECT_EQ(out->output_json.at("artifact").at("status").as_string(), "placeholder");
  const bj::object& meta = out->detail_json.as_object();
  EXPECT_EQ(meta.at("providerId").as_string(), "fake-browser");
  EXPECT_TRUE(meta.at("visible").as_bool());
  EXPECT_FALSE(meta.at("headless").as_bool());
  // Compared with the function that supplies the defaults and not with a copy of them, so a change
  // of the defaults does not break this test.
  EXPECT_EQ(meta.at("safetyDefaults"), bj::value(browser_safety_defaults_json()));
  // The fake provider's own refusal passes through.
  EXPECT_EQ(failure_of(browser_route("web.run_recipe"), R"({"providerId":"fake-browser"})"),
            "Browser Automation fake provider 不支持 capability web.run_recipe");
}

// An "allowFakeProvider" under "runtime" decides alone once it is present. Even the string "yes"
// there counts as a refusal and does not fall back to the top-level true. Naming "fake-browser" as
// the provider allows it although the flag says false.
TEST_F(BrowserRouteTest, FakeProviderAllowance) {
  struct Case {
    const char* input;
    bool allowed;
  } cases[] = {
      {R"({"runtime":{"allowFakeProvider":"yes"},"allowFakeProvider":true})", false},
      {R"({"runtime":{"allowFakeProvider":false},"allowFakeProvider":true})", false},
      {R"({"allowFakeProvider":true})", true},
      {R"({"allowFakeProvider":"true"})", false},
      {R"({"providerId":"fake-browser","allowFakeProvider":false})", true},
      {R"({"runtime":{"allowFakeProvider":true}})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fake_browser_provider_allowed(route_json(c.input)), c.allowed) << c.input;
  }
  EXPECT_FALSE(is_phase1_browser_capability("web.read"));
  // Being a phase 1 capability is not enough to be served: the fake provider test above shows this
  // same capability passing the route's check and then being refused by the provider.
  EXPECT_TRUE(is_phase1_browser_capability("web.run_recipe"));
}

// With no provider named and no extension keys in the input, the route runs out of choices and
// explains itself. The text is checked at its start, its middle and its end, because the readiness
// objects embedded in it depend on the environment.
TEST_F(BrowserRouteTest, NotReadyTextEmbedsBothReadinessTexts) {
  const std::string text = failure_of(browser_route("browser.click"), R"({})");
  // `rfind` with position 0 can match at the very start and nowhere else, so a result of 0 means
  // the text begins with this prefix.
  EXPECT_EQ(text.rfind("browser_automation_provider_not_ready: browser.click requires a ready real "
                       "browser provider. Nuvra Headless providerId=\"nuvra-headless\" is "
                       "available for stateless public pages. Nuvra Chrome Extension readiness={",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(", Playwright MCP readiness={"), std::string::npos);
  EXPECT_NE(text.find("\"readinessMode\":\"on-demand-diagnostics-before-live-invoke\""),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(". Pass providerId=\"fake-browser\" only for diagnostics/tests."));
}

// Playwright MCP is chosen through a single "providerId", and its readiness is checked before the
// call is planned: the input has no URL, yet the answer speaks of the server and not of the URL.
TEST_F(BrowserRouteTest, PlaywrightMcpNeedsSingleSelectorAndReadyServer) {
  // The list form does not select it: nothing else is there, so the route is not ready.
  EXPECT_EQ(failure_of(browser_route("browser.navigate"), R"({"providerIds":["playwright-mcp"]})")
                .rfind("browser_automation_provider_not_ready", 0),
            0u);
  // No registry has been written by this test so far, so the server is missing altogether and
  // "serverProjected" is false.
  const std::string missing =
      failure_of(browser_route("browser.navigate"), R"({"providerId":"playwright-mcp"})");
  EXPECT_EQ(missing.rfind("playwright_mcp_not_ready: Playwright MCP provider requires enabled "
                          "mcp:server:playwright-mcp with tools [\"browser_navigate\", "
                          "\"browser_snapshot\", \"browser_take_screenshot\"]; readiness={",
                          0),
            0u)
      << missing;
  EXPECT_NE(missing.find("\"serverProjected\":false"), std::string::npos);
  // A registry that cannot be parsed gives its own error. It must not be reported as a server that
  // is merely not ready, which would hide the broken file.
  write_registry("{ not json");
  EXPECT_EQ(failure_of(browser_route("browser.navigate"), R"({"providerId":"playwright-mcp"})")
                .rfind("解析 MCP 连接投影失败: ", 0),
            0u);
}

// A template that is not valid JSON until `registry_with` has filled in ENABLED and TOOLS. The
// server's id is "pw1" and its name has capitals and a trailing blank; the readiness test still
// expects it to be found, so the spelling of the name here is part of the test.
constexpr std::string_view kReadyRegistry = R"({"version":1,"servers":[
  {"id":"pw1","name":"Playwright-MCP ","transport":"stdio","command":"npx","args":[],
   "url":null,"workingDirectory":null,"enabled":ENABLED,"addedAt":"2026-01-01T00:00:00Z",
   "lastTestedAt":null,"lastTestResult":{"success":true,"serverName":null,"serverVersion":null,
   "protocolVersion":null,"instructions":null,"tools":[TOOLS],"errorCode":null,"error":null,
   "testedAt":"2026-01-01T00:00:00Z","latencyMs":null}}]})";

// Gives the registry text with one server, switched on or off, with either the three tools the
// provider requires or an empty list.
std::string registry_with(bool enabled, bool tools) {
  std::string text(kReadyRegistry);
  // The search is case-sensitive, so it finds the placeholder and not the lower-case "enabled" key
  // before it. The 7, like the 5 for TOOLS below, is the placeholder's length and must change with
  // it.
  text.replace(text.find("ENABLED"), 7, enabled ? "true" : "false");
  std::string list;
  if (tools) {
    for (const char* name : {"browser_navigate", "browser_snapshot", "browser_take_screenshot"}) {
      if (!list.empty()) list += ",";
      list += std::string(R"({"name":")") + name +
              R"(","description":"","readOnlyHint":null,"destructiveHint":null,)"
              R"("idempotentHint":null,"openWorldHint":null,"lastValidatedAt":null})";
    }
  }
  text.replace(text.find("TOOLS"), 5, list);
  return text;
}

// Walks through three registries: all in order, server disabled, and tools absent. Each write
// replaces the file, and readiness is loaded again after it.
TEST_F(BrowserRouteTest, PlaywrightMcpReadiness) {
  write_registry(registry_with(true, true));
  Result<bj::object> ready = load_playwright_mcp_readiness();
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_TRUE(ready->at("ready").as_bool()) << json::write(bj::value(*ready));
  write_registry(registry_with(false, true));
  ready = load_playwright_mcp_readiness();
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->at("serverEnabled").as_bool());
  // Being disabled does not hide the discovered tools: the two causes are reported apart, so the
  // reader of the readiness can tell which one to cure.
  EXPECT_TRUE(ready->at("missingTools").as_array().empty());
  write_registry(registry_with(true, false));
  ready = load_playwright_mcp_readiness();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->at("discoveredTools").as_array().empty());
  EXPECT_EQ(ready->at("missingTools").as_array().size(), 3u);
}

// Pins how arguments and timeouts are read. In the first row "target.elementRef" is the number 7;
// it hides the valid top-level "e1", so the arguments stay empty. A reference that is used is
// trimmed, " e1 " giving "e1". The timeouts -5 and 2.5 are not usable and give 30000, while 5000
// is kept.
TEST_F(BrowserRouteTest, PlaywrightMcpCallPlans) {
  struct Case {
    const char* capability;
    const char* input;
    std::string tool;
    std::string arguments;
    std::uint64_t timeout;
  } cases[] = {
      {"browser.observe", R"({"target":{"elementRef":7},"elementRef":"e1","timeoutMs":-5})",
       "browser_snapshot", "{}", 30000},
      {"browser.observe", R"({"elementRef":" e1 ","timeoutMs":2.5})", "browser_snapshot",
       R"({"element":"e1"})", 30000},
      {"browser.screenshot", R"({"fullPage":true,"timeoutMs":5000})", "browser_take_screenshot",
       R"({"fullPage":true})", 5000},
      {"browser.navigate", R"({"url":"https://a.example/"})", "browser_navigate",
       R"({"url":"https://a.example/"})", 30000},
  };
  for (const Case& c : cases) {
    Result<PlaywrightMcpCall> call = build_playwright_mcp_call(c.capability, route_json(c.input));
    ASSERT_TRUE(call) << c.input;
    EXPECT_EQ(call->tool_name, c.tool);
    EXPECT_EQ(call->tool_path, "playwright-mcp/tools/" + c.tool);
    // Compares the written JSON text, so an extra argument or a changed key order fails as well.
    EXPECT_EQ(json::write(bj::value(call->arguments)), c.arguments) << c.input;
    EXPECT_EQ(call->timeout_ms, c.timeout) << c.input;
  }
  // The server has to be ready here, because otherwise the readiness failure would come first and
  // hide the two planning errors checked below.
  write_registry(registry_with(true, true));
  EXPECT_EQ(failure_of(browser_route("browser.click"), R"({"providerId":"playwright-mcp"})"),
            "Playwright MCP Browser provider 不支持 capability browser.click");
  EXPECT_EQ(failure_of(browser_route("browser.navigate"), R"({"providerId":"playwright-mcp"})"),
            "browser.navigate 需要 url");
}

// Pins the whole message. The route and grant ids come from `browser_route`, and the 30000 is the
// default timeout, as the input gives none.
TEST_F(BrowserRouteTest, PlaywrightLiveInvokeText) {
  Result<PlaywrightMcpCall> call =
      build_playwright_mcp_call("browser.navigate", route_json(R"({"url":"https://a.example/"})"));
  ASSERT_TRUE(call);
  records::ResolvedConnectionRoute tool_route = browser_route("tool.invoke");
  EXPECT_EQ(playwright_mcp_live_invoke_unavailable(tool_route, *call),
            "playwright_mcp_live_invoke_unavailable: current main branch no longer exposes direct "
            "MCP tool invocation; route=route-1 grant=grant-1 server=playwright-mcp "
            "tool=browser_navigate timeoutMs=30000 arguments={\"url\":\"https://a.example/\"}");
}

// A foreign connector id gives no result, which differs from a failed test. For its own connector
// the test succeeds even while the Playwright MCP readiness in the same result is false.
TEST_F(BrowserRouteTest, ConnectionTestAlwaysSucceedsForItsConnector) {
  records::ConnectionInstance instance;
  instance.id = "app:browser_automation";
  instance.connector_id = "browser-automation";
  EXPECT_FALSE(test_browser_automation_connection(instance));
  instance.connector_id = "browser_automation";
  std::optional<records::ConnectionTestResult> result =
      test_browser_automation_connection(instance);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_TRUE(result->checked_at.ends_with("+00:00")) << result->checked_at;
  EXPECT_EQ(result->detail_json.at("providerId").as_string(), "fake-browser");
  EXPECT_FALSE(result->detail_json.at("playwrightMcpReadiness").at("ready").as_bool());
  // The number of listed capabilities is fixed here, so adding or removing one needs a change in
  // this line too.
  EXPECT_EQ(result->detail_json.at("capabilities").as_array().size(), 15u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation
