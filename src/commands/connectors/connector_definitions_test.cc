// The connector definition commands through the real command table.
#include <algorithm>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/connection_test_support.h"
#include "testing/commands/command_harness.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;

class ConnectorDefinitionCommandTest : public ConnectionsTest {
 protected:
  bj::value ok(const std::string& command, const std::string& args = "{}") {
    auto out = h_.call(command, args);
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.ok ? *json::parse(out.json) : bj::value(nullptr);
  }
  nuvra::testing::CommandHarness h_;
};

TEST_F(ConnectorDefinitionCommandTest, ListFiltersAndGetById) {
  const bj::value all = ok("connector_list_definitions");
  ASSERT_TRUE(all.is_array());
  ASSERT_FALSE(all.as_array().empty());
  EXPECT_EQ(ok("connector_list_definitions", R"({"query":null})"), all);
  EXPECT_EQ(ok("connector_list_definitions", R"({"query":{}})"), all);
  const bj::value& first = all.at(0);
  const std::string id(first.at("id").as_string());
  EXPECT_EQ(ok("connector_get_definition", R"({"connectorId":")" + id + R"("})"), first);
  EXPECT_EQ(ok("connector_get_definition", R"({"connectorId":"no-such-connector"})"), nullptr);
  EXPECT_EQ(h_.call("connector_get_definition", R"({"connectorId":null})").error(),
            "invalid args `connectorId` for command `connector_get_definition`: invalid type: "
            "null, expected a string");
  EXPECT_EQ(h_.call("connector_get_definition", "{}").error(),
            "command connector_get_definition missing required key connectorId");

  // A category filter keeps exactly the definitions of that category, in catalog order.
  const std::string category(first.at("category").as_string());
  const bj::value filtered =
      ok("connector_list_definitions", R"({"query":{"category":")" + category + R"("}})");
  std::size_t expected = 0;
  for (const bj::value& d : all.as_array()) {
    if (d.at("category") == category.c_str()) ++expected;
  }
  EXPECT_EQ(filtered.as_array().size(), expected);
  // Every word of a search must match.
  const bj::value none =
      ok("connector_list_definitions", R"({"query":{"search":")" + id + R"( zzqxnotaword"}})");
  EXPECT_TRUE(none.as_array().empty());
  const bj::value one = ok("connector_list_definitions", R"({"query":{"search":")" + id + R"("}})");
  ASSERT_FALSE(one.as_array().empty());

  // Both read in read-only mode.
  ASSERT_TRUE(h_.call("operations_set_system_mode", R"({"input":{"readOnly":true}})").ok);
  EXPECT_TRUE(h_.call("connector_list_definitions").ok);
  EXPECT_TRUE(h_.call("connector_get_definition", R"({"connectorId":"x"})").ok);
}

TEST_F(ConnectorDefinitionCommandTest, PluginContributionsOfTheBuiltInConnectors) {
  const bj::value definitions = ok("connector_list_definitions");
  const bj::value all = ok("connector_list_plugin_contributions");
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.as_array().size(), definitions.as_array().size());
  // Registered contributions come in contribution id order.
  EXPECT_TRUE(std::is_sorted(
      all.as_array().begin(), all.as_array().end(), [](const bj::value& a, const bj::value& b) {
        return a.at("contributionId").as_string() < b.at("contributionId").as_string();
      }));
  const std::string first_id = "connector." + std::string(definitions.at(0).at("id").as_string());
  const auto found =
      std::find_if(all.as_array().begin(), all.as_array().end(),
                   [&](const bj::value& c) { return c.at("contributionId") == first_id.c_str(); });
  ASSERT_NE(found, all.as_array().end());
  const bj::value& first = *found;
  EXPECT_EQ(first.at("pluginId"), "nuvra.builtin.connectors");
  EXPECT_EQ(ok("connector_list_plugin_contributions", R"({"query":null})"), all);
  EXPECT_TRUE(ok("connector_list_plugin_contributions", R"({"query":{"pluginId":"someone.else"}})")
                  .as_array()
                  .empty());
  // A capability filter keeps the contributions that provide it, in their order.
  ASSERT_FALSE(first.at("providedCapabilities").as_array().empty());
  const std::string capability(first.at("providedCapabilities").at(0).as_string());
  const bj::value providing = ok("connector_list_plugin_contributions",
                                 R"({"query":{"capabilityId":")" + capability + R"("}})");
  ASSERT_FALSE(providing.as_array().empty());
  EXPECT_NE(std::find(providing.as_array().begin(), providing.as_array().end(), first),
            providing.as_array().end());
  for (const bj::value& c : providing.as_array()) {
    const auto& provided = c.at("providedCapabilities").as_array();
    EXPECT_NE(std::find(provided.begin(), provided.end(), bj::value(capability)), provided.end());
  }
}

}  // namespace
}  // namespace nuvra::commands::connectors
