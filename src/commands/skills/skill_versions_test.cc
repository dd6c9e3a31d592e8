// Tests of version snapshots: listing (empty, legacy folders, newest first), snapshots of a
// missing folder, and rollback with its refusals and its pre-rollback snapshot.
#include <gtest/gtest.h>

#include "commands/skills/skill_test_fixture.h"
#include "commands/skills/skill_versions.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_skill;
using testing::write_text;

// Runs the snapshot, listing and rollback functions against a skill store on disk and checks both
// the returned records and the files left behind. Tests that need a live skill call install first,
// because rollback looks the skill up in the registry; the listing test writes version folders by
// hand instead. Later steps in a test build on earlier ones, so the order of the calls inside each
// test matters.
class VersionsTest : public testing::SkillStoreTest {
 protected:
  SkillEntry install(const std::string& id) {
    // The "v1" text marks the first state, so a later rollback can be recognised by the contents
    // of SKILL.md.
    write_skill(skills_dir() / id, id, "v1");
    SkillEntry e;
    e.id = id;
    e.name = id;
    e.path = (skills_dir() / id).string();
    e.source = "local";
    e.enabled = true;
    e.has_skill_md = true;
    e.installed_at = e.updated_at = "2025-01-01T00:00:00+00:00";
    auto stored = upsert_registry_skill(e);
    EXPECT_TRUE(stored);
    return *stored;
  }
};

TEST_F(VersionsTest, ListingEmptyAndLegacyAndOrder) {
  auto empty = list_skill_versions("deck");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The listing itself made this directory, as no skill was installed and no snapshot taken.
  EXPECT_TRUE(fs::is_directory(skills_dir() / ".versions" / "deck"));
  // This id has no characters that survive the slug, so it is refused instead of giving an empty
  // list.
  EXPECT_EQ(list_skill_versions("…").error().text(), "技能 ID 无效");
  // A version folder without meta.json, which is what makes it a legacy record.
  fs::create_directories(skills_dir() / ".versions" / "deck" / "20240101000000000");
  // The backup path "/x" is only carried through: listing does not look at whether it exists.
  write_text(skills_dir() / ".versions" / "deck" / "b" / "meta.json",
             to_json_text(SkillVersion{"b", "2024-03-01T09:00:00+00:00", "n", "/x"}));
  write_text(skills_dir() / ".versions" / "deck" / "a" / "meta.json",
             to_json_text(SkillVersion{"a", "2024-01-01T10:00:00+00:00", "n", "/x"}));
  // A plain file among the version folders is skipped, so the count below is 3 and not 4.
  write_text(skills_dir() / ".versions" / "deck" / "file.txt", "x");
  auto listed = list_skill_versions("deck");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // Texts compare byte by byte: the legacy folder name sorts above RFC 3339 times.
  EXPECT_EQ((*listed)[0].note, "legacy-backup");
  // The fifth character decides the order: '0' here against '-' in "2024-03-01T09:00:00+00:00",
  // and '0' has the higher byte value.
  EXPECT_EQ((*listed)[0].created_at, "20240101000000000");
  EXPECT_EQ((*listed)[1].version_id, "b");
  EXPECT_EQ((*listed)[2].version_id, "a");
}

TEST_F(VersionsTest, SnapshotOfMissingFolderCreatesNothing) {
  SkillEntry e;
  e.id = "gone";
  e.path = (skills_dir() / "gone").string();
  auto snapshot = snapshot_skill_version(e, "remove-skill");
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->has_value());
  // Even the parent is absent, which shows that the folder check ran before any directory was
  // created.
  EXPECT_FALSE(fs::exists(skills_dir() / ".versions"));
}

TEST_F(VersionsTest, SnapshotsNeverShareAnId) {
  SkillEntry e = install("deck");
  auto first = snapshot_skill_version(e, "one");
  auto second = snapshot_skill_version(e, "two");
  ASSERT_TRUE(first && *first && second && *second);
  // Both calls may fall in the same millisecond; the second then has to wait for a new id.
  EXPECT_NE((*first)->version_id, (*second)->version_id);
  EXPECT_EQ((*first)->version_id.size(), 17u);
  EXPECT_EQ(read_text(fs::path((*first)->backup_path) / "SKILL.md"),
            read_text(skills_dir() / "deck" / "SKILL.md"));
}

TEST_F(VersionsTest, RollbackRestoresAndKeepsThePreRollbackState) {
  SkillEntry e = install("deck");
  auto saved = snapshot_skill_version(e, "manual");
  ASSERT_TRUE(saved && *saved);
  write_skill(skills_dir() / "deck", "deck", "v2");
  // An unknown version is refused before the pre-rollback snapshot, so this call does not add to
  // the count checked later.
  EXPECT_EQ(rollback_skill_version("deck", "nope").error().text(), "未找到指定版本");
  auto rolled = rollback_skill_version("deck", (*saved)->version_id);
  ASSERT_TRUE(rolled) << rolled.error().text();
  EXPECT_NE(read_text(skills_dir() / "deck" / "SKILL.md").find("v1"), std::string::npos);
  auto listed = list_skill_versions("deck");
  ASSERT_TRUE(listed);
  // One manual snapshot plus the one the successful rollback took of the "v2" state.
  ASSERT_EQ(listed->size(), 2u);
  bool pre_rollback = false;
  for (const SkillVersion& v : *listed)
    pre_rollback |= v.note == "pre-rollback-" + (*saved)->version_id;
  EXPECT_TRUE(pre_rollback);
  // Removes only the "files" copy. The meta.json beside it stays, so the version is still found
  // and the refusal comes from the folder check.
  fs::remove_all((*saved)->backup_path);
  EXPECT_EQ(rollback_skill_version("deck", (*saved)->version_id).error().text(),
            "版本备份目录不存在");
  // Version "x" does not exist either, so getting the read-only message shows that the guard runs
  // ahead of the lookup.
  set_read_only(true);
  EXPECT_EQ(rollback_skill_version("deck", "x").error().text(),
            "当前处于只读模式，已阻止写操作: skills.rollback_version");
}

}  // namespace
}  // namespace nuvra::commands::skills
