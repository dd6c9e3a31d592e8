// The chat store across a kill: worker processes (the chat store probe) run chat turns and are
// killed with SIGKILL at random moments; a fresh process then recovers. No run stays in
// progress, rows and ledger agree, and no ledger sequence is lost or repeated. Also two
// processes on one session ledger.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/chat_store/restart_recovery.h"
#include "domain/chat_store/stream_ledger.h"
#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

// Runs chat turns in worker processes, kills them, and checks from this process that the database
// and the ledger files still agree. Setup creates the company and project the workers write under;
// the probe then does the work, and rows() and sequences_in() read back what it left. Each kill is
// followed by reaping the process before anything is read, so no worker is still writing. Recovery
// runs in another process, either the probe's recover mode or the start of the desktop program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace cs = nuvra::domain::chat_store;
using nuvra::storage::StepResult;

// Passed to the probe as its session count and used again in the checks, so both sides mean
// session-0 to session-2.
constexpr int kSessions = 3;

// Folds both ways to end into one number: an exit code is 0 or more, a fatal signal is negative,
// so a SIGKILL gives -9. Waiting also reaps the child.
int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class ChatStoreRecoveryTest : public nuvra::testing::TestEnvironment {
 protected:
  // The order matters: the base class prepares the environment first, and the migrations are
  // registered before the company calls. The probe registers its own, as it is a separate process.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
    auto tenant = nuvra::domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    auto company =
        nuvra::domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(company) << company.error().text();
    auto project = nuvra::domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                                  tenant->owner_user_id);
    ASSERT_TRUE(project) << project.error().text();
    project_ = project->id;
    root_ = *project->workspace_root;
  }

  // Starts the chat store probe (its modes are in chat_store_probe.cc) and returns once its
  // start-up is over, so a kill that follows lands in its work.
  pid_t start_probe(const std::vector<std::string>& args) {
    // All probes of a test share one log file, which is printed when a start or an exit goes
    // wrong.
    const auto started =
        nuvra::testing::start_ready_probe(NUVRA_CHAT_STORE_PROBE, args, log().string());
    EXPECT_TRUE(started.ready) << nuvra::testing::read_file(log());
    return started.pid;
  }
  pid_t start_turns(int round) {
    return start_probe(
        {"turns", std::to_string(round), std::to_string(kSessions), project_, root_});
  }
  fs::path log() const { return temp_path() / "probe.log"; }

  // Opens a fresh connection for each query, so it reads what is committed on disk and keeps
  // nothing open while workers run. Values come back as text, which is why counts are compared
  // with "0".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    auto c = nuvra::storage::open_app_database();
    EXPECT_TRUE(c);
    std::vector<std::vector<std::string>> out;
    auto s = c->prepare(sql);
    EXPECT_TRUE(s) << s.error().text();
    while (*s->step() == StepResult::kRow) {
      std::vector<std::string> row;
      for (int i = 0; i < s->column_count(); ++i) row.push_back(s->column_text(i));
      out.push_back(std::move(row));
    }
    return out;
  }

  // Returns one entry per line. A line that is not valid JSON, such as one cut off by a kill,
  // becomes -1 instead of being dropped, so the caller can either reject it or skip it.
  std::vector<std::int64_t> sequences_in(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::int64_t> out;
    for (std::string line; std::getline(in, line);) {
      auto v = nuvra::json::parse(line);
      if (!v) {
        out.push_back(-1);
        continue;
      }
      out.push_back(v->as_object().at("sequence").to_number<std::int64_t>());
    }
    return out;
  }

  std::string project_;
  std::string root_;
};

