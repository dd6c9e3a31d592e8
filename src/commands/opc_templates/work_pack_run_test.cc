// Starting a Work Pack instance: the workflow run it queues, its run, execution and Inbox task,
// the refusals before anything is written, the compensation of a failed enqueue and the
// repeatable scheduled start.
#include "commands/opc_templates/work_pack_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_assignment.h"
#include "commands/opc_templates/work_pack_inbox_handoff.h"
#include "commands/opc_templates/work_pack_instances.h"
#include "commands/opc_templates/work_pack_run_test_fixture.h"
#include "domain/company/execution_policies.h"
#include "domain/company/work_pack_execution.h"
#include "domain/execution_ledger/domain_projection.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/inbox/inbox_store.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/commands/command_harness.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "wiring/workflow_engine.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;
namespace el = domain::execution_ledger;

// Follows one start through the places it writes: the answer, the instance's review, the Inbox
// task, both execution records, the stored workflow input and the workspace binding. The start is
// left queued so that the last check can run into it.
TEST_F(WorkPackRunTest, AStartQueuesOneWorkflowRunTrackedByItsRunTaskAndExecution) {
  company::WorkPackInstance instance = assigned(bj::object{{"id", "pack.run"}, {"title", "Weekly"},
                                                           {"importReport", bj::object{}}});
  auto in = start(instance.id, R"( {"previousBrief":"b","source":"page"} )");
  // A title of blanks counts as no title: the task below is named "Run Weekly", from the
  // definition's own title.
  in.title = "   ";
  auto started = run_work_pack_instance(in);
  ASSERT_TRUE(started) << started.error().text();
  const WorkPackRunResult& r = *started;
  EXPECT_EQ(r.run.id.rfind("work-pack-run-", 0), 0u);
  EXPECT_EQ(r.workflow_run_id.rfind("run_", 0), 0u);
  EXPECT_EQ(r.run.workflow_run_id, r.workflow_run_id);
  EXPECT_EQ(r.run.status, "queued");
  EXPECT_EQ(r.instance.status, "running");
  ASSERT_TRUE(r.inbox_task_id);
  // Compares the whole JSON object, so an extra member in the review fails the test just as a
  // missing one does.
  EXPECT_EQ(r.instance.review_json,
            (bj::value(bj::object{{"status", "queued"}, {"workflowRunId", r.workflow_run_id},
                                  {"inboxTaskId", *r.inbox_task_id}})));

  auto task = domain::inbox::get_inbox_task(*r.inbox_task_id);
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->title, "Run Weekly");
  EXPECT_EQ(task->priority, "medium");
  EXPECT_EQ(task->status, "in_progress");
  EXPECT_EQ(task->workflow_run_id, r.workflow_run_id);
  // The task is tied to the Work Pack run by this id, not to the workflow run, which has its own
  // field above.
  EXPECT_EQ(task->source_message_id, "tracking:" + r.run.id);

  // The workflow run is the child of the run's execution, and its input carries the intake.
  auto c = storage::open_app_database();
  auto run_execution = el::load_execution_run(*c, *r.run.execution_run_id);
  auto flow_execution = el::load_execution_run(*c, r.workflow_run_id);
  // Each load gives a result around an optional, so both layers are tested before use: the query
  // worked, and the row exists.
  ASSERT_TRUE(run_execution && *run_execution && flow_execution && *flow_execution);
  EXPECT_EQ((*flow_execution)->parent_run_id, (*run_execution)->id);
  // Equal roots show that the workflow run joined the execution tree of the Work Pack run instead
  // of starting a tree of its own.
  EXPECT_EQ((*flow_execution)->root_run_id, (*run_execution)->root_run_id);
  auto stored = domain::workflow::load_workflow_run(r.workflow_run_id);
  ASSERT_TRUE(stored && *stored);
  const bj::object& input = (*stored)->detail.run.input.as_object();
  EXPECT_EQ(input.at("source"), "page");  // a body member replaces the fixed one
  EXPECT_EQ(input.at("previousBrief"), "b");
  // The brief from the body is expected in the runtime snapshot too, not just at the top level.
  EXPECT_EQ(input.at("runtimeSnapshot").at("previousBrief"), "b");
  // The definition above has an importReport member, which must not reach the workflow with the
  // snapshot.
  EXPECT_FALSE(input.at("workPackSnapshot").as_object().contains("importReport"));
  EXPECT_EQ(input.at("workPackInstanceId"), bj::value(instance.id));
  // The binding is looked up by the Work Pack run's id; the workflow run's id would be the wrong
  // key here.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM run_workspace_bindings WHERE run_id = '{}'",
                              r.run.id)),
            "1");

  // A second start meets the queued run.
  EXPECT_EQ(error_of(run_work_pack_instance(start(instance.id))),
            "Work Pack already has an active run (" + r.workflow_run_id +
                "); finish or cancel it before starting another.");
}

