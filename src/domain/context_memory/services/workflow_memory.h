// The context memory a workflow run is admitted: the current user's records read once, and the
// retrieval projection over them for the run's scopes and kinds.
#pragma once

#include <memory>
#include <vector>

#include "domain/context_memory/memory_records.h"
#include "domain/workflow/run_context_services.h"
#include "utils/error.h"

namespace nuvra::domain::context_memory {

// What one admission read: the user's handle and the records that user may use.
struct WorkflowAccountMemory final : workflow::WorkflowMemoryRecords {
  ContextMemoryStore store;
  std::vector<NuvraContextMemoryRecord> records;
};

// A local user's legacy records are adopted first, as for any retrieval.
Result<std::shared_ptr<const workflow::WorkflowMemoryRecords>> read_workflow_account_memory(
    const ContextMemoryStore& store, bool local);

// The primary scope is the active namespace and the others fall back ("user:local" is the
// handle's user); only the query's kinds. Nothing is marked used. `records` must come from
// read_workflow_account_memory.
Result<workflow::WorkflowMemorySelection> select_workflow_context_memory(
    const workflow::WorkflowMemoryQuery& query, const workflow::WorkflowMemoryRecords& records);

}  // namespace nuvra::domain::context_memory
