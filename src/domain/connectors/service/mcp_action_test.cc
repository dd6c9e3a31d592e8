// The MCP branch against the in-process Streamable HTTP fake: a tool call and a resource
// read through the registry, and the lookups that fail before any request.
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/service_test_support.h"
#include "domain/mcp/mcp_test_support.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
using mcp::test_support::FakeMcpHttpServer;
using mcp::test_support::remote_server;

// Drives execute_connection_action for the "mcp" connector and compares its outcome with what the
// fake server recorded. A test first registers server entries with put, then calls run, which
// builds a new route and request for the instance "mcp:fake". With auth kind "api-key" the outcome
// also depends on connect, which stores a secret and a registry entry under that same instance id.
// Refusals are checked from both sides: the error text, and an empty request list on the fake.
class McpActionTest : public mcp::test_support::McpTest {
 protected:
  // Without a source_ref the route has no resource, so server and tool can come from the input
  // alone. The input must be valid JSON, because the parse result is dereferenced unchecked.
  ExecutorOutcome run(std::string capability, std::string_view input,
                      std::optional<std::string> source_ref = std::nullopt,
                      std::string auth_kind = "mcp") {
    records::ResolvedConnectionRoute route = test_support::route_of("mcp", capability, "mcp:fake");
    route.instance.auth_kind = std::move(auth_kind);
    if (source_ref) {
      records::ResourceHandle resource;
      resource.id = "mcp:fake:tool";
      resource.source_ref = source_ref;
      resource.metadata_json = bj::object();
      route.resource = resource;
    }
    const ConnectionActionEnv env = test_support::env_with_config();
    ExecuteConnectionCapabilityInput request;
    request.capability_id = capability;
    return execute_connection_action(env, request, route, *json::parse(input));
  }
  // A connected entry of the route's instance in the auth registry, holding `secret`.
  void connect(const auth::ConnectionSecretValue& secret) {
    // The assertions below return from this helper only; a test that calls it carries on after a
    // failure here.
    const auth::ConnectionAuthRegistryLocation location =
        auth::resolve_connection_auth_registry_path();
    auto registry = auth::load_connection_auth_registry(location);
    ASSERT_TRUE(registry) << registry.error().text();
    // The secret is stored first because the registry entry holds just the reference to it.
    // Instance id and generation 1 are the same in both places.
    auto ref = auth::store_connection_secret("mcp:fake", 1, secret);
    ASSERT_TRUE(ref) << ref.error().text();
    auth::ConnectionAuthState state;
    state.instance_id = "mcp:fake";
    state.connector_id = "mcp";
    state.auth_kind = "api-key";
    state.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    state.generation = 1;
    state.updated_at = now_rfc3339();
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.secret_ref = *ref;
    state.auth = snapshot;
    // Assigning by key replaces an earlier entry, so a test can call connect again with another
    // secret.
    registry->connections["mcp:fake"] = state;
    ASSERT_TRUE(auth::save_connection_auth_registry(location.path, *registry));
  }
  // GoogleTest builds a new fixture for each test, so the recorded requests start empty every
  // time.
  FakeMcpHttpServer fake_;
};

TEST_F(McpActionTest, AToolCallRunsOnTheNamedServerAndIsProjected) {
  put({remote_server("s1", fake_.url())});
  auto out = run("tool.invoke", R"({"serverId":"s1","toolName":"lookup","arguments":{"q":"x"}})");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->message, "MCP tool.invoke completed.");
  EXPECT_EQ(out->detail_json.at("toolName"), "lookup");
  EXPECT_EQ(out->detail_json.at("transport"), "nuvra-mcp-sidecar");
  EXPECT_EQ(out->output_json.at("success"), true);
  // The arguments come back as JSON text inside a string, so writing the output escapes their
  // quotes: the search is for backslash-quoted q and x, not for a plain member.
  EXPECT_NE(json::write(out->output_json).find(R"(\"q\":\"x\")"), std::string::npos);
  const auto methods = fake_.methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "tools/call"), methods.end());
}

