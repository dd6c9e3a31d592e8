// Provider-pool OAuth connects: the preparation's refusals in order (nothing stored), the
// client and scope rules; a connect through the command against a TLS token endpoint with the
// Basic method, its refresh, and the callback's refusals.
#include "commands/connectors/provider_pool_connect.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/connection_test_support.h"
#include "domain/connectors/auth/auth_registry.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "testing/commands/command_harness.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace records = domain::connectors::records;

records::ConnectionInstance pool_instance(std::string connector, std::string oauth_json) {
  records::ConnectionInstance i;
  i.id = "app:" + connector;
  i.connector_id = connector;
  i.kind = "app";
  i.source_kind = "provider_pool";
  i.display_name = "Coda";
  i.metadata_json = *json::parse(R"({"officialBaseUrl":"https://api.coda.test","auth":{"type":)"
                                 R"("oauth2","oauth":)" +
                                 oauth_json + "}}");
  return i;
}

const std::string kOAuth =
    R"({"authorizationUrl":"https://auth.coda.test/authorize","tokenUrl":"https://auth.coda.test/token",)"
    R"("tokenAuthMethod":"client_secret_basic","scopes":["b","a"]})";

TEST(ProviderPoolPreparation, RefusalsInOrderAndTheClientRules) {
  using Opt = std::optional<std::string>;
  auth::ConnectionSecretValue stored;
  stored.oauth_client_id = "stored-id";
  stored.oauth_client_secret = "stored-secret";
  struct Case {
    records::ConnectionInstance instance;
    Opt client_id;
    Opt client_secret;
    std::optional<auth::ConnectionSecretValue> stored;
    std::string error;
  };
  records::ConnectionInstance not_pool = pool_instance("coda", kOAuth);
  not_pool.source_kind = "provider-api";
  records::ConnectionInstance no_oauth2 = pool_instance("coda", kOAuth);
  no_oauth2.metadata_json.as_object()["auth"].as_object()["type"] = "apiKey";
  const std::vector<Case> cases = {
      {not_pool, "id", "s", std::nullopt,
       "[provider_oauth_runtime_unavailable] Coda is not a Provider Pool connection."},
      {pool_instance("coda",
                     R"({"authorizationUrl":"http://plain.test/a","tokenUrl":"https://t"})"),
       "id", "s", std::nullopt, ""},
      {pool_instance("coda", kOAuth), "  ", "s", std::nullopt,
       "[provider_oauth_app_credentials_missing] Coda requires an OAuth client ID."},
      {pool_instance("coda", kOAuth), "id", std::nullopt, std::nullopt,
       "[provider_oauth_app_credentials_missing] Coda requires an OAuth client secret."},
  };
  for (const Case& c : cases) {
    auto got = prepare_provider_pool_oauth(c.instance, c.client_id, c.client_secret, c.stored,
                                           std::nullopt, {});
    ASSERT_FALSE(got) << c.error;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      EXPECT_TRUE(got.error().text().ends_with(
          " Coda requires a provider-specific OAuth executor before it can be connected."))
          << got.error().text();
    }
  }
  // The manifest check follows the runtime check.
  auto oauth1 = prepare_provider_pool_oauth(no_oauth2, "id", "s", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(oauth1);
  // A blank client of the start falls back to the stored one; scopes are the declared ones.
  auto fallback = prepare_provider_pool_oauth(pool_instance("coda", kOAuth), " ", std::nullopt,
                                              stored, std::nullopt, {});
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->client_id, "stored-id");
  EXPECT_EQ(fallback->client_secret, "stored-secret");
  EXPECT_EQ(fallback->scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(fallback->pkce);
  EXPECT_EQ(fallback->official_base_url, "https://api.coda.test");
  // Requested scopes: blanks dropped, repeats once, spaces kept.
  auto scoped = prepare_provider_pool_oauth(pool_instance("coda", kOAuth), "id", "s", std::nullopt,
                                            std::vector<std::string>{"x", " ", "x", " x"}, {});
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->scopes, (std::vector<std::string>{" x", "x"}));
  // Bearer needs no secret; lower-case s256 is no PKCE.
  auto bearer = prepare_provider_pool_oauth(
      pool_instance("coda",
                    R"({"authorizationUrl":"https://a.test/a","tokenUrl":"https://a.test/t",)"
                    R"("tokenAuthMethod":"bearer_refresh_token","pkce":"s256"})"),
      "id", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(bearer) << bearer.error().text();
  EXPECT_FALSE(bearer->pkce);
  // Slack accepts only declared scopes.
  auto slack = prepare_provider_pool_oauth(pool_instance("slack", kOAuth), "id", "s", std::nullopt,
                                           std::vector<std::string>{"c"}, {});
  EXPECT_EQ(slack.error().text(),
            "[provider_oauth_scope_not_allowed] Slack read-only connection only accepts declared "
            "scopes.");
}

// An OAuth provider of the pool's shape under an id no generated letter uses, so the catalog's
// own entries never stand in for it.
class ProviderPoolConnectTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    utils::http_client::use_ca_bundle_for_testing(tls_.certificate_file().string());
    port_ = nuvra::testing::free_loopback_port();
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_PROVIDER_POOL", std::to_string(port_));
    const std::string oauth =
        R"({"authorizationUrl":"https://auth.coda.test/authorize","tokenUrl":")" + tls_.url() +
        R"(","tokenAuthMethod":"client_secret_basic","scopes":["docs.read"],"pkce":"S256"})";
    records::ConnectionInstance i = pool_instance("zz_docs_oauth", oauth);
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    auto s = db->prepare(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
        "updated_at) VALUES ('app:zz_docs_oauth', 'zz_docs_oauth', 'app', 'provider_pool', 'Coda', 'configured', "
        "'oauth', '[]', ?1, 't', 't')");
    ASSERT_TRUE(s && s->bind_text(1, json::write(i.metadata_json)) && s->run());
  }
  void TearDown() override {
    end_task(*harness_.state<ConnectionOAuthRuntimeState>(), "provider-pool:oauth");
    utils::http_client::use_ca_bundle_for_testing("");
    ConnectionsTest::TearDown();
  }
  std::string callback(const std::string& query) {
    return nuvra::testing::http_get_raw("http://127.0.0.1:" + std::to_string(port_) +
                                        "/connections/provider-pool/oauth/callback?" + query);
  }
  bool listening() {
    return nuvra::testing::eventually([&] {
      auto task = harness_.state<ConnectionOAuthRuntimeState>()->find("provider-pool:oauth");
      return task && task->listening();
    });
  }
  bool done() {
    return nuvra::testing::eventually([&] {
      return !harness_.state<ConnectionOAuthRuntimeState>()->find("provider-pool:oauth");
    });
  }
  bj::value start() {
    auto out = harness_.call(
        "connection_start_oauth",
        R"({"input":{"instanceId":"app:zz_docs_oauth","clientId":"cid","clientSecret":"csecret"}})");
    EXPECT_TRUE(out.ok) << out.json;
    return out.ok ? *json::parse(out.json) : bj::value(nullptr);
  }
  static std::string state_of(const std::string& url) {
    const std::size_t at = url.find("state=") + 6;
    return url.substr(at, url.find('&', at) - at);
  }
  nuvra::testing::TlsServer tls_;
  std::uint16_t port_ = 0;
  nuvra::testing::CommandHarness harness_;
};

