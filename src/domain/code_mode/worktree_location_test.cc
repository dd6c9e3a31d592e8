/*
 * Checks which source and worktree pairs are let through, the exact JSON of one refusal, and the
 * lexical normaliser on its own. The paths need not exist on the machine, since they are compared
 * as text.
 */
#include "domain/code_mode/worktree_location.h"

#include <gtest/gtest.h>

namespace nuvra::domain::code_mode {
namespace {

TEST(WorktreeLocationTest, TheWorktreeMustStayUnderTheSourceParent) {
  struct Case {
    std::string source;
    std::string worktree;
    bool approved;
    // The expected reason code; none when the operation may go on.
    std::optional<std::string> refusal;
  };
  // "/workshop/wt" shares its first letters with "/work" but not a whole name. The last row breaks
  // two rules, a source without a parent and no approval, and shows that approval is judged first.
  const std::vector<Case> cases = {
      {"/work/app", "/work/app-wt", true, std::nullopt},
      {"/work/app", "/work", true, std::nullopt},
      {"/work/app", "/work/./app-wt", true, std::nullopt},
      {"/work/app", "/work/app/../../other/wt", true, "worktree_outside_source_parent"},
      {"/work/app", "/workshop/wt", true, "worktree_outside_source_parent"},
      {"/work/app", "relative/wt", true, "worktree_outside_source_parent"},
      {"/", "/x", true, "source_parent_missing"},
      {"", "/x", true, "source_parent_missing"},
      {"app", "/x", true, "source_parent_missing"},
      {"/", "/elsewhere", false, "approval_required"},
  };
  for (const Case& c : cases) {
    auto refused = check_worktree_location({"s1", c.source, c.worktree, "b", c.approved});
    // An ASSERT, because the lines below read both optionals.
    ASSERT_EQ(refused.has_value(), c.refusal.has_value()) << c.source << " " << c.worktree;
    if (!refused) continue;
    EXPECT_EQ(refused->reason_code, *c.refusal);
    EXPECT_EQ(refused->status, "failed");
  }
  // Comparing the whole text also fixes the field order and the two defaulted fields.
  auto refused = check_worktree_location({"s1", "/work/app", "/tmp/x", "feature", true});
  ASSERT_TRUE(refused);
  EXPECT_EQ(
      to_json_text(*refused),
      R"({"sessionId":"s1","sourceWorkspaceRoot":"/work/app","worktreeRoot":"/tmp/x",)"
      R"("branchName":"feature","status":"failed","reasonCode":"worktree_outside_source_parent",)"
      R"("summary":"Code Mode worktree must stay under the source workspace parent.",)"
      R"("deliveryOwner":"primary_code_session","rawGitOutputIncluded":false})");
}

// In the last case the third ".." finds no name left to remove, so the path stays empty.
TEST(WorktreeLocationTest, LexicalNormalisation) {
  EXPECT_EQ(normalize_path_lexically("/a/./b/../c"), "/a/c");
  EXPECT_EQ(normalize_path_lexically("/../a"), "/a");
  EXPECT_EQ(normalize_path_lexically("../a"), "a");
  EXPECT_EQ(normalize_path_lexically("a/b/../../.."), "");
}

}  // namespace
}  // namespace nuvra::domain::code_mode
