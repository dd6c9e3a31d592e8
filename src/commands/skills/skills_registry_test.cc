// Tests of the registry file: the missing file, the legacy migration with role bindings, the
// normalisation on save, the content digest and its fallback, the atomic save, and the lock
// that keeps concurrent load-change-save cycles from losing entries.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_test_fixture.h"
#include "utils/hash.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_skill;
using testing::write_text;

// The helpers only build values in memory. A test that needs real content on disk also has to
// write the skill folder under the same id.
class RegistryTest : public testing::SkillStoreTest {
 protected:
  // Nothing is written here: has_skill_md is set true whether or not the folder exists. The
  // timestamps are fixed because updated_at goes into the fallback digest, which has to come out
  // the same on each run.
  SkillEntry entry(std::string id, std::string source = "local", bool enabled = true) {
    SkillEntry e;
    e.id = id;
    e.name = id;
    e.path = (skills_dir() / id).string();
    e.source = std::move(source);
    e.enabled = enabled;
    e.has_skill_md = true;
    e.installed_at = "2025-01-01T00:00:00+00:00";
    e.updated_at = "2025-01-01T00:00:00+00:00";
    return e;
  }
  // Rebuilds the expected reference from the SKILL.md that is on disk at the moment of the call:
  // the slug of the id, then the first 24 hex digits of the hash, then the suffix. After a rewrite
  // the same entry gives another reference, so call it while the content under test is in place.
  std::string ref_for(const SkillEntry& e, std::string_view suffix = "") {
    const std::string hex = sha256_hex_of_bytes(read_text(fs::path(e.path) / "SKILL.md"));
    return "skill_revision:" + skill_slug(e.id) + ":" + hex.substr(0, 24) + std::string(suffix);
  }
};

TEST_F(RegistryTest, MissingFileReadsAsDefaultAndWritesNothing) {
  SkillsRegistry registry = load();
  EXPECT_EQ(registry, default_skills_registry());
  EXPECT_FALSE(fs::exists(registry_path()));
}

TEST_F(RegistryTest, LegacyDocumentIsMigratedWithRoleBindings) {
  create_role_bindings_table();
  bind_role("b1", "r2", "shared");
  bind_role("b2", "r1", "shared");
  bind_role("b3", "r3", "shared", true);
  for (const char* id : {"shared", "off", "core"}) write_skill(skills_dir() / id, id);
  SkillsRegistry legacy;
  legacy.skills = {entry("shared"), entry("off", "local", false), entry("core", "builtin")};
  // Only version and skills are written, with no governance keys, so the revisions checked below
  // must come from the load itself.
  write_text(registry_path(), R"({"version":1,"skills":)" + to_json_text(legacy.skills) + "}");
  SkillsRegistry registry = load();
  EXPECT_EQ(registry.governance_schema_version, 1u);
  // Four revisions: "shared" gives one for each of r1 and r2, "off" and "core" give one each. The
  // binding to r3, made with the extra true flag, adds none.
  ASSERT_EQ(registry.governance_revisions.size(), 4u);
  const auto& r = registry.governance_revisions;
  // r2 was bound first and under the lower binding id, yet r1 comes first, so the order follows
  // the role id.
  EXPECT_EQ(r[0].company_role_id, "r1");
  EXPECT_EQ(r[0].revision_ref, ref_for(legacy.skills[0], ":role:r1"));
  EXPECT_EQ(r[1].company_role_id, "r2");
  EXPECT_EQ(r[1].status, SkillRevisionStatus::kLegacyLocalPublished);
  // A migrated publication counts as reviewed at its present content, while the draft of the
  // disabled skill has no reviewed digest at all.
  EXPECT_EQ(r[1].reviewed_content_digest, r[1].content_digest);
  EXPECT_EQ(r[2].status, SkillRevisionStatus::kDraft);
  EXPECT_EQ(r[2].reviewed_content_digest, std::nullopt);
  EXPECT_EQ(r[3].status, SkillRevisionStatus::kBuiltInReviewed);
  EXPECT_EQ(r[3].revision_ref, ref_for(legacy.skills[2]));
  // A read never writes: the migration is repeated until something saves.
  EXPECT_EQ(read_text(registry_path()).find("governance"), std::string::npos);
}

