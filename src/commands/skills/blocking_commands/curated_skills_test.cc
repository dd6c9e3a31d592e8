// The curated built-in skills run: which ids count as present, which install, how failures
// are summed up.
#include <algorithm>

#include <gtest/gtest.h>

#include "commands/skills/blocking_commands/template_commands.h"

namespace nuvra::commands::skills::blocking_commands {
namespace {

// The name is copied from t.id and not from the parameter, which has already been moved from.
SkillTemplate named(std::string id) {
  SkillTemplate t;
  t.id = std::move(id);
  t.name = t.id;
  return t;
}

SkillEntry entry(std::string id) {
  SkillEntry e;
  e.id = std::move(id);
  return e;
}

// Each case runs ensure_curated_skills with a callback in place of the real installer, then
// compares the summary text and the ids the callback was asked to install, in order.
TEST(CuratedSkillsTest, SummariesCountPresentAddedAndFailedIds) {
  struct Case {
    const char* what;
    std::vector<std::string> curated;
    std::vector<std::string> installed;
    std::vector<std::string> failing;  // normalised ids whose install fails
    const char* summary;
    std::vector<std::string> attempted;
  } cases[] = {
      {"all present",
       {"Seo_Audit", "deep-research", "—"},
       {"seo-audit", "Deep Research"},
       {},
       "内置技能已就绪：新增 0 个，已存在 2 个",
       {}},
      {"one added",
       {"seo-audit", "email-drafter"},
       {"seo-audit"},
       {},
       "内置技能已就绪：新增 1 个，已存在 1 个",
       {"email-drafter"}},
      {"missing template and a failure, in order",
       {"no-such", "email-drafter", "seo-audit", "deep-research"},
       {},
       {"seo-audit"},
       "内置技能部分就绪：新增 2 个，已存在 0 个，失败 2 项（no-such: 模板不存在；seo-audit: "
       "boom seo-audit）",
       {"email-drafter", "seo-audit", "deep-research"}},
      {"a later id naming a skill installed in this run is present",
       {"Email Drafter", "email_drafter"},
       {},
       {},
       "内置技能已就绪：新增 1 个，已存在 1 个",
       {"email-drafter"}},
  };
  const std::vector<SkillTemplate> catalogue = {named("seo-audit"), named("deep-research"),
                                                named("email-drafter")};
  for (const Case& c : cases) {
    std::vector<SkillEntry> installed;
    for (const std::string& id : c.installed) installed.push_back(entry(id));
    std::vector<std::string> attempted;
    auto summary = ensure_curated_skills(
        catalogue, c.curated, installed,
        [&](const SkillTemplate& t, const std::string& id) -> Result<SkillEntry> {
          // The id is recorded before the outcome is decided, so failing installs show up in
          // attempted too. "no-such" never does, because it has no template to install.
          attempted.push_back(id);
          EXPECT_EQ(t.id, id) << c.what;
          if (std::find(c.failing.begin(), c.failing.end(), id) != c.failing.end()) {
            return fail("boom {}", id);
          }
          return entry(id);
        });
    // Failed installs are reported inside the summary, so the call itself succeeds even in the
    // case with two failures. A failure does not stop the run either: "deep-research" is still
    // attempted after "seo-audit" fails.
    ASSERT_TRUE(summary) << c.what;
    EXPECT_EQ(*summary, c.summary) << c.what;
    EXPECT_EQ(attempted, c.attempted) << c.what;
  }
}

// "Seo Audit" and "seo-audit" normalise to the same id, and the template later in the catalogue
// replaces the earlier one.
TEST(CuratedSkillsTest, TheLaterTemplateWithTheSameIdIsTheOneInstalled) {
  SkillTemplate first = named("Seo Audit");
  first.name = "first";
  SkillTemplate second = named("seo-audit");
  second.name = "second";
  std::string used;
  auto summary = ensure_curated_skills({first, second}, {"seo-audit"}, {},
                                       [&](const SkillTemplate& t, const std::string& id) {
                                         used = t.name;
                                         return Result<SkillEntry>(entry(id));
                                       });
  ASSERT_TRUE(summary);
  EXPECT_EQ(used, "second");
}

}  // namespace
}  // namespace nuvra::commands::skills::blocking_commands
