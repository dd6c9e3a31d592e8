// The legacy default workspace folder projected into its user-visible root.
#include "wiring/default_workspace_projection.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "domain/company/default_workspace.h"
#include "storage/app_db_test_fixture.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::wiring {
namespace {

namespace fs = std::filesystem;

// Runs the projection on real files below a test work root, then once more as a migration on
// app.db. The file tests call the copy functions directly and need no database. Each gives its
// files distinct short texts and compares them after the copy, so a wrong overwrite shows as well
// as a missing file. The last test goes through registration and application of the steps, which
// also covers how the step is wired.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened reads as empty text, so comparing with a non-empty text also proves
// that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DefaultWorkspaceProjectionTest : public nuvra::testing::TestEnvironment {};

TEST_F(DefaultWorkspaceProjectionTest, NoLegacyFolderDoesNothing) {
  const fs::path target = work_root() / "Projects" / "default-workspace";
  ASSERT_TRUE(project_legacy_default_workspace(target));
  // The legacy check comes before the target is made, so not even an empty folder may appear.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(DefaultWorkspaceProjectionTest, CopiesOnceKeepingWhatIsThere) {
  const fs::path legacy = legacy_default_workspace_dir();
  const fs::path target = work_root() / "Projects" / "default-workspace";
  write(legacy / "Chat" / "notes.md", "legacy notes");
  write(legacy / "Roles" / "owner" / "AGENTS.md", "legacy agents");
  write(legacy / "top.txt", "top");
  write(legacy / "Artifacts" / "kept.txt", "capital");
  write(legacy / "artifacts" / "live" / "x" / "index.html", "live");
  write(legacy / "artifacts" / "staging" / "y.bin", "staged");
  write(legacy / "artifacts" / "other" / "z.txt", "left behind");
  // Stands at the destination before the copy, so its text must survive the legacy "legacy
  // agents".
  write(target / "Roles" / "owner" / "AGENTS.md", "user's own");
  fs::create_symlink(legacy / "top.txt", legacy / "link.txt");
  fs::create_directory_symlink(legacy / "Chat", legacy / "ChatLink");

  ASSERT_TRUE(project_legacy_default_workspace(target));
  EXPECT_EQ(read(target / "Chat" / "notes.md"), "legacy notes");
  EXPECT_EQ(read(target / "Roles" / "owner" / "AGENTS.md"), "user's own");
  EXPECT_EQ(read(target / "top.txt"), "top");
  EXPECT_EQ(read(target / "Artifacts" / "kept.txt"), "capital");
  EXPECT_EQ(read(target / "Artifacts" / ".nuvra" / "live" / "x" / "index.html"), "live");
  EXPECT_EQ(read(target / "Artifacts" / "staging" / "y.bin"), "staged");
  // Holds only on a case-sensitive file system; elsewhere this path would find the "Artifacts"
  // folder.
  EXPECT_FALSE(fs::exists(target / "artifacts"));
  EXPECT_FALSE(fs::exists(target / "Artifacts" / "other"));
  // Looks at the link itself, since a plain exists() would miss a copied link whose target is
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "ChatLink")));
  // The legacy folder is only read.
  EXPECT_EQ(read(legacy / "Roles" / "owner" / "AGENTS.md"), "legacy agents");

  // A second run copies only what went missing since.
  fs::remove(target / "top.txt");
  write(target / "Chat" / "notes.md", "edited");
  ASSERT_TRUE(project_legacy_default_workspace(target));
  EXPECT_EQ(read(target / "top.txt"), "top");
  EXPECT_EQ(read(target / "Chat" / "notes.md"), "edited");
}

TEST_F(DefaultWorkspaceProjectionTest, ATreeIsNeverCopiedOntoItself) {
  const fs::path folder = work_root() / "same";
  write(folder / "a.txt", "a");
  fs::create_directory_symlink(folder, work_root() / "alias");
  // The alias resolves to the folder itself, so the copy returns before it lists anything.
  ASSERT_TRUE(copy_projection_tree(folder, work_root() / "alias"));
  EXPECT_EQ(read(folder / "a.txt"), "a");
  ASSERT_TRUE(copy_projection_tree(work_root() / "missing", work_root() / "anywhere"));
  EXPECT_FALSE(fs::exists(work_root() / "anywhere"));
}

TEST_F(DefaultWorkspaceProjectionTest, FailuresNameTheirPath) {
  const fs::path blocker = work_root() / "file";
  write(blocker, "x");
  // The parent folder would lie below a regular file, so making it fails before the missing source
  // is touched. Searching backwards from position 0 finds only a prefix, which leaves the system's
  // own error text open.
  auto status = copy_projection_file(work_root() / "nothing", blocker / "below" / "f");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text().rfind("create default workspace projection directory failed (" +
                                            (blocker / "below").string() + "): ",
                                        0),
            0u)
      << status.error().text();
  // Here the parent exists, so the failure comes from the copy itself and names both paths.
  auto copied = copy_projection_file(work_root() / "nothing", work_root() / "dest");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text().rfind("copy default workspace projection file failed (" +
                                            (work_root() / "nothing").string() + " -> " +
                                            (work_root() / "dest").string() + "): ",
                                        0),
            0u);
}

class DefaultWorkspaceMigrationTest : public storage::AppDbTest {};

TEST_F(DefaultWorkspaceMigrationTest, TheMigrationProjectsTheLegacyContent) {
  // Must be written before the migrations are applied, because the step copies what it finds at
  // that moment.
  write(legacy_default_workspace_dir() / "Chat" / "old.md", "old");
  ASSERT_TRUE(register_all_app_migrations());
  ASSERT_TRUE(storage::apply_app_db_migrations(db_));
  const fs::path target = domain::company::default_project_workspace_dir("default-workspace");
  EXPECT_EQ(read(target / "Chat" / "old.md"), "old");
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version = "
                  "'0051_default_workspace_user_visible_root'"),
            1);
}

}  // namespace
}  // namespace nuvra::wiring
