// OAuth connects of head-less nuvra_desktop through its outside test channel, the fake provider
// standing in for Google: the browser record is "visited" the way a browser would.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "platform/shell_open.h"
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
namespace fs = std::filesystem;
namespace sv = domain::connectors::secret_vault;
using namespace std::chrono_literals;

// Google's answer to a refresh token it no longer honours.
constexpr const char* kExpiredReply =
    R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})";

// Accepts a payload given as a JSON value or as a string holding JSON. A missing or unparsable
// payload gives null, so callers test is_object() before reading keys.
bj::value payload_of(const bj::object& line) {
  const bj::value* payload = line.if_contains("payload");
  if (!payload) return nullptr;
  if (payload->is_string()) {
    boost::system::error_code ec;
    bj::value parsed = bj::parse(payload->as_string(), ec);
    return ec ? bj::value(nullptr) : parsed;
  }
  return *payload;
}

// Shared ground for the Google tests: SetUp points the desktop's Google endpoints at the fake
// provider, start_google() opens an attempt, visit() plays the browser, and auth_event() and
// google_status() read the outcome. Other helpers look at the files on disk, to show what was
// stored and that no secret is readable. Events are read through one moving cursor, so a test has
// to ask for them in the order they arrive.
class OAuthDesktopTest : public testing::DesktopChannelTest {
 protected:
  OAuthDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // The same id and secret are sent by start_google(), so the fake recognizes the client at the
    // token endpoint.
    provider_.add_client("gcid", "gsecret-4471");
    // The sign-in page, the token endpoint and the Google APIs all lead to the one fake, which
    // lets the tests count and script the requests by path.
    env_.set("NUVRA_ENDPOINT_GOOGLE_ACCOUNTS", provider_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", provider_.origin() + "/token");
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", provider_.origin());
    port_ = testing::free_loopback_port();
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_GOOGLE", std::to_string(port_));
  }
  // The tests open stored secrets in their own process, so the vault session is reset along with
  // the storage caches before another test uses different data.
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  // A new process begins a new run of channel lines, so the event cursor goes back to 0 with it.
  void start() {
    start_desktop();
    scanned_ = 0;
  }
  // Ends the process with SIGTERM, which it can handle, unlike the SIGKILL used where a test needs
  // a sudden death.
  void stop() {
    ::kill(pid_, SIGTERM);
    (void)testing::wait_exit_code(pid_);
    // Forgets the reaped pid, which the system may reuse.
    pid_ = -1;
  }
  // Names the connection by app:gmail, although the tests then find it under app:google-drive:
  // both ids lead to one Google connection.
  bj::value start_google() {
    return ok("connection_start_oauth",
              bj::object{{"input", bj::object{{"instanceId", "app:gmail"},
                                              {"clientId", "gcid"},
                                              {"clientSecret", "gsecret-4471"}}}});
  }
  // The file holds one JSON object per line for each opened target, and the last line is the
  // latest. A missing or empty file gives an empty string.
  std::string last_opened() const {
    std::ifstream in(standin_root() / "shell" / "opened.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    if (last.empty()) return {};
    return std::string(bj::parse(last).at("target").as_string());
  }
  // The next "connection-auth-updated" of `state`, also among the lines a call already read.
  std::optional<bj::value> auth_event(std::string_view state) {
    // The name is checked before the payload, because other events may lack lifecycleState and
    // at() would throw on them.
    auto matches = [&](const bj::object& o) {
      const bj::value* event = o.if_contains("event");
      if (!event || !event->is_string() || event->as_string() != "connection-auth-updated") {
        return false;
      }
      const bj::value p = payload_of(o);
      return p.is_object() && p.at("lifecycleState") == bj::string_view(state);
    };
    // The search goes on from the last event found, so a test that expects "connected" twice needs
    // two such events.
    auto line = channel().next_from(scanned_, matches);
    if (!line) return std::nullopt;
    return payload_of(line->as_object());
  }
  // Looks for app:google-drive, the id the connection is kept under; null means the overview does
  // not list it.
  bj::value google_status() {
    bj::value overview = ok("connection_auth_overview", bj::object{});
    for (const bj::value& c : overview.at("connections").as_array()) {
      if (c.at("instanceId") == "app:google-drive") return c;
    }
    return nullptr;
  }
  // Lists the stored secret envelopes. The vault's key file and rotation journal are excluded by
  // name, so the size of the result is the number of envelopes.
  std::vector<fs::path> envelopes() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a directory that does not exist yet gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(data_dir() / "secrets" / "connection-auth", ec)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() == ".json" && name != sv::kVaultKeyFile &&
          name != sv::kRotationJournalFile) {
        out.push_back(e.path());
      }
    }
    return out;
  }
  std::string every_file() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(temp_path())) {
      if (e.is_regular_file() && e.path().extension() != ".sock")
        out += testing::read_file(e.path());
    }
    return out;
  }
  // One visit of the latest browser URL; the callback's whole answer.
  std::string visit() { return provider_.follow(last_opened()).callback_response; }

  testing::FakeOAuthServer provider_;
  // The Google callback port given to the desktop, kept so that tests can call or probe it
  // directly.
  std::uint16_t port_ = 0;
  std::size_t scanned_ = 0;
};

