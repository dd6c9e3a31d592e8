// Run records, public status words and the run and node-run transitions.
#include "domain/workflow/run_state.h"

#include <gtest/gtest.h>

#include "domain/workflow/fake_validation_services.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

// Pins down the run records and the helpers that move runs and node runs between status words. The
// first tests cover the public status table, run ids and JSON parsing with its defaults and
// refusals. The later ones build a small run with detail_with(), apply one transition and check
// status, error, log and finish time on both the run and its nodes. Retry delays, retry permission
// and unknown outcomes are checked as plain functions of their arguments.
TEST(RunStatusWords, PublicStatusTable) {
  struct Case {
    std::string_view in, out;
  };
  // Words are trimmed and matched without regard to case. A word the table does not know, such as
  // "complete" or "succeeded", reads as failed, and so does a blank one, so a bad status can't
  // pass for a finished run.
  for (auto c : std::initializer_list<Case>{{" Running ", "running"},
                                            {"DONE", "completed"},
                                            {"canceled", "cancelled"},
                                            {"cancelled", "cancelled"},
                                            {"complete", "failed"},
                                            {"succeeded", "failed"},
                                            {"", "failed"},
                                            {"   ", "failed"},
                                            {"partial_success", "failed"},
                                            {"waiting_approval ", "paused"},
                                            {"queued", "pending"},
                                            {"claimed", "running"},
                                            {"blocked", "failed"}}) {
    EXPECT_EQ(parse_workflow_run_status(c.in), c.out) << c.in;
  }
}

TEST(RunRecords, RunIds) {
  WorkflowDefinition def;
  def.id = "wf_1";
  boost::json::value input = boost::json::object{{"a", 1}};
  std::string id = stable_workflow_run_id(" key ", def, input);
  // The prefix "workflow-run-" has 13 characters and is followed by 32 hex digits of the hash,
  // which makes 45.
  EXPECT_EQ(id.size(), 45u);
  EXPECT_TRUE(id.starts_with("workflow-run-"));
  EXPECT_EQ(stable_workflow_run_id("key", def, input), id);
  EXPECT_NE(stable_workflow_run_id("key2", def, input), id);
  EXPECT_NE(stable_workflow_run_id("key", def, boost::json::object{{"a", 2}}), id);
  def.version = 2;
  EXPECT_NE(stable_workflow_run_id("key", def, input), id);
  // A key of blanks trims to the empty key and still gives a stable id for the same definition and
  // input.
  EXPECT_EQ(stable_workflow_run_id("  ", def, input), stable_workflow_run_id("", def, input));
  // The exact bytes: prefix, NUL, trimmed key, NUL, definition text, NUL, input text.
  std::string bytes = std::string("nuvra.scheduled.workflow.run.v1") + '\0' + "key" + '\0' +
                      workflow_definition_compact_text(def) + '\0' + R"({"a":1})";
  // The definition text here already carries version 2, set above. The separators are added as
  // single characters because a NUL inside a plain literal would end the string there.
  EXPECT_EQ(stable_workflow_run_id("key", def, input),
            "workflow-run-" + sha256_hex_of_bytes(bytes).substr(0, 32));
  std::string fresh = new_workflow_run_id();
  EXPECT_TRUE(fresh.starts_with("run_"));
  // The search starts at index 4, just past "run_", so the rest of a fresh id must be digits.
  EXPECT_EQ(fresh.find_first_not_of("0123456789", 4), std::string::npos);
}

