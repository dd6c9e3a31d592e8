// `nuvra login`, `whoami` and `logout` as processes against a loopback stand-in of the product
// cloud: the device sign-in end to end, the answers it refuses, the revocation and its
// warnings, and the API key never written to the settings file.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::OAuthScriptedReply;
using nuvra_cli_test::json_of;
using nuvra_cli_test::run_nuvra;

constexpr std::string_view kKey = "nvk_live_0123456789";

std::string settings_file_text() {
  std::ifstream in(nuvra::storage_plane::state_dir() / "cloud-account.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

OAuthScriptedReply answer(std::string data, int status = 200) {
  return {status, "application/json", R"({"code":0,"data":)" + data + "}"};
}

class CloudAccountProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The loopback stand-in speaks http, which only the configured cloud origin may.
    env_.set("NUVRA_CLOUD_ORIGIN", cloud_.origin());
    point_at_the_fake_cloud();
    cloud_.route("/api/cloud/device-auth/create",
                 answer(R"({"deviceCode":"DC-1","interval":1,"verificationUrl":")" +
                        cloud_.origin() + R"(/connect/device?lang=en&code=old&state=old"})"));
    cloud_.route("/api/cloud/device-auth/poll",
                 answer(R"({"status":"authorized","exchangeCode":"EX-1"})"));
    cloud_.route("/api/cloud/device-auth/exchange",
                 answer(R"({"ok":true,"apiKey":")" + std::string(kKey) +
                        R"(","accountId":"acc-1","userId":"u-1","name":"Ada",)"
                        R"("email":"ada@example.com","workspaceName":"Team","planCode":"pro"})"));
    cloud_.route("/api/cloud/device/state/sync", answer(R"({"ok":true,"accessStatus":"active"})"));
    cloud_.route("/api/cloud/device/revoke", answer(R"({"ok":true,"deviceRevoked":true})"));
  }

  // A sign-out writes the default settings, so each sign-in names the stand-in again.
  void point_at_the_fake_cloud() {
    fs::create_directories(nuvra::storage_plane::state_dir());
    std::ofstream(nuvra::storage_plane::state_dir() / "cloud-account.json")
        << R"({"portalBaseUrl":")" << cloud_.origin() << R"(/","cloudBaseUrl":")" << cloud_.origin()
        << R"("})";
  }

  nuvra_cli_test::Outcome login() {
    if (!settings_file_text().contains("\"verified\": true")) point_at_the_fake_cloud();
    return run_nuvra({"login", "--no-browser", "--json"});
  }

  nuvra::testing::FakeOAuthServer cloud_;
};

