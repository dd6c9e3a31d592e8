#include "commands/code_mode/chat_worktree_commands.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/code_mode/chat_worktree_records.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/commands/command_cases.h"
#include "testing/commands/command_harness.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::code_mode {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;

// An external project "app" that is a real repository, and the chat thread "th-1" (session key
// "0b9f6a1e-2c3d-4e5f-8a9b-77C1D2E3F4A5") of it.
class ChatWorktreeTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env_.set(v, "t");
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) env_.set(v, "t@x.test");
    code_ = fs::canonical(temp_path()) / "code";
    source_ = code_ / "app";
    fs::create_directories(source_);
    std::ofstream(source_ / "a.txt") << "a\n";
    ASSERT_EQ(sh("cd '" + source_.string() +
                 "' && git init -q -b main && git add a.txt && git commit -q -m one"),
              0);
    const bj::value company = *json::parse(
        h_.call("opc_company_create", R"({"input":{"name":"C"}})").json);
    auto project = h_.call(
        "opc_project_create",
        json::write(bj::object{{"input", bj::object{{"companyId", company.at("id")},
                                                    {"name", "App"},
                                                    {"workspaceMode", "external"},
                                                    {"workspaceRoot", source_.string()}}}}));
    ASSERT_TRUE(project.ok) << project.json;
    project_id_ = std::string(json::parse(project.json)->at("id").as_string());
    sql("INSERT INTO chat_threads (thread_id, source_session_key, source, title, project_id, "
        "created_at, updated_at) VALUES ('th-1', '0b9f6a1e-2c3d-4e5f-8a9b-77C1D2E3F4A5', 'nuvra', "
        "'T', '" + project_id_ + "', 'x', 'x'), ('th-none', 'k-none', 'nuvra', 'T', NULL, 'x', 'x')");
  }
  static int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  void sql(const std::string& text) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(text));
  }
  std::int64_t count(const std::string& query) {
    auto c = storage::open_app_database();
    auto st = c->prepare(query);
    EXPECT_TRUE(st);
    (void)st->step();
    return st->column_int64(0);
  }
  bj::value call(const std::string& command, const std::string& input) {
    auto r = h_.call(command, R"({"input":)" + input + "}");
    EXPECT_TRUE(r.ok) << command << " " << r.json;
    return r.ok ? *json::parse(r.json) : bj::value();
  }

  nuvra::testing::CommandHarness h_;
  fs::path code_;
  fs::path source_;
  std::string project_id_;
};

TEST_F(ChatWorktreeTest, CreateArchiveAndCreateAgain) {
  const bj::value created =
      call("code_session_worktree_create", R"({"sessionId":" 0b9f6a1e-2c3d-4e5f-8a9b-77C1D2E3F4A5 "})");
  ASSERT_EQ(created.at("status"), "created") << created;
  const fs::path tree = code_ / "app-worktrees" / "nuvra-chat-d2e3f4a5";
  EXPECT_EQ(created.at("worktree").at("path").as_string(), tree.string());
  EXPECT_EQ(created.at("worktree").at("branch"), "nuvra/chat-d2e3f4a5");
  EXPECT_EQ(created.at("worktree").at("baseRef"), "main");
  EXPECT_TRUE(fs::exists(tree / "a.txt"));
  const bj::value manifest =
      *json::parse(nuvra::testing::read_file(code_ / "app-worktrees" / ".nuvra" /
                                             "nuvra-chat-d2e3f4a5.json"));
  EXPECT_EQ(manifest.at("archivedAt"), nullptr);
  EXPECT_EQ(manifest.at("canonicalSource"), "chat_threads.metadata_json.codeWorktree");
  // An external project's exclude file gets no worktree entry (its manifest line is the
  // project's own).
  EXPECT_EQ(nuvra::testing::read_file(source_ / ".git" / "info" / "exclude").find("/worktrees/"),
            std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM approval_records WHERE trigger_kind = 'code_worktree' AND "
                  "status = 'approved' AND scope_id = '0b9f6a1e-2c3d-4e5f-8a9b-77C1D2E3F4A5' AND "
                  "json_extract(payload_json, '$.codeWorktreeApprovalV1.operation') = 'create'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE event_type = 'chat.worktree.created'"), 1);
  EXPECT_EQ(call("code_session_worktree_create", R"({"sessionId":"th-1"})").at("reasonCode"),
            "worktree_exists");

  // Uncommitted work blocks the archive until it is to be discarded.
  std::ofstream(tree / "new.txt") << "x\n";
  std::ofstream(tree / "a.txt") << "changed\n";
  const bj::value blocked = call("code_session_worktree_archive", R"({"sessionId":"th-1"})");
  EXPECT_EQ(blocked.at("reasonCode"), "uncommitted_changes");
  EXPECT_EQ(blocked.at("uncommittedFiles"), 2);
  EXPECT_TRUE(fs::exists(tree / "new.txt"));
  const bj::value archived =
      call("code_session_worktree_archive", R"({"sessionId":"th-1","discardChanges":true})");
  EXPECT_EQ(archived.at("status"), "archived") << archived;
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(sh("cd '" + source_.string() + "' && git rev-parse --verify nuvra/chat-d2e3f4a5"), 0);
  EXPECT_NE(json::parse(nuvra::testing::read_file(code_ / "app-worktrees" / ".nuvra" /
                                                  "nuvra-chat-d2e3f4a5.json"))
                ->at("archivedAt"),
            nullptr);
  EXPECT_EQ(call("code_session_worktree_archive", R"({"sessionId":"th-1"})").at("reasonCode"),
            "worktree_missing");

  // The kept branch makes the next worktree take "-2".
  const bj::value again = call("code_session_worktree_create",
                               R"({"sessionId":"0b9f6a1e-2c3d-4e5f-8a9b-77C1D2E3F4A5"})");
  EXPECT_EQ(again.at("worktree").at("branch"), "nuvra/chat-d2e3f4a5-2");
  // A folder deleted by hand: no git, the record goes.
  fs::remove_all(std::string(again.at("worktree").at("path").as_string()));
  EXPECT_EQ(call("code_session_worktree_archive", R"({"sessionId":"th-1"})").at("status"),
            "archived");
}

