// Tests of the default company, its owner role and default project, and their workspace.
#include "domain/company/default_company.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/company/companies_projects.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/default_workspace.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

// The tests drive the two-argument ensure_default_company, which takes no connection, with the
// fixture's tenant and that tenant's owner as the acting user. Rows are then read or altered with
// plain SQL, so what a test sees is what was stored and not only what the call returned.
class DefaultCompanyTest : public CompanyStoreTest {
 protected:
  // Spelled out from the work root instead of asking default_project_workspace_dir, so a change to
  // the folder rule fails these tests.
  fs::path workspace() const { return work_root() / "Projects" / "default-workspace"; }
  Result<Company> ensure() {
    return ensure_default_company(tenant_.tenant_id, tenant_.owner_user_id);
  }
};

// Covers the call on an empty store: the rows and the folder tree must both exist once it returns.
TEST_F(DefaultCompanyTest, FirstCallCreatesCompanyRoleProjectAndWorkspace) {
  auto company = ensure();
  ASSERT_TRUE(company) << company.error().text();
  EXPECT_EQ(company->name, "Local Company");
  EXPECT_EQ(company->summary, "Default local organization for governance");
  // The columns are joined into one string, so a single NULL among them would make the whole
  // result NULL. config_json is compared as text, which makes the order of its keys part of the
  // expectation.
  EXPECT_EQ(scalar("SELECT slug || '|' || title || '|' || headcount_mode || '|' || status || "
                   "'|' || config_json FROM company_roles"),
            "owner|Owner|single_agent|active|{\"defaultOwnerTemplateVersion\":1,"
            "\"defaultScope\":\"workspace\",\"memoryScope\":\"project_role\","
            "\"systemDefault\":true}");
  EXPECT_EQ(scalar("SELECT name || '|' || workspace_mode || '|' || status || '|' || "
                   "workspace_root FROM projects"),
            "Default Workspace|managed|active|" + workspace().string());
  // SQLite yields 1 for a true comparison. The bare subquery is enough because the store holds a
  // single role at this point.
  EXPECT_EQ(scalar("SELECT owner_role_id = (SELECT id FROM company_roles) FROM projects"), "1");
  // No publication row may remain after the call, although the manifest itself is already on disk.
  EXPECT_EQ(scalar("SELECT count(*) FROM project_manifest_publications"), "0");
  EXPECT_TRUE(fs::exists(workspace() / "project.nuvra.json"));
  for (std::string_view file : kOwnerRoleFiles) {
    EXPECT_TRUE(fs::exists(workspace() / "Roles" / "owner" / file)) << file;
  }
}

// The clock moves only through advance(), so the stamps are exact: three steps of 5 seconds give
// 09:00:05, 09:00:10 and 09:00:15. The first later call finds nothing to repair, the next a blank
// workspace mode, the last a changed role title.
TEST_F(DefaultCompanyTest, LaterCallsKeepOneOfEachAndStampTheRoleAndProject) {
  auto first = ensure();
  ASSERT_TRUE(first);
  const std::string company_stamp = first->updated_at;
  advance(std::chrono::seconds(5));
  auto second = ensure();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->updated_at, company_stamp);
  EXPECT_EQ(scalar("SELECT count(*) FROM companies"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM company_roles"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM projects"), "1");
  // Every call stamps the owner role and the project with its time, sound or not, so the
  // default project leads a listing by updated_at; the company keeps its stamp.
  EXPECT_EQ(scalar("SELECT updated_at FROM projects"), "2025-03-07T09:00:05+00:00");
  EXPECT_EQ(scalar("SELECT updated_at FROM company_roles"), "2025-03-07T09:00:05+00:00");
  EXPECT_EQ(scalar("SELECT updated_at FROM companies"), company_stamp);
  // One space rather than an empty string: a mode of nothing but whitespace must count as missing
  // and return to "managed".
  exec("UPDATE projects SET workspace_mode = ' '");
  advance(std::chrono::seconds(5));
  ASSERT_TRUE(ensure());
  EXPECT_EQ(scalar("SELECT workspace_mode FROM projects"), "managed");
  EXPECT_EQ(scalar("SELECT updated_at FROM projects"), "2025-03-07T09:00:10+00:00");
  EXPECT_EQ(scalar("SELECT updated_at FROM company_roles"), "2025-03-07T09:00:10+00:00");
  // The title of the owner role is not the user's to change: the next call puts "Owner" back.
  exec("UPDATE company_roles SET title = 'Workspace Lead'");
  advance(std::chrono::seconds(5));
  ASSERT_TRUE(ensure());
  EXPECT_EQ(scalar("SELECT title FROM company_roles"), "Owner");
  EXPECT_EQ(scalar("SELECT updated_at FROM company_roles"), "2025-03-07T09:00:15+00:00");
  EXPECT_EQ(scalar("SELECT updated_at FROM projects"), "2025-03-07T09:00:15+00:00");
}

