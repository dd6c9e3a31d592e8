// Budget policy status: archiving stamps archived_at once and a later status keeps it.
#include "domain/company/budget_policies.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

class BudgetPoliciesTest : public CompanyStoreTest {};

TEST_F(BudgetPoliciesTest, ArchiveStampsOnceAndListsLeaveArchivedOut) {
  auto company = create_company("Acme", std::nullopt);
  ASSERT_TRUE(company);
  exec(fmt::format(
      "INSERT INTO budget_policies (id, tenant_id, company_id, scope_kind, scope_id, "
      "period_kind, currency, hard_limit_minor, action_on_soft_limit, action_on_hard_limit, "
      "status, rules_json, created_by, updated_by, created_at, updated_at) VALUES ('b1', '{0}', "
      "'{1}', 'company', '{1}', 'monthly', 'CNY', 100, 'notify', 'block', 'active', 'x', '{2}', "
      "'{2}', 'a', 'a')",
      tenant_.tenant_id, company->id, tenant_.owner_user_id));
  auto listed = list_budget_policies_for_local_tenant(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].rules_json, boost::json::object());
  EXPECT_EQ((*listed)[0].soft_limit_minor, std::nullopt);
  EXPECT_EQ(change_budget_policy_status("b1", "done").error().text(),
            "不支持的预算策略状态: done");
  EXPECT_EQ(change_budget_policy_status("none", "paused").error().text(),
            "Failed to read budget policy: Query returned no rows");
  auto archived = change_budget_policy_status("b1", "archived");
  ASSERT_TRUE(archived) << archived.error().text();
  ASSERT_TRUE(archived->archived_at);
  advance(std::chrono::seconds(3));
  auto again = change_budget_policy_status("b1", "archived");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->archived_at, archived->archived_at);
  auto active = change_budget_policy_status("b1", "active");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->archived_at, archived->archived_at);
  EXPECT_TRUE(list_budget_policies_for_local_tenant(std::nullopt)->empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_events WHERE event_type = "
                   "'budget_policy.status_changed'"),
            "3");
}

}  // namespace
}  // namespace nuvra::domain::company
