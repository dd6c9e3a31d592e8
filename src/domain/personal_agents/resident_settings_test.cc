// Resident settings: the cadence read back from the task, and updates that rewrite, pause and
// re-activate the one scheduled task.
#include "domain/personal_agents/resident_settings.h"

#include "domain/personal_agents/assistant_groups.h"
#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "domain/personal_agents/residents.h"
#include "domain/scheduled_tasks/task_store.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;

// Exercises the settings functions against the fixture's database. Each test makes a resident,
// changes it through an update, an archive or direct SQL, and compares the settings object or the
// stored rows with what is expected. The helpers of the fixture class cover the calls that should
// succeed, while refused calls are made directly so that their error text can be checked. The list
// built here holds 51 distinct hosts and serves as one that is refused for its length.
std::vector<std::string> fifty_one_sites() {
  std::vector<std::string> sites;
  for (int i = 0; i < 51; ++i) sites.push_back("site" + std::to_string(i) + ".example");
  return sites;
}

class ResidentSettingsTest : public PersonalAgentTest {
 protected:
  void SetUp() override {
    PersonalAgentTest::SetUp();
    // Opening the assistant creates it, and its id is needed later as a group member and as a role
    // that has no resident settings.
    assistant_ = std::string(open_assistant().at("roleId").as_string());
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; a
  // failed creation yields an empty id after the failure is reported.
  std::string resident(std::optional<std::string> cadence, std::optional<std::string> tz = {}) {
    auto made =
        create_resident_role({"Scout", "watch prices", std::nullopt, cadence, tz, std::nullopt});
    EXPECT_TRUE(made) << made.error().text();
    return made ? std::string(made->at("roleId").as_string()) : "";
  }
  // For updates that should succeed; a refusal is reported as a test failure and gives an empty
  // object.
  bj::object update(ResidentRoleUpdateInput in) {
    auto out = update_resident_role(in);
    EXPECT_TRUE(out) << out.error().text();
    return out ? out->as_object() : bj::object{};
  }
  std::string assistant_;
};

TEST_F(ResidentSettingsTest, TheCadenceIsReadFromTheTask) {
  // The blanks around the zone show that creation trims it before it reaches the task.
  const std::string role = resident(std::string("daily_morning"), std::string(" Europe/Berlin "));
  auto settings = resident_role_settings(role);
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->at("cadence"), "daily_morning");
  EXPECT_EQ(settings->at("timezone"), "Europe/Berlin");
  EXPECT_TRUE(settings->at("nextRunAt").is_string());
  EXPECT_EQ(settings->at("paused"), false);
  // No color was given and no resident existed before this one, so the palette index is 0 % 11 =
  // 0, which is "teal".
  EXPECT_EQ(settings->at("color"), "teal");
  const std::string task(settings->at("scheduledTaskId").as_string());
  struct Case {
    std::string type, value, cadence;
  };
  // The schedule is rewritten by SQL because "0 8 * * *" and "2h" cannot be reached through a
  // cadence name. The task stays active, so cadence_of gets as far as comparing the pairs.
  for (const Case& c : {Case{"cron", "0 8 * * *", "custom"}, Case{"interval", "2h", "custom"},
                        Case{"interval", "10m", "every_10m"}, Case{"interval", "1h", "hourly"}}) {
    exec("UPDATE scheduled_tasks SET schedule_type = '" + c.type + "', schedule_value = '" +
         c.value + "' WHERE id = '" + task + "'");
    EXPECT_EQ(resident_role_settings(role)->at("cadence"), c.cadence.c_str()) << c.value;
  }
  // The personal assistant resolves as a role, but its purpose is neither resident nor group.
  EXPECT_EQ(resident_role_settings(assistant_).error().text(), "resident_role_unavailable");
}

