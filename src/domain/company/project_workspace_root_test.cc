// Where a project's files live: its own root trimmed, the managed default, or a refusal; the
// stored project's folder, an external project's folder under the Projects folder.
#include "domain/company/project_workspace.h"

#include <gtest/gtest.h>

#include "domain/company/company_test_fixture.h"
#include "domain/company/default_workspace.h"
#include "storage/app_database.h"
#include "storage_plane/state_layout.h"
#include "testing/test_environment.h"

namespace nuvra::domain::company {
namespace {

// Checks the workspace functions at three levels: the choice of root on a Project built in memory,
// the folder name as a pure text function, and the table readers against a real test database. The
// database tests insert their rows with raw SQL, read them through a connection opened in the
// test, and drop the projects table as the last step to see how each reader reports a failure.
class ProjectWorkspaceRootTest : public testing::TestEnvironment {};

TEST_F(ProjectWorkspaceRootTest, OwnRootManagedDefaultOrRefusal) {
  struct Case {
    std::optional<std::string> root;
    std::string mode;
    std::optional<std::string> expected;  // none: refused
  };
  // One record serves all cases; the loop changes only its root and mode.
  Project p;
  p.id = "p1";
  p.slug = "site";
  p.name = "Site";
  // Taken from the same function the code calls, so the cases check when the managed path is
  // chosen, not how it looks.
  const std::string managed = default_project_workspace_dir(p.slug).string();
  // A blank root counts as missing, and "Managed" is refused because the mode is compared with its
  // case.
  const Case cases[] = {
      {"  /work/site  ", "custom", "/work/site"},
      {"   ", "managed", managed},
      {std::nullopt, "managed", managed},
      {std::nullopt, "Managed", std::nullopt},
      {"", "custom", std::nullopt},
  };
  for (const Case& c : cases) {
    p.workspace_root = c.root;
    p.workspace_mode = c.mode;
    auto got = project_workspace_root(p);
    if (c.expected) {
      ASSERT_TRUE(got) << c.mode << ": " << got.error().text();
      EXPECT_EQ(got->workspace_root.string(), *c.expected) << c.mode;
      EXPECT_EQ(got->project_id, "p1");
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(got.error().text(), "project p1 has no workspace root");
    }
  }
}

TEST(ExternalProjectFolderName, PlainCharactersTrimmedAndTheIdPrefix) {
  // "Mein Projekt!" becomes "Mein-Projekt-", loses the last hyphen and gains the first 8
  // characters of the id. The third case shows that an empty id adds nothing, not even a hyphen.
  // The two characters of "名前" give "--", which strips to nothing and so falls back to "project",
  // while "ø" gives one hyphen although it takes two bytes.
  const struct {
    const char* slug;
    const char* id;
    std::string name;
  } cases[] = {
      {"Mein Projekt!", "3f9a1c2e-77", "Mein-Projekt-3f9a1c2e"},
      {"", "3f9a1c2e-77", "project-3f9a1c2e"},
      {"  -- a_b.c --  ", "", "a_b-c"},
      {"!!!", "p1", "project-p1"},
      {"名前", "abc", "project-abc"},
      {"x", "0123456789", "x-01234567"},
      {"Pr\u00f8jekt", "", "Pr-jekt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(external_project_folder_name(c.slug, c.id), c.name) << c.slug;
  }
  // Cut to 96 characters, and a cut that ends in "-" is trimmed again.
  EXPECT_EQ(external_project_folder_name(std::string(95, 'a') + "- tail", ""),
            std::string(95, 'a'));
}

// Adds company c1 to the store of the base fixture and offers a helper that puts projects under
// it.
class ProjectWorkspaceInfoTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the insert below uses tenant_.
    CompanyStoreTest::SetUp();
    exec(
        fmt::format("INSERT INTO companies (id, tenant_id, slug, name, summary, status, "
                    "created_by, updated_by, created_at, updated_at) VALUES ('c1', '{0}', "
                    "'c1', 'C', '', 'active', '{1}', '{1}', 'x', 'x')",
                    tenant_.tenant_id, tenant_.owner_user_id));
  }
  // Tenant and company ids are selected from the row of c1, so without that row the statement
  // would insert nothing and raise no SQL error.
  void project(std::string_view id, std::string_view root, std::string_view mode,
               std::string_view slug, bool archived = false) {
    // The archived_at value goes in without quotes of its own, so the argument is either a quoted
    // 't' or the bare word NULL.
    exec(fmt::format(
        "INSERT INTO projects (id, tenant_id, company_id, slug, name, summary, status, "
        "created_by, updated_by, created_at, updated_at, archived_at, workspace_root, "
        "workspace_mode) SELECT '{0}', tenant_id, id, '{3}', 'N', '', 'active', '{5}', '{5}', "
        "'t', 't', {4}, '{1}', '{2}' FROM companies WHERE id = 'c1'",
        id, root, mode, slug, archived ? "'t'" : "NULL", tenant_.owner_user_id));
  }
};

// Each row stands for one outcome: trimmed root, external folder, mode in the wrong case, blank
// root and archived project.
TEST_F(ProjectWorkspaceInfoTest, TheFolderTheExternalRootOrNone) {
  project("p-own", "  /work/own  ", "managed", "own");
  // Spaces around both root and mode show that each is trimmed before use.
  project("p-ext", " /mnt/user ", " external ", "Mein Projekt!");
  project("p-cap", "/mnt/cap", "External", "cap");
  project("p-blank", "   ", "managed", "blank");
  project("p-old", "/work/old", "managed", "old", true);
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // A failed read is recorded here and returned as none, so the ASSERT_TRUE that follows in the
  // test stops before a dereference.
  const auto info = [&](std::string_view id) {
    auto got = read_project_workspace_info(*c, id);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::nullopt;
  };
  auto own = info("p-own");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->workspace_root, "/work/own");
  EXPECT_EQ(own->external_root, std::nullopt);
  auto ext = info("p-ext");
  ASSERT_TRUE(ext);
  // The id "p-ext" is shorter than 8 characters and is therefore appended whole.
  EXPECT_EQ(ext->workspace_root, storage_plane::projects_dir() / "Mein-Projekt-p-ext");
  EXPECT_EQ(ext->external_root, std::filesystem::path("/mnt/user"));
  auto cap = info("p-cap");  // the mode word is compared exactly
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->workspace_root, "/mnt/cap");
  EXPECT_EQ(info("p-blank"), std::nullopt);
  EXPECT_EQ(info("p-old"), std::nullopt);
  EXPECT_EQ(info("nope"), std::nullopt);
  EXPECT_EQ(read_project_workspace_dir(*c, "p-ext"), ext->workspace_root);
  EXPECT_EQ(read_project_workspace_dir(*c, "p-blank"), std::nullopt);
  // With the table gone the statement cannot be prepared, which forces a database error; nothing
  // after this point can read a project.
  ASSERT_TRUE(c->exec("DROP TABLE projects"));
  EXPECT_EQ(read_project_workspace_info(*c, "p-own").error().text(),
            "读取项目工作目录失败: no such table: projects");
  // The same failure that gives an error text above is reduced to none here.
  EXPECT_EQ(read_project_workspace_dir(*c, "p-own"), std::nullopt);
}

