// OAuth connects in one process against the fake provider: the start's result, the browser
// record, the callback's page, the registry, vault, events and audit lines; the callback's
// refusals in their order; a taken port; two starts; a commit the registry refuses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "commands/connectors/connection_test_support.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/oauth_start.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "platform/shell_open.h"
#include "storage/manager_audit_log.h"
#include "storage/migrations.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "testing/commands/command_harness.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;
using namespace std::chrono_literals;

// Runs whole OAuth connects in one process. SetUp points the Google and Feishu endpoints at a fake
// provider and the callback ports at free ones, before the command harness is built on first use.
// A test then starts a connect by command, lets the fake provider follow the browser URL to the
// real callback task, waits until that task's entry is gone, and reads the outcome back from the
// registry, the events, the audit log and the stored files. The wait matters because tasks run on
// a runtime beside the test.
class OAuthFlowTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    // These ids and secrets must match those in start_google and write_feishu_config, which is how
    // the starts present themselves to the provider.
    provider_.add_client("gcid", "gsecret");
    provider_.add_client("feishu-app", "feishu-secret");
    env_.set("NUVRA_ENDPOINT_GOOGLE_ACCOUNTS", provider_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", provider_.origin() + "/token");
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", provider_.origin());
    env_.set("NUVRA_ENDPOINT_FEISHU_ACCOUNTS", provider_.origin());
    env_.set("NUVRA_ENDPOINT_FEISHU_OPEN_API", provider_.origin());
    // Each test gets ports of its own, so tests running at the same time do not compete for the
    // published ones. The redirect URIs expected below are built from these numbers.
    google_port_ = nuvra::testing::free_loopback_port();
    feishu_port_ = nuvra::testing::free_loopback_port();
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_GOOGLE", std::to_string(google_port_));
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_FEISHU", std::to_string(feishu_port_));
  }
  void TearDown() override {
    // The callback tasks live on the shared runtime; each test ends them before the next.
    if (harness_) {
      auto runtime = harness_->state<ConnectionOAuthRuntimeState>();
      end_task(*runtime, std::string(kGoogleInstance));
      end_task(*runtime, std::string(kFeishuInstance));
    }
    // Only after the tasks have ended: a task may hold the application by a bare pointer (see
    // AppRef), which must not outlive the harness.
    harness_.reset();
    ConnectionsTest::TearDown();
  }
  // Built on first use, so that a test can still write files or change settings before the
  // application exists.
  nuvra::testing::CommandHarness& h() {
    if (!harness_) harness_ = std::make_unique<nuvra::testing::CommandHarness>();
    return *harness_;
  }
  // `input` is pasted in as raw JSON. A refused start fails the expectation and yields a JSON null
  // rather than ending the test; tests of refusals call the command directly instead.
  bj::value start(std::string input) {
    auto out = h().call("connection_start_oauth", R"({"input":)" + input + "}");
    EXPECT_TRUE(out.ok) << out.json;
    return out.ok ? *json::parse(out.json) : bj::value(nullptr);
  }
  // The id is padded and an alias on purpose: results and the registry are expected under
  // "app:google-drive".
  bj::value start_google() {
    return start(R"({"instanceId":" app:gmail ","clientId":"gcid","clientSecret":"gsecret"})");
  }
  // Feishu's client comes from the channel configuration and not from the start's input, so a
  // Feishu test calls this before it starts; without it the start is refused.
  void write_feishu_config() {
    nuvra::testing::write_file(
        config::nuvra_runtime_config_file(),
        R"({"channels":{"feishu":{"enabled":true,"appId":"feishu-app","appSecret":"feishu-secret"}}})");
  }
  // The targets handed to the system's opener, read from the sink file that holds one JSON object
  // a line.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::istringstream lines(
        nuvra::testing::read_file(platform::shell_sink_dir() / "opened.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      out.emplace_back(json::parse(line)->at("target").as_string());
    }
    return out;
  }
  // The task under `key` ended (its entry is gone).
  // The task under `key` waits for its connection.
  bool task_listening(std::string_view key) {
    // Polled, because the task takes up its wait on the runtime and may not be there yet when the
    // start command returns. The entry can also be missing, hence the null check.
    return nuvra::testing::eventually([&] {
      auto task = h().state<ConnectionOAuthRuntimeState>()->find(std::string(key));
      return task && task->listening();
    });
  }
  // A task removes its own entry as its last step, so a missing entry means that its events and
  // records are complete. A key that was never tracked counts as done at once.
  bool task_done(std::string_view key) {
    return nuvra::testing::eventually(
        [&] { return !h().state<ConnectionOAuthRuntimeState>()->find(std::string(key)); });
  }
  // Loads the registry anew on each call, so a test sees the state at that moment. Null stands
  // both for a registry that does not load and for an instance without an entry.
  bj::value entry(std::string_view instance) const {
    auto registry = domain::connectors::auth::load_current_connection_auth_registry();
    if (!registry) return nullptr;
    auto found = registry->connections.find(std::string(instance));
    if (found == registry->connections.end()) return nullptr;
    return to_json_value(found->second);
  }
  // The messages of the connection events with one lifecycle state, in the order of the recorded
  // events; other events are passed over.
  std::vector<std::string> events_of(std::string_view state) {
    std::vector<std::string> out;
    for (const auto& e : h().app().events()) {
      if (e.event != "connection-auth-updated") continue;
      bj::value payload = *json::parse(e.payload_json);
      if (payload.at("lifecycleState").as_string() == state)
        out.emplace_back(payload.at("message").as_string());
    }
    return out;
  }
  // The bytes of every regular file under the test's directory in one string, so that a search for
  // a secret covers the registry, the vault and the logs alike.
  std::string everything_stored() const {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(temp_path())) {
      if (e.is_regular_file()) out += nuvra::testing::read_file(e.path());
    }
    return out;
  }

  nuvra::testing::FakeOAuthServer provider_;
  std::uint16_t google_port_ = 0;
  std::uint16_t feishu_port_ = 0;
  std::unique_ptr<nuvra::testing::CommandHarness> harness_;
};

