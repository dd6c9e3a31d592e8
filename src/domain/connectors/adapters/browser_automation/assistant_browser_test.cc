// The assistant browser with the test playing the extension and the assistant's browser
// instance file.
#include "domain/connectors/adapters/browser_automation/assistant_browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/connectors/adapters/browser_automation/extension_provider.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

namespace bj = boost::json;
namespace be = browser_extension;

// Checks the assistant browser's refusals, site grants, a whole invocation and the rules for
// choosing records. The fixture tests share stored state: they write the agent instance file, call
// the adapter and read the invocation store back. Where a result is needed, a second thread
// answers as the extension while the test thread blocks in the adapter. The last two tests build
// records in memory and need neither files nor timing.
bj::value as_json(std::string_view text) { return *json::parse(text); }

// Shortens the process-wide poll and start timings for each test and restores them afterwards, so
// other tests in the same process keep the normal ones.
class AssistantBrowserTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    set_extension_poll_interval_for_testing(std::chrono::milliseconds(20));
    // With 300 ms in all and 20 ms pauses, a test without a live browser fails quickly but still
    // goes through a pause, after which the reported state is "starting".
    set_assistant_start_wait_for_testing(std::chrono::milliseconds(300),
                                         std::chrono::milliseconds(20));
  }
  void TearDown() override {
    set_extension_poll_interval_for_testing(std::chrono::milliseconds(250));
    // These repeat the initial values of start_wait_ms and start_pause_ms and must follow them if
    // they change.
    set_assistant_start_wait_for_testing(std::chrono::milliseconds(25000),
                                         std::chrono::milliseconds(500));
    TestEnvironment::TearDown();
  }
  // Replaces the whole instance file. `handoffs` and `grants` are spliced in as raw text, so each
  // must be a valid JSON array.
  void write_instance(bool live, std::string handoffs = "[]", std::string grants = "[]") {
    // std::ofstream does not create missing directories. The temporary stream below is closed at
    // the end of its statement, so the adapter then reads a complete file.
    std::filesystem::create_directories(be::agent_instance_path().parent_path());
    // Liveness is the paired instance's heartbeat; the last activity says nothing of it.
    std::ofstream(be::agent_instance_path())
        << R"({"instance":{"sessionDigest":"d","pairedAt":"2026-01-01T00:00:00Z",)"
        << R"("lastHeartbeatAt":")" << (live ? now_rfc3339() : "2020-01-01T00:00:00+00:00")
        << R"("},"lastActivityAt":")" << now_rfc3339() << R"(","siteGrants":)" << grants
        << R"(,"handoffs":)" << handoffs << "}";
  }
  records::ResolvedConnectionRoute route(std::string capability) {
    records::ResolvedConnectionRoute r;
    r.capability_id = std::move(capability);
    r.connector_id = "browser_automation";
    r.instance.id = "app:browser_automation";
    return r;
  }
  // Success comes back as "ok", so an unexpected success shows up as a plain text mismatch instead
  // of a read of an absent error.
  std::string error_of(std::string capability, std::string_view input) {
    service::ExecutorOutcome out =
        run_assistant_browser(route(std::move(capability)), as_json(input));
    return out ? "ok" : out.error().message;
  }
};

