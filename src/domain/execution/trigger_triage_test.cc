// Trigger triage's rule table, normalisation, source references and the memory write.
#include "domain/execution/trigger_triage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvra::domain::execution {
namespace {

// Checks how triage_trigger_envelope turns a trigger event into a decision and a stored memory
// record, and how build_connection_sync_trigger shapes an event. The tests take an envelope from
// event(), change the fields they care about and pass it in with an in-memory store.
// RecordingMemory keeps what it is handed, so a test can look at the write as well as at the
// decision; its refuse flag and ClosedMemory cover the write that fails.
class RecordingMemory : public ContextMemoryStore {
 public:
  Status remember_context_record(const ContextMemoryRecord& record) override {
    // The record is kept before the refusal is considered, so records counts attempted writes,
    // including those that fail.
    records.push_back(record);
    if (refuse) return fail("memory write failed");
    return ok();
  }
  std::vector<ContextMemoryRecord> records;
  bool refuse = false;
};

// A store that keeps nothing and says so before any write.
class ClosedMemory : public ContextMemoryStore {
 public:
  Status remember_context_record(const ContextMemoryRecord&) override {
    return fail("context_memory_unavailable: closed");
  }
  std::optional<std::string> refusal() const override {
    return std::string("context_memory_unavailable: closed");
  }
};

// The ids are fixed because expected texts are built from them: evt-1 ends up in the memory record
// id, src-1 in summaries and fallback targets.
TriggerEvent event(std::string kind, std::string type, TriggerEventScope scope = {}) {
  TriggerEvent e;
  e.id = "evt-1";
  e.source_kind = std::move(kind);
  e.source_id = "src-1";
  e.event_type = std::move(type);
  e.occurred_at = "2026-11-01T10:00:00+00:00";
  e.scope = std::move(scope);
  return e;
}

// The status is the part of the event type after the last dot: workflow.run.failed gives failed,
// and workflow.run. gives unknown because nothing follows the dot. partial_success has no dot and
// counts as a whole. Source kinds match by exact case, so ConnectionSync falls through to
// unknown_trigger_source.
TEST(TriggerTriage, RuleTable) {
  struct Case {
    std::string kind, type, action, priority, reason, target_kind;
    // Absent means that the decision must carry no target id, as in the inbox and contextMemory
    // rows.
    std::optional<std::string> target;
    std::string summary;
  } cases[] = {
      {"workflowRun", "workflow.run.failed", "escalate", "high", "workflow_terminal_failure",
       "workflowRun", "run-9", "Workflow run run-9 ended as failed and needs operator review."},
      {"workflowRun", "workflow.run.canceled", "escalate", "high", "workflow_terminal_failure",
       "workflowRun", "run-9", "Workflow run run-9 ended as canceled and needs operator review."},
      {"workflowRun", "workflow.run.cancelled", "record", "normal", "workflow_terminal_success",
       "workflowRun", "run-9", "Workflow run run-9 completed with status cancelled."},
      {"workflowRun", "workflow.run.", "record", "normal", "workflow_terminal_success",
       "workflowRun", "run-9", "Workflow run run-9 completed with status unknown."},
      {"workflowRun", "partial_success", "notify", "normal", "workflow_partial_success",
       "workflowRun", "run-9",
       "Workflow run run-9 partially succeeded; downstream review is recommended."},
      {"scheduledTask", "task.failed", "notify", "high", "scheduled_task_failed", "inbox",
       std::nullopt, "Scheduled task src-1 failed and should be reviewed."},
      {"scheduledTask", "task.skipped", "record", "low", "scheduled_task_skipped", "contextMemory",
       std::nullopt, "Scheduled task src-1 was skipped."},
      {"connectionSync", "connection.sync.failed", "notify", "normal", "connection_sync_failed",
       "connection", "src-1", "Connection sync for src-1 failed."},
      {"connectionSync", "connection.sync.succeeded", "record", "low", "connection_sync_succeeded",
       "contextMemory", std::nullopt, "Connection sync for src-1 produced a summary record."},
      {"ConnectionSync", "connection.sync.failed", "record", "normal", "unknown_trigger_source",
       "contextMemory", std::nullopt, "Recorded trigger event evt-1."},
  };
  for (const Case& c : cases) {
    // A new store for each row, so that the count of one record below belongs to this row alone.
    RecordingMemory memory;
    TriggerEventScope scope;
    // Set for every row, but only the workflowRun rows expect it as the target. The failed
    // connection sync has no connection instance in scope and falls back to src-1.
    scope.run_id = "run-9";
    auto result = triage_trigger_envelope(memory, event(c.kind, c.type, scope));
    ASSERT_TRUE(result) << result.error().text();
    const auto& d = result->decision;
    // The kind is printed as well because connection.sync.failed appears in two rows, told apart
    // by the case of the kind.
    EXPECT_EQ(d.action, c.action) << c.kind << " " << c.type;
    EXPECT_EQ(d.priority, c.priority) << c.type;
    EXPECT_EQ(d.reason, c.reason) << c.type;
    EXPECT_EQ(d.target_kind, c.target_kind) << c.type;
    EXPECT_EQ(d.target_id, c.target) << c.type;
    EXPECT_EQ(d.summary, c.summary) << c.type;
    EXPECT_EQ(d.metadata.policy, "nuvra-trigger-triage-v1");
    EXPECT_THAT(d.id, ::testing::StartsWith("triage-"));
    // Asserted, not just expected, because records[0] is read next.
    ASSERT_EQ(memory.records.size(), 1u);
    EXPECT_EQ(memory.records[0].id, "ctxmem-trigger-triage-evt-1");
    EXPECT_EQ(memory.records[0].kind, "triggerTriageDecision");
    EXPECT_EQ(memory.records[0].title, "Trigger triage " + c.type);
  }
}

TEST(TriggerTriage, NormalisationAndSourceReferences) {
  RecordingMemory memory;
  TriggerEvent e = event("  connectionSync ", " connection.sync.done ");
  e.occurred_at = "  ";
  // The two blanks are not trimmed for the target, so the expected summary has four spaces in a
  // row: one after "for", the two of the id and one before "ended".
  e.scope.connection_instance_id = "  ";
  e.scope.project_id = " p1 ";
  e.scope.workflow_id = "w1";
  // Neither the grant nor the scheduled task run may appear among the references, since
  // ElementsAre accepts exactly the listed ones in that order.
  e.scope.grant_id = "g1";
  e.scope.scheduled_task_run_id = "str";
  auto result = triage_trigger_envelope(memory, e);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->event.source_kind, "connectionSync");
  EXPECT_EQ(result->event.event_type, "connection.sync.done");
  EXPECT_FALSE(result->event.occurred_at.empty());
  // The blank instance is still the target, but gives no reference.
  EXPECT_EQ(result->decision.summary, "Connection sync for    ended as done.");
  EXPECT_THAT(result->decision.source_refs,
              ::testing::ElementsAre("project:p1", "trigger:triage", "workflow:w1"));
  // With no run id in scope, a workflowRun event takes its source id as the target.
  auto no_scope = triage_trigger_envelope(memory, event("workflowRun", "x.completed"));
  EXPECT_THAT(no_scope->decision.source_refs, ::testing::ElementsAre("trigger:triage"));
  EXPECT_EQ(no_scope->decision.target_id, "src-1");