// One long run against the same data: connect, refresh, refused callbacks, a taken port, read-only
// mode, an API key connection and a restart. Later steps build on earlier ones, such as the
// generation count and the final list of instances, so the order matters.
TEST_F(OAuthDesktopTest, AGoogleConnectAndEverythingAroundIt) {
  // The address the fake reports for the account; it comes back below as accountEmail.
  provider_.set_gmail_address("person@example.com");
  start();
  bj::value started = start_google();
  EXPECT_EQ(started.at("instanceId"), "app:google-drive");
  EXPECT_EQ(started.at("openedInBrowser"), true);
  // The URL in the answer is also the one handed to the system's opener, which visit() reads from
  // the record.
  EXPECT_EQ(last_opened(), started.at("browserUrl").as_string());
  ASSERT_TRUE(auth_event("pending"));
  const std::string page = visit();
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page << testing::read_file(log_);
  EXPECT_NE(page.find("Google OAuth connected successfully."), std::string::npos);
  auto connected = auth_event("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->at("instanceId"), "app:google-drive");
  EXPECT_EQ(connected->at("message"), "Google OAuth connected");
  bj::value status = google_status();
  EXPECT_EQ(status.at("lifecycleState"), "connected");
  EXPECT_EQ(status.at("outcome"), "connected");
  EXPECT_EQ(status.at("accountEmail"), "person@example.com");
  EXPECT_EQ(status.at("hasSecretRef"), true);
  // The envelope: bound to the instance and generation, and it opens to the issued tokens.
  const std::vector<fs::path> files = envelopes();
  ASSERT_EQ(files.size(), 1u);
  bj::value envelope = bj::parse(testing::read_file(files[0]));
  EXPECT_EQ(envelope.at("aad").at("instanceId"), "app:google-drive");
  // The generation is part of the envelope's associated data, so an envelope belongs to one
  // generation of one instance.
  EXPECT_EQ(envelope.at("aad").at("generation"), status.at("generation"));
  // The test opens the envelope through the domain function, using the secretRefId from the
  // overview, to prove that the reference, the instance and the generation fit together.
  auto secret = domain::connectors::auth::read_connection_secret(
      "app:google-drive", status.at("generation").to_number<std::uint64_t>(),
      {std::string(status.at("secretRefId").as_string()), ""});
  // Two things can go wrong: the read fails with an error, or it succeeds and finds no secret. The
  // message tells them apart.
  ASSERT_TRUE(secret && *secret) << (secret ? "missing" : secret.error().text());
  const std::vector<std::string> tokens = provider_.issued_tokens();
  // The sign-in issued exactly an access token and a refresh token, in that order, which the two
  // comparisons below rely on.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ((*secret)->access_token, tokens[0]);
  EXPECT_EQ((*secret)->refresh_token, tokens[1]);
  EXPECT_EQ((*secret)->oauth_client_secret, "gsecret-4471");
  // The callback listener is gone once the sign-in has ended.
  EXPECT_FALSE(testing::loopback_port_accepts(port_));

  // A refresh on request, named by the older id with blanks around it: the next generation,
  // one envelope for it, the old one removed.
  bj::value refreshed = ok("connection_auth_refresh", bj::object{{"instanceId", " app:gmail "}});
  // A refresh commits as a new generation: if the sign-in was generation 1, this answer says 2.
  EXPECT_EQ(refreshed.at("generation").to_number<std::uint64_t>(),
            status.at("generation").to_number<std::uint64_t>() + 1);
  EXPECT_EQ(refreshed.at("lifecycleState"), "connected");
  EXPECT_EQ(refreshed.at("instanceId"), "app:google-drive");
  EXPECT_EQ(refreshed.at("connectorId"), "google");
  EXPECT_EQ(refreshed.at("displayName"), "Google Drive");
  const auto refreshing = auth_event("refreshing");
  ASSERT_TRUE(refreshing);
  EXPECT_EQ(refreshing->at("message"), "Google OAuth refresh started");
  const auto renewed = auth_event("connected");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->at("message"), "Google OAuth refreshed");
  // The count stays at one because the new envelope replaces the old.
  EXPECT_EQ(envelopes().size(), 1u);
  // One request exchanged the code and the second was the refresh.
  EXPECT_EQ(provider_.requests_to("/token").size(), 2u);

  // The callback's refusals, each on a new attempt.
  struct Case {
    // Runs between the start of the attempt and the visit, so it changes how the fake treats that
    // attempt alone.
    std::function<void()> arrange;
    std::string status;
    std::string text;
  };
  // A refusal seen in the callback's own query, a wrong state or an error, answers 400. A failure
  // of the token exchange that follows answers 500.
  const Case cases[] = {
      {[&] { provider_.next_authorize({.state_override = "forged"}); }, "400 Bad Request",
       "未找到匹配的 connection OAuth pending session"},
      {[&] { provider_.next_authorize({.error = "access_denied"}); }, "400 Bad Request",
       "access_denied"},
      {[&] {
         provider_.script("/token", {400, "application/json", R"({"error":"invalid_grant"})"});
       },
       "500 Internal Server Error", "Google OAuth token 失败: HTTP 400 Bad Request"},
      // Google's own words are shown as they are.
      {[&] {
         provider_.script("/token", {400, "application/json", kExpiredReply});
       },
       "500 Internal Server Error", "Token has been expired or revoked."},
  };
  for (const Case& c : cases) {
    // A refused callback ends its attempt, so each case opens a new one and visits the latest URL.
    start_google();
    c.arrange();
    const std::string answer = visit();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    EXPECT_NE(answer.find(c.text), std::string::npos) << answer;
    // The same reason must reach the desktop's own window as an event, not just the browser page.
    auto failed = auth_event("error");
    ASSERT_TRUE(failed) << c.text;
    EXPECT_NE(std::string(failed->at("message").as_string()).find(c.text), std::string::npos);
  }
  // A page icon first: the attempt ends, the real callback finds no server.
  start_google();
  // A request for another path goes to the callback port before the real callback does.
  const std::string icon =
      testing::http_get_raw("http://127.0.0.1:" + std::to_string(port_) + "/favicon.ico");
  EXPECT_NE(icon.find("OAuth callback 路径错误: /favicon.ico"), std::string::npos) << icon;
  ASSERT_TRUE(auth_event("error"));
  // An empty answer means that nothing listened when the browser came back with a valid code.
  EXPECT_TRUE(visit().empty());
  // A taken port refuses the start before anything is stored.
  const std::uint64_t before = google_status().at("generation").to_number<std::uint64_t>();
  {
    // Holds the port until the end of this block, so the desktop cannot bind it.
    testing::LoopbackListener taker(testing::LoopbackListener::Family::kIpv4, true);
    stop();
    // The process gets its environment when it starts, so it is stopped first and started again
    // with the taken port.
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_GOOGLE", std::to_string(taker.port()));
    start();
    // The local variable hides the method of the same name, hence the explicit this.
    const std::string refused = this->refused(
        "connection_start_oauth",
        bj::object{
            {"input", bj::object{{"instanceId", "app:google-drive"}, {"clientId", "gcid"}}}});
    // The comparison stops after the colon, because the rest is the reason given for the failed
    // bind.
    EXPECT_TRUE(refused.starts_with(
        "Google OAuth callback 端口绑定失败(127.0.0.1:" + std::to_string(taker.port()) + "): "))
        << refused;
    // An unchanged generation shows that the refused start did not open a new attempt in the
    // store.
    EXPECT_EQ(google_status().at("generation").to_number<std::uint64_t>(), before);
  }

  // The read-only mode refuses every change.
  ok("operations_set_system_mode", bj::object{{"input", bj::object{{"readOnly", true}}}});
  EXPECT_EQ(refused("connection_start_oauth",
                    bj::object{{"input", bj::object{{"instanceId", "app:gmail"}}}}),
            "当前处于只读模式，已阻止写操作: connection.auth.oauth.start");
  // The list form may stop after the instance id's two neighbours, never before the scopes;
  // the reading fails before the guard is asked.
  for (const char* list : {R"(["app:gmail"])", R"(["app:gmail",null,null])"}) {
    EXPECT_EQ(refused("connection_start_oauth", bj::object{{"input", bj::parse(list)}}),
              "invalid args `input` for command `connection_start_oauth`: invalid length 3, "
              "expected struct ConnectionOAuthStartInput with 7 elements")
        << list;
  }
  // Each refusal names the operation that was blocked, so these checks also show that the commands
  // are guarded under their own names.
  EXPECT_EQ(refused("connection_connect_api_key",
                    bj::object{{"input",
                                bj::object{{"instanceId", "app:custom-api:1"}, {"apiKey", "k"}}}}),
            "当前处于只读模式，已阻止写操作: connection.auth.api_key.connect");
  EXPECT_EQ(refused("connection_upsert_grant",
                    bj::object{{"input", bj::object{{"instanceId", "x"},
                                                    {"scopeKind", "capability"},
                                                    {"scopeId", "y"}}}}),
            "当前处于只读模式，已阻止写操作: connection.grant.upsert");
  // Writing has to be allowed again for the connection and the grant that follow.
  ok("operations_set_system_mode", bj::object{{"input", bj::object{{"readOnly", false}}}});

  // A custom API: connect, instances, grant, route.
  bj::value api = ok("connection_connect_api_key",
                     bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                                     {"apiKey", "sk-live-5150"},
                                                     {"baseUrl", "https://api.example.org"}}}});
  EXPECT_EQ(api.at("lifecycleState"), "connected");
  bj::value instances = ok(
      "connection_list_instances",
      bj::object{{"query", bj::object{{"connectorId", "custom-api"}, {"status", "configured"}}}});
  // The size is asserted because the next line reads element 0.
  ASSERT_EQ(instances.as_array().size(), 1u);
  EXPECT_EQ(instances.at(0).at("id"), "app:custom-api:1");
  ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                                                {"capabilityId", "http.write"},
                                                                {"scopeKind", "capability"},
                                                                {"scopeId", "http.write"}}}});
  bj::value route = ok("connection_resolve_route",
                       bj::object{{"input", bj::object{{"capabilityId", "http.write"}}}});
  // The request names just the capability; the route finds the instance through the grant made
  // above.
  EXPECT_EQ(route.at("instance").at("id"), "app:custom-api:1");
  EXPECT_TRUE(std::string(route.at("routeId").as_string()).starts_with("connection-route:"));
  EXPECT_EQ(ok("connection_list_grants", bj::object{}).as_array().size(), 1u);

  // A restart keeps both connections.
  stop();
  // The new process has to rebuild its view from what the first one stored.
  start();
  EXPECT_EQ(google_status().at("lifecycleState"), "connected");
  bj::value after =
      ok("connection_list_instances", bj::object{{"query", bj::object{{"status", "configured"}}}});
  // The signed-in Google account (with Gmail on it), the custom API with its grant, the
  // built-in browser automation instance, the built-in web search and the launchable local
  // agent runtimes.
  std::map<std::string, std::int64_t> grants;
  // Collected into a map so that the comparison does not depend on the order of the list, yet
  // still fails on a missing id, an extra id or a wrong grant count.
  for (const bj::value& i : after.as_array()) {
    grants[std::string(i.at("id").as_string())] = i.at("grantCount").to_number<std::int64_t>();
  }
  EXPECT_EQ(grants, (std::map<std::string, std::int64_t>{{"agent.claude.local-default", 0},
                                                         {"agent.codex.local-default", 0},
                                                         {"agent.gemini.local-default", 0},
                                                         {"agent.hermes.local-default", 0},
                                                         {"agent.pi.local-default", 0},
                                                         {"app:browser_automation", 0},
                                                         {"app:custom-api:1", 1},
                                                         {"app:gmail", 0},
                                                         {"app:google-drive", 0},
                                                         {"app:nuvra-search", 0}}));

  // No token, client secret or key anywhere in the clear: data, stand-ins, logs.
  stop();
  // Read after the stop, so that whatever the process writes while ending is searched too.
  const std::string stored = every_file();
  // The list also holds tokens replaced by the refresh, so remains of the first generation would
  // be found as well.
  for (const std::string& t : provider_.issued_tokens()) {
    EXPECT_EQ(stored.find(t), std::string::npos) << t;
  }
  EXPECT_EQ(stored.find("gsecret-4471"), std::string::npos);
  EXPECT_EQ(stored.find("sk-live-5150"), std::string::npos);
}

