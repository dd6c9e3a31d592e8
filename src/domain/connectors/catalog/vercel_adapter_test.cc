// The Vercel adapter against a loopback Vercel: the catalog entry and its credential source,
// the token of an instance, team and project listings with their limits, and the connection
// test.
#include "domain/connectors/catalog/vercel_adapter.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using nuvra::testing::RecordedModelRequest;

FakeModelReply answer(int status, std::string body) {
  FakeModelReply r;
  r.status = status;
  r.content_type = "application/json";
  r.pieces = {std::move(body)};
  return r;
}

class VercelAdapterTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    config_ = bj::object{
        {"appConnections", bj::object{{"vercel", bj::object{{"baseUrl", origin() + "///"}}}}}};
    server_.respond_with([this](const RecordedModelRequest&) {
      std::lock_guard lock(mutex_);
      return reply_;
    });
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    reply_ = answer(status, std::move(body));
  }
  // A connected entry of the registry, with its secret in the vault.
  void connect(const std::string& id, const std::string& connector, const std::string& kind,
               const std::string& token) {
    auth::ConnectionSecretValue secret;
    secret.access_token = token;
    auto ref = auth::store_connection_secret(id, 1, secret);
    ASSERT_TRUE(ref);
    const auto location = auth::resolve_connection_auth_registry_path();
    auto registry =
        auth::load_connection_auth_registry(location).value_or(auth::ConnectionAuthRegistry{});
    auth::ConnectionAuthState e;
    e.instance_id = id;
    e.connector_id = connector;
    e.auth_kind = kind;
    e.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    e.generation = 1;
    e.auth = auth::ConnectionAuthSnapshot{};
    e.auth->secret_ref = *ref;
    registry.connections[id] = e;
    ASSERT_TRUE(auth::save_connection_auth_registry(location.path, registry));
    registry_ = registry;
  }
  records::ConnectionInstance instance(std::string id, std::string connector = "vercel") {
    records::ConnectionInstance i;
    i.id = std::move(id);
    i.connector_id = std::move(connector);
    return i;
  }
  ProjectionContext context() const { return {config_, mcp_, registry_}; }
  Result<ResourceDiscoveryResult> list(ResourceDiscoveryRequest request,
                                       std::string id = "app:vercel") {
    auto adapter = make_vercel_adapter();
    auto got = adapter->discover_resources(context(), request, instance(id));
    EXPECT_TRUE(got);
    return got ? *got : Result<ResourceDiscoveryResult>(fail("not handled"));
  }

  FakeModelServer server_;
  std::mutex mutex_;
  FakeModelReply reply_ = answer(200, "{}");
  bj::value config_, mcp_ = bj::object();
  auth::ConnectionAuthRegistry registry_;
};

TEST_F(VercelAdapterTest, TheCatalogNamesWhereTheCredentialComesFrom) {
  struct Case {
    std::string label;
    std::optional<std::string> connected_kind;
    bj::value legacy;
    std::string want_source, want_status, want_summary;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, nullptr, "missing", "not-configured",
       "Vercel access token not saved"},
      {"legacy", std::nullopt, "  lk  ", "legacy-config", "configured",
       "Access token configured in legacy config"},
      {"legacy not a text", std::nullopt, 42, "missing", "not-configured",
       "Vercel access token not saved"},
      {"oauth only", "oauth", nullptr, "oauth-sign-in-only", "not-configured",
       "Signed in with Vercel; save an access token to publish"},
      {"token and legacy", "api-key", "lk", "api-key-secret", "configured",
       "Access token saved in Nuvra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    registry_ = {};
    if (c.connected_kind) connect("app:vercel", "vercel", *c.connected_kind, "tok");
    bj::object vercel{{"baseUrl", origin()}};
    if (!c.legacy.is_null()) vercel["apiKey"] = c.legacy;
    config_ = bj::object{{"appConnections", bj::object{{"vercel", vercel}}}};
    const ConnectorCatalogContribution got = vercel_adapter_catalog(context());
    ASSERT_EQ(got.definitions.size(), 1u);
    ASSERT_EQ(got.instances.size(), 1u);
    const auto& app = got.instances[0];
    EXPECT_EQ(app.id, "app:vercel");
    EXPECT_EQ(app.status, c.want_status);
    EXPECT_EQ(app.config_summary, c.want_summary);
    EXPECT_EQ(app.capability_ids, std::vector<std::string>{"delivery.publish"});
    EXPECT_EQ(app.metadata_json.at("credentialSource"), bj::value(c.want_source));
    EXPECT_EQ(app.metadata_json.at("apiKey").at("connected"), c.want_status == "configured");
    EXPECT_EQ(got.definitions[0].status, c.want_status);
  }
  // Only the first pointer is read when it exists, even when its value does not count.
  EXPECT_EQ(vercel_config_api_key(bj::parse(R"({"connectors":{"vercel":{"apiKey":" k "}}})")), "k");
  EXPECT_EQ(
      vercel_config_api_key(bj::parse(
          R"({"appConnections":{"vercel":{"apiKey":42}},"connectors":{"vercel":{"apiKey":"k"}}})")),
      std::nullopt);
}

