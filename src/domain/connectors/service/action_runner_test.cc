// The pinned runner around a fake executor: replay, single flight (also across processes and
// after a killed run), pins, quota settlement, outcome classes and stored results.
#include "domain/connectors/service/action_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "domain/connectors/service/action_results.h"
#include "domain/connectors/service/runner_test_support.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// What the fake executor saw and what it answers. The same answer is given until a test changes
// it, and calls tells a replay, which leaves it alone, from a real run.
struct FakeExecutor {
  int calls = 0;
  std::optional<std::string> seen_invocation_id;
  bj::value seen_input;
  ExecutorOutcome answer;
};

// Runs the real runner and ledger around fake hooks. Each run() builds new services on the same
// database path, so a later call meets the rows of earlier ones, and tests steer the route through
// the members below.
class RunnerTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    fake_.answer = success("succeeded");
  }

  // A result with the current capability and connector. The status is free, so tests can also
  // build results that the runner does not count as success.
  ConnectorActionResult success(std::string status, bj::value output = bj::object{{"a", 1}}) {
    ConnectorActionResult r;
    r.capability_id = capability_;
    r.route = test_route(capability_, connector_);
    r.status = std::move(status);
    r.message = "done";
    r.output_json = std::move(output);
    r.detail_json = bj::object();
    return r;
  }

  // The hooks capture this and read the members when they are called, so a change to capability_,
  // connector_ or fake_.answer takes effect at the next run.
  ConnectionActionServices services() {
    ConnectionActionServices s;
    s.store.app_db = db_path_;
    s.env.app_db = db_path_;
    s.resolve_route = [this](const ExecuteConnectionCapabilityInput& in)
        -> Result<records::ResolvedConnectionRoute> {
      // Keeps the project the resolver was given, which shows whether the session lookup happened
      // before the route was resolved.
      resolved_project_ = in.project_id;
      auto r = test_route(capability_, connector_);
      r.instance.source_kind = source_kind_;
      return r;
    };
    s.executor = [this](const ConnectionActionEnv&, const ExecuteConnectionCapabilityInput& in,
                        const records::ResolvedConnectionRoute&,
                        const bj::value& input_json) -> ExecutorOutcome {
      ++fake_.calls;
      // The context can be read without a check because the runner sets it on the input before it
      // dispatches.
      fake_.seen_invocation_id = in.invocation_context->action_invocation_id;
      fake_.seen_input = input_json;
      return fake_.answer;
    };
    // Makes the session id visible in the project, so a test can tell that the id arrived trimmed.
    s.session_project = [](std::string_view session) -> Result<std::optional<std::string>> {
      return std::optional<std::string>("project-of-" + std::string(session));
    };
    return s;
  }

  // With a key the call gets a workflow context. Without one it has no context at all, so the
  // runner has to derive the key from the request.
  ExecuteConnectionCapabilityInput input(std::optional<std::string> key = std::nullopt,
                                         bj::value json = bj::object{{"q", "x"}}) {
    ExecuteConnectionCapabilityInput in;
    in.capability_id = capability_;
    in.input_json = std::move(json);
    if (key) {
      ConnectionActionContext ctx;
      ctx.caller = ConnectionActionCaller::kWorkflow;
      ctx.idempotency_key = key;
      in.invocation_context = ctx;
    }
    return in;
  }

  Result<ConnectorActionResult> run(ExecuteConnectionCapabilityInput in) {
    return run_pinned_connection_action(services(), std::move(in));
  }

  std::string capability_ = "message.read";
  std::string connector_ = "c";
  std::string source_kind_ = "provider-api";
  std::optional<std::string> resolved_project_;
  FakeExecutor fake_;
};

