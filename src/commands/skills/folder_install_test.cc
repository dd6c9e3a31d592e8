// Tests of the folder installs: choosing the skill folder, the id and the target (cluster
// folders of multi-skill sources), re-installs, local paths, and that a failed copy keeps the
// installed skill whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/skills/folder_install.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_test_fixture.h"
#include "commands/skills/skill_versions.h"
#include "testing/file_modes.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_skill;
using testing::write_text;

// Each test lays out a source tree under the temporary folder, runs an install and checks the
// returned entry together with the skill folder and the registry it leaves behind. Installs with a
// subfolder and a repository URL go through install(), while local ones call
// install_skill_from_local_dir directly. Running the same id twice covers re-installs, which must
// follow the path stored in the registry and keep the old content until the copy is whole. The
// last fixture drives replace_folder_with_copy alone, with copy steps that fail or succeed on
// demand.
class FolderInstallTest : public testing::SkillStoreTest {
 protected:
  fs::path source() const { return temp_path() / "src"; }
  // The default URL matters to the expected paths: its last segment without ".git" becomes the
  // cluster folder "tools". Passing an empty URL installs without a cluster.
  Result<SkillEntry> install(std::optional<std::string> subdir = std::nullopt,
                             std::string url = "https://example.com/tools.git",
                             std::optional<std::string> id = std::nullopt) {
    return install_skill_from_dir(source(), subdir, url, std::nullopt, id);
  }
};

TEST_F(FolderInstallTest, PreferredSkillsFolderGoesIntoItsCluster) {
  write_skill(source() / "skills" / "a", "Alpha");
  // A second candidate outside "skills" makes this a source of several skills. The one below
  // "skills" still wins without a subfolder being named, and the install goes into the cluster
  // folder.
  write_skill(source() / "docs" / "example", "Example");
  auto entry = install();
  ASSERT_TRUE(entry) << entry.error().text();
  // The id comes from the name "Alpha" in SKILL.md, not from the folder, which is called "a".
  EXPECT_EQ(entry->id, "alpha");
  EXPECT_EQ(entry->path, (skills_dir() / "tools" / "alpha").string());
  EXPECT_EQ(entry->repo_subdir, "skills/a");
  EXPECT_EQ(entry->source, "git");
  EXPECT_EQ(load().skills.size(), 1u);
}

TEST_F(FolderInstallTest, SeveralCandidatesNeedASubdir) {
  write_skill(source() / "skills" / "a", "A");
  write_skill(source() / "skills" / "b", "B");
  // Both candidates lie below "skills", so the preference cannot decide between them. The message
  // lists their paths relative to the source root, ready to be passed as repo_subdir.
  EXPECT_EQ(install().error().text(), "发现多个 SKILL.md，请指定 repo_subdir：skills/a, skills/b");
  fs::remove_all(source());
  // The source folder has to exist again, so that the error is about the missing SKILL.md and not
  // about a missing folder.
  fs::create_directories(source() / "empty");
  EXPECT_EQ(install().error().text(),
            "缺少 SKILL.md：目标目录缺少 SKILL.md，请指定正确的 repo_subdir");
  EXPECT_EQ(install(std::string("nope")).error().text(), "模板路径错误：指定的仓库子目录不存在");
}

TEST_F(FolderInstallTest, RootSkillAndClusterNames) {
  write_skill(source(), "My Tool!");
  // The nested skill must not turn this into a choice: a SKILL.md in the root wins, and the root
  // skill goes directly under the skills folder with "My Tool!" normalised to "my-tool".
  write_skill(source() / "nested", "Nested");
  auto root = install();
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->path, (skills_dir() / "my-tool").string());
  fs::remove_all(source());
  write_skill(source() / "x", "X");
  write_skill(source() / "tools", "Tools");
  // The trailing slash after ".git" must not change the cluster name, which is still "tools".
  auto in_cluster = install(std::string("x"), "https://example.com/org/tools.git/");
  ASSERT_TRUE(in_cluster);
  EXPECT_EQ(in_cluster->path, (skills_dir() / "tools" / "x").string());
  // Here the id equals the cluster name, so the skill lands in <skills>/tools and not in
  // <skills>/tools/tools. The URL form with a colon yields the same cluster name.
  auto same_name = install(std::string("tools"), "git@example.com:org/tools.git");
  ASSERT_TRUE(same_name);
  EXPECT_EQ(same_name->path, (skills_dir() / "tools").string());
}

TEST_F(FolderInstallTest, ReinstallCarriesFieldsSnapshotsAndMovesTheFolder) {
  write_skill(source() / "s", "Deck");
  auto first = install(std::string("s"), "", std::string("deck"));
  ASSERT_TRUE(first);
  // Edits the stored entry and moves its folder, so the second install can only find the old
  // content through the registry path and can only get these fields from the old entry.
  SkillEntry tagged = *first;
  tagged.category = "office";
  tagged.tags = {"a"};
  tagged.installed_at = "2020-01-01T00:00:00+00:00";
  tagged.path = (skills_dir() / "elsewhere").string();
  fs::rename(first->path, tagged.path);
  ASSERT_TRUE(upsert_registry_skill(tagged));
  write_skill(source() / "s", "Deck", "second");
  auto second = install(std::string("s"), "", std::string("deck"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->installed_at, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(second->category, "office");
  EXPECT_EQ(second->tags, std::vector<std::string>{"a"});
  EXPECT_FALSE(fs::exists(skills_dir() / "elsewhere"));
  // The empty URL is stored as no source URL at all.
  EXPECT_EQ(second->source_url, std::nullopt);
  auto versions = list_skill_versions("deck");
  ASSERT_TRUE(versions);
  // Only the second install found something to keep, so there is one version and not two.
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].note, "reinstall-template");
}

