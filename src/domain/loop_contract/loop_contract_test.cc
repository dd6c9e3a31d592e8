// The identifier grammar, the loop source and contract of a scheduled task, and the Loop Layer's
// decisions with their evidence and heartbeat.
#include "domain/loop_contract/loop_contract.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/loop_contract/loop_layer.h"
#include "domain/workflow/definitions_store.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::loop_contract {
namespace {

namespace json = boost::json;
using scheduled_tasks::ScheduledTask;

// Checks the loop rules by building small scheduled tasks in memory and changing one property at a
// time. The starting task is an active cron task with a chat target and a well-formed id, which
// the Loop Layer allows, so a refusal comes from the property that a test changed. Tasks pass
// through source, contract, decision and evidence, and the tests compare exact texts because other
// code reads these words. Only the LoopLayer fixture prepares the stores, which the workflow cases
// need for their definitions.
ScheduledTask task_of(std::string target = "chat", json::value payload = json::object()) {
  ScheduledTask t;
  t.id = "task-1234567890123456";
  t.status = "active";
  t.schedule_type = "cron";
  t.backend = "nuvra_local";
  t.target_kind = std::move(target);
  t.execution_payload_json = std::move(payload);
  return t;
}

// EXPECT is used since an ASSERT macro cannot return from a function that yields a value. Broken
// JSON marks the test as failed and carries on with null.
json::value parsed(std::string_view text) {
  auto v = nuvra::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::value();
}

// The checks run in a fixed order: length, then allowed characters, then the grammar. The 161
// letters fail the grammar too but report the length, and "task 1" reports its syntax, so each
// text shows which check stopped it.
TEST(LoopIdentifiers, TheGrammarAndItsTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: passes
  };
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Near misses sit beside the passing forms. A scheduled id ending in ":manual" passes and one
  // ending in ":retry" does not; "task-" with 65 digits is only 70 characters long, so it is the
  // grammar that refuses it and not the length limit.
  const Case cases[] = {
      {"task-0", ""},
      {"artifact-1", ""},
      {"manual", ""},
      {"scheduled:task-0:manual", ""},
      {"scheduled:" + uuid + ":manual", ""},
      {"run-" + uuid, ""},
      {"task-0123456789abcdef", ""},
      {"scheduled:" + uuid + ":retry",
       "Loop source identifier must use an approved opaque identifier grammar."},
      {"Task-1", "Loop source identifier must use lower-case opaque identifier syntax."},
      {"task 1", "Loop source identifier must use lower-case opaque identifier syntax."},
      {"run-user1", "Loop source identifier must use an approved opaque identifier grammar."},
      {"task-abc", "Loop source identifier must use an approved opaque identifier grammar."},
      {"task-0:", "Loop source identifier must use an approved opaque identifier grammar."},
      {"a::b", "Loop source identifier must use an approved opaque identifier grammar."},
      {"widget-1", "Loop source identifier must use an approved opaque identifier grammar."},
      {"task-" + std::string(65, '1'),
       "Loop source identifier must use an approved opaque identifier grammar."},
      {"", "Loop source identifier must be 1-160 characters."},
      {std::string(161, 'a'), "Loop source identifier must be 1-160 characters."},
  };
  for (const Case& c : cases) {
    auto r = validate_loop_identifier(LoopIdentifierKind::kOwnerId, c.text);
    if (c.error.empty()) {
      // ASSERT stops here on an error, because the next line reads the value and a failed result
      // has none.
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      // The digest covers the whole identifier, including its "task-" or "run-" prefix.
      EXPECT_EQ(*r, "owner_id:sha256:" + sha256_hex_of_bytes(c.text));
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
  // The kind changes only the prefix.
  EXPECT_EQ(validate_loop_identifier(LoopIdentifierKind::kRunId, "task-0").value().substr(6),
            validate_loop_identifier(LoopIdentifierKind::kOwnerId, "task-0").value().substr(8));
  EXPECT_TRUE(is_lowercase_uuid(uuid));
  EXPECT_FALSE(is_lowercase_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

// Covers both ways a task shapes its source: limits read from the payload, and the kill switch
// derived from status and failure count.
TEST(LoopSource, ThePolicyIsCappedAndTheKillSwitchFollowsTheTask) {
  struct Case {
    std::string policy;
    std::uint32_t iterations;
    std::uint64_t tokens;
    std::uint64_t cost;
  };
  // The caps double as defaults: 8 iterations, 100000 tokens and 5000000 cost micros. A smaller
  // valid number is kept, so cost 7 stays 7 and iterations 0 stays 0. The value 99999999999 does
  // not fit in 32 bits and must give 8 instead of wrapping round.
  const Case cases[] = {
      {"{}", 8, 100000, 5000000},
      {R"({"loopPolicy":{"maxIterations":50,"maxTokens":250000}})", 8, 100000, 5000000},
      {R"({"loopPolicy":{"maxTokens":-5,"maxCostMicros":2.5}})", 8, 100000, 5000000},
      {R"({"loopPolicy":{"maxIterations":0,"maxCostMicros":7}})", 0, 100000, 7},
      {R"({"loopPolicy":{"maxIterations":99999999999}})", 8, 100000, 5000000},
      {R"({"loopPolicy":"fast"})", 8, 100000, 5000000},
  };
  for (const Case& c : cases) {
    const LoopSource s = build_scheduled_loop_source(task_of("chat", parsed(c.policy)), "manual");
    EXPECT_EQ(s.max_iterations, c.iterations) << c.policy;
    // Comparing an optional with a number is false when it is empty, so a missing limit fails the
    // check without being dereferenced.
    EXPECT_EQ(s.max_tokens, c.tokens) << c.policy;
    EXPECT_EQ(s.max_cost_micros, c.cost) << c.policy;
  }
  // Both flags are set to show the precedence: channel wins over chat.
  ScheduledTask t = task_of("chat", parsed(R"({"deliverToChannel":true,"deliverToChat":true})"));
  EXPECT_EQ(build_scheduled_loop_source(t, "scheduled").delivery_target, "channel");
  // The text "true" is not the boolean true, so the channel request is ignored and the inbox is
  // chosen.
  t.execution_payload_json = parsed(R"({"deliverToChannel":"true","deliverToInbox":true})");
  EXPECT_EQ(build_scheduled_loop_source(t, "scheduled").delivery_target, "inbox");
  // Pausing is enough to trip the switch, and the reason is the same one a disabled task gets.
  t.status = "paused";
  LoopSource paused = build_scheduled_loop_source(t, "scheduled");
  EXPECT_TRUE(paused.kill_switch_active);
  EXPECT_EQ(paused.kill_switch_reason, "kill_switch_task_disabled");
  EXPECT_EQ(paused.state_word, "blocked");
  EXPECT_EQ(paused.loop_run_id, "scheduled:task-1234567890123456:scheduled");
  // The block must carry over from source to contract, both as the lifecycle state and as a
  // verdict.
  LoopContract c = build_loop_contract(paused);
  EXPECT_EQ(c.lifecycle_state, kLifecycleBlocked);
  ASSERT_TRUE(c.terminal_verdict);
  EXPECT_EQ(c.terminal_verdict->summary, LoopCriterionSummary::kScheduledLoopBlockedByKillSwitch);
  t.status = "active";
  // The boundary lies between these two values: two failures in a row still run, the third trips
  // the switch.
  t.consecutive_failures = 2;
  EXPECT_FALSE(build_scheduled_loop_source(t, "scheduled").kill_switch_active);
  t.consecutive_failures = 3;
  EXPECT_EQ(build_scheduled_loop_source(t, "scheduled").kill_switch_reason,
            "kill_switch_consecutive_failures");
}

// Each task differs from the base in one respect, which ties every scope, readiness flag and
// effect class to the target, backend, payload or schedule that causes it.
TEST(LoopContract, TheScheduledContractByTargetAndBackend) {
  const LoopContract chat = build_scheduled_loop_contract(task_of("chat"), "manual");
  EXPECT_EQ(chat.tool_scopes, (std::vector<std::string>{"tool:read_only"}));
  EXPECT_TRUE(chat.target_ready);
  EXPECT_EQ(chat.effect_class, kEffectNone);
  EXPECT_EQ(chat.owner_ref, "owner_id:sha256:" + sha256_hex_of_bytes("task-1234567890123456"));
  ScheduledTask openclaw = task_of("chat");
  openclaw.backend = "openclaw_cron";
  // Only the backend differs from the chat task above, yet the scopes disappear and the effect
  // class becomes ineligible.
  const LoopContract off = build_scheduled_loop_contract(openclaw, "manual");
  EXPECT_TRUE(off.tool_scopes.empty());
  EXPECT_EQ(off.effect_class, kEffectIneligible);
  // A capability gets a scope but is not ready, so having tool scopes does not by itself mean that
  // a task can run.
  const LoopContract capability = build_scheduled_loop_contract(task_of("capability"), "manual");
  EXPECT_EQ(capability.tool_scopes, (std::vector<std::string>{"tool:draft_artifact"}));
  EXPECT_FALSE(capability.target_ready);
  // Delivery adds the sending scope to the read-only one and moves the effect class from none to
  // channel.
  const LoopContract channel = build_scheduled_loop_contract(
      task_of("role", parsed(R"({"deliverToChannel":true})")), "manual");
  EXPECT_EQ(channel.tool_scopes,
            (std::vector<std::string>{"tool:read_only", "tool:channel_message_send"}));
  EXPECT_EQ(channel.effect_class, kEffectChannel);
  ScheduledTask weekly = task_of("chat");
  // An unknown schedule type does not stop the contract from being built; it only clears the flag.
  weekly.schedule_type = "weekly";
  EXPECT_FALSE(build_scheduled_loop_contract(weekly, "manual").schedule_recognised);
  // An upper-case task id falls back to the fixed identifiers.
  ScheduledTask upper = task_of("chat");
  upper.id = "TASK-1";
  EXPECT_EQ(build_scheduled_loop_contract(upper, "manual").owner_ref,
            "owner_id:sha256:" + sha256_hex_of_bytes("task-0"));
}

TEST(LoopContract, RequiredArtifactContracts) {
  // Ids are trimmed before they are compared, so " b " and "b" become one entry. A contract counts
  // when "required" or "projectDeliveryRequired" is the boolean true; "yes" does not count, and
  // the blank id and the bare 7 are skipped, which leaves a and b.
  EXPECT_EQ(parse_artifact_contracts(
                parsed(R"({"artifactContracts":[{"id":" b ","required":true},{"id":"a",)"
                       R"("projectDeliveryRequired":true},{"id":"c","required":"yes"},{"id":" "},)"
                       R"({"id":"b","required":true},7]})")),
            (std::set<std::string>{"a", "b"}));
  // An array in place of the definition object gives an empty set and no error.
  EXPECT_TRUE(parse_artifact_contracts(parsed("[]")).empty());
}

class LoopLayer : public testing::TestEnvironment {
 protected:
  // The base set-up goes first, then the migrations create the tables that
  // insert_workflow_definition writes to. A fatal failure here keeps the test body from running
  // against an incomplete store.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(LoopLayer, DecisionsForScheduledTasks) {
  struct Case {
    std::string name;
    ScheduledTask task;
    std::string decision;
    std::string reason;
  };
  // This workflow has no definition either, so it would also fail admission. The expected kill
  // switch reason shows that the switch is looked at first.
  ScheduledTask disabled = task_of("workflow");
  disabled.status = "disabled";
  // Zero tokens is refused as a missing admission requirement and not as an exhausted budget,
  // because admission comes before the budget check.
  const Case cases[] = {
      {"chat", task_of("chat"), "allow", "within_budget"},
      {"disabled workflow", disabled, "deny", "kill_switch_task_disabled"},
      {"capability", task_of("capability"), "deny", "admission_requirements_missing"},
      {"workflow without definition", task_of("workflow"), "deny",
       "admission_requirements_missing"},
      {"zero tokens", task_of("chat", parsed(R"({"loopPolicy":{"maxTokens":0}})")), "deny",
       "admission_requirements_missing"},
  };
  for (const Case& c : cases) {
    const LoopLayerDecision d = evaluate_scheduled_loop_layer(c.task, "scheduled");
    EXPECT_EQ(d.decision, c.decision) << c.name;
    EXPECT_EQ(d.reason_code, c.reason) << c.name;
    // The status follows from the decision: an allowed run is "running" and a denied one
    // "blocked".
    EXPECT_EQ(d.status, c.decision == "allow" ? "running" : "blocked") << c.name;
  }
  const LoopLayerDecision denied = evaluate_scheduled_loop_layer(disabled, "scheduled");
  // The reason appears only while the switch is active; for the allowed task below, the object has
  // the single member "active".
  EXPECT_EQ(nuvra::json::write(denied.kill_switch),
            R"({"active":true,"reasonCode":"kill_switch_task_disabled"})");
  EXPECT_EQ(
      nuvra::json::write(evaluate_scheduled_loop_layer(task_of("chat"), "scheduled").kill_switch),
      R"({"active":false})");
  // A workflow whose definition has nodes is ready; one without nodes is not.
  workflow::WorkflowDefinition d;
  d.id = "wf-ready";
  d.name = "w";
  d.status = "active";
  d.created_at = d.updated_at = now_rfc3339();
  ASSERT_TRUE(workflow::insert_workflow_definition(d));
  ScheduledTask flow = task_of("workflow");
  flow.target_ref = " wf-ready ";
  EXPECT_EQ(evaluate_scheduled_loop_layer(flow, "scheduled").reason_code,
            "admission_requirements_missing");
  workflow::WorkflowNode node;
  node.id = "n1";
  node.type = "design";
  node.name = "n1";
  d.nodes = {node};
  // The same definition is reused with one node and a new id, so the second insert adds a row
  // beside "wf-ready" instead of colliding with it.
  d.id = "wf-nodes";
  ASSERT_TRUE(workflow::insert_workflow_definition(d));
  flow.target_ref = "wf-nodes";
  EXPECT_EQ(evaluate_scheduled_loop_layer(flow, "scheduled").decision, "allow");
}

// The contract is built from a normal task and its limit is zeroed afterwards. Admission therefore
// still passes, and the refusal can only come from the budget step.
TEST(LoopLayerGate, TheBudgetBlocksAtZeroAfterAdmission) {
  LoopSource s = build_scheduled_loop_source(task_of("chat"), "manual");
  LoopContract c = build_scheduled_loop_contract(task_of("chat"), "manual");
  c.budget.max_iterations = 0;
  const LoopLayerDecision d = decide_loop_layer(s, c);
  EXPECT_EQ(d.reason_code, "budget_exhausted");
  EXPECT_FALSE(check_loop_admission(c).blocked);
  // Iterations are still zero at this point, but admission looks at the redaction flags and
  // reports those.
  c.redaction.secrets_included = true;
  EXPECT_EQ(loop_decision_code_text(check_loop_admission(c).decision_code),
            "redaction_policy_invalid");
}

// An id that breaks the grammar must neither leak into the evidence nor prevent it: the plain text
// is replaced, while the decision and its reason stay readable.
TEST(LoopLayerGate, EvidenceHoldsOnlySanitisedReferences) {
  ScheduledTask t = task_of("chat");
  t.id = "SCHED_UPPER";
  t.status = "disabled";
  const LoopSource s = build_scheduled_loop_source(t, "scheduled");
  const LoopLayerDecision d = decide_loop_layer(s, build_scheduled_loop_contract(t, "scheduled"));
  const json::value e = build_loop_layer_evidence(s, d);
  EXPECT_EQ(e.at("sourceId"), "redacted:invalid");
  // The run id contains the task id, so it has to be replaced as well.
  EXPECT_EQ(e.at("loopRunId"), "redacted:invalid");
  EXPECT_EQ(e.at("status"), "blocked");
  EXPECT_EQ(e.at("decision"), "deny");
  EXPECT_EQ(e.at("reasonCode"), "kill_switch_task_disabled");
  // The heartbeat has its own status words, and a blocked decision shows up there as "waiting".
  EXPECT_EQ(e.at("harnessHeartbeat").at("latestStatus"), "waiting");
  EXPECT_EQ(e.at("harnessHeartbeat").at("latestLane"), "scheduled_task");
  // The evidence has eleven budget members, not the sixteen that a LoopRunBudget record writes.
  EXPECT_EQ(e.at("budget").as_object().size(), 11u);
  EXPECT_EQ(e.at("redaction").at("rawPromptIncluded"), false);
  // A known prefix is kept only when something follows the dash; the bare "telegram:session-" is
  // replaced.
  EXPECT_EQ(sanitize_loop_reference("telegram:session-12"), "telegram:session-12");
  EXPECT_EQ(sanitize_loop_reference("telegram:session-"), "redacted:invalid");
  EXPECT_EQ(sanitize_loop_reference("task-0"), "task-0");
}

TEST(LoopLayerGate, HeartbeatsNormaliseLaneAndStatus) {
  // "nope" names no decision code, so the reason becomes the same fallback that
  // loop_decision_code_text gives for unknown ordinals.
  const json::value stale =
      build_loop_harness_heartbeat("task-0", "channel_runtime", "stale", 5, std::string("nope"));
  EXPECT_EQ(stale.at("staleLaneCount"), 1);
  EXPECT_EQ(nuvra::json::write(stale.at("staleLanes")), R"(["channel_runtime"])");
  EXPECT_EQ(stale.at("staleReasonCode"), "redaction_policy_invalid");
  EXPECT_EQ(stale.at("laneCounts").at("channel_runtime"), 1);
  EXPECT_EQ(stale.at("laneCounts").at("worker"), 0);
  // Every lane is listed even at zero, so a reader can look one up without testing for the key.
  EXPECT_EQ(stale.at("laneCounts").as_object().size(), 7u);
  // Each argument here falls back by itself: the unknown lane to "worker", "idle" to "waiting" and
  // the id "x" to the redacted form. Without a stale status the reason stays null.
  const json::value idle = build_loop_harness_heartbeat("x", "cron_job", "idle", 5, std::nullopt);
  EXPECT_EQ(idle.at("latestStatus"), "waiting");
  EXPECT_EQ(idle.at("latestLane"), "worker");
  EXPECT_EQ(idle.at("staleLaneCount"), 0);
  EXPECT_TRUE(idle.at("staleReasonCode").is_null());
  EXPECT_EQ(idle.at("ownerRunRef"), "redacted:invalid");
}

// Whole texts are compared, so a renamed key, a changed order or a dropped null fails the test.
TEST(LoopRecords, EveryKeyWrittenInOrderWithNullsForAbsentValues) {
  LoopRunBudget budget;
  budget.max_actions_per_run = 3;
  budget.watchdog_timeout_ms = 600000;
  EXPECT_EQ(to_json_text(budget),
            R"({"maxActionsPerRun":3,"maxExternalSendsPerRun":0,"maxMediaGenerationsPerRun":0,)"
            R"("maxConsecutiveFailures":0,"watchdogTimeoutMs":600000,"maxIterations":0,)"
            R"("maxTokens":null,"maxCostMicros":null,"actionsUsed":0,"externalSendsUsed":0,)"
            R"("mediaGenerationsUsed":0,"consecutiveFailures":0,"elapsedMs":0,"iterationsUsed":0,)"
            R"("tokensUsed":null,"costMicrosUsed":null})");
  // The values are given by position and follow the declaration order of the members: two retries
  // allowed, one used, 500 ms of backoff and no key.
  EXPECT_EQ(to_json_text(LoopRetryPolicy{2, 1, 500, std::nullopt}),
            R"({"maxSafeRetries":2,"retryCount":1,"backoffMs":500,"idempotencyKeyRef":null})");
  // Eleven of the twelve members are strings or optional strings, so swapping two strings in the
  // struct would still compile. The distinct short values make such a swap visible in the text
  // below.
  LoopExternalWriteApprovalBinding binding{"ap", "g",  "r", "c", "cap",        "t",
                                           "tr", "op", "k", 1,   std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(binding),
            R"({"approvalRecordId":"ap","grantId":"g","resourceId":"r","connectorId":"c",)"
            R"("capabilityId":"cap","scheduledTaskId":"t","scheduledTaskRunId":"tr",)"
            R"("operation":"op","idempotencyKey":"k","maxExternalSends":1,"projectId":null,)"
            R"("roleId":null})");
  EXPECT_EQ(
      to_json_text(LoopRedactionPolicy{}),
      R"({"rawInputIncluded":false,"rawPromptIncluded":false,"rawReasoningIncluded":false,)"
      R"("rawAdapterPayloadIncluded":false,"rawConnectorPayloadIncluded":false,)"
      R"("rawProviderPayloadIncluded":false,"rawToolOutputIncluded":false,)"
      R"("rawStderrIncluded":false,"rawArtifactBytesIncluded":false,"secretsIncluded":false})");
  // The same word in two enumerations.
  EXPECT_EQ(loop_phase_text(LoopPhase::kVerify), "verify");
  EXPECT_EQ(loop_next_action_kind_text(LoopNextActionKind::kVerify), "verify");
  // Checks the last enumerator of each list, which would shift first if an entry were added or
  // removed without its text.
  EXPECT_EQ(loop_decision_code_text(LoopReasonCode::kCompletionVerified), "completion_verified");
  EXPECT_EQ(loop_summary_code_text(LoopCriterionSummary::kScheduledLoopBlockedByKillSwitch),
            "scheduled_loop_blocked_by_kill_switch");
}

}  // namespace
}  // namespace nuvra::domain::loop_contract