TEST_F(VercelAdapterTest, ListingsAskForTheirKindWithinTheLimits) {
  connect("app:vercel", "vercel", "api-key", "vt");
  struct Case {
    std::vector<std::string> kinds;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> search;
    std::string want_target;
  };
  const std::vector<Case> cases = {
      {{" Team "}, std::nullopt, std::nullopt, "/v2/teams?limit=50"},
      {{"TEAM"}, 0, "ignored", "/v2/teams?limit=1"},
      {{"project"}, 500, "  shop ", "/v9/projects?limit=100&search=shop"},
      {{"teams"}, 7, "   ", "/v9/projects?limit=7"},
      {{}, std::nullopt, std::nullopt, "/v9/projects?limit=50"},
  };
  for (const Case& c : cases) {
    const std::size_t before = server_.requests().size();
    auto got = list({.domains = c.kinds, .page_size = c.limit, .query = c.search});
    ASSERT_TRUE(got) << got.error().text();
    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().target, c.want_target);
    EXPECT_EQ(sent.back().header("authorization"), "Bearer vt");
  }
}

TEST_F(VercelAdapterTest, ItemsBecomeResources) {
  connect("app:vercel", "vercel", "api-key", "vt");
  reply(200, R"({"teams":[{"id":" t1 ","slug":"acme","name":" "},{"name":"x"},{"id":"t2"}]})");
  auto teams = list({.domains = {"team"}});
  ASSERT_TRUE(teams) << teams.error().text();
  ASSERT_EQ(teams->resources.size(), 2u);
  EXPECT_EQ(teams->resources[0].id, "resource:vercel:team:t1");
  EXPECT_EQ(teams->resources[0].display_name, "acme");
  EXPECT_EQ(bj::serialize(teams->resources[0].metadata_json),
            R"({"name":"acme","providerId":"vercel","slug":"acme","teamId":"t1"})");
  EXPECT_EQ(teams->resources[1].display_name, "t2");
  EXPECT_TRUE(teams->resources[1].metadata_json.at("slug").is_null());
  EXPECT_EQ(teams->detail_json.at("message"), "Discovered 2 Vercel teams.");
  EXPECT_EQ(teams->detail_json.at("details").at("teamCount"), 3);

  reply(200, R"({"projects":[{"id":"p1","name":"Shop","framework":"vite"}]})");
  auto projects = list({});
  ASSERT_TRUE(projects);
  EXPECT_EQ(
      bj::serialize(projects->resources.at(0).metadata_json),
      R"({"framework":"vite","name":"Shop","projectId":"p1","providerId":"vercel","updatedAt":null})");
  reply(200, R"({"other":[]})");
  EXPECT_EQ(list({})->detail_json.at("details").at("projectCount"), 0);
}

TEST_F(VercelAdapterTest, ListingFailuresAreTexts) {
  connect("app:vercel", "vercel", "api-key", "vt");
  reply(403, "denied");
  EXPECT_EQ(list({.domains = {"team"}}).error().text(), "Vercel team list failed: HTTP 403");
  EXPECT_EQ(list({}).error().text(), "Vercel project list failed: HTTP 403 denied");
  EXPECT_EQ(list({}, "vercel-team").error().text(),
            "Named Vercel connection vercel-team has no active OAuth credential.");
  registry_ = {};
  std::filesystem::remove_all(data_dir());
  EXPECT_EQ(list({}).error().text(), "Vercel API token 未配置。请先连接账号。");
  auto adapter = make_vercel_adapter();
  EXPECT_FALSE(adapter->discover_resources(context(), {}, instance("x", "railway")));
  EXPECT_FALSE(adapter->check_configuration(context(), instance("x", "railway")));
}

TEST_F(VercelAdapterTest, TheConnectionTestAsksForOneProject) {
  auto adapter = make_vercel_adapter();
  auto missing = adapter->check_configuration(context(), instance("app:vercel"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->success);
  EXPECT_EQ(missing->detail_json.at("checks"), (bj::value(bj::object{{"credential", false}})));
  connect("app:vercel", "vercel", "api-key", "vt-secret");
  reply(401, "bad token");
  auto refused = adapter->check_configuration(context(), instance("app:vercel"));
  EXPECT_EQ(refused->message, "Vercel API token 测试失败: HTTP 401");
  EXPECT_EQ(refused->detail_json.at("body"), "bad token");
  EXPECT_EQ(refused->detail_json.at("status"), 401);
  reply(200, "{}");
  auto passed = adapter->check_configuration(context(), instance("app:vercel"));
  EXPECT_TRUE(passed->success);
  EXPECT_EQ(passed->message, "Vercel API token 可用。");
  EXPECT_EQ(server_.requests().back().target, "/v9/projects?limit=1");
  EXPECT_EQ(bj::serialize(passed->detail_json).find("vt-secret"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
