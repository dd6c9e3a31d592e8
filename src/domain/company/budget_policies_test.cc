// Budget policies: archiving stamps archived_at once and a later status keeps it; creation,
// content changes and the list filters and limits.
#include "domain/company/budget_policies.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"
#include "storage/app_database.h"

namespace nuvra::domain::company {
namespace {

// Runs the budget policy functions against a real app database, with the tenant, the SQL helpers
// and a movable clock coming from the base fixture. The first test goes through the local-tenant
// functions, which open the repository, check the status and write audit events. The second calls
// the storage functions on its own connection and covers creation, content changes, list limits
// and a failed insert. Both create a company first, because the policy rows refer to it by foreign
// key.
class BudgetPoliciesTest : public CompanyStoreTest {};

TEST_F(BudgetPoliciesTest, ArchiveStampsOnceAndListsLeaveArchivedOut) {
  auto company = create_company("Acme", std::nullopt);
  ASSERT_TRUE(company);
  // Written in plain SQL to get the fixed id 'b1' and a rules_json of 'x', which is not JSON. The
  // soft limit is left out and so is NULL.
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
  // The unreadable 'x' must come back as an empty object and not fail the whole list.
  EXPECT_EQ((*listed)[0].rules_json, boost::json::object());
  EXPECT_EQ((*listed)[0].soft_limit_minor, std::nullopt);
  EXPECT_EQ(change_budget_policy_status("b1", "done").error().text(),
            "不支持的预算策略状态: done");
  // "paused" passes the status check, so the error comes from looking up the id.
  EXPECT_EQ(change_budget_policy_status("none", "paused").error().text(),
            "Failed to read budget policy: Query returned no rows");
  auto archived = change_budget_policy_status("b1", "archived");
  ASSERT_TRUE(archived) << archived.error().text();
  ASSERT_TRUE(archived->archived_at);
  // Without this step a second stamp could equal the first, and the comparison below would prove
  // nothing.
  advance(std::chrono::seconds(3));
  auto again = change_budget_policy_status("b1", "archived");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->archived_at, archived->archived_at);
  auto active = change_budget_policy_status("b1", "active");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->archived_at, archived->archived_at);
  // The status is "active" again, yet the list is empty, because the kept stamp decides what is
  // live.
  EXPECT_TRUE(list_budget_policies_for_local_tenant(std::nullopt)->empty());
  // Three calls succeeded: archived, archived again, active. The two refused ones must leave no
  // event.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_events WHERE event_type = "
                   "'budget_policy.status_changed'"),
            "3");
}

TEST_F(BudgetPoliciesTest, CreateAndContentChangeKeepScopeAndListsTakeTheirLimits) {
  auto company = create_company("Acme", std::nullopt);
  ASSERT_TRUE(company);
  auto connection = storage::open_app_database();
  ASSERT_TRUE(connection);
  // Unusual values on purpose: a negative hard limit, a soft limit just under the 64-bit maximum
  // of about 9.22e18, and an archive stamp that creation must drop.
  BudgetPolicy row{.tenant_id = tenant_.tenant_id,
                   .company_id = company->id,
                   .project_id = "p-1",
                   .scope_kind = "company",
                   .scope_id = company->id,
                   .period_kind = "monthly",
                   .currency = "CNY",
                   .hard_limit_minor = -5,
                   .soft_limit_minor = 9'000'000'000'000'000'000,
                   .action_on_soft_limit = "notify",
                   .action_on_hard_limit = "block",
                   .status = "archived",
                   .rules_json = boost::json::object{{"b", 1}, {"a", nullptr}},
                   .created_by = tenant_.owner_user_id,
                   .updated_by = tenant_.owner_user_id,
                   .archived_at = "2020-01-01T00:00:00+00:00"};
  // The status is stored as given, but a new row is never archived by its stamp.
  auto created = create_budget_policy(*connection, row);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->status, "archived");
  EXPECT_FALSE(created->archived_at);
  EXPECT_EQ(created->soft_limit_minor, 9'000'000'000'000'000'000);
  // The keys went in as b, a and are stored as a, b.
  EXPECT_EQ(scalar(fmt::format("SELECT rules_json FROM budget_policies WHERE id = '{}'",
                               created->id)),
            R"({"a":null,"b":1})");

  // No soft limit is given, so the stored one must be cleared. The scope moves to a project, while
  // the project_id column and the status keep their old values.
  auto changed = write_budget_policy_content(
      *connection, created->id,
      {.scope_kind = "project", .scope_id = "p-1", .period_kind = "weekly", .currency = "USD",
       .hard_limit_minor = 7, .action_on_soft_limit = "warn", .action_on_hard_limit = "stop",
       .rules_json = boost::json::array{1}},
      tenant_.owner_user_id);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->soft_limit_minor, std::nullopt);
  EXPECT_EQ(changed->project_id, "p-1");
  EXPECT_EQ(changed->status, "archived");
  EXPECT_EQ(changed->rules_json, boost::json::array{1});
  // The update touches no row and succeeds; the read after it fails, hence "Failed to read" in the
  // text.
  EXPECT_EQ(write_budget_policy_content(*connection, "none", {}, tenant_.owner_user_id)
                .error()
                .text(),
            "Failed to read budget policy: Query returned no rows");

  row.status = "active";
  row.archived_at.reset();
  // 52 rows are two more than the default limit of 50. The clock moves 1 ms after each insert, so
  // the stamps differ and "newest first" has one right answer.
  for (int i = 0; i < 52; ++i) {
    row.scope_id = "s" + std::to_string(i);
    ASSERT_TRUE(create_budget_policy(*connection, row));
    advance(std::chrono::milliseconds(1));
  }
  // In order: no limit gives 50, limit 0 still gives 1, a blank status and any keyword are
  // ignored, an unmatched project gives none. The last case finds 52 and not 53, because the first
  // policy's scope_kind was changed to "project" above.
  const struct {
    BudgetPolicyListQuery query;
    std::size_t count;
    const char* newest;
  } lists[] = {
      {{}, 50, "s51"},
      {{.limit = 0}, 1, "s51"},
      {{.scope_id = "s3", .status = "  ", .keyword = "nothing like it"}, 1, "s3"},
      {{.project_id = "p-2"}, 0, ""},
      {{.scope_kind = "company", .limit = 100}, 52, "s51"},
  };
  for (const auto& l : lists) {
    auto listed = list_budget_policies(*connection, tenant_.tenant_id, l.query);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), l.count) << l.newest;
    // front() on an empty list is undefined, and the "p-2" case returns none.
    if (!listed->empty()) {
      EXPECT_EQ(listed->front().scope_id, l.newest);
    }
  }

  // A foreign key that names no company fails the insert with the database's words.
  row.company_id = "no-such-company";
  EXPECT_TRUE(create_budget_policy(*connection, row)
                  .error()
                  .text()
                  .starts_with("Failed to create budget policy: FOREIGN KEY"));
}

}  // namespace
}  // namespace nuvra::domain::company
