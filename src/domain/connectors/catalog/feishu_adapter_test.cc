// The Feishu catalog entry: availability and resources from the channel settings, the summary
// with its defaults, and the action scope tables.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/catalog/feishu_adapter.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Each test writes channel settings as JSON into a fixture, builds the catalog from it and checks
// the definition, the instance and the resource records that come back. The fixture assembles a
// new context on every catalog() call, so a field changed between two calls shows in the second
// result. The scope tests need no fixture, because those functions depend on the capability id
// alone.
struct FeishuFixture {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  std::optional<std::string> plugin;
  ConnectorCatalogContribution catalog() const {
    ProjectionContext c{config, mcp, registry};
    // The lambda reads the plugin field when it is called, not when it is created, so a test can
    // set or reset the version at any time before catalog().
    c.feishu_plugin_version = [this] { return plugin; };
    return build_feishu_adapter_catalog(c);
  }
};

TEST(FeishuCatalog, SettingsDecideAvailabilityResourcesAndSummary) {
  struct Case {
    const char* config;
    const char* status;
    const char* summary;
    std::uint32_t configured;
    std::uint32_t ready;
    std::size_t resources;
    const char* resource_status;
  };
  // The second row shows that a blank appId on a disabled channel does not count as configuration,
  // while the third shows that a real appId does. That third channel is configured but off: 7
  // configured resources, 0 enabled, and 7 records marked disabled.
  const Case cases[] = {
      {R"({})", "not-configured", "Feishu channel runtime is not configured", 0, 0, 0, ""},
      {R"({"channels":{"feishu":{"enabled":false,"appId":" "}}})", "not-configured",
       "Feishu channel runtime is not configured", 0, 0, 0, ""},
      {R"({"channels":{"feishu":{"enabled":false,"appId":"cli_1"}}})", "configured",
       "feishu domain, websocket mode, bot-only identity", 7, 0, 7, "disabled"},
      {R"({"channels":{"feishu":{"enabled":true,"domain":"lark"}}})", "configured",
       "lark domain, websocket mode, bot-only identity", 7, 7, 7, "configured"},
      {R"({"channels":{"feishu":{"enabled":true,"connectionMode":"webhook","identity":"user"}}})",
       "configured", "feishu domain, webhook mode, user identity", 7, 7, 7, "configured"},
  };
  for (const Case& c : cases) {
    FeishuFixture f;
    f.config = bj::parse(c.config);
    const auto out = f.catalog();
    ASSERT_EQ(out.definitions.size(), 1u);
    const ConnectorDefinition& d = out.definitions[0];
    EXPECT_EQ(d.status, c.status) << c.config;
    EXPECT_EQ(d.stats.configured_resources, c.configured) << c.config;
    EXPECT_EQ(d.stats.enabled_resources, c.ready) << c.config;
    EXPECT_EQ(d.stats.capability_count, 14u);
    EXPECT_EQ(d.capabilities.size(), 14u);
    // The definition lists its seven resource rows even when nothing is configured; the
    // contribution's own resources are what drop to 0.
    ASSERT_EQ(d.resources.size(), 7u);
    ASSERT_EQ(out.instances.size(), 1u);
    const ConnectionInstance& i = out.instances[0];
    EXPECT_EQ(i.id, "channel:feishu");
    EXPECT_EQ(i.status, c.status);
    EXPECT_EQ(i.config_summary, c.summary) << c.config;
    EXPECT_EQ(i.capability_ids.size(), 14u);
    EXPECT_EQ(i.metadata_json.at("domains").as_array().size(), 7u);
    EXPECT_EQ(i.metadata_json.at("oauth").at("instanceId"), "channel:feishu");
    ASSERT_EQ(out.resources.size(), c.resources) << c.config;
    // For the unconfigured rows this loop has nothing to visit, so their empty resource_status is
    // not compared.
    for (const auto& r : out.resources) EXPECT_EQ(r.status, c.resource_status);
  }
}

TEST(FeishuCatalog, ResourcesAndMetadataValues) {
  FeishuFixture f;
  // requireMention is text on purpose: a value that is not a boolean must come out as null, just
  // like threadSession, which is absent.
  f.config = bj::parse(R"({"channels":{"feishu":{"enabled":true,"streaming":true,
                                                   "requireMention":"yes"}}})");
  f.plugin = "2.1.0";
  const auto out = f.catalog();
  const bj::value& meta = out.instances.at(0).metadata_json;
  EXPECT_EQ(meta.at("bundledPluginVersion"), "2.1.0");
  EXPECT_EQ(meta.at("streaming"), true);
  EXPECT_TRUE(meta.at("requireMention").is_null());
  EXPECT_TRUE(meta.at("threadSession").is_null());
  ASSERT_EQ(out.resources.size(), 7u);
  // Picking index 5, and 4 below, relies on the fixed order of the domain table, so reordering
  // that table breaks these checks.
  const ResourceHandle& calendar = out.resources[5];
  EXPECT_EQ(calendar.id, "channel:feishu:calendar:default");
  EXPECT_EQ(calendar.source_ref, "feishu/calendar/default");
  EXPECT_EQ(calendar.kind, "calendar");
  EXPECT_EQ(calendar.metadata_json.at("identityRequired"), "user-default");
  EXPECT_EQ(calendar.capability_ids,
            (std::vector<std::string>{"calendar.event.read", "calendar.event.write"}));
  EXPECT_EQ(out.resources[4].metadata_json.at("toolNames").as_array().size(), 8u);
  f.plugin.reset();
  EXPECT_TRUE(f.catalog().instances.at(0).metadata_json.at("bundledPluginVersion").is_null());
}

TEST(FeishuScopes, TablesByCapability) {
  EXPECT_EQ(feishu_action_oauth_scopes("message.search"),
            (std::vector<std::string>{"offline_access", "im:message"}));
  EXPECT_EQ(feishu_action_oauth_scopes("table.write"),
            (std::vector<std::string>{"offline_access", "bitable:app"}));
  // An id outside the action table still gets offline_access and nothing more.
  EXPECT_EQ(feishu_action_oauth_scopes("unknown.thing"),
            (std::vector<std::string>{"offline_access"}));
  // message.send counts as a write although it lacks the .write ending, so organization is left
  // out; message.receive is a read and keeps it.
  EXPECT_EQ(feishu_action_grant_scopes("message.send"),
            (std::vector<std::string>{"role", "project"}));
  EXPECT_EQ(feishu_action_grant_scopes("task.write"),
            (std::vector<std::string>{"role", "project"}));
  EXPECT_EQ(feishu_action_grant_scopes("message.receive"),
            (std::vector<std::string>{"role", "project", "organization"}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
