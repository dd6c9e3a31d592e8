// The step dispatcher: drives the nodes of a claimed run pass after pass through gates,
// approvals, attempts with their ledger trail, retries and the review pause, storing the run
// after each node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/workflow/run_records.h"
#include "domain/workflow/runtime_services.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_services.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// The worker that holds the run's lease and the run's state version, advanced by every store,
// with what the last store wrote.
struct ExecutionLedgerContext {
  std::string worker_instance_id;
  std::int64_t state_version = 0;
  WorkflowRunSaveImage saved;
};

enum class GateDecision { kRun, kWait, kSkip, kError };
struct GateResult {
  GateDecision decision = GateDecision::kRun;
  std::string reason;  // skip reason or error message
};
GateResult upstream_dependency_gate(const WorkflowRuntimeServices& runtime,
                                    const WorkflowRunDetail& detail, const WorkflowNode& node);

bool node_is_high_risk(const WorkflowNode& node);
bool node_continues_on_error(const WorkflowDefinition& definition, const WorkflowNode& node);

// Only a store or ledger write fails it; the run is left as the last store holds it.
// The memory admission is handed to the executors unchanged.
Status dispatch_workflow_step(WorkflowRunDetail& detail, ExecutionLedgerContext& ledger,
                              const WorkflowValidationServices& node_services,
                              const WorkflowRuntimeServices& runtime,
                              const WorkflowMemoryAdmission* memory_admission = nullptr);

}  // namespace nuvra::domain::workflow