// A disconnect while the token endpoint is still answering: the late tokens are refused under
// the newer generation, and the refresh answers the connection as it now is.
TEST_F(OAuthDesktopTest, ADisconnectDuringARefreshSupersedesIt) {
  // Two channels are needed: the refresh blocks one while the disconnect goes through the other.
  start_desktop(2);
  start_google();
  ASSERT_TRUE(visit().starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(auth_event("connected"));
  // The answer is good but held back for 2 seconds, which leaves time to disconnect before it
  // arrives.
  provider_.script("/token",
                   {200, "application/json",
                    R"({"access_token":"late-refresh-access","expires_in":3600})", 2000ms});
  std::optional<bj::value> answer;
  // The call blocks until the refresh is answered, so it runs on its own thread over channel 1.
  std::thread waiting([&] {
    answer = call(1, "connection_auth_refresh", bj::object{{"instanceId", "app:gmail"}});
  });
  // The sign-in made the first token request. Once the second is seen, the refresh is under way
  // and the disconnect is certain to come after it began.
  ASSERT_TRUE(testing::eventually([&] { return provider_.requests_to("/token").size() == 2u; }));
  ok("connection_auth_disconnect", bj::object{{"instanceId", "app:google-drive"}});
  // The thread writes the answer, so it may be read only after the join.
  waiting.join();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->at("ok"), true) << bj::serialize(*answer);
  // The refresh call succeeds but reports the disconnected state, not the state it set out to
  // reach.
  EXPECT_EQ(answer->at("value").at("lifecycleState"), "disconnected");
  const auto superseded = auth_event("superseded");
  ASSERT_TRUE(superseded);
  EXPECT_NE(std::string(superseded->at("message").as_string()).find("generation"),
            std::string::npos);
  // A superseded refresh is not a failed one: no retry is scheduled, and no error is stored.
  EXPECT_FALSE(auth_event("retry_scheduled"));
  EXPECT_EQ(google_status().at("lastError"), nullptr);
  // The late token was received by the process, yet it must not appear in any file.
  EXPECT_EQ(every_file().find("late-refresh-access"), std::string::npos);
}

