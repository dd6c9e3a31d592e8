// A started Work Pack run brought up to date with its workflow run: delivered into the project
// and recorded once when it completed with a contract output, failed when its external effect
// has no receipt or it delivered nothing, and the vocabularies the settlement speaks.
#include "commands/opc_templates/work_pack_sync.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/connectors/work_pack_guards.h"
#include "commands/opc_templates/command_helpers.h"
#include "commands/opc_templates/run_settlement.h"
#include "commands/opc_templates/work_pack_child_reconciliation.h"
#include "commands/opc_templates/work_pack_delivery.h"
#include "commands/opc_templates/work_pack_reuse.h"
#include "commands/opc_templates/work_pack_run_test_fixture.h"
#include "commands/opc_templates/work_pack_settlement_services.h"
#include "domain/company/company_service.h"
#include "domain/execution_ledger/domain_projection.h"
#include "domain/inbox/inbox_store.h"
#include "domain/scheduled_tasks/work_pack_settlement.h"
#include "domain/workflow/node_workspace_files.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_runner.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/workflow_engine.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace fs = std::filesystem;
namespace wf = domain::workflow;
namespace el = domain::execution_ledger;

// Gives "<ok>" for a success, so a call that unexpectedly succeeds shows up as a plain text
// mismatch and the error of a result that holds none is not read.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "<ok>" : r.error().text();
}

// Reads in binary, so the comparisons below hold byte for byte. A file that cannot be opened reads
// as an empty string and then fails against the expected text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tests chain three helpers: started() stores a real run, ended() makes an in-memory copy of
// its workflow run that looks finished, and sync() settles the stored Work Pack run against that
// copy. The workflow run in the database is not changed by ended().
class WorkPackSyncTest : public WorkPackRunTest {
 protected:
  // A started run of a pack whose one node answers for the "brief" contract.
  WorkPackRunResult started(bj::object pack) {
    // Replaces whatever contracts the case passed. The id must stay the same as the
    // artifactContractId that ended() puts on the node, since that pairing is what turns the
    // node's text into a contract artifact.
    pack["artifactContracts"] =
        bj::array{bj::object{{"id", "brief"}, {"kind", "markdown"}, {"title", "The brief"}}};
    company::WorkPackInstance instance = assigned(std::move(pack));
    auto r = run_work_pack_instance(start(instance.id));
    // EXPECT and not ASSERT, because a fatal gtest assertion can be used only in a function
    // returning void.
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }

  // The stored workflow run as it would read once it ended, its node having said `text`.
  wf::WorkflowRunDetail ended(const WorkPackRunResult& r, std::string status, std::string text,
                              std::optional<std::string> node_error = std::nullopt) {
    auto stored = wf::load_workflow_run(r.workflow_run_id);
    EXPECT_TRUE(stored && *stored);
    wf::WorkflowRunDetail d = (*stored)->detail;
    d.run.status = status;
    // Ties the single node to the "brief" contract in the run's own definition snapshot.
    d.run.definition_snapshot.nodes.at(0).metadata = bj::object{{"artifactContractId", "brief"}};
    wf::WorkflowRunNode& node = d.node_runs.at(0);
    // Only the word "failed" fails the node. Both "success" and "completed" give a successful
    // node, so cases may use either word for a finished run.
    node.status = status == "failed" ? "failed" : "success";
    // The text under result.text is what the delivery writes out: "# Brief\n\nbody" here comes
    // back as the content of brief.md.
    node.output = bj::object{{"result", bj::object{{"text", text}}}};
    node.error = node_error;
    return d;
  }

  // Reads the run again before each sync, so a repeated sync starts from what the previous one
  // stored and not from the stale copy in `r`.
  Result<WorkPackRunResult> sync(const WorkPackRunResult& r, const wf::WorkflowRunDetail& d) {
    auto run = company::get_work_pack_run(r.run.id);
    EXPECT_TRUE(run && *run);
    return sync_work_pack_run(tenant_.tenant_id, tenant_.owner_user_id, **run, d);
  }
};

