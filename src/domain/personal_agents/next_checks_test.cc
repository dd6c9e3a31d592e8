// Planned and self-paced checks: clamping, reasons, the daily budget, and the due-check tick.
#include "domain/personal_agents/next_checks.h"

#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class NextCheckTest : public PersonalAgentTest {
 protected:
  void SetUp() override {
    PersonalAgentTest::SetUp();
    env_.set("TZ", "UTC");
    assistant_ = std::string(open_assistant().at("roleId").as_string());
    add_agent("res", "resident", assistant_, 1);
    exec("UPDATE company_roles SET mission_md = 'watch prices' WHERE id = 'res'");
  }
  Result<bj::value> plan(std::string at, std::string reason = "look again") {
    return plan_next_check({"res", std::move(at), std::move(reason)});
  }
  std::string at_offset(std::chrono::seconds d) { return format_rfc3339(now() + d); }
  bj::value agent() { return json::parse(role_config("res"))->at("personalAgent"); }
  std::string jobs() {
    return scalar("SELECT IFNULL(group_concat(idempotency_key, ' '), '') FROM personal_agent_jobs");
  }
  std::string assistant_;
};

TEST_F(NextCheckTest, PlansAreClampedAndTheirReasonsCollapsed) {
  auto soon = plan(at_offset(60s), "  look \n at\tthe  feed ");
  ASSERT_TRUE(soon) << soon.error().text();
  EXPECT_EQ(soon->at("at").as_string(), at_offset(600s));
  EXPECT_EQ(soon->at("adjusted"), true);
  EXPECT_EQ(soon->at("reason"), "look at the feed");
  EXPECT_EQ(soon->at("replaced"), false);
  EXPECT_EQ(soon->at("plansLeftToday"), 5);
  auto far = plan(at_offset(40 * 24h));
  EXPECT_EQ(far->at("at").as_string(), at_offset(30 * 24h));
  EXPECT_EQ(far->at("replaced"), true);
  auto exact = plan(at_offset(3600s));
  EXPECT_EQ(exact->at("adjusted"), false);
  EXPECT_EQ(agent().at("nextCheck").at("reason"), "look again");
  EXPECT_EQ(agent().at("nextCheckBudget"), (bj::value{{"day", "2025-03-07"}, {"count", 3}}));

  struct Case {
    std::string at;
    std::string reason;
    std::string error;
  };
  for (const Case& c :
       {Case{at_offset(3600s), "   ", "assistant_next_check_invalid_reason"},
        Case{at_offset(3600s), std::string(201, 'r'), "assistant_next_check_invalid_reason"},
        Case{"tomorrow", "x", "assistant_next_check_invalid_time"}}) {
    auto refused = plan(c.at, c.reason);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  EXPECT_EQ(plan_next_check({assistant_, at_offset(3600s), "x"}).error().text(),
            "assistant_next_check_unavailable");
  EXPECT_EQ(cancel_next_check(assistant_).error().text(), "assistant_next_check_unavailable");
}

TEST_F(NextCheckTest, SixPlansADayThenTheNextDayStartsAgain) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(plan(at_offset(3600s))) << i;
  EXPECT_EQ(plan(at_offset(3600s)).error().text(), "assistant_next_check_daily_limit");
  advance(24h);
  auto fresh = plan(at_offset(3600s));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->at("plansLeftToday"), 5);
  exec(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.paused', "
      "json('{}')) WHERE id = 'res'");
  EXPECT_EQ(plan(at_offset(3600s)).error().text(), "assistant_paused");
  ASSERT_TRUE(cancel_next_check("res"));
  EXPECT_FALSE(agent().as_object().contains("nextCheck"));
  ASSERT_TRUE(cancel_next_check("res"));
}

TEST_F(NextCheckTest, ADueCheckIsQueuedOnceAndALateOneIsDropped) {
  ASSERT_TRUE(plan(at_offset(3600s), "the feed"));
  EXPECT_EQ(*run_next_check_tick(now()), 0u);
  advance(3630s);
  EXPECT_EQ(*run_next_check_tick(now()), 1u);
  EXPECT_EQ(*run_next_check_tick(now()), 0u);
  EXPECT_FALSE(agent().as_object().contains("nextCheck"));
  EXPECT_EQ(jobs(), "next-check:res:" + format_rfc3339(now() - 30s));
  EXPECT_EQ(scalar("SELECT request_text FROM personal_agent_jobs"),
            "This is the check you planned yourself. What you wanted to look at:\nthe feed\n\n"
            "Your standing mission:\nwatch prices");
  ASSERT_TRUE(plan(at_offset(600s)));
  advance(25h + 600s);
  EXPECT_EQ(*run_next_check_tick(now()), 0u);
  EXPECT_FALSE(agent().as_object().contains("nextCheck"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM personal_agent_jobs"), "1");
}

TEST_F(NextCheckTest, ASelfPacedResidentWakesAfterADayWithoutScheduledWork) {
  ASSERT_TRUE(set_resident_self_paced("res", true));
  EXPECT_TRUE(is_resident_self_paced(*json::parse(role_config("res"))));
  advance(23h);
  // A memory review in between does not count as the resident's own work.
  exec(
      "INSERT INTO personal_agent_jobs (id, project_id, role_id, source, source_ref, "
      "idempotency_key, request_text, status, created_at, updated_at) VALUES ('m', 'p', 'res', "
      "'schedule', 'memory-review:res:x', 'm', 'x', 'completed', '" +
      format_rfc3339_millis(now()) + "', 'x')");
  EXPECT_EQ(*run_next_check_tick(now()), 0u);
  advance(1h);
  EXPECT_EQ(*run_next_check_tick(now()), 1u);
  EXPECT_NE(jobs().find("self-paced:res:2025-03-08"), std::string::npos) << jobs();
  // Its own job is the new anchor.
  advance(1h);
  EXPECT_EQ(*run_next_check_tick(now()), 0u);
  // A planned check in the future holds self pacing back.
  advance(24h);
  ASSERT_TRUE(plan(at_offset(7200s)));
  EXPECT_EQ(*run_next_check_tick(now()), 0u);
  ASSERT_TRUE(set_resident_self_paced("res", false));
  EXPECT_FALSE(is_resident_self_paced(*json::parse(role_config("res"))));
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
