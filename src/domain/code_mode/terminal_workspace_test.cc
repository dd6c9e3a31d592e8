// Where a terminal of a chat session may start: the thread's project root, its worktree and the
// folders its runs were bound to; every project root for a key of no chat; a deleted thread is
// refused.
#include "domain/code_mode/terminal_workspace.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::code_mode {
namespace {

class TerminalWorkspaceTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    // Only the columns these lookups read matter; the owners of the rows are left out.
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys = OFF"));
    const std::string worktree =
        fmt::format(R"({{"codeWorktree":{{"path":"{}","branch":"b","sourceRoot":"/src",)"
                    R"("projectId":"p-tree","baseRef":null,"createdAt":"t","approvalId":null}}}})",
                    (temp_path() / "tree").string());
    for (const std::string& sql :
         {std::string(
              "INSERT INTO projects (id, tenant_id, company_id, slug, name, summary, status, "
              "workspace_root, created_by, updated_by, created_at, updated_at, archived_at) "
              "VALUES ('p1', 't', 'c', 'p1', 'P', '', 'active', ' /w/p1 ', 'u', 'u', 'a', 'a', "
              "NULL), ('p2', 't', 'c', 'p2', 'P', '', 'active', '   ', 'u', 'u', 'a', 'a', "
              "NULL), ('p3', 't', 'c', 'p3', 'P', '', 'active', '/w/p3', 'u', 'u', 'a', 'a', "
              "'gone')"),
          fmt::format("INSERT INTO chat_threads (thread_id, source_session_key, source, title, "
                      "project_id, metadata_json, created_at, updated_at, deleted_at) VALUES "
                      "('t1', 'key-1', 'chat_v2', 'T', ' p1 ', '{}', 'a', 'a', NULL), "
                      "('t2', 'key-2', 'chat_v2', 'T', NULL, '{{}}', 'a', 'a', NULL), "
                      "('t3', 'key-3', 'chat_v2', 'T', NULL, 'not json', 'a', 'a', 'x')",
                      worktree),
          // Each chat run names its own ledger run, made first.
          std::string(
              "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
              "created_at, updated_at) VALUES "
              "('e1', 'chat', 'chat_run', 'r1', 'e1', 'completed', 'a', 'a'), "
              "('e2', 'chat', 'chat_run', 'r2', 'e2', 'completed', 'a', 'a'), "
              "('e3', 'chat', 'chat_run', 'r3', 'e3', 'completed', 'a', 'a')"),
          std::string("INSERT INTO chat_runs (run_id, thread_id, source, runtime_family, "
                      "runtime_backend, origin, environment, state, started_at, execution_run_id) "
                      "VALUES ('r1', 't1', 's', 'f', 'b', 'o', 'e', 'done', 'a', 'e1'), "
                      "('r2', 't1', 's', 'f', 'b', 'o', 'e', 'done', 'a', 'e2'), "
                      "('r3', 't1', 's', 'f', 'b', 'o', 'e', 'done', 'a', 'e3')"),
          std::string(
              "INSERT INTO run_workspace_bindings (run_id, project_id, workspace_kind, path, "
              "storage_mode, cleanup_policy, created_by, redaction, created_at, updated_at) "
              "VALUES ('r1', NULL, 'k', '/w/run-a', 'm', 'c', 'u', 'r', 'a', 'a'), "
              "('r2', 'p-own', 'k', '/w/run-b', 'm', 'c', 'u', 'r', 'a', 'a'), "
              "('r3', '', 'k', '  ', 'm', 'c', 'u', 'r', 'a', 'a')")}) {
      ASSERT_TRUE(c->exec(sql)) << sql;
    }
  }

  std::string tree() const { return (temp_path() / "tree").string(); }

  std::string resolved(std::string_view key) {
    auto c = storage::open_app_database();
    if (!c) return c.error().text();
    auto roots = resolve_terminal_session_workspace(*c, key);
    if (!roots) return roots.error().text();
    std::string out;
    for (const TerminalWorkspaceCandidate& r : *roots) {
      out += r.path + "=" + r.project_id.value_or("-") + ";";
    }
    return out;
  }
};

TEST_F(TerminalWorkspaceTest, CandidatesBySessionKey) {
  const struct {
    std::string key;
    std::string roots;
  } cases[] = {
      // The project's root (trimmed), the worktree, then the runs' folders; a binding without
      // its own project belongs to the thread's, a blank path gives nothing.
      {"key-1", "/w/p1=p1;" + tree() + "=p-tree;/w/run-a=p1;/w/run-b=p-own;"},
      {"t1", "/w/p1=p1;" + tree() + "=p-tree;/w/run-a=p1;/w/run-b=p-own;"},
      // No project, metadata or runs: nothing, and no error.
      {"t2", ""},
      {"key-3", "terminal_session_unknown"},
      // No chat at all: every live project with a root that is not blank.
      {"nobody", "/w/p1=p1;"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.key), c.roots) << c.key;
}

}  // namespace
}  // namespace nuvra::domain::code_mode
