// Clean-up when a run is canceled: agent steps still dispatched for its current attempts are
// cancelled and their receipts closed, and a run paused for review whose every effect was a
// read-only connection read is settled as canceled at once.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/runtime_services.h"
#include "domain/workflow/workflow_services.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

Status cancel_dispatched_node_runs(const WorkflowValidationServices& node_services,
                                   const WorkflowRuntimeServices& runtime,
                                   std::string_view worker_instance_id,
                                   const WorkflowRunDetail& detail);

// The workflow node a receipt's step belongs to, else "Workflow receipt has no matching node".
Result<const WorkflowNode*> require_receipt_node(const WorkflowDefinition& definition,
                                                 std::string_view step_node_id);
// The node's "connectionWorkflowProjection" object, else "Workflow receipt is not a verified
// read-only connection".
Result<const boost::json::object*> require_connection_projection(const WorkflowNode& node);

// All or nothing, in one immediate transaction; a refusal leaves the run for a person.
Status reconcile_canceled_read_only_run(const WorkflowRunDetail& detail);

}  // namespace nuvra::domain::workflow