TEST_F(WorkPackSyncTest, ACompletedRunIsDeliveredIntoTheProjectAndRecordedOnce) {
  WorkPackRunResult r = started(bj::object{{"id", "pack.deliver"}, {"title", "Deliver"}});
  const wf::WorkflowRunDetail d = ended(r, "success", "# Brief\n\nbody");
  auto synced = sync(r, d);
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(synced->run.status, "completed");
  EXPECT_EQ(synced->instance.status, "completed");
  // The deliverable id is derived from the run id alone, so a repeated sync arrives at the same id
  // and can find the existing row.
  EXPECT_EQ(synced->deliverable_id, "work-pack-deliverable:" + r.run.id);
  const bj::object& m = synced->artifact_manifest->as_object();
  EXPECT_EQ(m.at("primaryArtifactId"), "brief");
  EXPECT_EQ(m.at("deliveryId"), bj::value(*synced->deliverable_id));
  // The pack declares no step with an outside effect, so the gate asks for no receipt and the run
  // may complete without one in the ledger.
  EXPECT_EQ(m.at("externalEffectGate").at("required"), false);

  auto project = company::get_active_project(project_);
  ASSERT_TRUE(project && project->workspace_root);
  // The folder is named after the run id, so another run delivering into the same project gets a
  // folder of its own.
  const fs::path folder =
      fs::path(*project->workspace_root) / "Deliverables" / "work-pack" / r.run.id;
  EXPECT_EQ(read_text(folder / "brief.md"), "# Brief\n\nbody");
  auto index = json::parse(read_text(folder / "delivery.nuvra.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->at("schemaVersion"), "nuvra.workpack.project_delivery.v1");
  // Compared as a whole, so an extra artifact, an extra field or a changed file name in the index
  // fails the test.
  EXPECT_EQ(index->at("artifacts"), (bj::array{bj::object{{"artifactId", "brief"},
                                                          {"file", "brief.md"}}}));
  // No temporary file is left beside the delivery.
  std::size_t files = 0;
  // Hidden files are listed too, so a leftover temporary file would raise the count above the two
  // expected, brief.md and delivery.nuvra.json.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 2u);

  // Two Inbox rows are involved: the run's own task, which moves to done, and a separate result
  // message keyed by "result:" and the workflow run id.
  auto task = domain::inbox::get_inbox_task(*synced->inbox_task_id);
  EXPECT_EQ(task->status, "done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM inbox_tasks WHERE source_message_id = 'result:" +
                  r.workflow_run_id + "' AND title = 'Deliver completed'"),
            "1");
  // The two columns are joined into one value because count() hands back a single text. The title
  // is the contract's, "The brief", and not the pack's, "Deliver".
  EXPECT_EQ(count("SELECT title || '|' || status FROM deliverables WHERE id = '" +
                  *synced->deliverable_id + "'"),
            "The brief|completed");

  // A repeat finds the same deliverable and rewrites the same files.
  auto again = sync(r, d);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->deliverable_id, synced->deliverable_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliverables WHERE kind = 'work_pack'"), "1");
}

TEST_F(WorkPackSyncTest, TheSnapshotARunStartedWithIsFoundThroughItsWorkflowRun) {
  WorkPackRunResult r = started(bj::object{{"id", "pack.snapshot"},
                                           {"title", "Snapshot"},
                                           {"importReport", bj::object{{"note", "dropped"}}}});
  // The fallback carries a different id, so finding "pack.snapshot" proves that the value came
  // from the stored run.
  const bj::value fallback = bj::object{{"id", "fallback"}};
  const bj::value found = connectors::resolve_work_pack_run_snapshot(fallback, r.workflow_run_id);
  ASSERT_TRUE(found.is_object()) << json::write(found);
  EXPECT_EQ(found.at("id"), "pack.snapshot");
  EXPECT_EQ(found.at("title"), "Snapshot");
  EXPECT_FALSE(found.as_object().contains("importReport"));
  // A run that does not exist gives the fallback back.
  EXPECT_EQ(connectors::resolve_work_pack_run_snapshot(fallback, "no-such-run"), fallback);
}

// Both workflow runs report "completed", yet the Work Pack run must end as failed. The first has
// deliverable text but an external action without a receipt; " Publish " also shows that the
// action is recognised despite its padding and capital. The second needs no receipt, but its
// output is blank, which counts as nothing to deliver.
TEST_F(WorkPackSyncTest, CompletedRunsWithoutEvidenceOrDeliveryFail) {
  struct Case {
    bj::object pack;
    std::string text;
    std::string reason;
    std::string summary;
  } cases[] = {
      {bj::object{{"id", "pack.publish"}, {"steps", bj::array{bj::object{{"action", " Publish "}}}}},
       "# Out", "external_effect_receipt_missing",
       "Work Pack affects an external service, but no verifiable external receipt was found."},
      {bj::object{{"id", "pack.empty"}}, " ", "delivery_source_missing",
       "Work Pack completed without a nonempty Project Delivery artifact."},
  };
  // Taken by non-const reference because the pack is moved into started(). Only the other fields
  // are read after that.
  for (Case& c : cases) {
    WorkPackRunResult r = started(std::move(c.pack));
    auto synced = sync(r, ended(r, "completed", c.text));
    ASSERT_TRUE(synced) << synced.error().text();
    EXPECT_EQ(synced->run.status, "failed") << c.reason;
    EXPECT_EQ(synced->run.error_summary, c.summary);
    EXPECT_EQ(synced->run.review_json->at("reasonCode"), bj::value(c.reason));
    EXPECT_EQ(synced->deliverable_id, std::nullopt);
    // The key has to be present with a null value, since at() throws for a missing key.
    EXPECT_EQ(synced->artifact_manifest->at("deliveryId"), nullptr);
    EXPECT_EQ(synced->instance.status, "failed");
    EXPECT_EQ(domain::inbox::get_inbox_task(*synced->inbox_task_id)->status, "failed");
  }
  // Counted after both cases, so neither failed run may have left a deliverable or a result
  // message behind. The failure is told through the run's own Inbox task.
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliverables"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM inbox_tasks WHERE source_message_id LIKE 'result:%'"),
            "0");
}

