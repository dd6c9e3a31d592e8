// The browser automation catalog: actions, instance metadata, claimed sessions, and the
// agent browser's binding.
#include "domain/connectors/adapters/browser_automation/browser_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/connectors/adapters/browser_automation/agent_browser.h"
#include "domain/connectors/catalog/connection_projection.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

namespace bj = boost::json;

// Checks the browser automation rows at three levels. Two tests pass handwritten readiness JSON
// straight to browser_automation_catalog, which lets them choose the sessions without touching
// extension state. Others go through the adapter, and one of these keeps a projection across state
// changes and compares each listing with a fresh build. The last test covers the task binding of
// the agent browser. json_of dereferences the parse result unchecked, so the texts given to it
// must be valid JSON.
bj::value json_of(std::string_view text) { return *json::parse(text); }

class BrowserCatalogTest : public nuvra::testing::TestEnvironment {};

TEST_F(BrowserCatalogTest, NotReadyExtensionGivesNoSessions) {
  // The session is claimed and has both an id and a url, so "ready":false is the only reason for
  // it to be dropped.
  catalog::ConnectorCatalogContribution c = browser_automation_catalog(
      json_of(R"({"ready":false,"activeBrowserSessions":[{"status":"claimed",
      "browserSessionId":"s1","url":"https://a.example/"}]})"));
  // These stop the test on a wrong size, because the lines below index element 0.
  ASSERT_EQ(c.definitions.size(), 1u);
  ASSERT_EQ(c.instances.size(), 1u);
  EXPECT_TRUE(c.resources.empty());
  const catalog::ConnectorDefinition& d = c.definitions[0];
  EXPECT_EQ(d.capabilities.size(), 18u);
  // Index 15 is the sixteenth row of the action table, the one action that is not a route
  // candidate.
  EXPECT_FALSE(d.capabilities[15].route_candidate);
  EXPECT_EQ(d.capabilities[15].capability_id, "browser.capture.library");
  EXPECT_EQ(d.stats.capability_count, 18u);
  const records::ConnectionInstance& i = c.instances[0];
  EXPECT_EQ(i.id, "app:browser_automation");
  EXPECT_EQ(i.capability_ids.size(), 18u);
  const bj::object& meta = i.metadata_json.as_object();
  EXPECT_TRUE(meta.at("projectionManaged").as_bool());
  EXPECT_EQ(meta.at("adapterId").as_string(), "browser_automation");
  const bj::array& providers = meta.at("optionalProviders").as_array();
  ASSERT_EQ(providers.size(), 5u);
  EXPECT_EQ(providers[0].at("id").as_string(), "nuvra-headless");
  EXPECT_EQ(providers[1].at("id").as_string(), "playwright-mcp");
  EXPECT_EQ(providers[2].at("id").as_string(), "nuvra-chrome-extension");
  EXPECT_EQ(providers[3].at("providerId").as_string(), "nuvra-assistant-browser");
  // Readiness JSON has no influence on this flag. It comes from the assistant browser's stored
  // record, which this test does not write.
  EXPECT_FALSE(providers[3].at("ready").as_bool());
  EXPECT_EQ(providers[4].at("id").as_string(), "agent-browser");
  // Metadata keys are written in ascending order.
  const std::string text = to_json_text(i);
  EXPECT_LT(text.find("\"adapterId\""), text.find("\"artifactPolicy\""));
  EXPECT_LT(text.find("\"safetyDefaults\""), text.find("\"visible\""));
}

