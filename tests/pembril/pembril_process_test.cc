// pembril as processes: the start-up refusals, and prepare killed at a random moment after its
// ready file, then recovered in a new process, over many rounds that share one database.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

using nuvra::testing::read_file;

// Starts pembril with `env` added to this process's environment; output goes to files.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::vector<std::string>& unset, const fs::path& out, const fs::path& err,
            const std::function<void()>& before_exec = nullptr) {
  const nuvra::testing::PreparedExec exec(NUVRA_PEMBRIL_PATH, args, env, unset);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on, `before_exec` included.
    if (before_exec) before_exec();
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    exec.run();
  }
  return pid;
}

using nuvra::testing::wait_exit_code;

class PembrilProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(temp_path() / "io");
  }

  std::map<std::string, std::string> base_env(const std::string& run_id) const {
    return {{"NUVRA_DATA_DIR", data_dir().string()},
            {"NUVRA_WORK_ROOT", work_root().string()},
            {"NUVRA_EXECUTION_PROBE_RUN_ID", run_id},
            {"NUVRA_EXECUTION_PROBE_READY_PATH", ready_path(run_id).string()}};
  }
  fs::path ready_path(const std::string& run_id) const {
    return temp_path() / "ready" / (run_id + ".json");
  }

  Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env,
              const std::vector<std::string>& unset = {},
              const std::function<void()>& before_exec = nullptr) {
    static std::atomic<int> seq{0};
    int n = seq++;
    fs::path out = temp_path() / "io" / fmt::format("{}.out", n);
    fs::path err = temp_path() / "io" / fmt::format("{}.err", n);
    pid_t pid = spawn(args, env, unset, out, err, before_exec);
    Outcome o;
    o.exit_code = wait_exit_code(pid);
    o.out = read_file(out);
    o.err = read_file(err);
    return o;
  }

  // Starts prepare and waits for its ready file; the returned pid is still running.
  std::optional<pid_t> start_prepare(const std::string& run_id) {
    static std::atomic<int> seq{0};
    int n = seq++;
    pid_t pid =
        spawn({"prepare"}, base_env(run_id), {}, temp_path() / "io" / fmt::format("p{}.out", n),
              temp_path() / "io" / fmt::format("p{}.err", n));
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (fs::exists(ready_path(run_id))) return pid;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    wait_exit_code(pid);
    return std::nullopt;
  }

  // The first column of the first row `sql` gives for `run_id`, as text; empty when none.
  std::string text(const std::string& sql, const std::string& run_id) {
    auto c = nuvra::storage::Connection::open(data_dir() / "state" / "app.db", true);
    EXPECT_TRUE(c.has_value());
    auto st = c->prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(st->bind_text(1, run_id).has_value());
    auto step = st->step();
    EXPECT_TRUE(step.has_value());
    if (!step || *step != nuvra::storage::StepResult::kRow) return "";
    return st->column_text(0);
  }

  void set_lease_expiry(const std::string& run_id, const std::string& expires_at) {
    auto c = nuvra::storage::Connection::open(data_dir() / "state" / "app.db");
    ASSERT_TRUE(c.has_value());
    auto st = c->prepare("UPDATE execution_leases SET expires_at = ?2 WHERE run_id = ?1");
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_TRUE(st->bind_text(1, run_id).has_value());
    ASSERT_TRUE(st->bind_text(2, expires_at).has_value());
    auto step = st->step();
    ASSERT_TRUE(step.has_value()) << step.error().text();
  }

  std::int64_t count(const std::string& sql, const std::string& run_id) {
    const std::string n = text(sql, run_id);
    return n.empty() ? -1 : std::stoll(n);
  }
};

TEST_F(PembrilProcessTest, StartRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> run_id;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no run id, prepare",
       {"prepare"},
       std::nullopt,
       2,
       "NUVRA_EXECUTION_PROBE_RUN_ID is required\n"},
      {"blank run id, recover",
       {"recover"},
       " \t",
       2,
       "NUVRA_EXECUTION_PROBE_RUN_ID is required\n"},
      {"no run id, bad mode",
       {"bogus"},
       std::nullopt,
       2,
       "NUVRA_EXECUTION_PROBE_RUN_ID is required\n"},
      {"no argument", {}, "r-none", 1, "unknown process probe action: \n"},
      {"mode in other case", {"Prepare"}, "r-case", 1, "unknown process probe action: Prepare\n"},
      {"recover of an unknown run",
       {"recover"},
       "r-unknown",
       1,
       "recovery process could not reclaim execution\n"},
  };
  for (const auto& c : cases) {
    auto env = base_env(c.run_id.value_or("unused"));
    std::vector<std::string> unset;
    if (c.run_id) {
      env["NUVRA_EXECUTION_PROBE_RUN_ID"] = *c.run_id;
    } else {
      env.erase("NUVRA_EXECUTION_PROBE_RUN_ID");
      unset.push_back("NUVRA_EXECUTION_PROBE_RUN_ID");
    }
    Outcome o = run(c.args, env, unset);
    EXPECT_EQ(o.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
  }
}

