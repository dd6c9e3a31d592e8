// Tests of the skill commands through the command harness: the listings (descriptions from
// SKILL.md, role usage, order), argument and read-only refusals, and the exact-text cases.
#include <gtest/gtest.h>

#include "commands/skills/skill_test_fixture.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_skill;
using testing::write_text;

// Drives the skill commands by name with JSON arguments and reads their JSON or error text, so
// argument decoding is tested together with the handlers. The helper writes a SKILL.md and a
// matching registry entry, leaving the description empty and the adapter blank so that the
// listings have something to fill in. The order in which a test adds skills is the registry order
// that its expectations rely on.
class SkillCommandsTest : public testing::SkillStoreTest {
 protected:
  void add(const std::string& id, const std::string& name, const std::string& description = "") {
    write_text(skills_dir() / id / "SKILL.md", "# " + name + "\nFrom the file\n");
    SkillEntry e;
    e.id = id;
    e.name = name;
    e.description = description;
    e.path = (skills_dir() / id).string();
    e.source = "local";
    e.enabled = true;
    e.has_skill_md = true;
    e.installed_at = e.updated_at = "2025-01-01T00:00:00+00:00";
    e.adapter = " ";
    // A fatal assertion leaves this helper, not the test that called it.
    ASSERT_TRUE(upsert_registry_skill(e));
  }
};

TEST_F(SkillCommandsTest, ListingsFillDescriptionsAndRoleCounts) {
  add("b", "Beta");
  add("a", "alpha", "Kept");
  add("g", "gamma");
  add("a2", "alpha");
  const std::string before = read_text(registry_path());
  auto listed = call("get_skills");
  ASSERT_TRUE(listed.ok) << listed.json;
  auto skills = from_json_text<std::vector<SkillEntry>>(listed.json);
  ASSERT_TRUE(skills);
  // get_skills keeps the registry order: "b" was added first and stays ahead of "a".
  EXPECT_EQ((*skills)[0].id, "b");
  EXPECT_EQ((*skills)[0].description, "From the file");
  // A description in the entry wins over the text of SKILL.md.
  EXPECT_EQ((*skills)[1].description, "Kept");
  EXPECT_EQ((*skills)[0].adapter, "nuvra");
  EXPECT_EQ((*skills)[0].used_by_role_count, 0u);
  // The filled-in description and adapter exist in the answer alone; the registry file is
  // unchanged.
  EXPECT_EQ(read_text(registry_path()), before);

  create_role_bindings_table();
  bind_role("1", "r1", "g");
  bind_role("2", "r2", "g");
  bind_role("3", "r3", "g");
  // Differs from the three before in its last argument and is not counted: four bindings, a count
  // of 3.
  bind_role("4", "r4", "g", true);
  auto all = call("get_all_skills");
  ASSERT_TRUE(all.ok) << all.json;
  skills = from_json_text<std::vector<SkillEntry>>(all.json);
  ASSERT_TRUE(skills);
  std::vector<std::string> order;
  for (const SkillEntry& e : *skills) order.push_back(e.id);
  // Sorted by name without regard to case: by bytes "Beta" would come first. The two named "alpha"
  // come out as a, then a2.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a2", "b", "g"}));
  EXPECT_EQ((*skills)[3].used_by_role_count, 3u);
}

TEST_F(SkillCommandsTest, ArgumentErrorsComeBeforeTheGuard) {
  // With writes blocked, the first two calls still report their arguments; the third has valid
  // ones and so reaches the guard.
  set_read_only(true);
  EXPECT_EQ(call("review_skill_revision", "{}").error(),
            "invalid args `input` for command `review_skill_revision`: command "
            "review_skill_revision missing required key input");
  // Position 0 means the error begins with this text; what follows it is left open.
  EXPECT_EQ(call("revoke_skill_revision", R"({"input":{"skillId":"a","revisionRef":"r"}})")
                .error()
                .rfind("invalid args `input` for command `revoke_skill_revision`: missing field "
                       "`reviewerRef`",
                       0),
            0u);
  EXPECT_EQ(call("publish_skill_revision", R"({"input":{"skillId":"a","projectId":"p"}})").error(),
            "当前处于只读模式，已阻止写操作: skills.publish_revision");
}

TEST_F(SkillCommandsTest, Cases) { run_cases(fs::path(NUVRA_SKILLS_TESTDATA) / "skills.cases"); }

}  // namespace
}  // namespace nuvra::commands::skills