TEST_F(WorkPackSyncTest, AFailedWorkflowRunCarriesTheNodeErrorToTheInbox) {
  WorkPackRunResult r = started(bj::object{{"id", "pack.fail"}});
  auto synced = sync(r, ended(r, "failed", "", std::string("  node broke  ")));
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(synced->run.status, "failed");
  // The run keeps the node's error exactly as given, spaces included, while the Inbox body gets
  // the trimmed text.
  EXPECT_EQ(synced->run.error_summary, "  node broke  ");
  auto task = domain::inbox::get_inbox_task(*synced->inbox_task_id);
  EXPECT_EQ(task->status, "failed");
  EXPECT_EQ(task->body, "node broke");
}

TEST_F(WorkPackSyncTest, TheEntryFindsTheRunAndKeepsTheClientReview) {
  // With neither id there is nothing to look up, and the call is refused with this message.
  EXPECT_EQ(error_of(sync_work_pack_run_entry({})), "runId or workflowRunId is required");
  WorkPackRunResult r = started(bj::object{{"id", "pack.entry"}});
  OpcWorkPackInstanceSyncRunCommandInput in;
  // Only the workflow run id is set, so the lookup has to take its second route. No finished copy
  // is passed in here: the entry works from the stored workflow run, which has not been executed.
  in.workflow_run_id = r.workflow_run_id;
  in.client_review = bj::value(7);
  auto synced = sync_work_pack_run_entry(in);
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(synced->run.id, r.run.id);
  // Still queued: the review keeps the client's record beside the status.
  EXPECT_EQ(synced->run.review_json->at("clientReview"), 7);
  // The client's value, even a bare 7, is kept under a key of its own and marked as the client's
  // claim. The status beside it still comes from the workflow run, so a client review cannot
  // settle a run.
  EXPECT_EQ(synced->run.review_json->at("assertedBy"), "client");
  EXPECT_EQ(synced->run.review_json->at("status"), "queued");
}