// The two role ids tell byte order from other orders: 'R' sorts before 'r', so Role_A comes first
// although role-b was bound first. Ignoring case, role-b would lead, because '-' sorts before '_'.
TEST_F(RegistryTest, UnscopedLegacyPublicationIsSplitOverRoles) {
  create_role_bindings_table();
  bind_role("b1", "role-b", "deck");
  bind_role("b2", "Role_A", "deck");
  write_skill(skills_dir() / "deck", "deck");
  SkillsRegistry registry = default_skills_registry();
  registry.skills = {entry("deck")};
  SkillGovernanceRevision legacy;
  legacy.skill_id = "deck";
  legacy.logical_name = "deck";
  legacy.revision_ref = "skill_revision:deck:legacy";
  // The digest matches the SKILL.md on disk, so the second revision comes from the split over
  // roles and not from changed content.
  legacy.content_digest = skill_content_digest(registry.skills[0]);
  legacy.status = SkillRevisionStatus::kLegacyLocalPublished;
  registry.governance_revisions = {legacy};
  normalize_skill_governance(registry, false);
  ASSERT_EQ(registry.governance_revisions.size(), 2u);
  EXPECT_EQ(registry.governance_revisions[0].company_role_id, "Role_A");
  // The first role keeps the old reference, so anything that already names it still resolves. Only
  // the further role gets a ":role:" suffix, which keeps the references distinct.
  EXPECT_EQ(registry.governance_revisions[0].revision_ref, "skill_revision:deck:legacy");
  EXPECT_EQ(registry.governance_revisions[1].company_role_id, "role-b");
  EXPECT_EQ(registry.governance_revisions[1].revision_ref,
            "skill_revision:deck:legacy:role:role-b");
}

// "deck" is a prefix of "deck2", so matching bindings by anything less than the whole skill id
// would mix up their roles.
TEST_F(RegistryTest, EachLegacyPublicationTakesOnlyItsOwnSkillsRoles) {
  create_role_bindings_table();
  bind_role("b1", "r9", "deck");
  bind_role("b2", "r1", "deck2");
  // r0 sorts ahead of r9, so if this flagged binding counted, it would take index 0 and raise the
  // total to four.
  bind_role("b3", "r0", "deck", true);
  SkillsRegistry registry = default_skills_registry();
  for (const char* id : {"deck", "deck2", "loose"}) {
    write_skill(skills_dir() / id, id);
    registry.skills.push_back(entry(id));
    SkillGovernanceRevision legacy;
    legacy.skill_id = id;
    legacy.logical_name = id;
    legacy.revision_ref = std::string("skill_revision:") + id + ":legacy";
    legacy.content_digest = skill_content_digest(registry.skills.back());
    legacy.status = SkillRevisionStatus::kLegacyLocalPublished;
    registry.governance_revisions.push_back(legacy);
  }
  normalize_skill_governance(registry, false);
  ASSERT_EQ(registry.governance_revisions.size(), 3u);
  EXPECT_EQ(registry.governance_revisions[0].company_role_id, "r9");
  EXPECT_EQ(registry.governance_revisions[1].company_role_id, "r1");
  // A skill without bindings keeps its single revision and stays without a role.
  EXPECT_EQ(registry.governance_revisions[2].company_role_id, std::nullopt);
}

TEST_F(RegistryTest, SavesNormaliseOnceAndDraftChangedContent) {
  write_skill(skills_dir() / "deck", "deck");
  SkillsRegistry registry = default_skills_registry();
  registry.skills = {entry("deck")};
  ASSERT_TRUE(save_skills_registry(registry));
  // Saving what was just loaded must add nothing, hence the single revision expected below.
  ASSERT_TRUE(save_skills_registry(load()));
  SkillsRegistry saved = load();
  ASSERT_EQ(saved.governance_revisions.size(), 1u);
  EXPECT_EQ(saved.governance_revisions[0].status, SkillRevisionStatus::kDraft);
  EXPECT_EQ(saved.governance_revisions[0].revision_ref, ref_for(saved.skills[0]));
  EXPECT_EQ(saved.governance_revisions[0].logical_name, "deck");
  const std::string text = read_text(registry_path());
  // The file holds exactly the serialised text, byte for byte, with no newline at the end.
  EXPECT_EQ(text, serialize_skills_registry(saved));
  EXPECT_NE(text.back(), '\n');

  // New text in SKILL.md gives a new digest. The next save appends a revision for it at index 1
  // and keeps the earlier one.
  write_skill(skills_dir() / "deck", "deck", "Changed");
  ASSERT_TRUE(save_skills_registry(load()));
  saved = load();
  ASSERT_EQ(saved.governance_revisions.size(), 2u);
  EXPECT_EQ(saved.governance_revisions[1].revision_ref, ref_for(saved.skills[0]));
  // Back to the first content: its revision exists, so no second copy of its reference.
  write_skill(skills_dir() / "deck", "deck");
  ASSERT_TRUE(save_skills_registry(load()));
  EXPECT_EQ(load().governance_revisions.size(), 2u);
}

