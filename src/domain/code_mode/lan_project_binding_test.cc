// The LAN binding of a saved chat session: every refusal code at the first check that fails,
// the registered worktree as root, and the detail read once per saved state.
#include "domain/code_mode/lan_project_binding.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/snapshot_rows.h"
#include "domain/code_mode/chat_worktree.h"

namespace nuvra::domain::code_mode {
namespace {

namespace fs = std::filesystem;

// Tests save threads and details through these helpers, then compare one string per session:
// either a refusal code or the bound folder.
class LanProjectBindingTest : public chat_store::ChatStoreTest {
 protected:
  // ASSERT_TRUE leaves only this helper when it fails; the calling test records the failure and
  // carries on.
  void sql(const std::string& statement) { ASSERT_TRUE(c_.exec(statement)) << statement; }
  void detail(const std::string& session, const std::string& state,
              const std::string& at = "2026-12-01T00:00:00+00:00") {
    // OR IGNORE lets one test save several details under the same "default" snapshot row.
    sql("INSERT OR IGNORE INTO chat_v2_snapshots (snapshot_id, active_session_id, next_id, "
        "snapshot_json, created_at, updated_at) VALUES ('default', '', 1, '{}', 'n', 'n')");
    ASSERT_TRUE(chat_store::write_chat_v2_session_detail(c_, "default", session, state, at));
  }
  std::string state(const std::string& session, const std::string& refs,
                    const std::string& association = "") {
    // The association text is inserted right after the session id, so it must bring its own
    // leading comma. With both extras empty, session "t" gives
    // {"session":{"id":"t"},"selectedContextRefs":[]}.
    return fmt::format(R"({{"session":{{"id":"{}"{}}},"selectedContextRefs":[{}]}})", session,
                       association, refs);
  }
  // An empty profile leaves the metadata out altogether, which the resolver accepts; a given one
  // must equal the project id to pass.
  std::string project_ref(const std::string& id, const std::string& profile = "") {
    const std::string meta =
        profile.empty() ? ""
                        : fmt::format(R"(,"metadata":{{"projectProfile":{{"id":"{}"}}}})", profile);
    return fmt::format(R"({{"kind":"project","id":"{}"{}}})", id, meta);
  }
  std::string code(std::string_view session) {
    auto got = resolve_lan_chat_project(c_, session);
    // The "bound:" prefix keeps a success from being mistaken for a refusal code, so a single
    // EXPECT_EQ covers both outcomes.
    return got ? std::string("bound:") + got->root.string() : got.error().text();
  }
  void set_root(const std::string& root) {
    sql(fmt::format("UPDATE projects SET workspace_root='{}' WHERE id='{}'", root, project_id_));
  }
  // The resolver reports canonical paths, so the expected folder is canonicalized too; a temp
  // directory reached through a link would otherwise not match.
  std::string bound(const fs::path& p) { return "bound:" + fs::canonical(p).string(); }
};

// Each session here breaks one rule of the thread or detail reading, apart from the last case,
// which must bind. The fixture's project and workspace are valid throughout, so a refusal comes
// from the session itself.
TEST_F(LanProjectBindingTest, ThreadAndDetailRefusals) {
  // One thread by its id, another by its source session key.
  thread("both-a", project_id_);
  sql("UPDATE chat_threads SET source_session_key='key-a' WHERE thread_id='both-a'");
  thread("both-b", project_id_);
  // The id "both-a" now matches two rows, one by thread_id and one by source_session_key, and is
  // therefore ambiguous.
  sql("UPDATE chat_threads SET source_session_key='both-a' WHERE thread_id='both-b'");
  thread("gone", project_id_);
  sql("UPDATE chat_threads SET deleted_at='2026-12-01T00:00:00+00:00' WHERE thread_id='gone'");
  thread("personal-agent:abc", project_id_);
  thread("personal-agent:", project_id_);
  // Lacks the colon, so it is not a personal-agent key and binds like any other thread.
  thread("personal-agent", project_id_);
  // Has neither a project on the thread nor a saved detail, so nothing names a project.
  thread("loose");

  thread("two-projects", project_id_);
  detail("two-projects", state("two-projects", project_ref(project_id_) + "," + project_ref("p2")));
  thread("profile", project_id_);
  detail("profile", state("profile", project_ref(project_id_, "other")));
  thread("other-id", project_id_);
  // The detail is stored under "other-id" while its state names another session, which counts as
  // changed.
  detail("other-id", state("someone-else", ""));
  thread("disagree", project_id_);
  // The detail is valid in itself; only its disagreement with the thread's project refuses it.
  detail("disagree", state("disagree", project_ref("p2")));
  thread("blank-ref", project_id_);
  detail("blank-ref", state("blank-ref", R"({"kind":"project","id":""})"));

  const std::pair<const char*, std::string> cases[] = {
      {"nobody", "lan_saved_project_chat_required"},
      {"both-a", "lan_saved_project_chat_required"},
      {"gone", "lan_saved_project_chat_required"},
      {"personal-agent:abc", "lan_private_assistant_project"},
      {"personal-agent:", "lan_private_assistant_project"},
      {"loose", "lan_saved_project_chat_required"},
      {"two-projects", "lan_project_changed"},
      {"profile", "lan_project_changed"},
      {"other-id", "lan_project_changed"},
      {"disagree", "lan_project_changed"},
      {"blank-ref", "lan_project_changed"},
      {"personal-agent", bound(workspace_)},
  };
  for (const auto& [session, expected] : cases) EXPECT_EQ(code(session), expected) << session;
}

// Covers the way from a named project to a folder: which side names it, which roles make it
// private, and which workspace roots are turned down.
TEST_F(LanProjectBindingTest, ProjectFromEitherSideAndTheFolderChecks) {
  thread("t", project_id_);
  auto binding = resolve_lan_chat_project(c_, "t");
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_EQ(binding->project_id, project_id_);
  EXPECT_EQ(binding->session_id, "t");
  EXPECT_EQ(binding->root, fs::canonical(workspace_));
  // Zero is the field's default, so any other value shows that the identity was filled in from the
  // opened folder.
  EXPECT_NE(binding->file_index, 0u);

  // The project from the detail's association when the thread names none.
  thread("from-detail");
  detail("from-detail",
         state("from-detail", "",
               fmt::format(R"(,"projectAssociation":{{"projectId":"{}"}})", project_id_)));
  EXPECT_EQ(code("from-detail"), bound(workspace_));

  // A private role among the detail's roles, or the thread's own role.
  sql(fmt::format(
      "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, headcount_mode, status, "
      "config_json, created_by, updated_by, created_at, updated_at) SELECT 'pa', tenant_id, "
      "company_id, 'pa', 'PA', 'single', 'active', "
      "'{{\"personalAgent\":{{\"purpose\":\"personal_assistant\",\"projectId\":\"elsewhere\"}}}}', "
      "created_by, created_by, created_at, created_at FROM projects WHERE id='{}'",
      project_id_));
  // The role's own projectId is "elsewhere" and the thread has no role, so the match has to come
  // from the role list in the saved detail.
  thread("with-role", project_id_);
  detail("with-role", state("with-role", R"({"kind":"role","id":"pa"})"));
  EXPECT_EQ(code("with-role"), "lan_private_assistant_project");
  // The same role now reaches the query through the thread's role_id, with no detail involved.
  sql("UPDATE chat_threads SET role_id='pa' WHERE thread_id='t'");
  EXPECT_EQ(code("t"), "lan_private_assistant_project");
  // The private check runs before the folder checks, so the role must be cleared or the cases
  // below would all stop at the private code.
  sql("UPDATE chat_threads SET role_id=NULL WHERE thread_id='t'");

  const fs::path plain = temp_path() / "plain";
  fs::create_directories(plain / "home");
  const std::pair<std::string, std::string> roots[] = {
      {"relative/folder", "lan_project_unavailable"},
      {"/", "lan_project_unavailable"},
      {(temp_path() / "missing").string(), "lan_project_unavailable"},
      {plain.string(), "lan_project_unavailable"},             // holds the profile folder below
      {(plain / "home").string(), "lan_project_unavailable"},  // is the profile folder
      {"", "lan_saved_project_chat_required"},
  };
  // The profile folder follows HOME. Setting it inside "plain" makes that otherwise ordinary
  // directory an ancestor of the profile.
  env_.set("HOME", (plain / "home").string());
  for (const auto& [root, expected] : roots) {
    // An empty entry stands for a NULL root, which is refused as a missing project chat and not as
    // an unavailable folder.
    if (root.empty()) {
      sql(fmt::format("UPDATE projects SET workspace_root=NULL WHERE id='{}'", project_id_));
    } else {
      set_root(root);
    }
    EXPECT_EQ(code("t"), expected) << root;
  }
  fs::create_symlink(plain, temp_path() / "link");
  fs::create_directories(plain / "inner");
  // A link inside the configured path is allowed because it is resolved first. The result,
  // "plain/inner", lies beside the profile folder and does not hold it, so it binds.
  set_root((temp_path() / "link" / "inner").string());
  EXPECT_EQ(code("t"), bound(plain / "inner"));
}

// One worktree record is taken from unapproved to approved, then spoiled in one field at a time,
// so each refusal has a single cause.
TEST_F(LanProjectBindingTest, RegisteredWorktreeBecomesTheRoot) {
  const fs::path workspace = fs::canonical(workspace_);
  // The folder name must be the one derived from the branch: "feature/x" becomes "feature-x", here
  // in the root inside the workspace.
  const fs::path folder = workspace / "worktrees" / "feature-x";
  fs::create_directories(folder);
  thread("t", project_id_);
  CodeSessionWorktree record{folder.string(), "feature/x",  workspace.string(),
                             project_id_,     std::nullopt, "2026-12-01T00:00:00+00:00",
                             "approval-1"};
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t", record));
  // Before any approval table exists nothing is approved.
  sql("DROP TABLE IF EXISTS approval_records");
  // With no approval table to consult, the worktree is refused and the project's workspace root is
  // not used instead.
  EXPECT_EQ(code("t"), "lan_worktree_not_registered");

  sql("CREATE TABLE approval_records (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, company_id "
      "TEXT, project_id TEXT, scope_kind TEXT NOT NULL, scope_id TEXT NOT NULL, trigger_kind TEXT "
      "NOT NULL, status TEXT NOT NULL, requested_by TEXT NOT NULL, approved_by TEXT, "
      "decision_comment TEXT, payload_json TEXT NOT NULL, requested_at TEXT NOT NULL, decided_at "
      "TEXT, expires_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
  // Clears the table before inserting, so there is only ever one record, and its id is the one the
  // worktree names.
  auto approval = [&](const std::string& status, const std::string& operation) {
    sql("DELETE FROM approval_records");
    sql(fmt::format(
        "INSERT INTO approval_records VALUES ('approval-1','t1',NULL,'{}','chat_session','t',"
        "'code_worktree','{}','u','u',NULL,'{{\"codeWorktreeApprovalV1\":{{\"operation\":\"{}\","
        "\"worktreeRoot\":\"{}\"}}}}','n',NULL,NULL,'n','n')",
        project_id_, status, operation, folder.string()));
  };
  approval("pending", "create");
  EXPECT_EQ(code("t"), "lan_worktree_not_registered");
  // The status alone is not enough: an approval for removing the worktree does not register it.
  approval("approved", "remove");
  EXPECT_EQ(code("t"), "lan_worktree_not_registered");
  approval("approved", "create");
  EXPECT_EQ(code("t"), bound(folder));

  // A record whose folder is not its branch's folder in either root.
  CodeSessionWorktree moved = record;
  // The approval from the last step still holds, so only the mismatch between the recorded folder
  // and the new branch can refuse this.
  moved.branch = "other";
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t", moved));
  EXPECT_EQ(code("t"), "lan_worktree_not_registered");
  CodeSessionWorktree foreign = record;
  // Fails at the first check, where the record's project is compared with the session's.
  foreign.project_id = "p2";
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t", foreign));
  EXPECT_EQ(code("t"), "lan_worktree_not_registered");
}

// Depends on the connection having a file path, since the cache is skipped without one. The thread
// names no project, so the binding has to come from the detail.
TEST_F(LanProjectBindingTest, TheDetailIsReadOncePerSavedState) {
  thread("t");
  detail("t", state("t", project_ref(project_id_)));
  EXPECT_EQ(code("t"), bound(workspace_));
  // Unreadable now, but the saved state is unchanged: the cached reading serves.
  sql("UPDATE chat_v2_session_details SET detail_json_gzip = x'00' WHERE session_id='t'");
  EXPECT_EQ(code("t"), bound(workspace_));
  // Only the time changes, which alters the cache key. The next call has to load the damaged
  // detail and fails, which also shows that the success before it came from the cache.
  sql("UPDATE chat_v2_session_details SET updated_at='2026-12-02T00:00:00+00:00' "
      "WHERE session_id='t'");
  EXPECT_EQ(code("t"), "lan_project_lookup_failed");
}

}  // namespace
}  // namespace nuvra::domain::code_mode
