// The run commands with an engine wired: a start drives the run until it stops at an approval
// and answers; an approval drives it on into an agent step that the page (played here) works
// off; a rejection and a cancel end runs; the list shows them.
#include "commands/workflow/workflow_run_commands.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/workflow/agent_step_commands.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "domain/workflow/agent_steps.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "testing/commands/command_cases.h"
#include "testing/polling.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace wf = domain::workflow;

// Tests drive the workflow run commands through the command table against a real store, with an
// installed engine built on fake services. The fixture stores one flow, review then write then
// publish, where review needs an approval and write is an agent step. The tests start or enqueue
// runs, then play the page by claiming and finishing queued steps. Worker ticks under a shifted
// clock carry waiting runs on, and results are checked by loading the run afresh from the store.
// Each test relies on SetUp having installed the engine before its first command.
wf::WorkflowNode run_command_node(std::string id, std::string type) {
  wf::WorkflowNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.name = n.id;
  n.config = wf::default_workflow_node_config();
  n.policy = wf::default_workflow_node_policy();
  return n;
}

// An active definition at version 1, without nodes yet.
wf::WorkflowDefinition active_definition(std::string id, std::string name) {
  // The nodes are left to the caller, which must fill them and the edges before inserting the
  // definition.
  wf::WorkflowDefinition d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.version = 1;
  d.status = "active";
  d.created_at = d.updated_at = now_rfc3339();
  return d;
}

// Fixture that owns the fakes and the engine, and offers the steps the tests share: start a run,
// claim a step, tick later, load a run and read its workspace binding.
class WorkflowRunCommands : public testing::CommandTest {
 protected:
  // The base set-up runs first, then the migrations, because inserting the definition at the end
  // needs the tables. The step store and the waiter are handed to the fake services before the
  // engine is installed, so no command can meet an engine without them.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    capabilities_.agent_step_store = &agent_steps_;
    capabilities_.waiter = &waiter_;
    wf::install_workflow_engine(&engine_);
    wf::WorkflowDefinition d = active_definition("wf_review", "Review flow");
    wf::WorkflowNode review = run_command_node("review", "design");
    // This flag on the first node is what makes a fresh run of wf_review stop at once with status
    // waiting_approval.
    review.policy.requires_approval = true;
    wf::WorkflowNode write = run_command_node("write", "capability");
    // With this capability id the node is queued as an agent step for the page to claim. The
    // instruction in its metadata later turns up in the text of the claimed request.
    write.capability_id = "agent.task.run";
    write.metadata = boost::json::object{{"instruction", "Write the summary"}};
    d.nodes = {review, write, run_command_node("publish", "design")};
    // The edges form a single chain, so publish cannot run before write has finished and write
    // cannot run before review is approved.
    d.edges = {{"e1", "review", "write", {}, {}}, {"e2", "write", "publish", {}, {}}};
    ASSERT_TRUE(wf::insert_workflow_definition(d));
  }
  // The installed engine is a plain pointer to a fixture member, so it is cleared before that
  // member is destroyed.
  void TearDown() override { wf::install_workflow_engine(nullptr); }

  // Starts wf_review and returns the run id. The checks are EXPECT because gtest's ASSERT macros
  // only work in functions that return void.
  std::string start() {
    auto started = call("workflow_run_start", R"({"workflowId":"wf_review","input":{}})");
    EXPECT_TRUE(started.ok) << started.json;
    auto v = json::parse(started.json);
    EXPECT_EQ(v->at("schemaVersion"), 1);
    return std::string(v->at("runId").as_string());
  }
  // The page polls until the engine has queued a step, and claims it.
  std::optional<wf::WorkflowAgentStep> claim_next() {
    // Stays empty when no step turns up before the polling gives up, so callers assert on it
    // before use. The step is claimed as "page", the same name the tests pass when they bind or
    // finish it.
    std::optional<wf::WorkflowAgentStep> claimed;
    EXPECT_TRUE(testing::eventually([&] {
      auto c = workflow_agent_step_claim("page");
      if (c && *c) claimed = **c;
      return claimed.has_value();
    }));
    return claimed;
  }
  // A worker tick once the waiting run is eligible again (the clock moved on by `ahead`).
  void tick_later(std::chrono::seconds ahead) {
    // The clock is declared before the scope that installs it. Destruction runs in reverse, so the
    // override ends while the clock it refers to still exists.
    const OffsetClock later(ahead);
    const ScopedClockForTesting use(later);
    auto ticked = call("workflow_run_worker_tick", R"({"limit":5})");
    EXPECT_TRUE(ticked.ok) << ticked.json;
  }
  // Loads the run anew and returns a copy. A detail kept in a variable does not follow later
  // commands, so tests call this again after each change.
  wf::WorkflowRunDetail run(const std::string& id) {
    auto stored = wf::load_workflow_run(id);
    EXPECT_TRUE(stored && *stored);
    return (*stored)->detail;
  }

  // The source command that created the run's workspace binding, or none when it has none.
  std::optional<std::string> bound_by(const std::string& id) {
    // Besides returning the creator, this checks that the bound path is the default one for the
    // run's project and id. It dereferences the project id, so a bound run must have one.
    auto bound = domain::execution_ledger::load_run_workspace_binding(id);
    EXPECT_TRUE(bound.has_value()) << bound.error().text();
    if (!bound || !*bound) return std::nullopt;
    EXPECT_EQ(
        (*bound)->path,
        domain::execution_ledger::default_run_workspace_path(*run(id).run.project_id, id).string());
    return (*bound)->created_by;
  }

  // Members are built in declaration order: the step store takes the two fakes above it, and the
  // engine takes the services and capabilities. Keep the engine last, so that it is also destroyed
  // first.
  wf::testing::FakeValidationServices services_;
  wf::testing::FakeSkillServices skills_;
  wf::WorkflowAgentStepStore agent_steps_{services_, skills_};
  // Polling every 5 ms keeps the waits inside the engine short.
  wf::testing::ShortPollWaiter waiter_{std::chrono::milliseconds(5)};
  wf::testing::FakeRuntimeServices capabilities_;
  wf::WorkflowEngine engine_{services_, capabilities_};
};

