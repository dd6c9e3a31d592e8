// Goals: the filtered list with its limits, and the status change with its event.
#include "domain/company/goals.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

class GoalsTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company);
    company_ = *company;
  }
  void add_goal(std::string_view id, std::optional<std::string> project, std::string_view at) {
    exec(fmt::format(
        "INSERT INTO goals (id, tenant_id, company_id, project_id, slug, title, status, priority, "
        "success_criteria_json, created_by, updated_by, created_at, updated_at) VALUES ('{0}', "
        "'{1}', '{2}', {3}, '{0}', 'G', 'active', 'p1', 'not json', '{4}', '{4}', '{5}', '{5}')",
        id, tenant_.tenant_id, company_.id, project ? "'" + *project + "'" : "NULL",
        tenant_.owner_user_id, at));
  }
  Company company_;
};

TEST_F(GoalsTest, ListFiltersLimitsAndStatusChange) {
  add_goal("g1", std::nullopt, "2025-01-01");
  add_goal("g2", "p", "2025-01-02");
  auto all = list_goals_for_local_tenant(GoalListQuery{.project_id = ""});
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "g2");
  EXPECT_EQ((*all)[1].success_criteria_json, boost::json::object());  // bad JSON reads empty
  EXPECT_EQ(list_goals_for_local_tenant(GoalListQuery{.limit = 0})->size(), 1u);
  EXPECT_EQ(list_goals_for_local_tenant(GoalListQuery{.project_id = "p"})->size(), 1u);

  EXPECT_EQ(change_goal_status("g1", "Paused").error().text(), "不支持的治理对象状态: Paused");
  EXPECT_EQ(change_goal_status("nope", "paused").error().text(),
            "Failed to read goal: Query returned no rows");
  auto paused = change_goal_status("g2", "paused");
  ASSERT_TRUE(paused) << paused.error().text();
  EXPECT_EQ(paused->status, "paused");
  EXPECT_EQ(paused->archived_at, std::nullopt);
  EXPECT_EQ(scalar("SELECT details_json || '|' || project_id FROM audit_events WHERE "
                   "event_type = 'goal.status_changed'"),
            R"({"goalId":"g2","status":"paused"}|p)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_events WHERE event_type = 'goal.status_changed'"),
            "1");
}

TEST_F(GoalsTest, CreatedGoalsKeepTheirJsonAndTheirSlugIsOncePerCompany) {
  Goal row;
  row.tenant_id = tenant_.tenant_id;
  row.company_id = company_.id;
  row.slug = "grow";
  row.title = "Grow";
  row.status = "draft";
  row.priority = "p2";
  row.success_criteria_json = boost::json::object{{"users", 100}};
  row.kpi_snapshot_json = boost::json::array{1, 2};
  row.created_by = row.updated_by = tenant_.owner_user_id;
  auto connection = storage::open_app_database();
  ASSERT_TRUE(connection) << connection.error().text();
  auto created = create_goal(*connection, row);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->kpi_snapshot_json, (boost::json::array{1, 2}));
  EXPECT_EQ(created->success_criteria_json, (boost::json::object{{"users", 100}}));
  EXPECT_EQ(created->project_id, std::nullopt);
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_EQ(scalar("SELECT kpi_snapshot_json FROM goals WHERE slug = 'grow'"), "[1,2]");

  auto twice = create_goal(*connection, row);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("Failed to create goal: UNIQUE constraint failed"))
      << twice.error().text();
}

TEST_F(GoalsTest, WorkflowBindingsListLiveRowsWithTheirFilters) {
  for (const char* id : {"wb1", "wb2"}) {
    exec(fmt::format(
        "INSERT INTO workflow_bindings (id, tenant_id, company_id, workflow_id, binding_kind, "
        "trigger_mode, guard_policy_json, status, created_by, updated_by, created_at, "
        "updated_at, archived_at) VALUES ('{0}', '{1}', '{2}', 'wf', 'role_capability', 'manual', "
        "'oops', 'active', '{3}', '{3}', 'x', 'x', {4})",
        id, tenant_.tenant_id, company_.id, tenant_.owner_user_id,
        std::string_view(id) == "wb2" ? "'gone'" : "NULL"));
  }
  auto listed = list_workflow_bindings_for_local_tenant(
      WorkflowBindingListQuery{.company_id = company_.id, .goal_id = " "});
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].guard_policy_json, boost::json::object());
  EXPECT_TRUE(list_workflow_bindings_for_local_tenant(
                  WorkflowBindingListQuery{.company_id = "other"})
                  ->empty());
}

}  // namespace
}  // namespace nuvra::domain::company
