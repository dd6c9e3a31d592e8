// A provider-pool action on an OAuth connection whose token expired: refreshed at the
// provider's token endpoint (as the manifest describes it) before the request, committed in
// the registry, and a late commit of an overtaken refresh refused.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/provider_pool_refresh.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/provider_pool/action_executor.h"
#include "domain/connectors/provider_pool/provider_pool_test_support.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace pp = domain::connectors::provider_pool;
namespace auth = domain::connectors::auth;

// Runs provider-pool actions on a stored OAuth connection whose access token has expired, with a
// TLS server as the token endpoint and a second local server as the provider. The fixture stores
// the connection and installs the refresher that the executor calls before it sends the request.
// The tests then compare what each server received with what the auth registry holds afterwards.
// The last test leaves the executor out and calls the begin and commit steps of a refresh
// directly, to check how the generation guards a commit.
std::string token_answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class ProviderPoolActionTest : public pp::test_support::ProviderPoolTest {
 protected:
  void SetUp() override {
    ProviderPoolTest::SetUp();
    // Without this the HTTP client would reject the test server's own certificate, and no refresh
    // could reach it.
    utils::http_client::use_ca_bundle_for_testing(tls_.certificate_file().string());
    pp::install_provider_pool_token_refresher(&refresh_provider_pool_token);
    pp::test_support::StoredConnection c;
    c.instance_id = "app:coda";
    c.connector_id = "coda";
    c.auth_kind = "oauth";
    c.secret.access_token = "expired-token";
    c.secret.refresh_token = "refresh-1";
    // Far enough in the past to be expired under any real clock.
    c.expires_at = "2001-01-01T00:00:00+00:00";
    c.base_url = provider_.origin();
    store(c);
  }
  void TearDown() override {
    // The refresher is installed outside the fixture object, so it would otherwise stay in place
    // for later tests in the same process.
    pp::install_provider_pool_token_refresher(nullptr);
    utils::http_client::use_ca_bundle_for_testing("");
  }
  pp::ConnectionActionRequest oauth_request() {
    pp::ConnectionActionRequest r = request("coda", "doc.list", "oauth");
    // The manifest points the refresh at the TLS server, has the refresh token sent as a bearer
    // header, and looks for the new access token under data.token, the nesting used in the
    // scripted answer.
    r.first_document =
        *json::parse(R"({"auth":{"type":"oauth2","oauth":{"tokenUrl":")" + tls_.url() +
                     R"(","tokenAuthMethod":"bearer_refresh_token",
        "tokenResponseEnvelope":{"accessTokenPath":"data.token"}}}})");
    return r;
  }
  // Reads the registry file anew and returns a copy, so entries taken before and after an action
  // can be compared. A missing connection makes at() throw.
  auth::ConnectionAuthState entry() {
    return auth::load_connection_auth_registry(auth::resolve_connection_auth_registry_path())
        ->connections.at("app:coda");
  }

  nuvra::testing::TlsServer tls_;
};

TEST_F(ProviderPoolActionTest, AnExpiredTokenIsRefreshedBeforeTheRequest) {
  tls_.set_answer(token_answer(R"({"data":{"token":"new-access"},"expires_in":3600})"));
  provider_.script("/docs", {200, "application/json", R"({"items":[{"name":"D"}]})"});
  const std::uint64_t before = entry().generation;
  auto result = pp::run_provider_pool_action(oauth_request(), bj::object());
  ASSERT_TRUE(result) << result.error().text();
  // One refresh is enough for the action; the refresh token travels in the Authorization header,
  // not the expired access token.
  ASSERT_EQ(tls_.requests().size(), 1u);
  EXPECT_NE(tls_.requests()[0].find("Authorization: Bearer refresh-1"), std::string::npos);
  EXPECT_NE(tls_.requests()[0].find("grant_type=refresh_token"), std::string::npos);
  const auto sent = provider_.requests_to("/docs");
  // A single request reaches the provider, already with the new token, so the expired one was
  // never tried there.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer new-access");
  const auth::ConnectionAuthState after = entry();
  EXPECT_EQ(after.lifecycle_state, auth::ConnectionLifecycleState::kConnected);
  EXPECT_GT(after.generation, before);
  // The result's metadata may report the state of the token but must not contain the token itself.
  EXPECT_EQ(json::write(result->metadata).find("new-access"), std::string::npos);
  EXPECT_EQ(result->metadata.at("tokenLifecycle").at("state"), "fresh");
}

TEST_F(ProviderPoolActionTest, ARevokedRefreshTokenEndsExhaustedAndSendsNothing) {
  // Written out in full because token_answer always gives status 200. The length of 25 is that of
  // the JSON body and must be changed along with it.
  tls_.set_answer(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 25\r\n"
      "Connection: close\r\n\r\n{\"error\":\"invalid_grant\"}");
  auto result = pp::run_provider_pool_action(oauth_request(), bj::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "[provider_oauth_refresh_exhausted] Display coda provider-pool action doc.list: "
            "Provider OAuth refresh failed with HTTP status 400 (invalid_grant).");
  EXPECT_TRUE(provider_.requests().empty());
  // The failure is also stored in the registry, not just returned to the caller.
  EXPECT_EQ(entry().lifecycle_state, auth::ConnectionLifecycleState::kError);
}

TEST_F(ProviderPoolActionTest, ALateCommitUnderAnOldGenerationChangesNothing) {
  const auto location = auth::resolve_connection_auth_registry_path();
  // The sweep marks the expired entry; the first refresh begins and is then overtaken.
  ASSERT_TRUE(auth::load_connection_auth_state(location, "app:coda"));
  auto material = auth::begin_connection_token_refresh(location, "app:coda");
  ASSERT_TRUE(material) << material.error().text();
  auth::TokenRefreshResult late;
  // Starts from the secret handed out by begin, so the refresh token is kept and only the access
  // token is replaced.
  late.secret = material->secret;
  late.secret.access_token = "late";
  ASSERT_TRUE(
      auth::commit_connection_token_refresh(location, "app:coda", material->generation, late));
  const auth::ConnectionAuthState committed = entry();
  // The same call succeeded just before, but that commit moved the generation on, so the number
  // held here is out of date and the commit is refused.
  EXPECT_FALSE(
      auth::commit_connection_token_refresh(location, "app:coda", material->generation, late));
  EXPECT_EQ(entry(), committed);
}

}  // namespace
}  // namespace nuvra::commands::connectors
