// Feishu connects of head-less nuvra_desktop: the loopback fake stands in for the accounts
// page and the open platform, and in one case for the installation's HTTP proxy; the signed-in
// user's token then carries the connection's actions.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"

namespace nuvra::testing {
namespace {

namespace bj = boost::json;

// Serves two uses: it is the key under which replies are scripted, and, appended to an absolute
// origin, the target a proxied token request must show.
constexpr std::string_view kFeishuTokenPath = "/open-apis/authen/v2/oauth/token";

// SetUp() prepares only the environment and the runtime config. Each test starts the program
// itself, so it can still change an endpoint or a settings file first, as the proxy test does.
// From then on connect() drives one sign-in through the fake provider and feishu_status() reads
// back what the program recorded. One fake plays both endpoints, so its request log holds the
// token call as well as the document calls.
class FeishuConnectDesktopTest : public DesktopChannelTest {
 protected:
  FeishuConnectDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // The id and secret must be the same pair that the runtime config below gives the program.
    provider_.add_client("feishu-app", "feishu-secret");
    env_.set("NUVRA_ENDPOINT_FEISHU_ACCOUNTS", provider_.origin());
    env_.set("NUVRA_ENDPOINT_FEISHU_OPEN_API", provider_.origin());
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_FEISHU", std::to_string(free_loopback_port()));
    write_file(storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
               R"({"channels":{"feishu":{"enabled":true,"appId":"feishu-app",)"
               R"("appSecret":"feishu-secret"}}})");
  }
  // One attempt from start to the callback's answer.
  std::string connect() {
    bj::value started = ok("connection_start_oauth",
                           bj::object{{"input", bj::object{{"instanceId", "channel:feishu"}}}});
    // The failure is already recorded by now. The empty string makes the caller's check for an
    // HTTP status line fail too, instead of this helper throwing on a missing browserUrl.
    if (!started.is_object()) return {};
    // The one-shot listener may still be coming up when the start answers: a visit that
    // reached nobody is made again (the provider's code of it was never exchanged).
    const std::string url(started.at("browserUrl").as_string());
    std::string page;
    // Any non-empty answer ends the polling, an error page included, so a refused sign-in comes
    // back to the caller as a page to inspect. Only a callback that never answers fails here.
    EXPECT_TRUE(eventually([&] {
      page = provider_.follow(url).callback_response;
      return !page.empty();
    }));
    return page;
  }
  // Gives null when the overview does not list the channel. Callers look up keys in the result
  // directly, so they rely on the channel being listed, as the config written in SetUp() enables
  // it.
  bj::value feishu_status() {
    bj::value overview = ok("connection_auth_overview", bj::object{});
    for (const bj::value& c : overview.at("connections").as_array()) {
      if (c.at("instanceId") == "channel:feishu") return c;
    }
    return nullptr;
  }
  FakeOAuthServer provider_;
};

// All sign-ins run against one program, so every case after the first connect is a reconnect over
// a live connection. That is what lets the end of the test check what a failed attempt leaves
// behind.
TEST_F(FeishuConnectDesktopTest, TokenAnswersInEitherPlaceAndTheirRefusals) {
  start_desktop();
  // The fake's own answer carries the tokens at the top level.
  std::string page = connect();
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page << read_file(log_);
  EXPECT_TRUE(eventually([&] { return feishu_status().at("lifecycleState") == "connected"; }));
  bj::value status = feishu_status();
  EXPECT_EQ(status.at("hasSecretRef"), true);

  struct Case {
    const char* name;
    OAuthScriptedReply reply;
    std::string page_status;
    std::string text;
  };
  // The order matters: the success comes first, to store ou_data, and HTTP 500 last, because the
  // checks after the loop expect that openId together with that last error. In the second case the
  // HTTP status is 200 and only the code 20003 in the body marks the failure, yet the page must
  // answer 500.
  const Case cases[] = {
      {"in data",
       {200, "application/json",
        R"({"code":0,"data":{"access_token":"u-data-1","refresh_token":"r-data-1",)"
        R"("expires_in":7200,"open_id":"ou_data","scope":"offline_access docx:read"}})"},
       "200 OK",
       "Feishu OAuth connected successfully."},
      {"error code",
       {200, "application/json", R"({"code":20003,"msg":"code is expired"})"},
       "500 Internal Server Error",
       "Feishu OAuth token 返回错误 20003: code is expired"},
      {"HTTP 500",
       {500, "application/json", ""},
       "500 Internal Server Error",
       "Feishu OAuth token 失败: HTTP 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    provider_.script(std::string(kFeishuTokenPath), c.reply);
    page = connect();
    EXPECT_TRUE(page.starts_with("HTTP/1.1 " + c.page_status)) << c.name << ": " << page;
    EXPECT_NE(page.find(c.text), std::string::npos) << c.name << ": " << page;
    // No token value reaches the page.
    EXPECT_EQ(page.find("u-data-1"), std::string::npos) << c.name;
    // The wait is on openId because lifecycleState is already "connected" from the first sign-in
    // and would pass before this case's answer was stored.
    if (c.page_status == "200 OK") {
      // The page may answer before the registry write lands.
      EXPECT_TRUE(eventually([&] { return feishu_status().at("openId") == "ou_data"; }))
          << bj::serialize(feishu_status());
      EXPECT_EQ(feishu_status().at("lifecycleState"), "connected") << c.name;
    }
  }
  // A failed reconnect keeps the connection it would have replaced and names the failure.
  EXPECT_TRUE(eventually([&] {
    // The case before left the 20003 message as its own failure, so the poll compares the full
    // text and waits until the last attempt has replaced it.
    return feishu_status().at("lastError") ==
           "Feishu OAuth token 失败: HTTP 500 Internal Server Error";
  })) << bj::serialize(feishu_status());
  status = feishu_status();
  EXPECT_EQ(status.at("lifecycleState"), "connected") << bj::serialize(status);
  EXPECT_EQ(status.at("openId"), "ou_data");
}

// Once signed in, every action carries the user's own access token: no app or tenant token is
// asked for, and the result names "user_access_token".
TEST_F(FeishuConnectDesktopTest, ActionsCarryTheSignedInUsersToken) {
  start_desktop();
  // The access token is scripted with a blank on each side. The Authorization header is later
  // expected to be exactly "Bearer u-user-7", so the test also holds the program to trimming the
  // token before use.
  provider_.script(std::string(kFeishuTokenPath),
                   {200, "application/json",
                    R"({"code":0,"data":{"access_token":" u-user-7 ","refresh_token":"r-7",)"
                    R"("expires_in":7200,"open_id":"ou_7"}})"});
  const std::string page = connect();
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page << read_file(log_);
  // Everything below needs the stored token, so a connection that does not come up ends the test
  // here.
  ASSERT_TRUE(eventually([&] { return feishu_status().at("lifecycleState") == "connected"; }));
  // The last part of sourceRef, doxUser, is the document id that the scripted paths below are
  // built from; the two must stay the same.
  ok("connection_upsert_resource",
     bj::object{{"input", bj::object{{"id", "feishu-doc"},
                                     {"instanceId", "channel:feishu"},
                                     {"kind", "document"},
                                     {"displayName", "Doc"},
                                     {"capabilityIds", bj::array{"document.read"}},
                                     {"sourceRef", "feishu/doc/doxUser"}}}});
  // The grant joins the resource registered above to document.read, the capability executed below.
  // Its resourceId must match the id given there.
  ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", "channel:feishu"},
                                                                {"resourceId", "feishu-doc"},
                                                                {"capabilityId", "document.read"},
                                                                {"scopeKind", "capability"},
                                                                {"scopeId", "document.read"}}}});
  const std::string doc = "/open-apis/docx/v1/documents/doxUser";
  // One document.read makes three requests: the raw content, the document and its blocks. Only the
  // first carries text, and the read must complete with empty data from the other two.
  provider_.script(doc + "/raw_content",
                   {200, "application/json", R"({"code":0,"data":{"content":"mine"}})"});
  provider_.script(doc, {200, "application/json", R"({"code":0,"data":{}})"});
  provider_.script(doc + "/blocks", {200, "application/json", R"({"code":0,"data":{}})"});
  const bj::value read = ok(
      "connection_execute_capability",
      bj::object{{"input", bj::object{{"capabilityId", "document.read"},
                                      {"resourceRefs", bj::array{"feishu-doc"}},
                                      {"inputJson", bj::object{}},
                                      {"invocationContext", bj::object{{"caller", "workflow"},
                                                                       {"idempotencyKey", "u1"}}}}}});
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read.at("status"), "completed") << bj::serialize(read);
  EXPECT_EQ(read.at("outputJson").at("content"), "mine");
  EXPECT_EQ(read.at("detailJson").at("credentialSource"), "user_access_token");
  for (std::string_view path : {"/open-apis/auth/v3/app_access_token/internal",
                                "/open-apis/auth/v3/tenant_access_token/internal"}) {
    EXPECT_TRUE(provider_.requests_to(path).empty()) << path;
  }
  // Exactly one request per path also rules out a first try with another credential followed by a
  // retry with the user's token.
  for (const std::string& path : {doc + "/raw_content", doc, doc + "/blocks"}) {
    const auto seen = provider_.requests_to(path);
    ASSERT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer u-user-7") << path;
  }
  // The whole result is searched, not just outputJson, so the token may not turn up in the detail
  // either.
  EXPECT_EQ(bj::serialize(read).find("u-user-7"), std::string::npos);
}