TEST_F(BrowserCatalogTest, ClaimedSessionsBecomeResources) {
  // Each session exercises one rule: trimming and a label, a title without a label, an empty label
  // that hides the title, a status that does not count, and a blank id.
  catalog::ConnectorCatalogContribution c = browser_automation_catalog(json_of(R"({"ready":true,
      "activeBrowserSessions":[
        {"status":"claimed","browserSessionId":" s1 ","url":" https://a.example/ ","label":"Mine",
         "browserTabId":4},
        {"status":"resumed","browserSessionId":"s2","url":"https://b.example/","title":"Title"},
        {"status":"claimed","browserSessionId":"s3","url":"https://c.example/","label":"",
         "title":"Ignored"},
        {"status":"idle","browserSessionId":"s4","url":"https://d.example/"},
        {"status":"claimed","browserSessionId":"  ","url":"https://e.example/"}]})"));
  ASSERT_EQ(c.resources.size(), 3u);
  EXPECT_EQ(c.resources[0].id, "browser-session:s1");
  EXPECT_EQ(c.resources[0].display_name, "Mine");
  // The number passes through unchanged, whereas the second session, which has no tab id, gets an
  // explicit null.
  EXPECT_EQ(c.resources[0].metadata_json.at("browserTabId").to_number<int>(), 4);
  EXPECT_EQ(c.resources[1].display_name, "Title");
  EXPECT_TRUE(c.resources[1].metadata_json.at("browserTabId").is_null());
  EXPECT_EQ(c.resources[2].display_name, "https://c.example/");
  // The instance and the definition's resource kind must both repeat the number of resources, 3,
  // and not the 5 sessions given.
  EXPECT_EQ(c.instances[0].resource_count, 3u);
  EXPECT_EQ(c.definitions[0].resources.at(0).count, 3u);
}

TEST_F(BrowserCatalogTest, AdapterTestsOnlyItsConnector) {
  auto adapter = make_browser_automation_adapter();
  EXPECT_EQ(adapter->id(), "browser_automation");
  records::ConnectionInstance other;
  // The hyphenated form is the prefix of the action ids, not the connector id, so it must be
  // treated as foreign.
  other.connector_id = "browser-automation";
  auth::ConnectionAuthRegistry registry;
  const bj::value empty = bj::object{};
  catalog::ProjectionContext context{empty, empty, registry};
  // Tests that the optional is empty, which differs from a result whose success is false.
  EXPECT_FALSE(adapter->check_configuration(context, other));
  other.connector_id = "browser_automation";
  // Only connector_id has been set on this instance; its other fields do not decide whether the
  // test succeeds.
  EXPECT_TRUE(adapter->check_configuration(context, other)->success);
}

// What the kept rows show of the live state, against a fresh build.
void expect_rows_of_a_fresh_build(const catalog::SharedConnectionProjection& kept) {
  auto adapter = make_browser_automation_adapter();
  auth::ConnectionAuthRegistry registry;
  const bj::value empty = bj::object{};
  const catalog::ConnectorCatalogContribution fresh =
      adapter->catalog(catalog::ProjectionContext{empty, empty, registry});
  // A failed ASSERT leaves only this helper and the calling test goes on, so the caller has to
  // check the sizes it relies on itself.
  ASSERT_EQ(kept.definitions.size(), 1u);
  ASSERT_EQ(kept.instances.size(), 1u);
  EXPECT_EQ(to_json_text(*kept.definitions[0]), to_json_text(fresh.definitions[0]));
  ASSERT_EQ(kept.resources.size(), fresh.resources.size());
  for (std::size_t i = 0; i < fresh.resources.size(); ++i) {
    EXPECT_EQ(to_json_text(*kept.resources[i]), to_json_text(fresh.resources[i]));
  }
  const bj::object& meta = kept.instances[0]->metadata_json.as_object();
  const bj::object& want = fresh.instances[0].metadata_json.as_object();
  // Of the instance metadata, these two members depend on live state; the others are fixed
  // documents and constants. Serializing them compares the order of their members as well.
  for (std::string_view key : {"nuvraChromeExtensionReadiness", "optionalProviders"}) {
    EXPECT_EQ(bj::serialize(meta.at(key)), bj::serialize(want.at(key))) << key;
  }
}

