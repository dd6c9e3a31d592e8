// Tests of the company roles store, the default workspace helpers and manifest publication.
#include "domain/company/company_roles.h"

#include <fstream>

#include <gtest/gtest.h>

#include "domain/company/companies_projects.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/default_workspace.h"
#include "domain/company/manifest_publication.h"
#include "testing/files.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

// Checks the role store against a real test database with one company, then the helpers that name,
// repair and fill the default workspace, and finally the publication of project manifests and the
// capped file read. Roles are made by make_role, which moves the test clock so that their order is
// known. Tests that need no database are plain TEST cases, mostly tables of inputs and expected
// results.
class CompanyRolesTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company({tenant_.tenant_id, "acme", "Acme", "", "active",
                                   tenant_.owner_user_id, tenant_.owner_user_id});
    ASSERT_TRUE(company);
    company_ = *company;
  }
  Result<CompanyRole> make_role(std::string slug) {
    NewCompanyRole r;
    r.tenant_id = tenant_.tenant_id;
    r.company_id = company_.id;
    r.slug = slug;
    r.title = "Role " + slug;
    r.headcount_mode = "single_agent";
    r.status = "active";
    r.created_by = r.updated_by = tenant_.owner_user_id;
    // Without this step two roles could share an updated_at, and which one is newest would be
    // undefined.
    advance(std::chrono::milliseconds(1));
    return create_company_role(r);
  }
  Company company_;
};

TEST_F(CompanyRolesTest, ListLimitsAndFilters) {
  // 55 roles are more than the default limit of 50, so a cut-off list can be told from a full one.
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(make_role("r" + std::to_string(i)));
  struct Case {
    CompanyRoleListQuery query;
    std::size_t expected;
  };
  // Zero is raised to one and 200 is not capped. A blank status is ignored, which leaves the
  // default 50, while " active" is compared with its space and finds nothing.
  const std::vector<Case> cases = {
      {{}, 50},
      {{.limit = 0}, 1},
      {{.limit = 200}, 55},
      {{.status = "   "}, 50},
      {{.status = " active"}, 0},
      {{.company_id = "other", .limit = 100}, 0},
  };
  for (const Case& c : cases) {
    auto roles = list_company_roles(tenant_.tenant_id, c.query);
    ASSERT_TRUE(roles) << roles.error().text();
    EXPECT_EQ(roles->size(), c.expected);
  }
  auto newest = list_company_roles(tenant_.tenant_id, {.limit = 1});
  EXPECT_EQ(newest->front().slug, "r54");
}

TEST_F(CompanyRolesTest, ArchiveKeepsFirstTimeAndRevivalClearsIt) {
  auto role = make_role("a");
  ASSERT_TRUE(role);
  auto first = set_company_role_status(role->id, "archived", tenant_.owner_user_id);
  ASSERT_TRUE(first);
  // Moves the clock so that a second archive stamp would differ from the first; otherwise the
  // comparison below could not fail.
  advance(std::chrono::seconds(1));
  auto second = set_company_role_status(role->id, "archived", tenant_.owner_user_id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->archived_at, first->archived_at);
  EXPECT_TRUE(list_company_roles(tenant_.tenant_id, {})->empty());
  // Reading by id still finds the archived role that the list leaves out.
  EXPECT_TRUE(get_company_role(role->id)->archived_at);
  auto revived = set_company_role_status(role->id, "active", tenant_.owner_user_id);
  ASSERT_TRUE(revived);
  EXPECT_FALSE(revived->archived_at);
  EXPECT_EQ(list_company_roles(tenant_.tenant_id, {})->size(), 1u);
}

