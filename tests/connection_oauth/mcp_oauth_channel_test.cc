// MCP OAuth of head-less nuvra_desktop through its outside test channel, the fake standing in
// for the server's authorization server: registration once, the page, the event, the audit
// line and the overview; disconnect with revocation; a restart after a kill with an attempt
// pending, and a token close to its end refreshed at start without being asked.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/mcp/mcp_registry.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using testing::OAuthScriptedReply;

// Drives the desktop process through MCP sign-in over its test channel, with a fake authorization
// server answering registration, token and revocation requests. SetUp writes the server "docs" and
// its endpoints into the registry before a test starts the process, so sign-in finds them there.
// Tests start an attempt, follow its browser URL, and check the outcome in events, the overview,
// the audit log and the stored registries. Event checks share one cursor, so they must follow the
// order of arrival, and a test that restarts the process and looks for events again sets the
// cursor back to 0.
class McpDesktopOAuthTest : public testing::DesktopChannelTest {
 protected:
  McpDesktopOAuthTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The environment and the registry are filled here, while no desktop runs, so that the process a
  // test starts later finds both.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    port_ = testing::free_loopback_port();
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_MCP", std::to_string(port_));
    // This id must equal the client_id in the registration answer below, since the desktop signs
    // in with whatever that answer gives it.
    provider_.add_client("mcp-desk");
    OAuthScriptedReply registered;
    registered.status = 201;
    registered.body = R"({"client_id":"mcp-desk"})";
    provider_.route("/register", registered);
    OAuthScriptedReply revoked;
    provider_.route("/revoke", revoked);
    // The registry is written by the test process itself through the domain function; returning
    // kSave asks for the changed registry to be stored.
    ASSERT_TRUE(domain::mcp::update_mcp_registry(
        [&](domain::mcp::McpRegistry& r) -> Result<domain::mcp::RegistryWrite> {
          domain::mcp::McpServer s;
          s.id = "docs";
          s.name = "Docs";
          s.transport = domain::mcp::McpTransport::kStreamableHttp;
          s.url = provider_.origin() + "/mcp";
          s.added_at = "2026-01-01T00:00:00+00:00";
          r.servers.push_back(s);
          // The descriptor is stored under the server's own id and carries no client_id, so the
          // first sign-in has to register a client.
          domain::mcp::McpOAuthReviewedDescriptor d;
          d.resource_url = provider_.origin() + "/mcp";
          d.authorization_endpoint = provider_.origin() + "/oauth/authorize";
          d.token_endpoint = provider_.origin() + "/token";
          d.registration_endpoint = provider_.origin() + "/register";
          d.revocation_endpoint = provider_.origin() + "/revoke";
          d.code_challenge_methods_supported = {"S256"};
          // The digest has the shape of a SHA-256 in hex: the prefix and 64 hex digits.
          d.metadata_digest = "sha256:" + std::string(64, 'd');
          r.oauth_descriptors["docs"] = d;
          return domain::mcp::RegistryWrite::kSave;
        }));
  }
  // This process uses the storage code directly as well, so its caches are dropped before the next
  // test works on its own data.
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  // SIGKILL cannot be caught, so the process gets no chance to settle a pending attempt; the wait
  // then reaps it.
  void kill_desktop() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // The reaped pid may be given to another process, so it is not kept.
    pid_ = -1;
  }
  // Leaves an attempt pending: nothing is authorized until the caller follows the browserUrl in
  // the answer.
  bj::value start_mcp() {
    return ok("connection_start_oauth",
              bj::object{{"input", bj::object{{"instanceId", "mcp.docs"}}}});
  }
  // Gives null when the overview has no such instance; reading a key of that null throws, so the
  // test fails there instead of comparing nothing.
  bj::value mcp_status() {
    bj::value overview = ok("connection_auth_overview", bj::object{});
    for (const bj::value& c : overview.at("connections").as_array()) {
      if (c.at("instanceId") == "mcp.docs") return c;
    }
    return nullptr;
  }
  // Whether a "connection-auth-updated" with this state and message arrived, also among the
  // lines a call already read.
  bool saw_event(std::string_view state, std::string_view message) {
    // The event name is checked first because other lines on the channel need not have these
    // payload keys, and at() throws on a missing one.
    auto matches = [&](const bj::object& o) {
      const bj::value* event = o.if_contains("event");
      if (!event || !event->is_string() || event->as_string() != "connection-auth-updated") {
        return false;
      }
      const bj::value* raw = o.if_contains("payload");
      if (!raw) return false;
      boost::system::error_code ec;
      // The payload is accepted both as a JSON value and as a string holding JSON; a string that
      // does not parse counts as no match.
      bj::value p = raw->is_string() ? bj::parse(raw->as_string(), ec) : *raw;
      return !ec && p.is_object() && p.at("lifecycleState") == bj::string_view(state) &&
             p.at("message") == bj::string_view(message);
    };
    // The cursor is kept between calls, so an event already found does not satisfy a second check.
    return channel().next_from(scanned_, matches).has_value();
  }
  // Runs a whole sign-in and waits for its event, so the connection is reported as connected
  // before the test goes on. It returns void because ASSERT macros need that.
  void connect() {
    bj::value started = start_mcp();
    const std::string page =
        provider_.follow(std::string(started.at("browserUrl").as_string())).callback_response;
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
    ASSERT_TRUE(saw_event("connected", "MCP OAuth connected"));
  }

  testing::FakeOAuthServer provider_;
  // The callback port given to the desktop, kept so that a test can call the callback directly.
  std::uint16_t port_ = 0;
  std::size_t scanned_ = 0;
};

