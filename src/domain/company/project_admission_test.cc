// Folder admission and manifest recovery: their status codes in the order of the checks.
#include "domain/company/project_admission.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/project_manifest.h"
#include "domain/company/project_service.h"
#include "testing/files.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

// Gives each test one active company and unwraps the Result of both operations, so that the tests
// compare plain statuses.
class ProjectAdmissionTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
    // Set directly because admission and recovery accept only active companies, so the tests do
    // not rely on the status a new company starts with.
    exec("UPDATE companies SET status = 'active' WHERE id = '" + company_.id + "'");
  }
  ProjectDirectoryAdmission admit(const fs::path& path,
                                  std::optional<std::string> company = std::nullopt) {
    auto r = admit_project_directory({path.string(), std::move(company)});
    EXPECT_TRUE(r) << r.error().text();
    // The helper returns a value, which rules out ASSERT_TRUE. The placeholder equals no real
    // status, so the caller's comparison fails as well.
    return r.value_or(ProjectDirectoryAdmission{.status = "<error>"});
  }
  ProjectDirectoryAdmission recover(const fs::path& path) {
    auto r = recover_project_from_manifest({path.string()});
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(ProjectDirectoryAdmission{.status = "<error>"});
  }
  Company company_;
};

// These outcomes arise before a canonical path exists, so root, manifest path, project and company
// options must all stay unset.
TEST_F(ProjectAdmissionTest, FolderChecksComeFirstAndCarryNothing) {
  testing::write_file(temp_path() / "file", "x");
  const std::pair<std::string, std::string> cases[] = {
      {"relative/dir", "workspace_directory_not_absolute"},
      {(temp_path() / "gone").string(), "workspace_directory_missing"},
      {(temp_path() / "file").string(), "workspace_directory_not_directory"},
  };
  for (const auto& [path, status] : cases) {
    // Each path goes through both operations, since they share the folder checks.
    for (const ProjectDirectoryAdmission& r : {admit(path), recover(path)}) {
      EXPECT_EQ(r.status, status) << path;
      EXPECT_FALSE(r.canonical_root);
      EXPECT_FALSE(r.manifest_path);
      EXPECT_FALSE(r.project);
      EXPECT_TRUE(r.company_options.empty());
    }
  }
}

// Follows one folder from two possible companies, through registration, to the refusals that
// depend on the stored owner.
TEST_F(ProjectAdmissionTest, ANewFolderNeedsOneWritableCompany) {
  const fs::path folder = temp_path() / "My Folder";
  fs::create_directories(folder);
  auto second = create_company("Other", std::nullopt);
  ASSERT_TRUE(second);
  // Without a WHERE clause this activates both companies, which makes the choice ambiguous and
  // yields two options.
  exec("UPDATE companies SET status = 'active'");
  ProjectDirectoryAdmission required = admit(folder);
  EXPECT_EQ(required.status, "project_company_required");
  EXPECT_EQ(required.company_options.size(), 2u);
  // An unknown id is refused even though two companies could take the project.
  EXPECT_EQ(admit(folder, std::string("nope")).status, "project_company_unavailable");

  // Pausing one company leaves a single writable one, which is then taken without being asked for.
  exec("UPDATE companies SET status = 'paused' WHERE id = '" + second->id + "'");
  ProjectDirectoryAdmission ready = admit(folder);
  ASSERT_EQ(ready.status, "project_ready");
  ASSERT_TRUE(ready.project);
  EXPECT_EQ(ready.project->company_id, company_.id);
  EXPECT_EQ(ready.project->name, "My Folder");
  EXPECT_EQ(ready.project->workspace_mode, "external");
  EXPECT_EQ(ready.canonical_root, fs::canonical(folder).string());
  // Finding the id in the file on disk shows that publication ran, not just the registration.
  EXPECT_NE(testing::read_file(folder / kManifestFileName).find(ready.project->id),
            std::string::npos);
  // Again: the same owner, ready once more; another company is a conflict.
  EXPECT_EQ(admit(folder).project_id, ready.project_id);
  // The second company is paused, yet the answer is a conflict: once the folder has an owner only
  // the ids are compared, and the list of writable companies is not consulted.
  EXPECT_EQ(admit(folder, second->id).status, "workspace_project_company_conflict");
  // With the owner paused, the refusal comes from its status before a company matters.
  exec("UPDATE projects SET status = 'paused' WHERE id = '" + *ready.project_id + "'");
  EXPECT_EQ(admit(folder).status, "workspace_project_unavailable");
}

