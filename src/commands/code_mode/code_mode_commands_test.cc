/*
 * Drives the code mode commands through a command harness against a migrated app database and
 * checks their JSON answers. Two tests replay case files; the others build their own state, either
 * through commands or by direct SQL, and then read back timelines, terminals and audit rows.
 * Terminals and their audit events outlive a single call, so the terminal tests depend on the
 * order of their steps and end by accounting for what they opened.
 */
#include "commands/code_mode/code_mode_commands.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/shared_helpers/project_terminal_audit.h"
#include "domain/shared_helpers/project_terminals.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/commands/command_cases.h"
#include "testing/commands/command_harness.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::code_mode {
namespace {

class CodeModeCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The tests insert into and query tables such as projects and audit_events directly, so the
    // migrations must be registered before any test body opens the database.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(CodeModeCommandsTest, Cases) { run_cases(NUVRA_CODE_MODE_CASES); }

// The second case file is found beside the first one, so the two must stay in the same folder.
TEST_F(CodeModeCommandsTest, ArgumentRecordCases) {
  run_cases(std::filesystem::path(NUVRA_CODE_MODE_CASES).parent_path() /
            "code_mode_records.cases");
}

TEST_F(CodeModeCommandsTest, TimelineHoldsTheSessionAndItsEventsInOrder) {
  nuvra::testing::CommandHarness h;
  ASSERT_TRUE(
      h.call("code_mode_upsert_session", R"({"input":{"sessionId":"s1","projectId":"p"}})").ok);
  // One call per event, so the numbering has to continue across calls and not just within one
  // batch. The index is spliced in as a bare number, giving bodyJson the values 0, 1 and 2.
  for (int i = 0; i < 3; ++i) {
    auto appended =
        h.call("code_mode_append_session_events",
               R"({"input":{"sessionId":"s1","projectId":"p","events":[{"occurredAt":)"
               R"("2026-01-01T00:00:00Z","eventType":"note","source":"user","bodyJson":)" +
                   std::to_string(i) + "}]}}");
    ASSERT_TRUE(appended.ok) << appended.json;
  }
  // The padded id must find the session stored as "s1", which shows that the command trims it.
  auto timeline = h.call("code_mode_get_session_timeline", R"({"sessionId":" s1 "})");
  ASSERT_TRUE(timeline.ok) << timeline.json;
  const boost::json::value v = *json::parse(timeline.json);
  EXPECT_EQ(v.at("session").at("id"), "s1");
  const auto& events = v.at("events").as_array();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Sequences start at 1: the event at index 0 has sequence 1, the one at index 2 has sequence
    // 3.
    EXPECT_EQ(events[i].at("sequence"), static_cast<std::int64_t>(i + 1));
  }
}