TEST_F(CompanyRolesTest, NarrowUpdatesClearLinksAndUnknownIdsFailOnReadBack) {
  auto boss = make_role("boss");
  auto role = make_role("a");
  ASSERT_TRUE(boss && role);
  auto reporting = set_company_role_reporting(role->id, boss->id, tenant_.owner_user_id);
  ASSERT_TRUE(reporting);
  EXPECT_EQ(reporting->reports_to_role_id, boss->id);
  EXPECT_FALSE(set_company_role_reporting(role->id, std::nullopt, tenant_.owner_user_id)
                   ->reports_to_role_id);
  EXPECT_FALSE(
      set_company_role_template(role->id, std::nullopt, tenant_.owner_user_id)->role_template_id);
  auto content =
      update_company_role_content(role->id, "T", "S", "M", "R", "K", tenant_.owner_user_id);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->mission_md, "M");

  // The update itself matches no row and succeeds; the error comes from the read that follows it.
  auto unknown = set_company_role_status("nope", "active", tenant_.owner_user_id);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Failed to read company role: Query returned no rows");
}

TEST_F(CompanyRolesTest, SlugIsUniqueEvenAgainstArchivedRoleAndBadConfigReadsEmpty) {
  auto role = make_role("a");
  ASSERT_TRUE(role);
  ASSERT_TRUE(set_company_role_status(role->id, "archived", tenant_.owner_user_id));
  // Archiving does not free the slug, because the archived row still takes part in the unique
  // index.
  auto again = make_role("a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("Failed to create company role: UNIQUE"));
  exec("UPDATE company_roles SET config_json = 'not json'");
  // Configuration text that cannot be parsed reads as an empty object, so one damaged row does not
  // make the role unreadable.
  EXPECT_EQ(get_company_role(role->id)->config_json, boost::json::value(boost::json::object()));
}

TEST(DefaultWorkspaceFolder, CleansNames) {
  // Only the part after the last slash or backslash counts, so "a/b\c d" gives "c-d". Each
  // character outside the kept set becomes one hyphen and runs are not merged: space, é, space
  // give three. Hyphens at the ends are dropped, and if nothing is left the name is "project", as
  // for "../..", whose last part turns into hyphens only.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default-workspace", "default-workspace"},
      {"My Café", "My-Caf"},
      {"a é b", "a---b"},
      {"----", "project"},
      {"", "project"},
      {"a/b\\c d", "c-d"},
      {"../..", "project"},
      {"x.y_z", "x-y_z"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(default_project_folder_name(name), expected) << name;
  }
}

TEST(DefaultWorkspaceRoot, LegacyLocations) {
  // A missing or empty root needs repair, but one made of spaces does not. The old location is
  // recognised with slashes or backslashes and with its exact case, so the upper-case variant is
  // left alone.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},
      {"", true},
      {"   ", false},
      {"~/.Nuvra/companies/local-company/projects/default-workspace", true},
      {"C:\\Users\\me\\.Nuvra\\companies\\local-company\\projects\\default-workspace", true},
      {"/home/me/.NUVRA/companies/local-company/projects/default-workspace", false},
      {"/work/Projects/default-workspace", false},
  };
  for (const auto& [root, expected] : cases) {
    EXPECT_EQ(needs_default_workspace_root_repair(root), expected) << root.value_or("<none>");
  }
}

TEST_F(CompanyRolesTest, OwnerFilesAreWrittenOnceAndUserEditsKept) {
  const fs::path w = temp_path() / "w";
  ASSERT_TRUE(ensure_default_project_folders(w));
  // The second call shows that folders which already exist are not an error.
  ASSERT_TRUE(ensure_default_project_folders(w));
  ASSERT_TRUE(ensure_default_owner_role_files(w));
  const fs::path agents = w / "Roles" / "owner" / "AGENTS.md";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call looks at the file.
  std::ofstream(agents) << "mine";
  fs::remove(w / "Roles" / "owner" / "HEARTBEAT.md");
  // One file was edited and another deleted: the run must restore the missing one and leave the
  // edited one as it is.
  ASSERT_TRUE(ensure_default_owner_role_files(w));
  EXPECT_EQ(testing::read_file(agents), "mine");
  EXPECT_TRUE(fs::exists(w / "Roles" / "owner" / "HEARTBEAT.md"));

  std::ofstream(temp_path() / "file") << "x";
  // A regular file stands where the workspace folder should go, so creating the folders has to
  // fail.
  Status blocked = ensure_default_project_folders(temp_path() / "file");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("Failed to create default project workspace: "));
}