// Moves a copied manifest through the states of its project id: in use, archived, deleted and
// recovered. The same file gets a different answer in each state.
TEST_F(ProjectAdmissionTest, ACopiedManifestIsRefusedByAdmissionAndRecoveredOnce) {
  auto made = create_project(OpcProjectCreateInput{.company_id = company_.id, .name = "Orig"});
  ASSERT_TRUE(made) << made.error().text();
  const fs::path copy = temp_path() / "copy";
  fs::create_directories(copy);
  std::string manifest = testing::read_file(fs::path(*made->workspace_root) / kManifestFileName);
  // The copy names its own folder, so only the database row is missing.
  const std::string root_text = "\"workspaceRoot\": \"" + *made->workspace_root + "\"";
  const auto at = manifest.find(root_text);
  ASSERT_NE(at, std::string::npos) << manifest;
  manifest.replace(at, root_text.size(), "\"workspaceRoot\": \"" + copy.string() + "\"");
  testing::write_file(copy / kManifestFileName, manifest);

  // The original project still holds the id, so the copy cannot claim it.
  EXPECT_EQ(recover(copy).status, "workspace_project_manifest_project_id_conflict");
  // Archiving does not free the id, because the row is still in the table.
  exec("UPDATE projects SET archived_at = '2025-01-01T00:00:00+00:00' WHERE id = '" + made->id +
       "'");
  EXPECT_EQ(recover(copy).status, "workspace_project_manifest_project_id_conflict");
  // Deleting the publications and the project leaves the manifest as the only trace of the id.
  exec("DELETE FROM project_manifest_publications");
  exec("DELETE FROM projects WHERE id = '" + made->id + "'");

  // Admission refuses a manifest that no owner backs, and recovery accepts the very same folder in
  // the next step.
  EXPECT_EQ(admit(copy).status, "workspace_project_manifest_conflict");
  ProjectDirectoryAdmission recovered = recover(copy);
  ASSERT_EQ(recovered.status, "project_recovered");
  EXPECT_EQ(recovered.project_id, made->id);
  EXPECT_EQ(recovered.project->slug, "orig");
  // The second recovery finds the row made by the first, so it reports the existing registration.
  // Admission now succeeds too, as owner and manifest agree.
  EXPECT_EQ(recover(copy).status, "project_already_registered");
  EXPECT_EQ(admit(copy).status, "project_ready");

  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Copied without editing, this manifest still names the previous folder as its root.
  testing::write_file(elsewhere / kManifestFileName, testing::read_file(copy / kManifestFileName));
  EXPECT_EQ(recover(elsewhere).status, "workspace_project_manifest_root_conflict");
  testing::write_file(elsewhere / kManifestFileName, "{broken");
  EXPECT_EQ(recover(elsewhere).status, "workspace_project_manifest_invalid");
  EXPECT_EQ(admit(elsewhere).status, "workspace_project_manifest_invalid");
}

// Checks the reader that recovery uses for its required members: surrounding white space is
// removed, and whatever leaves no text gives the one invalid status.
TEST(RequiredManifestText, TrimmedTextOrInvalid) {
  struct Case {
    std::string_view value;  // the member's JSON, empty for no member
    std::optional<std::string> text;
  };
  // The number and null stand for members of the wrong type, the spaces for text that is empty
  // once trimmed, and the Chinese text shows that characters outside ASCII come through unchanged.
  const Case cases[] = {
      {R"("  my-slug \t")", "my-slug"}, {R"("项目")", "项目"}, {R"("   ")", std::nullopt},
      {"5", std::nullopt},              {"null", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // A value of 5 gives {"slug":5}, and an empty value gives {} so that the member is absent.
    const std::string doc = c.value.empty() ? std::string("{}")
                                            : "{\"slug\":" + std::string(c.value) + "}";
    auto got = required_manifest_text(boost::json::parse(doc).as_object(), "slug");
    if (c.text) {
      ASSERT_TRUE(got) << doc;
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got) << doc;
      EXPECT_EQ(got.error().text(), "workspace_project_manifest_invalid");
    }
  }
}

// Blanks one required member at a time, then shows that padding around a real value is accepted.
TEST_F(ProjectAdmissionTest, RecoveryStopsAtABlankManifestMember) {
  auto made = create_project(OpcProjectCreateInput{.company_id = company_.id, .name = "Orig"});
  ASSERT_TRUE(made) << made.error().text();
  const std::string original =
      testing::read_file(fs::path(*made->workspace_root) / kManifestFileName);
  // The rows have to go first: with an owner still registered, recovery would end as already
  // registered and never read slug or name.
  exec("DELETE FROM project_manifest_publications");
  exec("DELETE FROM projects WHERE id = '" + made->id + "'");
  for (std::string_view key : {"tenantId", "slug", "name"}) {
    SCOPED_TRACE(key);
    // Parsed afresh on each pass, so only the current key is blank. tenantId is caught in the
    // first group of reads, slug and name in the later one.
    boost::json::object doc = boost::json::parse(original).as_object();
    doc[key] = "   ";
    testing::write_file(fs::path(*made->workspace_root) / kManifestFileName,
                        boost::json::serialize(doc));
    // The refusal comes before a row is written, so the next pass again starts without an owner.
    EXPECT_EQ(recover(*made->workspace_root).status, "workspace_project_manifest_invalid");
  }
  boost::json::object padded = boost::json::parse(original).as_object();
  padded["slug"] = "  orig  ";
  testing::write_file(fs::path(*made->workspace_root) / kManifestFileName,
                      boost::json::serialize(padded));
  ProjectDirectoryAdmission recovered = recover(*made->workspace_root);
  ASSERT_EQ(recovered.status, "project_recovered");
  // The stored slug is the trimmed text, not the padded one in the file.
  EXPECT_EQ(recovered.project->slug, "orig");
}

}  // namespace
}  // namespace nuvra::domain::company