// Kept rows follow the extension's state and the assistant browser's record, which other
// processes write: each change shows in the next listing, and no change keeps the rows.
TEST_F(BrowserCatalogTest, KeptRowsFollowTheBrowserState) {
  std::vector<std::unique_ptr<catalog::ConnectorAdapter>> adapters;
  adapters.push_back(make_browser_automation_adapter());
  auth::ConnectionAuthRegistry registry;
  const bj::value empty = bj::object{};
  const catalog::ProjectionContext context{empty, empty, registry};
  // Each call asks for a new listing from the same adapters, so what was kept from the previous
  // call can be reused if the cache key is equal.
  const auto list = [&] { return catalog::build_shared_connection_projection(adapters, context); };

  const catalog::SharedConnectionProjection first = list();
  expect_rows_of_a_fresh_build(first);
  EXPECT_TRUE(first.resources.empty());
  // Nothing was written between the two calls. A key containing the current time itself, instead
  // of what follows from it, would differ here.
  EXPECT_EQ(list().pieces[0], first.pieces[0]);

  const auto saved = browser_extension::with_extension_state_lock(
      [](browser_extension::ExtensionBridgeState& state) -> Status {
        state.extension_installed = true;
        state.paired = true;
        // The readiness judges freshness by the clock, so a fixed old timestamp would leave the
        // extension not ready and the session unlisted.
        state.last_heartbeat_at = now_rfc3339();
        state.browser_sessions =
            from_json_value<std::vector<browser_extension::BrowserWorkSession>>(
                json_of(R"([{"status":"claimed","browserSessionId":"s1",
            "url":"https://a.example/","browserTabId":4,"createdAt":"t0","updatedAt":"t0"}])"))
                .value();
        return ok();
      });
  ASSERT_TRUE(saved) << saved.error().text();
  const catalog::SharedConnectionProjection paired = list();
  expect_rows_of_a_fresh_build(paired);
  ASSERT_EQ(paired.resources.size(), 1u);
  EXPECT_EQ(paired.resources[0]->id, "browser-session:s1");

  browser_extension::AgentBrowserState agent;
  // Both times are current so that the instance counts as ready; the digest "d1" is what the last
  // check looks for.
  agent.instance = browser_extension::AgentBrowserInstance{
      .session_digest = "d1", .paired_at = now_rfc3339(), .last_heartbeat_at = now_rfc3339()};
  const std::filesystem::path path = browser_extension::agent_instance_path();
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the next listing reads it.
  std::ofstream(path) << browser_extension::serialize_agent_browser_state(agent);
  const catalog::SharedConnectionProjection assistant = list();
  expect_rows_of_a_fresh_build(assistant);
  // Refers into the named projection above, which must outlive it; binding to an element of a
  // temporary listing would dangle.
  const bj::value& provider =
      assistant.instances[0]->metadata_json.at("optionalProviders").as_array()[3];
  EXPECT_TRUE(provider.at("ready").as_bool());
  EXPECT_EQ(provider.at("instance").at("sessionDigest").as_string(), "d1");
}

TEST_F(BrowserCatalogTest, AgentBrowserBinding) {
  records::ResolvedConnectionRoute route;
  route.instance.id = "app:browser_automation";
  route.scope_match = {"project", "p1", "explicit"};
  Result<bj::object> plain = agent_browser_task_binding(route, json_of(R"({"runId":" r1 "})"));
  ASSERT_TRUE(plain);
  // The run id keeps its spaces, and without a session id the binding derives one as "run:" plus
  // the run id, here "run: r1 ". The scope kind and id come from the route's scope_match.
  EXPECT_EQ(json::write(bj::value(*plain)),
            R"({"connectionId":"app:browser_automation","runId":" r1 ","scopeId":"p1",)"
            R"("scopeKind":"project","sessionId":"run: r1 "})");
  // A session id given in the input is used as it is, in place of the derived one.
  EXPECT_EQ(agent_browser_task_binding(route, json_of(R"({"runId":"r","sessionId":"s"})"))
                ->at("sessionId")
                .as_string(),
            "s");
  // A blank id, a number and a text of 513 characters all end in the same error. The first two are
  // wrapped in std::string because the list needs a single element type and the third is a
  // concatenation.
  for (const std::string& input : {std::string(R"({"runId":"   "})"), std::string(R"({"runId":5})"),
                                   R"({"runId":")" + std::string(513, 'r') + R"("})"}) {
    EXPECT_EQ(agent_browser_task_binding(route, json_of(input)).error().text(),
              "agent_browser_runId_required");
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation
