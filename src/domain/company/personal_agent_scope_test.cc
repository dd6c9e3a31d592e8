/*
 * Tests the scope check and the session choice against a real application database. The fixture
 * builds a company, a project and one role, "pa-1", whose config passes, and each test then
 * changes rows through SQL and asks again. Refusals are run from a table, each inside a savepoint
 * that is rolled back, so that the cases do not build on one another. The session test does the
 * opposite: its steps share one growing set of threads, and their order matters.
 */
#include "domain/company/personal_agent_scope.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

class PersonalAgentScopeTest : public CompanyStoreTest {
 protected:
  // Each step feeds the next: the project needs the company id, and the role's config needs the
  // project id. The ASSERTs leave SetUp before a failed result is dereferenced.
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto co = ensure_default_company(tenant_.tenant_id, tenant_.owner_user_id);
    ASSERT_TRUE(co) << co.error().text();
    company_ = co->id;
    auto project = ensure_default_project(tenant_.tenant_id, company_, tenant_.owner_user_id);
    ASSERT_TRUE(project) << project.error().text();
    project_ = project->id;
    // The doubled braces are fmt's escape for single ones, and the line break inside the raw
    // string falls between two JSON tokens, where whitespace is allowed.
    insert_role("pa-1", "assistant",
                fmt::format(R"({{"personalAgent":{{"purpose":
      "personal_assistant","ownerRef":"user:{}","projectId":"{}"}}}})",
                            tenant_.owner_user_id, project_));
  }

  // The values are pasted between single quotes as they are, so an argument must not contain one;
  // the double quotes of JSON do no harm.
  void insert_role(std::string_view id, std::string_view slug, std::string_view config) {
    exec(fmt::format(
        "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, headcount_mode, "
        "status, config_json, created_by, updated_by, created_at, updated_at) VALUES ('{}', "
        "'{}', '{}', '{}', 'Assistant', 'single', 'active', '{}', '{}', '{}', 't', 't')",
        id, tenant_.tenant_id, company_, slug, config, tenant_.owner_user_id,
        tenant_.owner_user_id));
  }

  // Opens a connection for each call, so it sees only committed changes. Changes held in another
  // connection's open savepoint would be invisible to it.
  Status check(std::string_view project, std::string_view role,
               MemberAction action = MemberAction::kStartExecution) {
    auto c = storage::open_app_database();
    if (!c) return std::unexpected(c.error());
    return check_personal_agent_role_scope(*c, project, role, action);
  }

  std::string owner_role_id() {
    return scalar(fmt::format(
        "SELECT id FROM company_roles WHERE company_id = '{}' AND slug = 'owner'", company_));
  }

  std::string company_;
  std::string project_;
};

TEST_F(PersonalAgentScopeTest, APersonalAgentOfTheProjectPassesForBothActions) {
  EXPECT_TRUE(check(project_, "pa-1"));
  EXPECT_TRUE(check(project_, "pa-1", MemberAction::kManageScheduledTask));
  for (std::string_view purpose : {"resident", "group"}) {
    // json_set replaces the purpose alone; "ownerRef" and "projectId" from SetUp stay and must
    // still match.
    exec(
        fmt::format("UPDATE company_roles SET config_json = json_set(config_json, "
                    "'$.personalAgent.purpose', '{}') WHERE id = 'pa-1'",
                    purpose));
    EXPECT_TRUE(check(project_, "pa-1")) << purpose;
  }
}