TEST(RunRecords, RunDefaultsAndRefusals) {
  constexpr std::string_view kSnapshot =
      R"({"id":"w","name":"n","version":1,"status":"active","trigger":{},"settings":{},)"
      R"("createdAt":"a","updatedAt":"b"})";
  std::string run = std::string(R"({"id":"r","workflowId":"w","workflowVersion":1,)") +
                    R"("startedAt":"t","durationMs":5,"definitionSnapshot":)" +
                    std::string(kSnapshot) + "}";
  auto parsed = from_json_text<WorkflowRun>(run);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->schema_version, 1u);
  // A run without a status still parses. Its status stays empty, and the public word derived from
  // it is "failed".
  EXPECT_EQ(parsed->status, "");
  EXPECT_EQ(parsed->public_status, "failed");
  EXPECT_TRUE(parsed->input.is_null());
  std::string text = to_json_text(*parsed);
  // A stored durationMs is accepted on reading but not written back, while an unset companyId is
  // written as an explicit null.
  EXPECT_EQ(text.find("durationMs"), std::string::npos);
  EXPECT_NE(text.find(R"("companyId":null)"), std::string::npos);

  auto missing = from_json_text<WorkflowRun>(R"({"workflowId":"w"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("id"), std::string::npos);
  EXPECT_FALSE(
      from_json_text<WorkflowRunNode>(R"({"runId":"r","nodeId":"n","status":"s","attempt":-1})")
          .has_value());
  // Null logs are refused, but absent logs are fine and give an empty list, as the next case
  // shows.
  EXPECT_FALSE(from_json_text<WorkflowRunNode>(
                   R"({"runId":"r","nodeId":"n","status":"s","attempt":1,"logs":null})")
                   .has_value());
  // 4294967295 is the largest 32-bit unsigned value, so the attempt number must parse up to its
  // full range, while -1 is refused above.
  auto max = from_json_text<WorkflowRunNode>(
      R"({"runId":"r","nodeId":"n","status":"s","attempt":4294967295})");
  ASSERT_TRUE(max.has_value());
  EXPECT_TRUE(max->logs.empty());
  EXPECT_FALSE(from_json_text<WorkflowRunsFile>(R"({"runs":[]})").has_value());

  WorkflowRunDetail detail;
  detail.run = *parsed;
  // An unset memory admission leaves its key out altogether, unlike companyId, which appears as
  // null.
  EXPECT_EQ(to_json_text(detail).find("memoryAdmission"), std::string::npos);
}

WorkflowRunNode node_run(std::string id, std::string status) {
  WorkflowRunNode n;
  n.run_id = "r";
  n.node_id = std::move(id);
  n.status = std::move(status);
  return n;
}

// Node runs keep the order given, so the tests can address them by position. The run itself starts
// as "running".
WorkflowRunDetail detail_with(std::vector<std::pair<std::string, std::string>> nodes) {
  WorkflowRunDetail d;
  d.run.id = "r";
  d.run.status = "running";
  for (auto& [id, status] : nodes) d.node_runs.push_back(node_run(id, status));
  return d;
}

TEST(RunState, SettlingTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> nodes;
    std::string status;
    std::optional<std::string> error;
    bool finished;
  };
  // Success beside a failure settles as partial_success, and failure without a success as failed.
  // Open nodes keep the run unfinished, and a node waiting for approval outranks a pending one
  // even when it comes later in the list.
  const std::vector<Case> cases = {
      {{}, "success", std::nullopt, true},
      {{{"a", "success"}, {"b", "skipped"}}, "success", std::nullopt, true},
      {{{"a", "success"}, {"b", "failed"}},
       "partial_success",
       "workflow completed with partial failures",
       true},
      {{{"a", "failed"}, {"b", "canceled"}}, "failed", "workflow failed", true},
      {{{"a", "success"}, {"b", "pending"}}, "running", std::nullopt, false},
      {{{"a", "pending"}, {"b", "waiting_approval"}},
       "waiting_approval",
       "node b requires approval",
       false},
  };
  for (const auto& c : cases) {
    auto d = detail_with(c.nodes);
    settle_workflow_run_status(d);
    EXPECT_EQ(d.run.status, c.status);
    EXPECT_EQ(d.run.error, c.error);
    EXPECT_EQ(d.run.finished_at.has_value(), c.finished);
  }
  // An error already on the run is more precise than the general "workflow failed", so settling
  // must keep it.
  auto kept = detail_with({{"a", "failed"}});
  kept.run.error = "node a failed";
  settle_workflow_run_status(kept);
  EXPECT_EQ(kept.run.error, "node a failed");
}