TEST_F(CloudAccountProcessTest, DeviceSignInEndToEndThenWhoamiAndLogout) {
  auto none = run_nuvra({"whoami", "--json"});
  EXPECT_EQ(none.exit_code, 1);
  const bj::value refused = json_of(none.err).at("error");
  EXPECT_EQ(refused.at("code"), "not_authenticated");
  EXPECT_EQ(refused.at("hint"),
            "Sign in once in your browser; Nuvra Desktop and CLI share the same account.");

  // The first poll is still pending: the second one brings the approval.
  cloud_.script("/api/cloud/device-auth/poll", answer(R"({"status":"pending"})"));
  const auto signed_in = login();
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err;
  // Exactly one waiting record on standard error, one summary on standard output.
  const std::string first_line = signed_in.err.substr(0, signed_in.err.find('\n'));
  const bj::value waiting = json_of(first_line);
  EXPECT_EQ(waiting.at("status"), "waiting_for_browser");
  EXPECT_EQ(waiting.at("deviceCode"), "DC-1");
  const std::string browser(waiting.at("verificationUrl").as_string());
  EXPECT_TRUE(browser.starts_with(cloud_.origin() + "/connect/device?lang=en&code=DC-1&state="))
      << browser;
  const std::string summary_text = signed_in.out;
  EXPECT_LT(summary_text.find("\"hasCredentials\""), summary_text.find("\"cloudBaseUrl\""));
  EXPECT_LT(summary_text.find("\"osArch\""), summary_text.find("\"lastSeenAt\""));
  const bj::value summary = json_of(summary_text);
  EXPECT_EQ(summary.as_object().size(), 34u);
  EXPECT_EQ(summary.at("verified"), true);
  EXPECT_EQ(summary.at("hasCredentials"), true);
  EXPECT_EQ(summary.at("userName"), "Ada");
  EXPECT_EQ(summary.at("accessStatus"), "active");
  EXPECT_EQ(summary.at("credentialState"), "ready");

  // The proof: the create's challenge is the S256 of the verifier the poll and exchange send.
  const auto create = cloud_.requests_to("/api/cloud/device-auth/create");
  const auto polls = cloud_.requests_to("/api/cloud/device-auth/poll");
  const auto exchange = cloud_.requests_to("/api/cloud/device-auth/exchange");
  ASSERT_EQ(create.size(), 1u);
  ASSERT_EQ(polls.size(), 2u);
  ASSERT_EQ(exchange.size(), 1u);
  const bj::value exchange_body = json_of(exchange[0].body);
  const std::string verifier(exchange_body.at("codeVerifier").as_string());
  EXPECT_EQ(json_of(create[0].body).at("codeChallenge").as_string(),
            nuvra::domain::connectors::oauth::pkce_s256_challenge(verifier));
  EXPECT_EQ(json_of(create[0].body).at("codeChallengeMethod"), "S256");
  EXPECT_TRUE(browser.ends_with(std::string(json_of(create[0].body).at("state").as_string())));
  EXPECT_EQ(json_of(polls[1].body).at("deviceCode"), "DC-1");
  EXPECT_EQ(exchange_body.at("exchangeCode"), "EX-1");
  EXPECT_EQ(exchange_body.at("credentialProtocol"), 1);
  EXPECT_EQ(exchange[0].header("Authorization"), "");
  const auto sync = cloud_.requests_to("/api/cloud/device/state/sync");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].header("Authorization"), "Bearer " + std::string(kKey));
  // The key lives in the credential store, never in the settings file.
  EXPECT_EQ(settings_file_text().find(kKey), std::string::npos) << settings_file_text();

  const auto who = run_nuvra({"whoami"});
  ASSERT_EQ(who.exit_code, 0) << who.err;
  EXPECT_NE(who.out.find("Ada"), std::string::npos) << who.out;
  EXPECT_NE(who.out.find("Ready"), std::string::npos) << who.out;
  // Signed in already: the account again, and no new request.
  const std::size_t before = cloud_.requests().size();
  EXPECT_EQ(login().exit_code, 0);
  EXPECT_EQ(cloud_.requests().size(), before);

  const auto out = run_nuvra({"logout", "--json"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(json_of(out.out), json_of(R"({"deviceRevoked":true,"ok":true,"signedOut":true,)"
                                      R"("warning":null})"));
  const auto revoke = cloud_.requests_to("/api/cloud/device/revoke");
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(revoke[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(json_of(revoke[0].body).at("reason"), "cli-sign-out");
  EXPECT_EQ(json_of(revoke[0].body).at("deviceId"), summary.at("deviceId"));
  EXPECT_EQ(run_nuvra({"whoami", "--json"}).exit_code, 1);
  // Signed out already: nothing to revoke, no request.
  const auto again = run_nuvra({"logout", "--json"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(json_of(again.out).at("deviceRevoked"), true);
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device/revoke").size(), 1u);
}

TEST_F(CloudAccountProcessTest, RefusedAnswersOfTheSignIn) {
  struct Case {
    std::string path;
    OAuthScriptedReply reply;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/api/cloud/device-auth/create", answer(R"({"deviceCode":"","interval":1})"),
       "command_failed", "Nuvra Cloud did not return a usable authorization link"},
      {"/api/cloud/device-auth/create",
       {500, "text/plain", "boom"},
       "command_failed",
       "Device authorization failed: HTTP 500 Internal Server Error"},
      {"/api/cloud/device-auth/poll", answer(R"({"status":"denied"})"), "authentication_expired",
       "Nuvra Cloud sign-in expired or was denied."},
      {"/api/cloud/device-auth/poll", answer(R"({"status":"authorized"})"), "command_failed",
       "Authorization completed without an exchange code"},
      {"/api/cloud/device-auth/exchange",
       {503, "application/json", R"({"message":"device_session_rollout_pending"})"},
       "command_failed",
       "device_session_rollout_pending"},
      {"/api/cloud/device-auth/exchange",
       {503, "application/json", R"({"message":"x"})"},
       "command_failed",
       "Failed to exchange authorization code: HTTP 503 Service Unavailable"},
      {"/api/cloud/device-auth/exchange", answer(R"({"ok":false,"apiKey":"nvk_live_1"})"),
       "command_failed", "Authorization code is invalid or expired"},
      {"/api/cloud/device-auth/exchange", answer(R"({"ok":true,"apiKey":"nv"})"), "command_failed",
       "Authorization response is missing a valid API key"},
      {"/api/cloud/device-auth/exchange", answer(R"({"ok":true,"apiKey":"abc_live_1"})"),
       "command_failed", "Authorization response is missing a valid API key"},
      {"/api/cloud/device/state/sync",
       {200, "application/json", R"({"code":7,"message":"device has been revoked"})"},
       "command_failed",
       "device access revoked: this device authorization has been revoked"},
  };
  for (const auto& c : cases) {
    cloud_.script(c.path, c.reply);
    const auto r = login();
    EXPECT_EQ(r.exit_code, 1) << c.message;
    const std::string last = r.err.substr(r.err.rfind('{', r.err.rfind("\"error\"")));
    const bj::value error = json_of(last).at("error");
    EXPECT_EQ(error.at("code"), bj::value(bj::string(c.code))) << r.err;
    EXPECT_EQ(error.at("message"), bj::value(bj::string(c.message))) << r.err;
    EXPECT_EQ(r.out, "");
    // Only the revoked device's sync came after the commit; sign out for the next case.
    (void)run_nuvra({"logout", "--json"});
  }
  const auto blocked = run_nuvra({"login", "--no-input", "--json"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(json_of(blocked.err).at("error").at("code"), "interactive_command_blocked");
}

// A 401 to the sync after the commit means the cloud no longer takes the key: the login itself
// succeeded and answers the account it committed, but the sync dropped the sign-in again.
TEST_F(CloudAccountProcessTest, ASyncRefusingTheKeyAfterTheCommitDropsTheSignIn) {
  cloud_.script("/api/cloud/device/state/sync", {401, "application/json", R"({"code":401})"});
  const auto r = login();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json_of(r.out).at("verified"), true);
  const auto who = run_nuvra({"whoami", "--json"});
  EXPECT_EQ(who.exit_code, 1) << who.out;
  EXPECT_EQ(json_of(who.err).at("error").at("code"), "not_authenticated");
}

TEST_F(CloudAccountProcessTest, LogoutClearsEvenWhenTheRevocationFails) {
  struct Case {
    OAuthScriptedReply reply;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {{500, "text/plain", "down"}, "Failed to revoke device: HTTP 500 Internal Server Error"},
      {answer(R"({"ok":false})"), "Device revoke did not succeed"},
      {{200, "application/json", "not json"}, "Failed to parse device revoke result: "},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(login().exit_code, 0);
    cloud_.script("/api/cloud/device/revoke", c.reply);
    const auto json = run_nuvra({"logout", "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const bj::value result = json_of(json.out);
    EXPECT_EQ(result.at("deviceRevoked"), false);
    EXPECT_TRUE(std::string(result.at("warning").as_string()).starts_with(c.warning))
        << result.at("warning");
    EXPECT_EQ(run_nuvra({"whoami", "--json"}).exit_code, 1);
  }
  ASSERT_EQ(login().exit_code, 0);
  cloud_.script("/api/cloud/device/revoke", {500, "text/plain", "down"});
  const auto text = run_nuvra({"logout"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out,
            "Signed out of Nuvra Cloud on this device.\n:warning: Remote device revocation could "
            "not be confirmed: Failed to revoke device: HTTP 500 Internal Server Error\n");
}

TEST_F(CloudAccountProcessTest, DeviceSignInKeepsItsSessionInTheVaultAndPublishesTheGateway) {
  const std::string device_key = "nvk_device_cli_key_0001";
  const std::string refresh = "nvr_device_cli_refresh_01";
  env_.set("NUVRA_CLOUD_ORIGIN", cloud_.origin());
  const std::string later = nuvra::format_rfc3339(nuvra::now() + std::chrono::hours(1));
  const std::string gateway = cloud_.origin() + "/api/cloud/v1";
  const auto exchange_answer = [&](bool with_refresh) {
    return answer(R"({"ok":true,"apiKey":")" + device_key + R"(","accountId":"acc-1",)" +
                  (with_refresh ? R"("refreshToken":")" + refresh + R"(",)" : std::string()) +
                  R"("accessExpiresAt":")" + later + R"(","refreshExpiresAt":")" + later +
                  R"(","name":"Ada"})");
  };

  // A device key without its refresh token is refused and nothing is signed in.
  cloud_.script("/api/cloud/device-auth/exchange", exchange_answer(false));
  const auto refused = login();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("cloud_device_session_invalid"), std::string::npos) << refused.err;
  EXPECT_EQ(settings_file_text().find("\"verified\": true"), std::string::npos);

  cloud_.script("/api/cloud/device-auth/exchange", exchange_answer(true));
  cloud_.route("/api/cloud/device/state/sync",
               answer(R"({"ok":true,"accessStatus":"active","hasGateway":true,"gatewayBaseUrl":")" +
                      gateway + R"(","gatewayToken":")" + device_key + R"(","gatewayExpiresAt":")" +
                      later + R"("})"));
  cloud_.route("/api/cloud/v1/models",
               {200, "application/json", R"({"data":[{"id":"deepseek-chat","owned_by":"d"}]})"});
  const auto signed_in = login();
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err;
  EXPECT_EQ(json_of(signed_in.out).at("hasGateway"), true);
  const std::string settings = settings_file_text();
  EXPECT_EQ(settings.find(device_key), std::string::npos) << settings;
  EXPECT_EQ(settings.find(refresh), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"credentialRef\": {"), std::string::npos) << settings;

  // The gateway's models are published for the model settings, without the token.
  const auto models = cloud_.requests_to("/api/cloud/v1/models");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].header("Authorization"), "Bearer " + device_key);
  std::ifstream in(nuvra::storage_plane::runtime_state_dir() / "nuvra-cloud-gateway.json");
  std::stringstream projection;
  projection << in.rdbuf();
  EXPECT_EQ(projection.str().find(device_key), std::string::npos);
  const bj::value doc = json_of(projection.str());
  EXPECT_EQ(doc.at("primaryModel"), "velkora/deepseek-chat");
  EXPECT_EQ(doc.at("accountId"), "acc-1");

  // The model settings offer the gateway's models, its token kept out of what is shown.
  const auto config = run_nuvra({"config", "list", "--json"});
  ASSERT_EQ(config.exit_code, 0) << config.err;
  const bj::value listed = json_of(config.out);
  EXPECT_EQ(listed.at("models.providers.velkora.managedBy"), "nuvra-sidecar") << config.out;
  EXPECT_EQ(listed.at("agents.defaults.model.primary"), "velkora/deepseek-chat");
  EXPECT_EQ(config.out.find(device_key), std::string::npos) << config.out;

  // The key is fresh for an hour: whoami sends no refresh.
  const auto who = run_nuvra({"whoami", "--json"});
  ASSERT_EQ(who.exit_code, 0) << who.err;
  EXPECT_EQ(json_of(who.out).at("hasCredentials"), true);
  EXPECT_TRUE(cloud_.requests_to("/api/cloud/device-auth/refresh").empty());
}

// A due device key is renewed only at a cloud origin: once the environment no longer names the
// loopback stand-in as the cloud, its plain http origin gets no refresh token, not even from the
// sign-out that renews the key before it revokes the device.
TEST_F(CloudAccountProcessTest, ADueRefreshIsNotSentToAnOriginThatIsNoLongerTheCloud) {
  const std::string device_key = "nvk_device_cli_key_0002";
  const std::string soon = nuvra::format_rfc3339(nuvra::now() + std::chrono::seconds(30));
  const std::string later = nuvra::format_rfc3339(nuvra::now() + std::chrono::hours(24));
  const std::string pair = R"("apiKey":")" + device_key +
                           R"(","refreshToken":"nvr_device_cli_refresh_02","accessExpiresAt":")" +
                           soon + R"(","refreshExpiresAt":")" + later + R"(")";
  cloud_.route("/api/cloud/device-auth/exchange",
               answer(R"({"ok":true,"accountId":"acc-1","name":"Ada",)" + pair + "}"));
  // Still due after any renewal, so the next command wants to renew again.
  cloud_.route("/api/cloud/device-auth/refresh", answer("{" + pair + "}"));
  const auto signed_in = login();
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err;

  const std::size_t before = cloud_.requests_to("/api/cloud/device-auth/refresh").size();
  env_.set("NUVRA_CLOUD_ORIGIN", "https://cloud.example.test");
  const auto out = run_nuvra({"logout", "--json"});
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device-auth/refresh").size(), before)
      << out.out << out.err;
  EXPECT_NE((out.out + out.err).find("cloud_origin_invalid"), std::string::npos)
      << out.out << out.err;
}

