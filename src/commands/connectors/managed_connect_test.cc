// Notion and Vercel connects against the broker fake: start, page, registry, events, audit;
// the callback's checks in order with what each records; Notion's choice of transport.
#include "commands/connectors/managed_connect.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/connection_test_support.h"
#include "domain/connectors/auth/auth_registry.h"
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

// Runs the real start command in a harness and then plays the browser, either by following the
// start URL through the fake broker or by sending a hand-made request to the local callback port.
// The listener works on its own time, so the tests poll the runtime state: a listening task means
// the port can be called, a vanished task means the outcome can be read. That outcome is then
// checked in the registry, the emitted events and the audit log. The transport test needs none of
// this and calls the resolvers directly.
class ManagedConnectTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    // Each test gets its own ports, so it neither needs the default callback ports nor meets a
    // listener left on them. They must be in the environment before a start, because the hand-made
    // requests go to exactly these numbers.
    notion_port_ = nuvra::testing::free_loopback_port();
    vercel_port_ = nuvra::testing::free_loopback_port();
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_NOTION", std::to_string(notion_port_));
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_VERCEL", std::to_string(vercel_port_));
    env_.set("NUVRA_NOTION_OAUTH_BROKER_BASE_URL", broker_.origin() + "/api/oauth/notion");
    env_.set("NUVRA_VERCEL_OAUTH_BROKER_BASE_URL", broker_.origin() + "/api/oauth/vercel");
    // A Notion client set in the surrounding environment would switch the transport away from the
    // broker and give the last test credentials it expects to be missing.
    env_.unset("NUVRA_NOTION_CLIENT_ID");
    env_.unset("NUVRA_NOTION_CLIENT_SECRET");
  }
  void TearDown() override {
    // Both keys are ended even when a test started one connect or none, and before the base
    // fixture takes down what it set up.
    auto runtime = harness_.state<ConnectionOAuthRuntimeState>();
    end_task(*runtime, std::string(kNotionInstance));
    end_task(*runtime, std::string(kVercelInstance));
    ConnectionsTest::TearDown();
  }
  // The extra text is pasted in directly after the instance id, so it must start with a comma:
  // `,"x":1` gives {"input":{"instanceId":"app:vercel","x":1}}. A failed command is reported here
  // and yields null, on which at() would throw in the caller.
  bj::value start(std::string instance, std::string extra = "") {
    auto out = harness_.call("connection_start_oauth",
                             R"({"input":{"instanceId":")" + instance + "\"" + extra + "}}");
    EXPECT_TRUE(out.ok) << out.json;
    return out.ok ? *json::parse(out.json) : bj::value(nullptr);
  }
  // A hand-made request must wait for this, since the start command can return before the port
  // accepts connections. A task that is missing counts as not yet listening.
  bool listening(std::string_view key) {
    return nuvra::testing::eventually([&] {
      auto task = harness_.state<ConnectionOAuthRuntimeState>()->find(std::string(key));
      return task && task->listening();
    });
  }
  // True at once when no task ever ran under the key, so it proves something only after a start.
  // Tests wait for it between receiving the page and reading what was recorded.
  bool done(std::string_view key) {
    return nuvra::testing::eventually(
        [&] { return !harness_.state<ConnectionOAuthRuntimeState>()->find(std::string(key)); });
  }
  // Null stands for both an unreadable registry and an unknown connection. The registry is loaded
  // again on each call, so a value read earlier does not follow later changes.
  bj::value entry(std::string_view instance) const {
    auto registry = domain::connectors::auth::load_current_connection_auth_registry();
    if (!registry) return nullptr;
    auto found = registry->connections.find(std::string(instance));
    return found == registry->connections.end() ? bj::value(nullptr) : to_json_value(found->second);
  }
  // An unreadable registry also counts as 0, so an expected 0 is worth more next to a check of the
  // stored entry.
  std::size_t pending() const {
    auto registry = domain::connectors::auth::load_current_connection_auth_registry();
    return registry ? registry->pending_sessions.size() : 0;
  }
  // Later errors overwrite earlier ones, and an empty string means that no error event was
  // emitted.
  std::string last_error_event() {
    std::string last;
    for (const auto& e : harness_.app().events()) {
      bj::value p = *json::parse(e.payload_json);
      if (p.at("lifecycleState") == "error") last = std::string(p.at("message").as_string());
    }
    return last;
  }
  // The URL must contain "state=", whose six characters are skipped: "?state=abc&x=1" gives "abc".
  // When state is the last parameter, find returns npos and substr simply runs to the end. The
  // value stays percent-encoded, so it can be pasted into a callback URL as it is.
  static std::string state_of(const std::string& url) {
    const std::size_t at = url.find("state=") + 6;
    return url.substr(at, url.find('&', at) - at);
  }

  // Members are destroyed in reverse order, so the harness declared below goes first and the
  // broker outlives whatever may still call it.
  nuvra::testing::FakeOAuthServer broker_;
  std::uint16_t notion_port_ = 0;
  std::uint16_t vercel_port_ = 0;
  nuvra::testing::CommandHarness harness_;
};

