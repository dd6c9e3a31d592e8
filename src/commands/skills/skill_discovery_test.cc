// Tests of skill folder discovery: the skill-folder test, the bounded walk and its skipped
// names, the resource lookup, and the path helpers.
#include <gtest/gtest.h>

#include "commands/skills/skill_discovery.h"
#include "commands/skills/skill_test_fixture.h"
#include "testing/test_environment.h"
#include "utils/text.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::write_skill;
using testing::write_text;

// The tests build small folder trees under a temporary path and compare what discovery reports
// with what was laid out. The fixture runs the walk and turns each result into text relative to
// the root, so expectations do not depend on where the temporary folder lies. The free functions
// for slugs and relative paths need no files and are tested without the fixture.
class DiscoveryTest : public nuvra::testing::TestEnvironment {
 protected:
  std::vector<std::string> found(const fs::path& root) {
    auto folders = find_skill_folders(root);
    EXPECT_TRUE(folders) << folders.error().text();
    std::vector<std::string> out;
    // The root itself has no relative form, so it is shown as ".".
    for (const fs::path& f : *folders) out.push_back(repo_relative_subdir(root, f).value_or("."));
    return out;
  }
};

TEST_F(DiscoveryTest, WalkFindsNestedAndSkipsHiddenAndBuildFolders) {
  const fs::path root = temp_path() / "repo";
  write_skill(root, "top");
  write_skill(root / "skills" / "a", "a");
  write_skill(root / "Build" / "b", "b");
  // The skip list is matched with case: "Build" above is walked, "build" is not.
  write_skill(root / "build" / "c", "c");
  write_skill(root / "node_modules" / "d", "d");
  write_skill(root / ".hidden" / "e", "e");
  // Five levels down is the last depth reported; the "six" skill below lies one level deeper and
  // must be missing.
  write_skill(root / "1" / "2" / "3" / "4" / "5", "five");
  write_skill(root / "x1" / "2" / "3" / "4" / "5" / "6", "six");
  EXPECT_EQ(found(root), (std::vector<std::string>{".", "1/2/3/4/5", "Build/b", "skills/a"}));
  // The hidden-name rule holds for the starting folder too, so a walk begun inside ".tmpabc" finds
  // nothing.
  write_skill(temp_path() / ".tmpabc" / "s", "s");
  EXPECT_TRUE(found(temp_path() / ".tmpabc").empty());
}

TEST_F(DiscoveryTest, SkillMdMustBeARegularFile) {
  fs::create_directories(temp_path() / "dir" / "SKILL.md");
  EXPECT_FALSE(is_skill_folder(temp_path() / "dir"));
  write_text(temp_path() / "real" / "SKILL.md", "x");
  fs::create_directories(temp_path() / "link");
  fs::create_symlink(temp_path() / "real" / "SKILL.md", temp_path() / "link" / "SKILL.md");
  EXPECT_FALSE(is_skill_folder(temp_path() / "link"));
  EXPECT_TRUE(is_skill_folder(temp_path() / "real"));
}

TEST_F(DiscoveryTest, ResourceLookup) {
  fs::create_directories(temp_path() / "app" / "resources" / "skills");
  // The slashes must be stripped before joining, since an absolute right-hand path would replace
  // the base.
  auto found = resolve_resource_subdir(temp_path() / "app", "/skills/");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, temp_path() / "app" / "resources" / "skills");
  EXPECT_EQ(resolve_resource_subdir(temp_path() / "none", "skills").error().text(),
            "未找到内置资源目录: " + (temp_path() / "none" / "resources" / "skills").string());
}

TEST(DiscoveryHelpersTest, Names) {
  EXPECT_EQ(title_from_slug("my-cool_skill"), "My Cool Skill");
  // Empty words between separators are dropped.
  EXPECT_EQ(title_from_slug("--a__"), "A");
  EXPECT_EQ(repo_relative_subdir("/r", "/r"), std::nullopt);
  EXPECT_EQ(repo_relative_subdir("/r", "/other/x"), std::nullopt);
  EXPECT_EQ(repo_relative_subdir("/r/", "/r/a/b"), "a/b");
}

}  // namespace
}  // namespace nuvra::commands::skills