// Sets up four instances that each fail a different check of the start, then counts the runs once
// after all of them. The readiness refusal is the one that still leaves traces, on the instance
// and in the Inbox, so it is examined separately.
TEST_F(WorkPackRunTest, RefusalsWriteNoRun) {
  company::WorkPackInstance unassigned;
  {
    OpcWorkPackInstanceCreateCommandInput in;
    in.work_pack = bj::object{{"id", "pack.bare"}};
    unassigned = *create_work_pack_instance_command(in);
  }
  const std::string paused = assignment("wf-run", "paused");
  company::WorkPackInstance inactive = assigned(bj::object{{"id", "pack.a"}}, {}, "wf-run", paused);
  company::WorkPackInstance changed = assigned(bj::object{{"id", "pack.b"}});
  // Changes the definition column directly, with no new assignment, so the digest taken at
  // assignment no longer matches the one computed from the stored JSON. The doubled braces are
  // fmt's escape for single ones.
  exec(fmt::format("UPDATE work_pack_instances SET work_pack_json = '{{\"id\":\"pack.b\",\"x\":1}}' "
                   "WHERE id = '{}'",
                   changed.id));
  // The definition is unchanged and the assignment is active here, so the provider gap in the
  // readiness is what stops the start.
  company::WorkPackInstance not_ready = assigned(
      bj::object{{"id", "pack.c"}}, bj::object{{"readiness", bj::object{{"providerGap", true}}}});
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {unassigned.id, "Work Pack instance is not assigned to a workflow"},
      {inactive.id, "Work Pack assignment is not an active workflow assignment"},
      {changed.id,
       "Work Pack definition changed after assignment; assign the current flow before running."},
      {not_ready.id, "Work Pack is not ready to run: blocked"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(run_work_pack_instance(start(c.id))), c.error) << c.id;
  }
  // Checked before the repeated start below, so the zero covers one refused start of each
  // instance.
  EXPECT_EQ(count("SELECT COUNT(*) FROM work_pack_instance_runs"), "0");
  // The refused readiness is on the instance and asked for once in the Inbox, also when asked
  // twice.
  (void)run_work_pack_instance(start(not_ready.id));
  auto blocked = company::get_work_pack_instance(not_ready.id);
  EXPECT_EQ(blocked->status, "blocked");
  // The blocker's code is the name of the readiness flag set above.
  EXPECT_EQ(blocked->review_json->at("blockers").at(0).at("code"), "providerGap");
  // Two refused starts have happened by now. The source message id contains the instance id and no
  // run id, so both lead to the same task and the count stays at 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM inbox_tasks WHERE source_message_id = 'task:readiness:" +
                  not_ready.id + "' AND priority = 'high' AND status = 'blocked'"),
            "1");

  set_read_only(true);
  // The instance with the paused assignment would be refused anyway with another message. Getting
  // the read-only text instead shows that the mode is checked before the assignment.
  EXPECT_EQ(error_of(run_work_pack_instance(start(inactive.id))),
            "当前处于只读模式，已阻止写操作: opc.work_pack.instance.run");
  set_read_only(false);
}

// A workflow that cannot run: the enqueue's own error comes back, and the task, the run and the
// instance say so.
TEST_F(WorkPackRunTest, AFailedEnqueueIsCompensatedOnTaskRunAndInstance) {
  workflow("wf-draft", "draft");
  // The assignment itself is active, so the start gets past the assignment check and the draft
  // status is only met at the enqueue.
  const std::string draft_assignment = assignment("wf-draft", "active");
  company::WorkPackInstance instance =
      assigned(bj::object{{"id", "pack.draft"}}, {}, "wf-draft", draft_assignment);
  auto in = start(instance.id, "write it");
  in.priority = "low";
  const std::string error = error_of(run_work_pack_instance(in));
  // The message says that the workflow's current status is draft and only active workflows may
  // run.
  EXPECT_EQ(error, "workflow 当前状态为 draft，仅 active 工作流允许运行");
  auto after = company::get_work_pack_instance(instance.id);
  EXPECT_EQ(after->status, "blocked");
  // The error takes the place of the whole review: after a failed enqueue no workflow run id or
  // task id is left in it.
  EXPECT_EQ(after->review_json, (bj::value(bj::object{{"status", "blocked"}, {"error", error}})));
  auto c = storage::open_app_database();
  auto runs = company::list_work_pack_runs_for_instance(*c, instance.id);
  ASSERT_TRUE(runs);
  // The failed run is kept as a record and not deleted, with the error as its summary.
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->at(0).status, "failed");
  EXPECT_EQ(runs->at(0).error_summary, error);
  // The run still names its task, so the task's id can be read from the run after the failure.
  auto task = domain::inbox::get_inbox_task(*runs->at(0).inbox_task_id);
  EXPECT_EQ(task->status, "blocked");
  // The task's body was the text given to the start, "write it"; the compensation overwrites it
  // with the error, while the requested priority stays.
  EXPECT_EQ(task->body, error);
  EXPECT_EQ(task->priority, "low");
  // A failed run does not block the next start.
  EXPECT_EQ(error_of(run_work_pack_instance(in)), error);
}

