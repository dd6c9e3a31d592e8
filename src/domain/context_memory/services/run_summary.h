// The summary a finished workflow run leaves in the context memory: one "run_summary" record
// per run, replaced when the same run is summarised again.
#pragma once

#include "domain/context_memory/memory_records.h"
#include "domain/workflow/run_context_services.h"
#include "utils/error.h"

namespace nuvra::domain::context_memory {

Result<NuvraContextMemoryRecord> remember_workflow_run_summary(
    const ContextMemoryStore& store, const workflow::WorkflowRunSummaryInput& input);

}  // namespace nuvra::domain::context_memory