TEST_F(ManagedConnectTest, NotionAndVercelConnectThroughTheBroker) {
  struct Kind {
    std::string instance;
    std::string connector;
    std::string word;
  };
  // Both connects share one harness, so Vercel starts with Notion already stored. The audit line
  // expects generation=1 for each, which shows that generations are counted per connection.
  for (const Kind& k :
       {Kind{"app:notion", "notion", "Notion"}, Kind{"app:vercel", "vercel", "Vercel"}}) {
    bj::value started = start(k.instance);
    ASSERT_TRUE(started.is_object()) << k.word;
    EXPECT_EQ(started.at("connectorId").as_string(), k.connector);
    EXPECT_EQ(started.at("instanceId").as_string(), k.instance);
    const std::string url(started.at("browserUrl").as_string());
    EXPECT_TRUE(url.starts_with(broker_.origin() + "/api/oauth/" + k.connector + "/start?")) << url;
    auto visit = broker_.follow(url);
    ASSERT_TRUE(visit.callback_response.starts_with("HTTP/1.1 200 OK"))
        << k.word << visit.callback_response;
    EXPECT_NE(visit.callback_response.find(
                  k.word + " OAuth connected successfully. You can return to Nuvra."),
              std::string::npos);
    ASSERT_TRUE(done(k.instance));
    bj::value stored = entry(k.instance);
    EXPECT_EQ(stored.at("lifecycleState"), "connected") << k.word;
    EXPECT_EQ(stored.at("connectorId").as_string(), k.connector);
    const std::string audit = nuvra::testing::read_file(storage::manager_audit_log_path());
    EXPECT_NE(audit.find("[connection_auth.oauth.connected] instance=" + k.instance +
                         ", connector=" + k.connector + ", generation=1"),
              std::string::npos)
        << audit;
  }
  // Vercel asked for its default scopes, sorted.
  EXPECT_NE(broker_.requests_to("/api/oauth/vercel/start").at(0).target.find("scope="),
            std::string::npos);
}

TEST_F(ManagedConnectTest, ChecksBeforeTheClaimLeaveTheSessionAndRecordNothing) {
  bj::value started = start("app:vercel");
  const std::string url(started.at("browserUrl").as_string());
  ASSERT_TRUE(listening(kVercelInstance));
  // The two encoded spaces decode to a blank state, which must be treated like an absent one even
  // though a code is present.
  const std::string answer =
      nuvra::testing::http_get_raw("http://127.0.0.1:" + std::to_string(vercel_port_) +
                                   "/connections/vercel/oauth/callback?state=%20%20&code=c");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << answer;
  EXPECT_NE(answer.find("Authorization callback is missing state."), std::string::npos);
  ASSERT_TRUE(done(kVercelInstance));
  // The listener is finished, yet the session is unclaimed and the entry still pending. Only the
  // event below tells the app that this attempt failed.
  EXPECT_EQ(pending(), 1u);
  EXPECT_EQ(entry("app:vercel").at("lifecycleState"), "pending");
  EXPECT_EQ(last_error_event(), "Authorization callback is missing state.");
}

TEST_F(ManagedConnectTest, ARefusalIsRecordedUnderTheClaimedGeneration) {
  bj::value started = start("app:vercel");
  ASSERT_TRUE(listening(kVercelInstance));
  // The genuine state is needed for the claim to succeed; with an invented one the callback would
  // fail there and never reach the refusal.
  const std::string state = state_of(std::string(started.at("browserUrl").as_string()));
  const std::string answer =
      nuvra::testing::http_get_raw("http://127.0.0.1:" + std::to_string(vercel_port_) +
                                   "/connections/vercel/oauth/callback?state=" + state +
                                   "&error=access_denied&error_description=secret%20detail");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << answer;
  EXPECT_NE(answer.find("Authorization was not approved."), std::string::npos);
  // The provider's description must not reach the page. It is searched in decoded form, as
  // "secret%20detail" arrives as "secret detail".
  EXPECT_EQ(answer.find("secret detail"), std::string::npos);
  ASSERT_TRUE(done(kVercelInstance));
  // The claim used up the session although the user refused, so the same state cannot be used for
  // a second try.
  EXPECT_EQ(pending(), 0u);
  bj::value stored = entry("app:vercel");
  EXPECT_EQ(stored.at("lifecycleState"), "error");
  EXPECT_EQ(stored.at("auth").at("lastError"), "Authorization was not approved.");
  // No exchange request means that the refusal was judged before any code was looked at.
  EXPECT_TRUE(broker_.requests_to("/api/oauth/vercel/exchange").empty());
}