TEST(RunState, CancelTouchesOnlyUnfinishedNodes) {
  auto d = detail_with(
      {{"a", "success"}, {"b", "running"}, {"c", "waiting_approval"}, {"d", "reconcile_required"}});
  mark_workflow_run_canceled(d);
  // The run's own word is spelled with one l and the public one with two; code that compares
  // statuses must know which of them it holds.
  EXPECT_EQ(d.run.status, "canceled");
  EXPECT_EQ(d.run.public_status, "cancelled");
  EXPECT_EQ(d.run.error, "run canceled by user");
  EXPECT_EQ(d.node_runs[0].status, "success");
  EXPECT_EQ(d.node_runs[1].status, "canceled");
  EXPECT_EQ(d.node_runs[1].logs.back(), "node canceled by run cancel");
  EXPECT_EQ(d.node_runs[2].status, "canceled");
  // A node whose outcome still needs review keeps that status through a cancel, so the open
  // question isn't lost.
  EXPECT_EQ(d.node_runs[3].status, "reconcile_required");
}

TEST(RunState, RetryResetCoversTheDownstreamClosureOnly) {
  auto d = detail_with({{"a", "success"}, {"b", "failed"}, {"c", "skipped"}, {"x", "success"}});
  // The edges b to c and c to b form a cycle, so the walk downstream has to stop at nodes it has
  // already reached. Node a lies upstream and x is unconnected, and both must keep their success.
  d.run.definition_snapshot.edges = {
      {"e1", "a", "b", {}, {}}, {"e2", "b", "c", {}, {}}, {"e3", "c", "b", {}, {}}};
  d.node_runs[1].attempt = 3;
  d.node_runs[1].error = "boom";
  reset_workflow_run_for_node_retry(d, "b");
  EXPECT_EQ(d.node_runs[0].status, "success");
  EXPECT_EQ(d.node_runs[1].status, "pending");
  // The count goes back to zero, so the dispatcher, which adds one before it starts an attempt,
  // begins again at attempt 1.
  EXPECT_EQ(d.node_runs[1].attempt, 0u);
  EXPECT_EQ(d.node_runs[1].logs, std::vector<std::string>{"node retry requested"});
  EXPECT_FALSE(d.node_runs[1].error.has_value());
  // The retried node and the nodes below it get different log lines, which shows later why each
  // was reset.
  EXPECT_EQ(d.node_runs[2].logs, std::vector<std::string>{"node reset after upstream retry"});
  EXPECT_EQ(d.node_runs[3].status, "success");
  EXPECT_EQ(d.run.status, "running");
}

TEST(RunState, ReconcilePauseAndInitialState) {
  auto d = detail_with({{"a", "running"}});
  d.node_runs[0].attempt = 2;
  mark_workflow_node_reconcile_required(d, 0, "a", "connection_action_outcome_unknown", "lost", 2);
  EXPECT_EQ(d.node_runs[0].status, "reconcile_required");
  // The node's error joins code and message, while the log line names the attempt and the code
  // alone.
  EXPECT_EQ(d.node_runs[0].error, "connection_action_outcome_unknown: lost");
  EXPECT_EQ(d.node_runs[0].logs.back(),
            "attempt 2 requires reconciliation: connection_action_outcome_unknown");
  EXPECT_EQ(d.run.status, "reconcile_required");
  EXPECT_EQ(d.run.public_status, "paused");
  EXPECT_EQ(d.run.error, "node a external effect outcome requires review");

  WorkflowRun run;
  // A context that isn't an object can't take the queuedBy key, so it is replaced by a new object.
  run.context = "not an object";
  initial_workflow_run_state(run);
  EXPECT_EQ(run.status, "queued");
  EXPECT_EQ(run.public_status, "pending");
  EXPECT_EQ(run.context, (boost::json::object{{"queuedBy", "workflow_run_enqueue"}}));
}

TEST(RunState, RetryDelays) {
  // Exponential delays double with each attempt after the first: 1000, 2000, 4000, then 8000 ms
  // for attempt 4. The policy's own cap then cuts that to 5000.
  WorkflowRetryPolicy exp{5, "exponential", 1000, std::nullopt, {}};
  EXPECT_EQ(node_retry_delay_ms(exp, 1), 1000u);
  EXPECT_EQ(node_retry_delay_ms(exp, 2), 2000u);
  EXPECT_EQ(node_retry_delay_ms(exp, 4), 8000u);
  exp.max_backoff_ms = 5000;
  EXPECT_EQ(node_retry_delay_ms(exp, 4), 5000u);
  exp.max_backoff_ms = 0;
  // A cap of zero is honoured and gives no delay at all, whereas a base of zero without a cap,
  // checked next, is raised to 1 ms.
  EXPECT_EQ(node_retry_delay_ms(exp, 4), 0u);
  WorkflowRetryPolicy fixed{5, "fixed", 0, std::nullopt, {}};
  EXPECT_EQ(node_retry_delay_ms(fixed, 9), 1u);
  WorkflowRetryPolicy huge{5, "exponential", UINT64_MAX, std::nullopt, {}};
  // Attempt 70 would double the base 69 times, more than 64 bits can hold. The result must be the
  // 86,400,000 ms limit and not a wrapped small number.
  EXPECT_EQ(node_retry_delay_ms(huge, 70), kMaxRetryDelayMs);
  EXPECT_EQ(node_retry_delay_ms(huge, 1), kMaxRetryDelayMs);
}