// The process dies after the callback has been accepted and while the code is being exchanged. The
// next process must not treat that attempt as connected, and a new sign-in must work.
TEST_F(OAuthDesktopTest, AKillBetweenClaimAndCommitLeavesTheNextStartWorking) {
  start();
  bj::value first = start_google();
  // The 8-second delay keeps the exchange open long enough for the kill to fall inside it.
  provider_.script(
      "/token", {200, "application/json",
                 R"({"access_token":"late-access-1","refresh_token":"late-refresh-1"})", 8000ms});
  std::string late_page = "<none>";
  // The visit blocks until the callback answers or its connection breaks, so it needs a thread of
  // its own.
  std::thread visitor([&] { late_page = visit(); });
  // A request at the token endpoint proves that the callback was accepted and the exchange has
  // begun.
  ASSERT_TRUE(testing::eventually([&] { return !provider_.requests_to("/token").empty(); }));
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  visitor.join();
  // The browser was not told of a success that was never committed.
  EXPECT_FALSE(late_page.starts_with("HTTP/1.1 200")) << late_page;
  start();
  bj::value status = google_status();
  // The generation was taken when the attempt started, and the restart neither raises it nor takes
  // it back.
  EXPECT_EQ(status.at("generation"), first.at("generation"));
  EXPECT_NE(status.at("lifecycleState"), "connected");
  bj::value second = start_google();
  // The new attempt takes the next number, so anything left of the first one is older than it.
  EXPECT_EQ(second.at("generation").to_number<std::uint64_t>(),
            first.at("generation").to_number<std::uint64_t>() + 1);
  const std::string page = visit();
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  ASSERT_TRUE(auth_event("connected"));
  status = google_status();
  EXPECT_EQ(status.at("generation"), second.at("generation"));
  // The one envelope belongs to the second sign-in; the killed attempt left none.
  EXPECT_EQ(envelopes().size(), 1u);
  EXPECT_EQ(every_file().find("late-access-1"), std::string::npos);
}

