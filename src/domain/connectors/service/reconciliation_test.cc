// Reconciliation of a chat run's leftover connection actions: the run id rule, which rows are
// candidates, one budget for the whole pass, and nothing written by the pass itself.
#include "domain/connectors/service/reconciliation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/json.hpp>

#include "domain/connectors/service/runner_test_support.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/runtime.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Runs the reconciliation pass against a real ledger database and a replaceable verifier. Each
// test seeds invocation rows through seed(), sets the budget, verifier or config loader in
// services_, calls reconcile_chat_connection_actions and reads the report it returns. The
// verifier's answer decides a row: nullopt reconciles it, a string blocks it with that text as the
// reason code. The last two tests let a verifier outlive the pass, so what it shares with the test
// is held by shared_ptr and it polls the abandoned flag to know when to end.
class ReconciliationTest : public LedgerTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because db_path_ is read from it on the next line.
    LedgerTest::SetUp();
    services_.app_db = db_path_;
    // An empty config lets the pass get past its config step; one test swaps in a loader that
    // fails.
    services_.load_projection_config = []() -> Result<bj::value> { return bj::object(); };
  }

  // An in-progress invocation; with an acknowledgement of `ack_version` unless it is 0.
  std::string seed(std::string key, std::string caller = "chat", std::string run = "run-1",
                   int ack_version = 1) {
    BeginConnectorInvocationInput in;
    in.connector_id = "notion";
    in.action_id = "page.append";
    in.idempotency_key = std::move(key);
    in.caller_kind = std::move(caller);
    in.run_id = std::move(run);
    auto begun = begin_connector_invocation(db_path_, in);
    EXPECT_TRUE(begun) << begun.error().text();
    // std::get throws if the ledger answered with another alternative, so each seed within a test
    // uses its own key to start a fresh invocation.
    const std::string id = std::get<InvocationStarted>(*begun).invocation.id;
    if (ack_version != 0) {
      EXPECT_TRUE(
          store_provider_acknowledgement(db_path_, id, bj::object{{"schemaVersion", ack_version}}));
    }
    return id;
  }

  ChatReconciliationServices services_;
};

TEST(ChatRunId, TrimmedAndLimitedToItsCharacters) {
  EXPECT_EQ(valid_chat_run_id("  run-1.a_b:c \t"), "run-1.a_b:c");
  EXPECT_EQ(valid_chat_run_id(std::string(160, 'a')), std::string(160, 'a'));
  // Blank text trims down to nothing and is refused like the empty id. The letter ü shows that
  // only ASCII letters count.
  for (std::string_view bad : {"", "   ", "run/1", "run 1", "rün", "a;b"}) {
    EXPECT_FALSE(valid_chat_run_id(bad)) << bad;
  }
  EXPECT_FALSE(valid_chat_run_id(std::string(161, 'a')));
}

// Each seeded row misses being a candidate by one property: the caller, the run, no
// acknowledgement, or an acknowledgement of version 2.
TEST_F(ReconciliationTest, EmptyRunAndRefusedIds) {
  seed("other-caller", "workflow");
  seed("other-run", "chat", "run-2");
  seed("no-ack", "chat", "run-1", 0);
  seed("ack-v2", "chat", "run-1", 2);
  // Reaching this verifier is itself the failure; the return only satisfies the signature.
  services_.verify = [](const bj::value&, const std::filesystem::path&,
                        const ConnectorActionInvocation&, const std::atomic<bool>&) {
    ADD_FAILURE() << "no candidate expected";
    return std::optional<std::string>();
  };
  // The id goes in padded and the report must carry the trimmed form.
  auto report = reconcile_chat_connection_actions(services_, " run-1 ");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(to_json_text(*report),
            R"({"schemaVersion":1,"runId":"run-1","inspected":0,"reconciled":0,"blocked":0,)"
            R"("outcomes":[]})");
  EXPECT_EQ(reconcile_chat_connection_actions(services_, "run/1").error().text(),
            "invalid Chat run id");
  // The run has no candidates, yet the loader's error still comes back, word for word: an empty
  // run does not hide a broken config.
  services_.load_projection_config = []() -> Result<bj::value> {
    return fail("读取连接投影配置失败: broken");
  };
  EXPECT_EQ(reconcile_chat_connection_actions(services_, "run-1").error().text(),
            "读取连接投影配置失败: broken");
}