// A delivered run becomes a reusable revision only with an approved review; a second promotion
// returns the first; an instance started from the revision names it in its run and deliverable.
TEST_F(WorkPackSyncTest, ADeliveredRunIsPromotedAndALaterInstanceStartsFromIt) {
  WorkPackRunResult r = started(bj::object{{"id", "pack.reuse"}, {"title", "Reuse"}});
  OpcWorkPackPromoteReusableCommandInput in;
  in.run_id = r.run.id;
  in.review_status = "approved";
  in.review_json = bj::object{{"status", "approved"}};
  // The same input succeeds further down, so the missing completion is the only reason for this
  // refusal.
  EXPECT_EQ(error_of(promote_work_pack_reusable(in)),
            "Work Pack reusable promotion requires a completed run");
  ASSERT_TRUE(sync(r, ended(r, "success", "# Reuse")));
  // Each case spoils one half of the approval. The status argument and the status inside the
  // review JSON must both be exactly "approved": a capital letter, a review without a status, a
  // missing argument or a missing review is each enough to refuse.
  struct Case {
    std::optional<std::string> status;
    std::optional<bj::value> review;
  } refusals[] = {{"Approved", bj::object{{"status", "approved"}}},
                  {"approved", bj::object{{"note", "x"}}},
                  {std::nullopt, bj::object{{"status", "approved"}}},
                  {"approved", std::nullopt}};
  for (const Case& c : refusals) {
    OpcWorkPackPromoteReusableCommandInput bad = in;
    bad.review_status = c.status;
    bad.review_json = c.review;
    EXPECT_EQ(error_of(promote_work_pack_reusable(bad)),
              "Work Pack reusable promotion requires an explicit approved reuse review");
  }
  // The refusals must come before anything is recorded, so no approval row exists yet.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_records"), "0");

  auto revision = promote_work_pack_reusable(in);
  ASSERT_TRUE(revision) << revision.error().text();
  // rfind with position 0 is a prefix test; the rest of the id is left open.
  EXPECT_EQ(revision->id.rfind("work-pack-revision-", 0), 0u);
  EXPECT_EQ(revision->title, "Reuse reusable");
  EXPECT_EQ(revision->parent_pack_id, "pack.reuse");
  // The input review has no approvalSource, so the promotion itself adds it to what it stores.
  EXPECT_EQ(revision->review_json.at("approvalSource"), "desktop_user_action");
  EXPECT_EQ(revision->pack_json.at("id"), "pack.reuse");
  // Only the native business packs carry a reusable summary of their own.
  EXPECT_FALSE(revision->pack_json.at("metadata").as_object().contains("nativeBusinessReusable"));
  auto twice = promote_work_pack_reusable(in);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->id, revision->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_records"), "1");

  // A manifest that no longer names its deliverable is refused.
  exec("UPDATE work_pack_instance_runs SET artifact_manifest_json = json_set("
       "artifact_manifest_json, '$.deliveryId', 'other') WHERE id = '" + r.run.id + "'");
  // A revision for this run already exists at this point, so the refusal shows that the manifest
  // is checked before an earlier promotion is handed back.
  EXPECT_EQ(error_of(promote_work_pack_reusable(in)),
            "Work Pack reusable promotion source deliveryId is missing or does not match");

  // The revision id is padded with spaces on purpose. The run's input below must hold the trimmed
  // id, otherwise the deliverable's source reference would not match the revision.
  company::WorkPackInstance later =
      assigned(bj::object{{"id", "pack.reuse"}, {"title", "Again"},
                          {"artifactContracts", bj::array{bj::object{{"id", "brief"}}}}},
               bj::object{{"sourceReusableRevisionId", " " + revision->id + " "}});
  auto second = run_work_pack_instance(start(later.id));
  ASSERT_TRUE(second) << second.error().text();
  auto stored = wf::load_workflow_run(second->workflow_run_id);
  EXPECT_EQ((*stored)->detail.run.input.at("sourceReusableRevisionId"), bj::value(revision->id));
  auto delivered = sync(*second, ended(*second, "success", "# Again"));
  ASSERT_TRUE(delivered) << delivered.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliverable_source_refs WHERE source_kind = "
                  "'work_pack_reusable_revision' AND source_id = '" + revision->id + "'"),
            "1");
}