TEST_F(OAuthDesktopTest, GoogleWorkspaceShowsInTheCatalogAndItsTestFollowsTheSignIn) {
  start();
  // Asked again after the sign-in, so that both answers come from the same query.
  const auto google_instances = [&] {
    return ok("connection_list_instances",
              bj::object{{"query", bj::object{{"connectorId", "google"}}}});
  };
  bj::value before = google_instances();
  // Gmail is listed under a connector of its own, so this query finds one instance.
  ASSERT_EQ(before.as_array().size(), 1u);
  EXPECT_EQ(before.at(0).at("id"), "app:google-drive");
  EXPECT_EQ(before.at(0).at("displayName"), "Google Workspace");
  EXPECT_EQ(before.at(0).at("status"), "not-configured");
  // The command itself succeeds even though the test of the instance fails; the failure is carried
  // in lastTestResult.
  bj::value tested = ok("connection_test_instance", bj::object{{"instanceId", "app:google-drive"}});
  EXPECT_EQ(tested.at("lastTestResult").at("success"), false);
  EXPECT_EQ(tested.at("lastTestResult").at("message"),
            "Google account is not connected. Use Nuvra authorization when available, or your "
            "own application in Advanced.");

  start_google();
  ASSERT_TRUE(visit().starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(auth_event("connected"));
  bj::value after = google_instances();
  ASSERT_EQ(after.as_array().size(), 1u);
  EXPECT_EQ(after.at(0).at("status"), "configured");
  // The account is connected but no resources have been discovered yet, so the counts are 0 while
  // the status is already configured.
  EXPECT_EQ(after.at(0).at("configSummary"),
            "0 Google Docs, 0 Google Sheets, 0 Calendars, 0 Drive files");
  // The one Google sign-in also configures the Gmail instance, without a separate connect.
  bj::value gmail =
      ok("connection_list_instances", bj::object{{"query", bj::object{{"connectorId", "gmail"}}}});
  ASSERT_EQ(gmail.as_array().size(), 1u);
  EXPECT_EQ(gmail.at(0).at("displayName"), "Gmail");
  EXPECT_EQ(gmail.at(0).at("status"), "configured");
  EXPECT_EQ(ok("connection_test_instance", bj::object{{"instanceId", "app:gmail"}})
                .at("lastTestResult")
                .at("success"),
            true);
  tested = ok("connection_test_instance", bj::object{{"instanceId", "app:google-drive"}});
  EXPECT_EQ(tested.at("lastTestResult").at("success"), true);
  EXPECT_EQ(tested.at("lastTestResult").at("message"),
            "Google Workspace adapter ready: 0 Docs, 0 Sheets, 0 Calendars, 0 Drive files, OAuth "
            "connected.");
}

TEST_F(OAuthDesktopTest, DriveDiscoveryFollowsTheSignIn) {
  start();
  // A null argument leaves "domains" out of the input altogether, which the command treats
  // differently from an empty list.
  const auto discover = [](bj::value domains) {
    bj::object input{{"instanceId", "app:google-drive"}, {"persist", false}};
    if (!domains.is_null()) input["domains"] = std::move(domains);
    return bj::object{{"input", std::move(input)}};
  };
  // An empty list asks for nothing and is skipped, even without a sign-in.
  EXPECT_EQ(ok("connection_discover_resources", discover(bj::array())).at("status"), "skipped");
  // Naming a domain asks for remote discovery, which needs a token, so it is refused before the
  // sign-in.
  EXPECT_EQ(refused("connection_discover_resources", discover(bj::array{"files"})),
            "Google OAuth 未连接或 access token 已过期，无法远程发现 Drive 文件。");
  // With no domains named, the missing sign-in is not an error: the result is empty and says that
  // no remote discovery was attempted.
  bj::value empty = ok("connection_discover_resources", discover(nullptr));
  EXPECT_EQ(empty.at("status"), "empty");
  EXPECT_EQ(empty.at("detailJson").at("remoteDiscoveryAttempted"), false);

  start_google();
  ASSERT_TRUE(visit().starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(auth_event("connected"));
  // Scripted for the Drive listing: a single file whose type marks it as a spreadsheet.
  provider_.script("/drive/v3/files",
                   {200, "application/json",
                    R"({"files":[{"id":"S1","name":"Budget",)"
                    R"("mimeType":"application/vnd.google-apps.spreadsheet"}]})"});
  bj::value found = ok("connection_discover_resources", discover(bj::array{"sheets"}));
  EXPECT_EQ(found.at("status"), "success");
  EXPECT_EQ(found.at("discoveredCount"), 1);
  // The resource id joins the instance, the kind and the file id in lower case, so S1 becomes s1.
  EXPECT_EQ(found.at("resources").at(0).at("id"), "app:google-drive:spreadsheet:s1");
  EXPECT_EQ(found.at("detailJson").at("remoteDiscoveryAttempted"), true);
  const auto listed = provider_.requests_to("/drive/v3/files");
  ASSERT_EQ(listed.size(), 1u);
  // Decoded, the query reads: trashed = false and mimeType =
  // 'application/vnd.google-apps.spreadsheet'. The "sheets" domain is thus filtered by the
  // provider, not after the listing.
  EXPECT_NE(listed[0].target.find("q=trashed+%3D+false+and+mimeType+%3D+%27application%2Fvnd."
                                  "google-apps.spreadsheet%27"),
            std::string::npos);
  EXPECT_TRUE(listed[0].header("authorization").starts_with("Bearer "));
}

// A kill in the middle of a refresh leaves "refreshing" in the store. The next process has to turn
// that back into a usable connection, or no later refresh could start.
TEST_F(OAuthDesktopTest, AKillDuringARefreshDoesNotLockTheConnection) {
  start_desktop(2);
  start_google();
  ASSERT_TRUE(visit().starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(auth_event("connected"));
  // The token endpoint hangs; the process dies while its refresh waits on it.
  provider_.script("/token", {200, "application/json", R"({"access_token":"never-seen"})", 8000ms});
  std::thread waiting([&] {
    (void)call(1, "connection_auth_refresh", bj::object{{"instanceId", "app:google-drive"}});
  });
  // The second token request is the refresh, now held open by the scripted delay.
  ASSERT_TRUE(testing::eventually([&] { return provider_.requests_to("/token").size() == 2u; }));
  // Asked over the other channel while the refresh waits, to show that the state was in place
  // before the kill.
  EXPECT_EQ(google_status().at("lifecycleState"), "refreshing");
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  waiting.join();

  start();
  bj::value status = google_status();
  // The connection is usable again, and lastError keeps the reason for the interrupted refresh.
  EXPECT_EQ(status.at("lifecycleState"), "connected");
  EXPECT_EQ(status.at("lastError"), "connection refresh interrupted; retry scheduled");
  bj::value refreshed =
      ok("connection_auth_refresh", bj::object{{"instanceId", "app:google-drive"}});
  EXPECT_EQ(refreshed.at("lifecycleState"), "connected");
  // The sign-in, the killed refresh and this one make three requests.
  EXPECT_EQ(provider_.requests_to("/token").size(), 3u);
  EXPECT_EQ(every_file().find("never-seen"), std::string::npos);

  // A refusal reaches the caller and the stored last error in Google's own words.
  provider_.script("/token", {400, "application/json", kExpiredReply});
  // The message is the HTTP status followed by the whole body of the provider's answer, unchanged.
  const std::string expired =
      std::string("Google OAuth token 失败: HTTP 400 Bad Request ") + kExpiredReply;
  EXPECT_EQ(refused("connection_auth_refresh", bj::object{{"instanceId", "app:google-drive"}}),
            expired);
  // The caller and the overview must show the same text, so the stored error is compared in full.
  EXPECT_EQ(google_status().at("lastError"), bj::value(expired));
}

}  // namespace
}  // namespace nuvra
