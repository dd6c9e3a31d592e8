// Notion and Vercel sign-in of head-less nuvra_desktop through its outside test channel, a
// loopback fake standing in for the managed broker: the start, the broker's page, the event,
// the audit line and the overview; Vercel's refresh and its refused form; Notion's refresh that
// always asks for a reconnect; a failed refresh of the rows after a connect only warns.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class ManagedDesktopOAuthTest : public testing::DesktopChannelTest {
 protected:
  ManagedDesktopOAuthTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_NOTION", std::to_string(testing::free_loopback_port()));
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_VERCEL", std::to_string(testing::free_loopback_port()));
    env_.set("NUVRA_NOTION_OAUTH_BROKER_BASE_URL", broker_.origin() + "/api/oauth/notion");
    env_.set("NUVRA_VERCEL_OAUTH_BROKER_BASE_URL", broker_.origin() + "/api/oauth/vercel");
    env_.unset("NUVRA_NOTION_CLIENT_ID");
    env_.unset("NUVRA_NOTION_CLIENT_SECRET");
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  bj::value status_of(std::string_view instance) {
    bj::value overview = ok("connection_auth_overview", bj::object{});
    for (const bj::value& c : overview.at("connections").as_array()) {
      if (c.at("instanceId") == bj::string_view(instance)) return c;
    }
    return nullptr;
  }
  // Whether a "connection-auth-updated" of this instance with this state arrives after the
  // last one found, also among the lines a call already read.
  bool saw_event(std::string_view instance, std::string_view state) {
    auto matches = [&](const bj::object& o) {
      const bj::value* event = o.if_contains("event");
      const bj::value* raw = o.if_contains("payload");
      if (!event || !raw || *event != "connection-auth-updated") return false;
      boost::system::error_code ec;
      bj::value p = raw->is_string() ? bj::parse(raw->as_string(), ec) : *raw;
      return !ec && p.is_object() && p.at("instanceId") == bj::string_view(instance) &&
             p.at("lifecycleState") == bj::string_view(state);
    };
    return channel().next_from(scanned_, matches).has_value();
  }
  testing::FakeOAuthServer broker_;
  std::size_t scanned_ = 0;
};

TEST_F(ManagedDesktopOAuthTest, NotionAndVercelConnectThroughTheBrokerAndRefresh) {
  start_desktop();
  struct Kind {
    std::string instance;
    std::string connector;
    std::string word;
  };
  for (const Kind& k :
       {Kind{"app:notion", "notion", "Notion"}, Kind{"app:vercel", "vercel", "Vercel"}}) {
    bj::value started =
        ok("connection_start_oauth", bj::object{{"input", bj::object{{"instanceId", k.instance}}}});
    ASSERT_TRUE(started.is_object()) << k.word;
    EXPECT_EQ(started.at("connectorId"), k.connector.c_str());
    const std::string url(started.at("browserUrl").as_string());
    EXPECT_TRUE(url.starts_with(broker_.origin() + "/api/oauth/" + k.connector + "/start?")) << url;
    const std::string page = broker_.follow(url).callback_response;
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << k.word << page;
    EXPECT_NE(page.find(k.word + " OAuth connected successfully. You can return to Nuvra."),
              std::string::npos);
    ASSERT_TRUE(saw_event(k.instance, "connected")) << k.word;
    EXPECT_EQ(status_of(k.instance).at("lifecycleState"), "connected") << k.word;
    const std::string audit = testing::read_file(storage::manager_audit_log_path());
    EXPECT_NE(audit.find("[connection_auth.oauth.connected] instance=" + k.instance +
                         ", connector=" + k.connector + ", generation=1"),
              std::string::npos)
        << audit;
  }

  bj::value refreshed = ok("connection_auth_refresh", bj::object{{"instanceId", "app:vercel"}});
  EXPECT_EQ(refreshed.at("generation"), 2);
  EXPECT_TRUE(saw_event("app:vercel", "refreshing"));
  EXPECT_TRUE(saw_event("app:vercel", "connected"));
  broker_.script("/api/oauth/vercel/refresh", {401, "application/json", R"({"error":"x"})"});
  EXPECT_EQ(refused("connection_auth_refresh", bj::object{{"instanceId", "app:vercel"}}),
            "Vercel authorization could not be refreshed.");
  EXPECT_EQ(refused("connection_auth_refresh", bj::object{{"instanceId", "app:notion"}}),
            "Notion authorization cannot be refreshed. Reconnect the account to continue.");
  EXPECT_TRUE(saw_event("app:notion", "reconnect_required"));
  // No issued token reaches the audit log.
  const std::string audit = testing::read_file(storage::manager_audit_log_path());
  for (const std::string& token : broker_.issued_tokens()) {
    if (!token.starts_with("code")) {
      EXPECT_EQ(audit.find(token), std::string::npos) << token;
    }
  }
}

// The connection is already committed when the rows' refresh fails: the browser still hears of
// the success, and the failure is left in the log under the kind's word.
TEST_F(ManagedDesktopOAuthTest, VercelConnectWarnsWhenTheRowRefreshFails) {
  start_desktop();
  bj::value started =
      ok("connection_start_oauth", bj::object{{"input", bj::object{{"instanceId", "app:vercel"}}}});
  ASSERT_TRUE(started.is_object());
  // Vercel's callback reads no configuration of its own; only the refresh after the commit does.
  testing::write_file(storage_plane::runtime_state_dir() / "nuvra-runtime-config.json", "{not");
  const std::string page =
      broker_.follow(std::string(started.at("browserUrl").as_string())).callback_response;
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  ASSERT_TRUE(saw_event("app:vercel", "connected"));
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file(log_).find(
               "[connection-auth] sync projection after Vercel OAuth failed: ") !=
           std::string::npos;
  })) << testing::read_file(log_);
}

}  // namespace
}  // namespace nuvra
