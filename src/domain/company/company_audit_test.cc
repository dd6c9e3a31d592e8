// The governance vocabularies, the budget limits, the audit row and the snapshot cache.
#include "domain/company/company_audit.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/company/company_test_fixture.h"
#include "domain/company/snapshot_cache.h"

namespace nuvra::domain::company {
namespace {

using Check = std::function<Status(std::string_view)>;

// Checks the governance vocabularies, the budget limits, the expiry of cached snapshots, and the
// storing and listing of audit events. The first two groups run tables of cases and need no
// database. The cache test passes its own instants, so it never waits for an entry to age. The
// fixture tests write through record_company_audit_event and read back by plain SQL or through the
// list function. The cache outlives a single test, so a test that leaves an entry behind also
// clears it.
struct VocabularyCase {
  Check check;
  std::string_view accepted;
  std::string_view refused;
  std::string_view prefix;
};

TEST(GovernanceVocabulary, EachCheckTakesItsWordsExactlyAndNamesTheRejectedText) {
  // The refused words are near misses: another case, a leading space, an empty text, another
  // spelling. "block" is refused as a soft limit action but accepted as a hard one, so the two
  // vocabularies must stay separate.
  const VocabularyCase cases[] = {
      {validate_governance_status, "archived", "Active", "不支持的治理对象状态: "},
      {validate_governance_status, "draft", " active", "不支持的治理对象状态: "},
      {validate_governance_status, "paused", "", "不支持的治理对象状态: "},
      {validate_budget_policy_status, "active", "deleted", "不支持的预算策略状态: "},
      {validate_budget_scope_kind, "workflow_binding", "project", "不支持的预算作用域: "},
      {validate_budget_period_kind, "lifetime", "daily", "不支持的预算周期: "},
      {validate_soft_limit_action, "notify", "block", "不支持的 soft limit 动作: "},
      {validate_hard_limit_action, "block", "none", "不支持的 hard limit 动作: "},
      {validate_approval_scope_kind, "workflow_node_run", "project", "不支持的审批作用域: "},
      {validate_approval_trigger_kind, "budget_exceeded", "manual", "不支持的审批触发类型: "},
      {validate_approval_status, "cancelled", "canceled", "不支持的审批状态: "},
  };
  for (const VocabularyCase& c : cases) {
    EXPECT_TRUE(c.check(c.accepted)) << c.accepted;
    Status refused = c.check(c.refused);
    ASSERT_FALSE(refused) << c.refused;
    // The whole text is compared, so the received word must be echoed untouched: " active" keeps
    // its space, and an empty word leaves the bare prefix.
    EXPECT_EQ(refused.error().text(), std::string(c.prefix) + std::string(c.refused));
  }
}

TEST(GovernanceVocabulary, BudgetLimitsCheckTheHardLimitFirst) {
  struct Case {
    std::int64_t hard;
    std::optional<std::int64_t> soft;
    std::string_view error;  // empty: accepted
  };
  // In the first case both limits are bad and the hard limit's error is expected, which fixes the
  // order of the checks. 100 with 100 passes and 100 with 101 fails, so the upper bound is
  // inclusive.
  const Case cases[] = {
      {0, -5, "预算 hard_limit_minor 必须大于 0"},
      {100, std::nullopt, ""},
      {100, 100, ""},
      {100, 0, "预算 soft_limit_minor 必须大于 0"},
      {100, 101, "预算 soft_limit_minor 不能大于 hard_limit_minor"},
  };
  for (const Case& c : cases) {
    Status s = validate_budget_limits(c.hard, c.soft);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.hard;
    } else {
      ASSERT_FALSE(s) << c.hard;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(CompanySnapshotCache, EntriesLiveFiveSecondsAndAClearEmptiesEveryKey) {
  using std::chrono::milliseconds;
  // Entries left by an earlier test must not answer the lookups below.
  clear_company_snapshot_cache();
  // A made-up instant, so the result does not depend on when or how fast the test runs.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const std::string company = company_snapshot_key("t1", "c7", std::nullopt);
  const std::string project = company_snapshot_key("t1", "c7", "p1");
  EXPECT_EQ(company, "t1:c7:_");
  store_company_snapshot(company, boost::json::object{{"v", 1}}, t0);
  store_company_snapshot(project, boost::json::object{{"v", 2}}, t0);
  EXPECT_EQ(lookup_company_snapshot(company, t0 + milliseconds(4900)),
            boost::json::value(boost::json::object{{"v", 1}}));
  // Exactly five seconds is still a hit; the miss comes at 5100 ms.
  EXPECT_TRUE(lookup_company_snapshot(project, t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(lookup_company_snapshot(company, t0 + milliseconds(5100)));
  // The purge removed it: a lookup at an earlier instant finds nothing either.
  EXPECT_FALSE(lookup_company_snapshot(company, t0));

  store_company_snapshot(company, boost::json::object{{"v", 3}}, t0);
  store_company_snapshot(project, boost::json::object{{"v", 4}}, t0);
  clear_company_snapshot_cache();
  // Both lookups use the instant of storing, so a miss can come only from the clear and not from
  // age.
  EXPECT_FALSE(lookup_company_snapshot(company, t0));
  EXPECT_FALSE(lookup_company_snapshot(project, t0));
}

class CompanyAuditTest : public CompanyStoreTest {};

TEST_F(CompanyAuditTest, AnEventIsStoredForTheLocalUserAndEmptiesTheCache) {
  store_company_snapshot("k", boost::json::object{});
  // Without this hit the miss after the event would prove nothing.
  ASSERT_TRUE(lookup_company_snapshot("k"));
  Status recorded =
      record_company_audit_event(tenant_, {.event_type = "goal.status_changed",
                                           .scope_kind = "goal",
                                           .scope_id = "g1",
                                           .company_id = "c1",
                                           .details = boost::json::object{{"status", "paused"}}});
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_FALSE(lookup_company_snapshot("k"));
  // The message equals the event type. coalesce is needed because in SQLite joining a NULL with ||
  // makes the whole text NULL.
  EXPECT_EQ(scalar("SELECT actor_type || '|' || actor_id || '|' || severity || '|' || message || "
                   "'|' || coalesce(project_id, 'NULL') || '|' || details_json || '|' || "
                   "occurred_at FROM audit_events"),
            "user|" + tenant_.owner_user_id +
                "|info|goal.status_changed|NULL|{\"status\":\"paused\"}|"
                "2025-03-07T09:00:00+00:00");
}

TEST_F(CompanyAuditTest, AFailedInsertKeepsTheCache) {
  // Without its table the insert fails in the database itself, which is the case where the cache
  // has to survive.
  exec("DROP TABLE audit_events");
  store_company_snapshot("k", boost::json::object{});
  Status recorded = record_company_audit_event(
      tenant_, {.event_type = "project.updated", .scope_kind = "project", .scope_id = "p"});
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().text().find("Failed to write audit event: "), std::string::npos);
  EXPECT_TRUE(lookup_company_snapshot("k"));
  // The failed insert kept the entry, so it is removed here for the tests that follow.
  clear_company_snapshot_cache();
}

TEST_F(CompanyAuditTest, ListedNewestFirstTwentyByDefaultWithBlankFiltersIgnored) {
  for (int i = 0; i < 22; ++i) {
    // Each event gets a second of its own, which makes "newest first" a definite order.
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(record_company_audit_event(
        tenant_, {.event_type = i % 2 ? "goal.status_changed" : "project.updated",
                  .scope_kind = "goal",
                  .scope_id = fmt::format("s{}", i),
                  .details = boost::json::object{}}));
  }
  // s21 is the last event written and so heads the list; its broken details must not fail the
  // whole listing.
  exec("UPDATE audit_events SET details_json = 'bad' WHERE scope_id = 's21'");
  auto all = list_audit_events_for_local_tenant(std::nullopt);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 20u);
  EXPECT_EQ((*all)[0].scope_id, "s21");
  EXPECT_EQ((*all)[0].details_json, boost::json::object());
  // A scope kind of " " would match no row if it were applied, and a limit of 0 is raised to 1. Of
  // the 11 events with an odd i, one therefore comes back.
  auto goals = list_audit_events_for_local_tenant(
      AuditEventListQuery{.scope_kind = " ", .event_type = "goal.status_changed", .limit = 0});
  ASSERT_TRUE(goals);
  ASSERT_EQ(goals->size(), 1u);
  EXPECT_EQ((*goals)[0].event_type, "goal.status_changed");
}

}  // namespace
}  // namespace nuvra::domain::company
