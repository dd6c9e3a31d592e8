// MCP OAuth connects in one process against the fake authorization server: registration once,
// the URL, the page, the registry, events and audit lines; the callback refusals; the
// registration failures and the session left for a missing state.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/connection_maintenance.h"
#include "commands/connectors/connection_test_support.h"
#include "commands/connectors/managed_oauth_session.h"
#include "commands/connectors/mcp_oauth_connect.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/mcp/mcp_registry.h"
#include "storage/manager_audit_log.h"
#include "testing/commands/command_harness.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace mcp = domain::mcp;
using nuvra::testing::OAuthScriptedReply;

// The start audit line must repeat this digest character for character, so the tests compare
// against this one constant.
const std::string kMcpDigest = "sha256:" + std::string(64, 'c');

// Each test gets its own fake authorization server, a free callback port and one reviewed server,
// s1, that has no client id yet. The command harness is built only at its first use, after SetUp
// has put the port and the registry in place.
class McpOAuthFlowTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    port_ = nuvra::testing::free_loopback_port();
    // The callback listener takes its port from this variable, so tests bind a free port instead
    // of the fixed one. The redirect URI in the browser URL must then carry port_ as well.
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_MCP", std::to_string(port_));
    provider_.add_client("mcp-client");
    OAuthScriptedReply registered;
    registered.status = 201;
    registered.body = R"({"client_id":"mcp-client"})";
    provider_.route("/register", registered);
    // Without a client id the first start has to register one, which is what the registration
    // tests depend on.
    add_server("s1", std::nullopt);
  }
  void TearDown() override {
    // A test may end with its callback task still waiting, as TwoStartsLeaveOneTask does. The task
    // is ended while the runtime state still exists, and only then is the harness dropped. A test
    // that never called h() has no harness and nothing to end.
    if (harness_) end_task(*harness_->state<ConnectionOAuthRuntimeState>(), "mcp-oauth");
    harness_.reset();
    ConnectionsTest::TearDown();
  }
  void add_server(std::string id, std::optional<std::string> client_id) {
    // A failed ASSERT here returns from add_server only; the calling test carries on and fails
    // later at its first start.
    ASSERT_TRUE(mcp::update_mcp_registry([&](mcp::McpRegistry& r) -> Result<mcp::RegistryWrite> {
      mcp::McpServer s;
      s.id = id;
      s.name = "Docs " + id;
      s.transport = mcp::McpTransport::kStreamableHttp;
      s.url = provider_.origin() + "/mcp";
      s.added_at = "2026-01-01T00:00:00+00:00";
      r.servers.push_back(s);
      mcp::McpOAuthReviewedDescriptor d;
      d.resource_url = provider_.origin() + "/mcp";
      // The endpoint already has a query, so the start must append its own parameters with an
      // ampersand and keep tenant=t1 in front.
      d.authorization_endpoint = provider_.origin() + "/oauth/authorize?tenant=t1";
      d.token_endpoint = provider_.origin() + "/token";
      d.registration_endpoint = provider_.origin() + "/register";
      d.code_challenge_methods_supported = {"S256"};
      d.metadata_digest = kMcpDigest;
      // With nullopt the next start registers a client at /register; with a value, the start uses
      // that client as it is.
      d.client_id = client_id;
      // Descriptors are keyed by the bare server id, while commands name the connection with a
      // prefix: server s1 is instance mcp.s1.
      r.oauth_descriptors[id] = d;
      return mcp::RegistryWrite::kSave;
    }));
  }
  nuvra::testing::CommandHarness& h() {
    // Building the harness late lets a test change the registry or script replies before any
    // application state exists. Later calls return the same harness, so events and tasks add up
    // over the whole test.
    if (!harness_) harness_ = std::make_unique<nuvra::testing::CommandHarness>();
    return *harness_;
  }
  nuvra::testing::CommandOutcome start(std::string input) {
    // The argument is raw JSON and becomes the value of "input", so {"instanceId":"mcp.s1"} is
    // sent as {"input":{"instanceId":"mcp.s1"}}. Refresh and disconnect take instanceId at the top
    // level and are called through h() directly.
    return h().call("connection_start_oauth", R"({"input":)" + input + "}");
  }
  bool task_done() {
    // A task counts as done once the runtime no longer holds one under the shared key. The
    // browser's answer can arrive before that, so tests wait here before they read the registry or
    // the events.
    return nuvra::testing::eventually(
        [&] { return !h().state<ConnectionOAuthRuntimeState>()->find("mcp-oauth"); });
  }
  bool task_listening() {
    // The start can return before the listener accepts connections. Tests that send the callback
    // request themselves wait for this first, or the request could be refused.
    return nuvra::testing::eventually([&] {
      auto task = h().state<ConnectionOAuthRuntimeState>()->find("mcp-oauth");
      return task && task->listening();
    });
  }
  bj::value entry(std::string_view instance) const {
    auto registry = domain::connectors::auth::load_current_connection_auth_registry();
    // Null stands both for a registry that did not load and for an instance without an entry.
    if (!registry) return nullptr;
    auto found = registry->connections.find(std::string(instance));
    return found == registry->connections.end() ? bj::value(nullptr) : to_json_value(found->second);
  }
  // Returns the messages of one lifecycle state in the order they were sent, counted from the
  // creation of the harness. A test with several starts or refreshes therefore sees the earlier
  // messages too.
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
  // The query is appended unchanged, so callers percent-encode it themselves, as with state=%20.
  std::string callback_url(std::string query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/connections/mcp/oauth/callback?" + query;
  }

  nuvra::testing::FakeOAuthServer provider_;
  std::uint16_t port_ = 0;
  std::unique_ptr<nuvra::testing::CommandHarness> harness_;
};

