// Project lookups: the local scope for a blank id, archived and unknown projects, the default
// workspace project, where a project's folder comes from, and the read-only image test.
#include "domain/company/project_lookups.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "domain/company/companies_projects.h"
#include "domain/company/company_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/default_workspace.h"
#include "domain/company/workspace_access.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

class ProjectLookupsTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company({tenant_.tenant_id, "acme", "Acme", "", "active",
                                   tenant_.owner_user_id, tenant_.owner_user_id});
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
  }

  std::string make_project(std::string slug, std::optional<std::string> root,
                           std::string mode = "external") {
    NewProject p;
    p.tenant_id = tenant_.tenant_id;
    p.company_id = company_.id;
    p.workspace_root = std::move(root);
    p.workspace_mode = std::move(mode);
    p.slug = slug;
    p.name = "Project " + slug;
    p.status = "active";
    p.created_by = p.updated_by = tenant_.owner_user_id;
    auto project = create_project(p);
    EXPECT_TRUE(project) << project.error().text();
    return project ? project->id : "";
  }

  Company company_;
};

TEST_F(ProjectLookupsTest, TenantOfAProjectOrOfTheLocalScope) {
  auto local = get_project_tenant_id(std::string_view("  "));
  ASSERT_TRUE(local) << local.error().text();
  auto default_project =
      ensure_default_company_project(tenant_.tenant_id, tenant_.owner_user_id);
  ASSERT_TRUE(default_project) << default_project.error().text();
  EXPECT_EQ(*local, (ProjectTenant{tenant_.tenant_id, default_project->id}));
  EXPECT_EQ(*get_project_tenant_id(std::nullopt), *local);

  const std::string id = make_project("alpha", (work_root() / "alpha").string());
  const std::string old = make_project("old", (work_root() / "old").string());
  ASSERT_TRUE(archive_project(old, tenant_.owner_user_id));
  EXPECT_EQ(*get_project_tenant_id(" " + id + "\t"), (ProjectTenant{tenant_.tenant_id, id}));
  EXPECT_EQ(get_project_tenant_id(" " + old).error().text(), "unknown or archived project " + old);
  EXPECT_EQ(get_project_tenant_id(std::string_view("nope")).error().text(),
            "unknown or archived project nope");
}

TEST_F(ProjectLookupsTest, WorkspaceOfANamedProjectOrOfTheDefaultOne) {
  auto local = get_project_tenant_id(std::nullopt);
  ASSERT_TRUE(local) << local.error().text();
  // A later project of the same slug in another company is not the default one.
  auto other = create_company({tenant_.tenant_id, "other", "Other", "", "active",
                               tenant_.owner_user_id, tenant_.owner_user_id});
  ASSERT_TRUE(other);
  NewProject late;
  late.tenant_id = tenant_.tenant_id;
  late.company_id = other->id;
  late.slug = "default-workspace";
  late.name = "Late";
  late.status = "active";
  late.workspace_mode = "managed";
  late.created_by = late.updated_by = tenant_.owner_user_id;
  auto late_project = create_project(late);
  ASSERT_TRUE(late_project) << late_project.error().text();
  // The test clock stands still: the later one is made later by hand.
  exec("UPDATE projects SET created_at = '2030-01-01T00:00:00+00:00' WHERE id = '" +
       late_project->id + "'");

  const std::string stored_root = (work_root() / "Sites" / "alpha").string() + " ";
  const std::string alpha = make_project("alpha", stored_root);
  const std::string managed = make_project("beta-site", "  ", "managed");
  const std::string external = make_project("gamma", std::nullopt, "external");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();

  auto by_default = find_project_or_default(*c, std::nullopt);
  ASSERT_TRUE(by_default && *by_default) << (by_default ? "none" : by_default.error().text());
  EXPECT_EQ((*by_default)->id, local->project_id);
  struct Case {
    std::string id;
    std::optional<fs::path> dir;  // none: no project
    std::string error = {};
  } cases[] = {
      {alpha, fs::path(stored_root)},
      {managed, default_project_workspace_dir("beta-site")},
      {external, std::nullopt, "Project has no workspace directory"},
      {"nope", std::nullopt},
      {" " + alpha, std::nullopt},  // the id is used as given
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    auto found = find_project_or_default(*c, k.id);
    auto by_other_name = find_default_workspace_project(*c, k.id);
    ASSERT_EQ(found.has_value(), by_other_name.has_value());
    if (found) {
      EXPECT_EQ(*found, *by_other_name);
    }
    if (!k.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text(), k.error);
      continue;
    }
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->has_value(), k.dir.has_value());
    if (k.dir) {
      EXPECT_EQ((*found)->id, k.id);
      EXPECT_EQ((*found)->name, "Project " + std::string(k.id == alpha ? "alpha" : "beta-site"));
      EXPECT_EQ((*found)->workspace_dir, *k.dir);
    }
  }
  auto row = find_project_row_or_default(*c, external);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, (WorkspaceProjectRow{external, "Project gamma", std::nullopt, "external",
                                        "gamma"}));
}