std::string json_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(ProviderPoolConnectTest, ConnectWithTheBasicMethodThenRefresh) {
  bj::value started = start();
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started.at("connectorId"), "zz_docs_oauth");
  EXPECT_EQ(started.at("scopes"), bj::array{"docs.read"});
  const std::string url(started.at("browserUrl").as_string());
  EXPECT_TRUE(url.starts_with("https://auth.coda.test/authorize?client_id=cid&redirect_uri="))
      << url;
  EXPECT_NE(url.find("&code_challenge_method=S256"), std::string::npos);
  tls_.set_answer(json_answer(
      "200 OK", R"({"access_token":"pp-access","refresh_token":"pp-refresh","expires_in":3600})"));
  ASSERT_TRUE(listening());
  const std::string page = callback("code=the-code&state=" + state_of(url));
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  EXPECT_NE(page.find("Coda connected successfully. You can return to Nuvra."), std::string::npos);
  ASSERT_TRUE(done());
  ASSERT_EQ(tls_.requests().size(), 1u);
  const std::string exchange = tls_.requests()[0];
  EXPECT_NE(exchange.find("Authorization: Basic Y2lkOmNzZWNyZXQ="), std::string::npos);
  EXPECT_NE(exchange.find("code=the-code"), std::string::npos);
  EXPECT_NE(exchange.find("code_verifier="), std::string::npos);
  EXPECT_EQ(exchange.find("client_secret="), std::string::npos);
  const std::string audit = nuvra::testing::read_file(storage::manager_audit_log_path());
  EXPECT_NE(audit.find("[connection_auth.oauth.start] instance=app:zz_docs_oauth, connector=zz_docs_oauth, "
                       "generation=1, runtime=provider_pool_standard, opened_in_browser=true"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("[connection_auth.oauth.connected] instance=app:zz_docs_oauth, connector=zz_docs_oauth, "
                       "generation=1, runtime=provider_pool_standard"),
            std::string::npos);

  // The refresh uses the client stored with the tokens.
  tls_.set_answer(json_answer("200 OK", R"({"access_token":"pp-access-2","expires_in":3600})"));
  auto refreshed = harness_.call("connection_auth_refresh", R"({"instanceId":"app:zz_docs_oauth"})");
  ASSERT_TRUE(refreshed.ok) << refreshed.json;
  EXPECT_EQ(json::parse(refreshed.json)->at("generation"), 2);
  ASSERT_EQ(tls_.requests().size(), 2u);
  EXPECT_NE(tls_.requests()[1].find("refresh_token=pp-refresh"), std::string::npos);
  EXPECT_NE(tls_.requests()[1].find("Authorization: Basic Y2lkOmNzZWNyZXQ="), std::string::npos);
  const std::string registry = nuvra::testing::read_file(
      domain::connectors::auth::resolve_connection_auth_registry_path().path);
  EXPECT_EQ(registry.find("pp-access"), std::string::npos);
  EXPECT_EQ(registry.find("csecret"), std::string::npos);
}