// Only the one legacy name is replaced. The second case shows that a name the user chose survives,
// and the fixed id "c1" shows that the existing row was taken over instead of a new one being
// inserted beside it.
TEST_F(DefaultCompanyTest, LegacyCompanyNameIsRenamedOtherNamesKept) {
  struct Case {
    std::string name;
    std::string expected;
  };
  for (const Case& c : {Case{"本地公司", "Local Company"}, Case{"My Shop", "My Shop"}}) {
    // Rows that point at others go first: projects name a role and a company, roles name a
    // company. On the first pass there is nothing to delete.
    exec("DELETE FROM projects; DELETE FROM company_roles; DELETE FROM companies;");
    // The manifest written in the previous case names a project whose row has just been deleted.
    // Without this step the second case would start with that file in the folder its new project
    // needs. On the first pass the file is absent and remove does nothing.
    fs::remove(workspace() / "project.nuvra.json");
    exec(
        fmt::format("INSERT INTO companies (id, tenant_id, slug, name, summary, status, "
                    "created_by, updated_by, created_at, updated_at) VALUES ('c1', '{0}', "
                    "'local-company', '{1}', '', 'active', '{2}', '{2}', 'x', 'x')",
                    tenant_.tenant_id, c.name, tenant_.owner_user_id));
    auto company = ensure();
    ASSERT_TRUE(company) << company.error().text();
    EXPECT_EQ(company->name, c.expected);
    EXPECT_EQ(company->id, "c1");
  }
}

// An archived default company is neither revived nor replaced. The call fails instead, and the
// error is that of a read which found no row.
TEST_F(DefaultCompanyTest, ArchivedDefaultCompanyFailsAndStaysArchived) {
  ASSERT_TRUE(ensure());
  exec("UPDATE companies SET archived_at = 'then'");
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Failed to read default project company: Query returned no rows");
  EXPECT_EQ(scalar("SELECT archived_at FROM companies"), "then");
}

// Runs through two states of the store: an archived owner role with a legacy role beside it, then
// the legacy role alone. In the first the owner role is revived in place, in the second the legacy
// row is converted.
TEST_F(DefaultCompanyTest, OwnerRoleRepairs) {
  auto company = ensure();
  ASSERT_TRUE(company);
  // A legacy role beside the owner role: only "owner" is touched.
  exec(
      fmt::format("UPDATE company_roles SET archived_at = 'then', status = 'archived', "
                  "mission_md = 'kept'; INSERT INTO company_roles (id, tenant_id, company_id, "
                  "slug, title, headcount_mode, status, created_by, updated_by, created_at, "
                  "updated_at) VALUES ('legacy', '{0}', '{1}', 'workspace-lead', "
                  "'Workspace Lead', 'single_agent', 'active', '{2}', '{2}', 'x', 'x')",
                  tenant_.tenant_id, company->id, tenant_.owner_user_id));
  ASSERT_TRUE(ensure());
  // coalesce is needed because joining a NULL archived_at would turn the whole string into NULL.
  // "kept" shows that the repair leaves the mission text alone.
  EXPECT_EQ(scalar("SELECT status || '|' || coalesce(archived_at, 'NULL') || '|' || mission_md "
                   "FROM company_roles WHERE slug = 'owner'"),
            "active|NULL|kept");
  EXPECT_EQ(scalar("SELECT title FROM company_roles WHERE id = 'legacy'"), "Workspace Lead");

  // Only the legacy role: it becomes the owner.
  exec("UPDATE projects SET owner_role_id = NULL; DELETE FROM company_roles WHERE slug = 'owner'");
  // The project's owner was cleared before the owner role was deleted, so this call has to fill it
  // again. The converted row keeps its id, which is why the project ends up pointing at "legacy".
  ASSERT_TRUE(ensure());
  EXPECT_EQ(scalar("SELECT slug || '|' || title FROM company_roles WHERE id = 'legacy'"),
            "owner|Owner");
  EXPECT_EQ(scalar("SELECT owner_role_id FROM projects"), "legacy");
}

