// Self-opening calls of the workflow execution store.
#include "domain/workflow/workflow_run_service.h"

#include "domain/workflow/legacy_runs_import.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace nuvra::domain::workflow {

Status create_workflow_run_execution(const WorkflowRunDetail& detail,
                                     const std::optional<std::string>& parent_execution_run_id) {
  NUVRA_TRY(import_legacy_workflow_runs_json());
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("start Workflow execution create transaction: "));
  NUVRA_TRY(insert_workflow_execution(c, detail, std::nullopt, parent_execution_run_id));
  if (auto s = tx->commit(); !s) return fail(s.error().with_prefix("commit Workflow execution: "));
  return ok();
}

Result<std::int64_t> update_leased_workflow_execution(const WorkflowRunDetail& detail,
                                                      std::int64_t expected_state_version,
                                                      const std::string& worker_instance_id,
                                                      WorkflowRunSaveImage* image) {
  auto saved = [&]() -> Result<std::int64_t> {
    NUVRA_TRY(import_legacy_workflow_runs_json());
    NUVRA_TRY_LET(auto c, storage::open_app_database());
    auto tx = storage::Transaction::immediate(c);
    if (!tx) return fail(tx.error().with_prefix("start Workflow execution save transaction: "));
    NUVRA_TRY_LET(auto version, save_workflow_execution(c, detail, expected_state_version,
                                                        worker_instance_id, image));
    if (auto s = tx->commit(); !s) {
      return fail(s.error().with_prefix("commit Workflow execution: "));
    }
    return version;
  }();
  if (image != nullptr) {
    if (saved) {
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
