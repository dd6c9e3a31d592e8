#include "commands/code_mode/code_worktrees.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/commands/command_cases.h"
#include "testing/commands/command_harness.h"
#include "utils/json_reader.h"

namespace nuvra::commands::code_mode {
namespace {
namespace fs = std::filesystem;

// A real repository "app" with one commit, beside which worktrees go.
class CodeWorktreeTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_AUTHOR_NAME", "t");
    env_.set("GIT_AUTHOR_EMAIL", "t@example.test");
    env_.set("GIT_COMMITTER_NAME", "t");
    env_.set("GIT_COMMITTER_EMAIL", "t@example.test");
    base_ = fs::canonical(temp_path()) / "work";
    source_ = base_ / "app";
    fs::create_directories(source_);
    std::ofstream(source_ / "a.txt") << "a\n";
    ASSERT_EQ(git("init -q -b main && git add a.txt && git commit -q -m one"), 0);
  }
  int git(const std::string& args) {
    return std::system(("cd '" + source_.string() + "' && git " + args + " >/dev/null 2>&1").c_str());
  }
  CodeWorktreeCreateRequest create(std::string tree, std::string branch,
                                   std::optional<std::string> base = std::nullopt) {
    return CodeWorktreeCreateRequest{.session_id = "s",
                                     .project_id = "p",
                                     .source_workspace_root = source_.string(),
                                     .worktree_root = std::move(tree),
                                     .branch_name = std::move(branch),
                                     .base_ref = std::move(base),
                                     .approval = CodeWorktreeApprovalApproved{"ap"}};
  }
  fs::path base_;
  fs::path source_;
};

TEST_F(CodeWorktreeTest, LocationsAreJudgedBeforeGitRuns) {
  struct Case {
    std::string source;
    std::string tree;
    bool approved;
    std::string code;
  };
  const std::string s = source_.string();
  const std::vector<Case> cases = {
      {"", "", false, "approval_required"},
      {"/", "/x", true, "source_parent_missing"},
      {s, s + "/../../elsewhere", true, "worktree_outside_source_parent"},
      {s, "relative/tree", true, "worktree_outside_source_parent"},
      {s, (base_.parent_path() / "beside").string(), true, "worktree_outside_source_parent"},
  };
  for (const Case& c : cases) {
    CodeWorktreeCreateRequest r = create(c.tree, "b1");
    r.source_workspace_root = c.source;
    if (!c.approved) r.approval = CodeApprovalMissing{};
    auto result = create_code_worktree(r);
    ASSERT_TRUE(result) << c.tree;
    EXPECT_EQ(result->status, "blocked") << c.tree;
    EXPECT_EQ(result->reason_code, c.code) << c.tree;
  }
  EXPECT_NE(git("rev-parse --verify b1"), 0);
}

TEST_F(CodeWorktreeTest, CreateAddsABranchAndArchiveRemovesTheFolderButKeepsIt) {
  const fs::path tree = base_ / "app-feature";
  auto created = create_code_worktree(create(tree.string(), "feature", "   "));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->status, "created");
  EXPECT_EQ(created->reason_code, std::nullopt);
  EXPECT_TRUE(fs::exists(tree / "a.txt"));
  EXPECT_EQ(git("rev-parse --verify feature"), 0);

  auto again = create_code_worktree(create((base_ / "app-other").string(), "feature"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "failed");
  EXPECT_EQ(again->reason_code, "git_worktree_add_failed");

  // A caller's base ref is a ref, never an option of git's.
  auto option = create_code_worktree(create((base_ / "app-locked").string(), "locked", "--lock"));
  ASSERT_TRUE(option);
  EXPECT_EQ(option->status, "failed");
  EXPECT_FALSE(fs::exists(base_ / "app-locked"));
  auto based = create_code_worktree(create((base_ / "app-based").string(), "based", " main "));
  ASSERT_TRUE(based);
  EXPECT_EQ(based->status, "created");

  std::ofstream(tree / "dirty.txt") << "uncommitted\n";
  auto archived = archive_code_worktree(CodeWorktreeArchiveRequest{
      .session_id = "s",
      .project_id = "p",
      .source_workspace_root = source_.string(),
      .worktree_root = tree.string(),
      .approval = CodeWorktreeApprovalApproved{"ap"}});
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ(archived->status, "archived");
  EXPECT_EQ(archived->branch_name, std::nullopt);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(git("rev-parse --verify feature"), 0);
}

TEST_F(CodeWorktreeTest, CommandsAnswerTheTenKeysInOrder) {
  nuvra::testing::CommandHarness h;
  auto r = h.call("code_mode_archive_worktree",
                  R"({"input":["s","p","/w/app","/w/app-x",{"status":"missing"}]})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json,
            R"({"status":"blocked","sessionId":"s","projectId":"p","sourceWorkspaceRoot":"/w/app",)"
            R"("worktreeRoot":"/w/app-x","branchName":null,"reasonCode":"approval_required",)"
            R"("summary":"Creating or archiving Code Mode worktrees requires Nuvra approval.",)"
            R"("rawGitOutputIncluded":false,"deliveryTruthOwner":"primary_code_session"})");
  auto short_array = h.call("code_mode_create_worktree", R"({"input":["s","p"]})");
  EXPECT_FALSE(short_array.ok);
  EXPECT_NE(short_array.json.find("struct CodeWorktreeCreateRequest with 7 elements"),
            std::string::npos)
      << short_array.json;
}

}  // namespace
}  // namespace nuvra::commands::code_mode
