// The inspection of a run's evidence: outcome status and evidence names, chat run evidence
// (thread, transport link, events, metrics), workflow run summaries, the five codes and the
// hashed reference.
#include "commands/scheduled_tasks/inspection_evidence.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/scheduled_tasks/run_entry.h"
#include "commands/scheduled_tasks/scheduled_run_evidence_fixture.h"
#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/scheduled_tasks/work_pack_settlement.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_runner.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"
#include "wiring/scheduled_work_packs.h"
#include "wiring/workflow_engine.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace st = domain::scheduled_tasks;
namespace wf = domain::workflow;

// Holds one stored interval task and a manual run of it, but writes no evidence. Each test stores
// what it needs first, so a test that stores none shows what the check does when the outcome names
// something the stores lack.
class InspectionTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The task and the run below are stored in the database, so the migrations have to be
    // registered before either command runs.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    st::ScheduledTaskCreateInput in;
    in.title = "T";
    in.prompt = "p";
    in.schedule_type = "interval";
    in.schedule_value = "10";
    task_ = *create_scheduled_task_command(in);
    run_ = *st::start_scheduled_task_owner_run(task_, "manual", std::string("r1"));
  }
  // The blanks around the kind and the id are deliberate: the outcome must still verify, which
  // shows that both are trimmed before they are compared. The id is built from the run's own id,
  // so a run "x" gives "scheduled-chat:x". The status carries no blanks.
  st::ScheduledTaskExecutionOutcome chat(std::string status = "success") const {
    return {std::move(status), std::string(" chat_run "), " scheduled-chat:" + run_.id + " ",
            std::nullopt, json::object()};
  }
  // Folds success and failure into one string, so that a single comparison shows which code came
  // back. It reads task_ and run_ at the time of the call, so a test that changes either one
  // changes the answers of its later calls.
  std::string code(const st::ScheduledTaskExecutionOutcome& outcome) {
    auto verified = verify_scheduled_inspection_evidence(task_, run_, outcome);
    return verified ? "ok" : verified.error().text();
  }
  st::ScheduledTask task_;
  st::ScheduledTaskRun run_;
};

// The same stored chat evidence serves the whole test and passes on the first check, so each later
// refusal comes from the outcome or the task alone. The change to task_ comes last because it
// stays in force for the calls after it.
TEST_F(InspectionTest, OutcomeAndEvidenceNames) {
  run_fixtures::write_chat_evidence(task_.id, run_.id, task_.project_id);
  EXPECT_EQ(code(chat()), "ok");
  // The status must match "success" exactly. Another letter case, or "completed", is refused with
  // the verification code rather than with one of the evidence codes.
  EXPECT_EQ(code(chat("Success")), kInspectionVerificationFailed);
  EXPECT_EQ(code(chat("completed")), kInspectionVerificationFailed);
  st::ScheduledTaskExecutionOutcome blank = chat();
  // An id of blanks only is empty once trimmed and counts as not given, so the code is "missing".
  // Dropping the kind as well leads to the same code.
  blank.execution_ref_id = "   ";
  EXPECT_EQ(code(blank), kInspectionEvidenceMissing);
  blank.execution_ref_kind.reset();
  EXPECT_EQ(code(blank), kInspectionEvidenceMissing);
  // These kinds name something other than the evidence this task can give. The id stays the valid
  // one, so the kind alone turns the answer into "invalid" instead of "missing".
  for (std::string kind : {"personal_agent_job", "media_artifact", "loop_layer"}) {
    st::ScheduledTaskExecutionOutcome other = chat();
    other.execution_ref_kind = kind;
    EXPECT_EQ(code(other), kInspectionEvidenceInvalid) << kind;
  }
  st::ScheduledTaskExecutionOutcome other_run = chat();
  // A well-formed chat id that does not belong to run_ is refused: the id is compared with the one
  // expected for this run, not just checked for its prefix.
  other_run.execution_ref_id = "scheduled-chat:another";
  EXPECT_EQ(code(other_run), kInspectionEvidenceInvalid);
  // A capability task expects no chat run at all.
  task_.target_kind = "capability";
  // This is the very outcome that passed at the top of the test. Only the task's target kind
  // differs.
  EXPECT_EQ(code(chat()), kInspectionEvidenceInvalid);
}