// Sends the same input twice. The executor must run once, and the second answer must come from the
// ledger row.
TEST_F(RunnerTest, RepeatByKeyReplaysWithoutTheExecutor) {
  auto in = input("key-1");
  in.invocation_context->action_invocation_id = "caller-chosen";
  auto first = run(in);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(fake_.seen_invocation_id);
  // The id "caller-chosen" was dropped and the executor saw the ledger's id instead.
  EXPECT_TRUE(fake_.seen_invocation_id->starts_with("connector-invocation-"));
  EXPECT_EQ(first->detail_json.at("actionRunner").at("invocationId"),
            bj::value(*fake_.seen_invocation_id));
  EXPECT_EQ(first->detail_json.at("nuvraCompletionEvidence").at("completionState"),
            bj::value("confirmed"));

  auto second = run(in);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(fake_.calls, 1);
  EXPECT_EQ(second->output_json, first->output_json);
  // The runner hands the replay the freshly resolved route, and the replayed result still has to
  // show its config summary.
  EXPECT_EQ(second->route.instance.config_summary, "host=example");
  // The replay adds no second usage event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_usage_events"), 1);
}

// Counts executor calls over a series of inputs without a context: an equal input must replay, and
// any difference in the input must run.
TEST_F(RunnerTest, DerivedKeyWithoutContextIsStableAndFollowsTheInput) {
  ASSERT_TRUE(run(input()));
  ASSERT_TRUE(run(input()));
  EXPECT_EQ(fake_.calls, 1);
  EXPECT_TRUE(
      text("SELECT idempotency_key FROM connector_action_invocations").starts_with("derived-"));
  // No context is recorded as the caller kind "legacy_internal" with a null caller id.
  EXPECT_EQ(text("SELECT caller_kind || '|' || IFNULL(caller_id, 'none') FROM "
                 "connector_action_invocations"),
            "legacy_internal|none");
  ASSERT_TRUE(run(input(std::nullopt, bj::object{{"q", "y"}})));
  EXPECT_EQ(fake_.calls, 2);
  // An explicit key in the input wins over the derived one.
  ASSERT_TRUE(run(input(std::nullopt, bj::object{{"idempotency_key", " k9 "}})));
  // The spaces around " k9 " are trimmed before the key is stored.
  EXPECT_EQ(text("SELECT COUNT(*) FROM connector_action_invocations WHERE idempotency_key = 'k9'"),
            "1");

  // Inputs that differ only past the first items or characters are different requests: each
  // runs, none answers with another's stored result.
  const auto query_of = [](int entries) {
    // Builds lists that share their beginning, from ["k0","v"] on, so that 49, 50 and 51 entries
    // differ only at the end.
    bj::array query;
    for (int i = 0; i < entries; ++i) query.emplace_back(bj::array{"k" + std::to_string(i), "v"});
    return bj::object{{"query", std::move(query)}};
  };
  for (int entries : {49, 50, 51}) ASSERT_TRUE(run(input(std::nullopt, query_of(entries))));
  // These two strings have 5000 equal characters and differ in the last one.
  ASSERT_TRUE(run(input(std::nullopt, bj::object{{"q", std::string(5000, 'a') + "x"}})));
  ASSERT_TRUE(run(input(std::nullopt, bj::object{{"q", std::string(5000, 'a') + "y"}})));
  // The sum is 1 for "x" sent twice, 1 for "y", 1 for the explicit key, 3 for the lists and 2 for
  // the long strings.
  EXPECT_EQ(fake_.calls, 8);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT idempotency_key) FROM connector_action_invocations"), 8);
}

// A wrong pin is refused before the ledger row begins, which is why the same key "k" can run
// afterwards.
TEST_F(RunnerTest, PinnedGrantIsCheckedBeforeAnythingIsWritten) {
  auto in = input("k");
  in.invocation_context->required_grant_id = "grant-other";
  EXPECT_EQ(run(in).error().text(),
            "[connection_grant_changed] resolved connection grant does not match the "
            "caller-pinned grant");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations"), 0);
  // A pin of blanks is trimmed to none, so any grant passes.
  in.invocation_context->required_grant_id = "   ";
  EXPECT_TRUE(run(in));
  in = input("k2");
  // The pin is compared after trimming, so this one matches the route's grant.
  in.invocation_context->required_grant_id = " grant-1 ";
  EXPECT_TRUE(run(in));
}