  // Blanks one required field at a time through a member pointer. The paired label is the
  // camelCase name that the error text must use.
  for (auto [field, member] :
       {std::pair{"id", &TriggerEvent::id}, std::pair{"sourceKind", &TriggerEvent::source_kind},
        std::pair{"sourceId", &TriggerEvent::source_id},
        std::pair{"eventType", &TriggerEvent::event_type}}) {
    RecordingMemory none;
    TriggerEvent blank = event("workflowRun", "x.failed");
    blank.*member = " ";
    EXPECT_EQ(triage_trigger_envelope(none, blank).error().text(),
              std::string("trigger envelope ") + field + " cannot be empty");
    // Validation comes before the write, so a rejected envelope leaves no record.
    EXPECT_TRUE(none.records.empty());
  }
}

TEST(TriggerTriage, AFailedMemoryWriteFailsTheTriage) {
  RecordingMemory memory;
  memory.refuse = true;
  // The store's own error text has to come through without a prefix.
  EXPECT_EQ(triage_trigger_envelope(memory, event("workflowRun", "x.failed")).error().text(),
            "memory write failed");
  // A store without memory says beforehand what its write would answer.
  ClosedMemory unavailable;
  auto refused = triage_trigger_envelope(unavailable, event("workflowRun", "x.failed"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(unavailable.refusal(), refused.error().text());
  // RecordingMemory does not override refusal, so it announces nothing even with refuse set; its
  // failure shows only at the write.
  EXPECT_EQ(memory.refusal(), std::nullopt);
}

TEST(TriggerTriage, ConnectionSyncEvent) {
  TriggerEventScope scope;
  scope.connection_instance_id = "ci-1";
  // The padded third argument is trimmed and becomes the end of the event type: " full " gives
  // connection.sync.full.
  const auto e = build_connection_sync_trigger(
      "ci-1", "mail", " full ", boost::json::object{{"connectorId", "given"}, {"n", 2}}, scope);
  EXPECT_THAT(e.id, ::testing::MatchesRegex("trigger:connection-sync:ci-1:[0-9a-f-]{36}"));
  EXPECT_EQ(e.event_type, "connection.sync.full");
  EXPECT_EQ(e.source_kind, "connectionSync");
  // The connectorId already in the payload is kept, not replaced by "mail". The extra parentheses
  // stop the macro from splitting at the commas inside the braces.
  EXPECT_EQ(e.payload, (boost::json::object{{"connectorId", "given"}, {"n", 2}}));
  // A payload that is not an object passes through unchanged.
  EXPECT_EQ(
      build_connection_sync_trigger("ci-1", "mail", "x", boost::json::array{1}, scope).payload,
      boost::json::array{1});
  // Scope fields that are not set are left out of the JSON, not written as null.
  EXPECT_EQ(to_json_text(e.scope), R"({"connectionInstanceId":"ci-1"})");
}

}  // namespace
}  // namespace nuvra::domain::execution