TEST_F(McpActionTest, TheRouteResourceNamesServerAndToolWhenTheInputDoesNot) {
  put({remote_server("s1", fake_.url())});
  // The empty input leaves the resource to decide: "s1/tools/lookup" gives server "s1" and tool
  // "lookup".
  auto out = run("tool.invoke", "{}", "s1/tools/lookup");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->detail_json.at("serverId"), "s1");
  // The same server is found here as "remote-s1", while the source ref above called it "s1"; both
  // forms have to resolve.
  auto read = run("resource.read", R"({"serverId":"remote-s1","resourceUri":" r://1 "})");
  ASSERT_TRUE(read) << read.error().message;
  // The detail names the URI as given; the server is asked for it trimmed.
  EXPECT_EQ(read->detail_json.at("resourceUri"), " r://1 ");
  bool asked_trimmed = false;
  for (const auto& r : fake_.requests()) {
    asked_trimmed |= r.body.find(R"("uri":"r://1")") != std::string::npos;
  }
  EXPECT_TRUE(asked_trimmed);
  // A source ref ending in "resources" gives a server but no URI. The read still succeeds, and its
  // detail holds null for the URI.
  auto list = run("resource.read", "{}", "s1/resources");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->detail_json.at("resourceUri").is_null());
}

TEST_F(McpActionTest, LookupFailuresSendNothing) {
  // The disabled server has the fake's address too, so a call that wrongly went out to it would be
  // recorded.
  auto disabled = remote_server("off", fake_.url());
  disabled.enabled = false;
  put({remote_server("s1", fake_.url()), disabled});
  // The rows cover a missing server for both capabilities, a missing tool, an unknown server and a
  // disabled one. The last is asked for as "off", but its error names it "remote-off".
  struct Case {
    std::string capability;
    std::string input;
    std::string error;
  } cases[] = {
      {"tool.invoke", R"({"toolName":"lookup"})", "MCP tool.invoke 缺少 serverId"},
      {"resource.read", "{}", "MCP resource.read 缺少 serverId"},
      {"tool.invoke", R"({"serverId":"s1"})", "MCP tool.invoke 缺少 toolName"},
      {"tool.invoke", R"({"serverId":"nope","toolName":"t"})", "MCP server not found: nope"},
      {"tool.invoke", R"({"serverId":"off","toolName":"t"})", "MCP server is disabled: remote-off"},
  };
  for (const Case& c : cases) {
    auto out = run(c.capability, c.input);
    ASSERT_FALSE(out) << c.input;
    EXPECT_EQ(out.error().message, c.error);
  }
  // One check after the loop covers all the rows, since the fake keeps its requests for the whole
  // test.
  EXPECT_TRUE(fake_.requests().empty());
}

// A connection of its own gives the call its access token; a stored secret without one is
// refused, whatever other credential fields it holds, and nothing is sent.
TEST_F(McpActionTest, TheConnectionCredentialIsItsAccessTokenOnly) {
  put({remote_server("s1", fake_.url())});
  const std::string call = R"({"serverId":"s1","toolName":"lookup"})";
  // Nothing has been connected yet, so this is the error for an absent connection, distinct from
  // the one for a stored secret that lacks a token.
  auto unconnected = run("tool.invoke", call, std::nullopt, "api-key");
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().message, "mcp_connection_auth_required");

  // An absent token and a blank one must fare alike, and the filled apiKey field must not stand in
  // for either.
  struct Case {
    std::optional<std::string> access_token;
    std::map<std::string, std::string> credential_values;
  } refused[] = {
      {std::nullopt, {{"apiKey", "field-key"}}},
      {std::string("  "), {{"apiKey", "field-key"}}},
  };
  for (const Case& c : refused) {
    auth::ConnectionSecretValue secret;
    secret.access_token = c.access_token;
    secret.credential_values = c.credential_values;
    connect(secret);
    auto out = run("tool.invoke", call, std::nullopt, "api-key");
    ASSERT_FALSE(out) << c.access_token.value_or("(none)");
    EXPECT_EQ(out.error().message, "mcp_connection_credential_missing");
  }
  // This has to come before the successful call below, whose requests land in the same list.
  EXPECT_TRUE(fake_.requests().empty());

  auth::ConnectionSecretValue secret;
  // The padding shows that the token is trimmed: " conn-token " must arrive as "Bearer
  // conn-token".
  secret.access_token = " conn-token ";
  secret.credential_values = {{"apiKey", "field-key"}};
  connect(secret);
  auto out = run("tool.invoke", call, std::nullopt, "api-key");
  ASSERT_TRUE(out) << out.error().message;
  bool bearer = false;
  for (const auto& r : fake_.requests()) bearer |= r.header("Authorization") == "Bearer conn-token";
  EXPECT_TRUE(bearer);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
