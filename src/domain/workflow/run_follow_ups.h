// What happens once a run has reached a final state: its trigger event goes to triage and the
// Inbox automation, and its summary goes into context memory. Both only log their failures.
#pragma once

#include "domain/workflow/run_context_services.h"
#include "domain/workflow/run_records.h"

namespace nuvra::domain::workflow {

WorkflowTriggerEvent build_workflow_run_trigger_event(const WorkflowRunDetail& detail);
WorkflowRunSummaryInput workflow_run_summary_input(const WorkflowRunDetail& detail);

// Nothing for a run that is not "failed", "success", "canceled" or "partial_success".
void triage_workflow_terminal_event(const WorkflowRunContextServices& services,
                                    const WorkflowRunDetail& detail);
void persist_workflow_run_summary_memory(const WorkflowRunContextServices& services,
                                         const WorkflowRunDetail& detail);

// Everything that follows a written run, in order: its summary remembered, its terminal event
// triaged, its Inbox task brought along, the default event rules applied. Each step logs its own
// failure and none fails the caller.
void follow_up_written_workflow_run(const WorkflowRunContextServices& services,
                                    const WorkflowRunDetail& detail);

}  // namespace nuvra::domain::workflow