TEST_F(ChatStoreRecoveryTest, KilledTurnsAreRecoveredInAFreshProcess) {
  std::mt19937 random(std::random_device{}());
  constexpr int kRounds = 24;
  int killed_mid_turn = 0;
  for (int round = 0; round < kRounds; ++round) {
    pid_t worker = start_turns(round);
    // Waits 20 to 419 ms, so the kills land at different steps of a turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
    ::kill(worker, SIGKILL);
    // The worker loops without end, so any other result means a step failed before the kill.
    ASSERT_EQ(wait_exit(worker), -SIGKILL) << "the worker stopped on its own in round " << round;
    // Adds 0 or 1 per round. A worker finishes one run before it starts the next, and recovery
    // clears the table between rounds, so at most one run can be open here.
    killed_mid_turn +=
        rows("SELECT count(*) FROM chat_runs WHERE state = 'in_progress'")[0][0] != "0";
    pid_t recovery = start_probe({"recover"});
    ASSERT_EQ(wait_exit(recovery), 0) << "recovery failed in round " << round << "\n"
                                      << nuvra::testing::read_file(log());
    ASSERT_EQ(rows("SELECT count(*) FROM chat_runs WHERE state NOT IN ('complete', 'error')")[0][0],
              "0")
        << "round " << round;
  }
  // Guards against an empty pass: if no kill hit an open turn, the checks on recovered runs would
  // prove nothing.
  EXPECT_GT(killed_mid_turn, 0);

  // Run rows and the ledger agree; every recovered run says why, once.
  const auto disagree = rows(
      "SELECT r.run_id, r.state, e.state FROM chat_runs r JOIN execution_runs e ON e.id = "
      "r.execution_run_id WHERE NOT ((r.state = 'complete' AND e.state = 'completed') OR "
      "(r.state = 'error' AND e.state = 'failed'))");
  EXPECT_TRUE(disagree.empty()) << disagree.size() << " run(s) disagree, first "
                                << (disagree.empty() ? "" : disagree[0][0]);
  const auto recovered = rows(
      "SELECT r.run_id, r.error_code, r.error_message, (SELECT count(*) FROM chat_run_events ev "
      "WHERE ev.run_id = r.run_id AND ev.event_type = 'run.reconciled') FROM chat_runs r WHERE "
      "r.state = 'error'");
  // Each round that was killed in the middle of a turn must leave exactly one run in error, no
  // more and no less.
  EXPECT_EQ(static_cast<int>(recovered.size()), killed_mid_turn);
  for (const auto& row : recovered) {
    EXPECT_EQ(row[1], "chat_run_owner_exited") << row[0];
    EXPECT_EQ(row[2], std::string(cs::kOwnerExitedReason.message)) << row[0];
    // Exactly one reconcile event, although recovery ran again in every later round.
    EXPECT_EQ(row[3], "1") << row[0];
  }

  // One more append per session cuts any line a killed append left behind.
  pid_t settle = start_probe({"settle", root_, std::to_string(kSessions)});
  ASSERT_EQ(wait_exit(settle), 0) << nuvra::testing::read_file(log());
  for (const auto& row :
       rows("SELECT session_id, last_sequence, event_count FROM chat_v2_session_ledgers")) {
    const std::int64_t last = std::stoll(row[1]);
    // Numbers start at 1 and grow by one, so the last sequence must equal the count of events.
    EXPECT_EQ(row[1], row[2]) << row[0];
    // The main ledger is held to the strict rule: exactly 1 to last, one per line. A damaged line
    // would appear as -1 and fail.
    const auto seen = sequences_in(cs::chat_ledger_path(row[0]));
    ASSERT_EQ(static_cast<std::int64_t>(seen.size()), last) << row[0];
    for (std::int64_t i = 0; i < last; ++i) ASSERT_EQ(seen[i], i + 1) << row[0];
    // The project copy is written after the commit: it may miss lines, never repeat one.
    std::int64_t previous = 0;
    for (std::int64_t s :
         sequences_in(fs::path(root_) / "Chat" / row[0] / "ledgers" / "session.jsonl")) {
      // A damaged line in the copy is passed over and leaves the previous number unchanged, so the
      // next good line is still compared with the last good one.
      if (s < 0) continue;
      EXPECT_GT(s, previous) << row[0];
      EXPECT_LE(s, last) << row[0];
      previous = s;
    }
  }
  // Stream sequences have no gap in any session.
  for (const auto& row : rows("SELECT session_id, count(*), max(sequence) FROM "
                              "chat_v2_stream_events GROUP BY session_id")) {
    // If sequences are distinct and start at 1, the count equals the highest one; a lost number
    // would make the maximum larger.
    EXPECT_EQ(row[1], row[2]) << row[0];
  }
  // Every session folder was written.
  for (int s = 0; s < kSessions; ++s) {
    // The folder name joins the thread title "Session" and the session id, for example
    // Session--session-0.
    EXPECT_TRUE(fs::exists(fs::path(root_) / "Chat" / ("Session--session-" + std::to_string(s)) /
                           "session.nuvra.json"));
  }
}