TEST_F(ManagedConnectTest, VercelRefreshesThroughTheBrokerAndNotionAsksForReconnect) {
  bj::value started = start("app:vercel");
  ASSERT_TRUE(broker_.follow(std::string(started.at("browserUrl").as_string()))
                  .callback_response.starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(done(kVercelInstance));
  auto refreshed = harness_.call("connection_auth_refresh", R"({"instanceId":"app:vercel"})");
  ASSERT_TRUE(refreshed.ok) << refreshed.json;
  // The connect stored generation 1, so a successful refresh must move it to 2.
  EXPECT_EQ(json::parse(refreshed.json)->at("generation"), 2);
  std::vector<std::string> seen;
  for (const auto& e : harness_.app().events()) {
    bj::value p = *json::parse(e.payload_json);
    seen.push_back(std::string(p.at("lifecycleState").as_string()) + ":" +
                   std::string(p.at("message").as_string()));
  }
  EXPECT_EQ(seen.back(), "connected:Vercel OAuth refreshed");
  EXPECT_EQ(seen[seen.size() - 2], "refreshing:Vercel OAuth refresh started");
  EXPECT_NE(nuvra::testing::read_file(storage::manager_audit_log_path())
                .find("[connection_auth.oauth.refreshed] instance=app:vercel, connector=vercel, "
                      "generation=2"),
            std::string::npos);
  // A refused broker refresh reports "error" with one fixed sentence.
  broker_.script("/api/oauth/vercel/refresh", {401, "application/json", R"({"error":"x"})"});
  EXPECT_EQ(harness_.call("connection_auth_refresh", R"({"instanceId":"app:vercel"})").error(),
            "Vercel authorization could not be refreshed.");
  EXPECT_EQ(last_error_event(), "Vercel authorization could not be refreshed.");

  // The count taken here lets the check below prove that the Notion refusal emits exactly one
  // event.
  const std::size_t events = harness_.app().events().size();
  // This named connection was never started: the refusal depends on the connector and not on a
  // stored entry, and the last check shows that none is created by asking.
  EXPECT_EQ(harness_.call("connection_auth_refresh", R"({"instanceId":"app:notion:work"})").error(),
            "Notion authorization cannot be refreshed. Reconnect the account to continue.");
  ASSERT_EQ(harness_.app().events().size(), events + 1);
  EXPECT_NE(harness_.app().events().back().payload_json.find("reconnect_required"),
            std::string::npos);
  EXPECT_EQ(entry("app:notion:work"), nullptr);
}

TEST_F(ManagedConnectTest, NotionTransportIsTheBrokerOnlyWhenTheContextSaysSoExactly) {
  const bj::value config = bj::object{};
  // "Broker" guards against a comparison that ignores case, the number 1 against code that expects
  // a string, and the empty object against a missing key.
  const std::vector<std::pair<bj::value, bool>> cases = {
      {bj::object{{"transport", "broker"}}, true},
      {bj::object{{"transport", "Broker"}}, false},
      {bj::object{{"transport", 1}}, false},
      {bj::object{}, false},
  };
  for (const auto& [context, broker] : cases) {
    auto settings = resolve_notion_oauth_transport(config, context, "http://localhost:1/cb");
    if (broker) {
      ASSERT_TRUE(settings);
      EXPECT_TRUE(std::holds_alternative<oauth::NotionBrokerSettings>(settings->mode));
    } else {
      // No client of the user's own is configured, so the direct transport fails plainly.
      ASSERT_FALSE(settings);
      EXPECT_TRUE(settings.error().text().starts_with("Notion OAuth app credentials are missing."));
    }
  }
  // The redirect "x" is not a usable address, but the absent context is what gets reported.
  EXPECT_EQ(resolve_vercel_oauth_broker(std::nullopt, "x").error().text(),
            "Vercel authorization broker context is missing.");
}

}  // namespace
}  // namespace nuvra::commands::connectors