TEST(RunState, RetryOnlyForEffectFreeLocalCapabilities) {
  testing::FakeValidationServices services;
  WorkflowNode node;
  node.type = "capability";
  node.capability_id = "data.transform";
  EXPECT_FALSE(node_retry_allowed(services, node, "x", 1));  // no retry policy
  // Three attempts are allowed, and just for the listed error code, which is compared without
  // regard to case. Attempt 3 therefore gets no retry even for "timeout".
  node.config.retry = WorkflowRetryPolicy{3, "fixed", 10, std::nullopt, {"Timeout"}};
  EXPECT_TRUE(node_retry_allowed(services, node, "TIMEOUT", 1));
  EXPECT_FALSE(node_retry_allowed(services, node, "other", 1));
  EXPECT_FALSE(node_retry_allowed(services, node, "timeout", 3));
  // From here on one obstacle is set at a time and cleared before the next, so each refusal has a
  // single cause: a target, the projection metadata, then a capability with an outside effect.
  node.target_id = "t";
  EXPECT_FALSE(node_is_retryable_local_capability(services, node));
  node.target_id.reset();
  node.metadata = boost::json::object{{"mcpWorkflowProjection", boost::json::object()}};
  EXPECT_FALSE(node_is_retryable_local_capability(services, node));
  node.metadata = nullptr;
  node.capability_id = "message.send";
  EXPECT_FALSE(node_is_retryable_local_capability(services, node));
}

TEST(RunState, UnknownOutcomes) {
  EXPECT_TRUE(error_code_leaves_outcome_unverified("browser_postcondition_whatever"));
  EXPECT_TRUE(error_code_leaves_outcome_unverified("action_completion_pending"));
  // The bare word without its trailing underscore and suffix doesn't match; the code has to
  // continue after the prefix.
  EXPECT_FALSE(error_code_leaves_outcome_unverified("browser_postcondition"));
  // The message counts as well as the code: a timeout worded in any case, or the bracketed code
  // inside the text, makes the outcome unknown.
  EXPECT_TRUE(action_outcome_is_unknown("http_error", "request Timed Out"));
  EXPECT_TRUE(action_outcome_is_unknown("x", "[connection_action_outcome_unknown] y"));
  EXPECT_FALSE(action_outcome_is_unknown("validation_error", "bad input"));
}

TEST(RunState, NodeFailureAndSkipUseTheClock) {
  // The clock is declared before the scope that installs it, so it is destroyed after the scope
  // has ended.
  ManualClock clock(parse_rfc3339("2026-01-02T03:04:05+00:00").value());
  ScopedClockForTesting scoped(clock);
  auto n = node_run("a", "running");
  n.error = "old";
  mark_workflow_node_skipped(n, "condition skipped");
  EXPECT_EQ(n.finished_at, "2026-01-02T03:04:05+00:00");
  EXPECT_FALSE(n.error.has_value());
  EXPECT_EQ(n.logs.back(), "node skipped: condition skipped");
  EXPECT_FALSE(node_skipped_by_false_conditions(n));
  // The predicate recognizes this reason text. The dispatcher's gate writes the same words, so
  // changing them in one place would break how untaken branches are passed on.
  mark_workflow_node_skipped(n, "all inbound conditions evaluated to false");
  EXPECT_TRUE(node_skipped_by_false_conditions(n));
  mark_workflow_node_failed(n, "bad");
  EXPECT_EQ(n.logs.back(), "node failed: bad");
  EXPECT_EQ(n.error, "bad");
}

}  // namespace
}  // namespace nuvra::domain::workflow