TEST_F(ProviderPoolConnectTest, CallbackRefusalsAnswerTheBrowserAndAreRecorded) {
  struct Case {
    std::string query;
    std::string token_answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"error=access_denied&error_description=", "", ""},
      {"state={state}", "", "Provider OAuth callback is missing code."},
      {"code=c&state={state}",
       json_answer("400 Bad Request", R"({"error_description":"nope","error":"invalid_grant"})"),
       "[provider_oauth_exchange_failed] Provider returned HTTP 400 (invalid_grant)."},
      {"code=c&state={state}", json_answer("502 Bad Gateway", "<html>down</html>"),
       "[provider_oauth_exchange_failed] Invalid token response: "},
  };
  for (const Case& c : cases) {
    const std::string url(start().at("browserUrl").as_string());
    if (!c.token_answer.empty()) tls_.set_answer(c.token_answer);
    std::string query = c.query;
    if (auto p = query.find("{state}"); p != std::string::npos) query.replace(p, 7, state_of(url));
    ASSERT_TRUE(listening());
    const std::string answer = callback(query);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << c.query << answer;
    ASSERT_TRUE(done());
    auto registry = domain::connectors::auth::load_current_connection_auth_registry();
    ASSERT_TRUE(registry);
    const auto& state = registry->connections.at("app:zz_docs_oauth");
    ASSERT_TRUE(state.auth);
    EXPECT_TRUE(state.auth->last_error.value_or("<none>").starts_with(c.message))
        << c.query << " -> " << state.auth->last_error.value_or("<none>");
  }
}

}  // namespace
}  // namespace nuvra::commands::connectors
