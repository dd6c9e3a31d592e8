// Residents: creation rules, cadences and schedules, the list's states and order, seen and
// archive, and the outcome a finished job leaves with its one inbox hand-off.
#include "domain/personal_agents/residents.h"

#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_roles.h"
#include "domain/company/default_workspace.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;
using namespace std::chrono_literals;

// Each row sets up one combination and expects the first rule that holds to decide, so a pending
// permission beats a running job, and a running job beats an unread outcome. The single letters
// stand in for timestamps and compare as text: an outcome at "b" is new to a user who last looked
// at "a", but not to one who looked at "b", since equal times count as seen. A "notify" without
// "at" can't be new either and ends as "idle", while "quiet" stays "quiet" on both sides of the
// last look.
TEST(ResidentStateTest, FirstMatchingRuleWins) {
  struct Case {
    bool pending;
    bool running;
    std::string_view outcome;  // JSON of lastOutcome, empty for none
    std::optional<std::string> seen;
    std::string want;
  };
  const Case cases[] = {
      {true, true, "", std::nullopt, "needs_you"},
      {false, true, R"({"outcome":"notify","at":"b"})", std::nullopt, "running"},
      {false, false, "", std::nullopt, "idle"},
      {false, false, R"({"outcome":7})", std::nullopt, "idle"},
      {false, false, R"({"outcome":"quiet","at":"b"})", std::string("c"), "quiet"},
      {false, false, R"({"outcome":"quiet","at":"b"})", std::string("a"), "quiet"},
      {false, false, R"({"outcome":"failed","at":"b"})", std::nullopt, "needs_you"},
      {false, false, R"({"outcome":"needs_you","at":"b"})", std::string("a"), "needs_you"},
      {false, false, R"({"outcome":"notify","at":"b"})", std::string("a"), "new_result"},
      {false, false, R"({"outcome":"notify","at":"b"})", std::string("b"), "idle"},
      {false, false, R"({"outcome":"notify"})", std::nullopt, "idle"},
  };
  for (const Case& c : cases) {
    std::optional<bj::value> outcome;
    // An empty text leaves the optional unset, which reaches the function as a null pointer, the
    // form for an agent that has no outcome yet.
    if (!c.outcome.empty()) outcome = *json::parse(c.outcome);
    EXPECT_EQ(resident_role_state(c.pending, c.running, outcome ? &*outcome : nullptr, c.seen),
              c.want)
        << c.outcome << " " << c.seen.value_or("-");
  }
}

// The kind is tested before the state, so an assistant that needs the user still ranks 0. Matching
// is exact: "Needs_you" and the unlisted "paused" both fall to 4. Values of the wrong type, and an
// entry that is no object at all, must also give 4 instead of throwing.
TEST(ResidentStateTest, EntriesRankByKindThenState) {
  const struct {
    std::string_view entry;
    int rank;
  } cases[] = {
      {R"({"kind":"assistant","state":"needs_you"})", 0},
      {R"({"kind":"assistant"})", 0},
      {R"({"kind":"resident","state":"needs_you"})", 1},
      {R"({"kind":"group","state":"new_result"})", 2},
      {R"({"kind":"resident","state":"running"})", 3},
      {R"({"kind":"role"})", 4},
      {R"({"kind":"resident","state":"paused"})", 4},
      {R"({"kind":"resident","state":"Needs_you"})", 4},
      {R"({"kind":7,"state":1})", 4},
      {R"(["assistant"])", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resident_entry_rank(*json::parse(c.entry)), c.rank) << c.entry;
  }
}

// Spaces around a preset are dropped, but case counts, so " hourly" passes and "Hourly" is
// refused. A raw cron text is refused too, although "daily_morning" itself turns into one.
TEST(ResidentCadenceTest, PresetsOnly) {
  EXPECT_FALSE(parse_resident_cadence(" none ")->schedule);
  EXPECT_FALSE(parse_resident_cadence("")->self_paced);
  EXPECT_TRUE(parse_resident_cadence("self_paced")->self_paced);
  EXPECT_EQ(parse_resident_cadence(" hourly")->schedule,
            (std::pair<std::string, std::string>{"interval", "1h"}));
  EXPECT_EQ(parse_resident_cadence("every_10m")->schedule,
            (std::pair<std::string, std::string>{"interval", "10m"}));
  EXPECT_EQ(parse_resident_cadence("daily_morning")->schedule,
            (std::pair<std::string, std::string>{"cron", "0 9 * * *"}));
  for (std::string_view bad : {"weekly", "Hourly", "0 9 * * 1"}) {
    EXPECT_EQ(parse_resident_cadence(bad).error().text(), "resident_role_invalid_input") << bad;
  }
}