TEST_F(PembrilProcessTest, LeftoverTempFileFailsPrepare) {
  fs::create_directories(temp_path() / "ready");
  fs::path folder = temp_path() / "ready";
  // exec keeps the pid, so the child can leave the name its probe will want; the name is
  // finished in the child with async-signal-safe calls only.
  const std::string prefix = (folder / "r-tmp.").string();
  Outcome o = run({"prepare"}, base_env("r-tmp"), {}, [&prefix] {
    char name[4096];
    std::size_t at = prefix.copy(name, sizeof name - 32);
    char digits[24];
    std::size_t count = 0;
    for (pid_t pid = ::getpid(); pid > 0; pid /= 10) {
      digits[count++] = static_cast<char>('0' + pid % 10);
    }
    while (count > 0) name[at++] = digits[--count];
    for (const char c : {'.', 't', 'm', 'p', '\0'}) name[at++] = c;
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
  });
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(o.err.starts_with("create process probe readiness temp file: ")) << o.err;
  EXPECT_FALSE(fs::exists(ready_path("r-tmp")));
}

// The prepare's lease is one second long, and a recover while it runs finds nothing. A
// sanitized pembril takes longer than that second just to start, so the test holds the lease
// open in the record while the early recover runs (as a renewing owner would) and then gives it
// back its own expiry: only the expiry decides, not the time the recover happened to start.
TEST_F(PembrilProcessTest, RecoverBeforeLeaseExpiryFindsNothingThenSucceeds) {
  auto pid = start_prepare("r-early");
  ASSERT_TRUE(pid.has_value());
  const std::string expires_text =
      text("SELECT expires_at FROM execution_leases WHERE run_id = ?1", "r-early");
  const auto acquired = nuvra::parse_rfc3339(
      text("SELECT acquired_at FROM execution_leases WHERE run_id = ?1", "r-early"));
  const auto expires = nuvra::parse_rfc3339(expires_text);
  ASSERT_TRUE(acquired.has_value()) << acquired.error().text();
  ASSERT_TRUE(expires.has_value()) << expires.error().text();
  // Claim time and expiry are read from the clock one after the other.
  EXPECT_GT(*expires - *acquired, std::chrono::milliseconds(750));
  EXPECT_LT(*expires - *acquired, std::chrono::milliseconds(1250));
  const nuvra::Timestamp held = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() + std::chrono::hours(1));
  set_lease_expiry("r-early", nuvra::format_rfc3339(held));
  // The prepare process is still alive: only the lease decides.
  Outcome early = run({"recover"}, base_env("r-early"));
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_EQ(early.err, "recovery process could not reclaim execution\n");
  set_lease_expiry("r-early", expires_text);
  std::this_thread::sleep_until(*expires + std::chrono::milliseconds(100));
  Outcome late = run({"recover"}, base_env("r-early"));
  ::kill(*pid, SIGKILL);
  wait_exit_code(*pid);
  ASSERT_EQ(late.exit_code, 0) << late.err;
  auto report = nuvra::json::parse(late.out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->at("state").as_string(), "completed");
  Outcome again = run({"recover"}, base_env("r-early"));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "recovery process could not reclaim execution\n");
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_events WHERE run_id = ?1 AND event_type = "
                  "'run.completed'",
                  "r-early"),
            1);
}

TEST_F(PembrilProcessTest, RecoverWithoutDataDirVariableCompletesButPrintsNoReport) {
  auto pid = start_prepare("r-nodata");
  ASSERT_TRUE(pid.has_value());
  ::kill(*pid, SIGKILL);
  wait_exit_code(*pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The ledger's other data directory source keeps it on the same app.db.
  auto env = base_env("r-nodata");
  env.erase("NUVRA_DATA_DIR");
  env["TESSAROLY_MANAGER_DIR"] = data_dir().string();
  Outcome o = run({"recover"}, env, {"NUVRA_DATA_DIR"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "NUVRA_DATA_DIR is required\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(read_file(work_root() / "Projects" / "durable-process-recovery" / "Deliverables" /
                      "r-nodata.txt"),
            "durable process recovery completed\n");
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_runs WHERE id = ?1 AND state = 'completed'",
                  "r-nodata"),
            1);
}

