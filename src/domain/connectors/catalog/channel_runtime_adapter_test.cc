// The channel runtime's connectors: which settings entry decides, when a channel counts as
// configured and enabled, and the shape of what each row projects.
#include "domain/connectors/catalog/channel_runtime_adapter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Checks the channel projection from configuration text to finished records. Each test parses a
// small JSON document through one helper, which supplies an empty MCP object and an empty auth
// registry so that only the configuration varies, then finds records by id and compares their
// fields. The first test fixes what the rows look like with nothing configured; the second varies
// the settings entry and follows its effect through the definition, instance and resource.
ConnectorCatalogContribution project_config(std::string_view config_text) {
  const bj::value config = bj::parse(config_text);
  const bj::value mcp = bj::object();
  const auth::ConnectionAuthRegistry registry;
  return channel_catalog_projection(ProjectionContext{config, mcp, registry});
}

// Returns a reference into `c`, so the contribution must stay alive while it is used. A missing id
// throws, which fails the test there instead of leaving nothing valid to return.
const ConnectorDefinition& definition_of(const ConnectorCatalogContribution& c,
                                         std::string_view id) {
  for (const ConnectorDefinition& d : c.definitions) {
    if (d.id == id) return d;
  }
  throw std::runtime_error("no definition " + std::string(id));
}

const ConnectionInstance& instance_of(const ConnectorCatalogContribution& c, std::string_view id) {
  for (const ConnectionInstance& i : c.instances) {
    if (i.id == id) return i;
  }
  throw std::runtime_error("no instance " + std::string(id));
}

// Returns null rather than throwing, because having no resource is the expected outcome for an
// unconfigured channel.
const records::ResourceHandle* resource_of(const ConnectorCatalogContribution& c,
                                           std::string_view instance_id) {
  for (const records::ResourceHandle& r : c.resources) {
    if (r.instance_id == instance_id) return &r;
  }
  return nullptr;
}

// An empty configuration still yields a definition and an instance for each row; only the
// resources depend on settings.
TEST(ChannelRuntimeCatalog, SixRowsInOrderWithTheirActions) {
  const ConnectorCatalogContribution c = project_config("{}");
  std::vector<std::string> ids;
  std::vector<std::string> instances;
  for (const auto& d : c.definitions) ids.push_back(d.id);
  for (const auto& i : c.instances) instances.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"discord", "whatsapp", "wechat", "qqbot",
                                           "imessage_local", "apple_messages_business"}));
  EXPECT_EQ(instances, (std::vector<std::string>{
                           "channel:discord", "channel:whatsapp", "channel:wechat", "channel:qqbot",
                           "channel:imessage_local", "channel:apple_messages_business"}));
  EXPECT_TRUE(c.resources.empty());

  // The expected capabilities are action values in projection order, receive before send, and
  // their number also gives the expected action count.
  struct Row {
    const char* id;
    std::vector<std::string> capabilities;
    const char* auth;
  };
  const Row rows[] = {
      {"discord", {"message.receive"}, "bot-token"},
      {"whatsapp", {"message.receive"}, "webhook"},
      {"wechat", {"message.receive", "message.send"}, "local-runtime"},
      {"qqbot", {"message.receive", "message.send"}, "bot-token"},
      {"imessage_local", {"message.receive", "message.send"}, "macos-local-bridge"},
      {"apple_messages_business", {"message.receive"}, "webhook"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const ConnectorDefinition& d = definition_of(c, row.id);
    EXPECT_EQ(d.status, "not-configured");
    EXPECT_EQ(d.auth_type, row.auth);
    EXPECT_EQ(d.category, "communication");
    EXPECT_EQ(d.source_kind, "channel");
    EXPECT_EQ(d.tags, (std::vector<std::string>{"channel", row.id}));
    EXPECT_TRUE(d.notes.empty());
    // Must stop the test on a mismatch, since the next lines index into the list.
    ASSERT_EQ(d.capabilities.size(), row.capabilities.size());
    EXPECT_EQ(d.capabilities[0].id, std::string("channel.") + row.id + ".message-receive");
    // Receiving is not a route candidate; sending, checked below for the rows that have it, is.
    EXPECT_FALSE(d.capabilities[0].route_candidate);
    if (d.capabilities.size() == 2) {
      EXPECT_EQ(d.capabilities[1].id, std::string("channel.") + row.id + ".message-send");
      EXPECT_TRUE(d.capabilities[1].route_candidate);
    }
    EXPECT_EQ(d.stats.capability_count, row.capabilities.size());
    EXPECT_EQ(d.stats.configured_resources, 0u);
    ASSERT_EQ(d.resources.size(), 1u);
    EXPECT_EQ(d.resources[0].count, 0u);
    const ConnectionInstance& i = instance_of(c, std::string("channel:") + row.id);
    // The instance lists action values, so "discord" has "message.receive" here while its action
    // id is "channel.discord.message-receive".
    EXPECT_EQ(i.capability_ids, row.capabilities);
    EXPECT_EQ(i.config_summary, "Channel runtime is not configured");
    EXPECT_EQ(i.resource_count, 0u);
    // Boost.JSON compares objects without regard to key order, so only the keys and values matter
    // here.
    EXPECT_EQ(i.metadata_json, (bj::value(bj::object{{"adapterId", "channel"},
                                                     {"projectionManaged", true},
                                                     {"source", "channel-config"}})));
  }
}

