// The chat store across a kill: worker processes run chat turns and are killed with SIGKILL at
// random moments; a fresh process then recovers. No run stays in progress, rows and ledger
// agree, and no ledger sequence is lost or repeated. Also two processes on one session ledger.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/chat_store/records.h"
#include "domain/chat_store/restart_recovery.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/stream_events.h"
#include "domain/chat_store/stream_ledger.h"
#include "domain/chat_store/threads.h"
#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace cs = nuvra::domain::chat_store;
using nuvra::storage::Connection;
using nuvra::storage::StepResult;

constexpr int kSessions = 3;

// Runs `body` in a child process; the child's exit code is 0 when the body returned true.
pid_t spawn(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

cs::AppendChatV2LedgerEventInput ledger_event(std::string session, std::optional<std::string> run,
                                              std::string type, const std::string& root) {
  cs::AppendChatV2LedgerEventInput in;
  in.session_id = std::move(session);
  in.run_id = std::move(run);
  in.source_id = "nuvra_runtime";
  in.event_type = std::move(type);
  in.payload_json = boost::json::object{{"note", "x"}};
  in.project_workspace_root = root;
  return in;
}

// One worker: chat turns without end until it is killed.
bool run_turns(int round, const std::string& project, const std::string& root) {
  auto c = nuvra::storage::open_app_database();
  if (!c) return false;
  for (int i = 0;; ++i) {
    // Each round starts on another session, so a loaded machine that is slow to get past the
    // first turn still reaches every session in some round.
    const std::string session = "session-" + std::to_string((i + round) % kSessions);
    const std::string run = "run-" + std::to_string(round) + "-" + std::to_string(i);
    cs::UpsertChatThreadInput thread;
    thread.thread_id = session;
    thread.source_session_key = session;
    thread.source = "chat_v2";
    thread.title = "Session";
    thread.status = "active";
    thread.project_id = project;
    if (!cs::upsert_chat_thread_row(*c, thread)) return false;
    cs::StartChatRunInput start;
    start.run_id = run;
    start.thread_id = session;
    start.assistant_message_id = "a-" + run;
    start.source = "chat_v2";
    start.runtime_family = "nuvra";
    start.runtime_backend = "local";
    start.state = "in_progress";
    if (!cs::insert_chat_run_transaction(*c, start)) return false;
    cs::AppendChatMessageInput reply;
    reply.message_id = "a-" + run;
    reply.thread_id = session;
    reply.run_id = run;
    reply.role = "assistant";
    reply.source = "chat_v2";
    reply.status = "streaming";
    reply.message_schema_version = 1;
    reply.protocol_version = 1;
    reply.parts_json = boost::json::array();
    reply.metadata_json = boost::json::object();
    if (!cs::store_chat_message(*c, reply)) return false;
    if (!cs::append_chat_v2_ledger_event(*c, ledger_event(session, run, "run.started", root))) {
      return false;
    }
    for (int d = 0; d < 3; ++d) {
      cs::AppendChatV2StreamEventInput delta;
      delta.session_id = session;
      delta.turn_id = run;
      delta.message_id = "a-" + run;
      delta.event_type = "message_delta";
      delta.payload_json = boost::json::object{{"delta", "w" + std::to_string(d)}};
      if (!cs::append_chat_v2_stream_event(*c, delta)) return false;
      if (!cs::append_chat_v2_ledger_event(*c, ledger_event(session, run, "message.delta", root))) {
        return false;
      }
    }
    cs::FinishChatRunInput finish;
    finish.run_id = run;
    finish.state = "complete";
    if (!cs::commit_chat_run_terminal(*c, finish)) return false;
  }
}

class ChatStoreRecoveryTest : public nuvra::testing::TestEnvironment {
 protected:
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
    pid_t worker = spawn([&] { return run_turns(round, project_, root_); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
    ::kill(worker, SIGKILL);
    ASSERT_EQ(wait_exit(worker), -SIGKILL) << "the worker stopped on its own in round " << round;
    killed_mid_turn +=
        rows("SELECT count(*) FROM chat_runs WHERE state = 'in_progress'")[0][0] != "0";
    pid_t recovery = spawn([] {
      auto c = nuvra::storage::open_app_database();
      return c && cs::recover_orphaned_lean_chat_runs(*c).has_value();
    });
    ASSERT_EQ(wait_exit(recovery), 0) << "recovery failed in round " << round;
    ASSERT_EQ(rows("SELECT count(*) FROM chat_runs WHERE state NOT IN ('complete', 'error')")[0][0],
              "0")
        << "round " << round;
  }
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
  EXPECT_EQ(static_cast<int>(recovered.size()), killed_mid_turn);
  for (const auto& row : recovered) {
    EXPECT_EQ(row[1], "chat_run_owner_exited") << row[0];
    EXPECT_EQ(row[2], std::string(cs::kOwnerExitedReason.message)) << row[0];
    EXPECT_EQ(row[3], "1") << row[0];
  }

  // One more append per session cuts any line a killed append left behind.
  pid_t settle = spawn([&] {
    auto c = nuvra::storage::open_app_database();
    for (int s = 0; s < kSessions; ++s) {
      if (!cs::append_chat_v2_ledger_event(*c, ledger_event("session-" + std::to_string(s),
                                                            std::nullopt, "session.idle", root_))) {
        return false;
      }
    }
    return true;
  });
  ASSERT_EQ(wait_exit(settle), 0);
  for (const auto& row :
       rows("SELECT session_id, last_sequence, event_count FROM chat_v2_session_ledgers")) {
    const std::int64_t last = std::stoll(row[1]);
    EXPECT_EQ(row[1], row[2]) << row[0];
    const auto seen = sequences_in(cs::chat_ledger_path(row[0]));
    ASSERT_EQ(static_cast<std::int64_t>(seen.size()), last) << row[0];
    for (std::int64_t i = 0; i < last; ++i) ASSERT_EQ(seen[i], i + 1) << row[0];
    // The project copy is written after the commit: it may miss lines, never repeat one.
    std::int64_t previous = 0;
    for (std::int64_t s :
         sequences_in(fs::path(root_) / "Chat" / row[0] / "ledgers" / "session.jsonl")) {
      if (s < 0) continue;
      EXPECT_GT(s, previous) << row[0];
      EXPECT_LE(s, last) << row[0];
      previous = s;
    }
  }
  // Stream sequences have no gap in any session.
  for (const auto& row : rows("SELECT session_id, count(*), max(sequence) FROM "
                              "chat_v2_stream_events GROUP BY session_id")) {
    EXPECT_EQ(row[1], row[2]) << row[0];
  }
  // Every session folder was written.
  for (int s = 0; s < kSessions; ++s) {
    EXPECT_TRUE(fs::exists(fs::path(root_) / "Chat" / ("Session--session-" + std::to_string(s)) /
                           "session.nuvra.json"));
  }
}

TEST_F(ChatStoreRecoveryTest, TwoProcessesShareOneSessionLedgerWithoutGapsOrRepeats) {
  constexpr int kEach = 150;
  auto appender = [&] {
    auto c = nuvra::storage::open_app_database();
    for (int i = 0; i < kEach; ++i) {
      if (!cs::append_chat_v2_ledger_event(*c,
                                           ledger_event("shared", std::nullopt, "tick", root_))) {
        return false;
      }
    }
    return true;
  };
  pid_t a = spawn(appender);
  pid_t b = spawn(appender);
  ASSERT_EQ(wait_exit(a), 0);
  ASSERT_EQ(wait_exit(b), 0);
  const auto seen = sequences_in(cs::chat_ledger_path("shared"));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(2 * kEach));
  for (std::size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(rows("SELECT last_sequence FROM chat_v2_session_ledgers")[0][0], "300");
}

// The desktop program ends the runs a killed process left in progress as it starts.
TEST_F(ChatStoreRecoveryTest, DesktopStartEndsTheTurnsOfAKilledProcess) {
  int round = 0;
  for (;; ++round) {
    ASSERT_LT(round, 20) << "no worker was killed in the middle of a turn";
    pid_t worker = spawn([&] { return run_turns(1000 + round, project_, root_); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * round));
    ::kill(worker, SIGKILL);
    ASSERT_EQ(wait_exit(worker), -SIGKILL);
    if (rows("SELECT count(*) FROM chat_runs WHERE state = 'in_progress'")[0][0] != "0") break;
  }
  const auto left = rows("SELECT run_id FROM chat_runs WHERE state = 'in_progress'");

  env_.unset("DISPLAY");
  env_.unset("WAYLAND_DISPLAY");
  env_.set("NUVRA_LOG_STYLE", "never");
  env_.set("XDG_RUNTIME_DIR", (temp_path() / "runtime").string());
  const fs::path log = temp_path() / "desktop.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = NUVRA_DESKTOP_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t desktop = 0;
  ASSERT_EQ(posix_spawn(&desktop, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The recovery is a start-up task of the setup hook, done before its timing line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while (text.find("[StartupPerf] shell setup finished") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(desktop, SIGKILL);
      (void)wait_exit(desktop);
      FAIL() << "the desktop program did not finish its start-up:\n" << text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = nuvra::testing::read_file(log);
  }
  ::kill(desktop, SIGTERM);
  EXPECT_EQ(wait_exit(desktop), 0) << text;

  EXPECT_EQ(rows("SELECT count(*) FROM chat_runs WHERE state = 'in_progress'")[0][0], "0");
  for (const auto& run : left) {
    const auto row =
        rows("SELECT state, error_code FROM chat_runs WHERE run_id = '" + run[0] + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], "error") << run[0];
    EXPECT_EQ(row[0][1], "chat_run_owner_exited") << run[0];
  }
}

}  // namespace