// A session's folders: its project's root, its worktree and its runs' bindings; a deleted
// session is unknown, and a folder beside a root is not beneath it.
TEST_F(CodeModeCommandsTest, ProjectTerminalOpensOnlyInTheSessionsFolders) {
  namespace fs = std::filesystem;
  // Canonical because the answers are compared with this path as text; a symbolic link in the
  // temporary folder's own path would otherwise make equal folders look different.
  const fs::path root = fs::canonical(temp_path()) / "proj";
  for (const char* d : {"proj/sub", "projx", "tree", "bound", "elsewhere"}) {
    fs::create_directories(temp_path() / d);
  }
  // Kept to the end of the program: the closed shells report their exit through it later.
  nuvra::testing::CommandHarness& h = *new nuvra::testing::CommandHarness();
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    const std::string tree = (fs::canonical(temp_path()) / "tree").string();
    const std::string bound = (fs::canonical(temp_path()) / "bound").string();
    // The rows below name a tenant and a company that are not inserted here, so foreign key
    // enforcement is switched off. SQLite keeps this setting per connection, so it does not reach
    // the connections that the commands use.
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys = OFF"));
    // Three folders become reachable from thread th1: "proj" as the root of its project p1, "tree"
    // through the codeWorktree path in its metadata, and "bound" through the workspace binding of
    // its run r1. Thread "gone" differs by having deleted_at set. "projx" and "elsewhere" are
    // bound to nothing.
    ASSERT_TRUE(c->exec(
        "INSERT INTO projects (id, tenant_id, company_id, slug, name, status, created_by, "
        "updated_by, created_at, updated_at, workspace_root) VALUES ('p1', 't', 'c', 'p1', 'P', "
        "'active', 'u', 'u', 'x', 'x', '" +
        root.string() +
        "');"
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, project_id, "
        "metadata_json, created_at, updated_at) VALUES ('th1', 'key1', 'nuvra', 'T', 'p1', "
        "json_object('codeWorktree', json_object('path', '" +
        tree +
        "', 'branch', 'b', "
        "'sourceRoot', '" +
        root.string() +
        "', 'projectId', 'p1', 'createdAt', 'x')), 'x', 'x');"
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, created_at, "
        "updated_at, deleted_at) VALUES ('gone', 'gone-key', 'nuvra', 'T', 'x', 'x', 'x');"
        "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
        "created_at, updated_at) VALUES ('e1', 'chat', 'chat_run', 'r1', 'e1', 'completed', "
        "'x', 'x');"
        "INSERT INTO chat_runs (run_id, thread_id, source, runtime_family, runtime_backend, "
        "origin, environment, state, started_at, execution_run_id) VALUES ('r1', 'th1', 's', "
        "'f', 'b', 'o', 'e', 'done', 'x', 'e1');"
        "INSERT INTO run_workspace_bindings (run_id, workspace_kind, path, storage_mode, "
        "cleanup_policy, created_by, redaction, created_at, updated_at) VALUES ('r1', 'k', '" +
        bound + "', 'm', 'c', 'u', 'r', 'x', 'x');"));
  }
  auto open = [&](const std::string& session, const fs::path& dir) {
    boost::json::object input{{"sessionId", session}, {"projectRoot", dir.string()}};
    return h.call("project_terminal_open",
                  boost::json::serialize(boost::json::object{{"input", input}}));
  };
  struct Case {
    std::string session;
    fs::path dir;
    std::string error;  // empty: opens
  };
  // The thread id and the source session key both name the same chat, and an id may be padded.
  // "projx" begins with the same letters as "proj", so a plain text prefix check would wrongly
  // accept it. The path through ".." must be resolved before it is compared. The last row uses an
  // allowed folder, so its error can come only from the 257-character id.
  const Case cases[] = {
      {" th1 ", root / "sub", ""},
      {"key1", temp_path() / "tree", ""},
      {"th1", temp_path() / "bound", ""},
      {"th1", temp_path() / "proj" / ".." / "proj", ""},
      {"th1", temp_path() / "projx", "terminal_cwd_not_bound"},
      {"th1", temp_path() / "elsewhere", "terminal_cwd_not_bound"},
      {"gone", root, "terminal_session_unknown"},
      {"gone-key", root, "terminal_session_unknown"},
      // No chat has this key: every project's root counts.
      {"no-such-chat", root, ""},
      {std::string(257, 's'), root, "terminal_session_invalid"},
  };
  for (const Case& c : cases) {
    auto out = open(c.session, c.dir);
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok) << c.session << " " << c.dir << ": " << out.json;
      const boost::json::value v = *json::parse(out.json);
      // The answer holds the resolved folder, so "proj/../proj" comes back as "proj".
      EXPECT_EQ(v.at("projectRoot").as_string(), fs::canonical(c.dir).string());
      EXPECT_EQ(v.at("sessionId").as_string(), std::string(trim(c.session)));
    } else {
      EXPECT_EQ(out.error(), c.error) << c.session << " " << c.dir;
    }
  }
  auto status = h.call("project_terminal_status", R"({"input":{"sessionId":"th1"}})");
  ASSERT_TRUE(status.ok);
  const boost::json::value v = *json::parse(status.json);
  // Terminals are kept by trimmed session id. The last successful opening for "th1" was
  // "proj/../proj", so its status shows the project root; the refused openings of "projx" and
  // "elsewhere" that followed left it in place.
  EXPECT_EQ(v.at("projectRoot").as_string(), root.string());
  EXPECT_EQ(v.at("shell").as_string(), "shell");
  const std::string id(v.at("terminalId").as_string());
  // A close that names another terminal answers false and must leave the session's shell running,
  // since the next close with the real id still answers true.
  auto wrong = h.call("project_terminal_close",
                      R"({"input":{"sessionId":"th1","terminalId":"not-this-one"}})");
  EXPECT_EQ(wrong.json, "false");
  auto closed = h.call("project_terminal_close",
                       R"({"input":{"sessionId":"th1","terminalId":")" + id + R"("}})");
  EXPECT_EQ(closed.json, "true");
  // Without a terminalId the close applies to whatever terminal the session has, here the one
  // opened in the case list.
  EXPECT_EQ(h.call("project_terminal_close", R"({"input":{"sessionId":"no-such-chat"}})").json,
            "true");
  EXPECT_EQ(h.call("project_terminal_status", R"({"input":{"sessionId":"th1"}})").json, "null");
  // Every shell is ended here, so none reports its exit while the program is going away.
  domain::shared_helpers::stop_all_project_terminals();
}