TEST_F(OAuthFlowTest, AGoogleConnectFromStartToConnected) {
  provider_.set_gmail_address("person@example.com");
  bj::value result = start_google();
  ASSERT_TRUE(result.is_object());
  // The start was given " app:gmail ": the id has been trimmed and its alias resolved.
  EXPECT_EQ(result.at("instanceId"), "app:google-drive");
  EXPECT_EQ(result.at("connectorId"), "google");
  // The start passed no scopes, so this is the default set.
  EXPECT_EQ(result.at("scopes"), bj::array({"https://www.googleapis.com/auth/gmail.readonly"}));
  EXPECT_EQ(
      result.at("redirectUri").as_string(),
      "http://localhost:" + std::to_string(google_port_) + "/connections/google/oauth/callback");
  EXPECT_EQ(result.at("openedInBrowser"), true);
  const std::string url(result.at("browserUrl").as_string());
  EXPECT_TRUE(
      url.starts_with(provider_.origin() + "/o/oauth2/v2/auth?response_type=code&client_id=gcid&"))
      << url;
  EXPECT_NE(url.find("&code_challenge_method=S256&access_type=offline&prompt=consent"),
            std::string::npos);
  // The browser was sent to exactly the URL that the command returned, and once.
  EXPECT_EQ(opened(), std::vector<std::string>{url});
  // The pending state is stored and announced by the start itself, before any browser has visited.
  EXPECT_EQ(entry("app:google-drive").at("lifecycleState"), "pending");
  EXPECT_EQ(events_of("pending"), std::vector<std::string>{"Google OAuth started"});

  // Plays the browser: it visits the authorize URL, takes the redirect and calls the loopback
  // listener, whose raw answer comes back.
  nuvra::testing::FollowedRedirect visit = provider_.follow(url);
  ASSERT_EQ(visit.authorize_status, 302);
  ASSERT_TRUE(visit.callback_response.starts_with("HTTP/1.1 200 OK\r\n"))
      << visit.callback_response;
  EXPECT_NE(
      visit.callback_response.find("Google OAuth connected successfully. You can return to Nuvra."),
      std::string::npos);
  EXPECT_NE(visit.callback_response.find("Connection: close\r\n"), std::string::npos);
  // The page is sent before the connection is announced and the entry removed, so having the
  // answer is not enough: the events are read only after the task is done.
  ASSERT_TRUE(task_done(kGoogleInstance));
  bj::value stored = entry("app:google-drive");
  EXPECT_EQ(stored.at("lifecycleState"), "connected");
  EXPECT_EQ(stored.at("auth").at("accountEmail"), "person@example.com");
  // Connecting with a client id and secret of the user's own is recorded as "byo_oauth". The exact
  // comparison also shows that nothing else, such as the secret, went into the configuration.
  EXPECT_EQ(stored.at("auth").at("connectionConfig"), bj::object({{"authMode", "byo_oauth"}}));
  EXPECT_EQ(stored.at("auth").at("refreshAvailable"), true);
  EXPECT_EQ(events_of("connected"), std::vector<std::string>{"Google OAuth connected"});
  const std::string audit = nuvra::testing::read_file(storage::manager_audit_log_path());
  EXPECT_NE(audit.find("[connection_auth.oauth.start] instance=app:google-drive, connector=google, "
                       "generation=1, opened_in_browser=true"),
            std::string::npos)
      << audit;
  // The same generation as in the start line, which ties the two audit lines to one attempt.
  EXPECT_NE(audit.find("[connection_auth.oauth.connected] instance=app:google-drive, "
                       "connector=google, generation=1"),
            std::string::npos);
  // The token request carried PKCE and the client's secret last.
  const auto token = provider_.requests_to("/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_TRUE(token[0].body.starts_with("grant_type=authorization_code&client_id=gcid&code="));
  EXPECT_TRUE(token[0].body.ends_with("&client_secret=gsecret"));
  // The listener is gone and no token, nor the client secret, is stored in the clear.
  EXPECT_FALSE(nuvra::testing::loopback_port_accepts(google_port_));
  const std::string stored_bytes = everything_stored();
  // Searching for the raw token text is enough to find a copy in any file, whatever its format.
  for (const std::string& t : provider_.issued_tokens()) {
    EXPECT_EQ(stored_bytes.find(t), std::string::npos) << t;
  }
  EXPECT_EQ(stored_bytes.find("gsecret"), std::string::npos);
}

TEST_F(OAuthFlowTest, RefreshesCommitUnderTheNextGenerationAndFailuresAreCounted) {
  // Not connected yet, and ids that no refresh serves.
  EXPECT_EQ(h().call("connection_auth_refresh", R"({"instanceId":"app:google-drive"})").error(),
            "connection app:google-drive 尚未连接，无法刷新");
  EXPECT_EQ(h().call("connection_auth_refresh", R"({"instanceId":"  "})").error(),
            "连接实例不能为空");
  EXPECT_EQ(h().call("connection_auth_refresh", R"({"instanceId":"app:notion"})").error(),
            "Notion authorization cannot be refreshed. Reconnect the account to continue.");
  // An id that merely begins like a known one is not taken for it.
  EXPECT_EQ(h().call("connection_auth_refresh", R"({"instanceId":"app:notionx"})").error(),
            "connection missing");
  EXPECT_EQ(h().call("connection_auth_refresh", R"({"instanceId":7})").error(),
            "invalid args `instanceId` for command `connection_auth_refresh`: invalid type: "
            "integer `7`, expected a string");

  bj::value result = start_google();
  ASSERT_TRUE(provider_.follow(std::string(result.at("browserUrl").as_string()))
                  .callback_response.starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(task_done(kGoogleInstance));
  // Kept to show later that the refresh really replaced the access token.
  const std::string first_access = provider_.issued_tokens().front();

  // The provider fails for now: the error is returned and counted, the connection stays usable
  // (a revoked grant would end refreshing at once).
  provider_.script("/token", {500, "application/json", R"({"error":"backend"})"});
  const std::string refused =
      h().call("connection_auth_refresh", R"({"instanceId":" app:gmail "})").error();
  EXPECT_TRUE(refused.starts_with("Google OAuth token 失败: HTTP 500")) << refused;
  bj::value after_failure = entry("app:google-drive");
  EXPECT_EQ(after_failure.at("lifecycleState"), "connected");
  // A failed refresh does not move the generation; it only raises the count of attempts.
  EXPECT_EQ(after_failure.at("generation"), 1);
  EXPECT_EQ(after_failure.at("auth").at("refreshAttempts"), 1);

  auto out = h().call("connection_auth_refresh", R"({"instanceId":"app:google-drive"})");
  ASSERT_TRUE(out.ok) << out.json;
  bj::value snapshot = *json::parse(out.json);
  EXPECT_EQ(snapshot.at("lifecycleState"), "connected");
  // A successful refresh commits under the next generation, here 1 to 2, and the stored entry
  // below has its failure count and last error cleared.
  EXPECT_EQ(snapshot.at("generation"), 2);
  EXPECT_EQ(snapshot.at("authKind"), "oauth");
  EXPECT_EQ(snapshot.at("hasSecretRef"), true);
  bj::value stored = entry("app:google-drive");
  EXPECT_EQ(stored.at("auth").at("refreshAttempts"), nullptr);
  EXPECT_EQ(stored.at("auth").at("lastError"), nullptr);
  // The refresh form in its order, with the client the tokens were issued to.
  const auto token = provider_.requests_to("/token");
  // Three requests in order: the code exchange, the refresh that failed and the refresh that
  // succeeded, so index 2 is the one to examine.
  ASSERT_EQ(token.size(), 3u);
  EXPECT_TRUE(token[2].body.starts_with("grant_type=refresh_token&client_id=gcid&refresh_token="))
      << token[2].body;
  EXPECT_TRUE(token[2].body.ends_with("&client_secret=gsecret"));
  // The new access token is in the vault; the reply had no refresh token, so the old one stays
  // and a second refresh works with it.
  auto loaded = domain::connectors::auth::load_connection_auth_state(
      domain::connectors::auth::resolve_connection_auth_registry_path(), kGoogleInstance);
  // Three conditions: the load succeeded, the instance has a state, and its secret was found in
  // the vault.
  ASSERT_TRUE(loaded && *loaded && (*loaded)->secret);
  EXPECT_NE((*loaded)->secret->access_token, first_access);
  EXPECT_EQ((*loaded)->secret->access_token, provider_.issued_tokens().back());
  // This works only if the first refresh kept the old refresh token, since the provider's reply
  // brought no new one.
  ASSERT_TRUE(h().call("connection_auth_refresh", R"({"instanceId":"app:google-drive"})").ok);
  EXPECT_EQ(entry("app:google-drive").at("generation"), 3);

  // One line a successful refresh, naming the generation it began with; the failed one wrote
  // none.
  const std::string audit = nuvra::testing::read_file(storage::manager_audit_log_path());
  std::vector<std::string> refresh_lines;
  // Collects each audit line with this tag from the tag to the end of its line; resuming at `at +
  // 1` keeps the search from finding the same tag again.
  for (std::size_t at = audit.find("[connection_auth.refresh] "); at != std::string::npos;
       at = audit.find("[connection_auth.refresh] ", at + 1)) {
    refresh_lines.push_back(audit.substr(at, audit.find('\n', at) - at));
  }
  EXPECT_EQ(refresh_lines,
            (std::vector<std::string>{
                "[connection_auth.refresh] instance=app:google-drive, connector=google, "
                "generation=1",
                "[connection_auth.refresh] instance=app:google-drive, connector=google, "
                "generation=2"}))
      << audit;
  // Three, because the failed refresh was announced as well before the provider answered.
  EXPECT_EQ(events_of("refreshing"), std::vector<std::string>(3, "Google OAuth refresh started"));
  // The event carries the same text as the command's error. A failure that will be retried is not
  // announced as "error", which the next line checks.
  EXPECT_EQ(events_of("retry_scheduled"), std::vector<std::string>{refused});
  EXPECT_TRUE(events_of("error").empty());
  EXPECT_EQ(events_of("connected").back(), "Google OAuth refreshed");
  EXPECT_EQ(snapshot.at("displayName"), "Google Drive");
  EXPECT_EQ(snapshot.at("connectorId"), "google");
  // The same search as after a connect, now that refreshed tokens have passed through the vault
  // too.
  const std::string stored_bytes = everything_stored();
  for (const std::string& t : provider_.issued_tokens()) {
    EXPECT_EQ(stored_bytes.find(t), std::string::npos) << t;
  }
}

TEST_F(OAuthFlowTest, AFeishuRefreshPostsTheAppAndTheRefreshToken) {
  write_feishu_config();
  bj::value result = start(R"({"instanceId":"channel:feishu"})");
  ASSERT_TRUE(provider_.follow(std::string(result.at("browserUrl").as_string()))
                  .callback_response.starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(task_done(kFeishuInstance));
  auto out = h().call("connection_auth_refresh", R"({"instanceId":"channel:feishu"})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(json::parse(out.json)->at("generation"), 2);
  const auto token = provider_.requests_to("/open-apis/authen/v2/oauth/token");
  ASSERT_EQ(token.size(), 2u);
  bj::value body = *json::parse(token[1].body);
  // Compares the whole object, so an extra or missing field fails. The refresh token is taken from
  // the body itself: this checks that the field is there, not which value it has.
  EXPECT_EQ(body, bj::object({{"grant_type", "refresh_token"},
                              {"client_id", "feishu-app"},
                              {"client_secret", "feishu-secret"},
                              {"refresh_token", body.at("refresh_token")}}));
  // The account's identity from the connect survives the refresh.
  EXPECT_EQ(entry("channel:feishu").at("auth").at("openId"), "ou_fake");
}

TEST_F(OAuthFlowTest, GoogleRefusalsInTheirOrder) {
  struct Case {
    // Runs after the start and before the visit, so it shapes the provider's behaviour for this
    // one attempt.
    std::function<void()> arrange;
    std::string status;
    std::string message;
    std::string after;  // the entry's lifecycle state afterwards
  };
  // The cases follow the callback's checks: the provider's own error first, then the claim of the
  // session by its state, then the token exchange. Each case passes the checks before its own.
  const Case cases[] = {
      {[&] { provider_.next_authorize({.error = "access_denied"}); }, "400 Bad Request",
       "access_denied", "error"},
      {[&] {
         // The description is preferred to the bare error code, and its markup must reach the page
         // escaped.
         provider_.next_authorize(
             {.error = "access_denied", .error_description = "The user said <no> & left"});
       },
       "400 Bad Request", "The user said &lt;no&gt; &amp; left", "error"},
      {[&] { provider_.next_authorize({.state_override = "forged"}); }, "400 Bad Request",
       "未找到匹配的 connection OAuth pending session", "pending"},
      {[&] {
         // The browser's request was in order and the exchange behind it failed, hence a 500 and
         // not a 400.
         provider_.script("/token", {400, "application/json", R"({"error":"invalid_grant"})"});
       },
       "500 Internal Server Error", "Google OAuth token 失败: HTTP 400 Bad Request", "error"},
  };
  // Each round starts anew on the same instance; a session left pending by the round before does
  // not stand in the way.
  for (const Case& c : cases) {
    bj::value result = start_google();
    c.arrange();
    nuvra::testing::FollowedRedirect visit =
        provider_.follow(std::string(result.at("browserUrl").as_string()));
    EXPECT_TRUE(visit.callback_response.starts_with("HTTP/1.1 " + c.status))
        << visit.callback_response;
    EXPECT_NE(visit.callback_response.find(c.message), std::string::npos)
        << visit.callback_response;
    ASSERT_TRUE(task_done(kGoogleInstance));
    // The forged state is the one case that leaves the entry pending: no session could be claimed,
    // so there is no attempt to record the failure under.
    EXPECT_EQ(entry("app:google-drive").at("lifecycleState").as_string(), c.after) << c.message;
  }
  // A refused claim records nothing: the session is still there to be claimed.
  auto registry = domain::connectors::auth::load_current_connection_auth_registry();
  ASSERT_TRUE(registry);
  // The stored error keeps the provider's raw body. On the page its quotes are escaped, which is
  // why the case above compares only the part before the body.
  EXPECT_EQ(entry("app:google-drive").at("auth").at("lastError"),
            "Google OAuth token 失败: HTTP 400 Bad Request {\"error\":\"invalid_grant\"}");
  // Four events for three recorded failures: the forged state is announced too, although the
  // registry keeps "pending".
  EXPECT_EQ(events_of("error").size(), 4u);
}

TEST_F(OAuthFlowTest, APageIconRequestEndsTheAttemptAndATakenPortStoresNothing) {
  bj::value result = start_google();
  // The listener serves exactly one connection, so even a browser's own request for an icon uses
  // up the attempt.
  const std::string icon = nuvra::testing::http_get_raw(
      "http://127.0.0.1:" + std::to_string(google_port_) + "/favicon.ico");
  EXPECT_TRUE(icon.starts_with("HTTP/1.1 400 Bad Request")) << icon;
  EXPECT_NE(icon.find("OAuth callback 路径错误: /favicon.ico"), std::string::npos);
  ASSERT_TRUE(task_done(kGoogleInstance));
  // The real callback afterwards finds no server.
  EXPECT_TRUE(
      provider_.follow(std::string(result.at("browserUrl").as_string())).callback_response.empty());
  EXPECT_EQ(entry("app:google-drive").at("lifecycleState"), "error");

  // Holds a loopback port for the rest of the test, so that the callback cannot bind it.
  nuvra::testing::LoopbackListener taker(nuvra::testing::LoopbackListener::Family::kIpv4, true);
  env_.set("NUVRA_OAUTH_CALLBACK_PORT_GOOGLE", std::to_string(taker.port()));
  // Read before the refused start and compared after it: the port is tried before the registry is
  // touched, so a failed bind leaves no new generation behind.
  const std::uint64_t before =
      entry("app:google-drive").at("generation").to_number<std::uint64_t>();
  const std::string refused =
      h().call("connection_start_oauth",
               R"({"input":{"instanceId":"app:google-drive","clientId":"gcid"}})")
          .error();
  EXPECT_TRUE(refused.starts_with(
      "Google OAuth callback 端口绑定失败(127.0.0.1:" + std::to_string(taker.port()) + "): "))
      << refused;
  EXPECT_EQ(entry("app:google-drive").at("generation").to_number<std::uint64_t>(), before);
}

TEST_F(OAuthFlowTest, AFeishuConnectAndASecondStartThatReplacesTheFirst) {
  write_feishu_config();
  bj::value first = start(R"({"instanceId":" channel:feishu ","scopes":["b"," a ","","b"]})");
  // From "b", " a ", "" and "b": trimmed, the empty one and the duplicate dropped, the rest
  // sorted, and "offline_access" added.
  EXPECT_EQ(first.at("scopes"), bj::array({"a", "b", "offline_access"}));
  EXPECT_TRUE(
      std::string(first.at("browserUrl").as_string())
          .starts_with(provider_.origin() +
                       "/open-apis/authen/v1/authorize?response_type=code&client_id=feishu-app&"));
  // Waiting first makes sure that the second start displaces a task that is really holding the
  // port.
  ASSERT_TRUE(task_listening(kFeishuInstance));
  auto runtime = h().state<ConnectionOAuthRuntimeState>();
  // The shared pointer keeps the first task alive after the map has dropped it, so its aborted
  // flag can still be read.
  const auto first_task = runtime->find(std::string(kFeishuInstance));
  bj::value second = start(R"({"instanceId":"channel:feishu"})");
  // The scopes of the first start are not carried over.
  EXPECT_EQ(second.at("scopes"), bj::array({"offline_access"}));
  EXPECT_TRUE(first_task->aborted());
  EXPECT_NE(runtime->find(std::string(kFeishuInstance)), first_task);
  ASSERT_TRUE(task_listening(kFeishuInstance));
  // The first attempt's state belongs to a removed session.
  nuvra::testing::FollowedRedirect old_visit =
      provider_.follow(std::string(first.at("browserUrl").as_string()));
  EXPECT_NE(old_visit.callback_response.find("未找到匹配的 connection OAuth pending session"),
            std::string::npos)
      << old_visit.callback_response;
  // The stale visit reached the second task, which listens on the same port, and used up its only
  // request. That is why a third start is needed.
  ASSERT_TRUE(task_done(kFeishuInstance));
  bj::value third = start(R"({"instanceId":"channel:feishu"})");
  ASSERT_TRUE(task_listening(kFeishuInstance));
  nuvra::testing::FollowedRedirect visit =
      provider_.follow(std::string(third.at("browserUrl").as_string()));
  ASSERT_TRUE(visit.callback_response.starts_with("HTTP/1.1 200 OK")) << visit.callback_response;
  ASSERT_TRUE(task_done(kFeishuInstance));
  bj::value stored = entry("channel:feishu");
  EXPECT_EQ(stored.at("lifecycleState"), "connected");
  EXPECT_EQ(stored.at("auth").at("openId"), "ou_fake");
  // The connection was committed under the generation that the third start returned.
  EXPECT_EQ(stored.at("generation"), third.at("generation"));
  const auto token = provider_.requests_to("/open-apis/authen/v2/oauth/token");
  // One request in total: the stale visit was refused at the claim and never got as far as the
  // token exchange.
  ASSERT_EQ(token.size(), 1u);
  bj::value body = *json::parse(token[0].body);
  EXPECT_EQ(body.at("scope"), "offline_access");
  EXPECT_EQ(
      body.at("redirect_uri").as_string(),
      "http://localhost:" + std::to_string(feishu_port_) + "/connections/feishu/oauth/callback");
  EXPECT_EQ(events_of("connected"), std::vector<std::string>{"Feishu OAuth connected"});
}

TEST_F(OAuthFlowTest, ACommitTheRegistryRefusesLeavesNoSecret) {
  bj::value first = start_google();
  // The token answer waits; meanwhile a new start moves the generation on.
  provider_.script("/token",
                   {200, "application/json",
                    R"({"access_token":"late-access","refresh_token":"late-refresh"})", 1500ms});
  std::string page;
  // On a thread of its own, because the visit blocks until the page arrives, and the page waits
  // for the delayed token answer.
  std::thread visitor([&] {
    page = provider_.follow(std::string(first.at("browserUrl").as_string())).callback_response;
  });
  // Once the token request is there, the first attempt has claimed its session and is waiting in
  // the middle of its exchange; only then does the second start overtake it.
  ASSERT_TRUE(nuvra::testing::eventually([&] { return !provider_.requests_to("/token").empty(); }));
  // Fetched before the second start replaces it in the map, so that its end can be awaited below.
  auto first_task = h().state<ConnectionOAuthRuntimeState>()->find(std::string(kGoogleInstance));
  bj::value second = start_google();
  // The visitor writes `page`; joining makes it complete before it is read.
  visitor.join();
  ASSERT_TRUE(nuvra::testing::eventually([&] { return first_task->finished(); }));
  // The abort does not cut off a request already being handled, so the browser still gets an
  // answer: the commit's refusal.
  EXPECT_TRUE(page.starts_with("HTTP/1.1 500 Internal Server Error")) << page;
  EXPECT_NE(page.find("connection OAuth attempt is no longer active"), std::string::npos) << page;
  // The late result changed nothing: the newer attempt waits, and no envelope holds its tokens.
  EXPECT_EQ(entry("app:google-drive").at("lifecycleState"), "pending");
  EXPECT_EQ(entry("app:google-drive").at("generation"), second.at("generation"));
  std::error_code ec;
  std::size_t envelopes = 0;
  // With an error code given, a secrets directory that does not exist yields an empty loop rather
  // than an exception, and the count stays 0.
  for (const auto& e :
       std::filesystem::directory_iterator(storage_plane::connection_auth_secrets_dir(), ec)) {
    const std::string name = e.path().filename().string();
    // The vault's key file and its rotation journal lie in the same directory and are not
    // envelopes, so they must not be counted.
    if (e.path().extension() == ".json" && name != sv::kVaultKeyFile &&
        name != sv::kRotationJournalFile) {
      ++envelopes;
    }
  }
  EXPECT_EQ(envelopes, 0u);
}

TEST_F(OAuthFlowTest, ABrowserThatDoesNotOpenIsNoError) {
  nuvra::testing::write_file(platform::shell_sink_dir() / "fail-next", "no browser here");
  bj::value result = start_google();
  EXPECT_EQ(result.at("openedInBrowser"), false);
  EXPECT_NE(
      nuvra::testing::read_file(storage::manager_audit_log_path()).find("opened_in_browser=false"),
      std::string::npos);
}

TEST_F(OAuthFlowTest, StartRefusals) {
  EXPECT_EQ(h().call("connection_start_oauth", R"({"input":{"instanceId":"app:nothing"}})").error(),
            "连接实例不存在: app:nothing");
  // Notion without a client of the user's own and without a usable broker: both reasons.
  env_.unset("NUVRA_NOTION_CLIENT_ID");
  // A broker URL with a scheme other than HTTP, so the fallback fails without a request to any
  // server.
  env_.set("NUVRA_NOTION_OAUTH_BROKER_START_URL", "ftp://broker.example/start");
  const std::string notion =
      h().call("connection_start_oauth", R"({"input":{"instanceId":"app:notion"}})").error();
  EXPECT_TRUE(notion.starts_with("Notion OAuth app credentials are missing.")) << notion;
  EXPECT_NE(notion.find(" Broker fallback failed: "), std::string::npos) << notion;
  // A refused start leaves no callback task behind.
  EXPECT_FALSE(h().state<ConnectionOAuthRuntimeState>()->find("app:notion"));
  // The mode is compared as written: capitals make it invalid.
  EXPECT_EQ(h().call("connection_start_oauth",
                     R"({"input":{"instanceId":"app:google-drive","authMode":"BYO_OAUTH"}})")
                .error(),
            "google_auth_mode_invalid");
  // An empty client secret still conflicts with the managed mode: it is the presence of the field
  // that counts, not its content.
  EXPECT_EQ(
      h().call(
             "connection_start_oauth",
             R"({"input":{"instanceId":"app:google-drive","authMode":"managed_oauth","clientSecret":""}})")
          .error(),
      "google_managed_credentials_conflict");
  EXPECT_EQ(h().call("connection_start_oauth",
                     R"({"input":{"instanceId":"app:google-drive","authMode":"managed_oauth"}})")
                .error(),
            "google_managed_not_configured");
  // This test never calls write_feishu_config, so there is no app to connect with.
  EXPECT_EQ(
      h().call("connection_start_oauth", R"({"input":{"instanceId":"channel:feishu"}})").error(),
      "Feishu channel configuration is missing.");
  // The array form of the input reads like the object form.
  EXPECT_EQ(
      h().call("connection_start_oauth", R"({"input":["app:nothing",null,null,null,null,null,{}]})")
          .error(),
      "连接实例不存在: app:nothing");
}

TEST_F(OAuthFlowTest, AWaitThatRunsOutSweepsTheSessionAndSaysSo) {
  auto location = domain::connectors::auth::resolve_connection_auth_registry_path();
  domain::connectors::auth::PendingOAuthStart pending;
  pending.instance_id = std::string(kFeishuInstance);
  pending.connector_id = "feishu";
  // The session expires the moment it is created, so the wait falls back to its minimum of one
  // second and the test stays short.
  pending.validity_seconds = 0;
  auto session = domain::connectors::auth::create_pending_oauth_session(location, pending);
  ASSERT_TRUE(session);
  auto runtime = h().state<ConnectionOAuthRuntimeState>();
  EXPECT_EQ(oauth_callback_wait_seconds(*session), 1);
  // Spawned by hand with no listener, so the task binds its own. The key "t" is not one that
  // TearDown ends, so the test has to see the task finish itself.
  runtime->track(
      "t", OAuthCallbackTask::spawn(
               CallbackTaskSpec{AppRef(h().app()), runtime, "t", session->instance_id, *session,
                                kFeishuCallback, connection_callback_policy(kFeishuCallback),
                                feishu_callback_steps(*session)},
               std::nullopt));
  ASSERT_TRUE(task_done("t"));
  // A time-out has a lifecycle state of its own and is not reported as "error".
  EXPECT_EQ(events_of("token_expired"),
            std::vector<std::string>{"Feishu OAuth callback waiting timed out"});
  // The connection policy sweeps expired sessions on a time-out, so the one created above is gone.
  EXPECT_TRUE(
      domain::connectors::auth::load_current_connection_auth_registry()->pending_sessions.empty());
  auth::ConnectionPendingOAuthSession unreadable = *session;
  // An expiry that cannot be read as a time gives the fixed wait of 300 seconds instead of a
  // failure.
  unreadable.expires_at = "soon";
  EXPECT_EQ(oauth_callback_wait_seconds(unreadable), 300);
}

}  // namespace
}  // namespace nuvra::commands::connectors
