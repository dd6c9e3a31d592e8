// A worker SIGKILLed while an agent step waits on the chat page: after a restart the same step
// row is picked up again, the page (played here through the agent-step commands) finishes it,
// and the run completes with the assistant's answer as the node's output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/workflow/agent_step_store.h"
#include "domain/workflow/run_start.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
using namespace nuvra::domain::workflow;

// Runs a real worker process against the app.db of the test and checks that a kill in the middle
// of an agent step loses nothing. The test stores one run, forks the worker and plays the page
// through the claim, heartbeat and finish commands, while it polls the step row to learn how far
// the worker has come. The order matters: the first worker must be dead and reaped before the
// second starts with its clock moved ahead, and the run is loaded once the second has exited.
pid_t spawn_worker(long offset_s, const fs::path& err) {
  // Arguments and environment are put together before the fork: the child of a multithreaded
  // process may make only async-signal-safe calls until it execs, which rules out allocating
  // there.
  const nuvra::testing::PreparedExec exec(
      NUVRA_AGENT_STEP_PROBE_PATH, {},
      {{"AGENT_STEP_PROBE_CLOCK_OFFSET_S", std::to_string(offset_s)}});
  pid_t pid = ::fork();
  if (pid == 0) {
    // Both workers write to this file; O_APPEND puts the second one's messages after the first
    // one's instead of over them.
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (e >= 0) ::dup2(e, 2);
    exec.run();
  }
  return pid;
}

// Polls every 20 ms and returns as soon as the predicate holds. The predicate can run many times,
// so one with side effects has to keep its own result, as the claim by page-2 does.
template <class Pred>
bool within(std::chrono::seconds limit, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

WorkflowNode node(std::string id, std::string type, std::optional<std::string> capability = {}) {
  WorkflowNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.name = n.id;
  n.capability_id = std::move(capability);
  n.config = default_workflow_node_config();
  n.policy = default_workflow_node_policy();
  return n;
}

class AgentStepKill : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  }
  // Opens a new connection on each call, so a poll sees what the worker has committed since the
  // last one. A failed open or query reads the same as a step that does not exist yet.
  std::optional<WorkflowAgentStep> step_of(const std::string& run_id) {
    auto c = nuvra::storage::open_app_database();
    if (!c) return std::nullopt;
    auto s = latest_agent_step_for_run(*c, run_id);
    return s ? *s : std::nullopt;
  }
  // Counts the rows themselves, because the latest-step lookup would hide a second row for the
  // run.
  std::int64_t step_rows(const std::string& run_id) {
    auto c = nuvra::storage::open_app_database();
    auto st = c->prepare("SELECT COUNT(*) FROM workflow_agent_steps WHERE workflow_run_id = ?1");
    EXPECT_TRUE(st->bind_text(1, run_id));
    EXPECT_TRUE(st->step());
    return st->column_int64(0);
  }
};

