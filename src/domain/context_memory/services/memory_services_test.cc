// What other subsystems leave in the context memory: triage decisions, sync summaries and
// workflow run summaries, as records.json then holds them.
#include "domain/context_memory/services/memory_services.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/context_memory/memory_store.h"
#include "testing/test_environment.h"

namespace nuvra::domain::context_memory {
namespace {

namespace bj = boost::json;
namespace ex = execution;

// Writes through the same entry points the other subsystems use, then reads records.json back
// through the unscoped handle to see what arrived. One test goes through the real triage, one
// hands over a sync record by hand, and one summarises workflow runs. Together they check how ids,
// namespaces, summaries and metadata are derived, and that a refused put reaches the caller as an
// error.
class MemoryServicesTest : public nuvra::testing::TestEnvironment {
 protected:
  // A failed read is reported as a test failure and yields an empty list, so tests check the size
  // before they index into it.
  std::vector<NuvraContextMemoryRecord> stored() {
    auto doc =
        read_context_memory_store(unscoped_context_memory_store(context_memory_records_path()));
    EXPECT_TRUE(doc) << doc.error().text();
    return doc ? doc->records : std::vector<NuvraContextMemoryRecord>{};
  }
};

TEST_F(MemoryServicesTest, TriageDecisionsAreStoredUnderTheirScope) {
  ex::TriggerEvent e;
  e.id = "trigger:workflow-run:r1";
  e.source_kind = "workflowRun";
  e.source_id = "r1";
  e.event_type = "workflow.run.failed";
  e.scope.project_id = "p1";
  e.scope.run_id = "r1";
  // Triage both returns its decision and writes it to the store passed in, which lets the stored
  // summary be compared with the returned one below.
  auto triaged = ex::triage_trigger_envelope(context_memory_record_store(), e);
  ASSERT_TRUE(triaged) << triaged.error().text();
  const auto records = stored();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.id, "ctxmem-trigger-triage-trigger:workflow-run:r1");
  EXPECT_EQ(r.record_kind, "trigger_triage_decision");
  // The event names no company, so the project is the first scope found and becomes the primary
  // namespace; the run follows it.
  EXPECT_EQ(r.primary_namespace, "project:p1");
  EXPECT_EQ(r.namespaces, (std::vector<std::string>{"project:p1", "run:r1"}));
  EXPECT_EQ(r.summary, triaged->decision.summary);
  // put_input_of sets no retention, so this limit is applied further down, when the record is put.
  EXPECT_EQ(r.retention_policy.max_age_days, 30);
  EXPECT_EQ(r.source_refs.run_id, "r1");

  // The kind is refused by the put itself, and the store passes the error text on unchanged.
  ex::ContextMemoryRecord reading{"x", "user_reading", "t", bj::object{}, {}};
  EXPECT_EQ(context_memory_record_store().remember_context_record(reading).error().text(),
            "a reading of the user is recorded through note_reading");
}

TEST_F(MemoryServicesTest, SyncSummariesKeepBodyTagsAndScopes) {
  ex::ContextMemoryRecord sync;
  sync.id = "ctxmem-connection-sync-ci";
  sync.kind = "connectionSyncSummary";
  sync.title = "Connection sync Mail";
  sync.scope.connection_instance_id = "ci";
  // The content carries its own scopes, so the connection id set above reaches the source
  // references but adds no namespace. The first listed scope, the capability, becomes the primary
  // one.
  sync.content = bj::object{{"source", "connection:ci"},
                            {"body", "Connection Mail synced 3 resource summaries."},
                            {"tags", bj::array{"mail", "connection-sync"}},
                            {"metadata", bj::object{{"instanceId", "ci"}}},
                            {"scopes", bj::array{"capability:mail.read", "connection:ci"}}};
  auto put = put_input_of(sync);
  EXPECT_EQ(put.primary_namespace, "capability:mail.read");
  EXPECT_EQ(put.summary, "Connection Mail synced 3 resource summaries.");
  EXPECT_EQ(put.keywords, (std::vector<std::string>{"mail", "connection-sync"}));
  // Only the metadata object is kept, not the body, tags or scopes beside it; the content's
  // "source" is merged into it.
  EXPECT_EQ(put.metadata, bj::parse(R"({"instanceId":"ci","source":"connection:ci"})"));
  ASSERT_TRUE(context_memory_record_store().remember_context_record(sync));
  EXPECT_EQ(stored().at(0).record_kind, "connectionSyncSummary");
}

TEST_F(MemoryServicesTest, RunSummariesAreOneRecordPerRun) {
  workflow::WorkflowRunSummaryInput in;
  in.run_id = "r1";
  in.workflow_id = "wf";
  in.workflow_name = "Daily";
  in.workflow_version = 3;
  in.status = "failed";
  in.public_status = "failed";
  in.started_at = "2026-03-01T10:00:00+00:00";
  in.error = "boom";
  // Nodes a, b and d count as failed because a canceled node does too, while the skipped c does
  // not. Artifacts are gathered from all four nodes whatever their status, and art-1 is counted
  // twice, which gives three.
  in.nodes = {{"a", "failed", std::nullopt, {"art-1"}},
              {"b", "canceled", std::nullopt, {}},
              {"c", "skipped", std::nullopt, {"art-2"}},
              {"d", "failed", std::nullopt, {"art-1"}}};
  ASSERT_TRUE(remember_run_summary(in));
  // The second call keeps the run id but adds a company and a project. It must replace the first
  // record, and the primary namespace moves from "workflow:wf" to "org:co".
  in.company_id = "co";
  in.project_id = "pr";
  ASSERT_TRUE(remember_run_summary(in));
  const auto records = stored();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.id, "ctxmem-run-r1");
  EXPECT_EQ(r.primary_namespace, "org:co");
  EXPECT_EQ(r.namespaces,
            (std::vector<std::string>{"org:co", "project:pr", "workflow:wf", "run:r1"}));
  EXPECT_EQ(r.title, "Workflow run Daily failed");
  EXPECT_EQ(r.summary,
            "Workflow `Daily` run `r1` finished with status `failed`.\n"
            "Workflow id: wf, version: 3, public status: failed.\n"
            "Started at: 2026-03-01T10:00:00+00:00. Finished at: not finished.\n"
            "Node count: 4. Artifact count: 3.\n"
            "Run error: boom.\n"
            "Failed nodes: a, b, d.\n"
            "Artifact refs: art-1, art-2, art-1.");
  // A run without a finish time keeps the key with a JSON null, while the summary text says "not
  // finished".
  EXPECT_EQ(r.metadata.at("finishedAt"), nullptr);
  EXPECT_EQ(r.metadata.at("failedNodes"), bj::parse(R"(["a","b","d"])"));
  EXPECT_EQ(r.retention_policy.max_age_days, 180);

  workflow::WorkflowRunSummaryInput bare = in;
  // A new run id makes a second record beside the first. With company and project cleared, the
  // workflow is the first scope left.
  bare.run_id = "r2";
  bare.company_id.reset();
  bare.project_id.reset();
  ASSERT_TRUE(remember_run_summary(bare));
  // The record is looked up by id, so the test does not depend on the order in which records are
  // stored.
  for (const auto& s : stored()) {
    if (s.id == "ctxmem-run-r2") {
      EXPECT_EQ(s.primary_namespace, "workflow:wf");
      EXPECT_EQ(s.namespaces, (std::vector<std::string>{"workflow:wf", "run:r2"}));
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::context_memory