// The first failure returns the executor's own text. A repeat returns the text built from the
// stored row, with the terminal prefix, and does not reach the executor.
TEST_F(RunnerTest, FailureReplaysItsTerminalTextOnlyAnotherKeyRunsAgain) {
  fake_.answer = std::unexpected(ExecutorFailure{"bad request", DispatchClass::kUnclassified});
  EXPECT_EQ(run(input("k")).error().text(), "bad request");
  EXPECT_EQ(run(input("k")).error().text(),
            "[connection_action_terminal_failed] connection action failed: bad request");
  EXPECT_EQ(fake_.calls, 1);
  // The fake would succeed from here on, but only a call with a new key gets to see it.
  fake_.answer = success("succeeded");
  EXPECT_TRUE(run(input("k-other")));
  EXPECT_EQ(fake_.calls, 2);
}

// Each row pairs one executor answer with the error the caller gets, the status stored in the
// ledger and the dispatch marker in the stored detail. The two result rows show that a returned
// result can still be recorded as failed.
TEST_F(RunnerTest, OutcomeClassesTable) {
  struct Case {
    std::string name;
    ExecutorOutcome answer;
    std::string error;  // empty: success
    std::string outcome;
    std::string dispatch;  // detailJson "dispatch" stored, or "-"
  } cases[] = {
      {"not dispatched", std::unexpected(ExecutorFailure{"no", DispatchClass::kNotDispatched}),
       "no", "failed", "not_dispatched"},
      {"text dispatched",
       std::unexpected(ExecutorFailure{"HTTP 500", DispatchClass::kUnclassified}), "HTTP 500",
       "failed", "-"},
      {"unknown", std::unexpected(ExecutorFailure{"lost", DispatchClass::kOutcomeUnknown}),
       "[connection_action_outcome_unknown] lost", "unknown_outcome", "-"},
      {"odd status", success("done"), "[connection_action_terminal_done] done", "failed", "-"},
      {"pending without envelope", success("pending"), "[connection_action_terminal_pending] done",
       "failed", "-"},
  };
  int n = 0;
  for (auto& c : cases) {
    fake_.answer = c.answer;
    // Each case has its own key, k0 to k4, or it would replay the one before it. The unknown
    // outcome is the third case, so its key is k2, which the replay check after the loop relies
    // on.
    const std::string key = "k" + std::to_string(n++);
    auto r = run(input(key));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    const std::string where =
        " FROM connector_action_invocations WHERE idempotency_key = '" + key + "'";
    EXPECT_EQ(text("SELECT status" + where), c.outcome) << c.name;
    // IFNULL turns a missing marker into "-". The marker is expected just where the executor
    // itself answered kNotDispatched.
    EXPECT_EQ(text("SELECT IFNULL(json_extract(bounded_result_json, '$.detailJson.dispatch'), "
                   "'-')" +
                   where),
              c.dispatch)
        << c.name;
  }
  // The unknown outcome's stored evidence says so, and its replay keeps the prefix.
  EXPECT_EQ(run(input("k2")).error().text().substr(0, 36), "[connection_action_outcome_unknown] ");
}