TEST_F(FolderInstallTest, LocalPaths) {
  write_skill(source() / "Local Skill", "L");
  auto by_md =
      install_skill_from_local_dir((source() / "Local Skill" / "skill.MD").string(), std::nullopt);
  ASSERT_FALSE(by_md);  // skill.MD does not exist on a case-sensitive file system
  // The file name is accepted as a SKILL.md in any case, but the folder must then hold the exact
  // name, so the error differs from the one for an unrelated file.
  write_text(source() / "Other" / "skill.MD", "---\nname: O\n---\n");
  EXPECT_EQ(install_skill_from_local_dir((source() / "Other" / "skill.MD").string(), std::nullopt)
                .error()
                .text(),
            "目录中缺少 SKILL.md");
  // Blanks around the path are trimmed. With no id requested, the id is made from the folder name
  // "Local Skill", not from the name "L" in the file.
  auto by_file = install_skill_from_local_dir(
      " " + (source() / "Local Skill" / "SKILL.md").string() + " ", std::nullopt);
  ASSERT_TRUE(by_file) << by_file.error().text();
  EXPECT_EQ(by_file->id, "local-skill");
  EXPECT_EQ(by_file->source, "local");
  EXPECT_EQ(
      install_skill_from_local_dir((temp_path() / "none").string(), std::nullopt).error().text(),
      "本地技能路径不存在");
  write_text(source() / "file.txt", "x");
  EXPECT_EQ(
      install_skill_from_local_dir((source() / "file.txt").string(), std::nullopt).error().text(),
      "本地技能路径必须是目录或 SKILL.md 文件");
  // The requested id has no character that survives normalising. It is refused instead of being
  // replaced by the folder name.
  EXPECT_EQ(install_skill_from_local_dir((source() / "Local Skill").string(), std::string("…"))
                .error()
                .text(),
            "技能 ID 无效");
}

TEST_F(FolderInstallTest, FailedCopyKeepsTheInstalledSkill) {
  write_skill(source() / "s", "Deck");
  ASSERT_TRUE(install_skill_from_local_dir((source() / "s").string(), std::string("deck")));
  write_skill(source() / "s", "Deck", "new");
  write_text(source() / "s" / "secret.txt", "x");
  ::chmod((source() / "s" / "secret.txt").c_str(), 0);
  // Mode 0 does not stop a process that may override file modes, such as root; the copy would then
  // succeed and the test would prove nothing.
  nuvra::testing::WithoutFileModeOverride as_a_user;
  ASSERT_TRUE(as_a_user.ok());
  auto failed = install_skill_from_local_dir((source() / "s").string(), std::string("deck"));
  ASSERT_FALSE(failed);
  // Only the beginning is compared, since the rest of the message depends on the path and the
  // system's error text.
  EXPECT_EQ(failed.error().text().rfind("Failed to copy file: ", 0), 0u) << failed.error().text();
  EXPECT_NE(read_text(skills_dir() / "deck" / "SKILL.md").find("Does things"), std::string::npos);
  EXPECT_FALSE(fs::exists(skills_dir() / "deck" / "secret.txt"));
  // The staging copy is made beside the installed folder under a name beginning with ".tmp", so a
  // leftover would show up here.
  for (const auto& entry : fs::directory_iterator(skills_dir())) {
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace nuvra::commands::skills

namespace nuvra::commands::skills {
namespace {

// Needs only a temporary folder: replace_folder_with_copy works on the paths it is given, without
// the registry.
class ReplaceFolderTest : public nuvra::testing::TestEnvironment {};

TEST_F(ReplaceFolderTest, CopyFailureLeavesTheOldFolderAndNoStaging) {
  const fs::path target = temp_path() / "skills" / "deck";
  testing::write_text(target / "SKILL.md", "old");
  // The copy step writes one file before it fails, so there is a half-filled staging folder to
  // clean up.
  Status failed = replace_folder_with_copy(target, [](const fs::path& staging) -> Status {
    testing::write_text(staging / "SKILL.md", "half");
    return fail("copy broke");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "copy broke");
  EXPECT_EQ(testing::read_text(target / "SKILL.md"), "old");
  // Counts what lies beside the target: one entry means the target alone, with no staging folder
  // or set-aside old folder left.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  ASSERT_TRUE(replace_folder_with_copy(target, [](const fs::path& staging) -> Status {
    testing::write_text(staging / "SKILL.md", "new");
    return ok();
  }));
  EXPECT_EQ(testing::read_text(target / "SKILL.md"), "new");
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace nuvra::commands::skills