TEST_F(McpDesktopOAuthTest, ConnectOnceRegisteredThenDisconnectWithRevocation) {
  start_desktop();
  bj::value started = start_mcp();
  EXPECT_EQ(started.at("connectorId"), "mcp");
  // Checked before the page is followed, because the cursor then moves on to the connected event.
  EXPECT_TRUE(saw_event("pending", "MCP OAuth started"));
  const std::string page =
      provider_.follow(std::string(started.at("browserUrl").as_string())).callback_response;
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  EXPECT_NE(page.find("MCP OAuth connected. You can return to Nuvra."), std::string::npos);
  ASSERT_TRUE(saw_event("connected", "MCP OAuth connected"));
  bj::value status = mcp_status();
  EXPECT_EQ(status.at("lifecycleState"), "connected");
  EXPECT_EQ(status.at("connectorId"), "mcp");
  // Registered once: a second start reuses the stored client.
  start_mcp();
  // The first start stored the client id in the descriptor, so two starts make one registration
  // request.
  EXPECT_EQ(provider_.requests_to("/register").size(), 1u);

  // The second start above is still pending here, so the disconnect meets both a committed
  // connection and an open attempt.
  bj::value gone = ok("connection_auth_disconnect", bj::object{{"instanceId", "mcp.docs"}});
  EXPECT_EQ(gone.at("lifecycleState"), "disconnected");
  ASSERT_EQ(provider_.requests_to("/revoke").size(), 1u);
  const std::string audit = testing::read_file(storage::manager_audit_log_path());
  EXPECT_NE(audit.find("[connection_auth.oauth.connected] instance=mcp.docs, connector=mcp, "
                       "generation=1, runtime=mcp_oauth_v1"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("control_plane=managed_oauth"), std::string::npos);
  // Looks for the token values themselves in the log; entries that begin with "code" are left out
  // of the check.
  for (const std::string& token : provider_.issued_tokens()) {
    if (!token.starts_with("code")) {
      EXPECT_EQ(audit.find(token), std::string::npos);
    }
  }
}

// The registration answer is read by hand: one that names a key twice registers nothing, as an
// answer that does not parse, and no sign-in starts; a refusal naming its error twice gives no
// code of its own.
TEST_F(McpDesktopOAuthTest, ARegistrationAnswerNamingAKeyTwiceRegistersNoClient) {
  // The first case shows that a 201 alone does not register a client. In the second, the refusal
  // keeps the HTTP status but takes neither of the two error names, ending in
  // provider_error_unknown.
  const struct {
    int status;
    const char* body;
    const char* refusal;
  } cases[] = {
      {201, R"({"client_id":"mcp-desk","client_id":"mcp-other"})",
       "mcp_oauth_client_registration_failed"},
      {400, R"({"error":"invalid_client_metadata","error":"invalid_redirect_uri"})",
       "mcp_oauth_client_registration_failed:http_400:provider_error_unknown"},
  };
  start_desktop();
  for (const auto& c : cases) {
    OAuthScriptedReply doubled;
    doubled.status = c.status;
    doubled.body = c.body;
    // Scripted for the coming request, in place of the good answer routed in SetUp.
    provider_.script("/register", doubled);
    const std::string refusal =
        refused("connection_start_oauth", bj::object{{"input", {{"instanceId", "mcp.docs"}}}});
    EXPECT_EQ(refusal, c.refusal) << c.body;
    auto registry = domain::mcp::load_mcp_registry();
    ASSERT_TRUE(registry) << registry.error().text();
    // The second case depends on this too: had the first stored a client id, the next start would
    // reuse it and send no registration request.
    EXPECT_FALSE(registry->oauth_descriptors.at("docs").client_id.has_value()) << c.body;
  }
}

// A stray request without state is refused; the user's sign-in stays pending.
TEST_F(McpDesktopOAuthTest, ACallbackWithoutStateKeepsTheSessionPending) {
  start_desktop();
  start_mcp();
  // The request goes straight to the callback port and carries a code but no state, so it cannot
  // be matched to the pending attempt.
  const std::string answer = testing::http_get_raw("http://127.0.0.1:" + std::to_string(port_) +
                                                   "/connections/mcp/oauth/callback?code=abc");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << answer;
  EXPECT_NE(answer.find("Authorization callback is missing state."), std::string::npos);
  ASSERT_TRUE(saw_event("error", "Authorization callback is missing state."));
  // The error event reports the stray request, while the overview still shows the user's own
  // attempt.
  EXPECT_EQ(mcp_status().at("lifecycleState"), "pending");
  auto registry = domain::connectors::auth::load_connection_auth_registry(
      domain::connectors::auth::resolve_connection_auth_registry_path());
  ASSERT_TRUE(registry) << registry.error().text();
  // The stored registry must agree with the overview; the size is asserted first because the next
  // line reads element 0.
  ASSERT_EQ(registry->pending_sessions.size(), 1u);
  EXPECT_EQ(registry->pending_sessions[0].instance_id, "mcp.docs");
  // The code "abc" was not exchanged: the request was refused before the token endpoint was asked.
  EXPECT_TRUE(provider_.requests_to("/token").empty());
}

TEST_F(McpDesktopOAuthTest, ARestartSettlesTheKilledAttemptAndRefreshesADueToken) {
  start_desktop();
  connect();
  // A second attempt is pending when the process dies.
  start_mcp();
  kill_desktop();
  start_desktop();
  // The new process writes its lines from the start, so the old position no longer applies.
  scanned_ = 0;
  bj::value status = mcp_status();
  // The first sign-in was committed before the kill, so the connection survives, and only the
  // second attempt is reported as interrupted.
  EXPECT_EQ(status.at("lifecycleState"), "connected");
  EXPECT_EQ(status.at("lastError"),
            "connection OAuth authorization attempt interrupted; existing permissions unchanged");
  // The searched text is the start of a list with at least one session; an empty list does not
  // match it.
  EXPECT_EQ(testing::read_file(storage_plane::connection_auth_registry_file())
                .find("\"pendingSessions\":[{"),
            std::string::npos);

  // Connected anew with a token that has 40 s left; the next process renews it unasked.
  OAuthScriptedReply short_lived;
  short_lived.body = R"({"access_token":"brief","refresh_token":"brief-refresh","expires_in":40})";
  // Scripted before connect(), so the code exchange itself receives the token that ends in 40
  // seconds.
  provider_.script("/token", short_lived);
  connect();
  // Read while the first process still runs, to compare with the generation after the restart.
  const std::uint64_t before = mcp_status().at("generation").to_number<std::uint64_t>();
  OAuthScriptedReply renewed;
  renewed.body = R"({"access_token":"renewed","expires_in":3600})";
  // Scripted before the restart, because the new process may ask for the token as soon as it is
  // up.
  provider_.script("/token", renewed);
  kill_desktop();
  start_desktop();
  scanned_ = 0;
  // Two sign-ins made two token requests, so the third is the refresh that no command asked for.
  ASSERT_TRUE(testing::eventually([&] { return provider_.requests_to("/token").size() == 3u; }))
      << testing::read_file(log_);
  // Index 2 is that third request; it must carry the refresh token of the latest sign-in, not of
  // the first.
  EXPECT_NE(provider_.requests_to("/token")[2].body.find("refresh_token=brief-refresh"),
            std::string::npos);
  // The token request arrives before its result is stored, so the generation is polled as well.
  ASSERT_TRUE(testing::eventually([&] {
    return mcp_status().at("generation").to_number<std::uint64_t>() == before + 1;
  })) << bj::serialize(mcp_status());
  status = mcp_status();
  EXPECT_EQ(status.at("lifecycleState"), "connected");
  // The successful refresh leaves no trace of the earlier interruption message.
  EXPECT_EQ(status.at("lastError"), nullptr);
  const std::string line =
      "[connection_auth.refresh] instance=mcp.docs, connector=mcp, "
      "generation=" +
      std::to_string(before + 1) + ", runtime=mcp_oauth_v1";
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file(storage::manager_audit_log_path()).find(line) != std::string::npos;
  })) << testing::read_file(storage::manager_audit_log_path());
  const std::string stored = testing::read_file(storage_plane::connection_auth_registry_file());
  // With the opening quote in front, "brief" finds a stored value of either brief or
  // brief-refresh, so one search covers both tokens.
  for (const char* token : {"brief", "renewed"}) {
    EXPECT_EQ(stored.find(std::string("\"") + token), std::string::npos) << token;
  }
}

}  // namespace
}  // namespace nuvra
