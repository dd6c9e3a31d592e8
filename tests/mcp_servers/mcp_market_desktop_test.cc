// The MCP market through head-less nuvra_desktop's outside test channel, against a loopback
// market: the live listing kept in the cache under the local tenant, an install into the
// registry, the probe, and the built-in list once the market is gone.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"

namespace nuvra::testing {
namespace {

namespace bj = boost::json;

class McpMarketDesktopTest : public DesktopChannelTest {
 protected:
  McpMarketDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
};

FakeModelReply json_reply(std::string body, int status = 200) {
  return {.status = status, .content_type = "application/json", .pieces = {std::move(body)}};
}

TEST_F(McpMarketDesktopTest, ListInstallProbeAndFallBack) {
  FakeModelServer market;
  env_.set("NUVRA_ENDPOINT_MODELSCOPE", "http://127.0.0.1:" + std::to_string(market.port()));
  start_desktop();
  market.push(
      json_reply(R"({"Data":{"Total":1,"McpServerList":[{"id":"@acme/tool","name":"Tool"}]}})"));
  const bj::value listed = ok("mcp_fetch_market", bj::object{{"pageSize", 20}});
  EXPECT_EQ(listed.at("total"), bj::value(1));
  EXPECT_EQ(listed.at("fromCache"), bj::value(false));
  EXPECT_EQ(listed.at("servers").at(0).at("installable"), bj::value(true));
  // The listing is cached under the local tenant recorded in app.db.
  {
    auto app = storage::Connection::open(data_dir() / "state" / "app.db");
    ASSERT_TRUE(app) << app.error().text();
    auto tenant = app->prepare("SELECT id FROM tenants WHERE slug = 'local-default'");
    ASSERT_TRUE(tenant);
    auto found = tenant->step();
    ASSERT_TRUE(found && *found == storage::StepResult::kRow);
    auto cache = storage::Connection::open(data_dir() / "cache" / "cache.db");
    ASSERT_TRUE(cache) << cache.error().text();
    auto scope = cache->prepare(
        "SELECT scope FROM cache_entries WHERE namespace = 'catalogs.mcp_market'");
    ASSERT_TRUE(scope);
    auto row = scope->step();
    ASSERT_TRUE(row && *row == storage::StepResult::kRow);
    EXPECT_EQ(scope->column_text(0), tenant->column_text(0));
  }

  market.push(json_reply(R"({"Data":{"id":"@acme/tool","name":"Tool",
      "server_config":[{"url":"https://tool.test/sse"}]}})"));
  EXPECT_EQ(refused("mcp_install_from_market",
                    bj::object{{"serverId", "@acme/tool"}, {"configIndex", 1}}),
            "Config index is out of range");
  market.push(json_reply(R"({"Data":{"id":"@acme/tool","name":"Tool",
      "server_config":[{"url":"https://tool.test/sse"}]}})"));
  const bj::value added = ok("mcp_install_from_market", bj::object{{"serverId", "@acme/tool"}});
  EXPECT_EQ(added.at("transport"), bj::value("sse"));
  const bj::value servers = ok("mcp_list_servers", bj::object{});
  ASSERT_EQ(servers.as_array().size(), 1u);
  EXPECT_EQ(servers.at(0).at("name"), bj::value("Tool"));

  market.push(json_reply("{}"));
  const bj::value probe = ok("mcp_test_market_connectivity", bj::object{});
  EXPECT_EQ(probe.at("items").at(0).at("statusCode"), bj::value(200));

  // The cached default listing answers while it is fresh; forced, a dead market gives it back
  // as the fallback.
  EXPECT_EQ(ok("mcp_fetch_market", bj::object{}).at("noticeKey"),
            bj::value("mcp.market.cacheReadonlyNotice"));
  market.push(json_reply("{}", 500));
  const bj::value fallback = ok("mcp_fetch_market", bj::object{{"force", true}, {"search", "t"}});
  EXPECT_EQ(fallback.at("noticeKey"), bj::value("mcp.market.fallbackCacheNotice"));
  EXPECT_EQ(fallback.at("servers").at(0).at("installable"), bj::value(false));
  EXPECT_EQ(
      refused("mcp_get_market_server_detail", bj::object{}).find("serverId") != std::string::npos,
      true);
}

}  // namespace
}  // namespace nuvra::testing