TEST_F(CompanyRolesTest, PublicationRegistrationAndOutcomes) {
  const fs::path root = work_root() / "Projects" / "p";
  NewProject input{tenant_.tenant_id,
                   company_.id,
                   std::nullopt,
                   root.string(),
                   "managed",
                   std::nullopt,
                   "p",
                   "P",
                   "",
                   "active",
                   tenant_.owner_user_id,
                   tenant_.owner_user_id};
  auto project = create_project(input);
  ASSERT_TRUE(project);
  auto connection = storage::open_app_database();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(register_manifest_publication(*connection, *project, std::nullopt, false));
  ASSERT_TRUE(record_publication_outcome(*connection, project->id, std::string("conflict")));
  // Registering the same root again puts the phase back from "conflict" to pending. The original
  // root passed this time is not taken over; the row keeps the empty one from the first
  // registration.
  ASSERT_TRUE(register_manifest_publication(*connection, *project, "/old", true));
  auto row = load_manifest_publication(*connection, project->id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->publication_phase, "publication_pending");
  EXPECT_FALSE((*row)->original_root);

  Project moved = *project;
  moved.workspace_root = "/elsewhere";
  // While a publication is pending, registering the project with a different root is refused.
  Status pending = register_manifest_publication(*connection, moved, std::nullopt, false);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text(), "project_manifest_publication_pending");

  // Outcomes are matched exactly. Both an unlisted one such as "io" and "Conflict" with a capital
  // fall back to pending.
  const std::vector<std::pair<std::string, std::string>> phases = {
      {"conflict", "conflict"},
      {"workspace_project_duplicate_owners", "ambiguous"},
      {"snapshot_pending", "snapshot_pending"},
      {"io", "publication_pending"},
      {"Conflict", "publication_pending"},
  };
  for (const auto& [outcome, phase] : phases) EXPECT_EQ(publication_phase_for(outcome), phase);

  // The root was changed behind the publication's back.
  exec("UPDATE projects SET workspace_root = '/moved'");
  *connection = storage::Connection();
  Status finished = finish_manifest_publication(project->id);
  ASSERT_FALSE(finished);
  // The project row now names "/moved" while the publication was registered for the earlier root,
  // and that mismatch is reported as ambiguous.
  EXPECT_EQ(finished.error().text(), "project_manifest_ambiguous");
}

TEST(ReadRegularFileCapped, CapAndKinds) {
  nuvra::testing::TempDir temp;
  const fs::path exact = temp.path() / "exact";
  const fs::path over = temp.path() / "over";
  // The comma expression first creates the file through a temporary stream and then yields its
  // path, because resize_file needs an existing file. This one is exactly at the cap and still
  // readable; the next is one byte over.
  fs::resize_file((std::ofstream(exact), exact), kManifestReadCap);
  fs::resize_file((std::ofstream(over), over), kManifestReadCap + 1);
  fs::create_symlink(exact, temp.path() / "link");
  auto read = read_regular_file_capped(exact);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), kManifestReadCap);
  EXPECT_EQ(read_regular_file_capped(over).error().text(), "too_large");
  // The link points to a file that was just read successfully, so it is refused for being a link
  // and not for its target.
  EXPECT_EQ(read_regular_file_capped(temp.path() / "link").error().text(), "unsafe_path");
  EXPECT_EQ(read_regular_file_capped(temp.path()).error().text(), "unsafe_path");
  // An absent file is not an error: the call succeeds and holds an empty optional.
  EXPECT_FALSE(read_regular_file_capped(temp.path() / "absent")->has_value());
}

}  // namespace
}  // namespace nuvra::domain::company