TEST_F(AgentStepKill, TheSameStepRowIsReattachedAfterARestartAndTheRunCompletes) {
  auto scope = default_workflow_run_scope();
  ASSERT_TRUE(scope) << scope.error().text();
  PreparedWorkflowRun prepared;
  WorkflowDefinition& d = prepared.definition;
  d.id = "wf_agent";
  d.name = "Agent flow";
  d.version = 1;
  d.status = "active";
  d.created_at = d.updated_at = nuvra::now_rfc3339();
  WorkflowNode agent = node("write", "capability", "agent.task.run");
  agent.metadata = boost::json::object{{"instruction", "Write the summary"}};
  d.nodes = {node("collect", "design"), agent, node("publish", "design")};
  // The agent step sits between two design nodes, so a successful run shows both that the engine
  // reached the step and that it went on past it.
  d.edges = {{"e1", "collect", "write", {}, {}}, {"e2", "write", "publish", {}, {}}};
  prepared.input = boost::json::object();
  auto created = create_workflow_run(prepared, *scope, std::nullopt);
  ASSERT_TRUE(created) << created.error().text();
  const std::string run_id = created->run_id;
  const fs::path err = temp_path() / "worker.err";

  pid_t first = spawn_worker(0, err);
  // The streamed wait_exit_code is evaluated only if the assertion fails; on success nothing waits
  // for the worker, which has to stay alive here.
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return step_of(run_id).has_value(); }))
      << nuvra::testing::wait_exit_code(first);
  const std::string step_id = step_of(run_id)->id;
  EXPECT_EQ(step_of(run_id)->session_id, "workflow-run:" + run_id);

  // The page claims the step and starts waiting for the user; then the worker dies.
  auto claimed = call("workflow_agent_step_claim", R"({"pageInstanceId":"page-1"})");
  ASSERT_TRUE(claimed.ok) << claimed.json;
  EXPECT_NE(claimed.json.find(step_id), std::string::npos) << claimed.json;
  auto beat = call("workflow_agent_step_heartbeat", fmt::format(R"({{"stepId":"{}",)"
                                                                R"("pageInstanceId":"page-1",)"
                                                                R"("waiting":true}})",
                                                                step_id));
  ASSERT_TRUE(beat.ok) << beat.json;
  // SIGKILL cannot be caught, so the worker gets no chance to give back its lease or to tidy up
  // the step.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137; any other value
  // means the worker ended by itself before the kill.
  EXPECT_EQ(nuvra::testing::wait_exit_code(first), 128 + SIGKILL);

  // Restarted past the run's 90 s lease: the claim of the dead page is released and the worker
  // waits on the same row again.
  pid_t second = spawn_worker(120, err);
  // An offset of 120 s is 30 s past the lease, with no real waiting. The row must read queued
  // before page-2 asks for it.
  ASSERT_TRUE(
      within(std::chrono::seconds(20), [&] { return step_of(run_id)->status == "queued"; }));
  std::optional<std::string> again;
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
    auto c = call("workflow_agent_step_claim", R"({"pageInstanceId":"page-2"})");
    // A claim can succeed and still answer null when there is nothing to take, so that counts as
    // not yet.
    if (c.ok && c.json != "null") again = c.json;
    return again.has_value();
  }));
  auto reclaimed = nuvra::json::parse(*again);
  ASSERT_TRUE(reclaimed);
  EXPECT_EQ(reclaimed->at("id").as_string(), step_id);
  // Two pages claimed the one row. The node run's own attempt stays 1, as checked below:
  // reattaching a step is not a retry of its node.
  EXPECT_EQ(reclaimed->at("attempts"), 2);
  // The status is sent with spaces around it, so the success expected below also shows that the
  // command accepts it in that form.
  auto finished = call("workflow_agent_step_finish",
                       fmt::format(R"({{"stepId":"{}","pageInstanceId":"page-2",)"
                                   R"("status":" completed ","resultText":"The summary"}})",
                                   step_id));
  ASSERT_TRUE(finished.ok) << finished.json;
  // The probe returns 0 only after a tick that claimed nothing, so this wait also keeps the checks
  // below from reading a run still in progress.
  EXPECT_EQ(nuvra::testing::wait_exit_code(second), 0) << nuvra::testing::read_file(err);

  auto stored = load_workflow_run(run_id);
  ASSERT_TRUE(stored && *stored);
  const WorkflowRunDetail& detail = (*stored)->detail;
  EXPECT_EQ(detail.run.status, "success") << detail.run.error.value_or("");
  for (const auto& n : detail.node_runs) {
    EXPECT_EQ(n.status, "success") << n.node_id;
    if (n.node_id == "write") {
      EXPECT_EQ(n.attempt, 1u);
      EXPECT_EQ(n.output.at("text"), "The summary");
      EXPECT_EQ(n.output.at("sessionId").as_string(), "workflow-run:" + run_id);
    }
  }
  // A second worker that opened a new step instead of taking up the old one would make this 2.
  EXPECT_EQ(step_rows(run_id), 1);
  EXPECT_EQ(step_of(run_id)->id, step_id);
}

}  // namespace
