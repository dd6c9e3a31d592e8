// The Railway adapter against a loopback GraphQL endpoint: the catalog entry, where the token
// comes from and which header carries it, workspace and project listings, and the test.
#include "domain/connectors/catalog/railway_adapter.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::RecordedModelRequest;

// Holds the config and registry that make up the context, plus a local server whose next answer is
// set with reply(). Tests choose the token source through use_config() and connect().
class RailwayAdapterTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    use_config(std::nullopt);
    // The handler reads status_ and body_ at request time, so one installed handler serves every
    // later reply() call. The mutex guards both fields between the handler and the test body.
    server_.respond_with([this](const RecordedModelRequest&) {
      std::lock_guard lock(mutex_);
      FakeModelReply r;
      r.status = status_;
      r.content_type = "application/json";
      r.pieces = {body_};
      return r;
    });
  }
  // The trailing slash in the address is deliberate: requests should arrive at "/gql". Passing
  // nullopt leaves out apiKey altogether, so token resolution goes on to the saved connection.
  void use_config(std::optional<std::string> legacy) {
    bj::object railway{{"baseUrl", "http://127.0.0.1:" + std::to_string(server_.port()) + "/gql/"}};
    if (legacy) railway["apiKey"] = *legacy;
    config_ = bj::object{{"appConnections", bj::object{{"railway", railway}}}};
  }
  void reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Saves the same connection in two places: registry_, which the catalog reads through the
  // context, and the registry file, which the token resolver loads. The secret is stored first
  // because the entry needs its reference.
  void connect(const std::string& token, std::optional<std::string> token_type) {
    auth::ConnectionSecretValue secret;
    secret.access_token = token;
    auto ref = auth::store_connection_secret("app:railway", 1, secret);
    ASSERT_TRUE(ref);
    auth::ConnectionAuthState e;
    e.instance_id = "app:railway";
    e.connector_id = "railway";
    e.auth_kind = "api-key";
    e.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    e.generation = 1;
    e.auth = auth::ConnectionAuthSnapshot{};
    e.auth->secret_ref = *ref;
    e.auth->token_type = std::move(token_type);
    registry_.connections["app:railway"] = e;
    ASSERT_TRUE(auth::save_connection_auth_registry(
        auth::resolve_connection_auth_registry_path().path, registry_));
  }
  ProjectionContext context() const { return {config_, mcp_, registry_}; }
  // Asks through an instance id other than "app:railway" to show that matching goes by
  // connector_id. The resources still carry the app id.
  Result<ResourceDiscoveryResult> list(ResourceDiscoveryRequest request) {
    records::ConnectionInstance other;
    other.id = "railway-other";
    other.connector_id = "railway";
    auto got = make_railway_adapter()->discover_resources(context(), request, other);
    EXPECT_TRUE(got);
    return got ? *got : Result<ResourceDiscoveryResult>(fail("not handled"));
  }
  bj::value last_body() { return bj::parse(server_.requests().back().body); }

  nuvra::testing::FakeModelServer server_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  bj::value config_, mcp_ = bj::object();
  auth::ConnectionAuthRegistry registry_;
};

// Covers the two opposite orders of preference when both credentials exist, then the header chosen
// for each saved token type, then the credential source without a saved entry.
TEST_F(RailwayAdapterTest, TheLegacyKeyIsUsedFirstButTheCatalogShowsTheSavedToken) {
  connect("saved-tok", "project");
  use_config("legacy-tok");
  const auto catalog = railway_adapter_catalog(context());
  const auto& app = catalog.instances.at(0);
  EXPECT_EQ(app.id, "app:railway");
  EXPECT_EQ(app.status, "configured");
  EXPECT_EQ(app.config_summary, "Railway API token saved in Nuvra");
  EXPECT_EQ(app.metadata_json.at("credentialSource"), "api-key-secret");
  EXPECT_EQ(app.metadata_json.at("apiKeyTokenType").at("value"), "project");
  // Index 2 is the project option, so the order of the token-type choices is fixed by this check
  // too.
  EXPECT_EQ(app.metadata_json.at("apiKeyTokenType").at("options").at(2).at("cliEnv"),
            "RAILWAY_TOKEN");
  const auto token = resolve_railway_adapter_token(config_);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "legacy-tok");
  EXPECT_EQ(token->kind, "account");

  struct Case {
    std::optional<std::string> type;
    std::string want_header, want_value;
  };
  // Drops the legacy key, which would otherwise win and send every case below as an account token.
  use_config(std::nullopt);
  // The first type is recognised after trimming and lowercasing. The second has a spelling outside
  // the accepted list and the third is absent, so both end up as account tokens with a bearer
  // header.
  for (const Case& c : std::vector<Case>{{" Railway-Project ", "project-access-token", "saved-tok"},
                                         {"project-token", "authorization", "Bearer saved-tok"},
                                         {std::nullopt, "authorization", "Bearer saved-tok"}}) {
    connect("saved-tok", c.type);
    reply(200, R"({"data":{"me":{"name":"Ann"}}})");
    records::ConnectionInstance i;
    i.id = "app:railway";
    i.connector_id = "railway";
    auto test = make_railway_adapter()->check_configuration(context(), i);
    ASSERT_TRUE(test && test->success);
    EXPECT_EQ(test->detail_json.at("account").at("name"), "Ann");
    EXPECT_EQ(server_.requests().back().header(c.want_header), c.want_value);
  }
  // Clears only the copy in memory. That is enough here, because the catalog takes its entry from
  // the context and not from the registry file.
  registry_ = {};
  const auto missing = railway_adapter_catalog(context());
  EXPECT_EQ(missing.instances.at(0).metadata_json.at("credentialSource"), "missing");
  use_config("legacy");
  EXPECT_EQ(railway_adapter_catalog(context()).instances.at(0).metadata_json.at("credentialSource"),
            "legacy-config");
}

