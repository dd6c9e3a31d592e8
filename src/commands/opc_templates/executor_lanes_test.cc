/*
 * Checks the lane choice, the projection JSON and the readiness call that joins them. The first
 * two tests build nodes from JSON text and hand every input in; the last goes through
 * work_pack_runtime_readiness, which gathers its own executor sources and browser readiness, and
 * so runs in a fixture. Lane entries are compared as whole JSON texts, which pins field names and
 * field order along with the values.
 */
#include "commands/opc_templates/executor_lanes.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;

wf::WorkflowNode lane_node_of(std::string_view text) {
  auto node = from_json_text<wf::WorkflowNode>(text);
  // The message is evaluated only on failure, so error() is not asked of a parsed node. A failed
  // parse is reported and yields an empty node, letting the remaining cases run.
  EXPECT_TRUE(node) << node.error().text();
  return node ? *node : wf::WorkflowNode{};
}

TEST(BrowserLaneTest, TheLaneFollowsWhatTheStepDoesToPages) {
  struct Case {
    const char* name;
    const char* node;
    const char* entry;  // empty: no entry
  };
  const Case cases[] = {
      {"observe only", R"({"id":"a","type":"t","name":"Look","capabilityId":"browser.observe"})",
       R"({"nodeId":"a","nodeName":"Look","businessCapabilityId":"browser.observe","routeCapabilityIds":["browser.observe"],"recommendedLane":"headless","availableLanes":["headless","chrome"],"requiresApproval":false,"laneReason":"Read-only browser observation can use the stateless headless lane."})"},
      {"observe then click",
       R"({"id":"b","type":"t","name":"Act","capabilityId":"browser.observe","metadata":{"projectedRouteCandidates":[{"routeId":"browser.click"}]}})",
       R"({"nodeId":"b","nodeName":"Act","businessCapabilityId":"browser.observe","routeCapabilityIds":["browser.observe","browser.click"],"recommendedLane":"chrome","availableLanes":["headless","chrome"],"requiresApproval":true,"laneReason":"Interactive browser actions should use the user's real Chrome session."})"},
      {"projected without routes",
       R"({"id":"c","type":"t","name":"P","capabilityId":"browser.projected_action"})",
       R"({"nodeId":"c","nodeName":"P","businessCapabilityId":"browser.projected_action","routeCapabilityIds":[],"recommendedLane":"headless","availableLanes":["headless","chrome"],"requiresApproval":false,"laneReason":"Read-only browser observation can use the stateless headless lane."})"},
      {"recipe", R"({"id":"d","type":"t","name":"R","metadata":{"browserActionRecipe":{"steps":[]}}})",
       R"({"nodeId":"d","nodeName":"R","businessCapabilityId":null,"routeCapabilityIds":["web.run_recipe"],"recommendedLane":"chrome","availableLanes":["headless","chrome"],"requiresApproval":true,"laneReason":"Interactive browser actions should use the user's real Chrome session."})"},
      {"policy asks approval",
       R"({"id":"e","type":"t","name":"Shot","capabilityId":"browser.screenshot","policy":{"requiresApproval":true}})",
       R"({"nodeId":"e","nodeName":"Shot","businessCapabilityId":"browser.screenshot","routeCapabilityIds":["browser.screenshot"],"recommendedLane":"headless","availableLanes":["headless","chrome"],"requiresApproval":true,"laneReason":"Read-only browser observation can use the stateless headless lane."})"},
      {"no browser step", R"({"id":"f","type":"t","name":"Write","capabilityId":"file.write"})", ""},
  };
  std::vector<wf::WorkflowNode> nodes;
  // Filled in case order without the row that has no entry, so six nodes must give five entries in
  // the same order.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    nodes.push_back(lane_node_of(c.node));
    auto entry = choose_browser_lane(nodes.back());
    // A missing entry is written as an empty text to match the empty expectation of the last row.
    EXPECT_EQ(entry ? to_json_text(*entry) : std::string(), c.entry) << c.name;
    if (*c.entry != '\0') expected.emplace_back(c.entry);
  }
  std::vector<std::string> listed;
  for (const auto& entry : browser_lane_entries(nodes)) listed.push_back(to_json_text(entry));
  EXPECT_EQ(listed, expected);
}

TEST(ReadinessProjectionTest, BrowserLanesOnlyWithBrowserSteps) {
  const bj::value sources = bj::array{bj::object{{"sourceId", "s"}}};
  // The extension says ready, yet with no lanes that input is dropped and only the sources remain.
  EXPECT_EQ(build_readiness_projection({}, sources, bj::object{{"ready", true}}, bj::object{}),
            (bj::value{{"executorSources", sources}}));

  auto entry = choose_browser_lane(
      lane_node_of(R"({"id":"a","type":"t","name":"Look","capabilityId":"browser.observe"})"));
  ASSERT_TRUE(entry);
  // A ready that is a text, not a boolean, must read as false; the status member plays no part in
  // the lane's own status.
  const bj::value not_ready = bj::object{{"ready", "yes"}, {"status", "not-ready"}};
  // The descriptor has no supportedCapabilities, which must give an empty array and not a null.
  const bj::value projection =
      build_readiness_projection({*entry}, sources, not_ready, bj::object{{"id", "h"}});
  const bj::value& browser = projection.at("browser");
  EXPECT_EQ(browser.at("schemaVersion"), 1);
  EXPECT_EQ(browser.at("productCapability"), "browser.action");
  EXPECT_EQ(browser.at("laneModel"), "executor_lane_projection");
  EXPECT_EQ(browser.at("businessCapabilityPolicy"), "lanes_are_not_workpack_capabilities");
  EXPECT_EQ(browser.at("nodes"), bj::array{to_json_value(*entry)});
  const bj::value& chrome = browser.at("lanes").at("chrome");
  EXPECT_EQ(chrome.at("status"), "needs_connection");
  EXPECT_EQ(chrome.at("ready"), false);
  // The input is kept beside the derived flag, its text "yes" included.
  EXPECT_EQ(chrome.at("readiness"), not_ready);
  EXPECT_EQ(chrome.at("supportedCapabilities").as_array().size(), 7u);
  EXPECT_FALSE(chrome.as_object().contains("inspectCapabilityId"));
  const bj::value& headless = browser.at("lanes").at("headless");
  EXPECT_EQ(headless.at("ready"), nullptr);
  EXPECT_EQ(headless.at("status"), "inspect_required");
  EXPECT_EQ(headless.at("supportedCapabilities"), bj::array{});
  EXPECT_EQ(headless.at("providerId"), "nuvra-headless");

  // The same entry with a boolean true and a listed capability: both lanes now follow their
  // inputs.
  const bj::value ready = build_readiness_projection(
      {*entry}, sources, bj::object{{"ready", true}},
      bj::object{{"supportedCapabilities", bj::array{"browser.observe"}}});
  EXPECT_EQ(ready.at("browser").at("lanes").at("chrome").at("status"), "ready");
  EXPECT_EQ(ready.at("browser").at("lanes").at("chrome").at("ready"), true);
  EXPECT_EQ(ready.at("browser").at("lanes").at("headless").at("supportedCapabilities"),
            bj::array{"browser.observe"});
  // Written with its keys in byte order at every depth.
  const std::string text = to_json_text(ready);
  EXPECT_LT(text.find("\"browser\""), text.find("\"executorSources\""));
}

class RuntimeReadinessTest : public testing::TestEnvironment {};

TEST_F(RuntimeReadinessTest, TheProjectionComesWithADraftOnly) {
  domain::company::WorkPackInstance instance;
  instance.id = "wpi-1";
  instance.work_pack_id = "pack.x";
  instance.work_pack = bj::object{{"id", "pack.x"}};
  instance.runtime_snapshot = bj::object{};
  // Without a draft there are no nodes to place, and even the executor sources are left out of the
  // report.
  EXPECT_FALSE(work_pack_runtime_readiness(instance, std::nullopt, std::nullopt)
                   .readiness_projection.has_value());
  auto draft = from_json_text<wf::WorkflowDefinitionDraft>(
      R"({"name":"W","nodes":[{"id":"a","type":"t","name":"Look","capabilityId":"browser.observe"}],"edges":[]})");
  ASSERT_TRUE(draft) << draft.error().text();
  // The single observe step makes the lane list non-empty, so extension readiness and the headless
  // descriptor are really fetched here. The assertions keep to parts that do not depend on whether
  // an extension is connected.
  const WorkPackReadinessReport report = work_pack_runtime_readiness(instance, *draft, std::nullopt);
  ASSERT_TRUE(report.readiness_projection);
  EXPECT_TRUE(report.readiness_projection->at("executorSources").is_array());
  EXPECT_EQ(report.readiness_projection->at("browser").at("nodes").as_array().size(), 1u);
  EXPECT_EQ(report.readiness_projection->at("browser").at("lanes").at("headless").at("providerId"),
            "nuvra-headless");
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