// Children killed at random moments of a sync, or of a scheduled start: the next sync
// completes the whole delivery and one deliverable, the next start meets the run the killed one
// left and finishes it.
TEST_F(WorkPackSyncTest, KilledSyncsAndStartsAreFinishedByTheNextOne) {
  WorkPackRunResult r = started(bj::object{{"id", "pack.kill"}, {"title", "Kill"}});
  // 200,000 bytes of body make a file cut off in the middle of a write easy to tell: the final
  // comparison is against the whole text.
  const std::string text = "# Long\n\n" + std::string(200000, 'x');
  const wf::WorkflowRunDetail d = ended(r, "success", text);
  // An open database connection must not be carried across fork(), so the parent drops its idle
  // ones before creating children.
  storage::close_idle_connections();
  // The fixed seed repeats the same delays on every run, though where a child stands when it is
  // killed still depends on scheduling.
  std::mt19937 random(7);
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child never leaves this loop, so it cannot fall through into the parent's assertions
      // or the fixture's teardown. SIGKILL is its only way out.
      for (;;) (void)sync(r, d);
    }
    // Waits 5 to 44 ms before the kill. The waitpid that follows reaps the child before the next
    // round, so no two children work on the run at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // No kill follows this sync, so it has to complete the delivery from whatever state the last
  // child left.
  auto synced = sync(r, d);
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(synced->run.status, "completed");
  auto project = company::get_active_project(project_);
  const fs::path folder =
      fs::path(*project->workspace_root) / "Deliverables" / "work-pack" / r.run.id;
  EXPECT_EQ(read_text(folder / "brief.md"), text);
  EXPECT_TRUE(json::parse(read_text(folder / "delivery.nuvra.json")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliverables WHERE kind = 'work_pack'"), "1");

  company::WorkPackInstance scheduled = assigned(bj::object{{"id", "pack.kill.start"}});
  // The owner, together with the instance id, determines the run's identity, so each attempt below
  // must pass the same one.
  const std::string owner = scheduled_owner("str-kill");
  ASSERT_FALSE(owner.empty());
  storage::close_idle_connections();
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    // This child makes a single attempt and may finish before the signal. _exit then ends it
    // without running exit handlers or destructors on state copied from the parent, and the later
    // kill only meets a process waiting to be reaped.
    if (pid == 0) {
      (void)run_work_pack_instance(start(scheduled.id), owner);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 20));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  auto resumed = run_work_pack_instance(start(scheduled.id), owner);
  ASSERT_TRUE(resumed) << resumed.error().text();
  // The run id is computed from the instance and the owner, not drawn afresh. Six interrupted
  // starts and this one therefore lead to the same id and leave one row.
  EXPECT_EQ(resumed->run.id, derive_work_pack_run_identity(scheduled.id, owner).first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM work_pack_instance_runs WHERE instance_id = '" +
                  scheduled.id + "'"),
            "1");
  // value_or turns a load error into an empty optional, so a failed read and a missing workflow
  // run both fail the check.
  EXPECT_TRUE(wf::load_workflow_run(resumed->workflow_run_id).value_or(std::nullopt));
}

// One of the two settlement passes of the test below: this program again, on that test's data
// folder.
TEST(WorkPackSettlementRaceChild, Settle) {
  // An ordinary run of the test program also reaches this test, so it skips itself unless it was
  // launched as a child.
  if (!testing::in_test_child()) GTEST_SKIP() << "only run as a child of a test";
  // The child is a fresh process and has none of the layers the parent's fixture installed.
  wiring::install_workflow_engine_layers();
  testing::answer_race([] {
    auto pass = domain::scheduled_tasks::settle_work_pack_runs_locked(
        50, nullptr, work_pack_sync_settlement_services());
    // The answer is settled/failures, so a pass that settles one run without trouble reports
    // "1/0". An error answers with its text, which then fails the parent's comparison.
    return pass ? std::to_string(pass->settled.size()) + "/" + std::to_string(pass->failures.size())
                : pass.error().text();
  });
}

