// The practice projects view: counts of drafts and kept practices per project, role drafts and
// unknown projects left out, and the order.
#include "commands/skills/practices/projects/practice_projects.h"

#include <gtest/gtest.h>

#include "commands/skills/practices/practice_store.h"
#include "commands/skills/practices/practice_test_fixture.h"
#include "commands/skills/skills_registry.h"

namespace nuvra::commands::skills::practices::projects {
namespace {

// Runs the project listing against real draft files, registry entries and app.db rows. draft() and
// kept() write the two things that are counted, and add_project gives an id its name, so leaving
// that call out makes an unknown project. Tests read the result through the function, the
// command's JSON or both.
class PracticeProjectsTest : public testing::PracticeTest {
 protected:
  // The file is named after the id, so two drafts in one test need different ids or the second
  // takes the first one's place. A failed ASSERT here ends only this helper, not the test that
  // called it.
  void draft(const std::string& id, PracticeScopeKind kind, const std::string& scope) {
    PracticeDraft d;
    d.id = id;
    d.scope = {kind, scope};
    d.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(write_practice_draft(practice_drafts_dir() / (id + ".json"), d));
  }
  // A practice skill kept for a project: its registry entry, scope revision and file.
  void kept(const std::string& skill, const std::string& project) {
    // The registry is loaded, extended and saved again, so several calls in one test add up.
    auto registry = load_skills_registry();
    ASSERT_TRUE(registry);
    skills::testing::write_skill(skills_dir() / skill, skill);
    SkillEntry e;
    e.id = skill;
    e.name = skill;
    e.path = (skills_dir() / skill).string();
    e.source = "practice";
    e.enabled = true;
    registry->skills.push_back(e);
    // The entry alone says nothing about the project; this revision carries it in project_id.
    SkillGovernanceRevision r;
    r.skill_id = skill;
    r.logical_name = skill;
    r.revision_ref = skill + ":project";
    r.status = SkillRevisionStatus::kProjectOrRolePublished;
    r.project_id = project;
    registry->governance_revisions.push_back(r);
    ASSERT_TRUE(save_skills_registry(*registry));
    PublishedPractice p;
    p.skill_id = skill;
    p.scope = {PracticeScopeKind::kProject, project};
    ASSERT_TRUE(write_published_practice(published_practices_dir() / (skill + ".json"), p));
  }
};

TEST_F(PracticeProjectsTest, NothingGivesAnEmptyList) {
  auto listed = practice_projects();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->empty());
  // Through the command the empty result must be an empty JSON array, not null.
  EXPECT_EQ(call("practice_projects").json, "[]");
}

TEST_F(PracticeProjectsTest, CountsAndOrder) {
  add_project("p-a", "Alpha");
  add_project("p-b", "Beta");
  add_project("p-c", "Gamma");
  // An archived project still has its row and name, so it stays in the list.
  add_project("p-old", "Old", true);
  // Alpha and Beta tie at three drafts. The one kept practice then puts Beta first, although Alpha
  // would win by name.
  for (int i = 0; i < 3; ++i) {
    draft("pd-a" + std::to_string(i), PracticeScopeKind::kProject, "p-a");
    draft("pd-b" + std::to_string(i), PracticeScopeKind::kProject, "p-b");
  }
  draft("pd-c", PracticeScopeKind::kProject, "p-c");
  draft("pd-old", PracticeScopeKind::kProject, "p-old");
  // This role draft carries the id p-c on purpose: Gamma's count must stay 1, which shows that the
  // kind is checked and not just the id.
  draft("pd-role", PracticeScopeKind::kRole, "p-c");
  // No project row exists for p-ghost, so its draft must not appear in the answer at all.
  draft("pd-ghost", PracticeScopeKind::kProject, "p-ghost");
  kept("practice-000000000001", "p-b");
  auto answer = call("practice_projects");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"([{"projectId":"p-b","name":"Beta","drafts":3,"kept":1},)"
                         R"({"projectId":"p-a","name":"Alpha","drafts":3,"kept":0},)"
                         R"({"projectId":"p-c","name":"Gamma","drafts":1,"kept":0},)"
                         R"({"projectId":"p-old","name":"Old","drafts":1,"kept":0}])");
}

TEST_F(PracticeProjectsTest, EqualCountsGoByName) {
  add_project("p-2", "b-name");
  add_project("p-1", "a-name");
  draft("pd-1", PracticeScopeKind::kProject, "p-2");
  draft("pd-2", PracticeScopeKind::kProject, "p-1");
  auto listed = practice_projects();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).name, "a-name");
  // A registry cut off after its first brace must give an error, not a list with the kept counts
  // missing.
  skills::testing::write_text(registry_path(), "{");
  EXPECT_FALSE(practice_projects());
}

// Two drafts and none kept must come before one draft and five kept. The three projects added
// later have one draft each, so they follow "Many kept" and are ordered by name alone.
TEST_F(PracticeProjectsTest, DraftsOutweighKeptPracticesAndNamesCompareAsBytes) {
  add_project("p-few", "Few drafts");
  add_project("p-many", "Many kept");
  draft("pd-f1", PracticeScopeKind::kProject, "p-few");
  draft("pd-f2", PracticeScopeKind::kProject, "p-few");
  draft("pd-m1", PracticeScopeKind::kProject, "p-many");
  for (int i = 1; i <= 5; ++i) kept("practice-00000000000" + std::to_string(i), "p-many");
  // A name before every longer one it starts, upper case before lower case.
  add_project("p-x", "ab");
  // The ids run against the names: by id the order would be ab, a, B, while the expected one is B,
  // a, ab.
  add_project("p-y", "a");
  add_project("p-z", "B");
  for (const std::string id : {"p-x", "p-y", "p-z"}) {
    draft("pd-" + id, PracticeScopeKind::kProject, id);
  }
  auto listed = practice_projects();
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> names;
  for (const PracticeProjectSummary& p : *listed) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Few drafts", "Many kept", "B", "a", "ab"}));
  EXPECT_EQ(listed->at(1).kept, 5u);
  EXPECT_EQ(listed->at(1).drafts, 1u);
}

}  // namespace
}  // namespace nuvra::commands::skills::practices::projects
