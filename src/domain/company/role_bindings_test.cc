// Role bindings: a list replaced whole in its order, read back by priority, another tenant's
// role refused before anything is written.
#include "domain/company/role_bindings.h"

#include <gtest/gtest.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

// Exercises the role bindings against a real store in which each test starts with one company and
// one role. The first test replaces lists through a connection of its own and reads them back
// through the functions that open the repository themselves, so it also sees what was committed.
// It then edits rows by plain SQL to reach states the binding functions do not produce. The second
// test feeds the row readers constant selects, which need no stored bindings.
class RoleBindingsTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, since the company and role created next need the store it
    // prepares.
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company);
    auto role = create_company_role_in_center({.company_id = company->id, .title = "Writer"});
    ASSERT_TRUE(role) << role.error().text();
    role_ = *role;
  }
  CompanyRole role_;
};

TEST_F(RoleBindingsTest, ReplacedWholeInSortedOrderWithPriorities) {
  auto connection = storage::open_app_database();
  ASSERT_TRUE(connection);
  // The repeated, unsorted input shows both effects at once, and the sorted result then decides
  // that "a" gets priority 100 and "b" 200.
  const auto ids = sorted_unique_ids({"b", "a", "b"});
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  auto first = replace_role_skill_bindings(*connection, tenant_.tenant_id, role_.id, ids,
                                           tenant_.owner_user_id);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].skill_id, "a");
  EXPECT_EQ((*first)[0].priority, 100);
  EXPECT_EQ((*first)[1].priority, 200);
  EXPECT_EQ((*first)[1].created_by, tenant_.owner_user_id);
  // A shorter list with a new id shows that "a" and "b" are gone and that numbering starts again
  // at 100 instead of going on from 200.
  auto second = replace_role_skill_bindings(*connection, tenant_.tenant_id, role_.id, {"c"},
                                            tenant_.owner_user_id);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].priority, 100);
  // The role exists but the tenant given is not its own. The count checked next is still 1, so the
  // refused call neither cleared the list nor added "x".
  EXPECT_EQ(replace_role_skill_bindings(*connection, "other-tenant", role_.id, {"x"},
                                        tenant_.owner_user_id)
                .error()
                .text(),
            "Role does not belong to current tenant");
  EXPECT_EQ(get_role_skill_bindings(role_.id)->size(), 1u);
  auto flows = replace_role_workflow_bindings(*connection, tenant_.tenant_id, role_.id,
                                              {"w1", "w2"}, tenant_.owner_user_id);
  ASSERT_TRUE(flows);
  EXPECT_EQ(flows->size(), 2u);
  EXPECT_EQ((*flows)[0].trigger_mode, "manual");
  // Archives one of the two bindings directly in the table; the workflow list must go on returning
  // both.
  exec("UPDATE role_workflow_bindings SET archived_at = 'x' WHERE workflow_id = 'w1'");
  EXPECT_EQ(get_role_workflow_bindings(role_.id)->size(), 2u);  // archived ones included
  // Adds a second tenant for the role to move to. The binding rows keep their old tenant, so the
  // error expected below comes from the check on the role itself.
  exec("INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES "
       "('elsewhere', 'elsewhere', 'E', 'local_single_user', 'x', 'x')");
  exec("UPDATE company_roles SET tenant_id = 'elsewhere' WHERE id = '" + role_.id + "'");
  EXPECT_EQ(get_role_skill_bindings(role_.id).error().text(), "角色不属于当前租户");
}

// Each case is one selected row; the readers take the columns by name and values as stored.
TEST_F(RoleBindingsTest, BindingRowsReadByColumnName) {
  auto connection = storage::open_app_database();
  ASSERT_TRUE(connection);
  // Returns the statement positioned on its first row, because the readers take the current row.
  // The checks are EXPECT and not ASSERT since a gtest ASSERT returns void, which a lambda
  // returning a statement cannot do.
  auto first_row = [&](const std::string& select) {
    auto s = connection->prepare(select);
    EXPECT_TRUE(s) << select;
    auto step = s->step();
    EXPECT_TRUE(step && *step == storage::StepResult::kRow) << select;
    return std::move(*s);
  };
  auto skill = [&](const std::string& columns) {
    auto s = first_row("SELECT " + columns);
    return read_role_skill_binding_row(s);
  };
  // The columns are in another order than the record's members and the skill id has spaces around
  // it, so reading by position or trimming would fail the comparison.
  auto read = skill(
      "NULL AS archived_at, ' s ' AS skill_id, 'i' AS id, 'r' AS role_id, 7 AS priority, "
      "NULL AS created_by, NULL AS updated_by");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (RoleSkillBinding{"i", "r", " s ", 7, std::nullopt, std::nullopt,
                                     std::nullopt}));
  // The faults are, in turn, a null priority, a text priority, a null skill id and an absent
  // archive column. A null priority is not replaced by the member's initial 100, and an optional
  // column may be null but must be selected.
  for (const std::string& bad :
       {std::string("'i' AS id, 'r' AS role_id, 's' AS skill_id, NULL AS priority, "
                    "NULL AS created_by, NULL AS updated_by, NULL AS archived_at"),
        std::string("'i' AS id, 'r' AS role_id, 's' AS skill_id, 'high' AS priority, "
                    "NULL AS created_by, NULL AS updated_by, NULL AS archived_at"),
        std::string("'i' AS id, 'r' AS role_id, NULL AS skill_id, 1 AS priority, "
                    "NULL AS created_by, NULL AS updated_by, NULL AS archived_at"),
        std::string("'i' AS id, 'r' AS role_id, 's' AS skill_id, 1 AS priority, "
                    "NULL AS created_by, NULL AS updated_by")}) {
    EXPECT_FALSE(skill(bad)) << bad;
  }
  // All optional columns are filled here, with different users for creator and updater, so that
  // swapping the two would be noticed.
  auto flow_row = first_row(
      "SELECT 'w' AS id, 'r' AS role_id, 'flow' AS workflow_id, 'manual' AS trigger_mode, "
      "'u1' AS created_by, 'u2' AS updated_by, 'then' AS archived_at");
  auto flow = read_role_workflow_binding_row(flow_row);
  ASSERT_TRUE(flow) << flow.error().text();
  EXPECT_EQ(*flow, (RoleWorkflowBinding{"w", "r", "flow", "manual", "u1", "u2", "then"}));
  // The trigger mode is a required text, so null is an error even though the three nulls after it
  // would be accepted.
  auto no_mode = first_row(
      "SELECT 'w' AS id, 'r' AS role_id, 'flow' AS workflow_id, NULL AS trigger_mode, "
      "NULL AS created_by, NULL AS updated_by, NULL AS archived_at");
  EXPECT_FALSE(read_role_workflow_binding_row(no_mode));
}

}  // namespace
}  // namespace nuvra::domain::company