// The desktop's settlement pass and the command line's settle command at the same moment (two
// children, each taking the settlement lock): the finished run is settled once.
TEST_F(WorkPackSyncTest, TwoSettlementPassesAtOnceSettleARunOnce) {
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before the workflow reads it.
  const fs::path csv = data_dir() / "rows.csv";
  { std::ofstream(csv) << "a,b\n1,2\n"; }
  // The node takes its path from the run's input: "$.run.input.sourcePath" resolves to the CSV
  // path passed to the start below.
  bj::object payload{{"id", "wf-rows"},
                     {"name", "Rows"},
                     {"status", "active"},
                     {"nodes", bj::array{bj::object{
                                   {"id", "a"},
                                   {"type", "capability"},
                                   {"name", "A"},
                                   {"capabilityId", "spreadsheet.inspect"},
                                   {"inputMap", bj::object{{"sourcePath", "$.run.input.sourcePath"}}}}}}};
  ASSERT_TRUE(harness_->call("workflow_create", bj::serialize(bj::object{{"payload", payload}})).ok);
  const std::string rows = assignment("wf-rows", "active");
  company::WorkPackInstance instance =
      assigned(bj::object{{"id", "pack.rows"}, {"title", "Rows"}}, {}, "wf-rows", rows);
  auto r = run_work_pack_instance(
      start(instance.id, bj::serialize(bj::object{{"sourcePath", csv.string()}})));
  ASSERT_TRUE(r) << r.error().text();
  const wf::WorkflowEngine* engine = wf::installed_workflow_engine();
  ASSERT_TRUE(engine);
  // The workflow is really executed here, in this process. The children read the database, so a
  // finished copy made by ended() would not be visible to them.
  ASSERT_TRUE(wf::run_workflow_worker_tick_inline(*engine, r->workflow_run_id));
  auto stored = wf::load_workflow_run(r->workflow_run_id);
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->detail.run.status, "success");

  storage::close_idle_connections();
  const std::string log = (temp_path() / "race.log").string();
  std::vector<std::string> answers =
      testing::race_in_children(2, "WorkPackSettlementRaceChild.Settle", log);
  // Either child may win the lock, so the answers are sorted first. The winner says "1/0" and the
  // other "0/0": the later pass finds nothing left to settle and does not treat that as a failure.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"0/0", "1/0"}))
      << testing::read_file_if_present(log).value_or("");
  auto run = company::get_work_pack_run(r->run.id);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status, "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliverables WHERE kind = 'work_pack'"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM inbox_tasks WHERE source_message_id = 'result:" +
                  r->workflow_run_id + "'"),
            "1");
}