// Follows one connect from start to stored connection, then starts again to show that the
// registered client is reused.
TEST_F(McpOAuthFlowTest, RegistersOnceAndConnects) {
  auto out = start(R"({"instanceId":"mcp.s1"})");
  ASSERT_TRUE(out.ok) << out.json;
  bj::value result = *json::parse(out.json);
  EXPECT_EQ(result.at("instanceId"), "mcp.s1");
  EXPECT_EQ(result.at("connectorId"), "mcp");
  // No scopes were reviewed for s1, so the result lists none and the browser URL must not carry a
  // scope parameter at all.
  EXPECT_EQ(result.at("scopes"), bj::array());
  EXPECT_EQ(result.at("redirectUri").as_string(),
            "http://127.0.0.1:" + std::to_string(port_) + "/connections/mcp/oauth/callback");
  const std::string url(result.at("browserUrl").as_string());
  EXPECT_TRUE(url.starts_with(provider_.origin() +
                              "/oauth/authorize?tenant=t1&response_type=code&client_id=mcp-client&"
                              "redirect_uri="))
      << url;
  EXPECT_NE(url.find("&code_challenge_method=S256&resource="), std::string::npos) << url;
  EXPECT_EQ(url.find("scope="), std::string::npos);
  // The client id is already stored when the start returns, before the browser has visited
  // anything. An abandoned authorization therefore does not cost a second registration.
  EXPECT_EQ(mcp::load_mcp_registry()->oauth_descriptors.at("s1").client_id, "mcp-client");
  EXPECT_EQ(events_of("pending"), std::vector<std::string>{"MCP OAuth started"});

  // The fake server plays the browser here: it opens the URL, approves, and calls the redirect
  // URI. The page returned by the callback listener comes back in callback_response.
  auto visit = provider_.follow(url);
  ASSERT_TRUE(visit.callback_response.starts_with("HTTP/1.1 200 OK")) << visit.callback_response;
  EXPECT_NE(visit.callback_response.find("MCP OAuth connected. You can return to Nuvra."),
            std::string::npos);
  ASSERT_TRUE(task_done());
  bj::value stored = entry("mcp.s1");
  EXPECT_EQ(stored.at("lifecycleState"), "connected");
  EXPECT_EQ(stored.at("connectorId"), "mcp");
  EXPECT_EQ(events_of("connected"), std::vector<std::string>{"MCP OAuth connected"});
  const auto token = provider_.requests_to("/token");
  // One authorization code must lead to exactly one token request.
  ASSERT_EQ(token.size(), 1u);
  // The client is public, so it names itself by client_id in the form body, and the PKCE verifier
  // checked below takes the place of a secret.
  EXPECT_TRUE(token[0].body.starts_with("grant_type=authorization_code&client_id=mcp-client&code="))
      << token[0].body;
  EXPECT_NE(token[0].body.find("&code_verifier="), std::string::npos);
  // The token request must name the same resource as the authorization URL, here form-encoded and
  // in last place.
  EXPECT_TRUE(token[0].body.ends_with("&resource=" + form_encode(provider_.origin() + "/mcp")));
  const std::string audit = nuvra::testing::read_file(storage::manager_audit_log_path());
  EXPECT_NE(audit.find("[connection_auth.oauth.start] instance=mcp.s1, connector=mcp, "
                       "generation=1, runtime=mcp_oauth_v1, metadata_digest=" +
                       kMcpDigest + ", opened_in_browser=true"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("[connection_auth.oauth.connected] instance=mcp.s1, connector=mcp, "
                       "generation=1, runtime=mcp_oauth_v1"),
            std::string::npos)
      << audit;
  // A second start uses the stored client.
  ASSERT_TRUE(start(R"({"instanceId":"mcp.s1"})").ok);
  // Still one request after two starts: the second found the client id that the first had stored
  // in the descriptor.
  EXPECT_EQ(provider_.requests_to("/register").size(), 1u);
  // No token reached the registry, an event or the audit log.
  const std::string registry = nuvra::testing::read_file(
      domain::connectors::auth::resolve_connection_auth_registry_path().path);
  // The fake server's list also holds authorization codes, which begin with "code" and are left
  // out of this check. The registry text was read after the second start, the audit text before
  // it.
  for (const std::string& t : provider_.issued_tokens()) {
    if (t.starts_with("code")) continue;
    EXPECT_EQ(registry.find(t), std::string::npos);
    EXPECT_EQ(audit.find(t), std::string::npos);
  }
}

// A refusal at the authorization server must end the session as an error without any token
// request.
TEST_F(McpOAuthFlowTest, ARefusalUsesTheSessionUp) {
  auto out = start(R"({"instanceId":"mcp.s1"})");
  ASSERT_TRUE(out.ok) << out.json;
  // The provider's own description, "the user said no", is not passed on: the event must equal the
  // fixed text exactly.
  provider_.next_authorize({"access_denied", "the user said no", std::nullopt});
  auto visit = provider_.follow(std::string(json::parse(out.json)->at("browserUrl").as_string()));
  EXPECT_TRUE(visit.callback_response.starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_NE(visit.callback_response.find("Authorization was not approved."), std::string::npos);
  ASSERT_TRUE(task_done());
  EXPECT_EQ(events_of("error"), std::vector<std::string>{"Authorization was not approved."});
  EXPECT_EQ(entry("mcp.s1").at("lifecycleState"), "error");
  EXPECT_TRUE(provider_.requests_to("/token").empty());
}

// A request without state is answered and reported, but the session is neither claimed nor
// recorded as failed: it stays pending.
TEST_F(McpOAuthFlowTest, AMissingStateLeavesTheSessionPending) {
  auto out = start(R"({"instanceId":"mcp.s1"})");
  ASSERT_TRUE(out.ok) << out.json;
  ASSERT_TRUE(task_listening());
  // The encoded blank decodes to a single space and counts as no state. A code is present, so the
  // missing state is the only ground for refusal.
  const std::string answer = nuvra::testing::http_get_raw(callback_url("code=abc&state=%20"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << answer;
  EXPECT_NE(answer.find("Authorization callback is missing state."), std::string::npos);
  // The callback task ends although the session stays pending, so connecting after this takes a
  // new start.
  ASSERT_TRUE(task_done());
  bj::value stored = entry("mcp.s1");
  EXPECT_EQ(stored.at("lifecycleState"), "pending");
  // The event says error while the stored entry still says pending; the two are meant to differ in
  // this case.
  EXPECT_EQ(events_of("error"),
            std::vector<std::string>{"Authorization callback is missing state."});
  EXPECT_TRUE(provider_.requests_to("/token").empty());
}

// Each case gets one check further than the case before: an unknown state, then a valid state with
// a blank code, then a code that the token endpoint refuses. A callback ends its task, so each
// case needs a fresh start.
TEST_F(McpOAuthFlowTest, CallbackRefusalsInOrder) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"state=wrong&code=c", "Authorization session was already used or is no longer available."},
      {"state={state}&code=%20", "Authorization callback is missing code."},
      {"state={state}&code=not-issued", "mcp_oauth_token_exchange_failed"},
  };
  for (const Case& c : cases) {
    auto out = start(R"({"instanceId":"mcp.s1"})");
    ASSERT_TRUE(out.ok) << out.json;
    const std::string url(json::parse(out.json)->at("browserUrl").as_string());
    // "&state=" is seven characters long, so at points to the first character of the value. If
    // state were the last parameter, find would give npos and substr would simply run to the end
    // of the URL.
    const std::size_t at = url.find("&state=") + 7;
    const std::string state = url.substr(at, url.find('&', at) - at);
    std::string query = c.query;
    // The placeholder "{state}" is also seven characters. With state abc, "state={state}&code=%20"
    // becomes "state=abc&code=%20". The value goes back in the encoded form it had in the URL, and
    // the first case has no placeholder and is sent as written.
    if (auto p = query.find("{state}"); p != std::string::npos) query.replace(p, 7, state);
    ASSERT_TRUE(task_listening());
    const std::string answer = nuvra::testing::http_get_raw(callback_url(query));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << c.query;
    EXPECT_NE(answer.find(c.message), std::string::npos) << c.query << answer;
    ASSERT_TRUE(task_done());
    // Error events pile up over the loop, so only the last one belongs to this case.
    EXPECT_EQ(events_of("error").back(), c.message);
  }
}

// Whichever way registration fails, no client id, connection entry or callback task may remain.
TEST_F(McpOAuthFlowTest, RegistrationFailuresStoreNothing) {
  OAuthScriptedReply refused;
  refused.status = 400;
  refused.body = R"({"error":"Invalid_Client_Metadata!"})";
  provider_.script("/register", refused);
  auto out = start(R"({"instanceId":"mcp.s1"})");
  // The code is built from the HTTP status and the provider's error word, lowercased and without
  // the exclamation mark: Invalid_Client_Metadata! becomes invalid_client_metadata.
  EXPECT_EQ(out.error(), "mcp_oauth_client_registration_failed:http_400:invalid_client_metadata");
  OAuthScriptedReply secret;
  // A client_secret in the reply means a confidential client. It is refused even though a usable
  // client_id came with it.
  secret.body = R"({"client_id":"abc","client_secret":"s3cr3t"})";
  provider_.script("/register", secret);
  EXPECT_EQ(start(R"({"instanceId":"mcp.s1"})").error(),
            "mcp_oauth_confidential_client_unsupported");
  EXPECT_FALSE(mcp::load_mcp_registry()->oauth_descriptors.at("s1").client_id);
  EXPECT_EQ(entry("mcp.s1"), nullptr);
  EXPECT_FALSE(h().state<ConnectionOAuthRuntimeState>()->find("mcp-oauth"));
  // Not an MCP server and no stored connection either.
  EXPECT_EQ(start(R"({"instanceId":"mcp.nothing"})").error(), "连接实例不存在: mcp.nothing");
}

// All MCP servers share one callback key, so a start for s2 replaces the waiting task of s1.
TEST_F(McpOAuthFlowTest, TwoStartsLeaveOneTask) {
  add_server("s2", "mcp-client");
  ASSERT_TRUE(start(R"({"instanceId":"mcp.s1"})").ok);
  // Keeping this handle lets the test watch the first task finish after the runtime has replaced
  // it.
  auto first = h().state<ConnectionOAuthRuntimeState>()->find("mcp-oauth");
  ASSERT_TRUE(start(R"({"instanceId":"mcp.s2"})").ok);
  auto second = h().state<ConnectionOAuthRuntimeState>()->find("mcp-oauth");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(nuvra::testing::eventually([&] { return first->finished(); }));
  // Ending the first task must not take down the one that replaced it.
  EXPECT_FALSE(second->finished());
}

TEST_F(McpOAuthFlowTest, RefreshRenewsThroughThePinnedTokenEndpoint) {
  auto out = start(R"({"instanceId":"mcp.s1"})");
  ASSERT_TRUE(out.ok) << out.json;
  ASSERT_TRUE(provider_.follow(std::string(json::parse(out.json)->at("browserUrl").as_string()))
                  .callback_response.starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(task_done());

  // The blanks around the id are deliberate: the command must trim them and still find mcp.s1.
  auto refreshed = h().call("connection_auth_refresh", R"({"instanceId":" mcp.s1 "})");
  ASSERT_TRUE(refreshed.ok) << refreshed.json;
  bj::value status = *json::parse(refreshed.json);
  EXPECT_EQ(status.at("lifecycleState"), "connected");
  // The connect was generation 1, and a successful refresh raises it by one.
  EXPECT_EQ(status.at("generation"), 2);
  EXPECT_EQ(status.at("displayName"), "Docs s1");
  EXPECT_EQ(events_of("refreshing"), std::vector<std::string>{"MCP OAuth refresh started"});
  EXPECT_EQ(events_of("connected"),
            (std::vector<std::string>{"MCP OAuth connected", "MCP OAuth refreshed"}));
  const auto token = provider_.requests_to("/token");
  // The first request is the code exchange and the second the refresh, which sends the refresh
  // token received in the first.
  ASSERT_EQ(token.size(), 2u);
  EXPECT_TRUE(
      token[1].body.starts_with("grant_type=refresh_token&client_id=mcp-client&"
                                "refresh_token=refresh-"))
      << token[1].body;
  const std::string audit = nuvra::testing::read_file(storage::manager_audit_log_path());
  EXPECT_NE(audit.find("[connection_auth.refresh] instance=mcp.s1, connector=mcp, generation=2, "
                       "runtime=mcp_oauth_v1"),
            std::string::npos)
      << audit;

  // A refused refresh is counted and sends no closing event.
  OAuthScriptedReply refused;
  refused.status = 503;
  refused.body = R"({"error":"temporarily_unavailable"})";
  provider_.script("/token", refused);
  // A refused refresh reports the same code as a refused code exchange.
  EXPECT_EQ(h().call("connection_auth_refresh", R"({"instanceId":"mcp.s1"})").error(),
            "mcp_oauth_token_exchange_failed");
  // The second attempt did announce itself, so "refreshing" rises to two. "connected" stays at the
  // two from the connect and the first refresh, and no error event follows.
  EXPECT_EQ(events_of("refreshing").size(), 2u);
  EXPECT_EQ(events_of("connected").size(), 2u);
  EXPECT_TRUE(events_of("error").empty());
  bj::value stored = entry("mcp.s1");
  // The failure shows only in the attempt counter; the generation stays at 2 because no new tokens
  // were stored.
  EXPECT_EQ(stored.at("auth").at("refreshAttempts"), 1);
  EXPECT_EQ(stored.at("generation"), 2);
}

TEST_F(McpOAuthFlowTest, DisconnectRevokesFirstAndKeepsTheConnectionWhenRevocationFails) {
  ASSERT_TRUE(mcp::update_mcp_registry([&](mcp::McpRegistry& r) -> Result<mcp::RegistryWrite> {
    // add_server sets no revocation endpoint, so this test adds one before it connects.
    r.oauth_descriptors.at("s1").revocation_endpoint = provider_.origin() + "/revoke";
    return mcp::RegistryWrite::kSave;
  }));
  auto out = start(R"({"instanceId":"mcp.s1"})");
  ASSERT_TRUE(out.ok) << out.json;
  ASSERT_TRUE(provider_.follow(std::string(json::parse(out.json)->at("browserUrl").as_string()))
                  .callback_response.starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(task_done());

  OAuthScriptedReply refused;
  refused.status = 503;
  provider_.script("/revoke", refused);
  // With /revoke answering 503 the whole disconnect fails and the entry stays connected, so the
  // user can try again.
  EXPECT_EQ(h().call("connection_auth_disconnect", R"({"instanceId":"mcp.s1"})").error(),
            "mcp_oauth_revoke_failed");
  EXPECT_EQ(entry("mcp.s1").at("lifecycleState"), "connected");

  OAuthScriptedReply accepted;
  accepted.status = 200;
  provider_.script("/revoke", accepted);
  // A pending start is cancelled by the disconnect.
  ASSERT_TRUE(start(R"({"instanceId":"mcp.s1"})").ok);
  // The handle is taken before the disconnect so that the end of the task can still be seen
  // afterwards.
  auto task = h().state<ConnectionOAuthRuntimeState>()->find("mcp-oauth");
  ASSERT_TRUE(task);
  auto gone = h().call("connection_auth_disconnect", R"({"instanceId":" mcp.s1 "})");
  ASSERT_TRUE(gone.ok) << gone.json;
  EXPECT_EQ(json::parse(gone.json)->at("lifecycleState"), "disconnected");
  EXPECT_TRUE(nuvra::testing::eventually([&] { return task->finished(); }));
  const auto revoked = provider_.requests_to("/revoke");
  // The first request is the refused attempt and the second the accepted one, so index 1 is the
  // revocation that led to the disconnect.
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_TRUE(revoked[1].body.starts_with("client_id=mcp-client&token=access-")) << revoked[1].body;
  EXPECT_TRUE(revoked[1].body.ends_with("&token_type_hint=access_token"));
  const std::string audit = nuvra::testing::read_file(storage::manager_audit_log_path());
  EXPECT_NE(audit.find("[connection_auth.disconnect] instance=mcp.s1, connector=mcp, "
                       "generation=3, control_plane=managed_oauth"),
            std::string::npos)
      << audit;
}

// The next token reply carries a lifetime of `seconds`.
void short_lived_tokens(nuvra::testing::FakeOAuthServer& provider, std::string access,
                        int seconds) {
  OAuthScriptedReply reply;
  // The refresh token is derived from the access token: "first" comes with "refresh-first". A
  // later request thus shows which reply its token came from.
  reply.body = bj::serialize(bj::object{{"access_token", access},
                                        {"refresh_token", "refresh-" + access},
                                        {"expires_in", seconds},
                                        {"token_type", "Bearer"}});
  provider.script("/token", reply);
}

// A token with 40 seconds left must be refreshed by the sweep, and one with 3600 seconds left must
// not.
TEST_F(McpOAuthFlowTest, TheSweepRefreshesATokenThatRunsOutWithinAMinute) {
  short_lived_tokens(provider_, "first", 40);
  auto out = start(R"({"instanceId":"mcp.s1"})");
  ASSERT_TRUE(out.ok) << out.json;
  ASSERT_TRUE(provider_.follow(std::string(json::parse(out.json)->at("browserUrl").as_string()))
                  .callback_response.starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(task_done());

  // Scripted after the connect, so this reply goes to the refresh and not to the code exchange.
  short_lived_tokens(provider_, "second", 3600);
  // The results are read straight after the call without polling, so the sweep must have finished
  // the refresh when it returns.
  run_connection_auth_maintenance_sweep(h().app());
  EXPECT_EQ(entry("mcp.s1").at("generation"), 2);
  EXPECT_EQ(events_of("refreshing"), std::vector<std::string>{"MCP OAuth refresh started"});
  const auto token = provider_.requests_to("/token");
  ASSERT_EQ(token.size(), 2u);
  EXPECT_NE(token[1].body.find("refresh_token=refresh-first"), std::string::npos);
  // An hour left: not due.
  run_connection_auth_maintenance_sweep(h().app());
  EXPECT_EQ(provider_.requests_to("/token").size(), 2u);
}

TEST_F(McpOAuthFlowTest, ARefreshThatNeverOpenedIsCountedByTheSweep) {
  short_lived_tokens(provider_, "first", 40);
  auto out = start(R"({"instanceId":"mcp.s1"})");
  ASSERT_TRUE(out.ok) << out.json;
  ASSERT_TRUE(provider_.follow(std::string(json::parse(out.json)->at("browserUrl").as_string()))
                  .callback_response.starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(task_done());
  // The server's review is gone: no route serves the connection any more.
  ASSERT_TRUE(mcp::update_mcp_registry([](mcp::McpRegistry& r) -> Result<mcp::RegistryWrite> {
    // The stored connection stays and its token is about to run out, but nothing says any more
    // where to renew it.
    r.oauth_descriptors.clear();
    return mcp::RegistryWrite::kSave;
  }));
  run_connection_auth_maintenance_sweep(h().app());
  bj::value stored = entry("mcp.s1");
  EXPECT_EQ(stored.at("auth").at("lastError").as_string(), kAutomaticRefreshUnavailable);
  // The attempt is counted although no refresh was opened; without that the sweep would try again
  // each time it runs.
  EXPECT_EQ(stored.at("auth").at("refreshAttempts"), 1);
  EXPECT_EQ(stored.at("generation"), 1);
  // Backing off now: the next sweep leaves it alone.
  run_connection_auth_maintenance_sweep(h().app());
  EXPECT_EQ(entry("mcp.s1").at("auth").at("refreshAttempts"), 1);
}

TEST(ManagedConnectionName, NamesAndIds) {
  // Each row holds the requested name, the resolved name and the connection id. Missing, blank and
  // any spelling of "default" keep the bare base id; other names are trimmed, lowercased and added
  // after a colon, so " Work_2 " gives mcp.s1:work_2. A hyphen may end a name, and 64 characters
  // still pass.
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> ok = {
      {std::nullopt, "default", "mcp.s1"},
      {"", "default", "mcp.s1"},
      {"  ", "default", "mcp.s1"},
      {"DeFault", "default", "mcp.s1"},
      {" Work_2 ", "work_2", "mcp.s1:work_2"},
      {"a-", "a-", "mcp.s1:a-"},
      {std::string(64, 'n'), std::string(64, 'n'), "mcp.s1:" + std::string(64, 'n')},
  };
  for (const auto& [requested, name, id] : ok) {
    auto got = resolve_managed_connection_name(" mcp.s1 ", requested);
    ASSERT_TRUE(got) << requested.value_or("<none>");
    EXPECT_EQ(got->name, name);
    EXPECT_EQ(got->connection_id, id);
  }
  // A name must not begin with a hyphen or underscore, and blanks, dots, non-ASCII letters and a
  // 65th character are refused.
  for (const std::string& bad :
       std::vector<std::string>{"-a", "_a", "a b", "a.b", "caf\xc3\xa9", std::string(65, 'n')}) {
    EXPECT_EQ(resolve_managed_connection_name("mcp.s1", bad).error().text(),
              "Connection name must use letters, numbers, hyphens, or underscores.")
        << bad;
  }
  // Both arguments are bad here, and the message shows that the base is checked before the name.
  EXPECT_EQ(resolve_managed_connection_name("  ", "bad name").error().text(),
            "Managed authorization base connection is invalid.");
}

}  // namespace
}  // namespace nuvra::commands::connectors
