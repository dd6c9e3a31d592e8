// Run workspaces as the operations area shows them: stored rows against the worktrees on disk,
// the clean-up dry run, the restore descriptor and the two exports.
#include "domain/operations/run_workspaces.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

namespace fs = std::filesystem;
namespace el = execution_ledger;

// Runs the run workspace functions against real folders, files and database rows, then compares
// the returned views and the written text. SetUp registers the binding migrations once the base
// environment is up, and the tests that store rows depend on that. worktree() makes a run folder
// on disk and store() writes one binding row, so a test chooses which source the listing sees:
// folders alone give the disk fallback, while one stored row switches the listing to rows.
class RunWorkspacesTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(el::register_run_workspace_binding_migrations());
  }
  // The project and run names become the two folder levels below worktrees, which the listing
  // turns back into project_id and run_id.
  fs::path worktree(const std::string& project, const std::string& run) {
    const fs::path dir = storage_plane::data_dir() / "worktrees" / project / run;
    fs::create_directories(dir);
    return dir;
  }
  // A failed ASSERT in this helper ends only the helper, not the calling test, so a test goes on
  // after a row that could not be stored.
  void store(const std::string& run_id, const fs::path& path, el::RunWorkspaceStorageMode mode,
             el::RunWorkspaceCleanupPolicy policy, const std::string& updated_at) {
    el::RunWorkspaceBinding row;
    row.run_id = run_id;
    row.path = path.string();
    row.storage_mode = mode;
    row.cleanup_policy = policy;
    row.created_by = "test";
    row.created_at = updated_at;
    row.updated_at = updated_at;
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(el::upsert_run_workspace_binding_row(*c, row));
  }
};

TEST_F(RunWorkspacesTest, WithNoStoredRowTheWorktreesOnDiskAreListedNewestFirst) {
  const fs::path r1 = worktree("p1", "r1");
  // Keeps the two folders' times apart; created in the same instant, r1 and r2 would have no
  // certain newest-first order.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  worktree("p1", "r2");
  // Plain files at the project level and at the run level must both be skipped, which the count of
  // two below confirms.
  nuvra::testing::write_file(storage_plane::data_dir() / "worktrees" / "loose.txt", "x");
  nuvra::testing::write_file(storage_plane::data_dir() / "worktrees" / "p1" / "loose.txt", "x");
  // A run folder that is a link out of the worktrees root is not listed.
  fs::create_directories(temp_path() / "outside");
  fs::create_directory_symlink(temp_path() / "outside",
                               storage_plane::data_dir() / "worktrees" / "p1" / "escape");
  const auto listed = list_run_workspace_bindings();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].run_id, "r2");
  EXPECT_EQ((*listed)[1].run_id, "r1");
  EXPECT_EQ((*listed)[1].project_id, "p1");
  EXPECT_EQ((*listed)[1].path, r1.string());
  EXPECT_TRUE((*listed)[1].restorable);
  // The clean-up dry run starts from the same disk fallback, so it works before a row has been
  // stored.
  const auto candidates = list_run_workspace_cleanup_candidates();
  ASSERT_TRUE(candidates);
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ((*candidates)[0].risk, "low");

  // Once a row is stored, only the rows are listed.
  store("stored", r1, el::RunWorkspaceStorageMode::kExternalReference,
        el::RunWorkspaceCleanupPolicy::kTemporary, "2026-01-01T00:00:00Z");
  // The row points at r1's folder, so it exists, yet as an external reference it is neither
  // restorable nor exportable. The r2 folder is still on disk but no longer appears.
  const auto stored = list_run_workspace_bindings();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_TRUE((*stored)[0].exists);
  EXPECT_FALSE((*stored)[0].restorable);
  EXPECT_FALSE((*stored)[0].exportable);
}

