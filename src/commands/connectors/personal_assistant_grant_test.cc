/*
 * Runs the Gmail grant upsert against a real app database seeded with one personal-agent role, one
 * plain role and the Gmail instance and mailbox rows. The first test feeds it inputs that must be
 * refused and checks that no grant row appears. The second stores a grant, strips the role of its
 * agent config and shows that switching off still works while storing again does not.
 */
#include "commands/connectors/personal_assistant_grant.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/connectors/connection_test_support.h"
#include "domain/company/company_service.h"
#include "domain/company/personal_agent_scope.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"

namespace nuvra::commands::connectors {
namespace {

namespace store = domain::connectors::store;

class PersonalAssistantGrantTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    auto co = domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(co);
    auto project =
        domain::company::ensure_default_project(tenant->tenant_id, co->id, tenant->owner_user_id);
    ASSERT_TRUE(project);
    // Role 'pa-1' carries the personalAgent object with the tenant's owner and the default
    // project, which the scope check accepts. Role 'plain' has an empty config; the doubled braces
    // are the fmt escape for a literal '{}'.
    exec(fmt::format(
        "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, headcount_mode, "
        "status, config_json, created_by, updated_by, created_at, updated_at) VALUES "
        "('pa-1', '{0}', '{1}', 'assistant', 'Assistant', 'single', 'active', "
        "json_object('personalAgent', json_object('purpose', 'personal_assistant', 'ownerRef', "
        "'user:{2}', 'projectId', '{3}')), '{2}', '{2}', 't', 't'), "
        "('plain', '{0}', '{1}', 'plain', 'Plain', 'single', 'active', '{{}}', '{2}', '{2}', 't', "
        "'t')",
        tenant->tenant_id, co->id, tenant->owner_user_id, project->id));
    // The Gmail connection and its mailbox resource, the two rows that the grants below name by
    // id.
    exec(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
        "status, auth_kind, capability_ids_json, created_at, updated_at) VALUES ('app:gmail', "
        "'gmail', 'app', 'app', 'Gmail', 'configured', 'oauth', '[\"message.read\"]', 't', 't');"
        "INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, "
        "display_name, status, capability_ids_json, created_at, updated_at) VALUES "
        "('app:gmail:mailbox:me', 'app:gmail', 'gmail', 'mailbox', 'Gmail mailbox', "
        "'configured', '[\"message.read\"]', 't', 't')");
  }
  void exec(const std::string& sql) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto s = c->exec(sql);
    ASSERT_TRUE(s) << s.error().text();
  }
  // The blanks around the resource id and scope kind are deliberate: the checks must accept them,
  // and the stored row must come out trimmed.
  static store::UpsertConnectionGrantInput grant(std::string role = "pa-1") {
    store::UpsertConnectionGrantInput in;
    in.id = "g-1";
    in.instance_id = "app:gmail";
    in.resource_id = " app:gmail:mailbox:me ";
    in.capability_id = "message.read";
    in.scope_kind = " role ";
    in.scope_id = std::move(role);
    return in;
  }
  std::string grants() {
    return storage::first_column_text(
        "SELECT COUNT(*) FROM "
        "app_connection_grants");
  }
};

TEST_F(PersonalAssistantGrantTest, OnlyThePrivateFormOfAPersonalAgentIsStored) {
  struct Case {
    const char* name;
    store::UpsertConnectionGrantInput input;
    std::string_view error;
  };
  std::vector<Case> cases;
  // Each case starts from the valid grant and changes one thing, so a refusal can be put down to
  // that change.
  cases.push_back({"project scope", grant(), kPrivateRoleGrantRequired});
  cases.back().input.scope_kind = "project";
  cases.push_back({"another mailbox", grant(), kPrivateRoleGrantRequired});
  cases.back().input.resource_id = "app:gmail:mailbox:other";
  cases.push_back({"no mailbox", grant(), kPrivateRoleGrantRequired});
  cases.back().input.resource_id.reset();
  // The role exists, but json_extract finds no projectId in its config.
  cases.push_back({"no personal agent project", grant("plain"), kPrivateRoleGrantRequired});
  cases.push_back({"missing role", grant("nobody"), kPrivateRoleGrantRequired});
  cases.push_back({"disabling what is not there", grant(), kPrivateRoleGrantRequired});
  // No grant has been stored yet, so the lookup of "g-1" counts 0. The upper case also shows that
  // the status is matched without regard to case.
  cases.back().input.status = "DISABLED";
  for (const Case& c : cases) {
    auto got = upsert_personal_assistant_gmail_grant(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(grants(), "0");

  // The scope check's own text passes unchanged.
  exec(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.ownerRef', "
      "'user:someone') WHERE id = 'pa-1'");
  // Only ownerRef was changed. The projectId is still there, so the project lookup passes and the
  // refusal comes from the scope check itself.
  auto foreign = upsert_personal_assistant_gmail_grant(grant());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), domain::company::kPersonalScopeRequired);
  EXPECT_EQ(grants(), "0");
}

TEST_F(PersonalAssistantGrantTest, AStoredGrantIsSwitchedOffWithoutTheRoleCheck) {
  auto stored = upsert_personal_assistant_gmail_grant(grant());
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->id, "g-1");
  EXPECT_EQ(stored->scope_kind, "role");
  EXPECT_EQ(stored->scope_id, "pa-1");
  // The stored id has lost the blanks that grant() puts around it.
  EXPECT_EQ(stored->resource_id, std::optional<std::string>("app:gmail:mailbox:me"));
  EXPECT_EQ(stored->status, "active");

  // The role is no personal agent any more; switching the grant off still works.
  exec("UPDATE company_roles SET config_json = '{}' WHERE id = 'pa-1'");
  auto off = grant();
  // Trimmed and lower-cased this is "disabled", so the call looks for the stored row instead of
  // the role's project.
  off.status = " DISABLED ";
  auto disabled = upsert_personal_assistant_gmail_grant(off);
  ASSERT_TRUE(disabled) << disabled.error().text();
  EXPECT_EQ(disabled->status, "disabled");
  // Without a status the same input takes the enabling path again, and the emptied config no
  // longer gives a project.
  EXPECT_FALSE(upsert_personal_assistant_gmail_grant(grant()));
  // Still one row: disabling rewrote "g-1" in place, and the refused call added nothing.
  EXPECT_EQ(grants(), "1");
}

}  // namespace
}  // namespace nuvra::commands::connectors
