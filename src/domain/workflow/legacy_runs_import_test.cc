// The legacy runs import on a real app.db: inserted once per file version, states kept,
// archived afterwards, all or nothing.
#include "domain/workflow/legacy_runs_import.h"

#include <gtest/gtest.h>

#include "domain/workflow/run_context.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;
namespace fs = std::filesystem;

// Helpers that build runs and place them as the legacy file. The migrations must be registered in
// SetUp, before a test opens the app database.
class LegacyRunsImport : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // Builds a run of a one-node workflow, so node_runs[0] can be used by the tests. For "success"
  // the node status and finish time are set as well, to make the finished run consistent.
  static WorkflowRunDetail run(std::string id, std::string status) {
    WorkflowDefinition def;
    def.id = "wf_old";
    def.name = "old";
    def.version = 2;
    WorkflowNode n;
    n.id = "a";
    n.type = "design";
    def.nodes = {n};
    WorkflowRunDetail detail = new_workflow_run_detail(def, boost::json::object(), std::move(id),
                                                       std::nullopt, std::nullopt);
    detail.run.status = std::move(status);
    if (detail.run.status == "success") {
      detail.node_runs[0].status = "success";
      detail.run.finished_at = "2025-01-01T00:00:00+00:00";
    }
    return detail;
  }
  fs::path legacy() const { return storage_plane::workflows_data_dir() / "runs.json"; }
  void write_legacy(const std::vector<WorkflowRunDetail>& runs) {
    WorkflowRunsFile file;
    file.version = 1;
    file.runs = runs;
    nuvra::testing::write_file(legacy(), to_json_text(file));
  }
  // The directory iterator throws when its directory is missing, so call this after a legacy file
  // has been written.
  std::vector<fs::path> archives() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(legacy().parent_path())) {
      if (e.path().filename().string().starts_with("runs.json.imported-")) out.push_back(e.path());
    }
    return out;
  }
};

// Goes through four calls: no file, a file with two new runs and a known one, the same bytes
// again, and a file with other content.
TEST_F(LegacyRunsImport, ImportsOncePerFileVersionKeepingStates) {
  EXPECT_EQ(import_legacy_workflow_runs_json(), Result<std::uint64_t>(0));

  // Stored before the legacy file exists, because store operations run the import themselves.
  WorkflowRunDetail already = run("run-existing", "queued");
  ASSERT_TRUE(create_workflow_run_execution(already).has_value());
  const std::vector<WorkflowRunDetail> runs = {run("run-old-1", "queued"),
                                               run("run-old-2", "success"), already};
  write_legacy(runs);
  const std::string bytes = nuvra::testing::read_file(legacy());
  // Three runs are in the file, but "run-existing" is already stored, so two are inserted.
  EXPECT_EQ(import_legacy_workflow_runs_json(), Result<std::uint64_t>(2));
  EXPECT_FALSE(fs::exists(legacy()));
  ASSERT_EQ(archives().size(), 1u);
  const auto audit = storage::read_recent_manager_audit_lines(1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_NE(audit[0].find("workflow.runs.legacy_import"), std::string::npos) << audit[0];
  EXPECT_NE(audit[0].find(", imported=2"), std::string::npos) << audit[0];

  // The imported status string must also map to the ledger's own state: "success" becomes
  // kCompleted, while "queued" stays kQueued.
  auto done = load_workflow_run("run-old-2");
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->state, el::ExecutionRunState::kCompleted);
  EXPECT_EQ((*done)->detail.run.status, "success");
  EXPECT_EQ((*done)->detail.node_runs[0].status, "success");
  auto queued = load_workflow_run("run-old-1");
  ASSERT_TRUE(queued.has_value() && queued->has_value());
  EXPECT_EQ((*queued)->state, el::ExecutionRunState::kQueued);

  // The same content restored: nothing inserted, and the file goes since its archive exists.
  nuvra::testing::write_file(legacy(), bytes);
  EXPECT_EQ(import_legacy_workflow_runs_json(), Result<std::uint64_t>(0));
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(archives().size(), 1u);

  // An empty run list is still new content with its own digest. Nothing is inserted, yet the file
  // is archived under a second name.
  write_legacy({});
  EXPECT_EQ(import_legacy_workflow_runs_json(), Result<std::uint64_t>(0));
  EXPECT_EQ(archives().size(), 2u);
}

// Covers two failures: a run that is refused after a good one, and a file that does not parse.
TEST_F(LegacyRunsImport, ABadRunImportsNothingAndKeepsTheFile) {
  WorkflowRunDetail bad = run("run-bad", "queued");
  bad.run.id = "";
  // Clearing the node runs' ids too keeps them equal to the run id, so the empty id is the reason
  // for the refusal and not a mismatch.
  for (auto& n : bad.node_runs) n.run_id = "";
  write_legacy({run("run-good", "queued"), bad});
  auto imported = import_legacy_workflow_runs_json();
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().text(), "workflow run id 不能为空");
  EXPECT_TRUE(fs::exists(legacy()));
  // The store operations run the import first, so they report it too.
  EXPECT_FALSE(load_workflow_run("run-good").has_value());
  // With the file gone the store works again, and the empty result shows that "run-good", which
  // came first in the list, was not kept.
  fs::remove(legacy());
  auto none = load_workflow_run("run-good");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Cut off in the middle of the array, so parsing fails before the database import is reached.
  nuvra::testing::write_file(legacy(), "{\"version\":1,\"runs\":[");
  auto broken = import_legacy_workflow_runs_json();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("解析 legacy workflow runs.json 失败: "));
}

// Calls the inner import directly, without a file, so digests can be chosen freely.
TEST_F(LegacyRunsImport, RunsAreImportedOncePerDigestAndOncePerId) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  const auto count = [&](std::string_view sql) {
    auto st = c->prepare(sql);
    EXPECT_TRUE(st && st->step());
    return st->column_int64(0);
  };
  const std::string marked =
      "SELECT COUNT(*) FROM execution_events WHERE event_type = 'workflow.legacy_imported'";
  const std::vector<WorkflowRunDetail> runs = {run("run-a", "queued"), run("run-b", "success")};
  // The mark is written with each inserted run, so an import of no runs leaves none; the count of
  // 2 below depends on that.
  EXPECT_EQ(import_legacy_workflow_runs({}, "sha256:empty"), Result<std::uint64_t>(0));
  EXPECT_EQ(import_legacy_workflow_runs(runs, "sha256:one"), Result<std::uint64_t>(2));
  EXPECT_EQ(count(marked), 2);
  // Here the digest check answers first, before the run ids are looked at.
  EXPECT_EQ(import_legacy_workflow_runs(runs, "sha256:one"), Result<std::uint64_t>(0));
  // The same runs under another digest: each is found, none made, and no mark is left.
  EXPECT_EQ(import_legacy_workflow_runs(runs, "sha256:two"), Result<std::uint64_t>(0));
  EXPECT_EQ(count(marked), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_runs WHERE id IN ('run-a', 'run-b')"), 2);

  // A node run of another run refuses the whole file.
  WorkflowRunDetail stray = run("run-d", "queued");
  // The good run precedes the stray one, so the zero count below shows that its insert was undone
  // and not merely never tried.
  stray.node_runs[0].run_id = "run-a";
  auto refused = import_legacy_workflow_runs({run("run-c", "queued"), stray}, "sha256:three");
  ASSERT_FALSE(refused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_runs WHERE id IN ('run-c', 'run-d')"), 0);
}

}  // namespace
}  // namespace nuvra::domain::workflow
