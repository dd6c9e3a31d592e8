// Self-opening calls of the workflow execution store.
#include "domain/workflow/workflow_run_service.h"

#include "domain/workflow/legacy_runs_import.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace nuvra::domain::workflow {

// Creates, updates and loads workflow runs for callers without a connection: each call first
// imports the legacy JSON runs, then opens the app database and works on that connection. The two
// writers run in an immediate transaction and report success only after its commit. Creation
// refuses an id that is already taken, while an update names the state version it expects and the
// worker that holds the run.
Status create_workflow_run_execution(const WorkflowRunDetail& detail,
                                     const std::optional<std::string>& parent_execution_run_id) {
  NUVRA_TRY(import_legacy_workflow_runs_json());
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  // The write lock is taken before the existence check, so no other connection can insert the same
  // id between the check and the insert.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("启动 Workflow execution create 事务失败: "));
  // Any execution run holding the id refuses it, whatever its kind.
  auto exists = [&]() -> Result<bool> {
    NUVRA_TRY_LET(auto st, c.prepare("SELECT EXISTS(SELECT 1 FROM execution_runs WHERE id = ?1)"));
    NUVRA_TRY(st.bind_text(1, detail.run.id));
    NUVRA_TRY(st.step());
    return st.column_int64(0) != 0;
  }();
  if (!exists) return fail(exists.error().with_prefix("检查 Workflow execution 是否存在失败: "));
  if (*exists) return fail("workflow run 已存在: {}", detail.run.id);
  NUVRA_TRY(insert_workflow_execution(c, detail, std::nullopt, parent_execution_run_id));
  if (auto s = tx->commit(); !s) {
    return fail(s.error().with_prefix("提交 Workflow execution create 事务失败: "));
  }
  return ok();
}

Result<std::int64_t> update_leased_workflow_execution(const WorkflowRunDetail& detail,
                                                      std::int64_t expected_state_version,
                                                      const std::string& worker_instance_id,
                                                      WorkflowRunSaveImage* image) {
  // The work sits in a lambda so that every failure, even one of the import or the open, comes
  // back to one place where the image is settled.
  auto saved = [&]() -> Result<std::int64_t> {
    NUVRA_TRY(import_legacy_workflow_runs_json());
    NUVRA_TRY_LET(auto c, storage::open_app_database());
    auto tx = storage::Transaction::immediate(c);
    if (!tx)
      return fail(tx.error().with_prefix("启动 leased Workflow execution update 事务失败: "));
    NUVRA_TRY_LET(auto version, save_workflow_execution(c, detail, expected_state_version,
                                                        worker_instance_id, image));
    if (auto s = tx->commit(); !s) {
      return fail(s.error().with_prefix("提交 leased Workflow execution update 事务失败: "));
    }
    return version;
  }();
  if (image != nullptr) {
    if (saved) {
      // The image is refreshed only once the commit has succeeded, so it does not describe a save
      // the database does not hold.
      remember_workflow_run_save(*image, detail, *saved);
    } else {
      *image = WorkflowRunSaveImage{};
    }
  }
  return saved;
}

Result<std::optional<StoredWorkflowRun>> load_workflow_run(std::string_view run_id) {
  NUVRA_TRY(import_legacy_workflow_runs_json());
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return load_workflow_execution_run(c, run_id);
}

}  // namespace nuvra::domain::workflow
