// The project manifest writer's own rules: a project without a root, and the git exclude entry
// that keeps an external project's manifest out of the user's repository.
#include "domain/company/project_manifest.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "domain/company/company_test_fixture.h"
#include "testing/files.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

// Runs the manifest writer and add_git_exclude_entry on real folders in the fixture's temporary
// directory. project() builds the record handed to the writer, and exclude() names the file whose
// absence or exact text shows what happened to the repository. The tests go from refused roots,
// through a repeated external write, to writes that must add no entry, and end with the exclude
// function called on its own.
class ProjectManifestTest : public CompanyStoreTest {
 protected:
  Project project(const fs::path& root, std::string mode) {
    Project p;
    p.id = "project-1";
    p.tenant_id = tenant_.tenant_id;
    p.company_id = "company-1";
    p.slug = "site";
    p.name = "Site";
    p.workspace_mode = std::move(mode);
    p.workspace_root = root.string();
    p.status = "active";
    return p;
  }
  fs::path exclude(const fs::path& repository) { return repository / ".git" / "info" / "exclude"; }
};

TEST_F(ProjectManifestTest, AProjectWithoutARootIsInvalidInEveryMode) {
  // A missing root has to be reported whatever the reason passed, so 255 is tried beside the small
  // values.
  for (ManifestPublicationReason mode : {0, 1, 2, 3, 4, 255}) {
    Project p = project("/x", "managed");
    for (const std::optional<std::string>& root :
         {std::optional<std::string>(), std::optional<std::string>("  ")}) {
      // Replaces the usable root set by project(), so the refusal comes from the root; two spaces
      // must count the same as no value.
      p.workspace_root = root;
      auto written = write_project_manifest(p, WorkspaceRootOwner::kRegisteredOwner, mode);
      ASSERT_FALSE(written) << int(mode);
      EXPECT_EQ(written.error().text(), "workspace_project_manifest_invalid") << int(mode);
    }
  }
}

TEST_F(ProjectManifestTest, AnExternalManifestIsExcludedFromItsRepositoryOnce) {
  const fs::path repository = temp_path() / "repo";
  const fs::path folder = repository / "a" / "b";
  // Just .git is made here, not .git/info, so the writer has to create that folder itself.
  fs::create_directories(repository / ".git");
  fs::create_directories(folder);
  const Project external = project(folder, "external");
  // The second pass meets its own entry; appending again would double the two lines and break the
  // exact comparison below.
  for (int i = 0; i < 2; ++i) {
    auto written = write_project_manifest(external, WorkspaceRootOwner::kRegisteredOwner, kPublishOrdinary);
    ASSERT_TRUE(written) << written.error().text();
  }
  EXPECT_TRUE(fs::exists(folder / kManifestFileName));
  // The entry is the path from the repository root with a leading slash, so repo/a/b gives
  // /a/b/project.nuvra.json. The slash makes git match that one place and not the same file name
  // in other folders.
  EXPECT_EQ(read_file(exclude(repository)),
            "# Nuvra project manifest\n/a/b/project.nuvra.json\n");
}

TEST_F(ProjectManifestTest, NoEntryForAManagedProjectOrInReadOnlyMode) {
  const fs::path repository = temp_path() / "repo";
  fs::create_directories(repository / ".git");
  fs::create_directories(repository / "managed");
  fs::create_directories(repository / "external");
  auto managed = write_project_manifest(project(repository / "managed", "managed"),
                                        WorkspaceRootOwner::kRegisteredOwner, kPublishOrdinary);
  ASSERT_TRUE(managed) << managed.error().text();
  // The writes in this test share one repository, so an entry left by an earlier step would also
  // fail the later checks.
  EXPECT_FALSE(fs::exists(exclude(repository)));
  // Inspection writes nothing either.
  auto inspected = write_project_manifest(project(repository / "external", "external"),
                                          WorkspaceRootOwner::kRegisteredOwner, kInspectOnly);
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_FALSE(fs::exists(exclude(repository)));
  set_read_only(true);
  (void)write_project_manifest(project(repository / "external", "external"),
                               WorkspaceRootOwner::kRegisteredOwner, kPublishOrdinary);
  set_read_only(false);
  EXPECT_FALSE(fs::exists(exclude(repository)));
}

TEST_F(ProjectManifestTest, TheExcludeEntryFollowsTheRepositoryAroundTheFolder) {
  struct Case {
    std::string name;
    std::string git;     // "dir", "file" or "none"
    std::string sub;     // folder below the repository
    std::string before;  // exclude file before, "-" for none
    std::string after;   // exclude file after, "-" for none
  };
  // "no-line-break" needs a line break added first, or the comment would join "*.log". "present"
  // shows that an entry with spaces around it still counts, and the file stays byte for byte the
  // same. "worktree-link" has a .git file instead of a folder and gets no entry.
  const std::vector<Case> cases = {
      {"root", "dir", "", "-", "# c\n/m.json\n"},
      {"no-line-break", "dir", "x", "*.log", "*.log\n# c\n/x/m.json\n"},
      {"present", "dir", "x", "# c\n  /x/m.json  \n", "# c\n  /x/m.json  \n"},
      {"other-entry", "dir", "x", "/y/m.json\n", "/y/m.json\n# c\n/x/m.json\n"},
      {"worktree-link", "file", "x", "-", "-"},
      {"no-repository", "none", "x", "-", "-"},
  };
  for (const Case& c : cases) {
    const fs::path repository = temp_path() / c.name;
    const fs::path folder = repository / c.sub;
    fs::create_directories(folder);
    if (c.git == "dir") fs::create_directories(repository / ".git");
    if (c.git == "file") write_file(repository / ".git", "gitdir: /elsewhere\n");
    if (c.before != "-") write_file(exclude(repository), c.before);
    add_git_exclude_entry(folder, "m.json", "c");
    if (c.after == "-") {
      EXPECT_FALSE(fs::exists(exclude(repository))) << c.name;
    } else {
      EXPECT_EQ(read_file(exclude(repository)), c.after) << c.name;
    }
  }
  // A folder that does not exist must be tolerated; the test passes if this call returns without
  // throwing.
  add_git_exclude_entry(temp_path() / "missing", "m.json", "c");
}

}  // namespace
}  // namespace nuvra::domain::company
