// Company folders, the agency category of a path, role file paths and the role file texts.
#include "domain/company/company_folders.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

// Pins the folder paths, category lookup, role file paths and rendered role texts to exact
// expected values. The fixture supplies the data directory and a temporary folder, and each test
// calls the functions directly with small inputs of its own.
class CompanyFoldersTest : public testing::TestEnvironment {};

TEST_F(CompanyFoldersTest, FoldersAreTheDataDirectoryWithForwardSlashSuffixes) {
  EXPECT_EQ(role_templates_dir().string(), data_dir().string() + "/companies/templates/role");
  EXPECT_EQ(company_imports_dir().string(), data_dir().string() + "/companies/imports");
  EXPECT_EQ(generated_skills_dir().string(), data_dir().string() + "/companies/generated/skills");
  EXPECT_EQ(openclaw_export_path("a.json"), openclaw_exports_dir() / "a.json");
}

TEST_F(CompanyFoldersTest, TheFirstExactCategoryOfAPathWins) {
  EXPECT_EQ(agency_category_from_path("marketing/social/growth-hacker.md"), "marketing");
  // Two components are categories here; the one nearer the root is returned.
  EXPECT_EQ(agency_category_from_path("agents/engineering/design/x.md"), "engineering");
  EXPECT_EQ(agency_category_from_path("Marketing/x.md"), std::nullopt);
  EXPECT_EQ(file_modified_at(temp_path() / "none"), std::nullopt);
  testing::write_file(temp_path() / "f", "x");
  auto at = file_modified_at(temp_path() / "f");
  ASSERT_TRUE(at);
  // The time differs on each run, so only the UTC offset at its end is compared.
  EXPECT_TRUE(at->ends_with("+00:00")) << *at;
}

TEST_F(CompanyFoldersTest, RoleFilesLieUnderRolesInTheWorkspace) {
  // The padded root and the spaced title show that both are normalised before the path is built.
  auto paths = role_file_paths(std::string(" /work/acme "), "Sales Lead");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->role_dir, fs::path("/work/acme") / "Roles" / "sales-lead");
  EXPECT_EQ(paths->memory_md, paths->role_dir / "MEMORY.md");
  EXPECT_EQ(role_file_paths(std::string("/w"), "!!!")->role_dir, fs::path("/w/Roles/role"));
  EXPECT_FALSE(role_file_paths(std::string("  "), "x"));
  EXPECT_FALSE(role_file_paths(std::nullopt, "x"));
}

// The mission is left unset on purpose. Its heading is followed by three newlines: one ends the
// heading, one ends the empty body, and one opens the next section.
TEST_F(CompanyFoldersTest, RoleFileTextsKeepEmptySections) {
  CompanyRole role;
  role.title = "Writer";
  role.summary = " writes ";
  role.operating_rules_md = "be kind";
  EXPECT_EQ(render_role_agents_md(role, "Acme", "Site"),
            "# Writer\n\n## Organization\n- Acme\n\n## Project\n- Site\n\n## Summary\nwrites\n\n"
            "## Mission\n\n\n## Operating Rules\nbe kind\n\n## Success Metrics\n\n");
  const std::string heartbeat = render_role_heartbeat_md(role, "Acme", "Site");
  EXPECT_TRUE(
      heartbeat.starts_with("# Writer Heartbeat\n\n- Organization: Acme\n- Project: "
                            "Site\n- Role: Writer\n\n## Mission\n\n\n## Wake Contract\n"));
  EXPECT_TRUE(
      heartbeat.ends_with("\n## Operating Rules\nbe kind\n\n## Last Update\n- Checked "
                          "at:\n- Outcome:\n- Blockers:\n- Next step:\n"));
}

}  // namespace
}  // namespace nuvra::domain::company
