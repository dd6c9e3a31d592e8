// A connection's API key put into the action configuration: vault failures as their codes, the
// cases that leave the configuration alone, and the entry written.
#include "domain/connectors/service/action_configuration.h"

#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/service/builtin_routes.h"
#include "domain/connectors/service/runner_test_support.h"
#include "domain/connectors/service/service_test_support.h"
#include "domain/connectors/web_search/web_search.h"
#include "platform/override.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// The text is captured by value, so the loader can be called after this function has returned.
ConnectionAuthLoader refusing(std::string text) {
  return [text](std::string_view) -> Result<std::optional<auth::LoadedConnectionAuth>> {
    return fail(text);
  };
}

// The spaces around the first code show that the text is trimmed before it is matched. The second
// text is no code, so none of it appears in the result.
TEST(ActionConfigurationKey, VaultFailuresAreTheirCodes) {
  const bj::value config = bj::object();
  EXPECT_EQ(apply_connection_api_key(config, "app:brave", "brave",
                                     refusing("  connection_secret_vault_locked  "))
                .error()
                .text(),
            "connection_secret_vault_locked: brave credentials could not be read");
  EXPECT_EQ(apply_connection_api_key(config, "app:brave", "brave", refusing("disk is on fire"))
                .error()
                .text(),
            "connection_secret_unavailable: brave credentials could not be read");
}

class ActionConfigurationStore : public LedgerTest {};

// No loader is passed in these calls, so the connection is stored first and then read through the
// auth registry.
TEST_F(ActionConfigurationStore, TheKeyAndBaseUrlOfTheServingConnection) {
  auth::ConnectionAuthSnapshot snapshot;
  snapshot.base_url = "https://api.brave.test";
  auth::ConnectionSecretValue secret;
  secret.credential_values = {{"apiKey", "bk-1"}};
  test_support::store_connected("app:brave", "brave", "api-key", snapshot, secret);
  // Not an object: it becomes one holding only the entry.
  auto from_array = apply_connection_api_key(bj::array{1}, "app:brave", "brave");
  ASSERT_TRUE(from_array) << from_array.error().text();
  // The fields appear in alphabetical order in this text, although "enabled" is the first one set.
  EXPECT_EQ(json::write(*from_array),
            R"({"appConnections":{"brave":{"apiKey":"bk-1","baseUrl":"https://api.brave.test",)"
            R"("enabled":true}}})");
  // Other entries stay; a non-object entry is replaced.
  const bj::value config =
      *json::parse(R"({"appConnections":{"brave":"x","other":{"apiKey":"o"}},"keep":1})");
  // "brave" starts as the string "x" and has to become an object to hold the key; "other" and
  // "keep" must come through untouched.
  auto merged = apply_connection_api_key(config, "app:brave", "brave");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->at("keep"), 1);
  EXPECT_EQ(merged->at_pointer("/appConnections/other/apiKey"), "o");
  EXPECT_EQ(merged->at_pointer("/appConnections/brave/apiKey"), "bk-1");

  // Another connector's entry, an unknown instance or a blank key leave it alone.
  auto unchanged = [&](const char* instance, const char* connector) {
    auto same = apply_connection_api_key(config, instance, connector);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(*same, config) << instance << " " << connector;
  };
  // The stored connection belongs to "brave", so asking for "tavily" with the same instance must
  // not hand over its key.
  unchanged("app:brave", "tavily");
  unchanged("app:none", "brave");
  // Storing this one replaces the registry that held the first.
  auth::ConnectionSecretValue blank;
  // Three spaces are a stored value but a blank one, which counts as no key.
  blank.credential_values = {{"apiKey", "   "}};
  test_support::store_connected("app:tavily", "tavily", "api-key", {}, blank);
  unchanged("app:tavily", "tavily");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service

