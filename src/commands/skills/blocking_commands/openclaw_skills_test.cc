// The gateway's own skills: the scan over the package and both extension folders (first found
// wins, an extension that is itself a skill), deploys of one and of all, names that name no
// folder, and the sync status answer.
#include "commands/skills/blocking_commands/openclaw_skills.h"

#include <gtest/gtest.h>

#include "commands/skills/blocking_commands/blocking_test_fixture.h"
#include "runtime_payload/paths.h"

namespace nuvra::commands::skills::blocking_commands {
namespace {

namespace fs = std::filesystem;
using testing::write_skill;
using testing::write_text;

// Builds a throwaway gateway on disk and checks scanning, deploying and syncing against it. SetUp
// lays out four distinct slugs over five skill folders, with "shared" present twice under
// different names, so a test can tell which copy won. Each test starts from this tree, and the
// later steps of a test rely on what its earlier steps deployed.
class OpenClawSkillsTest : public testing::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
    activate_runtime();
    const fs::path package = openclaw_package_dir();
    write_skill(package / "skills" / "shared", "Shared", "From the package");
    write_text(package / "skills" / "plain" / "SKILL.md", "# Plain\n");
    write_skill(package / "extensions" / "ext1", "Ext One");
    write_skill(package / "extensions" / "ext1" / "skills" / "inner", "Inner");
    // This folder lies in the runtime beside the package, not inside it, and its "shared" competes
    // with the package's own.
    write_skill(
        runtime_payload::gateway_runtime_dir() / "extensions" / "ext2" / "skills" / "shared",
        "Other Shared");
  }
  std::vector<std::string> slugs() {
    std::vector<std::string> out;
    for (const auto& s : scan_openclaw_builtin_skills()) out.push_back(s.slug);
    return out;
  }
};

TEST_F(OpenClawSkillsTest, ScanFindsEachSlugOnceThePackageFirst) {
  const auto all = scan_openclaw_builtin_skills();
  // The list comes back ordered by slug, not in the order the folders were written.
  EXPECT_EQ(slugs(), (std::vector<std::string>{"ext1", "inner", "plain", "shared"}));
  for (const auto& s : all) {
    if (s.slug == "shared") {
      EXPECT_EQ(s.description, "From the package");
    }
    if (s.slug == "plain") {
      // A SKILL.md without front matter takes its name from the folder: the heading "# Plain" is
      // not used.
      EXPECT_EQ(s.name, "plain");
      EXPECT_EQ(s.emoji, "📦");
      EXPECT_EQ(s.category, "Built-in");
      EXPECT_TRUE(s.tags.empty());
    }
    EXPECT_FALSE(s.deployed);
  }
  fs::remove_all(openclaw_package_dir() / "skills");
  fs::remove_all(openclaw_package_dir() / "extensions");
  fs::remove_all(openclaw_package_dir());
  // ext2 is still on disk outside the package, so the empty answer shows that nothing is listed
  // once the package folder is gone.
  EXPECT_TRUE(scan_openclaw_builtin_skills().empty());
}

TEST_F(OpenClawSkillsTest, DeploysOneAndAllAndRefusesNamesOfNoFolder) {
  for (const char* slug : {"..", ".", "", "a/b", "missing"}) {
    auto refused = deploy_builtin_skill(slug);
    ASSERT_FALSE(refused) << slug;
    EXPECT_EQ(refused.error().text(), std::string("未找到内置技能: ") + slug);
  }
  // A refused deploy must not even create the target folder.
  EXPECT_FALSE(fs::exists(openclaw_skills_dir()));
  auto one = deploy_builtin_skill("inner");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(*one, "已部署内置技能 inner 到 " + (openclaw_skills_dir() / "inner").string());
  // "inner" was deployed just above, so of 4 slugs 3 are new and 1 exists.
  EXPECT_EQ(*deploy_all_builtin_skills(), "部署完成: 3 个新部署, 1 个已存在, 共 4 个内置技能");
  EXPECT_EQ(*deploy_all_builtin_skills(), "部署完成: 0 个新部署, 4 个已存在, 共 4 个内置技能");
  EXPECT_TRUE(fs::exists(openclaw_skills_dir() / "shared" / "SKILL.md"));
  EXPECT_NE(skills::testing::read_text(openclaw_skills_dir() / "shared" / "SKILL.md")
                .find("From the package"),
            std::string::npos);

  set_read_only(true);
  EXPECT_EQ(deploy_builtin_skill("inner").error().text(),
            "当前处于只读模式，已阻止写操作: skills.deploy_builtin_skill");
  EXPECT_EQ(sync_skills_to_openclaw().error().text(),
            "当前处于只读模式，已阻止写操作: skills.sync_to_openclaw");
  set_read_only(false);
  install_published({{.id = "a", .name = "A"}, {.id = "b", .name = "B"}});
  // The skills deployed earlier in this test count towards neither number.
  EXPECT_EQ(*sync_skills_to_openclaw(), "已同步 0 / 2 个启用技能到 OpenClaw");
}

}  // namespace
}  // namespace nuvra::commands::skills::blocking_commands