TEST_F(ResidentSettingsTest, CadenceChangesKeepOneTask) {
  const std::string role = resident(std::string("hourly"));
  const bj::object none = update({.role_id = role, .cadence = "none"});
  EXPECT_EQ(none.at("cadence"), "none");
  // No pause was asked for: the value comes from the task that cadence "none" left inactive.
  EXPECT_EQ(none.at("paused"), true);
  const bj::value task = none.at("scheduledTaskId");
  ASSERT_TRUE(task.is_string());
  // The next run is reported only for an active task, whatever the row still holds.
  EXPECT_EQ(none.at("nextRunAt"), nullptr);
  const bj::object fast = update({.role_id = role, .cadence = "every_10m"});
  // The paused task is rewritten and re-activated, so its id must be the one seen before.
  EXPECT_EQ(fast.at("scheduledTaskId"), task);
  EXPECT_EQ(fast.at("cadence"), "every_10m");
  EXPECT_EQ(fast.at("paused"), false);
  const bj::object paced = update({.role_id = role, .cadence = "self_paced"});
  EXPECT_EQ(paced.at("cadence"), "self_paced");
  // The task is paused here as well, but for a self-paced resident that does not count as a pause.
  EXPECT_EQ(paced.at("paused"), false);
  // Joins the row count and the status in one value, so a second task and a re-activated one would
  // both show up as a mismatch.
  EXPECT_EQ(scalar("SELECT COUNT(*) || ':' || MAX(status) FROM scheduled_tasks"), "1:paused");
  // The resident is still self-paced, so this update must carry the new mission into the paused
  // task without touching its schedule.
  const bj::object mission = update({.role_id = role, .mission = "  watch rents "});
  EXPECT_EQ(mission.at("mission"), "watch rents");
  auto stored = st::load_scheduled_task(std::string(task.as_string()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->prompt, "watch rents");
  // The interval set by "every_10m" outlives both the switch to self_paced and the change of
  // mission.
  EXPECT_EQ(stored->schedule_value, "10m");
  EXPECT_EQ(stored->execution_payload_json.at("personalAgent").at("request"),
            "Do your scheduled check now. Your standing mission:\nwatch rents");
  const bj::object paused = update({.role_id = role, .paused = true});
  EXPECT_EQ(paused.at("paused"), true);
}

TEST_F(ResidentSettingsTest, RefusalsComeBeforeChanges) {
  const std::string role = resident(std::nullopt);
  struct Case {
    ResidentRoleUpdateInput in;
    std::string error;
  };
  // Each entry breaks one rule. A name of 41 characters is one over the limit, and a mission of
  // one blank is empty once trimmed. The unknown id fails earlier, in the resolver, and so carries
  // that function's error text.
  const Case cases[] = {
      {{.role_id = role, .name = std::string(41, 'n')}, "resident_role_invalid_input"},
      {{.role_id = role, .mission = " "}, "resident_role_invalid_input"},
      {{.role_id = role, .cadence = "weekly"}, "resident_role_invalid_input"},
      {{.role_id = role, .sites = std::vector<std::string>{"example.com", "not a host"}},
       "resident_role_invalid_sites"},
      {{.role_id = role, .sites = fifty_one_sites()}, "resident_role_invalid_sites"},
      {{.role_id = "nobody"}, "personal_agent_scope_unavailable"},
  };
  for (const Case& c : cases) {
    auto out = update_resident_role(c.in);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().text(), c.error);
  }
  // The group is made in the resident's own project, whose id is read from the role's config.
  auto group = create_assistant_group({"Desk",
                                       scalar("SELECT json_extract(config_json, "
                                              "'$.personalAgent.projectId') FROM "
                                              "company_roles WHERE id = '" +
                                              role + "'"),
                                       {assistant_, role},
                                       role,
                                       std::nullopt});
  ASSERT_TRUE(group) << group.error().text();
  const std::string gid(group->at("roleId").as_string());
  // The same word is accepted for a resident; it is the group's purpose that makes it invalid.
  EXPECT_EQ(update_resident_role({.role_id = gid, .cadence = "self_paced"}).error().text(),
            "resident_role_invalid_input");
  // A group's title is not changed by a name; only its schedule would be.
  EXPECT_EQ(update({.role_id = gid, .name = "Other"}).at("name"), "Desk");
  // This resident was made without a cadence, and a time zone alone does not create a task.
  EXPECT_EQ(update({.role_id = role, .timezone = "UTC"}).at("scheduledTaskId"), nullptr);
}

TEST_F(ResidentSettingsTest, SitesAreKeptWithTheAssistantBrowserAndClearedByArchive) {
  auto made = create_resident_role({"Scout", "watch prices", std::nullopt, std::nullopt,
                                    std::nullopt,
                                    std::vector<std::string>{"https://www.Shop.example/a",
                                                             "news.example", "shop.example"}});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_FALSE(made->as_object().contains("sitesError"));
  const std::string role(made->at("roleId").as_string());
  EXPECT_EQ(resident_role_settings(role)->at("sites"),
            (bj::array{"news.example", "shop.example"}));
  // A refused name still leaves the new sites saved.
  auto refused = update_resident_role(
      {.role_id = role, .name = std::string(41, 'n'), .sites = std::vector<std::string>{"b.org"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "resident_role_invalid_input");
  EXPECT_EQ(resident_role_settings(role)->at("sites"), (bj::array{"b.org"}));
  // A refused list changes nothing; nor does creation write anything for one.
  EXPECT_FALSE(update_resident_role({.role_id = role, .sites = fifty_one_sites()}));
  EXPECT_EQ(resident_role_settings(role)->at("sites"), (bj::array{"b.org"}));
  // Counting the roles around the call shows that the bad site list is refused before the project
  // and role are inserted.
  const std::string roles_before = scalar("SELECT COUNT(*) FROM company_roles");
  auto bad = create_resident_role({"Other", "m", std::nullopt, std::nullopt, std::nullopt,
                                   std::vector<std::string>{"a b"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "resident_role_invalid_sites");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_roles"), roles_before);

  std::vector<std::string> ledgers;
  // Takes the place of the ledger callback and records the ids it is given, so an unwanted call
  // can be seen.
  auto note = [&](std::string_view id) { ledgers.emplace_back(id); };
  ASSERT_TRUE(archive_resident_role(role, note));
  EXPECT_TRUE(ledgers.empty());  // a resident has no team ledgers
  EXPECT_TRUE(list_resident_sites(role).empty());
  // Read by SQL because archiving keeps the row and changes only its status.
  EXPECT_EQ(scalar("SELECT status FROM company_roles WHERE id = '" + role + "'"), "archived");
}

TEST_F(ResidentSettingsTest, ArchivingAGroupArchivesItsTeamLedgers) {
  const std::string role = resident(std::nullopt);
  auto group = create_assistant_group({"Desk",
                                       scalar("SELECT json_extract(config_json, "
                                              "'$.personalAgent.projectId') FROM "
                                              "company_roles WHERE id = '" +
                                              role + "'"),
                                       {assistant_, role},
                                       role,
                                       std::nullopt});
  ASSERT_TRUE(group) << group.error().text();
  const std::string gid(group->at("roleId").as_string());
  std::vector<std::string> ledgers;
  ASSERT_TRUE(archive_resident_role(gid, [&](std::string_view id) { ledgers.emplace_back(id); }));
  // Comparing the whole list checks both that the callback got the group's id and that it ran
  // exactly once.
  EXPECT_EQ(ledgers, std::vector<std::string>{gid});
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