// Rows of terminals an earlier run left open close "app_ended", 500 a pass, oldest first;
// a row without a terminal id is never closed, a live terminal's row stays open.
// (Shells of earlier tests may still close into this database: only these rows are counted.)
TEST_F(CodeModeCommandsTest, StaleTerminalRowsCloseInPassesOfFiveHundred) {
  namespace sh = domain::shared_helpers;
  // The ids are padded to four digits so that their text order matches their numeric order, which
  // the max() check further down relies on.
  for (int i = 0; i < 600; ++i) {
    sh::record_terminal_audit_event(sh::TerminalAuditRecord{.session_id = "chat-" + std::to_string(i),
                                                            .terminal_id = fmt::format("t-{:04}", i),
                                                            .project_root = "/p",
                                                            .shell = "shell",
                                                            .project_id = "proj"});
  }
  sh::record_terminal_audit_event(sh::TerminalAuditRecord{.session_id = "chat-x", .terminal_id = ""});
  // Counts the closed rows of this test and checks that every one of them is well formed: each sum
  // adds 1 per row that meets its condition, so it must equal the count. json_type gives 'null'
  // only when exitCode is present as a JSON null; a missing key would give SQL NULL and lower the
  // sum. The last sum ties a row to its chat: 't-0042' gives '0042', then 42, which must match
  // scope 'chat-42'.
  auto closed_count = [] {
    auto c = storage::open_app_database();
    auto st = c->prepare(
        "SELECT count(*), sum(json_extract(details_json, '$.reason') = 'app_ended'), "
        "sum(json_type(details_json, '$.exitCode') = 'null'), min(project_id), "
        "sum(scope_id = 'chat-' || CAST(CAST(substr(json_extract(details_json, '$.terminalId'), 3) "
        "AS INTEGER) AS TEXT)) FROM audit_events WHERE event_type = 'chat.terminal.closed' "
        "AND json_extract(details_json, '$.terminalId') LIKE 't-%'");
    EXPECT_TRUE(st);
    EXPECT_EQ(*st->step(), storage::StepResult::kRow);
    EXPECT_EQ(st->column_int64(0), st->column_int64(1));
    EXPECT_EQ(st->column_int64(0), st->column_int64(2));
    EXPECT_EQ(st->column_int64(0), st->column_int64(4));
    if (st->column_int64(0) > 0) {
      EXPECT_EQ(st->column_text(3), "proj");
    }
    return st->column_int64(0);
  };
  // The first pass closes 500 of the 600 rows and leaves 100.
  sh::close_stale_terminal_audit_rows();
  EXPECT_EQ(closed_count(), 500);
  {
    auto c = storage::open_app_database();
    auto st = c->prepare(
        "SELECT max(json_extract(details_json, '$.terminalId')) FROM audit_events "
        "WHERE event_type = 'chat.terminal.closed' AND "
        "json_extract(details_json, '$.terminalId') LIKE 't-%'");
    ASSERT_TRUE(st);
    (void)st->step();
    // With 500 rows closed and t-0499 the highest among them, they must be t-0000 through t-0499,
    // the ones recorded first.
    EXPECT_EQ(st->column_text(0), "t-0499");
  }
  sh::close_stale_terminal_audit_rows();
  EXPECT_EQ(closed_count(), 600);
  // Nothing is left to close, so the count stays at 600: a closed row does not get a second
  // closing event.
  sh::close_stale_terminal_audit_rows();
  EXPECT_EQ(closed_count(), 600);
}

}  // namespace
}  // namespace nuvra::commands::code_mode
