// Tests of the local tenant, the companies and projects store and the record texts.
#include "domain/company/companies_projects.h"

#include <gtest/gtest.h>

#include "domain/company/company_test_fixture.h"
#include "domain/company/manifest_publication.h"
#include "utils/record.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

class CompaniesProjectsTest : public CompanyStoreTest {
 protected:
  Company make_company(std::string slug) {
    auto company = create_company({tenant_.tenant_id, slug, "Acme " + slug, "", "active",
                                   tenant_.owner_user_id, tenant_.owner_user_id});
    EXPECT_TRUE(company) << company.error().text();
    return company.value_or(Company{});
  }
  NewProject new_project(const Company& company, std::string slug,
                         std::optional<std::string> root = std::nullopt) {
    NewProject p;
    p.tenant_id = tenant_.tenant_id;
    p.company_id = company.id;
    p.workspace_root = std::move(root);
    p.workspace_mode = "external";
    p.slug = slug;
    p.name = "Project " + slug;
    p.status = "active";
    p.created_by = p.updated_by = tenant_.owner_user_id;
    return p;
  }
};

TEST_F(CompaniesProjectsTest, LocalTenantIsCreatedOnceWithItsOwner) {
  auto again = resolve_local_tenant_context();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, tenant_);
  EXPECT_EQ(scalar("SELECT count(*) FROM tenants"), "1");
  EXPECT_EQ(scalar("SELECT slug || '|' || name || '|' || mode FROM tenants"),
            "local-default|Local Workspace|local_single_user");
  EXPECT_EQ(scalar("SELECT coalesce(email, 'NULL') || '|' || display_name || '|' || role_kind "
                   "FROM users"),
            "NULL|Local Operator|owner");
  EXPECT_EQ(scalar("SELECT created_at FROM tenants"), "2025-03-07T09:00:00+00:00");
}

TEST_F(CompaniesProjectsTest, CompanyRecordRoundTripsAndArchivedIsNotFound) {
  const Company company = make_company("acme");
  EXPECT_EQ(company.created_at, company.updated_at);
  auto read = get_active_company(company.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, company);
  EXPECT_EQ(to_json_text(company).find("\"archivedAt\":null") != std::string::npos, true);

  exec("UPDATE companies SET archived_at = '2025-01-01T00:00:00+00:00'");
  auto archived = get_active_company(company.id);
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().text(), "Failed to read company: Query returned no rows");
}

TEST_F(CompaniesProjectsTest, DuplicateCompanySlugInTenantIsRefused) {
  make_company("acme");
  auto again = create_company({tenant_.tenant_id, "acme", "Other", "", "active",
                               tenant_.owner_user_id, tenant_.owner_user_id});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("Failed to create company: UNIQUE constraint"))
      << again.error().text();
}