TEST_F(RunWorkspacesTest, AtMostTheFiveHundredLatestRows) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // One transaction around the 600 inserts spares a separate commit for each row.
  ASSERT_TRUE(c->exec("BEGIN"));
  for (int i = 0; i < 600; ++i) {
    el::RunWorkspaceBinding row;
    row.run_id = fmt::format("run-{:03}", i);
    row.path = "/nowhere";
    row.created_by = "test";
    // Spreads the rows one second apart: i = 100 gives 00:01:40 and i = 599 gives 00:09:59. The
    // zero padding makes text order equal time order.
    row.created_at = row.updated_at = fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60);
    ASSERT_TRUE(el::upsert_run_workspace_binding_row(*c, row));
  }
  ASSERT_TRUE(c->exec("COMMIT"));
  const auto listed = list_run_workspace_bindings();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 500u);
  // Of rows 0 to 599 the newest 500 are 599 down to 100, so the limit has to cut after sorting,
  // not before.
  EXPECT_EQ(listed->front().run_id, "run-599");
  EXPECT_EQ(listed->back().run_id, "run-100");
  // The stored path is not on disk; the row is still listed, with its size left unset rather than
  // zero.
  EXPECT_FALSE(listed->front().exists);
  EXPECT_EQ(listed->front().size_bytes, std::nullopt);
}

TEST_F(RunWorkspacesTest, CleanupVerdicts) {
  using M = el::RunWorkspaceStorageMode;
  using P = el::RunWorkspaceCleanupPolicy;
  // The fifth row fixes the order of the checks: a protected policy wins over a missing folder, so
  // it reads "protected" although exists is false. Only the last row, managed and temporary, gets
  // as far as "missing".
  const struct {
    M mode;
    P policy;
    bool exists;
    const char* risk;
  } cases[] = {
      {M::kNuvraManaged, P::kTemporary, true, "low"},
      {M::kNuvraManaged, P::kReviewBeforeDelete, true, "low"},
      {M::kUserOwned, P::kTemporary, true, "protected"},
      {M::kNuvraManaged, P::kKeep, true, "protected"},
      {M::kNuvraManaged, P::kUserOwnedDoNotDelete, false, "protected"},
      {M::kNuvraManaged, P::kTemporary, false, "missing"},
  };
  for (const auto& c : cases) {
    RunWorkspaceBindingView view;
    view.storage_mode = c.mode;
    view.cleanup_policy = c.policy;
    view.exists = c.exists;
    const auto verdict = run_workspace_cleanup_candidate(view);
    EXPECT_EQ(verdict.risk, c.risk);
    // Eligibility follows from the risk: "low" is the one verdict that allows deletion, and
    // "missing" is not eligible either.
    EXPECT_EQ(verdict.eligible, std::string_view(c.risk) == "low");
  }
}

TEST_F(RunWorkspacesTest, ResolvingTrimsAndFallsBackToTheDisk) {
  worktree("p1", "r1");
  EXPECT_EQ(resolve_run_workspace_binding("  r1 ")->run_id, "r1");
  EXPECT_EQ(resolve_run_workspace_binding("   ").error().text(), "run_id is required");
  // The message quotes the id after trimming, without the blanks that were passed in.
  EXPECT_EQ(resolve_run_workspace_binding(" nope ").error().text(),
            "run workspace binding not found: nope");
  EXPECT_EQ(export_run_workspace_manifest("nope").error().text(),
            "run workspace binding not found: nope");
  // A failed export must leave nothing behind, so the id has to be resolved before an output
  // folder is created.
  EXPECT_FALSE(fs::exists(storage_plane::observability_dir() / "diagnostics"));
}

TEST_F(RunWorkspacesTest, RestoreDescriptorActionsAndManifest) {
  const fs::path dir = worktree("p1", "r1");
  // A manifest that does not parse is no error: the descriptor reports that the file exists and
  // leaves its JSON unset.
  nuvra::testing::write_file(dir / "workspace.binding.json", "{oops");
  auto descriptor = get_run_workspace_restore_descriptor("r1");
  ASSERT_TRUE(descriptor);
  EXPECT_TRUE(descriptor->manifest_exists);
  EXPECT_FALSE(descriptor->manifest_json.has_value());
  EXPECT_EQ(descriptor->actions, (std::vector<std::string>{"copy_path", "copy_ids",
                                                            "reveal_workspace",
                                                            "export_manifest"}));
  // Built by hand with a path that is not there, to show that reveal_workspace is offered only for
  // an existing folder while the other three actions stay.
  RunWorkspaceBindingView missing;
  missing.path = (temp_path() / "gone").string();
  EXPECT_EQ(run_workspace_restore_descriptor(missing).actions,
            (std::vector<std::string>{"copy_path", "copy_ids", "export_manifest"}));
}