TEST_F(InspectionTest, TheChatRunMustBeCompleteWithBothEventsAndItsUsage) {
  // The outcome names its evidence properly, so a chat run that is not stored is "incomplete", not
  // "missing". The difference matters because "incomplete" does not allow a re-plan.
  EXPECT_EQ(code(chat()), kInspectionEvidenceIncomplete) << "no chat run yet";
  // Only one of the two events is written. Without "message.completed" the chat run stays
  // incomplete, even though its turn has ended.
  run_fixtures::write_chat_evidence(task_.id, run_.id, task_.project_id, {"turn.completed"});
  EXPECT_EQ(code(chat()), kInspectionEvidenceIncomplete);
}

TEST_F(InspectionTest, UsageThatIsNotAWholeNumberIsMissing) {
  // Both events are present, so the check gets as far as the usage. A total of 1.5 tokens is not
  // rounded but treated as absent, and the valid cost of 3 beside it does not save the evidence.
  run_fixtures::write_chat_evidence(task_.id, run_.id, task_.project_id,
                                    {"message.completed", "turn.completed"},
                                    json::object{{"totalTokens", 1.5}, {"costMicros", 3}});
  EXPECT_EQ(code(chat()), kInspectionBudgetUsageMissing);
}

// Verifies the same evidence twice, since a reference that held a time or a random part would
// differ between the two calls.
TEST_F(InspectionTest, TheVerifiedInspectionIsFixedAndItsReferenceDeterministic) {
  run_fixtures::write_chat_evidence(task_.id, run_.id, task_.project_id);
  auto a = verify_scheduled_inspection_evidence(task_, run_, chat());
  auto b = verify_scheduled_inspection_evidence(task_, run_, chat());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->evidence_ref->reference, b->evidence_ref->reference);
  // The reference hashes twice: the hex digest of the chat run id gets the prefix "receipt-", and
  // that text is hashed again. The expected value uses the id without blanks although chat() pads
  // it, so trimming has to come before hashing.
  const std::string digest =
      sha256_hex_bytes("receipt-" + sha256_hex_bytes("scheduled-chat:" + run_.id));
  EXPECT_EQ(a->evidence_ref->reference, "evidence:sha256:" + digest);
  EXPECT_EQ(a->total_tokens, 12u);
  EXPECT_EQ(a->cost_micros, 3u);
  EXPECT_EQ(a->summary_text,
            "Scheduled inspection summary\nClassification: inspection_completed\nCount: 1\nNext "
            "action: Review the owner run in Nuvra if action is required.\nEvidence: Owner run "
            "checkpoint");
  // Compares serialized text, so the order of the members is fixed along with their values.
  // Reordering them in the code that builds the summary fails here.
  EXPECT_EQ(json::serialize(a->inspection_summary),
            R"({"classifications":[{"label":"inspection_completed","count":1}],)"
            R"("nextAction":"review_owner_run","evidenceLabels":["Owner run checkpoint"],)"
            R"("rawResultIncluded":false})");
}

// A ledger read that fails is passed on with the ledger's own text, named once.
TEST_F(InspectionTest, AFailedLedgerReadIsPassedOnAsItIs) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // SQLite applies this setting to the current connection only. It lets the next statement store a
  // state that the table's check constraint would otherwise reject.
  ASSERT_TRUE(c->exec("PRAGMA ignore_check_constraints = ON"));
  ASSERT_TRUE(
      c->exec(fmt::format("UPDATE execution_runs SET state = 'pending' WHERE id = '{}'", run_.id)));
  // No run "wf-run-1" is stored, yet both kinds answer with the ledger's error about the owner
  // run's state. That failed read therefore takes precedence over the lookup of the named evidence
  // and is not turned into one of the inspection codes.
  for (std::string kind : {"workflow_run", "work_pack_instance_run"}) {
    st::ScheduledTaskExecutionOutcome outcome = chat();
    outcome.execution_ref_kind = kind;
    outcome.execution_ref_id = "wf-run-1";
    EXPECT_EQ(code(outcome), "read execution run: unknown execution run state: pending") << kind;
  }
}