// The route must be the built-in search for this: the executor fails, yet the caller gets a result
// with status "failed", both at first and on replay.
TEST_F(RunnerTest, FailingBuiltInWebSearchReturnsItsFailedResult) {
  capability_ = "web.search";
  connector_ = "builtin";
  fake_.answer = std::unexpected(
      ExecutorFailure{"connection_provider_timeout: slow", DispatchClass::kDispatched});
  auto r = run(input("k"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "failed");
  // The error code before the colon is kept, while the executor's own detail, "slow", is replaced
  // by a fixed sentence.
  EXPECT_EQ(r->message, "connection_provider_timeout: web.search failed during provider execution");
  auto again = run(input("k"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "failed");
}

// Follows the reserved unit through three outcomes: given back when nothing was dispatched, kept
// when a dispatched call failed, and kept on success.
TEST_F(RunnerTest, QuotaReleasesUndispatchedAndKeepsDispatchedUnits) {
  policy("p", "", 10);
  auto metered = [&](std::string key) {
    auto in = input(std::move(key));
    // The tenant makes the runner look for a policy. Without a tenant or account it would stay
    // unmetered.
    in.invocation_context->tenant_id = "t1";
    return in;
  };
  fake_.answer = std::unexpected(ExecutorFailure{"refused", DispatchClass::kNotDispatched});
  ASSERT_FALSE(run(metered("a")));
  // An unclassified failure with this text counts as dispatched.
  fake_.answer = std::unexpected(ExecutorFailure{"provider 502", DispatchClass::kUnclassified});
  ASSERT_FALSE(run(metered("b")));
  fake_.answer = success("succeeded");
  auto ok = run(metered("c"));
  ASSERT_TRUE(ok);
  // One reservation for each of the keys a, b and c, and only a's was released.
  EXPECT_EQ(text("SELECT group_concat(status, ',') FROM (SELECT status FROM "
                 "connector_quota_reservations ORDER BY created_at, status)"),
            "released,committed,committed");
  // Call b failed but still counts one unit, because its request went out.
  EXPECT_EQ(text("SELECT json_extract(bounded_result_json, '$.detailJson.quota.consumedUnits') "
                 "FROM connector_action_invocations WHERE idempotency_key = 'b'"),
            "1");
  EXPECT_EQ(ok->detail_json.at("quota").at("verdict").at("decision"), bj::value("allow"));

  // No matching policy: managed, unmetered, nothing reserved.
  connector_ = "other";
  auto none = run(metered("d"));
  ASSERT_TRUE(none);
  EXPECT_EQ(nuvra::json::write(none->detail_json.at("quota")),
            R"({"consumedUnits":0,"mode":"managed","verdict":{"decision":"unmetered"}})");
  // Still the three reservations from before, so call d added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_quota_reservations"), 3);
}

// A limit of 0 blocks the first unit. The block is stored as a failed invocation, and both calls
// return the same text, since the first one is already worded as a terminal error.
TEST_F(RunnerTest, QuotaBlockIsATerminalRecordWithoutExecution) {
  policy("p", "", 0);
  auto in = input("k");
  in.invocation_context->account_id = "acct";
  const std::string blocked =
      "[connection_action_terminal_blocked] [connection_action_quota_blocked] quota policy "
      "blocked this action";
  EXPECT_EQ(run(in).error().text(), blocked);
  EXPECT_EQ(fake_.calls, 0);
  EXPECT_EQ(text("SELECT status FROM connector_action_invocations"), "failed");
  EXPECT_EQ(run(in).error().text(), blocked);
}

// Goes through the checks in their order: capability and run id first, then the project, then the
// verifier. The two refusals must leave the ledger empty.
TEST_F(RunnerTest, BoardContextIsCheckedBeforeAnyDatabaseWork) {
  capability_ = "web.search";
  // run() takes a copy of in, so the reference is erased from the copy and is still here for the
  // later calls.
  auto in = input("k", bj::object{{"boardContextRef", bj::object{{"schemaVersion", 1},
                                                                 {"boardId", "b"},
                                                                 {"generationNodeId", "g"},
                                                                 {"submissionId", "s"},
                                                                 {"sha256", "h"}}}});
  EXPECT_EQ(run(in).error().text(), "Board audio context scope mismatch");
  capability_ = "audio.transcribe";
  // input() copied the capability when in was built, so changing the member alone would not reach
  // it.
  in.capability_id = capability_;
  in.invocation_context->run_id = "s";
  EXPECT_EQ(run(in).error().text(), "Context snapshot requires project");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations"), 0);
  // A verified reference never reaches the executor.
  in.project_id = "p";
  auto s = services();
  // The verifier fails if the submission still holds the reference, which proves that the runner
  // erased it before building the submission.
  s.verify_audio_context = [](std::string_view, const BoardContextSnapshotRef& ref,
                              const bj::value& submission) -> Status {
    if (ref.submission_id != "s" || submission.at("input").as_object().contains("boardContextRef"))
      return fail("unexpected");
    return ok();
  };
  ASSERT_TRUE(run_pinned_connection_action(s, in));
  EXPECT_FALSE(fake_.seen_input.as_object().contains("boardContextRef"));
}

// A chat call without a project gets one from its session. The id is sent as " s1 ", so the
// expected project also shows that it was trimmed before the lookup.
TEST_F(RunnerTest, ChatCallerGetsTheProjectOfItsSession) {
  auto in = input("k");
  in.invocation_context->caller = ConnectionActionCaller::kChat;
  in.invocation_context->session_id = " s1 ";
  ASSERT_TRUE(run(in));
  EXPECT_EQ(resolved_project_, "project-of-s1");
}

// Compares what the caller receives with what the ledger keeps: long text is cut in the stored
// copy, and mail content is left out of it altogether.
TEST_F(RunnerTest, StoredCopyIsBoundedAndTransientWhereContentMustNotStay) {
  capability_ = "web.read";
  fake_.answer = success("succeeded", bj::object{{"text", std::string(20000, 'w')}});
  auto r = run(input("k"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output_json.at("text").as_string().size(), 20000u);
  // The stored text is the first 1024 characters plus the 14 of the suffix, 1038 in all, while the
  // caller got all 20000.
  EXPECT_EQ(text("SELECT length(json_extract(bounded_result_json, '$.outputJson.text')) FROM "
                 "connector_action_invocations"),
            std::to_string(1024 + std::string("...[truncated]").size()));
  // The config summary is blank in the stored route.
  EXPECT_EQ(text("SELECT json_extract(bounded_result_json, '$.route.instance.configSummary') "
                 "FROM connector_action_invocations"),
            "");

  capability_ = "message.read";
  connector_ = "gmail";
  fake_.answer = success("succeeded", bj::object{{"body", "private mail"}});
  auto mail = run(input("k2"));
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->output_json.at("body"), bj::value("private mail"));
  const std::string stored = text(
      "SELECT bounded_result_json FROM connector_action_invocations WHERE "
      "idempotency_key = 'k2'");
  // Searches the whole stored JSON, so the mail text must not turn up under any member.
  EXPECT_EQ(stored.find("private mail"), std::string::npos);
  EXPECT_NE(stored.find("transient_only"), std::string::npos);
}

// Redaction works on the stored copy alone. It goes by member name, reaches into objects inside
// arrays and leaves the boolean "tokenIncluded" as it is.
TEST_F(RunnerTest, OnlyTheStoredCopyLosesSecretLookingMembers) {
  fake_.answer = success(
      "succeeded",
      bj::object{{"nextPageToken", "p2"},
                 {"items", bj::array{bj::object{{"Set-Cookie", "sid=1"}, {"title", "kept"}}}},
                 {"tokenIncluded", false}});
  auto r = run(input("k"));
  ASSERT_TRUE(r) << r.error().text();
  // The caller gets what the provider answered.
  EXPECT_EQ(r->output_json.at("nextPageToken"), bj::value("p2"));
  // json_type is used for the last member because json_extract would give the JSON false as 0,
  // which could not be told from a number.
  EXPECT_EQ(text("SELECT json_extract(bounded_result_json, '$.outputJson.nextPageToken') || '|' "
                 "|| json_extract(bounded_result_json, '$.outputJson.items[0].Set-Cookie') || "
                 "'|' || json_extract(bounded_result_json, '$.outputJson.items[0].title') || '|' "
                 "|| json_type(bounded_result_json, '$.outputJson.tokenIncluded') FROM "
                 "connector_action_invocations"),
            "[redacted]|[redacted]|kept|false");

  // Derived keys come from the unredacted input: inputs that differ only in a secret-looking
  // member are two different calls.
  ASSERT_TRUE(run(input(std::nullopt, bj::object{{"accessToken", "a"}})));
  // Three calls: the first one with key "k" and one for each token value.
  ASSERT_TRUE(run(input(std::nullopt, bj::object{{"accessToken", "b"}})));
  EXPECT_EQ(fake_.calls, 3);
}

// Children run the runner on the shared app.db and leave through _exit, so nothing of the
// parent's state is torn down twice.
void run_child(const std::filesystem::path& db, const std::string& key,
               const std::filesystem::path& log, bool hang) {
  // Builds its services from the path alone, and the runner opens the database in the child
  // itself, since a SQLite connection must not be carried across fork.
  ConnectionActionServices s;
  s.store.app_db = db;
  s.resolve_route =
      [](const ExecuteConnectionCapabilityInput&) -> Result<records::ResolvedConnectionRoute> {
    return test_route();
  };
  s.executor = [&](const ConnectionActionEnv&, const ExecuteConnectionCapabilityInput&,
                   const records::ResolvedConnectionRoute&, const bj::value&) -> ExecutorOutcome {
    // O_APPEND keeps the lines of two children from overwriting each other. The line is written
    // before the pause, so the parent can see that the executor was entered.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    const std::string line = key + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
    while (hang) ::pause();
    ConnectorActionResult r;
    r.capability_id = "message.read";
    r.route = test_route();
    r.status = "succeeded";
    r.output_json = bj::object{{"k", key}};
    return r;
  };
  ExecuteConnectionCapabilityInput in;
  in.capability_id = "message.read";
  ConnectionActionContext ctx;
  ctx.idempotency_key = key;
  in.invocation_context = ctx;
  auto r = run_pinned_connection_action(s, in);
  if (r) _exit(0);
  // Exit code 0 means a run or a replay, 3 a refusal because the key is in progress, and 4 any
  // other error.
  _exit(r.error().text() == kActionInProgress ? 3 : 4);
}

// Counts whole lines equal to the key, so "race-1" does not count "race-10". A log that does not
// exist yet gives 0, which the polling test below depends on.
int lines_of(const std::filesystem::path& log, const std::string& key) {
  std::ifstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line == key;
  return n;
}

// Both children are started before either is waited for, so they can meet on the same key. Which
// one wins is open, so the test checks what must hold either way: one execution for each key.
TEST_F(RunnerTest, TwoProcessesRacingOneKeyExecuteOnce) {
  const auto log = db_path_.parent_path() / "executions.log";
  for (int round = 0; round < 100; ++round) {
    const std::string key = "race-" + std::to_string(round);
    pid_t pids[2];
    for (pid_t& pid : pids) {
      pid = fork();
      ASSERT_GE(pid, 0);
      // run_child leaves through _exit, so a child does not go on with the loop and fork again.
      if (pid == 0) run_child(db_path_, key, log, false);
    }
    int codes[2];
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
      // A child that ended by a signal fails here and is not read as an exit code.
      ASSERT_TRUE(WIFEXITED(status));
      codes[i] = WEXITSTATUS(status);
    }
    EXPECT_EQ(lines_of(log, key), 1) << key;
    // The other one replayed (0) or was refused as in progress (3); nothing else.
    for (int code : codes) EXPECT_TRUE(code == 0 || code == 3) << key << " exit " << code;
  }
  // One usage event for each of the 100 rounds, so the losing child recorded none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_usage_events"), 100);
}

// Kills a child inside the executor, before any outcome is recorded. Its row stays in progress, so
// the same key is refused, while another key is free to run.
TEST_F(RunnerTest, KilledRunLeavesItsKeyInProgressAndANewKeyRuns) {
  const auto log = db_path_.parent_path() / "executions.log";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The last argument makes the fake executor pause for good after it has written its line.
  if (pid == 0) run_child(db_path_, "slow", log, true);
  // The child is inside the executor once its line is written.
  for (int i = 0; i < 6000 && lines_of(log, "slow") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(lines_of(log, "slow"), 1);
  // SIGKILL cannot be caught, so the child gets no chance to complete its row.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The refusal comes from the row the dead process left, and the parent's executor is not called.
  EXPECT_EQ(run(input("slow")).error().text(), kActionInProgress);
  EXPECT_EQ(fake_.calls, 0);
  EXPECT_EQ(text("SELECT status FROM connector_action_invocations"), "in_progress");
  EXPECT_TRUE(run(input("fresh")));
  EXPECT_EQ(fake_.calls, 1);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