// Walks one settings entry per case and checks that the definition, the instance and the resource
// tell the same story about it.
TEST(ChannelRuntimeCatalog, ConfiguredAndEnabledFollowTheDecidingEntry) {
  struct Case {
    const char* name;
    const char* config;
    const char* row;
    bool configured;
    // Null for unconfigured cases, which have no resource; the loop must leave such a case before
    // reading this.
    const char* resource_status;  // when configured
  };
  // Configured and enabled are separate outcomes. With only a token the channel counts one
  // resource but reports it "disabled"; with only "enabled": false it counts none. A bare string
  // instead of an object is treated as unconfigured.
  const Case cases[] = {
      {"enabled", R"({"channels":{"discord":{"enabled":true,"token":"x"}}})", "discord", true,
       "configured"},
      {"enabled missing", R"({"channels":{"discord":{"token":"x"}}})", "discord", true, "disabled"},
      {"only enabled false", R"({"channels":{"discord":{"enabled":false}}})", "discord", false,
       nullptr},
      {"not an object", R"({"channels":{"discord":"on"}})", "discord", false, nullptr},
      // "openclaw-weixin" decides for WeChat even when "wechat" would say more.
      {"first key decides", R"({"channels":{"openclaw-weixin":{},"wechat":{"enabled":true}}})",
       "wechat", false, nullptr},
      {"second key when the first is absent", R"({"channels":{"wechat":{"enabled":true}}})",
       "wechat", true, "configured"},
      {"imessage", R"({"channels":{"imessage_local":{"enabled":true}}})", "imessage_local", true,
       "configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectorCatalogContribution out = project_config(c.config);
    const std::string instance_id = std::string("channel:") + c.row;
    const ConnectorDefinition& d = definition_of(out, c.row);
    const ConnectionInstance& i = instance_of(out, instance_id);
    const records::ResourceHandle* r = resource_of(out, instance_id);
    EXPECT_EQ(d.status, c.configured ? "configured" : "not-configured");
    EXPECT_EQ(i.status, d.status);
    EXPECT_EQ(d.resources.at(0).count, c.configured ? 1u : 0u);
    EXPECT_EQ(i.resource_count, c.configured ? 1u : 0u);
    // Leaving here also protects the comparison below, where building a string view from a null
    // status would be undefined behaviour.
    if (!c.configured) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    EXPECT_EQ(i.config_summary, "Existing channel runtime configuration");
    // The resource status doubles as the expected enabled flag: "configured" means one enabled
    // resource, "disabled" means none.
    const bool enabled = std::string_view(c.resource_status) == "configured";
    EXPECT_EQ(d.stats.enabled_resources, enabled ? 1u : 0u);
    // Guards the dereferences that follow.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, instance_id + ":conversation:default");
    EXPECT_EQ(r->connector_id, c.row);
    EXPECT_EQ(r->kind, "conversation");
    EXPECT_EQ(r->display_name, d.display_name + " conversation target");
    EXPECT_EQ(r->status, c.resource_status);
    EXPECT_EQ(r->capability_ids, i.capability_ids);
    EXPECT_EQ(r->source_ref, "channels/default");
    // The projection stores an unsigned count and the literal 1 is signed; Boost.JSON compares
    // integers by value, so the two are equal.
    EXPECT_EQ(r->metadata_json,
              (bj::value(bj::object{
                  {"adapterId", "channel"}, {"projectionManaged", true}, {"resourceCount", 1}})));
  }
  // The table above reaches this row through its second key, "imessage_local". This covers the
  // first key, "imessage", and shows that the record ids follow the row's id and not the key that
  // matched.
  const ConnectorCatalogContribution imessage =
      project_config(R"({"channels":{"imessage":{"enabled":true}}})");
  ASSERT_NE(resource_of(imessage, "channel:imessage_local"), nullptr);
  EXPECT_EQ(resource_of(imessage, "channel:imessage_local")->display_name,
            "Personal iMessage conversation target");
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