TEST_F(ReconciliationTest, VerdictsInCandidateOrderAndNothingWritten) {
  const std::string a = seed("a");
  const std::string b = seed("b");
  const std::string terminal = seed("c");
  // The third row keeps its valid acknowledgement, so its status alone takes it out of the
  // candidates.
  exec("UPDATE connector_action_invocations SET status = 'succeeded' WHERE id = '" + terminal +
       "'");
  services_.verify = [&](const bj::value&, const std::filesystem::path&,
                         const ConnectorActionInvocation& c, const std::atomic<bool>&) {
    return c.id == a ? std::optional<std::string>()
                     : std::optional<std::string>("remote_effect_identity_mismatch");
  };
  auto report = reconcile_chat_connection_actions(services_, "run-1");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(to_json_text(report->outcomes),
            R"([{"invocationId":")" + a +
                R"(","status":"reconciled","reasonCode":"remote_effect_verified"},)"
                R"({"invocationId":")" +
                b + R"(","status":"blocked","reasonCode":"remote_effect_identity_mismatch"}])");
  // Two of the three seeded rows are inspected: a is reconciled, b is blocked, and the finished
  // one is not counted.
  EXPECT_EQ(report->inspected, 2u);
  EXPECT_EQ(report->reconciled, 1u);
  // The pass itself leaves both rows as they were.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations WHERE status = "
                  "'in_progress'"),
            2);

  // The built-in verification cannot reach the provider yet: blocked, not reconciled.
  services_.verify = nullptr;
  // A second pass finds the same two rows again, which works only because the first one left them
  // in progress.
  auto unverified = reconcile_chat_connection_actions(services_, "run-1");
  ASSERT_TRUE(unverified);
  EXPECT_EQ(unverified->blocked, 2u);
  EXPECT_EQ(unverified->outcomes[0].reason_code, "remote_effect_verification_unavailable");
}

TEST_F(ReconciliationTest, TwentyFiveCandidatesAndAVerifierSlowerThanTheBudget) {
  std::vector<std::string> ids;
  // The seconds are padded to two digits so that text order equals time order: i = 7 gives
  // 00:00:07, which sorts before 00:00:10.
  for (int i = 0; i < 25; ++i) {
    ids.push_back(seed("k" + std::to_string(i)));
    // Distinct update times, oldest first.
    exec("UPDATE connector_action_invocations SET updated_at = '2026-01-01T00:00:" +
         std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z' WHERE id = '" + ids.back() + "'");
  }
  // Owned jointly with the verifier, which may still be running when this test has returned.
  auto calls = std::make_shared<std::atomic<int>>(0);
  services_.budget = std::chrono::milliseconds(300);
  services_.verify = [calls](const bj::value&, const std::filesystem::path&,
                             const ConnectorActionInvocation&, const std::atomic<bool>& abandoned) {
    // The first call answers at once and uses up almost none of the 300 ms; the second holds on
    // until the pass gives up on it.
    const int n = ++*calls;
    if (n == 1) return std::optional<std::string>();
    // The second one outlasts the budget; it stops once told it was abandoned.
    while (!abandoned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::optional<std::string>();
  };
  auto report = reconcile_chat_connection_actions(services_, "run-1");
  ASSERT_TRUE(report) << report.error().text();
  // One pass takes at most 20 rows, so the five most recently updated, ids[20] to ids[24], are
  // left out.
  EXPECT_EQ(report->inspected, 20u);
  EXPECT_EQ(report->reconciled + report->blocked, report->inspected);
  ASSERT_EQ(report->outcomes.size(), 20u);
  EXPECT_EQ(report->outcomes[0].invocation_id, ids[0]);
  EXPECT_EQ(report->outcomes[0].status, "reconciled");
  // Row 1 was cut off while being verified and rows 2 to 19 were not begun; both cases report the
  // same reason.
  for (std::size_t i = 1; i < 20; ++i) {
    EXPECT_EQ(report->outcomes[i].invocation_id, ids[i]);
    EXPECT_EQ(report->outcomes[i].reason_code, "reconciliation_budget_exhausted") << i;
  }
  // Two calls for 20 outcomes: once the budget is gone, the remaining rows get their verdict
  // without a verifier call.
  EXPECT_EQ(calls->load(), 2);
}

// A verification the pass left behind is the shared runtime's work: the program's stop awaits
// it, so it never runs on into the exit; once the runtime has stopped none starts.
TEST_F(ReconciliationTest, TheRuntimesStopAwaitsAVerificationLeftBehind) {
  seed("k0");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Far shorter than the 300 ms of closing work below, so the pass returns while the verifier is
  // still busy.
  services_.budget = std::chrono::milliseconds(100);
  services_.verify = [ended, calls](const bj::value&, const std::filesystem::path&,
                                    const ConnectorActionInvocation&,
                                    const std::atomic<bool>& abandoned) {
    ++*calls;
    while (!abandoned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Some last work after being told, as a verifier finishing its request would do.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ended->store(true);
    return std::optional<std::string>();
  };
  auto report = reconcile_chat_connection_actions(services_, "run-1");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->outcomes.at(0).reason_code, "reconciliation_budget_exhausted");
  runtime::Runtime::shared().stop();
  // Read straight after stop() returns, before anything else could give the verifier time to
  // finish.
  const bool ended_at_stop = ended->load();
  auto after = reconcile_chat_connection_actions(services_, "run-1");
  // Restarted before the assertions, since a failing ASSERT leaves the test at once and would
  // leave the shared runtime stopped for later tests.
  runtime::Runtime::shared().start();
  EXPECT_TRUE(ended_at_stop) << "the verification ran on past the runtime's stop";
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->reconciled, 0u);
  // Still one: the pass made while the runtime was stopped returned a report without calling the
  // verifier.
  EXPECT_EQ(calls->load(), 1);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