// Starts twice with one owner and compares what the database holds before and after the second
// call. The replay must return the same run and task and write no new rows.
TEST_F(WorkPackRunTest, AScheduledStartIsRepeatable) {
  company::WorkPackInstance instance = assigned(bj::object{{"id", "pack.sched"}});
  const std::string owner = scheduled_owner("str-1");
  ASSERT_FALSE(owner.empty());
  auto first = run_work_pack_instance(start(instance.id), owner);
  ASSERT_TRUE(first) << first.error().text();
  // Computing the ids here, apart from the start, shows that they depend on nothing but the
  // instance and the owner.
  const auto [run_id, workflow_run_id] = derive_work_pack_run_identity(instance.id, owner);
  EXPECT_EQ(first->run.id, run_id);
  EXPECT_EQ(first->workflow_run_id, workflow_run_id);
  // The prefix has 14 characters and 24 follow it, so the id is 38 characters long.
  EXPECT_EQ(workflow_run_id.size(), std::string("run_scheduled_").size() + 24);
  const std::string tasks = count("SELECT COUNT(*) FROM inbox_tasks");
  // There is a single run, so the maximum is that run's own stamp. If the replay rewrote the row,
  // the later comparison would show it even though the counts stay the same.
  const std::string updated = count("SELECT MAX(updated_at) FROM work_pack_instance_runs");

  auto again = run_work_pack_instance(start(instance.id), owner);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->run.id, first->run.id);
  EXPECT_EQ(again->inbox_task_id, first->inbox_task_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inbox_tasks"), tasks);
  EXPECT_EQ(count("SELECT COUNT(*) FROM work_pack_instance_runs"), "1");
  EXPECT_EQ(count("SELECT MAX(updated_at) FROM work_pack_instance_runs"), updated);
  // Another owner is another run, turned away by the queued one.
  EXPECT_EQ(error_of(run_work_pack_instance(start(instance.id), std::string("other"))),
            "Work Pack already has an active run (" + workflow_run_id +
                "); finish or cancel it before starting another.");
}

// A repeated scheduled start meets its run as the worker moves it on: the run's lifecycle and
// its execution's are compared as they stand together, so no replay sees a state from before a
// transition beside one from after it.
TEST_F(WorkPackRunTest, ARepeatedStartBesideTheRunsOwnProgressReplaysIt) {
  // Twelve runs settled to two statuses give 24 transitions for a replay to collide with.
  constexpr int kRuns = 12;
  std::vector<std::pair<std::string, std::string>> starts;  // instance, owner
  std::vector<std::string> runs;
  for (int i = 0; i < kRuns; ++i) {
    // Each run needs an instance of its own, because a queued run blocks any other owner's start
    // on the same instance.
    const company::WorkPackInstance instance =
        assigned(bj::object{{"id", fmt::format("pack.progress{}", i)}});
    const std::string owner = scheduled_owner(fmt::format("str-progress-{}", i));
    ASSERT_FALSE(owner.empty());
    auto first = run_work_pack_instance(start(instance.id), owner);
    ASSERT_TRUE(first) << first.error().text();
    starts.emplace_back(instance.id, owner);
    runs.push_back(first->run.id);
  }
  // The replays follow the run being settled, so each settlement lands beside one.
  std::atomic<bool> done{false};
  // Index of the run being settled. The main thread writes it and the replay thread reads it,
  // hence the atomic; the list of starts is complete before the thread begins and never changes
  // afterwards, so it needs no lock.
  std::atomic<std::size_t> current{0};
  std::vector<std::string> refusals;
  std::thread replays([&] {
    while (!done.load()) {
      const auto& [instance, owner] = starts[current.load()];
      auto again = run_work_pack_instance(start(instance), owner);
      // Three messages are enough to explain a failure. The vector has no lock: only this thread
      // touches it until the join.
      if (!again && refusals.size() < 3) refusals.push_back(again.error().text());
    }
  });
  // All runs are first moved to running and then all to done, so replays also meet runs that have
  // already finished, and those must be answered without an error as well.
  for (const char* status : {"running", "done"}) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // Points the replays at this run before the short sleep, so that they are already working on
      // it when the settlement arrives.
      current = i;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto settled =
          company::settle_work_pack_run({.run_id = runs[i],
                                         .status = std::string(status),
                                         .deliverable_id = std::string("del-") + status});
      // Deliberately not an ASSERT: returning from the test here would destroy a thread that is
      // still joinable, which terminates the program.
      EXPECT_TRUE(settled) << settled.error().text();
    }
  }
  done = true;
  // The join must come before the refusals are read, since until then the other thread may still
  // append to them.
  replays.join();
  // Comparing with an empty list, not just its size, makes a failure print the collected messages.
  EXPECT_EQ(refusals, std::vector<std::string>());
}