TEST(WorkPackDelivery, UnsafeNamesAndTypesAreRefusedBeforeAnythingIsWritten) {
  // The test only names this path and does not create it, so its absence at the end shows that the
  // refusals came before any folder was made.
  const fs::path root = fs::temp_directory_path() / "nuvra-delivery-test";
  company::WorkPackInstanceRun run;
  run.id = "run_1";
  run.workflow_run_id = "wfr";
  bj::value manifest = bj::object{{"artifacts", bj::array{}}};
  // The underscore is what is refused, as "run-1" gets further below. Run ids are thus held to a
  // narrower rule than is_safe_name, which accepts "run-1.2_a". The manifest is empty, so the run
  // id is checked even when there is nothing to deliver.
  EXPECT_EQ(error_text(write_work_pack_project_delivery(root.string(), run, manifest)),
            "Work Pack run ID is not a safe directory name");
  run.id = "run-1";
  auto artifact = [](std::string contract, std::string path) {
    return bj::value(bj::object{{"artifactContractId", contract},
                                {"absolutePath", path},
                                {"nodeId", "n"},
                                {"provenance", bj::object{{"source", "workflow_output"}}}});
  };
  // The extension match is case-sensitive, so "x.MD" is refused, and a file called ".md" has no
  // extension at all for std::filesystem. The last case has a good name and type and stops only
  // when the artifact folder of its run and node cannot be resolved.
  struct Case {
    bj::value artifact;
    std::string error;
  } cases[] = {
      {artifact("../x", "/a/x.md"), "Work Pack artifact contract ID is not a safe file name"},
      {artifact("x", "/a/x.MD"), "Work Pack contract artifact has an unsupported file type"},
      {artifact("x", "/a/.md"), "Work Pack contract artifact has an unsupported file type"},
      {artifact("x", "/etc/hostname.md"), "解析 canonical artifact 目录失败"},
  };
  for (const Case& c : cases) {
    bj::value m = bj::object{{"artifacts", bj::array{c.artifact}}};
    const std::string error = error_text(write_work_pack_project_delivery(root.string(), run, m));
    // Only the start of the message is compared, which leaves room for further detail after it.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  EXPECT_FALSE(fs::exists(root));
  // Without contract artifacts there is nothing to deliver and no folder.
  bj::value plain = bj::object{{"artifacts", bj::array{bj::object{{"artifactId", "a"}}}}};
  auto none = write_work_pack_project_delivery(root.string(), run, plain);
  ASSERT_TRUE(none);
  // An empty optional inside a success, so callers can tell "nothing to deliver" from a failed
  // delivery.
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(WorkPackRunTest, AnotherNodesFileIsOutsideTheCanonicalRoot) {
  auto mine = wf::write_workflow_node_workspace_file("wfr-1", "a", "x.md", "mine");
  auto theirs = wf::write_workflow_node_workspace_file("wfr-1", "b", "y.md", "theirs");
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(wf::read_canonical_workflow_artifact("wfr-1", "a", *mine).value_or(""), "mine");
  // The path starts inside node a's workspace, climbs two levels to the run's folder and comes
  // down into node b's. The file exists, so the refusal is about where the path ends and not about
  // a missing file.
  const std::string through = (fs::path(*mine).parent_path() / ".." / ".." / "b" / "workspace" /
                               "y.md").string();
  EXPECT_EQ(wf::read_canonical_workflow_artifact("wfr-1", "a", through).error(),
            "artifact path is outside the canonical Workflow run/node root");
  // The workspace folder itself is refused with the same message: an artifact has to be a file
  // below it.
  EXPECT_EQ(wf::read_canonical_workflow_artifact("wfr-1", "a",
                                                 fs::path(*mine).parent_path().string())
                .error(),
            "artifact path is outside the canonical Workflow run/node root");
}

// The words are translated in a chain. The workflow status becomes a run status, and the instance,
// review and Inbox words are all taken from that run status. "canceled" becomes "cancelled" for
// the run and "canceled" again for the Inbox, and an empty status counts as running.
TEST(WorkPackSettlementWords, StatusesTranslate) {
  struct Case {
    std::string workflow;
    std::string run;
    std::string instance;
    std::string review;
    std::string inbox;
  } cases[] = {
      {" Completed ", "completed", "completed", "approved", "done"},
      {"partial_success", "failed", "failed", "failed", "failed"},
      {"paused", "waiting_approval", "waiting_approval", "pending", "waiting_approval"},
      {"pending", "queued", "running", "queued", "in_progress"},
      {"canceled", "cancelled", "failed", "cancelled", "canceled"},
      {"reconcile_required", "reconcile_required", "blocked", "reconcile_required", "blocked"},
      {"", "running", "running", "running", "in_progress"},
  };
  for (const Case& c : cases) {
    const std::string run = map_workflow_status_to_run_status(c.workflow);
    EXPECT_EQ(run, c.run) << c.workflow;
    EXPECT_EQ(map_run_status_to_instance_status(run), c.instance) << c.workflow;
    // The existing note must survive: the review gains a status and is not replaced.
    EXPECT_EQ(build_run_review(bj::value(bj::object{{"note", 1}}), run),
              (bj::object{{"note", 1}, {"status", c.review}}))
        << c.workflow;
    EXPECT_EQ(map_run_status_to_inbox_status(run), c.inbox) << c.workflow;
  }
  // Only the first step of the chain trims and ignores case. A run status must already be exact,
  // and an unknown one such as "Completed" falls back to "running".
  EXPECT_EQ(map_run_status_to_instance_status("Completed"), "running");
  // A status already in the review wins over the one derived from the run, so a rejection is not
  // overwritten when the run completes.
  EXPECT_EQ(build_run_review(bj::value(bj::object{{"status", "rejected"}}), "completed"),
            (bj::object{{"status", "rejected"}}));
  EXPECT_EQ(inbox_failure_detail("failed", std::string("   ")), std::nullopt);
  EXPECT_EQ(inbox_failure_detail("failed", std::string(" why ")), "why");
  // Error text is passed on only for a failed run; a running one gives no detail even when text is
  // present.
  EXPECT_EQ(inbox_failure_detail("running", std::string("why")), std::nullopt);
}

// Three dots are an ordinary name, while ".." would climb a folder. Separators, spaces, non-ASCII
// letters and the empty name are refused.
TEST(WorkPackCommandHelpers, NamesAndTexts) {
  for (auto [name, safe] : {std::pair{"run-1.2_a", true}, std::pair{"...", true},
                            std::pair{"..", false}, std::pair{"a/b", false},
                            std::pair{"a b", false}, std::pair{"报告", false},
                            std::pair{"", false}}) {
    EXPECT_EQ(is_safe_name(name), safe) << name;
  }
  const bj::value v = bj::object{{"a", "   "}, {"b", "  x "}, {"n", 3}};
  // Key "a" holds only spaces and is passed over, so "b" answers with its trimmed text. In the
  // next check a number and a missing key both count as no text.
  EXPECT_EQ(first_non_blank_text(v, {"a", "b"}), "x");
  EXPECT_EQ(first_non_blank_text(v, {"n", "missing"}), std::nullopt);
}

// The settlement sweep's question for one stored run: does its child work still need a look?
TEST_F(WorkPackSyncTest, OnlyAFullyAccountedCompletedRunNeedsNoReconciliation) {
  WorkPackRunResult r = started(bj::object{{"id", "pack.reconcile"}, {"title", "Reconcile"}});
  auto synced = sync(r, ended(r, "success", "# Brief\n\nbody"));
  ASSERT_TRUE(synced) << synced.error().text();
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto stored = company::get_work_pack_run(r.run.id);
  ASSERT_TRUE(stored && *stored);
  // The variants below are changed copies of this run, so each differs from the settled one in the
  // fields it sets and the stored row stays as it was.
  const company::WorkPackInstanceRun run = **stored;
  // An error is returned as its own text, so it cannot pass for either answer.
  auto answer = [&](const company::WorkPackInstanceRun& x) {
    auto a = inspect_work_pack_child_reconciliation(*db, x);
    return a ? (*a ? "true" : "false") : a.error().text();
  };
  EXPECT_EQ(answer(run), "false");

  // The status is matched exactly. The listed active statuses still need a look, and "Completed"
  // with a capital is not treated as the completed status.
  const struct {
    const char* status;
    const char* answer;
  } by_status[] = {{"queued", "true"},    {"running", "true"},      {"blocked", "true"},
                   {"waiting_approval", "true"}, {"claimed", "false"}, {"waiting_retry", "false"},
                   {"paused", "false"},   {"failed", "false"},      {"Completed", "false"}};
  for (const auto& c : by_status) {
    company::WorkPackInstanceRun x = run;
    x.status = c.status;
    EXPECT_EQ(answer(x), c.answer) << c.status;
  }
  // A reconcile-required run has something to recover only from a cancelled workflow run.
  company::WorkPackInstanceRun recovering = run;
  recovering.status = "reconcile_required";
  EXPECT_EQ(answer(recovering), "false");
  // A workflow run that cannot be found answers "false" and not an error.
  recovering.workflow_run_id = "no-such-workflow-run";
  EXPECT_EQ(answer(recovering), "false");
  company::WorkPackInstanceRun pending = run;
  pending.review_json = bj::object{{"status", "pending"}};
  EXPECT_EQ(answer(pending), "true");
  company::WorkPackInstanceRun no_delivery = run;
  // An id of only spaces counts as no deliverable.
  no_delivery.deliverable_id = "  ";
  EXPECT_EQ(answer(no_delivery), "true");
  company::WorkPackInstanceRun other_delivery = run;
  other_delivery.deliverable_id = "work-pack-deliverable:other";
  EXPECT_EQ(answer(other_delivery), "true");  // no receipt for it

  // The deliverable must be completed and its file a regular file of some bytes.
  const std::string id = *run.deliverable_id;
  // From here the database changes and `run` does not, which shows that the check reads the
  // deliverable's row and does not rely on the run alone. Restoring the status brings "false"
  // back, so the status was the only cause.
  exec("UPDATE deliverables SET status = 'approved' WHERE id = '" + id + "'");
  EXPECT_EQ(answer(run), "true");
  exec("UPDATE deliverables SET status = 'completed' WHERE id = '" + id + "'");
  EXPECT_EQ(answer(run), "false");
  const std::string source = count("SELECT source_path FROM deliverables WHERE id = '" + id + "'");
  // Opening with trunc empties the file but leaves it in place, so the row is still completed and
  // the path still exists, and only the size gives the loss away.
  std::ofstream(source, std::ios::trunc).close();
  EXPECT_EQ(answer(run), "true");
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