// Besides "incomplete", an absent code and a code from outside the inspection must also answer
// false, so an unknown failure does not count as a reason to plan again.
TEST(InspectionCodesTest, OnlyFourCodesAllowAReplan) {
  EXPECT_TRUE(is_inspection_failure_code(kInspectionEvidenceMissing));
  EXPECT_TRUE(is_inspection_failure_code(kInspectionEvidenceInvalid));
  EXPECT_TRUE(is_inspection_failure_code(kInspectionBudgetUsageMissing));
  EXPECT_TRUE(is_inspection_failure_code(kInspectionVerificationFailed));
  EXPECT_FALSE(is_inspection_failure_code(kInspectionEvidenceIncomplete));
  EXPECT_FALSE(is_inspection_failure_code(std::nullopt));
  EXPECT_FALSE(is_inspection_failure_code("delivery_ambiguous"));
}

// Works on a detail built in memory, without a database. The starting detail passes, and each
// variation is a copy with one status changed, so the code it gets can be traced to that change.
TEST(InspectionCodesTest, AFinishedWorkflowRunNeedsSuccessfulNodesAndARegisteredOutput) {
  wf::WorkflowRunDetail detail;
  detail.run.status = "completed";
  detail.run.finished_at = "2026-01-01T00:00:00+00:00";
  detail.run.definition_snapshot.nodes.resize(1);
  detail.run.definition_snapshot.nodes[0].id = "n";
  detail.node_runs.resize(2);
  // The successful run belongs to the snapshot's one node, while the second run is skipped and has
  // no node id. A skipped run is tolerated beside the successful one.
  detail.node_runs[0].node_id = "n";
  detail.node_runs[0].status = "success";
  detail.node_runs[1].status = "skipped";
  // Ignores the detail and reports one output, so the output condition holds and the node statuses
  // decide the result. No file is created at "/x": the summary relies on the reported pair here.
  install_registered_workflow_io([](const wf::WorkflowRunDetail&) {
    return std::vector<RegisteredWorkflowOutput>{{"c", "/x"}};
  });
  auto usage = summarize_workflow_run_evidence(detail);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->total_tokens, 0u);
  EXPECT_EQ(usage->cost_micros, 0u);
  wf::WorkflowRunDetail skipped = detail;
  // With the node's own run skipped too, no successful run is left, so a finished workflow alone
  // is not enough.
  skipped.node_runs[0].status = "skipped";
  EXPECT_EQ(summarize_workflow_run_evidence(skipped).error().text(), kInspectionEvidenceIncomplete);
  wf::WorkflowRunDetail failed = detail;
  // One failed node run spoils the summary even though the other succeeded and an output is
  // registered.
  failed.node_runs[1].status = "failed";
  EXPECT_EQ(summarize_workflow_run_evidence(failed).error().text(), kInspectionEvidenceIncomplete);
  // Passing null removes the process-wide function and brings back the fallback. The detail is the
  // one that passed above, so the lack of an output alone causes the refusal, and later tests do
  // not inherit the stub.
  install_registered_workflow_io(nullptr);
  // Without an installed computation, only artifacts of contract nodes count: none here.
  EXPECT_EQ(summarize_workflow_run_evidence(detail).error().text(), kInspectionEvidenceIncomplete);
}

