// Migration report candidates: missing locations, plain files, folders with a cut-off scan,
// links never followed, and the fixed key order of the record.
#include "domain/operations/migration_report.h"

#include <fstream>

#include <gtest/gtest.h>

#include "domain/operations/nuvra_home.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::operations {
namespace {

namespace fs = std::filesystem;

class MigrationReportTest : public nuvra::testing::TestEnvironment {
 protected:
  // Writes exactly the given number of bytes, creating parent folders first, so that sizes
  // expected in the tests can be added up by hand.
  void write(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
};

TEST_F(MigrationReportTest, AMissingLocationIsStillReported) {
  auto c = new_migration_report_candidate("legacy_workspace", temp_path() / "gone", "Runtime Layer",
                                          "RunWorkspaceBinding or Project workspace");
  // Compares the whole text, which pins the nulls for size and time as well as the fixed reason
  // and redaction.
  EXPECT_EQ(to_json_text(c),
            R"({"schemaVersion":1,"legacyKind":"legacy_workspace","oldPath":")" +
                (temp_path() / "gone").string() +
                R"(","exists":false,"sizeBytes":null,"sizeScanTruncated":false,)"
                R"("lastModifiedAt":null,"risk":"missing","proposedOwner":"Runtime Layer",)"
                R"("proposedSource":"RunWorkspaceBinding or Project workspace",)"
                R"("recommendedNextOwner":"run_workspace_binding","reason":"Read-only migration )"
                R"(report candidate; no copy, move, migration, or deletion is performed.",)"
                R"("redaction":"internal_no_export"})");
}

TEST_F(MigrationReportTest, FilesGiveTheirLengthAndFoldersTheirScannedTotal) {
  // The lone file must report 17. The folder holds 10 bytes in a and 5 in sub/b; sub itself adds
  // nothing, which gives the 15 expected below.
  write(temp_path() / "file.json", 17);
  write(temp_path() / "dir" / "a", 10);
  write(temp_path() / "dir" / "sub" / "b", 5);
  // A link adds its own listed size and is not followed into the big file.
  write(temp_path() / "big", 100000);
  fs::create_symlink(temp_path() / "big", temp_path() / "dir" / "link");
  // On POSIX, lstat gives a symbolic link's size as the length of its target path, so the expected
  // share is the length of that text and not 100,000.
  const auto link_size = static_cast<std::uint64_t>((temp_path() / "big").string().size());

  auto file = new_migration_report_candidate("legacy_openclaw_config", temp_path() / "file.json",
                                             "Compatibility", "compatibility adapter config");
  EXPECT_TRUE(file.exists);
  EXPECT_EQ(file.risk, "review");
  EXPECT_EQ(file.size_bytes, 17u);
  EXPECT_FALSE(file.size_scan_truncated);
  EXPECT_EQ(file.recommended_next_owner, "compatibility");
  ASSERT_TRUE(file.last_modified_at);
  EXPECT_TRUE(file.last_modified_at->ends_with("+00:00")) << *file.last_modified_at;

  auto dir =
      new_migration_report_candidate("Legacy_openclaw_config", temp_path() / "dir", "o", "s");
  EXPECT_EQ(dir.size_bytes, 15u + link_size);
  EXPECT_FALSE(dir.size_scan_truncated);
  EXPECT_EQ(dir.recommended_next_owner, "run_workspace_binding") << "the kind is case-exact";
}

TEST_F(MigrationReportTest, TheScanStopsAtTheFiveThousandthEntry) {
  const fs::path dir = temp_path() / "many";
  // One byte per file makes the total equal to the number of files counted: 5,010 are made, 4,999
  // counted.
  for (std::size_t i = 0; i < kFolderScanEntryLimit + 10; ++i) write(dir / std::to_string(i), 1);
  auto scan = scan_folder_size(dir);
  EXPECT_TRUE(scan.truncated);
  EXPECT_EQ(scan.total, kFolderScanEntryLimit - 1);
  // The same cut-off must travel through measure_path into the candidate, with the partial total
  // kept beside the flag.
  auto c = new_migration_report_candidate("legacy_workspaces", dir, "o", "s");
  EXPECT_TRUE(c.size_scan_truncated);
  EXPECT_EQ(c.size_bytes, kFolderScanEntryLimit - 1);

  fs::remove_all(dir);
  // One entry fewer than the limit: when the last file is met seen is 4,998, and 4,998 + 1 is
  // still below 5,000, so it is counted and the folder ends before the check can fire.
  for (std::size_t i = 0; i < kFolderScanEntryLimit - 1; ++i) write(dir / std::to_string(i), 1);
  EXPECT_FALSE(scan_folder_size(dir).truncated) << "4,999 entries are all counted";
}

