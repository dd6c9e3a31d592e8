// The provider-pool route of connection_auth_refresh: the token endpoint called as the
// manifest's method says (Basic, bearer), the failure kept as its code alone, and the refusals
// before the refresh is opened.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/provider_pool_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/provider_pool/provider_pool_test_support.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace pp = domain::connectors::provider_pool;
namespace auth = domain::connectors::auth;

std::string http_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class ProviderPoolRouteTest : public pp::test_support::ProviderPoolTest {
 protected:
  void SetUp() override {
    ProviderPoolTest::SetUp();
    utils::http_client::use_ca_bundle_for_testing(tls_.certificate_file().string());
    pp::test_support::StoredConnection c;
    c.instance_id = "app:coda";
    c.connector_id = "coda";
    c.auth_kind = "oauth";
    c.secret.access_token = "old-access";
    c.secret.refresh_token = "refresh-1";
    c.secret.oauth_client_id = "cid";
    c.secret.oauth_client_secret = "csecret";
    c.expires_at = "2001-01-01T00:00:00+00:00";
    store(c);
  }
  void TearDown() override { utils::http_client::use_ca_bundle_for_testing(""); }
  domain::connectors::records::ConnectionInstance row(std::string method) {
    domain::connectors::records::ConnectionInstance r;
    r.id = "app:coda";
    r.connector_id = "coda";
    r.kind = "app";
    r.source_kind = "provider_pool";
    r.display_name = "Coda";
    r.metadata_json = *json::parse(R"({"auth":{"type":"oauth2","oauth":{"tokenUrl":")" +
                                   tls_.url() + R"(","tokenAuthMethod":")" + method + R"("}}})");
    return r;
  }
  auth::ConnectionAuthState entry() {
    return auth::load_connection_auth_registry(auth::resolve_connection_auth_registry_path())
        ->connections.at("app:coda");
  }
  nuvra::testing::TlsServer tls_;
};

TEST_F(ProviderPoolRouteTest, BasicAndBearerMethods) {
  struct Case {
    std::string method;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"client_secret_basic",
       {"Authorization: Basic Y2lkOmNzZWNyZXQ=", "client_id=cid"},
       {"client_secret=", "Bearer"}},
      {"bearer_refresh_token",
       {"Authorization: Bearer refresh-1", "refresh_token=refresh-1"},
       {"client_id="}},
  };
  std::uint64_t generation = entry().generation;
  for (const Case& c : cases) {
    tls_.set_answer(http_answer("200 OK", R"({"access_token":"new","expires_in":3600})"));
    const std::size_t before = tls_.requests().size();
    auto status = refresh_provider_pool_instance(row(c.method));
    ASSERT_TRUE(status) << c.method << ": " << status.error().text();
    EXPECT_EQ(status->lifecycle_state, "connected");
    EXPECT_EQ(status->generation, generation + 1);
    generation = status->generation;
    ASSERT_EQ(tls_.requests().size(), before + 1);
    const std::string sent = tls_.requests().back();
    for (const std::string& p : c.present) EXPECT_NE(sent.find(p), std::string::npos) << p;
    for (const std::string& a : c.absent) EXPECT_EQ(sent.find(a), std::string::npos) << a;
  }
}

TEST_F(ProviderPoolRouteTest, AFailureIsKeptAsItsCodeAlone) {
  tls_.set_answer(http_answer("400 Bad Request",
                              R"({"error":"invalid_grant","error_description":"secret words"})"));
  auto status = refresh_provider_pool_instance(row("client_secret_post"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "provider_oauth_refresh_exhausted");
  const auth::ConnectionAuthState state = entry();
  ASSERT_TRUE(state.auth);
  EXPECT_EQ(state.auth->last_error, "provider_oauth_refresh_exhausted");
  EXPECT_TRUE(state.auth->refresh_exhausted_at);
}

TEST_F(ProviderPoolRouteTest, RefusalsBeforeTheRefreshOpens) {
  auto other = row("client_secret_post");
  other.source_kind = "provider-api";
  EXPECT_EQ(refresh_provider_pool_instance(other).error().text(),
            "connection does not support Provider Pool refresh");
  other.kind = "provider_pool";
  other.metadata_json = bj::object{};
  EXPECT_EQ(refresh_provider_pool_instance(other).error().text(),
            "[provider_oauth_refresh_unavailable] Provider manifest does not declare oauth2 "
            "refresh.");
  auto unknown = row("client_secret_post");
  unknown.id = "app:none";
  EXPECT_EQ(refresh_provider_pool_instance(unknown).error().text(),
            "connection credentials missing");
  EXPECT_TRUE(tls_.requests().empty());
}

}  // namespace
}  // namespace nuvra::commands::connectors