// Each input gets past one more check than the one before, and the exact texts pin which check
// answered; the hand-off case then needs an instance file.
TEST_F(AssistantBrowserTest, RefusalsBeforeAnyInvocation) {
  EXPECT_EQ(error_of("browser.observe", R"({"runId":"r1"})"),
            "assistant_browser_role_required: the assistant browser is used by an assistant's run");
  // The padded role id passes because it is trimmed, while a run id of blanks counts as missing.
  EXPECT_EQ(error_of("browser.observe", R"({"personalRoleId":" a1 ","runId":"  "})"),
            "assistant_browser_run_required: a run identity is required");
  // A blank url falls back to the run's last tab, and r1 has no invocation yet to supply one.
  EXPECT_EQ(error_of("browser.observe", R"({"personalRoleId":"a1","runId":"r1","url":"  "})"),
            "assistant_browser_target_required: open a page first (pass a url)");
  // No instance file has been written so far, so there is no heartbeat and the start wait runs
  // out.
  EXPECT_EQ(error_of("browser.observe",
                     R"({"personalRoleId":"a1","runId":"r1","url":"https://a.example/"})"),
            "assistant_browser_unavailable: the assistant browser did not become ready (starting)");
  // The hand-off belongs to run r0 but still stops r1, because only the role is compared. The
  // heartbeat is live, so the refusal cannot come from the start wait.
  write_instance(true,
                 R"([{"handoffId":"h1","roleId":"a1","runId":"r0","url":"https://bank.example/",)"
                 R"("host":"bank.example","reason":"login","message":"m","requestedAt":"t"}])");
  EXPECT_EQ(error_of("browser.observe",
                     R"({"personalRoleId":"a1","runId":"r1","url":"https://a.example/"})"),
            "assistant_browser_waiting_for_user: the user has the page on bank.example (login)");
  // The store must still be empty: a refusal may leave no invocation behind for the extension to
  // pick up.
  EXPECT_TRUE(be::list_browser_extension_invocations(10).empty());
}

// The members of a stored site grant the test does not vary.
const std::string kGrantRest =
    R"("grantType":"allow-domain","permissionCategory":"current_domain_read","grantedAt":"g")";

// Covers a grant on a parent domain, a revoked grant and a grant of another role; the last two end
// in the open-web id, not in an error.
TEST_F(AssistantBrowserTest, SiteGrants) {
  write_instance(true, "[]",
                 R"([{"id":"sg-1","roleId":"a1","domain":"example.com",)" + kGrantRest +
                     "},"
                     R"({"id":"sg-2","roleId":"a1","domain":"other.com","revokedAt":"x",)" +
                     kGrantRest + "}]");
  EXPECT_EQ(assistant_site_grant("a1", "https://www.example.com/x").value(), "sg-1");
  EXPECT_EQ(assistant_site_grant("a1", "https://other.com/").value(), "assistant-open-web");
  EXPECT_EQ(assistant_site_grant("a2", "https://example.com/").value(), "assistant-open-web");
}

// The store starts without records, so neither the run nor the role has a tab to reuse. The
// adapter therefore skips the preparatory navigation and admits exactly one invocation, which is
// all the thread answers.
TEST_F(AssistantBrowserTest, InvocationForTheAssistantsBrowser) {
  write_instance(true);
  // run_assistant_browser blocks until the invocation ends, so the answering side needs its own
  // thread.
  std::thread extension([] {
    // Bounds the polling to 500 tries 10 ms apart, about 5 s, so the join below returns even if
    // nothing is ever admitted.
    for (int i = 0; i < 500; ++i) {
      auto next = be::next_pending_browser_extension_invocation("agent_browser", {});
      if (next) {
        // A failed ASSERT leaves only this lambda, which ends the thread; the adapter call then
        // has to end by its own timeout.
        ASSERT_TRUE(be::acknowledge_browser_extension_invocation(next->invocation_id));
        // The result needs both tabId and url, since the tab lookups at the end of the test ignore
        // a record lacking either.
        ASSERT_TRUE(be::complete_browser_extension_invocation(
            next->invocation_id, bj::object{{"tabId", 3}, {"url", "https://a.example/p"}}));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  service::ExecutorOutcome out = run_assistant_browser(
      route("browser.observe"),
      as_json(R"({"personalRoleId":"a1","runId":"r1","url":"https://a.example/p"})"));
  // Joined before the first ASSERT on the test thread: an early return with a joinable std::thread
  // would call std::terminate.
  extension.join();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->detail_json.at("providerId").as_string(), "nuvra-assistant-browser");
  EXPECT_EQ(out->detail_json.at("permissionGrantId").as_string(), "assistant-open-web");
  const bj::value& invocation = out->detail_json.at("invocation");
  EXPECT_EQ(invocation.at("targetInstanceRole").as_string(), "agent_browser");
  EXPECT_EQ(invocation.at("flowRunId").as_string(), "r1");
  EXPECT_EQ(invocation.at("roleId").as_string(), "a1");
  // The run now has a last tab on that origin, which the next action reuses.
  std::optional<RunTab> last = last_run_browser_tab("r1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tab_id, 3u);
  // The path plays no part in an origin, but the port does: 8443 differs from the default https
  // port, so the next lookup finds nothing.
  EXPECT_EQ(record_browser_asset_a("r1", "https://a.example/other"), 3u);
  EXPECT_FALSE(record_browser_asset_a("r1", "https://a.example:8443/other"));
  EXPECT_EQ(record_browser_asset_b("a1", "https://a.example/"), 3u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

// Each row is checked against the id "run-1" twice, once as a flow run and once as a role.
TEST(AgentBrowserSuccessTest, NeedsTheRoleTheReferenceAndSucceededExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> role;
    std::optional<std::string> run;
    // Fills role_id. Most rows put "run-1" here as well as in the run, so that only the target or
    // the status can cause the mismatch.
    std::optional<std::string> agent;
    std::string status;
    bool by_run;
    bool by_role;
  };
  const Case cases[] = {
      {"run and role match", "agent_browser", "run-1", "role-1", "succeeded", true, false},
      {"role matches", "agent_browser", "run-2", "run-1", "succeeded", false, true},
      {"other target", "user_browser", "run-1", "run-1", "succeeded", false, false},
      {"no target", std::nullopt, "run-1", "run-1", "succeeded", false, false},
      {"target case differs", "Agent_Browser", "run-1", "run-1", "succeeded", false, false},
      {"still running", "agent_browser", "run-1", "run-1", "running", false, false},
      {"status case differs", "agent_browser", "run-1", "run-1", "Succeeded", false, false},
      {"no reference", "agent_browser", std::nullopt, std::nullopt, "succeeded", false, false},
      {"reference with a blank", "agent_browser", "run-1 ", "run-1 ", "succeeded", false, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as the loop's expectations share the same lines.
    SCOPED_TRACE(c.name);
    browser_extension::BrowserExtensionInvocationRecord r;
    r.target_instance_role = c.role;
    r.flow_run_id = c.run;
    r.role_id = c.agent;
    r.status = c.status;
    // Uses the default reference, so this also pins that the flow run is compared when the caller
    // names none.
    EXPECT_EQ(is_agent_browser_success_for("run-1", r), c.by_run);
    EXPECT_EQ(is_agent_browser_success_for("run-1", r, AgentBrowserReference::kRole), c.by_role);
  }
}

// The kept record is the newest by "updatedAt" text; a tie goes to the later record, and
// records of another run, another target or another status never replace it.
TEST(AgentBrowserSuccessTest, TheNewestSucceededInvocationOfTheRunIsKept) {
  // The defaults describe a matching record, so a row spells out only what sets it apart.
  const auto record = [](std::string run, std::string updated, std::string status = "succeeded",
                         std::string role = "agent_browser") {
    browser_extension::BrowserExtensionInvocationRecord r;
    r.target_instance_role = std::move(role);
    r.flow_run_id = std::move(run);
    r.updated_at = std::move(updated);
    r.status = std::move(status);
    return r;
  };
  const std::vector<browser_extension::BrowserExtensionInvocationRecord> records = {
      record("run-1", "2027-01-02T10:00:00Z"),                    // 0: first
      record("run-1", "2027-01-02T11:00:00Z"),                    // 1: newer
      record("run-2", "2027-01-02T12:00:00Z"),                    // 2: another run
      record("run-1", "2027-01-02T12:00:00Z", "failed"),          // 3: not succeeded
      record("run-1", "2027-01-02T12:00:00Z", "succeeded", "x"),  // 4: another target
      record("run-1", "2027-01-02T11:00:00Z"),                    // 5: tie with 1, later
      record("run-1", "2027-01-02T09:00:00Z"),                    // 6: older
  };
  // Traced: 1 replaces 0 (11:00 over 10:00), 2 to 4 do not match, 5 replaces 1 on the tie, and 6
  // is older, which leaves 5.
  EXPECT_EQ(newest_succeeded_invocation(records, 0), 5u);
  // The starting record sets the run: from index 2 only run-2 counts, and no later record belongs
  // to it.
  EXPECT_EQ(newest_succeeded_invocation(records, 2), 2u);
  // A text that another begins with is the smaller one.
  const std::vector<browser_extension::BrowserExtensionInvocationRecord> prefix = {
      record("run-1", "2027-01-02T10:00:00.5Z"), record("run-1", "2027-01-02T10:00:00")};
  // The second text is a prefix of the first and so compares smaller, which keeps index 0; a rule
  // that simply took the last match would give 1.
  EXPECT_EQ(newest_succeeded_invocation(prefix, 0), 0u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation
