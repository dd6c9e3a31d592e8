// Tests of the built-in skill sync: what is copied and marked, what is never touched, when a
// copy is refreshed, provenance acceptance, the legacy id migration, and the reconciliation
// that rebuilds the registry from the folders on disk.
#include <chrono>

#include <gtest/gtest.h>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/reconciliation.h"
#include "commands/skills/skill_test_fixture.h"
#include "platform/executable.h"
#include "platform/override.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_skill;
using testing::write_text;

// Runs the sync against temporary folders and checks the files, markers and registry it leaves. A
// typical case writes skills under builtin(), calls sync() and compares the number copied, then
// often syncs again to show that an unchanged source gives 0. Other cases save a registry by hand
// and reconcile it with the folders, or try alias resolution and the role lock without a sync. The
// order of steps inside a case matters, since a later sync works on what the earlier one left in
// skills_dir().
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";

// The fields go by position: schema version, repository, folder within it, revision, license. The
// revision has 40 hex digits. The rejection cases alter one field of this accepted value.
NuvraBundledSourceProvenance good_provenance() {
  return {1, std::string(kBundledCollectionRepoUrl), "skills/deck", std::string(kRevision), "MIT"};
}

class BuiltinSyncTest : public testing::SkillStoreTest {
 protected:
  // Lies under "app" so that an executable placed in that folder finds it as resources/skills.
  fs::path builtin() const { return temp_path() / "app" / "resources" / "skills"; }
  // A failed sync is recorded as a test failure and then reads as 0. ASSERT_TRUE cannot be used
  // here, because it returns from the function without a value.
  std::size_t sync() {
    auto copied = sync_builtin_skills(builtin());
    EXPECT_TRUE(copied) << copied.error().text();
    return copied ? *copied : 0;
  }
  // Moves the write time five seconds ahead. The signature holds size and time in milliseconds, so
  // this changes it at once, with the same content and no waiting.
  void touch_later(const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  }
};

TEST_F(BuiltinSyncTest, SkillsBesideTheProgramAreFound) {
  platform::FixedCurrentExecutable exe(temp_path() / "app" / "nuvra_desktop");
  // The override must stay alive for the whole case, because the folder is looked up again on each
  // call.
  platform::ScopedOverride<platform::CurrentExecutable> override(exe);
  // Nothing anywhere: nothing to sync, and no error.
  EXPECT_FALSE(resolve_builtin_skills_dir());
  auto none = sync_builtin_skills_from_resources();
  ASSERT_TRUE(none) << none.error().text();
  // A missing folder is a success with a count of 0, not an error, so callers need no special case
  // for it.
  EXPECT_EQ(*none, 0u);
  write_skill(builtin() / "deck", "Deck");
  auto copied = sync_builtin_skills_from_resources();
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, 1u);
  EXPECT_TRUE(fs::exists(skills_dir() / "deck" / ".nuvra-bundled-skill"));
}

// The lookup order: the program's folder, its parent, the project folder, its parent; in each,
// "skills" before "resources/skills".
TEST_F(BuiltinSyncTest, LookupOrderOfTheBuiltInFolder) {
  // Two levels deep, so that the parent base is a folder of its own, apart from temp_path().
  const fs::path exe_dir = temp_path() / "install" / "bin";
  platform::FixedCurrentExecutable exe(exe_dir / "nuvra_desktop");
  platform::ScopedOverride<platform::CurrentExecutable> override(exe);
  FixedBuiltinProjectFolder project(temp_path() / "src" / "app");
  platform::ScopedOverride<BuiltinProjectFolder> project_override(project);
  EXPECT_EQ(builtin_resource_fallback_bases(),
            (std::vector<fs::path>{exe_dir, temp_path() / "install", temp_path() / "src" / "app",
                                   temp_path() / "src"}));
  // Five of the eight possible places, in order of precedence. They cover both forms in the
  // executable's folder and at least one form in each of the other three bases.
  const std::vector<fs::path> candidates = {exe_dir / "skills", exe_dir / "resources" / "skills",
                                            temp_path() / "install" / "resources" / "skills",
                                            temp_path() / "src" / "app" / "skills",
                                            temp_path() / "src" / "resources" / "skills"};
  // Created from the last to the first: each new one wins over those after it.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    fs::create_directories(*it);
    // The places made in earlier rounds still exist, so this shows precedence and not mere
    // presence.
    EXPECT_EQ(resolve_builtin_skills_dir(), *it);
  }
}

TEST_F(BuiltinSyncTest, OldIdsStandForTheProgramsOwnCopyOnly) {
  // No folder of the current id exists yet, so there is no marker to prove the program's own copy.
  EXPECT_TRUE(builtin_skill_aliases(skills_dir(), "nuvra-word").empty());
  write_skill(builtin() / "nuvra-word", "Word");
  EXPECT_EQ(sync(), 1u);
  EXPECT_EQ(builtin_skill_aliases(skills_dir(), "nuvra-word"), std::vector<std::string>{"docx"});
  // The alias table names "pdf" for this id, but the id was not copied, so the old id is not
  // offered.
  EXPECT_TRUE(builtin_skill_aliases(skills_dir(), "nuvra-pdf").empty());
  // An old folder still there: it is a skill of its own.
  write_skill(skills_dir() / "docx", "Docx");
  EXPECT_TRUE(builtin_skill_aliases(skills_dir(), "nuvra-word").empty());
  // Removed so that the last check can fail for one reason alone, the missing marker.
  fs::remove_all(skills_dir() / "docx");
  // A user's folder of the current id: no marker, no old ids.
  fs::remove(skills_dir() / "nuvra-word" / std::string(kBundledMarkerName));
  EXPECT_TRUE(builtin_skill_aliases(skills_dir(), "nuvra-word").empty());
}

TEST_F(BuiltinSyncTest, MissingFolderCreatesNothing) {
  EXPECT_EQ(sync(), 0u);
  // The early return comes before the skills folder is made, so a program without built-in skills
  // leaves the disk as it was.
  EXPECT_FALSE(fs::exists(skills_dir()));
}

TEST_F(BuiltinSyncTest, CopiesMarksAndRefreshesOnChange) {
  // The folder name becomes the id "my-skill-2": lower case, with the underscore and the blank
  // turned into hyphens.
  write_skill(builtin() / "My_Skill 2", "Mine");
  write_text(builtin() / "not-a-skill" / "README.md", "x");
  write_skill(builtin() / ".hidden", "h");
  // One of three folders counts: "not-a-skill" has no SKILL.md and ".hidden" starts with a dot.
  EXPECT_EQ(sync(), 1u);
  auto marker = read_bundled_skill_marker(skills_dir() / "my-skill-2");
  ASSERT_TRUE(marker);
  // The marker keeps the source folder's own spelling, not the id. The match with the source is
  // exact, so the id in its place would not be recognised.
  EXPECT_EQ(marker->source_relative_path, "skills/My_Skill 2");
  EXPECT_EQ(marker->source_signature, skill_md_signature(builtin() / "My_Skill 2" / "SKILL.md"));
  // Without a provenance file, the provenance fields of the marker stay empty.
  EXPECT_EQ(marker->schema_version, std::nullopt);
  EXPECT_EQ(sync(), 0u);
  touch_later(builtin() / "My_Skill 2" / "SKILL.md");
  // The changed signature alone brings the copy about; the text of SKILL.md is the same as before.
  EXPECT_EQ(sync(), 1u);
  EXPECT_FALSE(fs::exists(skills_dir() / "not-a-skill"));
}

TEST_F(BuiltinSyncTest, UserSkillOfTheSameIdIsNeverTouched) {
  write_skill(builtin() / "deck", "Built-in");
  write_skill(skills_dir() / "deck", "Mine");
  EXPECT_EQ(sync(), 0u);
  // The second run shows that skipping the user's folder left nothing behind that would make it
  // pass for the program's own.
  EXPECT_EQ(sync(), 0u);
  EXPECT_NE(read_text(skills_dir() / "deck" / "SKILL.md").find("Mine"), std::string::npos);
  EXPECT_FALSE(fs::exists(skills_dir() / "deck" / ".nuvra-bundled-skill"));
}

TEST_F(BuiltinSyncTest, TwoFoldersOfOneIdCopyTheFirstOnly) {
  write_skill(builtin() / "My Skill", "A");
  write_skill(builtin() / "my-skill", "B");
  EXPECT_EQ(sync(), 1u);
  // Both sources map to "my-skill". A count of 0 shows that they do not take turns overwriting one
  // copy, which would repeat on each sync.
  EXPECT_EQ(sync(), 0u);
}

TEST_F(BuiltinSyncTest, CurrentIdSupersedesTheLegacyOne) {
  write_skill(builtin() / "docx", "Old");
  write_skill(builtin() / "nuvra-word", "Word");
  // Both folders hold a SKILL.md, yet one is copied: the legacy source is passed over while its
  // successor is there.
  EXPECT_EQ(sync(), 1u);
  EXPECT_FALSE(fs::exists(skills_dir() / "docx"));
  fs::remove_all(builtin() / "nuvra-word");
  // With the successor gone from the built-in folder, the legacy source is no longer superseded
  // and is copied under its old id.
  EXPECT_EQ(sync(), 1u);
  EXPECT_TRUE(fs::exists(skills_dir() / "docx" / "SKILL.md"));
}

TEST_F(BuiltinSyncTest, LegacyCopyMovesToTheCurrentIdWithItsRoleBindings) {
  create_role_bindings_table();
  bind_role("b1", "r1", "docx");
  // Role r1 is bound to both ids, so renaming its "docx" binding would give a duplicate. Role r2
  // has the legacy id alone and shows the plain rename.
  bind_role("b2", "r1", "nuvra-word");
  bind_role("b3", "r2", "docx");
  write_skill(builtin() / "docx", "Old");
  // This first sync gives the legacy copy a marker. The migration moves a copy that is the
  // program's own, so a folder written by hand would not do.
  EXPECT_EQ(sync(), 1u);
  write_skill(builtin() / "nuvra-word", "Word");
  EXPECT_EQ(sync(), 1u);
  EXPECT_FALSE(fs::exists(skills_dir() / "docx"));
  // Three bindings become two: those of r1 fall together and that of r2 is renamed.
  EXPECT_EQ(storage::first_column_text(
                "SELECT group_concat(role_id || ':' || skill_id, ',') FROM (SELECT * FROM "
                "role_skill_bindings ORDER BY role_id)"),
            "r1:nuvra-word,r2:nuvra-word");
}

TEST_F(BuiltinSyncTest, ProvenanceAcceptance) {
  EXPECT_TRUE(is_accepted_bundled_provenance(good_provenance()));
  NuvraBundledSourceProvenance taste{1, std::string(kBundledTasteSkillRepoUrl),
                                     "skills/taste-skill", std::string(kRevision), "MIT"};
  EXPECT_TRUE(is_accepted_bundled_provenance(taste));
  // Applies one change to a fresh accepted value, so each rejection below has a single cause and
  // no change carries over to the next.
  auto with = [](auto change) {
    NuvraBundledSourceProvenance p = good_provenance();
    change(p);
    return is_accepted_bundled_provenance(p);
  };
  // 39 digits instead of 40.
  EXPECT_FALSE(with([](auto& p) { p.upstream_revision.pop_back(); }));
  // The length is right, but 'g' is not a hex digit.
  EXPECT_FALSE(with([](auto& p) { p.upstream_revision.back() = 'g'; }));
  EXPECT_FALSE(with([](auto& p) { p.license = "mit"; }));
  EXPECT_FALSE(with([](auto& p) { p.schema_version = 2; }));
  // The prefix "skills/" alone is not enough: a path with ".." in it could lead out of that
  // folder.
  EXPECT_FALSE(with([](auto& p) { p.upstream_subdir = "skills/../x"; }));
  // The folder must lie below "skills", so the collection's root is refused.
  EXPECT_FALSE(with([](auto& p) { p.upstream_subdir = "skills"; }));
  EXPECT_FALSE(with([](auto& p) { p.upstream_repo_url = "https://example.com/x.git"; }));
  // The single-skill repository is tied to its one folder, while the collection accepts a name
  // such as "skills/deck".
  taste.upstream_subdir = "skills/other";
  EXPECT_FALSE(is_accepted_bundled_provenance(taste));
}