TEST_F(CompaniesProjectsTest, ActiveCompaniesListNewestFirstWithoutLimit) {
  std::vector<std::string> created;
  for (int i = 0; i < 120; ++i) {
    advance(std::chrono::milliseconds(1));
    created.push_back(make_company("c" + std::to_string(i)).id);
  }
  auto listed = list_active_companies(tenant_.tenant_id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), created.size());
  EXPECT_EQ(listed->front().id, created.back());
  EXPECT_EQ(listed->back().id, created.front());
  auto other = list_active_companies("no-such-tenant");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(CompaniesProjectsTest, ProjectSerialisesEveryKeyInOrderWithNulls) {
  const Company company = make_company("acme");
  auto project = create_project(new_project(company, "alpha"));
  ASSERT_TRUE(project) << project.error().text();
  const std::string text = to_json_text(*project);
  const std::vector<std::string> keys = {
      "id",        "tenantId",  "companyId", "ownerRoleId", "workspaceRoot", "workspaceMode",
      "iconUrl",   "slug",      "name",      "summary",     "status",        "createdBy",
      "updatedBy", "createdAt", "updatedAt", "archivedAt"};
  std::size_t at = 0;
  for (const std::string& key : keys) {
    const std::size_t found = text.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  EXPECT_NE(text.find("\"ownerRoleId\":null"), std::string::npos);
  EXPECT_NE(text.find("\"archivedAt\":null"), std::string::npos);
}

TEST_F(CompaniesProjectsTest, ArchiveTwiceKeepsFirstTimeAndFreesSlug) {
  const Company company = make_company("acme");
  auto project = create_project(new_project(company, "alpha"));
  ASSERT_TRUE(project);
  advance(std::chrono::seconds(1));
  auto first = archive_project(project->id, tenant_.owner_user_id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "archived");
  EXPECT_EQ(first->archived_at, "2025-03-07T09:00:01+00:00");
  advance(std::chrono::seconds(1));
  auto second = archive_project(project->id, tenant_.owner_user_id);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  auto missing = get_active_project(project->id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to read project: Query returned no rows");

  auto reuse = create_project(new_project(company, "alpha"));
  ASSERT_TRUE(reuse) << reuse.error().text();
  auto clash = create_project(new_project(company, "alpha"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().text().starts_with("Failed to create project: UNIQUE constraint"))
      << clash.error().text();
}

TEST_F(CompaniesProjectsTest, StatusArchivedThroughSetStatusLeavesProjectLive) {
  const Company company = make_company("acme");
  auto project = create_project(new_project(company, "alpha"));
  ASSERT_TRUE(project);
  auto changed = set_project_status(project->id, "archived", tenant_.owner_user_id);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, "archived");
  EXPECT_FALSE(changed->archived_at);
  EXPECT_TRUE(get_active_project(project->id));

  auto unknown = set_project_status("nope", "active", tenant_.owner_user_id);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Failed to read project: Query returned no rows");
}

TEST_F(CompaniesProjectsTest, IconUpdateNeedsOneLiveProject) {
  const Company company = make_company("acme");
  auto project = create_project(new_project(company, "alpha"));
  ASSERT_TRUE(project);
  ASSERT_TRUE(update_project_icon(project->id, "icon://a", tenant_.owner_user_id));
  EXPECT_EQ(get_active_project(project->id)->icon_url, "icon://a");

  struct Case {
    std::string id;
    bool archive_first;
  };
  for (const Case& c : {Case{"missing-id", false}, Case{project->id, true}}) {
    if (c.archive_first) {
      ASSERT_TRUE(archive_project(c.id, tenant_.owner_user_id));
    }
    Status s = update_project_icon(c.id, "icon://b", tenant_.owner_user_id);
    ASSERT_FALSE(s) << c.id;
    EXPECT_EQ(s.error().text(), "workspace_project_unavailable");
  }
}

TEST_F(CompaniesProjectsTest, UpdateReplacesOptionalColumnsAndPublishesManifest) {
  const Company company = make_company("acme");
  const fs::path root = work_root() / "Projects" / "alpha";
  NewProject input = new_project(company, "alpha", root.string());
  input.workspace_mode = "managed";
  input.icon_url = "icon://old";
  input.owner_role_id = std::nullopt;
  auto project = create_project(input);
  ASSERT_TRUE(project);

  ProjectUpdate update{project->id,  std::nullopt, root.string(), "managed",
                       std::nullopt, "Renamed",    "new summary", tenant_.owner_user_id};
  auto updated = update_project(update);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->name, "Renamed");
  EXPECT_FALSE(updated->icon_url);
  EXPECT_FALSE(updated->owner_role_id);
  EXPECT_EQ(updated->slug, "alpha");
  EXPECT_TRUE(fs::exists(root / "project.nuvra.json"));
  EXPECT_TRUE(fs::is_directory(root / "Artifacts" / "staging"));
  EXPECT_EQ(scalar("SELECT count(*) FROM project_manifest_publications"), "0");
}

TEST_F(CompaniesProjectsTest, UpdateRefusesReadOnlyAndRootOfAnotherProject) {
  const Company company = make_company("acme");
  const fs::path taken = work_root() / "Projects" / "taken";
  auto owner = create_project(new_project(company, "owner", taken.string()));
  auto other = create_project(new_project(company, "other"));
  ASSERT_TRUE(owner && other);

  ProjectUpdate update{other->id, std::nullopt, taken.string(),       "external", std::nullopt,
                       "Other",   "",           tenant_.owner_user_id};
  auto clash = update_project(update);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "workspace_project_duplicate_owners");
  EXPECT_FALSE(get_active_project(other->id)->workspace_root);

  set_read_only(true);
  update.workspace_root = std::nullopt;
  auto refused = update_project(update);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "当前处于只读模式，已阻止写操作: opc.project.update");
}