TEST_F(RunWorkspacesTest, ExportsGoToAFolderNamedAfterRunAndTime) {
  // Slash, colon and plus turn into a dash, while dots and dashes are kept. A name with nothing
  // usable left, or one that would mean the parent folder, gives way to the fallback.
  EXPECT_EQ(safe_path_segment("run/1:a", "run"), "run-1-a");
  EXPECT_EQ(safe_path_segment("2025-06-01T10:20:30.123+00:00", "export"),
            "2025-06-01T10-20-30.123-00-00");
  EXPECT_EQ(safe_path_segment("//", "run"), "run");
  EXPECT_EQ(safe_path_segment("..", "run"), "run");

  // Freezes the time at 2025-06-01T10:20:30.123 UTC, which makes the export folder's name
  // predictable.
  ManualClock clock(Timestamp(std::chrono::milliseconds(1'748'773'230'123)));
  ScopedClockForTesting scoped(clock);
  const fs::path dir = worktree("p1", "r1");
  auto manifest = export_run_workspace_manifest("r1");
  ASSERT_TRUE(manifest) << manifest.error().text();
  const fs::path expected = storage_plane::observability_dir() / "diagnostics" /
                            "run-workspace-exports" / "r1" / "2025-06-01T10-20-30.123-00-00" /
                            "workspace.binding.json";
  EXPECT_EQ(manifest->export_path, expected.string());
  const std::string written = nuvra::testing::read_file(expected);
  EXPECT_EQ(manifest->size_bytes, written.size());
  // The fresh manifest: sorted keys, the binding's too.
  EXPECT_TRUE(written.starts_with("{\n  \"binding\": {\n    \"cleanupPolicy\"")) << written;

  // A workspace's own manifest goes out as it is, keys sorted.
  nuvra::testing::write_file(dir / "workspace.binding.json", R"({"z":1,"a":{"y":2,"b":3}})");
  // The clock stands still, so this export has the same run and time as the first one and must
  // cope with that folder already being there.
  auto own = export_run_workspace_manifest("r1");
  ASSERT_TRUE(own);
  EXPECT_EQ(json::write(own->manifest_json), R"({"a":{"b":3,"y":2},"z":1})");

  auto bundle = export_run_workspace_evidence_bundle("r1");
  ASSERT_TRUE(bundle) << bundle.error().text();
  // An example for the size check below: if the first write takes 812 bytes with a 0 as its size,
  // the second puts 812 there, two characters more, and the file ends up at 814.
  const std::string bundle_text = nuvra::testing::read_file(bundle->export_path);
  EXPECT_TRUE(bundle_text.starts_with("{\n  \"schemaVersion\": 1,\n  \"runId\": \"r1\""))
      << bundle_text;
  // The recorded size is the first write's: the second holds the number's digits in place of 0.
  EXPECT_EQ(bundle->size_bytes + std::to_string(bundle->size_bytes).size() - 1,
            bundle_text.size());
  // The worktree found on disk counts as managed with review before delete, the table's second
  // case in CleanupVerdicts, hence low risk and eligible. The manifest exists because this test
  // wrote one above.
  EXPECT_EQ(json::write(bundle->diagnostic_summary),
            R"({"cleanupEligible":true,"cleanupPolicy":"review_before_delete","cleanupRisk":"low",)"
            R"("manifestExists":true,"source":"operations_run_workspace_diagnostics",)"
            R"("storageMode":"nuvra_managed","workspaceExists":true})");
}

}  // namespace
}  // namespace nuvra::domain::operations