// Every cloud request takes the installation's proxy setting: one that does not parse refuses
// the sign-in before anything is sent, whichever of the two proxies it is. (The stand-in cloud
// is on loopback, which no proxy serves, so a good proxy setting leaves the sign-in as it is.)
TEST_F(CloudAccountProcessTest, ACloudRequestRefusesAProxySettingThatDoesNotParse) {
  const auto proxy_setting = [](std::string_view json) {
    std::ofstream(nuvra::storage_plane::state_dir() / "install-settings.json") << json;
  };
  for (const std::string_view bad :
       {R"({"proxy":"ftp://proxy.example:21"})", R"({"proxy":" ","httpsProxy":"http://"})"}) {
    SCOPED_TRACE(bad);
    proxy_setting(bad);
    const std::size_t before = cloud_.requests().size();
    const auto refused = login();
    EXPECT_EQ(refused.exit_code, 1);
    const std::string last =
        refused.err.substr(refused.err.rfind('{', refused.err.rfind("\"error\"")));
    EXPECT_EQ(json_of(last).at("error").at("message"), "cloud_proxy_invalid") << refused.err;
    EXPECT_EQ(cloud_.requests().size(), before);
  }
  proxy_setting(R"({"proxy":"127.0.0.1:9","httpsProxy":""})");
  const auto signed_in = login();
  EXPECT_EQ(signed_in.exit_code, 0) << signed_in.err;
}

// The device sync's commit records the account and its default workspace as the cloud now names
// them: a sign-in whose exchange named no workspace is linked once the sync names one.
TEST_F(CloudAccountProcessTest, TheDeviceSyncLinksTheWorkspaceItNames) {
  cloud_.script("/api/cloud/device/state/sync",
                answer(R"({"ok":true,"accessStatus":"active","organizationId":"org-7",)"
                       R"("workspaceId":"ws-7"})"));
  const auto r = login();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json_of(r.out).at("workspaceId"), "ws-7");
  auto db = nuvra::storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  auto links = db->prepare(
      "SELECT l.cloud_workspace_id, a.account_id, a.status FROM cloud_workspace_links l "
      "JOIN cloud_account_links a ON a.account_id = l.account_id");
  ASSERT_TRUE(links) << links.error().text();
  auto step = links->step();
  ASSERT_TRUE(step) << step.error().text();
  ASSERT_EQ(*step, nuvra::storage::StepResult::kRow) << "no workspace link after the sync";
  EXPECT_EQ(links->column_text(0), "ws-7");
  EXPECT_EQ(links->column_text(1), "acc-1");
  EXPECT_EQ(links->column_text(2), "linked");
}

}  // namespace
