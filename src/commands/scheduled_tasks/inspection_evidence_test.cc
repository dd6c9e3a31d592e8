// The inspection of a run's evidence: outcome status and evidence names, chat run evidence
// (thread, transport link, events, metrics), workflow run summaries, the five codes and the
// hashed reference.
#include "commands/scheduled_tasks/inspection_evidence.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/scheduled_tasks/scheduled_run_evidence_fixture.h"
#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/workflow/run_records.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace st = domain::scheduled_tasks;
namespace wf = domain::workflow;

class InspectionTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    st::ScheduledTaskCreateInput in;
    in.title = "T";
    in.prompt = "p";
    in.schedule_type = "interval";
    in.schedule_value = "10";
    task_ = *create_scheduled_task_command(in);
    run_ = *st::start_scheduled_task_owner_run(task_, "manual", std::string("r1"));
  }
  st::ScheduledTaskExecutionOutcome chat(std::string status = "success") const {
    return {std::move(status), std::string(" chat_run "), " scheduled-chat:" + run_.id + " ",
            std::nullopt, json::object()};
  }
  std::string code(const st::ScheduledTaskExecutionOutcome& outcome) {
    auto verified = verify_scheduled_inspection_evidence(task_, run_, outcome);
    return verified ? "ok" : verified.error().text();
  }
  st::ScheduledTask task_;
  st::ScheduledTaskRun run_;
};

TEST_F(InspectionTest, OutcomeAndEvidenceNames) {
  run_fixtures::write_chat_evidence(task_.id, run_.id, task_.project_id);
  EXPECT_EQ(code(chat()), "ok");
  EXPECT_EQ(code(chat("Success")), kInspectionVerificationFailed);
  EXPECT_EQ(code(chat("completed")), kInspectionVerificationFailed);
  st::ScheduledTaskExecutionOutcome blank = chat();
  blank.execution_ref_id = "   ";
  EXPECT_EQ(code(blank), kInspectionEvidenceMissing);
  blank.execution_ref_kind.reset();
  EXPECT_EQ(code(blank), kInspectionEvidenceMissing);
  for (std::string kind : {"personal_agent_job", "media_artifact", "loop_layer"}) {
    st::ScheduledTaskExecutionOutcome other = chat();
    other.execution_ref_kind = kind;
    EXPECT_EQ(code(other), kInspectionEvidenceInvalid) << kind;
  }
  st::ScheduledTaskExecutionOutcome other_run = chat();
  other_run.execution_ref_id = "scheduled-chat:another";
  EXPECT_EQ(code(other_run), kInspectionEvidenceInvalid);
  // A capability task expects no chat run at all.
  task_.target_kind = "capability";
  EXPECT_EQ(code(chat()), kInspectionEvidenceInvalid);
}

TEST_F(InspectionTest, TheChatRunMustBeCompleteWithBothEventsAndItsUsage) {
  EXPECT_EQ(code(chat()), kInspectionEvidenceIncomplete) << "no chat run yet";
  run_fixtures::write_chat_evidence(task_.id, run_.id, task_.project_id, {"turn.completed"});
  EXPECT_EQ(code(chat()), kInspectionEvidenceIncomplete);
}

TEST_F(InspectionTest, UsageThatIsNotAWholeNumberIsMissing) {
  run_fixtures::write_chat_evidence(task_.id, run_.id, task_.project_id,
                                    {"message.completed", "turn.completed"},
                                    json::object{{"totalTokens", 1.5}, {"costMicros", 3}});
  EXPECT_EQ(code(chat()), kInspectionBudgetUsageMissing);
}

TEST_F(InspectionTest, TheVerifiedInspectionIsFixedAndItsReferenceDeterministic) {
  run_fixtures::write_chat_evidence(task_.id, run_.id, task_.project_id);
  auto a = verify_scheduled_inspection_evidence(task_, run_, chat());
  auto b = verify_scheduled_inspection_evidence(task_, run_, chat());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->evidence_ref->reference, b->evidence_ref->reference);
  const std::string digest =
      sha256_hex_bytes("receipt-" + sha256_hex_bytes("scheduled-chat:" + run_.id));
  EXPECT_EQ(a->evidence_ref->reference, "evidence:sha256:" + digest);
  EXPECT_EQ(a->total_tokens, 12u);
  EXPECT_EQ(a->cost_micros, 3u);
  EXPECT_EQ(a->summary_text,
            "Scheduled inspection summary\nClassification: inspection_completed\nCount: 1\nNext "
            "action: Review the owner run in Nuvra if action is required.\nEvidence: Owner run "
            "checkpoint");
  EXPECT_EQ(json::serialize(a->inspection_summary),
            R"({"classifications":[{"label":"inspection_completed","count":1}],)"
            R"("nextAction":"review_owner_run","evidenceLabels":["Owner run checkpoint"],)"
            R"("rawResultIncluded":false})");
}

TEST(InspectionCodesTest, OnlyFourCodesAllowAReplan) {
  EXPECT_TRUE(is_inspection_failure_code(kInspectionEvidenceMissing));
  EXPECT_TRUE(is_inspection_failure_code(kInspectionEvidenceInvalid));
  EXPECT_TRUE(is_inspection_failure_code(kInspectionBudgetUsageMissing));
  EXPECT_TRUE(is_inspection_failure_code(kInspectionVerificationFailed));
  EXPECT_FALSE(is_inspection_failure_code(kInspectionEvidenceIncomplete));
  EXPECT_FALSE(is_inspection_failure_code(std::nullopt));
  EXPECT_FALSE(is_inspection_failure_code("delivery_ambiguous"));
}

TEST(InspectionCodesTest, AFinishedWorkflowRunNeedsSuccessfulNodesAndARegisteredOutput) {
  wf::WorkflowRunDetail detail;
  detail.run.status = "completed";
  detail.run.finished_at = "2026-01-01T00:00:00+00:00";
  detail.run.definition_snapshot.nodes.resize(1);
  detail.run.definition_snapshot.nodes[0].id = "n";
  detail.node_runs.resize(2);
  detail.node_runs[0].node_id = "n";
  detail.node_runs[0].status = "success";
  detail.node_runs[1].status = "skipped";
  install_registered_workflow_io([](const wf::WorkflowRunDetail&) {
    return std::vector<RegisteredWorkflowOutput>{{"c", "/x"}};
  });
  auto usage = summarize_workflow_run_evidence(detail);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->total_tokens, 0u);
  EXPECT_EQ(usage->cost_micros, 0u);
  wf::WorkflowRunDetail skipped = detail;
  skipped.node_runs[0].status = "skipped";
  EXPECT_EQ(summarize_workflow_run_evidence(skipped).error().text(), kInspectionEvidenceIncomplete);
  wf::WorkflowRunDetail failed = detail;
  failed.node_runs[1].status = "failed";
  EXPECT_EQ(summarize_workflow_run_evidence(failed).error().text(), kInspectionEvidenceIncomplete);
  install_registered_workflow_io(nullptr);
  // Without an installed computation, only artifacts of contract nodes count: none here.
  EXPECT_EQ(summarize_workflow_run_evidence(detail).error().text(), kInspectionEvidenceIncomplete);
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