TEST_F(DefaultCompanyTest, LegacyOrMissingRootsMoveToTheDefaultWorkspace) {
  struct Case {
    std::string label;
    std::string stored;  // SQL expression
    bool moved;
  };
  // Each stored value is pasted into the UPDATE as an SQL expression, so NULL can stand beside
  // quoted text. In the windows case the C++ escapes leave single backslashes, which SQLite keeps
  // as they are; needs_default_workspace_root_repair reads them as slashes before it compares the
  // end of the path.
  const std::vector<Case> cases = {
      {"null", "NULL", true},
      {"blank", "'   '", true},
      {"tilde", "'~/.Nuvra/companies/local-company/projects/default-workspace'", true},
      {"windows", "'C:\\Users\\me\\.Nuvra\\companies\\local-company\\projects\\default-workspace'",
       true},
      {"other case", "'/home/me/.NUVRA/Companies/local-company/projects/default-workspace'", true},
  };
  // All cases share one project row. The ensure() at the top creates it on the first pass and on
  // later passes finds the root that the previous case already moved.
  for (const Case& c : cases) {
    ASSERT_TRUE(ensure()) << c.label;
    exec("UPDATE projects SET workspace_root = " + c.stored);
    auto again = ensure();
    ASSERT_TRUE(again) << c.label << ": " << again.error().text();
    EXPECT_EQ(scalar("SELECT workspace_root FROM projects"), workspace().string()) << c.label;
    EXPECT_EQ(scalar("SELECT count(*) FROM project_manifest_publications"), "0") << c.label;
  }
}

TEST_F(DefaultCompanyTest, OtherRootAndOwnerAreKept) {
  ASSERT_TRUE(ensure());
  // A folder beside the default one matches neither legacy form, so it counts as the user's choice
  // and must stay.
  const fs::path elsewhere = work_root() / "Projects" / "mine";
  exec(fmt::format("UPDATE projects SET workspace_root = '{}'", elsewhere.string()));
  ASSERT_TRUE(ensure());
  EXPECT_EQ(scalar("SELECT workspace_root FROM projects"), elsewhere.string());
}

// Here the archived project's root is cleared by hand before the next call, so no row ties the
// folder to the manifest in it and the call reports a conflict.
// ArchivedDefaultProjectStaysArchivedAndANewOneTakesTheFolder leaves the root in place and gets
// the folder handed over.
TEST_F(DefaultCompanyTest, ArchivedDefaultProjectIsNotRevived) {
  ASSERT_TRUE(ensure());
  const std::string old_id = scalar("SELECT id FROM projects");
  auto archived = archive_project(old_id, tenant_.owner_user_id);
  ASSERT_TRUE(archived);
  exec("UPDATE projects SET workspace_root = NULL");  // frees the folder for the new project
  // The old project's manifest still names it, so the new project may not take the folder.
  auto conflict = ensure();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "workspace_project_manifest_conflict");
  // With the manifest gone the folder has no recorded holder, and the new project can take it.
  fs::remove(workspace() / "project.nuvra.json");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(scalar("SELECT count(*) FROM projects WHERE archived_at IS NULL"), "1");
  EXPECT_EQ(scalar(fmt::format("SELECT status FROM projects WHERE id = '{}'", old_id)), "archived");
}