TEST_F(MigrationReportTest, TheReportListsTheThreeLegacyLocationsInOrder) {
  // Only the second location is created, so the first must still appear, as missing. The folder w
  // adds no bytes, which leaves the 3 of f.
  write(data_dir() / "workspaces" / "w" / "f", 3);
  auto all = list_workspace_migration_candidates();
  ASSERT_EQ(all.size(), 3u);
  // The entries are read by position, so reordering the list in
  // list_workspace_migration_candidates breaks these checks.
  EXPECT_EQ(all[0].legacy_kind, "legacy_workspace");
  EXPECT_FALSE(all[0].exists);
  EXPECT_EQ(all[1].legacy_kind, "legacy_workspaces");
  EXPECT_EQ(all[1].old_path, (data_dir() / "workspaces").string());
  EXPECT_EQ(all[1].size_bytes, 3u);
  EXPECT_EQ(all[2].legacy_kind, "legacy_openclaw_config");
  EXPECT_EQ(all[2].proposed_owner, "Compatibility");
  EXPECT_TRUE(fs::exists(data_dir() / "workspaces" / "w" / "f")) << "nothing is moved";
}

}  // namespace
}  // namespace nuvra::domain::operations

namespace nuvra::domain::operations {
namespace {

// Adds nothing to the base fixture; it gives the home manifest tests a group name of their own.
class NuvraHomeManifestTest : public nuvra::testing::TestEnvironment {};

TEST_F(NuvraHomeManifestTest, AreasInOrderMeasuredAsTheyStand) {
  const std::filesystem::path data = storage_plane::data_dir();
  nuvra::testing::write_file(data / "sessions" / "app.db", std::string(300, 'x'));
  // A link inside an area counts as itself, never as what it points to.
  nuvra::testing::write_file(temp_path() / "big" / "blob", std::string(5000, 'y'));
  std::filesystem::create_directories(data / "worktrees");
  // The link is the sole content of worktrees, so that area's total is the link's own size alone.
  std::filesystem::create_directory_symlink(temp_path() / "big", data / "worktrees" / "link");

  const NuvraHomeManifest manifest = get_nuvra_home_manifest();
  EXPECT_EQ(manifest.root_path, data.string());
  EXPECT_FALSE(manifest.portable);
  std::vector<std::string> keys;
  for (const auto& e : manifest.entries) keys.push_back(e.key);
  // Pins both the set of areas and their order; the numeric indexes used below (2, 3, 6 and 14)
  // depend on it.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "system", "runtime", "sessions", "worktrees", "skills", "plugins",
                      "context_memory", "attachments", "logs", "diagnostics", "rules",
                      "compatibility", "legacy_workspace", "legacy_workspaces",
                      "openclaw_config"}));
  const auto& sessions = manifest.entries[2];
  EXPECT_TRUE(sessions.exists);
  EXPECT_EQ(sessions.size_bytes, 300u);
  EXPECT_TRUE(sessions.last_modified_at.has_value());
  const auto& worktrees = manifest.entries[3];
  ASSERT_TRUE(worktrees.size_bytes);
  // An upper bound, not an exact size, because the link's length varies with the temporary path.
  // Entering the target would add the 5,000 bytes of blob.
  EXPECT_LT(*worktrees.size_bytes, 5000u);
  EXPECT_TRUE(worktrees.can_clean);
  EXPECT_EQ(worktrees.redaction, RunWorkspaceRedaction::kMetadataOnly);
  const auto& memory = manifest.entries[6];
  // The key has an underscore while the folder is nested and hyphenated, so the path cannot be
  // derived from the key.
  EXPECT_TRUE(memory.path.ends_with("state/context-memory"));
  EXPECT_FALSE(memory.exists);
  // An area that does not exist has no size at all, which keeps it apart from an empty folder with
  // size 0.
  EXPECT_EQ(memory.size_bytes, std::nullopt);
  EXPECT_EQ(memory.last_modified_at, std::nullopt);
  EXPECT_TRUE(manifest.entries[14].is_legacy);
  // The first 59 characters end just where the path value begins; what follows differs with each
  // temporary folder.
  EXPECT_EQ(to_json_text(manifest.entries[14]).substr(0, 59),
            R"({"key":"openclaw_config","label":"OpenClaw config","path":")");
}

}  // namespace
}  // namespace nuvra::domain::operations