TEST_F(RailwayAdapterTest, ProjectsComeWithTheirServicesAndEnvironments) {
  connect("t", "account");
  // The answer mixes usable nodes with ones to drop: a service without an id, a project with a
  // blank id whose child "lost" must vanish with it, and an edge without a node. The blanks around
  // p1 must be trimmed.
  reply(200, R"({"data":{"projects":{"edges":[
      {"node":{"id":" p1 ","name":"Shop","services":{"edges":[{"node":{"id":"s1","name":"web"}},
        {"node":{"name":"no id"}},{"node":{"id":"s2"}}]},
        "environments":{"edges":[{"node":{"id":"e1","name":"production"}}]}}},
      {"node":{"id":"  ","services":{"edges":[{"node":{"id":"lost"}}]}}},
      {"other":1}]}}})");
  // A page size of 0 is raised to 1, which the check on the sent variables confirms below.
  auto got = list({.page_size = 0});
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> ids;
  for (const auto& r : got->resources) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"resource:railway:project:p1",
                                           "resource:railway:project:p1:service:s1",
                                           "resource:railway:project:p1:service:s2",
                                           "resource:railway:project:p1:environment:e1"}));
  // Service s2 has no name, so its id is shown instead.
  EXPECT_EQ(got->resources[2].display_name, "s2");
  EXPECT_EQ(got->resources[0].instance_id, "app:railway");
  // Compared as text, so the order of the metadata keys is checked along with their values.
  EXPECT_EQ(bj::serialize(got->resources[1].metadata_json),
            R"({"name":"web","projectId":"p1","providerId":"railway","serviceId":"s1"})");
  EXPECT_EQ(got->detail_json.at("message"), "Discovered 4 Railway resources.");
  EXPECT_EQ(last_body().at("variables"), (bj::value(bj::object{{"limit", 1}})));
  EXPECT_EQ(server_.requests().back().target, "/gql");
  ASSERT_TRUE(list({.page_size = 1000}));
  EXPECT_EQ(last_body().at("variables").at("limit"), 100);
}

TEST_F(RailwayAdapterTest, WorkspacesAreListedOnlyForAccountTokens) {
  connect("t", "workspace");
  // Counting requests before and after proves that the empty listing was produced without
  // contacting the server.
  const std::size_t before = server_.requests().size();
  auto none = list({.domains = {"TEAM"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->detail_json.at("message"), "Discovered 0 Railway workspaces.");
  EXPECT_EQ(server_.requests().size(), before);
  connect("t", "account");
  reply(200,
        R"({"data":{"me":{"workspaces":[{"id":"w1","name":"Personal"},{"id":" "},{"id":"w2"}]}}})");
  auto two = list({.domains = {" team "}});
  ASSERT_TRUE(two);
  // The entry with a blank id is dropped, leaving w1 and w2 out of three.
  ASSERT_EQ(two->resources.size(), 2u);
  EXPECT_EQ(two->resources[1].display_name, "w2");
  EXPECT_EQ(two->resources[0].id, "resource:railway:team:w1");
}

TEST_F(RailwayAdapterTest, TransportFailuresAreTexts) {
  const RailwayAdapterToken token{"t", "account"};
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(server_.port());
  // An empty error list still counts as a failure, because only a missing or null "errors" passes.
  reply(200, R"({"data":null,"errors":[]})");
  EXPECT_EQ(railway_adapter_graphql(endpoint, token, "q", bj::object{}).error().text(),
            "GraphQL errors: []");
  reply(401, "Unauthorized");
  EXPECT_EQ(railway_adapter_graphql(endpoint, token, "q", bj::object{}).error().text(),
            "HTTP 401 Unauthorized");
  // Nothing was connected and the config has no key, so the listing stops at the missing token and
  // the 401 reply set above plays no part.
  EXPECT_EQ(list({}).error().text(), "Railway API token 未配置。请先连接账号。");
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