// The evidence of a Work Pack run that a scheduled run started and settled, made by the Work
// Pack road itself: a workflow whose one data transform fills the contract its pack requires.
class WorkPackEvidenceTest : public nuvra::testing::CommandTest {
 protected:
  // Each step needs what the one before it made: the layers come before the commands, the instance
  // and the workflow before the assignment that joins them, and the assignment before the task
  // that runs the instance. The run at the end leaves the real stored evidence that the test then
  // spoils.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    wiring::install_workflow_engine_layers();
    wiring::install_scheduled_work_pack_starter();
    // The node's id, its schema version and its artifact contract share the name kContract. That
    // name is also the contract the pack requires, which is how this node's output comes to cover
    // it.
    value("workflow_create",
          json::object{
              {"payload",
               json::object{
                   {"id", "wf-sum"},
                   {"name", "Sum"},
                   {"status", "active"},
                   {"nodes",
                    json::array{json::object{
                        {"id", kContract},
                        {"type", "capability"},
                        {"name", "Sum"},
                        {"capabilityId", "data.transform"},
                        {"config",
                         json::object{{"transform", json::object{{"schemaVersion", kContract},
                                                                 {"operation", "passthrough"}}}}},
                        {"metadata", json::object{{"artifactContractId", kContract}}}}}}}}});
    // The contract is marked as required because evidence without a required contract is refused;
    // one of the rows below flips this flag to show it.
    const json::value made =
        value("opc_work_pack_instance_create",
              json::object{
                  {"input", json::object{{"workPack", json::object{{"id", "pack.sum"},
                                                                   {"title", "Sum"},
                                                                   {"artifactContracts",
                                                                    json::array{json::object{
                                                                        {"id", kContract},
                                                                        {"required", true},
                                                                        {"kind", "json"}}}}}}}}});
    instance_ = std::string(made.at("id").as_string());
    const std::string project(made.at("projectId").as_string());
    // Takes the tenant and the creator from the company's own row, so the assignment agrees with
    // the instance's company. An INSERT from a SELECT adds nothing, and reports no error, when no
    // company has that id.
    sql(fmt::format(
        "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
        "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
        "updated_at, project_id) SELECT 'aa-sum', tenant_id, id, '{}', 'workflow', 'wf-sum', "
        "'Sum', 'active', created_by, created_by, 't', 't', '{}' FROM companies WHERE id = '{}'",
        made.at("roleId").as_string(), project, made.at("companyId").as_string()));
    value("opc_work_pack_instance_assign",
          json::object{{"input", json::object{{"id", instance_},
                                              {"workflowId", "wf-sum"},
                                              {"agentAssignmentId", "aa-sum"}}}});
    // The target kind and reference tie the task to this instance. The verifier holds the Work
    // Pack run against them, as the altered targets near the end of the test show.
    const json::value task =
        value("scheduled_task_create",
              json::object{{"input", json::object{{"title", "Sum"},
                                                  {"prompt", "Report"},
                                                  {"scheduleType", "interval"},
                                                  {"scheduleValue", "600"},
                                                  {"projectId", project},
                                                  {"targetKind", "work_pack_instance"},
                                                  {"targetRef", instance_}}}});
    const json::value run =
        value("scheduled_task_run_now", json::object{{"taskId", task.at("id")}});
    // Stops the setup if the run did not succeed, because the ids read next come from its output
    // and the later checks rest on them.
    ASSERT_EQ(run.at("status"), "success") << json::serialize(run);
    pack_run_ = std::string(run.at("outputJson").at("workPackRunId").as_string());
    workflow_run_ = std::string(run.at("outputJson").at("workflowRunId").as_string());
    auto loaded = st::load_scheduled_task(std::string(task.at("id").as_string()));
    ASSERT_TRUE(loaded) << loaded.error().text();
    task_ = *loaded;
    // Asks for at most one run. The task was run once, so the first entry is the run whose
    // evidence was just made.
    auto runs = st::list_scheduled_task_runs(task_.id, 1);
    ASSERT_TRUE(runs && runs->size() == 1);
    run_ = runs->front();
  }
  // What the wiring installed is process-wide; the other tests of this program run without it.
  void TearDown() override {
    install_registered_workflow_io(nullptr);
    install_work_pack_instance_starter(nullptr);
    st::install_work_pack_settlement_services(nullptr);
    wf::install_workflow_engine(nullptr);
  }
  // Uses EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
  // value. A failed command is recorded as a test failure, and an answer that cannot be parsed
  // becomes a JSON null.
  json::value value(std::string_view command, const json::value& args) {
    auto answer = call(std::string(command), json::serialize(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    auto v = nuvra::json::parse(answer.json);
    return v ? *v : json::value();
  }
  // Opens a connection for this statement alone, and the verifier reads through connections of its
  // own. A failed ASSERT here leaves only this helper, not the test that called it.
  void sql(const std::string& statement) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->exec(statement)) << statement;
  }
  // Returns the error's text in place of the value when the database cannot be opened, so the
  // failure shows up in whatever comparison the caller makes.
  std::string text(const std::string& query) {
    auto c = storage::open_app_database();
    return c ? storage::first_column_text(*c, query) : c.error().text();
  }
  // Varies only the evidence id; the kind is fixed and the status is "success". As in the other
  // fixture, the task and the run are read from the members at the time of the call.
  std::string code(std::string_view id) {
    const st::ScheduledTaskExecutionOutcome outcome{"success",
                                                    std::string("work_pack_instance_run"),
                                                    std::string(id), std::nullopt, json::object()};
    auto verified = verify_scheduled_inspection_evidence(task_, run_, outcome);
    return verified ? "ok" : verified.error().text();
  }

  static constexpr std::string_view kContract = "nuvra.data_transform.v1";
  // workflow_run_ is also the id of that run's row in execution_runs. pack_run_ is not: the Work
  // Pack run has a separate ledger id, which has to be looked up from its own row.
  std::string instance_, pack_run_, workflow_run_;
  st::ScheduledTask task_;
  st::ScheduledTaskRun run_;
};

