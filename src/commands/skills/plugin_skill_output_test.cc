// A plugin provider's skill output installed through the plugin-output transaction: the folder's
// limits at their edges, links, the id rule, and the version kept of a replaced skill.
#include <functional>

#include <gtest/gtest.h>

#include "commands/skills/folder_install.h"
#include "commands/skills/skill_test_fixture.h"
#include "commands/skills/skill_versions.h"
#include "commands/skills/skills_registry.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_skill;
using testing::write_text;

// Checks what install_plugin_skill_output accepts and refuses, by building real folders under the
// fixture's temporary path and installing them. The first test follows one skill through install,
// registry lookup and replacement. The second runs a table of folder shapes at and just past each
// limit, and the third covers refusals that must leave the skills folder untouched. The tests
// share output() as the source folder, so a step that needs a different shape has to clear or
// change what an earlier step left there.
class PluginSkillOutputTest : public testing::SkillStoreTest {
 protected:
  fs::path output() const { return temp_path() / "out"; }
  // Folds success and failure into one string, so a table row can expect either "installed" or an
  // exact error text.
  std::string install_error(std::string_view id = "notes") {
    auto installed = install_plugin_skill_output(output(), id, "plugin-provider://output/t1");
    return installed ? "installed" : installed.error().text();
  }
};

TEST_F(PluginSkillOutputTest, InstallsTheOutputAsAPluginProviderSkill) {
  write_skill(output(), "Notes");
  write_text(output() / "ref" / "a.md", "a");
  auto installed = install_plugin_skill_output(output(), "notes", "plugin-provider://output/t1");
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->id, "notes");
  EXPECT_EQ(installed->name, "Notes");
  EXPECT_EQ(installed->source, "plugin_provider");
  EXPECT_EQ(installed->source_url, "plugin-provider://output/t1");
  EXPECT_TRUE(installed->has_skill_md);
  EXPECT_EQ(read_text(skills_dir() / "notes" / "ref" / "a.md"), "a");
  // The pending marker must be gone once the install has succeeded.
  EXPECT_FALSE(fs::exists(skills_dir() / "notes" / ".nuvra-install-pending"));
  auto registry = load_skills_registry();
  ASSERT_TRUE(registry) << registry.error().text();
  const SkillEntry* stored = find_entry(*registry, "notes");
  ASSERT_NE(stored, nullptr);
  // The entry handed back and the one read from the registry must agree in full, not just in the
  // fields checked above.
  EXPECT_EQ(*stored, *installed);
  EXPECT_EQ(fs::path(stored->path), skills_dir() / "notes");
  auto versions = list_skill_versions("notes");
  ASSERT_TRUE(versions);
  EXPECT_TRUE(versions->empty());

  // Committed again: the former skill is kept as a version and its install time stays.
  write_skill(output(), "Notes 2");
  auto again = install_plugin_skill_output(output(), "notes", "plugin-provider://output/t2");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->installed_at, installed->installed_at);
  EXPECT_EQ(again->name, "Notes 2");
  versions = list_skill_versions("notes");
  ASSERT_TRUE(versions);
  // The list was empty after the first install, so this single version comes from the replacement.
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ(versions->front().note, "plugin-provider-update");
}

TEST_F(PluginSkillOutputTest, TheOutputFolderIsBoundedAndFreeOfLinks) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> build;
    std::string expected;
  };
  // Depth counts the folders below the root: a depth of 16 makes sixteen "d" folders inside it.
  const auto nested = [](const fs::path& root, int depth) {
    fs::path folder = root;
    for (int i = 0; i < depth; ++i) folder /= "d";
    fs::create_directories(folder);
  };
  // resize_file works only on an existing file, so an empty one is written first and then
  // stretched to the exact size.
  const auto file_of = [](const fs::path& path, std::uintmax_t size) {
    write_text(path, "");
    fs::resize_file(path, size);
  };
  const std::vector<Case> cases{
      {"16 nested folders", [&](const fs::path& r) { nested(r, 16); }, "installed"},
      {"17 nested folders", [&](const fs::path& r) { nested(r, 17); },
       "plugin_skill_output_too_deep"},
      {"a file of 8 MiB", [&](const fs::path& r) { file_of(r / "big", 8'388'608); }, "installed"},
      {"a file of 8 MiB and a byte", [&](const fs::path& r) { file_of(r / "big", 8'388'609); },
       "plugin_skill_output_too_large"},
      {"16 MiB and a byte in all",
       [&](const fs::path& r) {
         // The three files add up to 8,388,608 + 8,388,508 + 101 = 16,777,217 bytes, while each
         // stays within the 8 MiB limit for one file.
         file_of(r / "a", 8'388'608);
         file_of(r / "b", 8'388'608 - 100);
         file_of(r / "c", 101);  // SKILL.md itself is not empty
       },
       "plugin_skill_output_too_large"},
      {"512 files",
       [&](const fs::path& r) {
         // SKILL.md counts as a file too, so 511 more make exactly 512.
         for (int i = 0; i < 511; ++i) write_text(r / "f" / std::to_string(i), "x");
       },
       "installed"},
      {"513 files",
       [&](const fs::path& r) {
         for (int i = 0; i < 512; ++i) write_text(r / "f" / std::to_string(i), "x");
       },
       "plugin_skill_output_too_large"},
      {"a link deep inside",
       [&](const fs::path& r) {
         fs::create_directories(r / "a" / "b");
         // The link leads to the folder that holds the output, so a copy that followed it would
         // come back to the output itself.
         fs::create_directory_symlink(r.parent_path(), r / "a" / "b" / "up");
       },
       "复制技能目录失败：不允许符号链接"},
  };
  for (const Case& c : cases) {
    // Clears the files of the case before, which would otherwise count towards this one's limits.
    fs::remove_all(output());
    write_skill(output(), "Notes");
    c.build(output());
    EXPECT_EQ(install_error(), c.expected) << c.name;
  }
}

TEST_F(PluginSkillOutputTest, RefusalsBeforeAnythingIsCopied) {
  fs::create_directories(output());
  EXPECT_EQ(install_error(), "plugin_skill_output_invalid");  // no SKILL.md
  write_skill(temp_path() / "real", "Notes");
  // The target is a complete skill, so the refusal can only come from the output path being a
  // link.
  fs::create_directory_symlink(temp_path() / "real", output() / "linked");
  auto linked =
      install_plugin_skill_output(output() / "linked", "notes", "plugin-provider://output/t1");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "plugin_skill_output_invalid");
  write_skill(output(), "Notes");
  // A provenance of nothing but spaces counts as missing.
  auto unnamed = install_plugin_skill_output(output(), "notes", "  ");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text(), "plugin_skill_provenance_required");
  // Removes the link but not its target, leaving a valid folder so that only the id can be
  // refused.
  fs::remove(output() / "linked");
  for (std::string_view id : {"Notes", "my notes", "", "../x"}) {
    EXPECT_EQ(install_error(id), "技能 ID 无效") << id;
  }
  // None of the refused calls may leave a staging folder or a skill behind.
  EXPECT_FALSE(fs::exists(skills_dir() / ".plugin-output-staging"));
  EXPECT_FALSE(fs::exists(skills_dir() / "notes"));
}

}  // namespace
}  // namespace nuvra::commands::skills
