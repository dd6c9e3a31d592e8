// The context memory as the other subsystems write into it: trigger triage decisions and
// connection sync summaries through the triage store interface, workflow run summaries.
#pragma once

#include "domain/context_memory/memory_inputs.h"
#include "domain/context_memory/services/run_summary.h"
#include "domain/execution/trigger_triage.h"

namespace nuvra::domain::context_memory {

// The process's store of triage decisions and sync summaries: records.json without user scope.
execution::ContextMemoryStore& context_memory_record_store();

// The put of one record handed in by another subsystem: its scope becomes the namespaces and
// source references, the content's "body" (or the decision's summary) the summary.
NuvraContextMemoryPutInput put_input_of(const execution::ContextMemoryRecord& record);

// A finished run's summary record, filed without user scope.
Status remember_run_summary(const workflow::WorkflowRunSummaryInput& input);

}  // namespace nuvra::domain::context_memory
