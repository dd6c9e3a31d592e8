// Skills an outside product brought, installed from their projected folder: the refusals
// before anything is touched, the normalised id, the source kind and reference recorded, a
// version of the earlier install kept, and a left-over folder replaced without one.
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

// Installs skills from projected folders into the test's store and checks what reaches the disk,
// the registry and the version history. One test feeds in bad input and expects the store folder
// not to exist afterwards; the other runs three installs in sequence, where later checks depend on
// what the earlier installs left behind. The source folder is rewritten between installs, so its
// file content tells which install is in place.
class ProjectionInstallTest : public testing::SkillStoreTest {};

TEST_F(ProjectionInstallTest, RefusalsTouchNothing) {
  const fs::path good = temp_path() / "good";
  write_skill(good, "Good");
  write_text(temp_path() / "file", "x");
  fs::create_directories(temp_path() / "empty");
  // Where the kind or the id is at fault, the folder is a good skill, so the error can come from
  // nothing else. A plain file and a missing path share one message. The id "!?." has no character
  // a slug could keep.
  struct Case {
    const char* name;
    fs::path folder;
    std::optional<std::string> id;
    std::string kind;
    std::string error;
  } cases[] = {
      {"kind", good, std::nullopt, "dsh_profile", "Unsupported foreign skill projection source"},
      {"a file", temp_path() / "file", std::nullopt, "dsh_projection", "Foreign projected skill directory does not exist"},
      {"missing", temp_path() / "none", std::nullopt, "dsh_projection", "Foreign projected skill directory does not exist"},
      {"no SKILL.md", temp_path() / "empty", std::nullopt, "codex_projection", "Foreign projected skill is missing SKILL.md"},
      {"punctuation id", good, std::string("!?."), "codex_projection", "技能 ID 无效"},
  };
  for (const Case& c : cases) {
    auto entry = import_skill_from_projection(c.folder, c.id, "ref", c.kind);
    // Stops here on an unexpected success, since the next line reads the error of the result.
    ASSERT_FALSE(entry) << c.name;
    EXPECT_EQ(entry.error().text(), c.error) << c.name;
  }
  // Checked once after the loop, so it covers the five cases together: not even the store's own
  // folder was created.
  EXPECT_FALSE(fs::exists(skills_dir()));
}

TEST_F(ProjectionInstallTest, InstallsReinstallsAndRecordsItsSource) {
  // Capitals, a space and an underscore in the name test the derived id: without an explicit id,
  // "My Great_Skill" becomes "my-great-skill".
  const fs::path folder = temp_path() / "My Great_Skill";
  write_skill(folder, "Great");
  write_text(folder / "notes" / "a.txt", "one");
  auto first = import_skill_from_projection(folder, std::nullopt, "dsh-profile://p/great", "dsh_projection");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id, "my-great-skill");
  EXPECT_EQ(first->source, "dsh_projection");
  EXPECT_EQ(first->source_url, "dsh-profile://p/great");
  EXPECT_EQ(read_text(skills_dir() / "my-great-skill" / "notes" / "a.txt"), "one");

  write_text(folder / "notes" / "a.txt", "two");
  // The explicit id "My Great Skill" has the same slug as the folder name, so this call meets the
  // first install and replaces it.
  auto second = import_skill_from_projection(folder, std::string("My Great Skill"), "dsh-profile://p/great2",
                                             "dsh_projection");
  ASSERT_TRUE(second) << second.error().text();
  // A reinstall keeps the first install time but takes over the new reference.
  EXPECT_EQ(second->installed_at, first->installed_at);
  EXPECT_EQ(second->source_url, "dsh-profile://p/great2");
  EXPECT_EQ(read_text(skills_dir() / "my-great-skill" / "notes" / "a.txt"), "two");
  auto versions = list_skill_versions("my-great-skill");
  ASSERT_TRUE(versions);
  // One version from two installs: the first had nothing to preserve, the second kept the copy it
  // replaced.
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].note, "reinstall-dsh-projection");
  auto registry = read_skills_registry();
  ASSERT_TRUE(registry);
  std::size_t entries = 0;
  // Each comparison adds 0 or 1, so the sum counts the entries with this id; a reinstall that
  // appended an entry would give 2.
  for (const SkillEntry& e : registry->skills) entries += e.id == "my-great-skill";
  EXPECT_EQ(entries, 1u);

  // A folder left without a registry entry is replaced, and no version is kept of it.
  write_text(skills_dir() / "left-over" / "stale.txt", "old");
  auto replaced = import_skill_from_projection(folder, std::string("left_over"), "codex-plugin://k/s",
                                               "codex_projection");
  ASSERT_TRUE(replaced) << replaced.error().text();
  // The stale file is gone, so the folder was replaced as a whole and not merged with the new
  // content.
  EXPECT_FALSE(fs::exists(skills_dir() / "left-over" / "stale.txt"));
  EXPECT_TRUE(fs::exists(skills_dir() / "left-over" / "SKILL.md"));
  auto none = list_skill_versions("left-over");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace nuvra::commands::skills
