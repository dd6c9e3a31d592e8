// Feishu and Notion connections from outside, through head-less nuvra_desktop: the Feishu check
// with a fake lark-cli first on PATH, a discovery from the configured chats, the tool's listing
// and the Open API (a scripted loopback host), and a send into a discovered chat once granted and
// approved; a Notion discovery with a workspace search. No app secret or token in any answer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/json_keys.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;

constexpr std::string_view kAppSecret = "feishu-desktop-app-secret-9";

class FeishuDesktopTest : public testing::DesktopChannelTest {
 protected:
  FeishuDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    const auto bin = temp_path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "lark-cli") << R"(#!/bin/sh
case "$*" in
  "auth status") echo '{"identity":"user-default"}'; exit 0 ;;
  "wiki spaces --output json") echo '{"data":{"items":[{"space_id":"wsp_cli","name":"CLI wiki"}]}}' ;;
  *) exit 3 ;;
esac
)";
    ::chmod((bin / "lark-cli").c_str(), 0755);
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  void save(bj::object config) {
    auto saved = call(0, "save_config", bj::object{{"config", std::move(config)}});
    ASSERT_TRUE(saved && saved->at("ok").as_bool());
  }
  bj::value discover(std::string instance, bj::array domains, bool persist,
                     std::optional<std::string> query = std::nullopt) {
    bj::object input{
        {"instanceId", instance}, {"domains", std::move(domains)}, {"persist", persist}};
    if (query) input["query"] = *query;
    return ok("connection_discover_resources", bj::object{{"input", std::move(input)}});
  }
  testing::FakeOAuthServer fake_;
};

TEST_F(FeishuDesktopTest, CheckDiscoverAndSendIntoADiscoveredChat) {
  start_desktop();
  save(bj::object{{"channels", bj::object{{"feishu", bj::object{{"enabled", true},
                                                                {"appId", "cli_desktop"},
                                                                {"appSecret", kAppSecret},
                                                                {"domain", fake_.origin()},
                                                                {"testChatId", "oc_team"}}}}}});
  const bj::value tested =
      ok("connection_test_instance", bj::object{{"instanceId", "channel:feishu"}});
  ASSERT_TRUE(tested.is_object()) << bj::serialize(tested);
  const bj::value& result = tested.at("lastTestResult");
  EXPECT_EQ(result.at("message"),
            "Feishu adapter configuration is ready, and lark-cli auth is available.");
  EXPECT_EQ(result.at("detailJson").at("checks").at("larkCliAuth"), "authenticated");

  // Shown only: the Open API listing runs beside the configured chat and the tool's wiki.
  fake_.script("/open-apis/auth/v3/app_access_token/internal",
               {200, "application/json", R"({"code":0,"app_access_token":"app-1"})"});
  fake_.script("/open-apis/wiki/v2/spaces",
               {200, "application/json",
                R"({"code":0,"data":{"items":[{"space_id":"wsp_api","name":"API wiki"}]}})"});
  const bj::value shown = discover("channel:feishu", bj::array{"message", "wiki"}, false);
  ASSERT_TRUE(shown.is_object()) << bj::serialize(shown);
  EXPECT_EQ(shown.at("status"), "success") << bj::serialize(shown);
  EXPECT_EQ(shown.at("message"), "Discovered 3 Feishu resources from OpenAPI.");
  std::vector<std::string> ids;
  for (const bj::value& r : shown.at("resources").as_array())
    ids.emplace_back(r.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"discovered:channel-feishu:message:oc_team",
                                           "discovered:channel-feishu:wiki:wsp_cli",
                                           "discovered:channel-feishu:wiki:wsp_api"}));
  EXPECT_EQ(fake_.requests_to("/open-apis/wiki/v2/spaces").size(), 1u);
  EXPECT_EQ(bj::serialize(shown).find(kAppSecret), std::string::npos);
  // The discovery answers in its own key order, each resource in its record's; the adapter's
  // details, a free value, sorted.
  EXPECT_EQ(testing::keys_of(shown),
            (std::vector<std::string>{"schemaVersion", "instanceId", "connectorId", "status",
                                      "message", "discoveredCount", "resources", "detailJson"}));
  const std::vector<std::string> resource_keys = testing::keys_of(shown.at("resources").at(0));
  ASSERT_GE(resource_keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(resource_keys.begin(), resource_keys.begin() + 4),
            (std::vector<std::string>{"schemaVersion", "id", "instanceId", "connectorId"}));
  EXPECT_TRUE(testing::sorted_at_every_level(shown.at("detailJson")));

  // Stored: two kinds and no query skip the Open API; the chat is stored as a resource.
  const bj::value stored = discover("channel:feishu", bj::array{"message", "wiki"}, true);
  EXPECT_EQ(stored.at("detailJson").at("remoteDiscovery"), "skipped");
  EXPECT_EQ(fake_.requests_to("/open-apis/wiki/v2/spaces").size(), 1u);
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "channel:feishu"},
                                     {"resourceId", "discovered:channel-feishu:message:oc_team"},
                                     {"capabilityId", "message.send"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "message.send"}}}});
  fake_.script("/open-apis/auth/v3/tenant_access_token/internal",
               {200, "application/json", R"({"code":0,"tenant_access_token":"ten-1"})"});
  fake_.script("/open-apis/im/v1/messages",
               {200, "application/json", R"({"code":0,"data":{"message_id":"om_1"}})"});
  bj::object input{{"text", "Release is out"},
                   {"writeIntent",
                    bj::object{{"reason", "r"},
                               {"confirmed", true},
                               {"riskAccepted", true},
                               {"approval", bj::object{{"status", "approved"}, {"id", "ap-f"}}}}}};
  const bj::value sent =
      ok("connection_execute_capability",
         bj::object{{"input",
                     bj::object{{"capabilityId", "message.send"},
                                {"inputJson", std::move(input)},
                                {"invocationContext",
                                 bj::object{{"caller", "workflow"}, {"idempotencyKey", "f1"}}}}}});
  ASSERT_TRUE(sent.is_object()) << bj::serialize(sent);
  EXPECT_EQ(sent.at("outputJson").at("messageId"), "om_1") << bj::serialize(sent);
  // The action's result in its record's order, its output and details sorted.
  const std::vector<std::string> sent_keys = testing::keys_of(sent);
  ASSERT_GE(sent_keys.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(sent_keys.begin(), sent_keys.begin() + 7),
            (std::vector<std::string>{"schemaVersion", "capabilityId", "route", "status", "message",
                                      "outputJson", "detailJson"}));
  EXPECT_TRUE(testing::sorted_at_every_level(sent.at("outputJson")));
  EXPECT_TRUE(testing::sorted_at_every_level(sent.at("detailJson")));
  auto posts = fake_.requests_to("/open-apis/im/v1/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(bj::parse(posts[0].body).at("receive_id"), "oc_team");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer ten-1");
}

