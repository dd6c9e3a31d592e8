// Tests of the writable-project check: read-only mode, id checks, missing and archived
// projects, and where the workspace folder comes from.
#include "domain/company/writable_project.h"

#include <gtest/gtest.h>

#include "domain/company/companies_projects.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/default_workspace.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

std::string error_of(const Result<fs::path>& result) {
  return result ? "<ok> " + result->string() : result.error().text();
}

class WritableProjectTest : public CompanyStoreTest {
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

TEST_F(WritableProjectTest, ActiveProjectGivesItsStoredRootUnchanged) {
  // The stored text is returned as written, not trimmed or made canonical.
  const std::string root = (work_root() / "Sites" / "alpha").string() + " ";
  const std::string id = make_project("alpha", root);
  EXPECT_EQ(error_of(check_writable_project(id)), "<ok> " + root);
}

TEST_F(WritableProjectTest, ManagedProjectWithoutRootGetsItsDefaultFolder) {
  const std::string id = make_project("beta-site", "  ", "managed");
  auto root = check_writable_project(id);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, default_project_workspace_dir("beta-site"));
  EXPECT_EQ(*root, work_root() / "Projects" / "beta-site");
}

TEST_F(WritableProjectTest, ExternalProjectWithoutRootIsRefused) {
  const std::string id = make_project("gamma", std::nullopt, "external");
  EXPECT_EQ(error_of(check_writable_project(id)), "Project has no workspace directory");
}

TEST_F(WritableProjectTest, ReadOnlyModeRefusesBeforeAnyLookup) {
  const std::string id = make_project("alpha", (work_root() / "alpha").string());
  set_read_only(true);
  const std::string refusal = "当前处于只读模式，已阻止写操作: scene_asset.write";
  EXPECT_EQ(error_of(check_writable_project(id)), refusal);
  // The mode is checked first, so even a bad id gets the read-only refusal.
  EXPECT_EQ(error_of(check_writable_project(" bad")), refusal);
  EXPECT_EQ(error_of(check_writable_project("no-such-project")), refusal);

  set_read_only(false);
  EXPECT_TRUE(check_writable_project(id));
}

struct BadIdCase {
  const char* name;
  const char* id;
  const char* error;
};

class WritableProjectIdTest : public WritableProjectTest,
                              public ::testing::WithParamInterface<BadIdCase> {};

TEST_P(WritableProjectIdTest, RefusesWithTheRightText) {
  // A live project, so a lookup that matched too loosely would find it.
  ASSERT_FALSE(make_project("alpha", (work_root() / "alpha").string()).empty());
  EXPECT_EQ(error_of(check_writable_project(GetParam().id)), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WritableProjectIdTest,
    ::testing::Values(BadIdCase{"empty", "", "Invalid scene project"},
                      BadIdCase{"blank", "   ", "Invalid scene project"},
                      BadIdCase{"leading_space", " p1", "Invalid scene project"},
                      BadIdCase{"trailing_newline", "p1\n", "Invalid scene project"},
                      BadIdCase{"ideographic_space", "p1\u3000", "Invalid scene project"},
                      BadIdCase{"unknown", "p1", "Project not found or archived"},
                      // The id is bound as a value, never spliced into the query.
                      BadIdCase{"quote", "x' OR '1'='1", "Project not found or archived"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WritableProjectTest, ArchivedProjectIsNotFound) {
  const std::string id = make_project("alpha", (work_root() / "alpha").string());
  ASSERT_TRUE(check_writable_project(id));
  auto archived = archive_project(id, tenant_.owner_user_id);
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ(error_of(check_writable_project(id)), "Project not found or archived");
}

TEST_F(WritableProjectTest, PaddedIdOfARealProjectIsRefusedNotLookedUp) {
  const std::string id = make_project("alpha", (work_root() / "alpha").string());
  EXPECT_EQ(error_of(check_writable_project(" " + id)), "Invalid scene project");
}

TEST_F(WritableProjectTest, WritesNothing) {
  const std::string id = make_project("alpha", (work_root() / "alpha").string());
  const std::string before = scalar("SELECT updated_at || '|' || updated_by FROM projects");
  ASSERT_TRUE(check_writable_project(id));
  EXPECT_EQ(scalar("SELECT updated_at || '|' || updated_by FROM projects"), before);
  EXPECT_FALSE(fs::exists(work_root() / "alpha"));
}

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

TEST_F(WritableProjectTest, MaterialImagePathsAreFoundUnderActiveProjects) {
  const fs::path alpha = work_root() / "alpha";
  make_project("alpha", alpha.string());
  make_project("beta-site", std::nullopt, "managed");
  make_project("gamma", std::nullopt, "external");
  const std::string old_id = make_project("old", (work_root() / "old").string());
  ASSERT_TRUE(archive_project(old_id, tenant_.owner_user_id));
  const fs::path managed = default_project_workspace_dir("beta-site");
  touch(alpha / "Materials" / "Images" / "set-1" / "a.png");
  touch(alpha / "Materials" / "Images2" / "a.png");
  touch(alpha / "secret.txt");
  touch(managed / "Materials" / "Images" / "b.png");
  touch(work_root() / "old" / "Materials" / "Images" / "c.png");
  fs::create_symlink(alpha / "secret.txt", alpha / "Materials" / "Images" / "link.png");

  struct Case {
    const char* name;
    fs::path path;
    bool inside;
  } cases[] = {
      {"stored root", alpha / "Materials" / "Images" / "set-1" / "a.png", true},
      {"managed default folder", managed / "Materials" / "Images" / "b.png", true},
      {"a sibling folder with a longer name", alpha / "Materials" / "Images2" / "a.png", false},
      {"climbing out", alpha / "Materials" / "Images" / ".." / ".." / "secret.txt", false},
      {"a link that points out", alpha / "Materials" / "Images" / "link.png", false},
      {"missing file", alpha / "Materials" / "Images" / "none.png", false},
      {"archived project", work_root() / "old" / "Materials" / "Images" / "c.png", false},
  };
  auto connection = storage::open_app_database();
  ASSERT_TRUE(connection) << connection.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inside = path_in_project_material_images(*connection, c.path);
    ASSERT_TRUE(inside) << inside.error().text();
    EXPECT_EQ(*inside, c.inside);
  }
}

}  // namespace
}  // namespace nuvra::domain::company