TEST_F(ProjectLookupsTest, ProjectNameJoinsAnEntryOrDropsIt) {
  const std::string alpha = make_project("alpha", (work_root() / "alpha").string());
  const std::string old = make_project("old", (work_root() / "old").string());
  ASSERT_TRUE(archive_project(old, tenant_.owner_user_id));
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  struct Case {
    ProjectCountEntry entry;
    std::optional<std::string> name;  // none: the entry is dropped
  } cases[] = {
      {{alpha, 3, 1}, "Project alpha"},
      {{old, 0, 2}, "Project old"},  // archived projects keep their name
      {{"nope", 1, 1}, std::nullopt},
      {{" " + alpha, 1, 0}, std::nullopt},  // the id is used as given
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.entry.project_id);
    auto named = attach_project_name(*c, k.entry);
    ASSERT_EQ(named.has_value(), k.name.has_value());
    if (k.name) {
      EXPECT_EQ(*named, (NamedProjectCountEntry{k.entry, *k.name}));
    }
  }
  // A read that fails drops the entry rather than failing the caller.
  ASSERT_TRUE(c->exec("ALTER TABLE projects RENAME COLUMN name TO name_moved"));
  EXPECT_FALSE(attach_project_name(*c, {alpha, 1, 1}));
  ASSERT_TRUE(c->exec("ALTER TABLE projects RENAME COLUMN name_moved TO name"));
}

TEST_F(ProjectLookupsTest, MembershipFollowsTheTenantModeOfAnyStoredProject) {
  const std::string alpha = make_project("alpha", (work_root() / "alpha").string());
  const std::string old = make_project("old", (work_root() / "old").string());
  ASSERT_TRUE(archive_project(old, tenant_.owner_user_id));
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  struct Case {
    std::string mode;  // of the local tenant
    std::string project;
    bool allowed;
  } cases[] = {
      {"local_single_user", alpha, true},
      {"local_single_user ", alpha, true},
      {"local_single_user", old, true},  // archived projects count too
      {"local_single_user", "nope", false},
      {"local_multi_user", alpha, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode + "|" + k.project);
    exec("UPDATE tenants SET mode = '" + k.mode + "' WHERE id = '" + tenant_.tenant_id + "'");
    auto decision = resolve_project_membership_owner(*c, " " + k.project, MemberAction::kWriteProject);
    ASSERT_TRUE(decision) << decision.error().text();
    EXPECT_EQ(decision->allowed(), k.allowed);
    EXPECT_EQ(decision->project_ref, "project:" + k.project);
    EXPECT_EQ(decision->action, MemberAction::kWriteProject);
    EXPECT_EQ(decision->member_role, k.allowed ? std::optional<std::string>("owner") : std::nullopt);
  }
  ASSERT_TRUE(c->exec("ALTER TABLE tenants RENAME COLUMN mode TO mode_moved"));
  auto unreadable = resolve_project_membership_owner(*c, alpha, MemberAction::kReadWorkspace);
  ASSERT_TRUE(c->exec("ALTER TABLE tenants RENAME COLUMN mode_moved TO mode"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(),
            "resolve project membership owner failed: no such column: t.mode");
}

TEST_F(ProjectLookupsTest, ImageMaterialTestReadsTheDatabaseReadOnly) {
  const fs::path alpha = work_root() / "alpha";
  make_project("alpha", alpha.string());
  const fs::path image = alpha / "Materials" / "Images" / "a.png";
  fs::create_directories(image.parent_path());
  std::FILE* f = std::fopen(image.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(path_in_project_image_materials(image));
  EXPECT_FALSE(path_in_project_image_materials(alpha / "a.png"));
  EXPECT_FALSE(path_in_project_image_materials(alpha / "Materials" / "Images" / "none.png"));
}

}  // namespace
}  // namespace nuvra::domain::company