// Environment variable that carries the instance id from the parent test to its children.
constexpr const char* kRaceInstance = "NUVRA_TEST_WORK_PACK_RACE_INSTANCE";

// One of the two programs of the test below: this program again, on that test's data folder.
TEST(WorkPackRunRaceChild, Start) {
  // In an ordinary run the variable read below may be unset, and a string cannot be built from the
  // null pointer getenv then returns, so the skip has to come first.
  if (!testing::in_test_child()) GTEST_SKIP() << "only run as a child of a test";
  // This test has no fixture and runs in a process of its own, so it installs the engine layers
  // itself.
  wiring::install_workflow_engine_layers();
  const std::string id = std::getenv(kRaceInstance);
  // The returned text is this child's entry in the parent's list of answers: "ok" for a start that
  // worked, otherwise the error.
  testing::answer_race([&] {
    OpcWorkPackInstanceRunCommandInput in;
    in.id = id;
    in.body = "go";
    auto started = run_work_pack_instance(in);
    return started ? std::string("ok") : started.error().text();
  });
}

// Two programs (here two children, each with its own single-start set) start the same instance
// at the same moment: one run, and the other start is told of it.
TEST_F(WorkPackRunTest, TwoProcessesStartingTheSameInstanceMakeOneRun) {
  company::WorkPackInstance instance = assigned(bj::object{{"id", "pack.race"}});
  // Gives up this process's idle database connections before the children open the same database.
  storage::close_idle_connections();
  const std::string log = (temp_path() / "race.log").string();
  // The second argument must match the suite and test name of the child above; renaming one means
  // renaming the other.
  const std::vector<std::string> answers = testing::race_in_children(
      2, "WorkPackRunRaceChild.Start", log, {{kRaceInstance, instance.id}});
  // Stops the test when an answer is missing, because the messages below index both.
  ASSERT_EQ(answers.size(), 2u) << testing::read_file_if_present(log).value_or("");
  // Either child may win, so the test counts the successes instead of expecting one at a fixed
  // position.
  EXPECT_EQ(std::ranges::count(answers, std::string("ok")), 1)
      << answers[0] << " | " << answers[1] << "\n"
      << testing::read_file_if_present(log).value_or("");
  EXPECT_EQ(count("SELECT COUNT(*) FROM work_pack_instance_runs"), "1");
  for (const std::string& said : answers) {
    if (said != "ok") {
      // The loser must be refused by the active-run check. The "run starting" message would be
      // wrong here, since that set is not shared between processes.
      EXPECT_EQ(said.rfind("Work Pack already has an active run (", 0), 0u) << said;
    }
  }
}

