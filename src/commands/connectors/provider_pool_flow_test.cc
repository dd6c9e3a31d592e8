// Provider-pool connects through the OAuth broker (the callback half) and the refresh of their
// tokens: through the broker, and at a provider's own token endpoint.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>

#include "commands/connectors/broker_oauth_flow.h"
#include "commands/connectors/connection_test_support.h"
#include "commands/connectors/projection_reads.h"
#include "commands/connectors/provider_pool_refresh.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/oauth/broker_oauth.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "platform/process.h"
#include "storage/manager_audit_log.h"
#include "storage/migrations.h"
#include "storage_plane/data_dir.h"
#include "testing/commands/command_harness.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "testing/test_environment.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;
using L = auth::ConnectionLifecycleState;

// Each test gets its own fake broker, a callback port on loopback and a command harness whose
// runtime state holds the callback task. begin_connect opens the session and hands back the
// browser URL, broker_.follow plays the browser up to the local callback, and done waits until the
// task is gone. Only then do the tests read the registry through state. Refreshes need no
// callback: they are called directly with a context built by action.
class ProviderPoolFlowTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    // The probe is there only to learn a free port number. It goes out of scope at the end of
    // SetUp, before begin_connect has the callback task listen on that port.
    nuvra::testing::LoopbackListener probe(nuvra::testing::LoopbackListener::Family::kIpv4, false);
    port_ = probe.port();
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_PROVIDER_POOL", std::to_string(port_));
    // The broker of connector "acme" is the fake one.
    env_.set("NUVRA_ACME_OAUTH_BROKER_BASE_URL", broker_.origin() + "/api/oauth/acme");
    // Built after both variables are set, so whatever reads them while the harness starts already
    // sees the test's port and broker.
    harness_ = std::make_unique<nuvra::testing::CommandHarness>();
  }
  void TearDown() override {
    // The runtime state belongs to the harness, so the task is ended while the harness still
    // exists. This also covers a test that returns without waiting for done, as the last step of
    // BrokerCallbackRefusals does.
    end_task(*harness_->state<ConnectionOAuthRuntimeState>(), "provider-pool:oauth");
    harness_.reset();
    ConnectionsTest::TearDown();
  }
  // A broker-backed pending session and its callback task; the browser URL.
  std::string begin_connect() {
    // The empty config document has no broker settings of its own, which leaves the environment
    // variable from SetUp to decide the address.
    auto endpoints = oauth::resolve_oauth_broker_endpoints("acme", "Acme", bj::object());
    EXPECT_TRUE(endpoints) << endpoints.error().text();
    auth::PendingOAuthStart start;
    start.instance_id = "app:acme";
    start.connector_id = "acme";
    start.scopes = {"read"};
    // The redirect URI stored with the session is the same one given to the start URL below; the
    // two have to agree for the callback to reach this port.
    start.context = oauth::broker_pending_session_context(
        *endpoints, default_redirect_uri(kProviderPoolCallback));
    auto session = auth::create_pending_oauth_session(location(), start);
    EXPECT_TRUE(session) << session.error().text();
    // The official base URL and the shopDomain pair are not part of the broker's answer. The first
    // test finds them again in the stored connection as base_url and as a connection_config entry.
    await_broker_oauth_callback(
        harness_->app(), harness_->state<ConnectionOAuthRuntimeState>(), *session,
        BrokerProviderRecord{"acme", "Acme",
                             *json::parse(R"({"officialBaseUrl":"https://api.acme.test"})")},
        {{"shopDomain", "x"}}, "provider-pool:oauth");
    // The URL must not be followed before the task listens: the broker redirects straight to the
    // local port, and an early redirect would find nobody there.
    EXPECT_TRUE(nuvra::testing::eventually([&] {
      auto task = harness_->state<ConnectionOAuthRuntimeState>()->find("provider-pool:oauth");
      return task && task->listening();
    }));
    auto url = oauth::build_oauth_broker_start_url(
        *session, *endpoints, default_redirect_uri(kProviderPoolCallback), {"read"});
    EXPECT_TRUE(url);
    return *url;
  }
  static auth::ConnectionAuthRegistryLocation location() {
    return auth::resolve_connection_auth_registry_path();
  }
  // Reads the registry anew on each call, so a copy taken earlier keeps the old generation and can
  // be compared with a later call. The lookup throws when the connection has no entry.
  auth::ConnectionAuthState state() { return location_registry().connections.at("app:acme"); }
  auth::ConnectionAuthRegistry location_registry() {
    return *auth::load_connection_auth_registry(location());
  }
  // A finished callback shows as the task no longer being found under its key. Tests wait for this
  // before they look at the stored outcome, because the page alone does not prove that the task
  // has ended.
  bool done() {
    return nuvra::testing::eventually([&] {
      return !harness_->state<ConnectionOAuthRuntimeState>()->find("provider-pool:oauth");
    });
  }
  // The argument is raw JSON text spliced in as the value of "auth", so it must be a complete JSON
  // value. The second document stays empty, which leaves the first one and the environment as the
  // sources of settings.
  ProviderPoolActionContext action(std::string auth_block) {
    ProviderPoolActionContext c;
    c.instance_id = "app:acme";
    c.provider_id = "acme";
    c.display_name = "Acme";
    c.action = "lead.list";
    c.first_document = *json::parse(R"({"auth":)" + auth_block + "}");
    c.second_document = bj::object();
    return c;
  }

  nuvra::testing::FakeOAuthServer broker_;
  std::uint16_t port_ = 0;
  std::unique_ptr<nuvra::testing::CommandHarness> harness_;
};

TEST_F(ProviderPoolFlowTest, ABrokerConnectThenItsRefreshes) {
  const std::string page = broker_.follow(begin_connect()).callback_response;
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  EXPECT_NE(page.find("Acme connected successfully. You can return to Nuvra."), std::string::npos);
  ASSERT_TRUE(done());
  auth::ConnectionAuthState s = state();
  EXPECT_EQ(s.lifecycle_state, L::kConnected);
  ASSERT_TRUE(s.auth);
  // This entry is what later sends the refresh to the broker: refresh_provider_pool_connection
  // compares it with "nuvra_broker" and otherwise goes to the provider's token endpoint.
  EXPECT_EQ(s.auth->connection_config.at("oauthTransport"), "nuvra_broker");
  EXPECT_EQ(s.auth->connection_config.at("shopDomain"), "x");
  EXPECT_EQ(s.auth->base_url, "https://api.acme.test");
  EXPECT_EQ(s.auth->account_label, "Broker Account");
  const auto exchange = broker_.requests_to("/api/oauth/acme/exchange");
  // One callback must lead to one exchange, since an authorization code is meant for a single use.
  ASSERT_EQ(exchange.size(), 1u);
  bj::value body = *json::parse(exchange[0].body);
  EXPECT_EQ(body.at("desktopRedirectUri").as_string(), default_redirect_uri(kProviderPoolCallback));
  EXPECT_NE(
      nuvra::testing::read_file(storage::manager_audit_log_path()).find("runtime=nuvra_broker"),
      std::string::npos);
  // The refresh takes the broker road: new access token, next generation.
  const std::string manifest =
      R"({"type":"oauth2","oauth":{"tokenUrl":"https://token.acme.test"}})";
  // The manifest needs a valid https tokenUrl even here, because the settings are checked before
  // the transport is chosen. Nothing is sent to that address.
  auto refreshed = refresh_provider_pool_oauth(action(manifest));
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  // s was copied before the refresh, so a connection at generation 1 must now stand at 2.
  EXPECT_EQ(state().generation, s.generation + 1);
  EXPECT_EQ(state().lifecycle_state, L::kConnected);
  ASSERT_TRUE(refreshed->access_token);
  EXPECT_TRUE(refreshed->access_token->starts_with("access-"));
  EXPECT_EQ(broker_.requests_to("/api/oauth/acme/refresh").size(), 1u);
  // A refresh token the broker no longer knows: HTTP 401, recorded as permanent.
  auto stored = state();
  // The secret is read and written back under the current generation, so the refresh token is the
  // only thing that differs from what the connect stored.
  auto secret =
      auth::read_connection_secret("app:acme", stored.generation, *stored.auth->secret_ref);
  ASSERT_TRUE(secret && *secret);
  auth::ConnectionSecretValue changed = **secret;
  changed.refresh_token = "forgotten";
  auto ref = auth::store_connection_secret("app:acme", stored.generation, changed);
  ASSERT_TRUE(ref);
  auth::ConnectionAuthRegistry registry = location_registry();
  // Storing a secret yields a new reference. Until the registry entry points to it, a refresh
  // would still use the old token.
  registry.connections.at("app:acme").auth->secret_ref = *ref;
  ASSERT_TRUE(auth::save_connection_auth_registry(location().path, registry));
  auto refused = refresh_provider_pool_oauth(action(manifest));
  ASSERT_FALSE(refused);
  // The words "HTTP 401" matter beyond the display: broker_refresh looks for them in the error
  // text to decide that the refresh token is exhausted.
  EXPECT_TRUE(refused.error().text().starts_with(
      "[provider_oauth_refresh_failed] Acme provider-pool action lead.list: Acme OAuth broker "
      "returned HTTP 401"))
      << refused.error().text();
  // An exhausted refresh moves the connection to the error state and stamps the time.
  // ADirectRefreshAtTheProvidersEndpoint shows the other outcome, where a failure that is not
  // exhausted leaves it connected.
  EXPECT_EQ(state().lifecycle_state, L::kError);
  EXPECT_TRUE(state().auth->refresh_exhausted_at);
}

// The half of the test below that runs in a process of its own: it begins a refresh of the
// parent's connection (same folders, same broker) and is killed while the broker holds it.
TEST_F(ProviderPoolFlowTest, DISABLED_RefreshInAProcessThatIsKilled) {
  // Both values come from the parent test through the environment. Run without them, the test
  // stops here and does not touch any folders.
  const char* root = std::getenv("NUVRA_TEST_KILLED_REFRESH_ROOT");
  const char* broker = std::getenv("NUVRA_TEST_KILLED_REFRESH_BROKER");
  ASSERT_TRUE(root && broker);
  const std::filesystem::path parent(root);
  // SetUp has already pointed this process at folders and a broker of its own; these lines replace
  // them with the parent's.
  env_.set("NUVRA_DATA_DIR", (parent / "data").string());
  env_.set("NUVRA_WORK_ROOT", (parent / "work").string());
  env_.set("NUVRA_STANDIN_ROOT", (parent / "standin").string());
  env_.set("HOME", (parent / "home").string());
  env_.set("NUVRA_ACME_OAUTH_BROKER_BASE_URL", broker);
  // Data from SetUp's folders may still be cached, so the caches and the vault session are dropped
  // after the variables change and before the first read of the parent's registry.
  storage_plane::reset_caches_for_testing();
  sv::reset_connection_vault_session_for_testing();
  auto refreshed = refresh_provider_pool_oauth(
      action(R"({"type":"oauth2","oauth":{"tokenUrl":"https://token.acme.test"}})"));
  // Reached only when the kill came too late; the parent then fails on the exit status.
  ADD_FAILURE() << (refreshed ? "refreshed" : refreshed.error().text());
}

// A process killed between a refresh's begin and its commit leaves the entry refreshing: no
// second refresh runs over it, the start-up recovery counts it as interrupted, and the next
// refresh works at the next generation.
TEST_F(ProviderPoolFlowTest, ARefreshKilledBeforeItsCommitLeavesTheNextOneWorking) {
  const std::string page = broker_.follow(begin_connect()).callback_response;
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  ASSERT_TRUE(done());
  // Kept for its generation, which the killed refresh must leave unchanged and the next successful
  // one must raise by exactly one.
  const auth::ConnectionAuthState before = state();
  const std::string manifest =
      R"({"type":"oauth2","oauth":{"tokenUrl":"https://token.acme.test"}})";
  // The broker holds the first refresh long enough for the kill to land before any answer.
  broker_.script("/api/oauth/acme/refresh",
                 {200, "application/json", R"({"accessToken":"late-token","expiresIn":3600})",
                  std::chrono::seconds(10)});
  // Set in this process so that the child inherits them; the spawn request carries no environment
  // of its own.
  env_.set("NUVRA_TEST_KILLED_REFRESH_ROOT", temp_path().string());
  env_.set("NUVRA_TEST_KILLED_REFRESH_BROKER", broker_.origin() + "/api/oauth/acme");
  platform::SpawnRequest request;
  // The link resolves to the running test binary, so the child executes the same build.
  request.program = std::filesystem::read_symlink("/proc/self/exe").string();
  // Both flags are needed: the filter selects the single test, and without the first flag its
  // DISABLED_ prefix would keep it from running.
  request.args = {"--gtest_also_run_disabled_tests",
                  "--gtest_filter=ProviderPoolFlowTest.DISABLED_RefreshInAProcessThatIsKilled"};
  request.capture_output = false;
  auto child = platform::spawn_process(request);
  ASSERT_TRUE(child) << child.error().text();
  // Once the broker has the request, the child has passed the begin step and cannot have
  // committed, which is the window this test is about. The result is only asserted after the kill
  // and the wait, so a failure here leaves no child behind.
  const bool sent = nuvra::testing::eventually(
      [&] { return broker_.requests_to("/api/oauth/acme/refresh").size() == 1; });
  ASSERT_TRUE((*child)->kill());
  auto ended = (*child)->wait();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(ended);
  // A signal proves that the kill ended the child. A normal exit, even one with a failed test, has
  // none.
  ASSERT_TRUE(ended->signal) << "the refresh process ended on its own";
  EXPECT_EQ(state().lifecycle_state, L::kRefreshing);
  EXPECT_EQ(state().generation, before.generation);

  // The entry still counts as refreshing, so the begin step refuses. The unchanged request count
  // below shows that the refusal came before anything was sent.
  EXPECT_FALSE(refresh_provider_pool_oauth(action(manifest)));
  EXPECT_EQ(broker_.requests_to("/api/oauth/acme/refresh").size(), 1u);

  ASSERT_TRUE(auth::recover_interrupted_connection_auth(location()));
  EXPECT_EQ(state().lifecycle_state, L::kConnected);
  EXPECT_EQ(state().auth->last_error, auth::kRefreshInterrupted);
  auto refreshed = refresh_provider_pool_oauth(action(manifest));
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  ASSERT_TRUE(refreshed->access_token);
  // The scripted answer belonged to the killed process. Seeing its token here would mean that the
  // second refresh had received the first one's reply.
  EXPECT_NE(*refreshed->access_token, "late-token");
  EXPECT_EQ(state().generation, before.generation + 1);
  EXPECT_EQ(state().lifecycle_state, L::kConnected);
}

// Both outcomes must show the same text twice, on the browser page and as last_error in the
// registry. The first is an error passed on by the broker, the second a state value that matches
// no pending session.
TEST_F(ProviderPoolFlowTest, BrokerCallbackRefusals) {
  struct Case {
    nuvra::testing::AuthorizeOutcome outcome;
    std::string text;
  };
  const Case cases[] = {
      {{.error = "access_denied"}, "access_denied"},
      {{.state_override = "forged"}, "未找到匹配的 connection OAuth pending session"},
  };
  for (const Case& c : cases) {
    // Each pass opens a new session for the same connection, so the second case also shows that an
    // earlier error state does not block another connect.
    const std::string url = begin_connect();
    // Set before the URL is followed, as the outcome applies to the next authorization the broker
    // handles.
    broker_.next_authorize(c.outcome);
    const std::string page = broker_.follow(url).callback_response;
    EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request")) << page;
    EXPECT_NE(page.find(c.text), std::string::npos) << page;
    ASSERT_TRUE(done());
    EXPECT_EQ(state().lifecycle_state, L::kError) << c.text;
    EXPECT_EQ(state().auth->last_error, c.text);
  }
  // A callback without a code, by hand.
  begin_connect();
  // The code parameter is present but empty, which counts as missing.
  const std::string page =
      nuvra::testing::http_get_raw("http://127.0.0.1:" + std::to_string(port_) +
                                   "/connections/provider-pool/oauth/callback?code=&state=s");
  EXPECT_NE(page.find("Provider OAuth callback is missing code."), std::string::npos) << page;
}

TEST_F(ProviderPoolFlowTest, RefreshSettingsAndFailureClassification) {
  struct Case {
    std::string block;
    std::string message;
  };
  const Case cases[] = {
      {R"({"type":"api_key"})", "Provider manifest does not declare oauth2 refresh."},
      {R"({"type":"oauth2","oauth":{"refreshTokenUrl":"","tokenUrl":"https://t"}})",
       "Provider manifest is missing refreshTokenUrl/tokenUrl."},
      {R"({"type":"oauth2","oauth":{"tokenUrl":"http://t"}})",
       "Provider refresh URL must be https."},
      {R"({"type":"oauth2","oauth":{"tokenUrl":" https://t","tokenAuthMethod":"private_key_jwt"}})",
       "Provider token auth method private_key_jwt requires a custom_code refresh executor."},
      {R"({"type":"oauth2","oauth":{"tokenUrl":"https://t","tokenRequestFormat":"xml"}})",
       "Provider token request format xml requires a custom_code refresh executor."},
  };
  for (const Case& c : cases) {
    auto config = build_provider_refresh_config(action(c.block));
    ASSERT_FALSE(config) << c.block;
    EXPECT_EQ(config.error().message, c.message);
  }
  // The URL and the method lose their surrounding blanks, while the separator is taken exactly as
  // written.
  auto config = build_provider_refresh_config(action(
      R"({"type":"oauth2","oauth":{"tokenUrl":" https://t ","tokenAuthMethod":" client_secret_basic ","scopeSeparator":","}})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->token_url, "https://t");
  EXPECT_EQ(config->token_auth_method, "client_secret_basic");
  EXPECT_EQ(config->scope_separator, ",");
  // "my-app.v2" becomes MY_APP_V2 and "client_id" becomes CLIENT_ID, which together give this
  // variable name.
  env_.set("NUVRA_CONNECTOR_MY_APP_V2_CLIENT_ID", "from-env");
  ProviderPoolActionContext other = action("{}");
  other.provider_id = "my-app.v2";
  EXPECT_EQ(lookup_provider_credential(other, "client_id"), "from-env");
  struct Classify {
    long status;
    std::string body;
    std::string code;
    std::string message;
    bool exhausted;
  };
  // The first row is decided by the error word in the body, the second by its status because the
  // body is empty, and the third by neither. Its number 17 still appears in the message as text.
  const Classify classified[] = {
      {400, R"({"error":"invalid_grant"})", "provider_oauth_refresh_exhausted",
       "Provider OAuth refresh failed with HTTP status 400 (invalid_grant).", true},
      {403, "{}", "provider_oauth_reconnect_required",
       "Provider OAuth refresh failed with HTTP status 403.", false},
      {500, R"({"errorCode":17})", "provider_oauth_refresh_failed",
       "Provider OAuth refresh failed with HTTP status 500 (17).", false},
  };
  for (const Classify& c : classified) {
    ProviderRefreshFailure f = classify_provider_refresh_failure(c.status, *json::parse(c.body));
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.exhausted, c.exhausted);
  }
}

TEST_F(ProviderPoolFlowTest, ADirectRefreshAtTheProvidersEndpoint) {
  // A connected provider-pool connection authorized directly (no broker transport).
  auth::PendingOAuthStart start;
  start.instance_id = "app:acme";
  start.connector_id = "acme";
  auto session = auth::create_pending_oauth_session(location(), start);
  ASSERT_TRUE(session);
  // Claiming the session by its nonce and committing at its generation does by hand what a
  // callback would do.
  ASSERT_TRUE(auth::claim_pending_oauth_session(location(), "app:acme", session->state_nonce));
  oauth::OAuthTokenGrant grant;
  grant.secret.access_token = "a0";
  grant.secret.refresh_token = "r0";
  // The empty last argument leaves the connection without an oauthTransport entry, so the refresh
  // takes the direct road.
  ASSERT_TRUE(
      commit_connection_oauth(location(), "app:acme", "acme", session->generation, grant, {}));
  // The endpoint answers "ok": no JSON, so the refresh fails and is counted.
  nuvra::testing::TlsServer tls;
  // The server's certificate is accepted only through this bundle. The setting is cleared right
  // after the call and before the assertions, so a failed one cannot carry it into later tests.
  utils::http_client::use_ca_bundle_for_testing(tls.certificate_file().string());
  // bearer_refresh_token is the one method that needs no client id. The grant above stored none,
  // and another method would fail before reaching the server.
  ProviderPoolActionContext c = action(R"({"type":"oauth2","oauth":{"tokenUrl":")" + tls.url() +
                                       R"(","tokenAuthMethod":"bearer_refresh_token"}})");
  auto refused = refresh_provider_pool_oauth(c);
  utils::http_client::use_ca_bundle_for_testing("");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "[provider_oauth_refresh_failed] Acme provider-pool action lead.list: Provider OAuth "
      "refresh returned invalid JSON: "))
      << refused.error().text();
  EXPECT_EQ(tls.answered(), 1u);
  // The failure is counted but is not exhausted, so the connection stays connected and the
  // refreshes below may begin again.
  EXPECT_EQ(state().auth->refresh_attempts, 1u);
  EXPECT_EQ(state().lifecycle_state, L::kConnected);
  // A client-secret method without a client id fails before any request.
  c = action(R"({"type":"oauth2","oauth":{"tokenUrl":"https://t"}})");
  EXPECT_EQ(refresh_provider_pool_oauth(c).error().text(),
            "[provider_oauth_client_config_missing] Acme provider-pool action lead.list: Provider "
            "OAuth clientId is missing.");
  // In this mode the detailed message gives way to a general one, and only the code tells what
  // went wrong. It therefore appears twice in the text.
  c.transient_browser_runtime = true;
  EXPECT_EQ(
      refresh_provider_pool_oauth(c).error().text(),
      "[provider_oauth_client_config_missing] Acme provider-pool action lead.list: "
      "Connection authorization could not be refreshed (provider_oauth_client_config_missing). "
      "Reconnect and retry.");
}

}  // namespace
}  // namespace nuvra::commands::connectors
