// A worker SIGKILLed while a for-each node's second POST waits on the test's loopback server:
// after a restart past the lease the run stops for review ("reconcile_required") and nothing
// is sent again, neither the unanswered item nor the one the server had already answered.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/workflow/run_operations.h"
#include "domain/workflow/run_start.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_runner.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"
#include "wiring/workflow_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace nuvra::domain::workflow;
using nuvra::testing::FakeModelReply;

// The probe reads its clock offset from the environment it inherits.
pid_t spawn_worker(long offset_s, const fs::path& err) {
  ::setenv("FOREACH_PROBE_CLOCK_OFFSET_S", std::to_string(offset_s).c_str(), 1);
  return nuvra::testing::spawn_program_logged(NUVRA_FOREACH_WORKER_PROBE_PATH, {}, err.string());
}

FakeModelReply reply(bool hold) {
  FakeModelReply r;
  r.content_type = "application/json";
  r.pieces = {hold ? std::string() : std::string(R"({"saved":true})")};
  r.hold = hold;
  return r;
}

class ForEachKill : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  }

  std::optional<nuvra::domain::execution_ledger::ExecutionRunState> state_of(
      const std::string& run_id) {
    auto stored = load_workflow_run(run_id);
    if (!stored || !*stored) return std::nullopt;
    return (*stored)->state;
  }

  nuvra::testing::FakeModelServer server_;
};

TEST_F(ForEachKill, KilledDuringAnItemStopsForReviewAndSendsNothingAgain) {
  auto scope = default_workflow_run_scope();
  ASSERT_TRUE(scope) << scope.error().text();
  PreparedWorkflowRun prepared;
  WorkflowDefinition& d = prepared.definition;
  d.id = "wf_post_each";
  d.name = "Post each";
  d.version = 1;
  d.status = "active";
  d.created_at = d.updated_at = nuvra::now_rfc3339();
  WorkflowNode send;
  send.id = "send";
  send.type = "capability";
  send.name = "Send each";
  send.capability_id = "http.request";
  send.config = default_workflow_node_config();
  send.config.each_item = boost::json::object{{"items", "$.run.input.items"}};
  send.policy = default_workflow_node_policy();
  send.policy.requires_approval = true;
  send.input_map.insert_or_assign("url", R"("{{ $.run.input.base }}{{ $.item.path }}")");
  send.input_map.insert_or_assign("json", "$.item");
  send.metadata = boost::json::object{{"method", "POST"}, {"allowedHosts", "127.0.0.1"}};
  d.nodes = {send};
  prepared.input =
      boost::json::object{{"base", fmt::format("http://127.0.0.1:{}", server_.port())},
                          {"items", boost::json::array{boost::json::object{{"path", "/a"}},
                                                       boost::json::object{{"path", "/b"}},
                                                       boost::json::object{{"path", "/c"}}}}};
  auto created = create_workflow_run(prepared, *scope, std::nullopt);
  ASSERT_TRUE(created) << created.error().text();
  const std::string run_id = created->run_id;
  const fs::path err = temp_path() / "worker.err";

  // The first worker stops at the approval; nothing is sent before it.
  pid_t first = spawn_worker(0, err);
  EXPECT_EQ(nuvra::testing::wait_exit_code(first), 0) << nuvra::testing::read_file(err);
  ASSERT_TRUE(server_.requests().empty());
  nuvra::wiring::install_workflow_engine_layers();
  auto approved =
      decide_workflow_approval(installed_workflow_engine()->runtime.run_context_services(), run_id,
                               "send", "approve", std::nullopt);
  ASSERT_TRUE(approved) << approved.error().text();

  // The second answers item one, then dies while the server holds item two.
  server_.push(reply(false));
  server_.push(reply(true));
  pid_t second = spawn_worker(0, err);
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(30)))
      << nuvra::testing::read_file(err);
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_EQ(nuvra::testing::wait_exit_code(second), 128 + SIGKILL);

  // Restarted past the lease: the run is held for review, not resumed.
  pid_t third = spawn_worker(120, err);
  EXPECT_EQ(nuvra::testing::wait_exit_code(third), 0) << nuvra::testing::read_file(err);
  EXPECT_EQ(state_of(run_id),
            nuvra::domain::execution_ledger::ExecutionRunState::kReconcileRequired);
  // A later worker leaves it alone too.
  pid_t fourth = spawn_worker(240, err);
  EXPECT_EQ(nuvra::testing::wait_exit_code(fourth), 0) << nuvra::testing::read_file(err);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/a");
  EXPECT_EQ(requests[0].body, R"({"path":"/a"})");
  EXPECT_EQ(requests[1].target, "/b");

  // One capability run per item that started: the answered one succeeded, the held one never
  // finished; their ids differ.
  auto db = nuvra::storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  auto runs = nuvra::domain::workflow_capabilities::list_workflow_capability_runs(*db, run_id);
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_NE((*runs)[0].id, (*runs)[1].id);
  std::vector<std::string> statuses{(*runs)[0].status, (*runs)[1].status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "succeeded"}));
}

}  // namespace
