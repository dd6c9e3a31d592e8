// The edge of the workflow execution store for callers that hold no connection: each call
// opens app.db and works in one BEGIN IMMEDIATE transaction of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/workflow/workflow_execution_store.h"

namespace nuvra::domain::workflow {

// With a parent the run is recorded as that execution run's child.
Status create_workflow_run_execution(
    const WorkflowRunDetail& detail,
    const std::optional<std::string>& parent_execution_run_id = std::nullopt);
// Stores a run its worker holds; the state version after the store. With an image, writes only
// what changed since the image's save and keeps the image up to date (cleared on failure).
Result<std::int64_t> update_leased_workflow_execution(const WorkflowRunDetail& detail,
                                                      std::int64_t expected_state_version,
                                                      const std::string& worker_instance_id,
                                                      WorkflowRunSaveImage* image = nullptr);
Result<std::optional<StoredWorkflowRun>> load_workflow_run(std::string_view run_id);

}  // namespace nuvra::domain::workflow