TEST_F(ProjectWorkspaceInfoTest, DefaultProjectChatScopeAndActivity) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // An explicit id is returned trimmed without a look-up.
  EXPECT_EQ(find_default_project_id(*c, std::string_view("  p9 ")).value(), "p9");
  // No project has been inserted yet, so the query succeeds without a row and that is reported as
  // an error.
  EXPECT_EQ(find_default_project_id(*c, std::nullopt).error().text(),
            "audio asset 缺少 project_id 且默认项目不可用: Query returned no rows");

  // A second company in the same tenant lets two unarchived projects share the slug
  // "default-workspace" under different companies.
  exec(
      fmt::format("INSERT INTO companies (id, tenant_id, slug, name, summary, status, "
                  "created_by, updated_by, created_at, updated_at) VALUES ('c2', '{0}', "
                  "'c2', 'C2', '', 'active', '{1}', '{1}', 'x', 'x')",
                  tenant_.tenant_id, tenant_.owner_user_id));
  // The other tenant and its company give a project that matches by slug but belongs elsewhere.
  exec(
      "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES ('t-other', "
      "'other', 'Other', 'local_single_user', 'x', 'x')");
  exec(fmt::format("INSERT INTO companies (id, tenant_id, slug, name, summary, status, "
                   "created_by, updated_by, created_at, updated_at) VALUES ('c3', 't-other', "
                   "'c3', 'C3', '', 'active', '{0}', '{0}', 'x', 'x')",
                   tenant_.owner_user_id));
  // Unlike project(), this sets tenant, status and update time freely, fixes the slug to the
  // default one and leaves workspace_root unset.
  const auto project_row = [&](std::string_view id, std::string_view tenant,
                               std::string_view company, std::string_view status,
                               std::string_view updated, bool archived) {
    exec(fmt::format(
        "INSERT INTO projects (id, tenant_id, company_id, slug, name, summary, status, "
        "created_by, updated_by, created_at, updated_at, archived_at) VALUES ('{0}', '{1}', "
        "'{2}', 'default-workspace', 'N', '', '{3}', 'u', 'u', 't', '{4}', {5})",
        id, tenant, company, status, updated, archived ? "'t'" : "NULL"));
  };
  // The update times rise from row to row so that each filter has to work: p-foreign is newest but
  // of another tenant, p-gone is next but archived, and p-newer then beats p-older by a month.
  project_row("p-older", tenant_.tenant_id, "c1", "active", "2026-01-01T00:00:00+00:00", false);
  project_row("p-newer", tenant_.tenant_id, "c2", "archived", "2026-02-01T00:00:00+00:00", false);
  project_row("p-gone", tenant_.tenant_id, "c1", "active", "2026-03-01T00:00:00+00:00", true);
  project_row("p-foreign", "t-other", "c3", "active", "2026-04-01T00:00:00+00:00", false);
  // The newest unarchived one of the local tenant, whatever its status word.
  EXPECT_EQ(find_default_project_id(*c, std::string_view("   ")).value(), "p-newer");

  using Kind = ChatProjectScope::Kind;
  // Only an absent id gives kNoProject; an unknown one gives kProjectNotFound, still as a
  // successful read.
  const struct {
    std::optional<std::string_view> id;
    ChatProjectScope scope;
  } scopes[] = {
      {std::nullopt, {Kind::kNoProject, "", ""}},
      {"nope", {Kind::kProjectNotFound, "", ""}},
      {"p-foreign", {Kind::kScoped, "t-other", "c3"}},
      {"p-gone", {Kind::kScoped, tenant_.tenant_id, "c1"}},  // archived ones too
  };
  for (const auto& s : scopes) {
    auto got = read_project_chat_scope(*c, s.id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, s.scope) << s.id.value_or("(none)");
  }

  // p-newer is inactive through its status alone and p-gone through archived_at alone, so both
  // conditions of the query are covered.
  const struct {
    std::string_view id;
    bool active;
  } activity[] = {{"p-older", true}, {"p-newer", false}, {"p-gone", false}, {"nope", false}};
  for (const auto& a : activity) {
    EXPECT_EQ(is_project_active(*c, a.id).value(), a.active) << a.id;
  }

  // The spaces must come back unchanged, as this reader returns the stored text.
  project("p-root", " /w/r ", "managed", "r");
  EXPECT_EQ(read_project_workspace_root(*c, "p-root").value(), " /w/r ");
  // An existing row with a NULL root is a value of none, while the archived project on the next
  // line is an error.
  EXPECT_EQ(read_project_workspace_root(*c, "p-older").value(), std::nullopt);
  EXPECT_EQ(read_project_workspace_root(*c, "p-gone").error().text(), "Query returned no rows");

  // Kept to the end because every check above needs the table.
  ASSERT_TRUE(c->exec("DROP TABLE projects"));
  EXPECT_EQ(read_project_chat_scope(*c, std::string_view("p-older")).error().text(),
            "读取 Chat project scope 失败: no such table: projects");
  EXPECT_EQ(find_default_project_id(*c, std::nullopt).error().text(),
            "audio asset 缺少 project_id 且默认项目不可用: no such table: projects");
  // This reader passes the database error on without a prefix, unlike the two before it.
  EXPECT_EQ(is_project_active(*c, "p-older").error().text(), "no such table: projects");
}

}  // namespace
}  // namespace nuvra::domain::company