// Gives each test an opened assistant plus helpers that create residents, run jobs to their end
// and read back what was stored.
class ResidentTest : public PersonalAgentTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because opening the assistant already uses the environment
    // it prepares.
    PersonalAgentTest::SetUp();
    assistant_ = std::string(open_assistant().at("roleId").as_string());
  }
  // Returns the created resident, or an empty object after a recorded failure. The one-second step
  // keeps residents made in a row at different times, so an order by latest activity has no ties.
  bj::object create(std::string name, std::optional<std::string> cadence = std::nullopt,
                    std::optional<std::string> color = std::nullopt) {
    auto made =
        create_resident_role({name, "watch prices", color, cadence, std::nullopt, std::nullopt});
    EXPECT_TRUE(made) << made.error().text();
    advance(1s);
    return made ? made->as_object() : bj::object{};
  }
  bj::array listed() {
    auto list = list_resident_roles();
    EXPECT_TRUE(list) << list.error().text();
    return list ? list->as_array() : bj::array{};
  }
  // Returns a copy, since the listed array is gone once the loop ends. An empty object means the
  // role isn't in the list, which is how a test shows that an archived resident has left it.
  bj::object item(const std::string& id) {
    for (const bj::value& v : listed()) {
      if (v.at("roleId").as_string() == id) return v.as_object();
    }
    return {};
  }
  // Takes one job through queueing, claiming and finishing, so the outcome is recorded by the real
  // path. The claim asks for the next job and not for this one by id, so no other job may be
  // waiting when this is called. Within a test each call passes its own idempotency key, so that
  // every call stands for a separate job.
  PersonalAgentJob finished(const std::string& role, const std::string& status,
                            std::optional<std::string> code, std::optional<std::string> headline,
                            std::string key, std::string source = "work_bar",
                            std::optional<std::string> ref = std::nullopt) {
    auto job = enqueue_personal_agent_job({.role_id = role,
                                           .source = source,
                                           .source_ref = ref,
                                           .idempotency_key = key,
                                           .request_text = "x"});
    EXPECT_TRUE(job) << job.error().text();
    auto claimed = claim_next_personal_agent_job("page");
    EXPECT_TRUE(claimed && *claimed);
    auto done = finish_job(job->id, "page", status, code, headline);
    EXPECT_TRUE(done) << done.error().text();
    advance(1s);
    return *done;
  }
  // Answers "count:title" for the hand-offs still open. MAX over no rows is NULL, and joining NULL
  // to a text would make the whole result NULL, so IFNULL turns the empty case into "0:".
  std::string open_handoffs(const std::string& role) {
    return scalar(
        "SELECT COUNT(*) || ':' || IFNULL(MAX(title), '') FROM inbox_tasks WHERE "
        "source = 'personal_agent' AND source_session_key = '" +
        role + "' AND status NOT IN ('done', 'failed', 'canceled')");
  }
  bj::value config(const std::string& role) { return *json::parse(role_config(role)); }
  std::string assistant_;
};