// Follows one run through its whole life: start, approval, agent step, completion, then commands
// that come too late.
TEST_F(WorkflowRunCommands, StartStopsAtTheApprovalThenTheAgentStepCompletesTheRun) {
  const std::string id = start();
  EXPECT_TRUE(id.starts_with("run_"));
  EXPECT_EQ(run(id).run.status, "waiting_approval");
  auto waiting = call("workflow_run_list", R"({"status":"waiting_approval"})");
  ASSERT_TRUE(waiting.ok) << waiting.json;
  auto list = json::parse(waiting.json);
  ASSERT_EQ(list->as_array().size(), 1u);
  // The list shows a run waiting for approval under the public status "paused", while the stored
  // status stays waiting_approval.
  EXPECT_EQ(list->at(0).at("publicStatus"), "paused");

  // The approval drives the run into the agent step and answers once the step is queued: it
  // never waits for the page. A later tick carries the run on.
  auto answered =
      call("workflow_approval_submit",
           fmt::format(R"({{"runId":"{}","nodeId":"review","decision":" Approve "}})", id));
  // The decision was sent as " Approve " with spaces and a capital. It is accepted, and the stored
  // approval checked further down reads "approve".
  EXPECT_TRUE(answered.ok) << answered.json;
  EXPECT_EQ(answered.json, "true");
  // With its agent step queued and unfinished, the run is parked as waiting_retry, which is why a
  // later tick is needed to pick it up.
  EXPECT_EQ(run(id).run.status, "waiting_retry");
  std::optional<wf::WorkflowAgentStep> claimed = claim_next();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->session_id, "workflow-run:" + id);
  EXPECT_NE(claimed->request_text.find("Write the summary"), std::string::npos);
  // The chat run bound here comes back as chatRunId in the output of the write node.
  ASSERT_TRUE(workflow_agent_step_bind_run(claimed->id, "page", "chat-1"));
  auto done = workflow_agent_step_finish(harness().app(), claimed->id, "page", "completed",
                                         "The summary", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(done) << done.error().text();
  // Finishing the step does not by itself complete the run here. The tick five seconds ahead finds
  // the run eligible again, reads the step's result and goes on to publish.
  tick_later(std::chrono::seconds(5));

  wf::WorkflowRunDetail detail = run(id);
  EXPECT_EQ(detail.run.status, "success");
  // Node runs are in the order of the definition's nodes, so index 1 is write.
  EXPECT_EQ(detail.node_runs[1].output.at("text"), "The summary");
  EXPECT_EQ(detail.node_runs[1].output.at("chatRunId"), "chat-1");
  EXPECT_EQ(detail.approvals.back().decision, "approve");
  EXPECT_EQ(capabilities_.calls_of_node("publish"), 1);
  EXPECT_EQ(capabilities_.calls_of_node("write"), 0);  // the page did it, not the executor

  // A finished run: a second decision and a cancel change nothing.
  auto again = call("workflow_approval_submit",
                    fmt::format(R"({{"runId":"{}","nodeId":"review","decision":"reject"}})", id));
  // The refusal quotes the node's present status, which is success because the approved review
  // node has completed.
  EXPECT_EQ(again.error(), "approval already decided: node review is success");
  EXPECT_EQ(call("workflow_run_cancel", fmt::format(R"({{"runId":"{}"}})", id)).json, "false");
}