TEST_F(BuiltinSyncTest, ProvenanceIsCarriedAndComparedInTheMarker) {
  write_skill(builtin() / "deck", "Deck");
  write_text(builtin() / "deck" / "_nuvra-bundled-provenance.json",
             to_json_text(good_provenance()));
  EXPECT_EQ(sync(), 1u);
  auto marker = read_bundled_skill_marker(skills_dir() / "deck");
  ASSERT_TRUE(marker);
  EXPECT_EQ(bundled_marker_provenance(*marker), good_provenance());
  EXPECT_EQ(sync(), 0u);
  // A marker that lost an upstream field is refreshed once.
  marker->license.reset();
  // The signature in this marker is still right, so the refresh that follows comes from comparing
  // the provenance.
  write_text(skills_dir() / "deck" / ".nuvra-bundled-skill", to_json_text(*marker));
  EXPECT_EQ(sync(), 1u);
  EXPECT_EQ(sync(), 0u);
  // A rejected provenance counts as none: the marker carries nulls.
  NuvraBundledSourceProvenance bad = good_provenance();
  bad.schema_version = 2;
  write_text(builtin() / "other" / "_nuvra-bundled-provenance.json", to_json_text(bad));
  write_skill(builtin() / "other", "Other");
  // The skill is copied although its provenance is refused. "deck" is unchanged and adds nothing
  // to the count.
  EXPECT_EQ(sync(), 1u);
  EXPECT_EQ(read_bundled_skill_marker(skills_dir() / "other")->license, std::nullopt);
}