TEST_F(PersonalAgentScopeTest, EveryMismatchIsTheOneRefusal) {
  struct Case {
    const char* name;
    std::string sql;  // applied before the check
    std::string project;
    std::string role = "pa-1";
    MemberAction action = MemberAction::kStartExecution;
  };
  const std::string owner = tenant_.owner_user_id;
  const std::string owner_role = owner_role_id();
  // Every case starts from the role that SetUp made to pass. The owner role case copies the config
  // of "pa-1", so the JSON would match and the query has to refuse it. The role that reports to
  // itself has an active superior, but one whose slug is "assistant", so the EXISTS on the owner
  // role finds nothing.
  const std::vector<Case> cases = {
      {"blank role", "", project_, "  "},
      {"blank project", "", " ", "pa-1"},
      {"read action", "", project_, "pa-1", MemberAction::kReadWorkspace},
      {"capital purpose",
       "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.purpose', "
       "'Resident') WHERE id = 'pa-1'",
       project_},
      {"padded purpose",
       "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.purpose', "
       "' resident') WHERE id = 'pa-1'",
       project_},
      {"owner ref with a blank",
       fmt::format("UPDATE company_roles SET config_json = json_set(config_json, "
                   "'$.personalAgent.ownerRef', 'user:{} ') WHERE id = 'pa-1'",
                   owner),
       project_},
      {"another project",
       "UPDATE company_roles SET config_json = json_set(config_json, "
       "'$.personalAgent.projectId', 'project-other') WHERE id = 'pa-1'",
       project_},
      {"not an object", "UPDATE company_roles SET config_json = '[1]' WHERE id = 'pa-1'", project_},
      {"unparsable", "UPDATE company_roles SET config_json = '{' WHERE id = 'pa-1'", project_},
      {"archived role",
       "UPDATE company_roles SET status = 'archived', archived_at = 't' WHERE id = 'pa-1'",
       project_},
      {"owner role",
       fmt::format("UPDATE company_roles SET config_json = (SELECT config_json FROM "
                   "company_roles WHERE id = 'pa-1') WHERE id = '{}'",
                   owner_role),
       project_, owner_role},
      {"workspace lead", "UPDATE company_roles SET slug = 'workspace-lead' WHERE id = 'pa-1'",
       project_},
      {"project owner role",
       fmt::format("UPDATE projects SET owner_role_id = 'pa-1' WHERE id = '{}'", project_),
       project_},
      {"reports to a non-owner",
       "UPDATE company_roles SET reports_to_role_id = 'pa-1' WHERE id = 'pa-1'", project_},
      {"second user",
       fmt::format("INSERT INTO users (id, tenant_id, display_name, role_kind, created_at, "
                   "updated_at) VALUES ('u2', '{}', 'Two', 'member', 't', 't')",
                   tenant_.tenant_id),
       project_},
      {"cloud tenant",
       fmt::format("UPDATE tenants SET mode = 'cloud_team' WHERE id = '{}'", tenant_.tenant_id),
       project_},
      {"cloud linked project",
       fmt::format("INSERT INTO cloud_workspace_links (id, local_tenant_id, local_company_id, "
                   "local_project_id, account_id, cloud_organization_id, cloud_workspace_id, "
                   "last_synced_at, created_at, updated_at) VALUES ('l1', '{}', '{}', '{}', 'a', "
                   "'o', 'w', 't', 't', 't')",
                   tenant_.tenant_id, company_, project_),
       project_},
      {"missing project", "", "project-missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // Change, check and rollback have to share this connection, because the uncommitted change is
    // visible only here. Outside a transaction a savepoint starts one, and if an ASSERT below
    // returns early, closing the connection rolls it back.
    ASSERT_TRUE(db->exec("SAVEPOINT s"));
    if (!c.sql.empty()) {
      auto s = db->exec(c.sql);
      ASSERT_TRUE(s) << s.error().text();
    }
    auto got = check_personal_agent_role_scope(*db, c.project, c.role, c.action);
    ASSERT_FALSE(got);
    // Comparing the text matters: a failed lookup is an error too, but with another text, and must
    // not count as a refusal.
    EXPECT_EQ(got.error().text(), kPersonalScopeRequired);
    // ROLLBACK TO undoes the change but leaves the savepoint open; RELEASE then ends it and the
    // transaction with it.
    ASSERT_TRUE(db->exec("ROLLBACK TO s; RELEASE s"));
  }
  // Passing again after the whole table shows that the refusals came from the cases' changes and
  // that none of them stayed behind.
  EXPECT_TRUE(check(project_, "pa-1"));
}

TEST_F(PersonalAgentScopeTest, AReportToTheTopOwnerRoleIsAccepted) {
  const std::string owner_role = owner_role_id();
  // With an empty id the update would store '', which is neither NULL nor any superior's id, and
  // the check below would fail for a misleading reason.
  ASSERT_FALSE(owner_role.empty());
  exec(fmt::format("UPDATE company_roles SET reports_to_role_id = '{}' WHERE id = 'pa-1'",
                   owner_role));
  // The superior is no longer NULL, so this passes only through the EXISTS branch: an active,
  // unarchived role with slug "owner" in the same company that itself reports to nobody.
  EXPECT_TRUE(check(project_, "pa-1"));
}

TEST_F(PersonalAgentScopeTest, TheSessionIsTheFirstThatFitsTheProject) {
  // The 32 digits hold letters of both cases, as the form test takes either.
  const std::string conv = "personal-agent:pa-1:c:0123456789abcdef0123456789ABCDEF";
  const std::string dflt = "personal-agent:pa-1";
  const std::string proj = dflt + ":project:" + project_;
  auto set_current = [&](std::string_view value) {
    exec(
        fmt::format("UPDATE company_roles SET config_json = json_set(config_json, "
                    "'$.personalAgent.currentSessionId', '{}') WHERE id = 'pa-1'",
                    value));
  };
  // The project is formatted with its own quotes, so that an empty argument becomes SQL NULL, a
  // projectless thread, and not the text 'NULL'.
  auto thread = [&](std::string_view id, std::string_view project) {
    exec(
        fmt::format("INSERT INTO chat_threads (thread_id, source_session_key, source, title, "
                    "project_id, created_at, updated_at) VALUES ('{0}', '{0}', 's', 't', {1}, "
                    "'t', 't')",
                    id, project.empty() ? "NULL" : fmt::format("'{}'", project)));
  };
  // Folds answer and error into one string. They cannot be confused, since session names begin
  // with "personal-agent:" and the error texts with "personal_agent_".
  auto session = [&]() -> std::string {
    auto got = get_personal_agent_session(project_, "pa-1");
    return got ? *got : got.error().text();
  };
  // No current conversation and no threads: the default session.
  EXPECT_EQ(session(), dflt);
  // Current ids of the wrong form are ignored.
  for (const std::string& bad : std::vector<std::string>{
           conv.substr(0, conv.size() - 1), conv + "0", "personal-agent:pa-2:c:" + conv.substr(22),
           "personal-agent:pa-1:c:01234567-89ab-cdef-0123-456789abcd"}) {
    // After the prefix the four ids have 31 characters, 33, 32 under the prefix of "pa-2", and 34
    // with dashes. substr(22) cuts off exactly "personal-agent:pa-1:c:".
    set_current(bad);
    EXPECT_EQ(session(), dflt) << bad;
  }
  set_current(conv);
  // The conversation has no thread row yet, and an absent thread fits.
  EXPECT_EQ(session(), conv);
  // A projectless thread without runs fits; the same thread of another project does not.
  thread(conv, "");
  EXPECT_EQ(session(), conv);
  exec(fmt::format("UPDATE chat_threads SET project_id = 'project-other' WHERE thread_id = '{}'",
                   conv));
  // The conversation is still the role's current one; it is passed over only because its thread
  // now belongs elsewhere, and the default session has no thread to object.
  EXPECT_EQ(session(), dflt);
  thread(dflt, "project-other");
  // With the first two candidates taken by another project, the name carrying this project's id is
  // left.
  EXPECT_EQ(session(), proj);
  thread(proj, "project-other");
  EXPECT_EQ(session(), "personal_agent_session_scope_conflict");
  // A role that is no personal agent has no current session, but the default rules hold.
  exec("UPDATE company_roles SET config_json = '{}' WHERE id = 'pa-1'");
  // Without this the default thread and the project-named one, both bound to "project-other",
  // would give the conflict again and hide the fallback.
  exec("DELETE FROM chat_threads");
  EXPECT_EQ(session(), dflt);
}

}  // namespace
}  // namespace nuvra::domain::company