// The guarded smoke variant only queues. The run moves on a worker tick, and even then no further
// than the first approval.
TEST_F(WorkflowRunCommands, GuardedSmokeIsQueuedWithItsGuardKeysAndStopsAtTheApproval) {
  auto queued =
      call("workflow_run_enqueue_guarded_smoke", R"({"workflowId":"wf_review","input":{}})");
  ASSERT_TRUE(queued.ok) << queued.json;
  const std::string id(json::parse(queued.json)->at("runId").as_string());
  EXPECT_TRUE(id.starts_with("run_")) << id;
  wf::WorkflowRunDetail queued_run = run(id);
  EXPECT_EQ(queued_run.run.status, "queued");  // no inline tick
  const auto& context = queued_run.run.context;
  // The guard keys are stored in the run's context, so they can be read back after the command has
  // answered.
  EXPECT_EQ(context.at("guardedSmoke"), true);
  EXPECT_EQ(context.at("guardedMode"), "stop_at_approval");
  EXPECT_EQ(context.at("guardedBoundary"),
            "enqueue only; worker may advance to the first approval gate but must not pass it "
            "without approval");
  // The context names the plain enqueue command here, although the workspace binding of such a run
  // names the guarded smoke command.
  EXPECT_EQ(context.at("queuedBy"), "workflow_run_enqueue");

  auto ticked = call("workflow_run_worker_tick", R"({"limit":5})");
  ASSERT_TRUE(ticked.ok) << ticked.json;
  // A single tick takes the run from queued to the approval gate.
  EXPECT_EQ(run(id).run.status, "waiting_approval");
  auto none = workflow_agent_step_claim("page");  // the agent step after it was not reached
  ASSERT_TRUE(none) << none.error().text();
  // The claim itself succeeds but holds no step, which shows that write was never queued.
  EXPECT_FALSE(*none);
}

// Covers the two ways a waiting run ends without finishing, and then how the list pages over both
// runs.
TEST_F(WorkflowRunCommands, RejectFailsTheRunAndCancelEndsAWaitingOne) {
  const std::string rejected = start();
  auto r = call("workflow_approval_submit",
                fmt::format(R"({{"runId":"{}","nodeId":"review","decision":"REJECT"}})", rejected));
  // The decision is matched without regard to case, so "REJECT" works. The answer true means that
  // the decision was applied, not that the run was approved.
  EXPECT_EQ(r.json, "true");
  wf::WorkflowRunDetail d = run(rejected);
  EXPECT_EQ(d.run.status, "failed");
  // The run and the node carry different texts: the run's error names the node that was rejected,
  // while the node's own error only says that the approval was.
  EXPECT_EQ(d.run.error, "node review rejected by approval");
  EXPECT_EQ(d.node_runs[0].error, "approval rejected");

  const std::string waiting = start();
  EXPECT_EQ(call("workflow_run_cancel", fmt::format(R"({{"runId":"{}"}})", waiting)).json, "true");
  d = run(waiting);
  EXPECT_EQ(d.run.status, "canceled");
  // Cancel closes every node run, including write and publish, which had not begun.
  for (const auto& n : d.node_runs) EXPECT_EQ(n.status, "canceled") << n.node_id;
  // The second cancel finds the run already ended and answers false rather than an error.
  EXPECT_EQ(call("workflow_run_cancel", fmt::format(R"({{"runId":"{}"}})", waiting)).json, "false");

  auto all = json::parse(call("workflow_run_list", "{}").json);
  ASSERT_EQ(all->as_array().size(), 2u);
  // A page size of 0 counts as 1. Two runs exist, so page 2 holds exactly one of them, whereas a
  // larger size would leave page 2 empty.
  auto page = json::parse(call("workflow_run_list", R"({"pageSize":0,"page":2})").json);
  ASSERT_EQ(page->as_array().size(), 1u);
  // With one run to a page, page 3 starts after both runs. A page past the end is an empty list,
  // not an error.
  auto none = json::parse(call("workflow_run_list", R"({"pageSize":1,"page":3})").json);
  EXPECT_TRUE(none->as_array().empty());
}