// An earlier scheduled start that stopped after writing its run and before the enqueue: the
// same owner's next start carries that run on instead of being turned away by it.
TEST_F(WorkPackRunTest, AScheduledStartCarriesOnTheRunAnEarlierOneLeftQueued) {
  company::WorkPackInstance instance = assigned(bj::object{{"id", "pack.left"}});
  const std::string owner = scheduled_owner("str-left");
  ASSERT_FALSE(owner.empty());
  const auto [run_id, workflow_run_id] = derive_work_pack_run_identity(instance.id, owner);
  // Rebuilds the interrupted state by hand. The ids are the derived ones, since those are what the
  // next start with this owner looks for, and no Inbox task is set.
  company::WorkPackRunStart left;
  left.run_id = run_id;
  left.instance_id = instance.id;
  left.workflow_run_id = workflow_run_id;
  ASSERT_TRUE(company::start_work_pack_execution(left, instance.tenant_id, instance.company_id,
                                                 instance.project_id, owner));
  auto resumed = run_work_pack_instance(start(instance.id), owner);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->run.id, run_id);
  // The run was written without a task, so the resumed start must have supplied one.
  EXPECT_TRUE(resumed->inbox_task_id);
  // A failed load and a missing row both turn into an empty optional here, so either one fails the
  // check.
  EXPECT_TRUE(domain::workflow::load_workflow_run(workflow_run_id).value_or(std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM work_pack_instance_runs"), "1");
}

// A snapshot naming a revision the store does not know starts without a source.
TEST_F(WorkPackRunTest, AnUnknownRevisionSourceIsDropped) {
  company::WorkPackInstance instance = assigned(
      bj::object{{"id", "pack.unknown"}}, bj::object{{"sourceReusableRevisionId", "rev-none"}});
  auto started = run_work_pack_instance(start(instance.id));
  ASSERT_TRUE(started) << started.error().text();
  auto stored = domain::workflow::load_workflow_run(started->workflow_run_id);
  ASSERT_TRUE(stored && *stored);
  // The top-level member is present but null, while the runtime snapshot below keeps the unknown
  // name as it was stored.
  EXPECT_EQ((*stored)->detail.run.input.at("sourceReusableRevisionId"), nullptr);
  EXPECT_EQ((*stored)->detail.run.input.at("runtimeSnapshot").at("sourceReusableRevisionId"),
            "rev-none");
}

// Checks the input builder alone, with an instance made in memory. The task input is the body
// parsed as JSON, or its trimmed text when it does not parse. The intake is the body's own intake
// member if it has one, the whole body if it carries previousBrief, and otherwise the one stored
// in the snapshot.
TEST(WorkPackRunInput, IntakeAndTaskInputFollowTheBody) {
  company::WorkPackInstance instance;
  instance.id = "i-1";
  instance.work_pack = bj::object{{"id", "p"}};
  instance.runtime_snapshot =
      bj::object{{"intake", bj::object{{"topic", "stored"}}}, {"builderProvenance", "b"}};
  struct Case {
    std::string body;
    bj::value task_input;
    bj::value intake;
    // It follows the chosen intake, not the body. The body {"topic":"body"} leaves the stored
    // intake in force, so the result is "stored"; adding previousBrief makes the body itself the
    // intake, and the result becomes "body".
    bj::value topic;  // the flattened member, null when absent
  } cases[] = {
      {"  plain text ", "plain text", bj::object{{"topic", "stored"}}, "stored"},
      {R"({"intake":{"topic":"given"}})", bj::object{{"intake", bj::object{{"topic", "given"}}}},
       bj::object{{"topic", "given"}}, "given"},
      {R"({"topic":"body"})", bj::object{{"topic", "body"}}, bj::object{{"topic", "stored"}},
       "stored"},
      {"{}", bj::object{}, bj::object{{"topic", "stored"}}, "stored"},
      {R"({"previousBrief":"p","topic":"body"})",
       bj::object{{"previousBrief", "p"}, {"topic", "body"}},
       bj::object{{"previousBrief", "p"}, {"topic", "body"}}, "body"},
      {"[1]", bj::array{1}, bj::object{{"topic", "stored"}}, "stored"},
  };
  for (const Case& c : cases) {
    bj::value input = build_work_pack_workflow_input(instance, c.body, std::nullopt);
    const bj::object& o = input.as_object();
    EXPECT_EQ(o.at("taskInput"), c.task_input) << c.body;
    EXPECT_EQ(o.at("intake"), c.intake) << c.body;
    // Looked up without at(), so an absent member shows as a mismatch for that body instead of an
    // exception that ends the loop.
    const bj::value* topic = o.if_contains("topic");
    EXPECT_EQ(topic ? *topic : bj::value(nullptr), c.topic) << c.body;
    // Taken from the runtime snapshot in each case, including those where the body replaces the
    // intake.
    EXPECT_EQ(o.at("builderProvenance"), "b");
    // Nothing in the instance or the bodies names a provider, so this value comes from the builder
    // itself.
    EXPECT_EQ(o.at("browserProvider"), "nuvra-chrome-extension");
  }
}

// The values are matched by position, so an omitted title needs an explicit null to keep the body
// and the priority in their places.
TEST(WorkPackRunInput, TheArrayFormReadsInOrder) {
  auto read = read_work_pack_run_input(bj::parse(R"(["i-1", null, "body", "high"])"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->id, "i-1");
  EXPECT_EQ(read->title, std::nullopt);
  EXPECT_EQ(read->body, "body");
  EXPECT_EQ(read->priority, "high");
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