TEST_F(FeishuDesktopTest, NotionDiscoveryFindsConfiguredAndSearchedPages) {
  start_desktop();
  save(bj::object{
      {"appConnections",
       bj::object{
           {"notion", bj::object{{"apiToken", "secret_notion_desktop"},
                                 {"baseUrl", fake_.origin()},
                                 {"pages", bj::array{"0123456789abcdef0123456789abcdef"}}}}}}});
  fake_.script("/v1/search",
               {200, "application/json",
                R"({"results":[{"object":"page","id":"fedcba98-7654-3210-fedc-ba9876543210",)"
                R"("properties":{"t":{"type":"title","title":[{"plain_text":"Roadmap"}]}}},)"
                // A database and a page in the trash are hits, never resources.
                R"({"object":"database","id":"aaaaaaaa-7654-3210-fedc-ba9876543210",)"
                R"("title":[{"plain_text":"Road db"}]},)"
                R"({"object":"page","id":"bbbbbbbb-7654-3210-fedc-ba9876543210","in_trash":true,)"
                R"("properties":{"t":{"type":"title","title":[{"plain_text":"Old road"}]}}}],)"
                R"("has_more":false,"next_cursor":null})"});
  const bj::value found = discover("app:notion", bj::array{"page"}, true, "road");
  ASSERT_TRUE(found.is_object()) << bj::serialize(found);
  EXPECT_EQ(found.at("status"), "success") << bj::serialize(found);
  EXPECT_EQ(found.at("message"), "Discovered 2 Notion pages.");
  EXPECT_EQ(found.at("resources").as_array().size(), 2u);
  EXPECT_EQ(found.at("resources").at(1).at("displayName"), "Roadmap");
  EXPECT_EQ(bj::serialize(found).find("Old road"), std::string::npos);
  EXPECT_EQ(bj::serialize(found).find("Road db"), std::string::npos);
  auto searches = fake_.requests_to("/v1/search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(bj::parse(searches[0].body).at("query"), "road");
  EXPECT_EQ(searches[0].header("Authorization"), "Bearer secret_notion_desktop");
  EXPECT_EQ(bj::serialize(found).find("secret_notion_desktop"), std::string::npos);
  // The stored pages are the instance's resources now.
  const bj::value listed = ok("connection_list_resources",
                              bj::object{{"query", bj::object{{"instanceId", "app:notion"}}}});
  EXPECT_GE(listed.as_array().size(), 2u) << bj::serialize(listed);
}

}  // namespace
}  // namespace nuvra