// Read-only mode blocks the writes a call would need, not the call itself. Creating and migrating
// fail, each with its own operation name in the error, while a project that needs neither is
// returned.
TEST_F(DefaultCompanyTest, ReadOnlyRefusesCreationButAllowsConsistentProject) {
  set_read_only(true);
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "当前处于只读模式，已阻止写操作: opc.project.default_create");
  EXPECT_EQ(scalar("SELECT count(*) FROM projects"), "0");

  set_read_only(false);
  ASSERT_TRUE(ensure());
  fs::remove(workspace() / "Roles" / "owner" / "TOOLS.md");
  set_read_only(true);
  auto consistent = ensure();
  ASSERT_TRUE(consistent) << consistent.error().text();
  // The missing owner file is not restored in read-only mode, and its absence does not make the
  // call fail.
  EXPECT_FALSE(fs::exists(workspace() / "Roles" / "owner" / "TOOLS.md"));

  // This statement still goes through in read-only mode, so the refusal comes from the domain code
  // and not from the database connection.
  exec("UPDATE projects SET workspace_root = NULL");
  auto migrate = ensure();
  ASSERT_FALSE(migrate);
  EXPECT_EQ(migrate.error().text(), "当前处于只读模式，已阻止写操作: opc.project.default_migrate");
}

// One of the processes of the test below: this program again, on that test's data folder.
TEST(DefaultCompanyRaceChild, Ensure) {
  // In a normal run of the test program this test skips itself; it does its work only when the
  // race test starts it in a child process.
  if (!nuvra::testing::in_test_child()) GTEST_SKIP() << "only run as a child of a test";
  // There is no fixture here, so the child registers the migrations and resolves the tenant itself
  // before it joins the race.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto tenant = resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  nuvra::testing::answer_race([&] {
    auto company = ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    return company ? std::string("ok") : company.error().text();
  });
}

// Four children make the first call at the same time. Each must answer "ok", so a process that
// loses the race has to find the winner's rows rather than report an error, and the counts then
// show that nothing was created twice.
TEST_F(DefaultCompanyTest, TwoProcessesCreatingAtOnceLeaveOneOfEach) {
  constexpr int kProcesses = 4;
  const fs::path log = temp_path() / "race.log";
  EXPECT_EQ(nuvra::testing::race_in_children(kProcesses, "DefaultCompanyRaceChild.Ensure",
                                             log.string()),
            std::vector<std::string>(kProcesses, "ok"))
      << nuvra::testing::read_file_if_present(log).value_or("");
  EXPECT_EQ(scalar("SELECT count(*) FROM companies"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM company_roles"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM projects"), "1");
}

TEST_F(DefaultCompanyTest, ArchivedDefaultProjectStaysArchivedAndANewOneTakesTheFolder) {
  auto first = ensure();
  ASSERT_TRUE(first) << first.error().text();
  const std::string old_id = scalar("SELECT id FROM projects");
  ASSERT_TRUE(archive_project(old_id, tenant_.owner_user_id));
  // The first pass creates the replacement project and the second must find it again; a third
  // project would show up in the count of 2 below.
  for (int call = 0; call < 2; ++call) {
    auto again = ensure();
    ASSERT_TRUE(again) << "call " << call << ": " << again.error().text();
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM projects"), "2");
  EXPECT_EQ(scalar("SELECT status || '|' || (workspace_root IS NULL) FROM projects WHERE id = '" +
                   old_id + "'"),
            "archived|1");
  const std::string new_id = scalar("SELECT id FROM projects WHERE archived_at IS NULL");
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(scalar("SELECT workspace_root FROM projects WHERE id = '" + new_id + "'"),
            workspace().string());
  // Inside nuvra the name testing means nuvra::testing, not GoogleTest's namespace of the same
  // name.
  std::string text = testing::read_file(workspace() / "project.nuvra.json");
  EXPECT_NE(text.find(new_id), std::string::npos);
  int kept_aside = 0;
  for (const auto& entry : fs::directory_iterator(workspace())) {
    // The bool adds 0 or 1. The total must be 1 after two calls: the archived project's manifest
    // is set aside once, and the second call leaves the new project's manifest where it is.
    kept_aside += entry.path().filename().string().starts_with("project.nuvra.previous-");
  }
  EXPECT_EQ(kept_aside, 1);
}

}  // namespace
}  // namespace nuvra::domain::company