// No SKILL.md is written for this entry, so the digest is taken over id, name and updated_at
// instead. The zero bytes between them keep "ab" + "c" apart from "a" + "bc"; they are added with
// push_back because appending a "\0" literal would add nothing.
TEST_F(RegistryTest, DigestFallsBackToIdNameAndUpdatedAt) {
  SkillEntry e = entry("My_Skill");
  e.name = "PDF Tools";
  std::string text = "My_Skill";
  text.push_back('\0');
  text += "PDF Tools";
  text.push_back('\0');
  text += e.updated_at;
  EXPECT_EQ(skill_content_digest(e), "sha256:" + sha256_hex_of_bytes(text));
  SkillsRegistry registry = default_skills_registry();
  registry.skills = {e};
  normalize_skill_governance(registry, false);
  ASSERT_EQ(registry.governance_revisions.size(), 1u);
  // The revision keeps the raw id, while the logical name and the reference use slugs: "PDF Tools"
  // becomes "pdf-tools" and "My_Skill" becomes "my-skill".
  EXPECT_EQ(registry.governance_revisions[0].skill_id, "My_Skill");
  EXPECT_EQ(registry.governance_revisions[0].logical_name, "pdf-tools");
  EXPECT_EQ(registry.governance_revisions[0].revision_ref.rfind("skill_revision:my-skill:", 0), 0u);
}

// All the contents are four bytes long, so a digest kept by file size alone would go stale here.
TEST_F(RegistryTest, DigestFollowsSameSizeRewrites) {
  SkillEntry e = entry("deck");
  write_text(skills_dir() / "deck" / "SKILL.md", "aaaa");
  const std::string first = skill_content_digest(e);
  write_text(skills_dir() / "deck" / "SKILL.md", "bbbb");
  EXPECT_NE(skill_content_digest(e), first);
  // Once the file has settled its digest is kept; a rewrite still changes its times.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string settled = skill_content_digest(e);
  EXPECT_EQ(skill_content_digest(e), settled);
  write_text(skills_dir() / "deck" / "SKILL.md", "cccc");
  // Compared with the hash of the new bytes, not just with the settled digest, so a wrong but
  // different value fails too.
  EXPECT_EQ(skill_content_digest(e), "sha256:" + sha256_hex_of_bytes("cccc"));
}

// A missing file reads as the default registry, but one that exists and lacks a required field has
// to be an error and not an empty registry.
TEST_F(RegistryTest, LoadAndParseErrors) {
  write_text(registry_path(), "{\"version\":1}");
  auto registry = load_skills_registry();
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().text().rfind("解析 skills 注册表失败: missing field `skills`", 0), 0u)
      << registry.error().text();
}

TEST_F(RegistryTest, FailedAtomicCommitLeavesNoTemporaryFile) {
  ASSERT_TRUE(save_skills_registry(default_skills_registry()));
  // A folder at the registry's place makes the rename fail.
  fs::remove(registry_path());
  // The file saved above has to be gone first, since create_directories cannot make a folder where
  // a file stands.
  fs::create_directories(registry_path() / "blocker");
  // The token becomes part of the temporary file's name, which is how the last check knows what to
  // look for.
  Status saved = save_skills_registry_atomic(default_skills_registry(), "tok");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text().rfind("提交 skills 注册表失败: ", 0), 0u) << saved.error().text();
  EXPECT_FALSE(fs::exists(skills_dir() / ".skills-registry-tok.tmp"));
}

TEST_F(RegistryTest, LoadRegistrySkillAndUpsert) {
  // An unusable id and a well-formed id that is not registered give different errors.
  EXPECT_EQ(load_registry_skill("…").error().text(), "技能 ID 无效");
  EXPECT_EQ(load_registry_skill("none").error().text(), "技能不存在");
  write_skill(skills_dir() / "a", "a");
  ASSERT_TRUE(upsert_registry_skill(entry("a")));
  SkillEntry changed = entry("a");
  changed.enabled = false;
  auto stored = upsert_registry_skill(changed);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->enabled);
  // "A" finds the entry stored as "a". The single entry shows that the second upsert replaced the
  // first.
  auto found = load_registry_skill("A");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->registry.skills.size(), 1u);
}

// Each upsert rewrites the whole file from what it loaded. Without the lock, two threads could
// start from the same state and the later save would drop the other's entry, leaving fewer than 8
// * 4 = 32.
TEST_F(RegistryTest, ConcurrentUpsertsKeepEveryEntry) {
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The other captures are
    // references, which hold because the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "s" + std::to_string(t) + "-" + std::to_string(i);
        write_skill(skills_dir() / id, id);
        EXPECT_TRUE(upsert_registry_skill(entry(id)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load().skills.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace nuvra::commands::skills