namespace nuvra::domain::connectors::service {
namespace {

// The planner, the cloud account and the provider pool as a web search test sets them.
class SearchSeams : public ConnectionAdapters {
 public:
  std::optional<WebSearchPlanView> plan;
  // The default is a successful read that finds no account, which differs from a read that fails.
  Result<std::optional<ManagedGatewayCredentials>> managed =
      std::optional<ManagedGatewayCredentials>();
  // Mutable because the planner method is const and still has to count its calls.
  mutable int planned = 0;
  std::optional<WebSearchPlanView> plan_web_search(
      const web_search::WebSearchRequest&) const override {
    ++planned;
    return plan;
  }
  Result<std::optional<ManagedGatewayCredentials>> load_managed_gateway_credentials()
      const override {
    return managed;
  }
  // Only this pair is served by the pool, which is why tavily's key is the one the tests expect to
  // disappear.
  bool provider_pool_supports(std::string_view connector, std::string_view action) const override {
    return connector == "tavily" && action == "web.search";
  }
};

// Starts from a configuration with a stale key for tavily and a field "x" for brave. The first
// shows whether old keys are removed, the second whether an entry is merged or replaced.
class WebSearchConfiguration : public LedgerTest {
 protected:
  void connect_brave() {
    auth::ConnectionSecretValue secret;
    secret.credential_values = {{"apiKey", "bk-1"}};
    test_support::store_connected("app:brave", "brave", "api-key", {}, secret);
  }
  const bj::value config_ = *json::parse(
      R"({"appConnections":{"tavily":{"apiKey":"stale","enabled":true},"brave":{"x":1}}})");
};

TEST_F(WebSearchConfiguration, TheNamedProvidersConnectionGivesItsKeyAndPoolKeysGo) {
  SearchSeams seams;
  // The override is declared after `seams`, so it ends first and never refers to a destroyed
  // object.
  platform::ScopedOverride<ConnectionAdapters> installed(seams);
  connect_brave();
  // Two ways to arrive at brave. On the general search route the input names it as
  // "App:Brave-Search", and the numeric "providerId" is passed over. On brave's own route the
  // connection decides, even though the input says "tavily".
  for (const auto& [route, input] :
       {std::pair{test_support::route_of("nuvra-search", "web.search", "app:nuvra-search"),
                  *json::parse(R"({"providerId":5,"provider":"App:Brave-Search","query":"q"})")},
        std::pair{test_support::route_of("brave", "web.search", "app:brave"),
                  *json::parse(R"({"provider":"tavily","query":"q"})")}}) {
    auto prepared = prepare_web_search_configuration(config_, route, input);
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->at_pointer("/appConnections/brave/apiKey"), "bk-1");
    // "x" was there before, so the key was added to the existing entry.
    EXPECT_EQ(prepared->at_pointer("/appConnections/brave/x"), 1);
    // Only the key is taken from tavily's entry; its "enabled" flag stays.
    EXPECT_FALSE(prepared->at_pointer("/appConnections/tavily").as_object().contains("apiKey"));
    EXPECT_EQ(prepared->at_pointer("/appConnections/tavily/enabled"), true);
  }
  // Counted over both routes.
  EXPECT_EQ(seams.planned, 0) << "a named provider needs no plan";
}

// Covers the three answers an account read can give: no account, an account with credentials, and
// an error.
TEST_F(WebSearchConfiguration, ManagedProviderWithoutAccountOrConnectionChangesNothingElse) {
  SearchSeams seams;
  platform::ScopedOverride<ConnectionAdapters> installed(seams);
  const auto route = test_support::route_of("nuvra-search", "web.search", "app:nuvra-search");
  auto prepared = prepare_web_search_configuration(
      config_, route, *json::parse(R"({"provider":"nuvra-managed","query":"q"})"));
  ASSERT_TRUE(prepared) << prepared.error().text();
  // Built from the starting configuration with just the stale key removed, so any other change
  // would make the comparison fail.
  bj::value expected = config_;
  expected.at_pointer("/appConnections/tavily").as_object().erase("apiKey");
  EXPECT_EQ(*prepared, expected);

  // A signed-in account puts its gateway credential in place, even into a non-object.
  seams.managed = std::optional<ManagedGatewayCredentials>({"gw-token", "https://gw.test"});
  auto managed = prepare_web_search_configuration(
      bj::array{}, route, *json::parse(R"({"provider":"managed","query":"q"})"));
  ASSERT_TRUE(managed) << managed.error().text();
  EXPECT_EQ(*managed, *json::parse(R"({"appConnections":{"nuvra-managed":{"enabled":true,
      "apiKey":"gw-token","baseUrl":"https://gw.test"}}})"));
  // An account that cannot be read ends the call with its text.
  seams.managed = fail("cloud account store unreadable");
  // The input names no provider and no plan is set, and on this path the account's error comes
  // back unchanged.
  auto refused = prepare_web_search_configuration(config_, route, bj::object{{"query", "q"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cloud account store unreadable");
  // Another provider never reads the account.
  auto brave = prepare_web_search_configuration(
      config_, route, *json::parse(R"({"provider":"brave","query":"q"})"));
  // The account still fails to read at this point, so success here shows that its error does not
  // reach a call that names brave.
  EXPECT_TRUE(brave) << brave.error().text();
}

TEST_F(WebSearchConfiguration, APlannedProviderServesOnlyWithAConnectedInstance) {
  SearchSeams seams;
  platform::ScopedOverride<ConnectionAdapters> installed(seams);
  const auto route = test_support::route_of("nuvra-search", "web.search", "app:nuvra-search");
  // The plan names "brave" second, after the search connector itself. That alone gives no key; a
  // stored connection is needed too.
  seams.plan = WebSearchPlanView{false, {"nuvra-search", "brave"}};
  const bj::value input = bj::object{{"query", "weather"}};
  auto unconnected = prepare_web_search_configuration(config_, route, input);
  ASSERT_TRUE(unconnected);
  // The plan was asked, as the count of 1 shows, but brave has no stored connection yet and its
  // entry stays without a key.
  EXPECT_FALSE(unconnected->at_pointer("/appConnections/brave").as_object().contains("apiKey"));
  EXPECT_EQ(seams.planned, 1);
  connect_brave();
  // Same configuration, route and input as before; only the stored connection is new, so the key
  // must come from it.
  auto served = prepare_web_search_configuration(config_, route, input);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->at_pointer("/appConnections/brave/apiKey"), "bk-1");
  // No query means no request to plan, and nothing serves.
  seams.planned = 0;
  auto bare = prepare_web_search_configuration(config_, route, bj::object());
  ASSERT_TRUE(bare);
  EXPECT_EQ(seams.planned, 0);
  // Brave is connected by now, so the missing key comes from the missing query and not from a
  // missing connection.
  EXPECT_FALSE(bare->at_pointer("/appConnections/brave").as_object().contains("apiKey"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