TEST_F(ChatWorktreeTest, RefusalsLeaveNothingBehind) {
  EXPECT_EQ(call("code_session_worktree_create", R"({"sessionId":"nobody"})").at("reasonCode"),
            "session_unknown");
  EXPECT_EQ(call("code_session_worktree_create", R"({"sessionId":"k-none"})").at("reasonCode"),
            "project_missing");
  EXPECT_EQ(call("code_session_worktree_create", R"({"sessionId":"th-1","branchName":"HEAD"})")
                .at("reasonCode"),
            "branch_name_invalid");
  EXPECT_EQ(count("SELECT count(*) FROM approval_records"), 0);
  EXPECT_FALSE(fs::exists(code_ / "app-worktrees"));
  auto null_discard =
      h_.call("code_session_worktree_archive", R"({"input":{"sessionId":"th-1","discardChanges":null}})");
  EXPECT_FALSE(null_discard.ok);
}

// A managed project keeps its worktrees inside itself and git ignores them, once.
TEST_F(ChatWorktreeTest, AManagedProjectGetsTheExcludeBlockOnce) {
  sql("UPDATE projects SET workspace_mode = 'managed' WHERE id = '" + project_id_ + "'");
  const fs::path projects = data_dir() / "work" / "Projects";
  (void)projects;
  // The thread's project lies in the work root's projects folder only when that is so; the
  // block goes in through the record step for such projects.
  domain::code_mode::ensure_worktree_git_exclude(source_);
  domain::code_mode::ensure_worktree_git_exclude(source_);
  const std::string exclude = nuvra::testing::read_file(source_ / ".git" / "info" / "exclude");
  EXPECT_EQ(exclude.find("# Nuvra chat worktrees\n/worktrees/\n"),
            exclude.rfind("# Nuvra chat worktrees\n/worktrees/\n"));
  EXPECT_NE(exclude.find("# Nuvra chat worktrees\n/worktrees/\n"), std::string::npos);
  // A last line without its line feed gets one before the block.
  std::ofstream(source_ / ".git" / "info" / "exclude", std::ios::trunc) << "*.log";
  domain::code_mode::ensure_worktree_git_exclude(source_);
  EXPECT_EQ(nuvra::testing::read_file(source_ / ".git" / "info" / "exclude"),
            "*.log\n# Nuvra chat worktrees\n/worktrees/\n");
  std::ofstream(source_ / ".git" / "info" / "exclude", std::ios::trunc) << "  /worktrees/  \n";
  domain::code_mode::ensure_worktree_git_exclude(source_);
  EXPECT_EQ(nuvra::testing::read_file(source_ / ".git" / "info" / "exclude"), "  /worktrees/  \n");
}

}  // namespace
}  // namespace nuvra::commands::code_mode