TEST_F(ChatStoreRecoveryTest, TwoProcessesShareOneSessionLedgerWithoutGapsOrRepeats) {
  constexpr int kEach = 150;
  // Both started at once, without waiting for the first's start-up, so their appends overlap.
  const auto appender = [&] {
    // This starts the program without waiting for its ready signal, unlike start_probe().
    return nuvra::testing::spawn_program_logged(
        NUVRA_CHAT_STORE_PROBE, {"append", root_, std::to_string(kEach)}, log().string());
  };
  pid_t a = appender();
  pid_t b = appender();
  ASSERT_EQ(wait_exit(a), 0) << nuvra::testing::read_file(log());
  ASSERT_EQ(wait_exit(b), 0) << nuvra::testing::read_file(log());
  const auto seen = sequences_in(cs::chat_ledger_path("shared"));
  // Two writers with 150 appends each must give 300 lines. The loop below then requires 1 to 300
  // in file order, so neither a repeated number nor a swapped pair would pass.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(2 * kEach));
  for (std::size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(rows("SELECT last_sequence FROM chat_v2_session_ledgers")[0][0], "300");
}

// The desktop program ends the runs a killed process left in progress as it starts.
TEST_F(ChatStoreRecoveryTest, DesktopStartEndsTheTurnsOfAKilledProcess) {
  int round = 0;
  for (;; ++round) {
    // Bounds the search: a kill can fall between two turns and leave nothing open, so the attempt
    // is repeated with a longer run, up to 20 times.
    ASSERT_LT(round, 20) << "no worker was killed in the middle of a turn";
    // Run ids contain the round, so each attempt needs a new number to avoid reusing an id from
    // the one before.
    pid_t worker = start_turns(1000 + round);
    // The wait grows from 50 ms by 37 ms each time, which moves the kill to another point of the
    // turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * round));
    ::kill(worker, SIGKILL);
    ASSERT_EQ(wait_exit(worker), -SIGKILL);
    if (rows("SELECT count(*) FROM chat_runs WHERE state = 'in_progress'")[0][0] != "0") break;
  }
  // Taken before the desktop program starts, since afterwards these runs can no longer be found by
  // their state.
  const auto left = rows("SELECT run_id FROM chat_runs WHERE state = 'in_progress'");

  // Without a display the program runs head-less. These settings have to be in place before the
  // spawn, which passes on this process's environment.
  env_.unset("DISPLAY");
  env_.unset("WAYLAND_DISPLAY");
  env_.set("NUVRA_LOG_STYLE", "never");
  env_.set("XDG_RUNTIME_DIR", (temp_path() / "runtime").string());
  const fs::path log = temp_path() / "desktop.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Standard error goes to a file, because the loop below polls it for the line that marks the end
  // of start-up.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = NUVRA_DESKTOP_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t desktop = 0;
  // posix_spawn returns an error number directly, and 0 means the process was created.
  ASSERT_EQ(posix_spawn(&desktop, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The recovery is a start-up task of the setup hook, done before its timing line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while (text.find("[StartupPerf] shell setup finished") == std::string::npos) {
    // On a timeout the program is killed and reaped before the test fails, so it does not outlive
    // the test.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(desktop, SIGKILL);
      (void)wait_exit(desktop);
      FAIL() << "the desktop program did not finish its start-up:\n" << text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = nuvra::testing::read_file(log);
  }
  ::kill(desktop, SIGTERM);
  // Exit code 0 means the program handled SIGTERM and shut down itself; dying from the signal
  // would give -15.
  EXPECT_EQ(wait_exit(desktop), 0) << text;

  EXPECT_EQ(rows("SELECT count(*) FROM chat_runs WHERE state = 'in_progress'")[0][0], "0");
  // Checks exactly the runs that were open before the start, so a run that was deleted instead of
  // ended would fail the row count.
  for (const auto& run : left) {
    const auto row =
        rows("SELECT state, error_code FROM chat_runs WHERE run_id = '" + run[0] + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], "error") << run[0];
    EXPECT_EQ(row[0][1], "chat_run_owner_exited") << run[0];
  }
}

}  // namespace