TEST_F(FeishuConnectDesktopTest, TheTokenRequestGoesThroughTheInstallationProxy) {
  // The open platform is unreachable except through the proxy, which the fake stands in for.
  env_.set("NUVRA_ENDPOINT_FEISHU_OPEN_API", "http://open.feishu.invalid");
  // Must be written before the program starts, like the endpoint above. The .invalid domain is
  // reserved and never resolves, so a token request that skipped the proxy could not succeed. The
  // accounts endpoint keeps pointing straight at the fake.
  write_file(storage_plane::data_dir() / "state" / "install-settings.json",
             R"({"proxy":")" + provider_.origin() + R"(","strictSsl":true})");
  start_desktop();
  const std::string page = connect();
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page << read_file(log_);
  EXPECT_TRUE(eventually([&] { return feishu_status().at("lifecycleState") == "connected"; }));
  std::size_t proxied = 0;
  for (const OAuthRecordedRequest& r : provider_.requests()) {
    // A client sends a plain HTTP request to a proxy with the full URL as its target, but to the
    // server itself with the path alone. Comparing the full URL therefore counts proxied requests
    // only.
    if (r.target == "http://open.feishu.invalid" + std::string(kFeishuTokenPath)) {
      ++proxied;
      EXPECT_EQ(r.header("user-agent"), "Nuvra/2.9.30");
    }
  }
  EXPECT_EQ(proxied, 1u);
}

}  // namespace
}  // namespace nuvra::testing