TEST_F(ResidentTest, CreationChecksItsFieldsBeforeWritingAnything) {
  std::string forty;
  // The character takes three bytes in UTF-8, so the accepted name is 120 bytes long: the limit of
  // 40 counts characters, not bytes.
  for (int i = 0; i < 40; ++i) forty += "名";
  struct Case {
    company::ResidentRoleCreateInput in;
    bool ok;
  };
  // Each refused row breaks a single field: a name of 41 characters, a blank name, a mission of
  // 2001, a colour in the wrong case, an unknown cadence.
  const Case cases[] = {
      {{forty, "m", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true},
      {{forty + "名", "m", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false},
      {{"  ", "m", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false},
      {{"n", std::string(2001, 'm'), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       false},
      {{"n", "m", std::string("Teal"), std::nullopt, std::nullopt, std::nullopt}, false},
      {{"n", "m", std::nullopt, std::string("weekly"), std::nullopt, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    auto made = create_resident_role(c.in);
    EXPECT_EQ(static_cast<bool>(made), c.ok) << c.in.name;
    if (!made) {
      EXPECT_EQ(made.error().text(), "resident_role_invalid_input");
    }
  }
  // One stored resident for six attempts shows that the five refused ones left no role behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_roles WHERE json_extract(config_json, "
                   "'$.personalAgent.purpose') = 'resident'"),
            "1");
}

TEST_F(ResidentTest, ColoursFollowThePaletteAndCadencesMakeTheirSchedule) {
  const bj::object first = create("  Scout  ");
  EXPECT_EQ(first.at("kind"), "resident");
  EXPECT_EQ(first.at("title"), "Scout");
  EXPECT_EQ(first.at("color"), "teal");
  EXPECT_FALSE(first.contains("scheduledTaskId"));
  EXPECT_EQ(create("Two", std::string("self_paced")).at("color"), "blue");
  const std::string archived(create("Three", std::string("none")).at("roleId").as_string());
  ASSERT_TRUE(archive_resident_role(archived));
  // Archived residents still count for the next colour.
  const bj::object fourth = create("Four", std::string(" hourly "), std::string(" ocean "));
  EXPECT_EQ(fourth.at("color"), "ocean");
  EXPECT_EQ(create("Five").at("color"), "orange");
  // Only "Four" has a timed cadence. No cadence, "none" and "self_paced" all go without a
  // scheduled task.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scheduled_tasks"), "1");
  auto task = st::load_scheduled_task(std::string(fourth.at("scheduledTaskId").as_string()));
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->status, "active");
  EXPECT_EQ(task->title, "Four");
  EXPECT_EQ(task->schedule_value, "1h");
  EXPECT_EQ(task->execution_payload_json.at("personalAgent").at("roleId"), fourth.at("roleId"));
  EXPECT_EQ(task->execution_payload_json.at("personalAgent").at("request"),
            "Do your scheduled check now. Your standing mission:\nwatch prices");
  // A self-paced resident is marked by an object in its config, not by a boolean.
  const std::string two = scalar("SELECT id FROM company_roles WHERE title = 'Two'");
  EXPECT_TRUE(config(two).at("personalAgent").at("selfPaced").is_object());
  EXPECT_EQ(item(archived), bj::object{});
}

TEST_F(ResidentTest, TheListPutsTheAssistantFirstThenWhoNeedsTheUser) {
  const std::string quiet(create("Quiet").at("roleId").as_string());
  const std::string news(create("News").at("roleId").as_string());
  const std::string stuck(create("Stuck").at("roleId").as_string());
  const std::string idle(create("Idle").at("roleId").as_string());
  // The three jobs give three different outcomes: "quiet" stays as it is, the code "done" is
  // recorded as "notify", and the failure needs no code to call for the user.
  finished(quiet, "completed", std::string("quiet"), std::nullopt, "q");
  finished(news, "completed", std::string("done"), std::nullopt, "n");
  finished(stuck, "failed", std::nullopt, std::nullopt, "s");
  // The json() call stores a real object; a plain '{}' would be saved as a string.
  exec(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.paused', "
      "json('{}')) WHERE id IN ('" +
      news + "', '" + idle + "')");
  std::vector<std::string> order;
  std::vector<std::string> states;
  for (const bj::value& v : listed()) {
    order.emplace_back(v.at("roleId").as_string());
    states.emplace_back(v.at("state").as_string());
  }
  // Quiet and paused share a rank: the later activity (the quiet outcome) comes first.
  EXPECT_EQ(order, (std::vector<std::string>{assistant_, stuck, news, quiet, idle}));
  // "News" is paused as well, yet shows its unread result first. "Idle" has nothing to report, so
  // its pause shows.
  EXPECT_EQ(states,
            (std::vector<std::string>{"idle", "needs_you", "new_result", "quiet", "paused"}));
  EXPECT_EQ(item(news).at("lastOutcome").at("outcome"), "notify");
  EXPECT_EQ(item(news).at("paused"), true);
  // The padded id still finds its role. Once the result is seen, the pause underneath becomes the
  // state.
  ASSERT_TRUE(mark_resident_role_seen(" " + news + " "));
  EXPECT_EQ(item(news).at("state"), "paused");
  // An unknown role is answered with success, not with an error.
  ASSERT_TRUE(mark_resident_role_seen("nobody"));
}

TEST_F(ResidentTest, OutcomesAndTheOneInboxHandOff) {
  const std::string role(create("Scout").at("roleId").as_string());
  finished(role, "failed", std::nullopt, std::nullopt, "a");
  EXPECT_EQ(open_handoffs(role), "1:Scout could not finish");
  EXPECT_EQ(scalar("SELECT body FROM inbox_tasks WHERE source_session_key = '" + role + "'"),
            "This scheduled run did not finish.\n\nOpen “Scout” under Personal Assistant in the "
            "sidebar to see why.");
  // The second outcome rewrites the open hand-off, so the count stays 1 while the title changes.
  // Its headline of 250 characters is stored cut to 200.
  finished(role, "completed", std::string("needs_you"), std::string(250, 'h'), "b");
  EXPECT_EQ(open_handoffs(role), "1:Scout needs you");
  const bj::value outcome = config(role).at("personalAgent").at("lastOutcome");
  EXPECT_EQ(outcome.at("outcome"), "needs_you");
  EXPECT_EQ(outcome.at("headline").as_string().size(), 200u);
  EXPECT_EQ(outcome.at("source"), "work_bar");
  // A cancelled job and a memory review leave the outcome and the hand-off alone.
  finished(role, "cancelled", std::nullopt, std::nullopt, "c");
  finished(role, "completed", std::string("quiet"), std::nullopt, "d", "schedule",
           "memory-review:" + role + ":2025-03-07");
  EXPECT_EQ(config(role).at("personalAgent").at("lastOutcome").at("outcome"), "needs_you");
  EXPECT_EQ(open_handoffs(role), "1:Scout needs you");
  // A quiet outcome closes the hand-off, and a headline of spaces only is stored as null.
  finished(role, "completed", std::string("quiet"), std::string("   "), "e");
  EXPECT_EQ(open_handoffs(role), "0:");
  EXPECT_EQ(config(role).at("personalAgent").at("lastOutcome").at("headline"), nullptr);
  // Counted over every status, there is still one row: the same hand-off was opened, rewritten and
  // closed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_tasks"), "1");
}

TEST_F(ResidentTest, ArchivingPausesTheScheduleAndDropsThePlannedCheck) {
  const bj::object made = create("Scout", std::string("daily_morning"));
  const std::string role(made.at("roleId").as_string());
  // Plants a planned check directly in the config, so that its removal can be seen after
  // archiving.
  exec(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.nextCheck', "
      "json('{\"at\":\"x\"}')) WHERE id = '" +
      role + "'");
  ASSERT_TRUE(archive_resident_role(role));
  EXPECT_EQ(scalar("SELECT status FROM scheduled_tasks"), "paused");
  // A removed key reads as NULL and shows as "-", so "archived:-" proves the status and the
  // dropped check together.
  EXPECT_EQ(scalar("SELECT status || ':' || IFNULL(json_extract(config_json, "
                   "'$.personalAgent.nextCheck'), '-') FROM company_roles WHERE id = '" +
                   role + "'"),
            "archived:-");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_events WHERE event_type = "
                   "'company_role.status_changed' AND scope_id = '" + role + "'"),
            "1");
  // The assistant is a personal agent too, but it can't be archived as a resident.
  EXPECT_EQ(archive_resident_role(assistant_).error().text(), "resident_role_unavailable");
}

// Two residents with the same title must not share a folder. The project keeps the plain title as
// its name, while the slug sets the workspace directory and has to differ.
TEST_F(ResidentTest, EachResidentHasItsOwnProjectAndFolderUnderItsSlug) {
  const bj::object first = create("Scout");
  const bj::object second = create("Scout");
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  std::vector<std::string> roots;
  for (const bj::object* made : {&first, &second}) {
    auto role = company::get_company_role(*db, made->at("roleId").as_string());
    ASSERT_TRUE(role) << role.error().text();
    const bj::value& agent = role->config_json.at("personalAgent");
    EXPECT_EQ(agent.at("purpose"), "resident");
    auto project = company::get_active_project(*db, agent.at("projectId").as_string());
    ASSERT_TRUE(project) << project.error().text();
    EXPECT_TRUE(project->id.starts_with("resident-project-"));
    EXPECT_TRUE(project->slug.starts_with("nuvra-resident-"));
    EXPECT_EQ(project->name, "Scout");
    EXPECT_EQ(project->workspace_root,
              company::default_project_workspace_dir(project->slug).string());
    // A missing root becomes an empty text, so two missing roots would be equal and fail the last
    // check.
    roots.push_back(project->workspace_root.value_or(""));
  }
  EXPECT_NE(roots[0], roots[1]);
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
