// The workflow engine as processes: a probe SIGKILLed at random moments and run again past its
// lease loses no run and dispatches no attempt twice; two probes ticking one app.db share the
// work without running any node twice.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
using namespace nuvra::domain::workflow;

// Drives the workflow probe as child processes and judges it by what they leave behind: the
// dispatch log, the shared error file and the run tables. Both tests seed their runs and let that
// probe finish, then start probes in run mode, and read the results once those have been reaped.
// The clock offset given to a probe takes the place of waiting for a dead worker's lease to run
// out. One log serves all rounds of a test, which is what makes a double dispatch visible.
pid_t spawn(const std::vector<std::string>& args, const std::string& offset_s,
            const fs::path& err) {
  const nuvra::testing::PreparedExec exec(NUVRA_WORKFLOW_PROBE_PATH, args,
                                          {{"WORKFLOW_PROBE_CLOCK_OFFSET_S", offset_s}});
  pid_t pid = ::fork();
  if (pid == 0) {
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (e >= 0) ::dup2(e, 2);
    exec.run();
  }
  return pid;
}

using nuvra::testing::wait_exit_code;

using nuvra::testing::read_file;

// One log line; the fields are read in the order in which the probe writes them: idempotency key,
// node id, run id.
struct Dispatch {
  std::string key, node, run;
};

// Splits on whitespace, so no field may be empty or hold a space. A missing log gives an empty
// list, and an incomplete last triple is dropped.
std::vector<Dispatch> dispatches(const fs::path& log) {
  std::vector<Dispatch> out;
  std::ifstream in(log);
  Dispatch d;
  while (in >> d.key >> d.node >> d.run) out.push_back(d);
  return out;
}

class WorkflowProcesses : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
    log_ = temp_path() / "dispatch.log";
    err_ = temp_path() / "probe.err";
  }

  // Blocks until the probe has exited, for steps such as seeding that must be complete before the
  // next one starts.
  int run_probe(std::vector<std::string> args, long offset_s) {
    return wait_exit_code(spawn(args, std::to_string(offset_s), err_));
  }

  // Every sequence of events and checkpoints of each run is 1..n without a gap or a double.
  void expect_dense_sequences(const std::string& table) {
    auto c = nuvra::storage::open_app_database();
    ASSERT_TRUE(c.has_value());
    // n distinct numbers with lowest 1 and highest n can only be 1..n. Sequences 1, 2, 4 give n =
    // 3 but hi = 4, and 1, 2, 2 give n = 3 but d = 2, so either run is counted.
    auto st = c->prepare(fmt::format(
        "SELECT COUNT(1) FROM (SELECT run_id, COUNT(1) AS n, COUNT(DISTINCT sequence) AS d, "
        "MIN(sequence) AS lo, MAX(sequence) AS hi FROM {} GROUP BY run_id) "
        "WHERE n != d OR lo != 1 OR hi != n",
        table));
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->step().has_value());
    EXPECT_EQ(st->column_int64(0), 0) << table;
  }

  fs::path log_;
  fs::path err_;
};

TEST_F(WorkflowProcesses, KilledAtRandomMomentsAndRunAgainPastTheLease) {
  constexpr int kRuns = 6;
  constexpr int kRounds = 30;
  ASSERT_EQ(run_probe({"seed", std::to_string(kRuns)}, 0), 0) << read_file(err_);
  std::mt19937 engine{std::random_device{}()};
  long offset = 0;
  for (int round = 0; round < kRounds; ++round) {
    // With the 4, a dispatch sleeps up to 4 ms after its log line, so a kill can also land between
    // the dispatch and the storing of its result.
    pid_t pid = spawn({"run", log_.string(), "4"}, std::to_string(offset), err_);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(engine)));
    ::kill(pid, SIGKILL);
    // Reaping keeps the rounds from overlapping. The code is not checked, since a probe that ran
    // out of work may have exited by itself before the signal.
    wait_exit_code(pid);
    offset += 100;  // past the 90 s lease of the killed worker
  }
  // The offset is 3000 after 30 rounds, so this probe runs at 3100 s. Nobody kills it, and it has
  // to finish whatever the rounds left over.
  ASSERT_EQ(run_probe({"run", log_.string(), "0"}, offset + 100), 0) << read_file(err_);
  // A killed probe leaves no error of its own; a run error would mean a tick refused a run.
  EXPECT_EQ(read_file(err_).find("run error"), std::string::npos) << read_file(err_);

  std::map<std::string, int> per_key;
  std::map<std::string, int> external_per_run;
  for (const auto& d : dispatches(log_)) {
    ++per_key[d.key];
    // Counted per run as well: a second attempt under a key of its own would pass the per-key
    // check, but the message may go out once at most.
    if (d.node == "s") ++external_per_run[d.run];
  }
  for (const auto& [key, n] : per_key) EXPECT_EQ(n, 1) << key;
  for (const auto& [run, n] : external_per_run) EXPECT_LE(n, 1) << run;

  int paused = 0;
  for (int i = 0; i < kRuns; ++i) {
    std::string id = fmt::format("run-{:04}", i);
    auto run = load_workflow_run(id);
    ASSERT_TRUE(run.has_value() && run->has_value()) << id;
    const std::string& status = (*run)->detail.run.status;
    // A kill around message.send can leave it open whether the message went out, so a run may also
    // end set aside for review instead of sending again.
    EXPECT_TRUE(status == "success" || status == "reconcile_required") << id << " " << status;
    paused += status == "reconcile_required" ? 1 : 0;
    if (status == "success") {
      for (const auto& n : (*run)->detail.node_runs) EXPECT_EQ(n.status, "success") << id;
      // The lookup yields 0 for a run absent from the log, so a success without a dispatched send
      // fails here.
      EXPECT_EQ(external_per_run[id], 1) << id;
    }
  }
  expect_dense_sequences("execution_events");
  expect_dense_sequences("execution_checkpoints");
  std::cerr << fmt::format("{} dispatches, {} of {} runs paused for review\n", per_key.size(),
                           paused, kRuns);
}

TEST_F(WorkflowProcesses, TwoProcessesShareThreeHundredRunsAndRunEveryNodeOnce) {
  constexpr int kRuns = 300;
  // The short form has a single node, so 300 runs must give exactly 300 dispatches, which the size
  // check below relies on.
  ASSERT_EQ(run_probe({"seed", std::to_string(kRuns), "short"}, 0), 0) << read_file(err_);
  pid_t first = spawn({"run", log_.string(), "0"}, "0", err_);
  pid_t second = spawn({"run", log_.string(), "0"}, "0", err_);
  EXPECT_EQ(wait_exit_code(first), 0) << read_file(err_);
  EXPECT_EQ(wait_exit_code(second), 0) << read_file(err_);
  std::set<std::string> keys;
  auto all = dispatches(log_);
  // insert returns false for a key already present, so a node dispatched by both probes fails
  // here.
  for (const auto& d : all) EXPECT_TRUE(keys.insert(d.key).second) << d.key;
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kRuns));
  // Loads a sample of nine runs: 0, 37, 74 and so on up to 296.
  for (int i = 0; i < kRuns; i += 37) {
    auto run = load_workflow_run(fmt::format("run-{:04}", i));
    ASSERT_TRUE(run.has_value() && run->has_value());
    EXPECT_EQ((*run)->detail.run.status, "success");
  }
}

}  // namespace
