// The web search catalog rows and connection check: readiness from keys in the configuration
// and saved secrets, and their texts.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/catalog/web_search_adapter.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// The tests build the web search catalog rows and run the connection check against a configuration
// and a registry held in memory. A test changes config or calls save, then asks again; context()
// is built anew on each call, so a later expectation sees the changes made before it. State
// carries over within a test, so the order of its steps matters, while the other test starts from
// its own empty fixture.
struct WebSearchFixture {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  ProjectionContext context() const { return ProjectionContext{config, mcp, registry}; }
  // The key serves as the map key, the instance id and part of the secret reference. Saving under
  // a key already used replaces the earlier entry, which is how a test turns a connected API key
  // into an oauth or disconnected one.
  void save(std::string key, std::string connector, std::string kind = "api-key",
            auth::ConnectionLifecycleState state = auth::ConnectionLifecycleState::kConnected) {
    auth::ConnectionAuthState s;
    s.instance_id = key;
    s.connector_id = std::move(connector);
    s.auth_kind = std::move(kind);
    s.lifecycle_state = state;
    auth::ConnectionAuthSnapshot snap;
    snap.secret_ref = secret_vault::ConnectionSecretRef{"ref-" + key, "t"};
    s.auth = snap;
    registry.connections[key] = std::move(s);
  }
  // Flattens an instance to id, status, credential source and summary joined by bars, so one
  // string comparison covers the four values. A row whose metadata lacks credentialSource makes
  // at() throw and fails the test.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& i : build_web_search_catalog(context()).instances) {
      out.push_back(i.id + "|" + i.status + "|" +
                    i.metadata_json.at("credentialSource").as_string().c_str() + "|" +
                    i.config_summary);
    }
    return out;
  }
};

records::ConnectionInstance named(std::string id, std::string connector) {
  records::ConnectionInstance i;
  i.id = std::move(id);
  i.connector_id = std::move(connector);
  return i;
}

TEST(WebSearchCatalog, RowsFollowKeysAndSavedSecrets) {
  WebSearchFixture f;
  EXPECT_EQ(f.rows(),
            (std::vector<std::string>{"app:nuvra-search|configured|built-in|Built in Nuvra",
                                      "app:nuvra-managed|not-configured|missing|API key missing",
                                      "app:brave|not-configured|missing|API key missing"}));
  f.config = bj::parse(R"({"appConnections":{"brave":{"apiKey":"k"}}})");
  EXPECT_EQ(f.rows()[2], "app:brave|configured|legacy-config|API key configured in legacy config");
  // The configured key is switched off here and a secret is saved, so readiness can come from the
  // saved secret alone. The switched-off key stays in place for the next two cases, which
  // therefore expect a missing key.
  f.config = bj::parse(R"({"appConnections":{"brave":{"apiKey":"k","enabled":false}}})");
  f.save("app:brave", "brave");
  EXPECT_EQ(f.rows()[2], "app:brave|configured|connection-secret|API key saved in Nuvra");
  f.save("app:brave", "brave", "oauth");
  EXPECT_EQ(f.rows()[2], "app:brave|not-configured|missing|API key missing");
  f.save("app:brave", "brave", "api-key", auth::ConnectionLifecycleState::kDisconnected);
  EXPECT_EQ(f.rows()[2], "app:brave|not-configured|missing|API key missing");

  const auto out = build_web_search_catalog(f.context());
  ASSERT_EQ(out.definitions.size(), 3u);
  EXPECT_TRUE(out.resources.empty());
  EXPECT_EQ(out.definitions[0].capabilities[0].id, "nuvra-search.web-search");
  // The whole JSON text is compared, so a change of field order, wording or an added field fails
  // here.
  EXPECT_EQ(json::write(out.instances[0].metadata_json.at("apiKey")),
            R"({"connected":true,"hasSecretRef":false,"kind":"built-in",)"
            R"("message":"Nuvra built-in fallback; no user API key required."})");
  EXPECT_EQ(out.instances[2].capability_ids, std::vector<std::string>{"web.search"});
}

TEST(WebSearchCatalog, ConnectionCheck) {
  WebSearchFixture f;
  auto brave = check_web_search_connection(f.context(), named("app:brave", "brave"));
  ASSERT_TRUE(brave);
  EXPECT_FALSE(brave->success);
  EXPECT_EQ(brave->message, "Brave Search API key 未配置。请在 Nuvra 的应用连接里保存 API Key。");
  EXPECT_EQ(json::write(brave->detail_json),
            R"({"adapterId":"web_search","capabilities":["web.search"],)"
            R"("checks":{"apiKey":false,"configured":false,"credentialSource":"missing"},)"
            R"("connectorId":"brave","instanceId":"app:brave","providerId":"brave"})");
  auto builtin =
      check_web_search_connection(f.context(), named("app:nuvra-search", "nuvra-search"));
  EXPECT_TRUE(builtin->success);
  EXPECT_EQ(builtin->message, "Nuvra Search 是 Nuvra 内置默认搜索，无需 API Key。");
  // The saved entry belongs to a second Brave connection with its own id. The check has to look
  // under that id, because nothing is saved under app:brave in this test.
  f.save("app:brave:2", "brave");
  auto saved = check_web_search_connection(f.context(), named("app:brave:2", "brave"));
  EXPECT_TRUE(saved->success);
  EXPECT_EQ(saved->message,
            "Brave Search API key 已配置；请运行检查以验证实际 web.search 请求（Nuvra Secret）。");
  f.config = bj::parse(R"({"appConnections":{"nuvra-managed":{"apiKey":"m"}}})");
  auto legacy =
      check_web_search_connection(f.context(), named("app:nuvra-managed", "nuvra-managed"));
  EXPECT_EQ(legacy->message,
            "Nuvra Managed Search API key 已配置；请运行检查以验证实际 web.search 请求（legacy "
            "config）。");
  // This tests that the optional is empty, not that a result reports failure: a foreign connector
  // gets no answer.
  EXPECT_FALSE(check_web_search_connection(f.context(), named("app:slack", "slack")));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
