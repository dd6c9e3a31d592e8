// A small program that links the workflow engine with test-double capabilities: "seed" queues
// fixture runs, "run" ticks until no run is left to claim. Every dispatch appends one line to
// the dispatch log, so a test can count how often each attempt reached its executor.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_runner.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

using namespace nuvra;
using namespace nuvra::domain::workflow;

// Offers two modes, meant for separate processes that share one database: seeding stores runs with
// all their nodes pending, and running ticks the engine until a query finds no run that could
// still be taken. The engine reaches its executor through execute_node, which logs the call, may
// sleep, and returns a fixed result. The test clock must be installed before either mode starts,
// since both work with the current time. Exit code 1 means a failure while seeding or running, 2 a
// wrong command line and 3 failed migrations.
class LoggingRuntime : public testing::FakeRuntimeServices {
 public:
  explicit LoggingRuntime(std::string log_path, int max_sleep_ms)
      : log_path_(std::move(log_path)), max_sleep_ms_(max_sleep_ms) {}
  NodeOutcome execute_node(const NodeAttempt& attempt) const override {
    std::string line =
        fmt::format("{} {} {}\n", attempt.idempotency_key, attempt.node.id, attempt.detail.run.id);
    // The finished line goes out in one write on an O_APPEND descriptor, so lines from two probes
    // do not mix. Nothing stays in a buffer of the process, so a line once written outlives a
    // SIGKILL.
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
    // The sleep follows the log line, so a kill during it leaves an attempt that is logged but has
    // no stored result.
    if (max_sleep_ms_ > 0) {
      // One generator per thread, as a shared one would need a lock if the engine calls this
      // method from several threads.
      thread_local std::mt19937 engine{std::random_device{}()};
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, max_sleep_ms_)(engine)));
    }
    return {boost::json::value(boost::json::object{{"node", attempt.node.id}}), std::nullopt};
  }

 private:
  std::string log_path_;
  int max_sleep_ms_;
};

// Starts from the default config and policy; callers change single fields afterwards, as seed does
// for the retry of t.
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

// Stores the runs under the ids run-0000, run-0001 and so on, the pattern by which the crash tests
// load them again. The first failure ends it with 1, and the runs stored before it remain.
int seed(int count, bool short_chain) {
  WorkflowDefinition def;
  def.id = "wf_fixture";
  def.name = "fixture";
  def.version = 1;
  def.status = "active";
  def.created_at = def.updated_at = now_rfc3339();
  if (short_chain) {
    def.nodes = {node("a", "design")};
  } else {
    WorkflowNode local = node("t", "capability", "data.transform");
    // Only t gets a retry policy of its own. The message.send node keeps the default, and the
    // crash test expects at most one dispatch of it per run.
    local.config.retry = WorkflowRetryPolicy{3, "fixed", 1, std::nullopt, {}};
    def.nodes = {node("a", "design"), local, node("s", "capability", "message.send"),
                 node("c", "design")};
    def.edges = {{"e1", "a", "t", {}, {}}, {"e2", "t", "s", {}, {}}, {"e3", "s", "c", {}, {}}};
  }
  for (int i = 0; i < count; ++i) {
    WorkflowRunDetail detail;
    detail.run.id = fmt::format("run-{:04}", i);
    detail.run.workflow_id = def.id;
    detail.run.workflow_version = 1;
    // Each run carries the whole definition, as nothing here stores wf_fixture by itself.
    detail.run.definition_snapshot = def;
    detail.run.started_at = now_rfc3339();
    for (const auto& n : def.nodes) {
      WorkflowRunNode r;
      r.run_id = detail.run.id;
      r.node_id = n.id;
      r.status = "pending";
      detail.node_runs.push_back(r);
    }
    initial_workflow_run_state(detail.run);
    if (auto s = create_workflow_run_execution(detail); !s) {
      std::fprintf(stderr, "seed failed: %s\n", s.error().text().c_str());
      return 1;
    }
  }
  return 0;
}

// Workflow runs a later tick may still take: queued, waiting to retry (due or not), or claimed
// or running without a live lease. A tick that sets a run aside for review claims nothing even
// when others are claimable, so an empty tick alone does not mean the work is done.
Result<std::int64_t> runs_left_to_claim() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The LEFT JOIN keeps runs that have no lease row; for them l.run_id is NULL. Expiry is compared
  // with the current time as text, which matches time order only while both are written in the
  // same form and zone.
  NUVRA_TRY_LET(storage::Statement st,
                c.prepare("SELECT COUNT(1) FROM execution_runs r LEFT JOIN execution_leases l ON "
                          "l.run_id = r.id WHERE r.kind = 'workflow' AND (r.state IN ('queued', "
                          "'waiting_retry') OR (r.state IN ('claimed', 'running') AND "
                          "(l.run_id IS NULL OR l.expires_at <= ?1)))"));
  NUVRA_TRY(st.bind_text(1, now_rfc3339()));
  NUVRA_TRY(st.step());
  return st.column_int64(0);
}

// Returns 0 only if a tick claimed nothing and the query finds nothing left either. With two
// probes on one database, each keeps going until the work of both is done or out of its reach
// under a live lease.
int run(const std::string& log_path, int max_sleep_ms) {
  testing::FakeValidationServices node_services;
  LoggingRuntime runtime(log_path, max_sleep_ms);
  WorkflowEngine engine{node_services, runtime};
  // Measured on the steady clock, which the offset does not move. It is looked at only after an
  // empty tick, so a probe that keeps claiming runs may go on for longer than 60 s.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto report = run_workflow_worker_tick(engine, 100);
    if (!report) {
      std::fprintf(stderr, "tick failed: %s\n", report.error().text().c_str());
      return 1;
    }
    // A run error does not end the loop or change the exit code. The crash test searches the error
    // file for the words "run error", so the prefix has to stay as it is.
    for (const auto& e : report->errors) std::fprintf(stderr, "run error: %s\n", e.c_str());
    if (report->claimed_count > 0) continue;
    auto left = runs_left_to_claim();
    if (!left) {
      std::fprintf(stderr, "tick failed: %s\n", left.error().text().c_str());
      return 1;
    }
    if (*left == 0) return 0;
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "run error: %lld runs were never claimed\n",
                   static_cast<long long>(*left));
      return 1;
    }
    // A retry that is not due yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Declared out here because set_clock_for_testing gets a pointer to it: the clock has to live as
  // long as the ticks that use it.
  std::optional<OffsetClock> clock;
  if (const char* offset = std::getenv("WORKFLOW_PROBE_CLOCK_OFFSET_S")) {
    clock.emplace(std::chrono::seconds(std::atoll(offset)));
    set_clock_for_testing(&*clock);
  }
  if (auto s = wiring::register_all_app_migrations(); !s) return 3;
  std::string mode = argv[1];
  // Any further argument after the count selects the short chain; its text is not looked at.
  if (mode == "seed" && argc >= 3) return seed(std::atoi(argv[2]), argc >= 4);
  // Needs the log path and the longest sleep in milliseconds, where 0 turns the sleep off.
  if (mode == "run" && argc >= 4) return run(argv[2], std::atoi(argv[3]));
  return 2;
}
