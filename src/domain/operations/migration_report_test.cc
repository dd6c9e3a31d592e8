// Migration report candidates: missing locations, plain files, folders with a cut-off scan,
// links never followed, and the fixed key order of the record.
#include "domain/operations/migration_report.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::domain::operations {
namespace {

namespace fs = std::filesystem;

class MigrationReportTest : public nuvra::testing::TestEnvironment {
 protected:
  void write(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
};

TEST_F(MigrationReportTest, AMissingLocationIsStillReported) {
  auto c = new_migration_report_candidate("legacy_workspace", temp_path() / "gone", "Runtime Layer",
                                          "RunWorkspaceBinding or Project workspace");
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
  write(temp_path() / "file.json", 17);
  write(temp_path() / "dir" / "a", 10);
  write(temp_path() / "dir" / "sub" / "b", 5);
  // A link adds its own listed size and is not followed into the big file.
  write(temp_path() / "big", 100000);
  fs::create_symlink(temp_path() / "big", temp_path() / "dir" / "link");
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
  for (std::size_t i = 0; i < kFolderScanEntryLimit + 10; ++i) write(dir / std::to_string(i), 1);
  auto scan = scan_folder_size(dir);
  EXPECT_TRUE(scan.truncated);
  EXPECT_EQ(scan.total, kFolderScanEntryLimit - 1);
  auto c = new_migration_report_candidate("legacy_workspaces", dir, "o", "s");
  EXPECT_TRUE(c.size_scan_truncated);
  EXPECT_EQ(c.size_bytes, kFolderScanEntryLimit - 1);

  fs::remove_all(dir);
  for (std::size_t i = 0; i < kFolderScanEntryLimit - 1; ++i) write(dir / std::to_string(i), 1);
  EXPECT_FALSE(scan_folder_size(dir).truncated) << "4,999 entries are all counted";
}

TEST_F(MigrationReportTest, TheReportListsTheThreeLegacyLocationsInOrder) {
  write(data_dir() / "workspaces" / "w" / "f", 3);
  auto all = list_workspace_migration_candidates();
  ASSERT_EQ(all.size(), 3u);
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