TEST_F(BuiltinSyncTest, ReconciliationRebuildsTheRegistry) {
  write_skill(builtin() / "My_Skill 2", "Mine");
  EXPECT_EQ(sync(), 1u);
  write_skill(skills_dir() / "by-hand", "Handmade");
  // A skill one level down, so the reconciliation has to look inside "group", which has no
  // SKILL.md of its own.
  write_skill(skills_dir() / "group" / "inner", "Inner");
  SkillsRegistry registry = default_skills_registry();
  SkillEntry gone;
  gone.id = "gone";
  gone.name = "gone";
  // No such folder is made, so this entry has nothing on disk to stand for.
  gone.path = (skills_dir() / "gone").string();
  gone.source = "git";
  gone.installed_at = gone.updated_at = "2024-01-01T00:00:00+00:00";
  // Starts from the values of `gone`, so it shares the source and both dates; the path now points
  // to a folder that exists.
  SkillEntry off = gone;
  off.id = "inner";
  off.path = (skills_dir() / "group" / "inner").string();
  off.enabled = false;
  off.source_url = "https://example.com/r.git";
  off.repo_subdir = "inner";
  off.git_ref = "main";
  off.resolved_revision = std::string(kRevision);
  registry.skills = {gone, off};
  ASSERT_TRUE(save_skills_registry(registry));
  auto entries = reconcile_skills_registry();
  ASSERT_TRUE(entries) << entries.error().text();
  // The built-in copy, "by-hand" and "inner"; the entry without a folder is dropped.
  ASSERT_EQ(entries->size(), 3u);
  const SkillsRegistry saved = load();
  const SkillEntry* builtin_copy = find_entry(saved, "my-skill-2");
  ASSERT_TRUE(builtin_copy);
  EXPECT_EQ(builtin_copy->source, "builtin");
  EXPECT_EQ(builtin_copy->source_url, "nuvra://bundled-skills");
  // Taken from the marker's relative path, with the source folder's spelling.
  EXPECT_EQ(builtin_copy->repo_subdir, "skills/My_Skill 2");
  const SkillEntry* hand = find_entry(saved, "by-hand");
  ASSERT_TRUE(hand);
  EXPECT_EQ(hand->source, "local");
  EXPECT_TRUE(hand->enabled);
  const SkillEntry* inner = find_entry(saved, "inner");
  ASSERT_TRUE(inner);
  // The user's switch survives the rebuild. Were it lost, a disabled skill would come back on
  // after a reconciliation.
  EXPECT_FALSE(inner->enabled);
  EXPECT_EQ(inner->git_ref, "main");
  // The saved entry had a revision, which the rebuild drops while it keeps the branch name.
  EXPECT_EQ(inner->resolved_revision, std::nullopt);
  // The old date stays: a reconciliation does not count as an update of the skill.
  EXPECT_EQ(inner->updated_at, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(find_entry(saved, "gone"), nullptr);
}

TEST_F(BuiltinSyncTest, ReconciliationLendsTheLegacyEntryToTheCurrentId) {
  write_skill(builtin() / "nuvra-word", "Word");
  EXPECT_EQ(sync(), 1u);
  SkillEntry docx;
  docx.id = "docx";
  docx.name = "docx";
  // The folder is not created. The entry is lent because its own copy is gone while that of the
  // current id is there.
  docx.path = (skills_dir() / "docx").string();
  docx.source = "builtin";
  docx.repo_subdir = "skills/docx";
  docx.git_ref = "v1";
  docx.enabled = false;
  docx.installed_at = "2020-01-01T00:00:00+00:00";
  docx.updated_at = "2021-01-01T00:00:00+00:00";
  SkillsRegistry registry = default_skills_registry();
  registry.skills = {docx};
  ASSERT_TRUE(save_skills_registry(registry));
  auto entries = reconcile_skills_registry();
  ASSERT_TRUE(entries);
  // The legacy entry is replaced, not kept beside the new one.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].id, "nuvra-word");
  EXPECT_FALSE((*entries)[0].enabled);
  EXPECT_EQ((*entries)[0].installed_at, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ((*entries)[0].updated_at, "2021-01-01T00:00:00+00:00");
  EXPECT_EQ((*entries)[0].git_ref, "v1");
}

// An office alias stands for its built-in skill only while no skill of the alias's own name is
// installed and the built-in one is; other ids pass unchanged.
TEST_F(BuiltinSyncTest, OfficeAliasesResolveToTheBuiltInSkillWhenOnlyItIsInstalled) {
  struct Case {
    const char* name;
    std::vector<const char*> installed;
    const char* id;
    const char* result;
  };
  const Case cases[] = {
      {"alias with the built-in skill", {"nuvra-word"}, "docx", "nuvra-word"},
      {"alias without the built-in skill", {}, "docx", "docx"},
      {"a skill of the alias's own name", {"nuvra-word", "docx"}, "docx", "docx"},
      {"not an alias", {"nuvra-word"}, "doc", "doc"},
      {"aliases compare exactly", {"nuvra-word"}, "DOCX", "DOCX"},
      {"the game alias", {"nuvra-game"}, "nuvra-game-design", "nuvra-game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(skills_dir(), ec);
    // Written straight into the skills folder without a marker, since resolving an alias asks for
    // a SKILL.md and not for the program's own copy.
    for (const char* id : c.installed) write_skill(skills_dir() / id, id);
    EXPECT_EQ(office_skill_for_extension(c.id), c.result);
  }
  // A built-in folder without its SKILL.md does not read as a skill.
  std::error_code ec;
  fs::remove_all(skills_dir(), ec);
  fs::create_directories(skills_dir() / "nuvra-pdf");
  EXPECT_EQ(office_skill_for_extension("pdf"), "pdf");
}

TEST_F(BuiltinSyncTest, OnlyAnOfficeAliasTakesTheSyncLockForARole) {
  // "nuvra-pptx" is a current id and not an alias, so neither id needs the lock.
  auto none = lock_office_skill_sync_for_role({"nuvra-pptx", "writer"});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  // The absence of the file shows that the lock was not even opened.
  EXPECT_FALSE(fs::exists(skills_dir() / std::string(kBundledSyncLockName)));

  // The blanks around "pptx" show that ids are trimmed before they are compared, and the second
  // place that the whole list is searched.
  auto held = lock_office_skill_sync_for_role({"writer", "  pptx  "});
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(*held);
  auto other = storage::try_lock_file(skills_dir() / std::string(kBundledSyncLockName));
  // Two levels of answer: the call itself succeeds, and the value inside tells whether the lock
  // was obtained.
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(*other);  // the sync waits while the role's bindings are written
  // Destroying the held lock releases it, so the next attempt gets it.
  held->reset();
  auto after = storage::try_lock_file(skills_dir() / std::string(kBundledSyncLockName));
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
}

}  // namespace
}  // namespace nuvra::commands::skills