// Prepare, kill at a random moment after the ready file, recover once the lease is over.
// Rounds run four at a time against one database, each with its own run id.
TEST_F(PembrilProcessTest, KilledPrepareIsRecoveredWithoutLossOrDuplicates) {
  constexpr int kRounds = 52;
  constexpr int kParallel = 4;
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> next{0};
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> kill_delay_ms(0, 250);
    while (true) {
      int round = next++;
      if (round >= kRounds) return;
      std::string run_id = fmt::format("crash-round-{}-{}", round, rng());
      auto note = [&](const std::string& what) {
        std::lock_guard lock(mu);
        failures.push_back(run_id + ": " + what);
      };
      auto pid = start_prepare(run_id);
      if (!pid) {
        note("prepare ended before its ready file");
        continue;
      }
      auto ready_at = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_delay_ms(rng)));
      ::kill(*pid, SIGKILL);
      if (wait_exit_code(*pid) != 128 + SIGKILL) note("prepare did not die by the kill");
      // The lease was taken before the ready file and lasts one second.
      std::this_thread::sleep_until(ready_at + std::chrono::milliseconds(1050));
      Outcome o = run({"recover"}, base_env(run_id));
      if (o.exit_code != 0) {
        note(fmt::format("recover exit {}: {}", o.exit_code, o.err));
        continue;
      }
      auto parsed = nuvra::json::parse(o.out);
      if (!parsed || !parsed->is_object()) {
        note("report is not JSON: " + o.out);
        continue;
      }
      const auto& r = parsed->as_object();
      auto expect_int = [&](const char* key, std::int64_t want) {
        const auto* v = r.if_contains(key);
        if (!v || !v->is_number() || v->to_number<std::int64_t>() != want) {
          note(fmt::format("{} is not {}: {}", key, want, o.out));
        }
      };
      expect_int("checkpointCount", 1);
      expect_int("succeededReceiptCount", 1);
      expect_int("terminalEventCount", 1);
      expect_int("deliverableBytes", 35);
      expect_int("stateVersion", 6);
      if (r.at("state").as_string() != "completed") note("state: " + o.out);
      if (r.at("quickCheck").as_string() != "ok") note("quick check: " + o.out);
      if (r.at("runId").as_string() != run_id) note("run id: " + o.out);
      if (r.at("status").as_string() != "passed") note("status: " + o.out);
      const auto& rec = r.at("recoveryReport").as_object();
      // This round's run is one of the expired leases the scan saw.
      if (rec.at("expiredLeaseCount").to_number<std::int64_t>() < 1 ||
          rec.at("inspectedCount").to_number<std::int64_t>() <
              rec.at("expiredLeaseCount").to_number<std::int64_t>() ||
          rec.at("reconcileRequiredCount").to_number<std::int64_t>() != 0 ||
          rec.at("inboxHandoffCount").to_number<std::int64_t>() != 0) {
        note("recovery report: " + o.out);
      }
      fs::path deliverable(std::string(r.at("deliverablePath").as_string()));
      if (read_file(deliverable) != "durable process recovery completed\n") note("deliverable");
      if (deliverable != work_root() / "Projects" / "durable-process-recovery" / "Deliverables" /
                             (run_id + ".txt")) {
        note("deliverable path: " + deliverable.string());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kParallel; ++i) threads.emplace_back(worker, 1000u + i);
  for (auto& t : threads) t.join();
  for (const auto& f : failures) ADD_FAILURE() << f;

  // Across every round: one receipt row, one step row and a dense event log per run.
  auto c = nuvra::storage::Connection::open(data_dir() / "state" / "app.db", true);
  ASSERT_TRUE(c.has_value());
  auto st = c->prepare(
      "SELECT r.id, (SELECT COUNT(1) FROM execution_receipts x WHERE x.run_id = r.id), "
      "(SELECT COUNT(1) FROM execution_steps x WHERE x.run_id = r.id), "
      "(SELECT COUNT(1) FROM execution_events x WHERE x.run_id = r.id), "
      "(SELECT MAX(sequence) FROM execution_events x WHERE x.run_id = r.id), "
      "(SELECT COUNT(1) FROM execution_events x WHERE x.run_id = r.id AND x.event_type = "
      "'run.claimed'), r.state FROM execution_runs r");
  ASSERT_TRUE(st.has_value());
  int runs = 0;
  while (*st->step() == nuvra::storage::StepResult::kRow) {
    ++runs;
    std::string id = st->column_text(0);
    EXPECT_EQ(st->column_int64(1), 1) << id;
    EXPECT_EQ(st->column_int64(2), 1) << id;
    // created, claimed, started, claimed, resumed, completed.
    EXPECT_EQ(st->column_int64(3), 6) << id;
    EXPECT_EQ(st->column_int64(4), 6) << id;
    EXPECT_EQ(st->column_int64(5), 2) << id;
    EXPECT_EQ(st->column_text(6), "completed") << id;
  }
  EXPECT_EQ(runs, kRounds);
}

}  // namespace