// The step is reported as failed without having delivered a file, so its node may be retried. The
// retry is a new run with a step of its own.
TEST_F(WorkflowRunCommands, RetryOfAFailedAgentStepThatOnlyReadRunsAgain) {
  const std::string id = start();
  auto approved =
      call("workflow_approval_submit",
           fmt::format(R"({{"runId":"{}","nodeId":"review","decision":"approve"}})", id));
  EXPECT_TRUE(approved.ok) << approved.json;
  std::optional<wf::WorkflowAgentStep> claimed = claim_next();
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(workflow_agent_step_finish(harness().app(), claimed->id, "page", "failed",
                                         std::nullopt, std::nullopt, std::string("input-missing"),
                                         std::nullopt));
  // The failure reaches the run only on this tick, when the engine reads the finished step.
  tick_later(std::chrono::seconds(5));
  EXPECT_EQ(run(id).run.status, "failed");
  EXPECT_EQ(run(id).node_runs[1].error, "agent_step_failed");  // the hyphenated code was dropped

  auto refused =
      call("workflow_run_retry_node", fmt::format(R"({{"runId":"{}","nodeId":"publish"}})", id));
  // The run failed at write, so publish never began and is still pending. Only a failed node can
  // be retried.
  EXPECT_EQ(refused.error(), "仅支持重试 failed 节点，当前状态: pending");
  auto answer =
      call("workflow_run_retry_node", fmt::format(R"({{"runId":"{}","nodeId":"write"}})", id));
  ASSERT_TRUE(answer.ok) << answer.json;
  std::optional<wf::WorkflowAgentStep> second = claim_next();
  ASSERT_TRUE(second);
  // The second claim belongs to another run, which shows that the retry queued a fresh step
  // instead of reopening the old one.
  EXPECT_NE(second->workflow_run_id, id);
  // The answer is the new run's id.
  EXPECT_EQ(answer.json, fmt::format("\"{}\"", second->workflow_run_id));
  ASSERT_TRUE(workflow_agent_step_finish(harness().app(), second->id, "page", "completed", "ok",
                                         std::nullopt, std::nullopt, std::nullopt));
  tick_later(std::chrono::seconds(10));
  wf::WorkflowRunDetail retry = run(second->workflow_run_id);
  EXPECT_EQ(retry.run.status, "success");
  // The new run points back to its source through its context, and the same context names the
  // retry command as its origin.
  EXPECT_EQ(retry.run.context.at("retryOfRunId").as_string(), id);
  EXPECT_EQ(retry.run.context.at("queuedBy"), "workflow_run_retry_node");
  EXPECT_EQ(run(id).run.status, "failed");  // the source run is never changed
  // Each run has its own workspace binding, so the retry's binding names the retry command while
  // the source run keeps the one from its start.
  EXPECT_EQ(bound_by(second->workflow_run_id), "workflow_run_retry_node");
  EXPECT_EQ(bound_by(id), "workflow_run_start");
}

