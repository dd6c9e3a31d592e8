/*
 * Checks the helpers that turn scheduler states, audit events, work pack instances and stored
 * templates into what the snapshot needs. The first three are fed records built in memory, so
 * those tests need no database. Only the template title lookup runs on the store fixture, where a
 * row is inserted first and then read through a separately opened connection.
 */
#include "domain/company/role_scheduler_rows.h"

#include <gtest/gtest.h>

#include "domain/company/company_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::company {
namespace {

// Only the fields that a row copies are filled, plus the id used as the map key. Both optional and
// scheduler fields of the row must therefore come from the state.
CompanyRole scheduler_role(std::string id, std::string title) {
  CompanyRole role;
  role.id = std::move(id);
  role.company_id = "co-1";
  role.title = std::move(title);
  role.summary = "writes";
  role.status = "active";
  role.updated_at = "2026-01-02T03:04:05.000Z";
  return role;
}

TEST(RoleSchedulerRows, AStateBecomesARowOnlyForAKnownRoleInTheRowsKeyOrder) {
  std::map<std::string, CompanyRole> roles{{"r-1", scheduler_role("r-1", "Writer")}};
  RoleSchedulerState state;
  state.role_id = "r-1";
  state.company_id = "co-other";  // the row takes the role's company, not the state's
  state.project_id = "p-1";
  state.status = "waiting";
  state.last_skip_reason = "approval_pending";
  state.workspace_resolution_source = "project_workspace";
  auto row = build_role_scheduler_row(state, roles);
  ASSERT_TRUE(row);
  // Comparing the full text checks the values, the key order and the explicit nulls in one go.
  EXPECT_EQ(to_json_text(*row),
            R"({"roleId":"r-1","companyId":"co-1","projectId":"p-1","projectName":null,)"
            R"("roleTitle":"Writer","roleSummary":"writes","roleStatus":"active",)"
            R"("updatedAt":"2026-01-02T03:04:05.000Z","schedulerStatus":"waiting",)"
            R"("canWakeNow":false,"lastSkipReason":"approval_pending","nextWakeAt":null,)"
            R"("lastWakeAt":null,"runningRunId":null,)"
            R"("workspaceResolutionSource":"project_workspace"})");
  // The same state with an id that is not in the map gives no row at all, not a partly filled one.
  state.role_id = "r-gone";
  EXPECT_FALSE(build_role_scheduler_row(state, roles));
}

TEST(RoleSchedulerRows, OnlyATemplateChangeWithAStringIdNamesATemplate) {
  struct Case {
    std::string type;
    std::string details;
    std::optional<std::string> id;
  };
  // Covers trimming, a blank id, a number in place of a string, details that are an array and not
  // an object, another event type, and a type that differs only in its first letter's case.
  const Case cases[] = {
      {"company_role.template_changed", R"({"roleTemplateId":"  tpl-1 "})", "tpl-1"},
      {"company_role.template_changed", R"({"roleTemplateId":"   "})", std::nullopt},
      {"company_role.template_changed", R"({"roleTemplateId":7})", std::nullopt},
      {"company_role.template_changed", R"(["tpl-1"])", std::nullopt},
      {"company_role.updated", R"({"roleTemplateId":"tpl-1"})", std::nullopt},
      {"Company_role.template_changed", R"({"roleTemplateId":"tpl-1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    AuditEvent event;
    event.event_type = c.type;
    event.details_json = *json::parse(c.details);
    EXPECT_EQ(changed_role_template_id(event), c.id) << c.type << " " << c.details;
  }
}

TEST(RoleSchedulerRows, WorkPacksBelongToTheirExactRole) {
  WorkPackInstance instance;
  // A fresh instance has no role, and an empty id must not count as a match for that.
  EXPECT_FALSE(work_pack_instance_assigned_to_role(instance, ""));
  instance.role_id = "r-1";
  EXPECT_TRUE(work_pack_instance_assigned_to_role(instance, "r-1"));
  EXPECT_FALSE(work_pack_instance_assigned_to_role(instance, "R-1"));
}

class RoleTemplateTitleTest : public CompanyStoreTest {};

TEST_F(RoleTemplateTitleTest, AStoredTemplateGivesItsTitleAndAMissingOneNothing) {
  // Goes straight to the table, with tenant and user ids taken from the fixture, so the lookup is
  // tested apart from the template creation code.
  exec(fmt::format(
      "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('tpl-1', '{0}', 'builtin', 'x', "
      "'writer', 'Staff Writer', 'active', '{1}', '{1}', 't', 't')",
      tenant_.tenant_id, tenant_.owner_user_id));
  auto connection = storage::open_app_database();
  ASSERT_TRUE(connection) << connection.error().text();
  auto found = lookup_role_template_title(*connection, "tpl-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "tpl-1");
  EXPECT_EQ(found->second, "Staff Writer");
  // A missing row is reported as nothing, in the same way as a failed read, so callers cannot tell
  // the two apart.
  EXPECT_FALSE(lookup_role_template_title(*connection, "tpl-missing"));
}

}  // namespace
}  // namespace nuvra::domain::company