TEST_F(CompaniesProjectsTest, ResolveProjectForRootFindsOrCreatesOneOwner) {
  const Company company = make_company("acme");
  const fs::path folder = work_root() / "external" / "one";
  fs::create_directories(folder);
  const std::string canonical = fs::canonical(folder).string();

  auto created = resolve_project_for_root(new_project(company, "one", canonical));
  ASSERT_TRUE(created) << created.error().text();
  auto again = resolve_project_for_root(new_project(company, "one-again", canonical));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, created->id);

  ASSERT_TRUE(archive_project(created->id, tenant_.owner_user_id));
  auto archived_owner = resolve_project_for_root(new_project(company, "one-third", canonical));
  ASSERT_TRUE(archived_owner);
  EXPECT_EQ(archived_owner->id, created->id);
  EXPECT_EQ(archived_owner->status, "archived");

  auto missing = resolve_project_for_root(new_project(company, "none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "workspace_project_root_missing");
}

TEST_F(CompaniesProjectsTest, ResolveProjectForRootRefusesTwoOwnersAndCreatesNothing) {
  const Company company = make_company("acme");
  const fs::path folder = work_root() / "shared";
  fs::create_directories(folder);
  const std::string canonical = fs::canonical(folder).string();
  ASSERT_TRUE(create_project(new_project(company, "a", canonical)));
  advance(std::chrono::milliseconds(1));
  // The same folder written another way: a trailing "/." still resolves to it.
  ASSERT_TRUE(create_project(new_project(company, "b", "  " + canonical + "/.  ")));
  const std::string before = scalar("SELECT count(*) FROM projects");
  auto refused = resolve_project_for_root(new_project(company, "c", canonical));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "workspace_project_duplicate_owners");
  EXPECT_EQ(scalar("SELECT count(*) FROM projects"), before);

  auto owners = list_project_root_owners(tenant_.tenant_id, canonical);
  ASSERT_TRUE(owners);
  ASSERT_EQ(owners->size(), 2u);
  EXPECT_EQ(owners->front().slug, "a");
}

TEST(WorkspaceRootMatches, ComparesCanonicalFormOrTrimmedText) {
  nuvra::testing::TempDir temp;
  const fs::path folder = temp.path() / "real";
  fs::create_directories(folder);
  fs::create_symlink(folder, temp.path() / "link");
  const std::string canonical = fs::canonical(folder).string();
  struct Case {
    std::optional<std::string> stored;
    std::string given;
    bool expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, canonical, false},
      {"   ", canonical, false},
      {canonical, canonical, true},
      {" " + canonical + " ", canonical, true},
      {(temp.path() / "link").string(), canonical, true},
      {"/gone/folder", "/gone/folder", true},
      {"  /gone/folder\t", "/gone/folder", true},
      {"/gone/Folder", "/gone/folder", false},
      {(temp.path() / "other").string(), canonical, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workspace_root_matches(c.stored, c.given), c.expected)
        << (c.stored ? *c.stored : "<none>") << " vs " << c.given;
  }
}

TEST_F(CompaniesProjectsTest, ManagedIdsSkipExternalRootlessAndArchived) {
  const Company company = make_company("acme");
  NewProject managed = new_project(company, "managed", (work_root() / "m").string());
  managed.workspace_mode = "managed";
  NewProject rootless = new_project(company, "rootless");
  rootless.workspace_mode = "managed";
  NewProject archived = managed;
  archived.slug = "archived";
  auto kept = create_project(managed);
  ASSERT_TRUE(kept && create_project(rootless) &&
              create_project(new_project(company, "ext", "/ext")));
  auto gone = create_project(archived);
  ASSERT_TRUE(gone && archive_project(gone->id, tenant_.owner_user_id));
  auto ids = list_managed_project_ids(tenant_.tenant_id);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{kept->id});
}

TEST_F(CompaniesProjectsTest, EnsurePublicationWithStartupReasonLeavesPendingRowAlone) {
  const Company company = make_company("acme");
  const fs::path root = work_root() / "Projects" / "alpha";
  NewProject input = new_project(company, "alpha", root.string());
  input.workspace_mode = "managed";
  auto project = create_project(input);
  ASSERT_TRUE(project);
  exec(
      fmt::format("INSERT INTO project_manifest_publications(project_id, original_root, "
                  "target_root, previously_managed, phase) VALUES ('{}', NULL, '{}', 0, "
                  "'conflict')",
                  project->id, root.string()));
  ASSERT_TRUE(
      ensure_project_manifest_publication(tenant_.tenant_id, project->id, kPublishStartupRecovery));
  EXPECT_EQ(scalar("SELECT phase FROM project_manifest_publications"), "conflict");
  EXPECT_FALSE(fs::exists(root / "project.nuvra.json"));

  // Any other reason finishes the pending publication instead.
  ASSERT_TRUE(ensure_project_manifest_publication(tenant_.tenant_id, project->id, 0));
  EXPECT_EQ(scalar("SELECT count(*) FROM project_manifest_publications"), "0");
  EXPECT_TRUE(fs::exists(root / "project.nuvra.json"));
}

}  // namespace
}  // namespace nuvra::domain::company