// A failed media node is retried only on its job's receipt, and never when that would repeat
// a step after it that had completed.
TEST_F(WorkflowRunCommands, AMediaNodeIsRetriedOnItsJobReceiptAlone) {
  // A second flow is used because the media node must come first and have a step after it.
  wf::WorkflowDefinition d = active_definition("wf_media", "Media");
  wf::WorkflowNode gen = run_command_node("gen", "capability");
  gen.capability_id = "image.generate";
  d.nodes = {gen, run_command_node("after", "design")};
  d.edges = {{"e1", "gen", "after", {}, {}}};
  ASSERT_TRUE(wf::insert_workflow_definition(d));
  // Every attempt at gen fails, so each start below yields a failed run whose "after" step has not
  // run.
  capabilities_.behaviour["gen"] = [](const wf::NodeAttempt&) {
    return wf::NodeOutcome{std::nullopt, wf::NodeFailure{"media_generation_failed", "down"}};
  };
  // One retry attempt: which facts hold for the failed run, and which refusal, if one is expected.
  struct Case {
    std::string name;
    bool receipt;
    bool after_completed;  // the step after the media node had completed in the failed run
    std::string refusal;   // empty: the retry is accepted
  };
  // The general refusal for nodes that are not among the recoverable kinds. It is compared in
  // full, so a change of wording in the command must be made here too.
  const std::string not_safe =
      "仅显式声明 retry-safe read、具有原媒体任务回执、末端项目交付、请求未发出的连接调用，或只"
      "读取且未交付文件的助理步骤支持恢复";
  const Case cases[] = {
      {"no receipt", false, false, not_safe},
      {"a receipt", true, false, ""},
      {"a receipt, a completed step after it", true, true,
       "媒体恢复会重复已完成的下游步骤，请先核对原运行"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = call("workflow_run_start", R"({"workflowId":"wf_media","input":{}})");
    ASSERT_TRUE(started.ok) << started.json;
    const std::string id(json::parse(started.json)->at("runId").as_string());
    ASSERT_EQ(run(id).run.status, "failed");
    // The fake services are shared by all cases, so receipts from an earlier case are removed
    // first.
    services_.media_receipts.clear();
    // A receipt is keyed by run id and node id, as in "run_x/gen", so it only counts for the run
    // just started.
    if (c.receipt) services_.media_receipts.push_back(id + "/gen");
    // The step after gen cannot complete by itself once gen has failed, so its row is set to
    // success directly in the database. The update is limited to this case's run.
    if (c.after_completed) {
      auto db = storage::open_app_database();
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("UPDATE execution_steps SET status = 'success' WHERE run_id = '" + id +
                           "' AND step_key = 'after'"));
    }
    auto retried =
        call("workflow_run_retry_node", fmt::format(R"({{"runId":"{}","nodeId":"gen"}})", id));
    if (c.refusal.empty()) {
      ASSERT_TRUE(retried.ok) << retried.json;
      // The answer is the new run's id as a JSON string. Loading that run shows that the retried
      // node is recorded in its context.
      EXPECT_EQ(
          run(std::string(json::parse(retried.json)->as_string())).run.context.at("retryNodeId"),
          "gen");
    } else {
      EXPECT_EQ(retried.error(), c.refusal);
    }
  }
}

// Checks each command that makes a new run from a workflow id. The expected source is a separate
// column because it is not always the command's own name: the scoped enqueue records the plain
// enqueue.
TEST_F(WorkflowRunCommands, EveryNewRunIsBoundToItsWorkspaceByTheCommandThatMadeIt) {
  // The scoped case needs the id of an existing project, so it is taken from the default scope.
  auto scope = wf::default_workflow_run_scope();
  ASSERT_TRUE(scope) << scope.error().text();
  struct Case {
    std::string command;
    std::string args;
    std::string source;
  };
  const Case cases[] = {
      {"workflow_run_start", R"({"workflowId":"wf_review","input":{}})", "workflow_run_start"},
      {"workflow_run_enqueue", R"({"workflowId":"wf_review","input":{}})", "workflow_run_enqueue"},
      {"workflow_run_enqueue_scoped",
       fmt::format(R"({{"workflowId":"wf_review","input":{{}},"scope":{{"projectId":"{}"}}}})",
                   scope->project_id.value_or("")),
       "workflow_run_enqueue"},
      {"workflow_run_enqueue_guarded_smoke", R"({"workflowId":"wf_review","input":{}})",
       "workflow_run_enqueue_guarded_smoke"},
  };
  for (const auto& c : cases) {
    auto made = call(c.command, c.args);
    ASSERT_TRUE(made.ok) << c.command << ": " << made.json;
    const std::string id(json::parse(made.json)->at("runId").as_string());
    EXPECT_EQ(bound_by(id), c.source) << c.command;
  }
}

// The workspace binding is best effort: when it fails, the run still starts and reaches its
// approval, and the failure is only written to the audit log.
TEST_F(WorkflowRunCommands, AFailedWorkspaceBindingIsAuditedAndTheStartGoesOn) {
  // A plain file where the run worktrees' folder belongs: the workspace cannot be made.
  const auto blocker = storage_plane::data_dir() / "worktrees";
  // The parent folder must exist, or the stream below could not create the file that stands in the
  // way.
  std::filesystem::create_directories(blocker.parent_path());
  { std::ofstream(blocker) << "not a folder"; }
  const std::string id = start();
  EXPECT_EQ(run(id).run.status, "waiting_approval");
  // The expected text stops after the fixed prefix, since the rest is the system's own error
  // message and differs between platforms.
  const std::string expected = fmt::format(
      "[run_workspace.binding.error] run_id={}, error=创建 run workspace manifest 目录失败: ", id);
  bool audited = false;
  // The start may write other audit lines as well, so the last 20 are searched instead of only the
  // newest.
  for (const auto& line : storage::read_recent_manager_audit_lines(20)) {
    audited = audited || line.find(expected) != std::string::npos;
  }
  EXPECT_TRUE(audited) << expected;
}

}  // namespace
}  // namespace nuvra::commands::workflow