// The Work Pack run's evidence as the road left it passes; each row spoils one stored value
// (put back afterwards) and must be refused with its code: the owner run, the instance and its
// definition, the manifest, the ledger runs, the receipt and the deliverable in turn.
TEST_F(WorkPackEvidenceTest, EachStoreThatDisagreesRefusesTheEvidence) {
  // Sets the baseline for the rows below: unless the untouched evidence passes, a later refusal
  // proves nothing. The padded kind and id show that trimming applies to this kind as well, and
  // the reference hashes the bare run id.
  auto verified =
      verify_scheduled_inspection_evidence(task_, run_,
                                           {"success", std::string(" work_pack_instance_run "),
                                            " " + pack_run_ + " ", std::nullopt, json::object()});
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->total_tokens, 0u);
  EXPECT_EQ(verified->cost_micros, 0u);
  EXPECT_EQ(verified->evidence_ref->reference,
            "evidence:sha256:" + sha256_hex_bytes("receipt-" + sha256_hex_bytes(pack_run_)));

  const std::string owner = run_.id;
  // Rows that touch the Work Pack run's state, workflow or parent must address its ledger row by
  // this id, not by pack_run_.
  const std::string pack_ledger = text(fmt::format(
      "SELECT execution_run_id FROM work_pack_instance_runs WHERE id = '{}'", pack_run_));
  const std::string deliverable = text(
      fmt::format("SELECT deliverable_id FROM work_pack_instance_runs WHERE id = '{}'", pack_run_));
  const std::filesystem::path stray = temp_path() / "stray.json";
  // The file exists and holds two bytes, so the row that points the deliverable at it is not
  // refused for an absent or empty file, but because no node registered that path.
  nuvra::testing::write_file(stray, "{}");
  // Describes one UPDATE. The condition must not mention the column being changed, or the
  // statement that puts the old value back would no longer find its row.
  struct Change {
    const char* table;
    const char* column;
    std::string where;
    std::string value;  // an SQL expression
  };
  // The changes of a row are applied together before the evidence is checked once, so the code
  // belongs to their combined effect. The name serves only to label a failure.
  struct Row {
    const char* name;
    std::vector<Change> changes;
    std::string_view code;
  };
  const auto id_is = [](const std::string& id) { return fmt::format("id = '{}'", id); };
  const std::string pack_row = id_is(pack_run_);
  const std::string deliverable_row = id_is(deliverable);
  // The instance run reads its status from its ledger run: the two change together.
  const Row rows[] = {
      {"owner run of another task",
       {{"execution_runs", "context_json", id_is(owner),
         "json_set(context_json, '$.taskId', 'another')"}},
       kInspectionEvidenceInvalid},
      {"instance without a workflow",
       {{"work_pack_instances", "workflow_id", id_is(instance_), "'  '"},
        {"execution_runs", "workflow_id", id_is(pack_ledger), "'  '"}},
       kInspectionEvidenceInvalid},
      {"no required contract",
       {{"execution_runs", "context_json", id_is(workflow_run_),
         "json_set(context_json, '$.input.workPackSnapshot.artifactContracts[0].required', "
         "json('false'))"}},
       kInspectionEvidenceInvalid},
      {"no deliverable",
       {{"work_pack_instance_runs", "deliverable_id", pack_row, "NULL"}},
       kInspectionEvidenceIncomplete},
      {"manifest of another run",
       {{"work_pack_instance_runs", "artifact_manifest_json", pack_row,
         "json_set(artifact_manifest_json, '$.runId', 'another')"}},
       kInspectionEvidenceIncomplete},
      // A blank first contract id hides the second.
      {"manifest artifact of a blank contract",
       {{"work_pack_instance_runs", "artifact_manifest_json", pack_row,
         "json_set(artifact_manifest_json, '$.artifacts[0].artifactContractId', '  ')"}},
       kInspectionEvidenceIncomplete},
      {"workflow ledger run still running",
       {{"execution_runs", "state", id_is(workflow_run_), "'running'"}},
       kInspectionEvidenceInvalid},
      {"Work Pack run still running",
       {{"execution_runs", "state", id_is(pack_ledger), "'running'"},
        {"work_pack_instance_runs", "status", pack_row, "'running'"}},
       kInspectionEvidenceIncomplete},
      {"Work Pack ledger run of no parent",
       {{"execution_runs", "parent_run_id", id_is(pack_ledger), "NULL"}},
       kInspectionEvidenceInvalid},
      {"deliverable receipt failed",
       {{"execution_receipts", "status",
         fmt::format("run_id = '{}' AND effect_kind = 'project.deliverable.upsert'", pack_ledger),
         "'failed'"}},
       kInspectionEvidenceIncomplete},
      {"deliverable approved",
       {{"deliverables", "status", deliverable_row, "'approved'"}},
       kInspectionEvidenceIncomplete},
      {"deliverable archived",
       {{"deliverables", "archived_at", deliverable_row, "'t'"}},
       kInspectionEvidenceIncomplete},
      {"deliverable of another role",
       {{"deliverables", "role_id", deliverable_row, "NULL"}},
       kInspectionEvidenceIncomplete},
      {"deliverable of another event",
       {{"deliverables", "source_event", deliverable_row, "'manual'"}},
       kInspectionEvidenceIncomplete},
      {"deliverable of another workflow run",
       {{"deliverable_source_refs", "source_id",
         fmt::format("deliverable_id = '{}' AND source_kind = 'workflow_run'", deliverable),
         "'another'"}},
       kInspectionEvidenceIncomplete},
      {"deliverable file no node registered",
       {{"deliverables", "source_path", deliverable_row, fmt::format("'{}'", stray.string())}},
       kInspectionEvidenceIncomplete},
      {"deliverable details of another workflow run",
       {{"deliverables", "details_json", deliverable_row,
         "json_set(details_json, '$.workflowRunId', 'another')"}},
       kInspectionEvidenceIncomplete},
  };
  for (const Row& r : rows) {
    std::vector<std::string> kept;
    for (const Change& c : r.changes) {
      // SQLite's quote() gives the old value as a literal that can be pasted into the restoring
      // UPDATE. Text comes back with its quotes, and an SQL NULL comes back as the word NULL: an
      // archived_at that was null is restored with SET archived_at = NULL.
      kept.push_back(
          text(fmt::format("SELECT quote({}) FROM {} WHERE {}", c.column, c.table, c.where)));
      // A stored null does not trip this check, since quote() turns it into text. Stopping here
      // keeps a row from running without an old value to put back.
      ASSERT_NE(kept.back(), "<null>") << r.name;
      sql(fmt::format("UPDATE {} SET {} = {} WHERE {}", c.table, c.column, c.value, c.where));
    }
    // Uses EXPECT, not ASSERT, so that the stored values are still put back when the code is
    // wrong, and the remaining rows are tried.
    EXPECT_EQ(code(pack_run_), r.code) << r.name;
    // Undoes the changes in reverse order. The index is unsigned, so it is tested before it is
    // lowered: with two changes the loop visits 1, then 0, and stops without wrapping round.
    for (std::size_t i = r.changes.size(); i-- > 0;) {
      const Change& c = r.changes[i];
      sql(fmt::format("UPDATE {} SET {} = {} WHERE {}", c.table, c.column, kept[i], c.where));
    }
    // Each row relies on starting from evidence that passes. If one is not fully restored, the
    // test ends here, as the later refusals could have the wrong cause.
    ASSERT_EQ(code(pack_run_), "ok") << r.name << " not put back";
  }

  // An unknown Work Pack run is "invalid", whereas a chat run that is not stored yet is
  // "incomplete".
  EXPECT_EQ(code("work-pack-run-none"), kInspectionEvidenceInvalid) << "no such run";
  // The stored evidence is intact again, so only the task's target can cause the refusal: another
  // instance, a workflow, or a capability without a reference. The changes go to a copy, which
  // leaves task_ usable for the checks that follow.
  for (auto [kind, ref] : {std::pair{"work_pack_instance", "work-pack-instance-other"},
                           std::pair{"workflow", "wf-sum"}, std::pair{"capability", ""}}) {
    st::ScheduledTask other = task_;
    other.target_kind = kind;
    other.target_ref = ref;
    const st::ScheduledTaskExecutionOutcome outcome{
        "success", std::string("work_pack_instance_run"), pack_run_, std::nullopt, json::object()};
    auto refused = verify_scheduled_inspection_evidence(other, run_, outcome);
    ASSERT_FALSE(refused) << kind;
    EXPECT_EQ(refused.error().text(), kInspectionEvidenceInvalid) << kind;
  }

  // The contract's file emptied: neither the manifest nor the node's registered output holds.
  const std::filesystem::path artifact = text(
      fmt::format("SELECT json_extract(artifact_manifest_json, '$.artifacts[0].absolutePath') FROM "
                  "work_pack_instance_runs WHERE id = '{}'",
                  pack_run_));
  // The content is kept so that the file can be restored before the next check; otherwise the
  // empty file would hide the effect of the missing registration.
  const std::string bytes = nuvra::testing::read_file(artifact);
  nuvra::testing::write_file(artifact, "");
  EXPECT_EQ(code(pack_run_), kInspectionEvidenceIncomplete) << "empty artifact";
  nuvra::testing::write_file(artifact, bytes);
  // Here the files and stores are back in order and only the computed outputs are empty. A
  // manifest that names a good file does not make up for a node output that was not registered.
  install_registered_workflow_io(
      [](const wf::WorkflowRunDetail&) { return std::vector<RegisteredWorkflowOutput>{}; });
  EXPECT_EQ(code(pack_run_), kInspectionEvidenceIncomplete) << "no registered output";
  // Puts the real computation back in place of the stub. The final check passes again, which
  // confirms that the stub alone caused the refusal before it.
  wiring::install_scheduled_work_pack_starter();
  EXPECT_EQ(code(pack_run_), "ok");
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
