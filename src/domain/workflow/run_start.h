// Run-start preparation and creation: what runs (a stored definition or a one-node agent task),
// the readiness verdicts written into its nodes, the refusals (status, portability, runnable
// subset, input schema) and the run written as queued; a refusal stores nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/run_context.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_runner.h"
#include "domain/workflow/workflow_services.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

struct WorkflowRunRef {
  std::uint32_t schema_version = 1;
  std::string run_id;
};
NUVRA_RECORD(WorkflowRunRef, "WorkflowRunRef", field("schemaVersion", &T::schema_version),
             field("runId", &T::run_id));

struct WorkflowRunScope {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  // Where the scope came from, kept in the run context's "executionScope".
  std::string source = "default_workspace";
};

struct PreparedWorkflowRun {
  WorkflowDefinition definition;
  boost::json::value input;
};

// The compact report text of the nodes that cannot run here, or nothing.
std::optional<std::string> evaluate_workflow_portability(const WorkflowValidationServices& services,
                                                         std::string_view workflow_id,
                                                         std::string_view entrypoint,
                                                         const WorkflowDefinition& definition,
                                                         const CapabilityCatalog& catalog);

// Readiness verdicts of plugin, MCP and connection nodes, written into their metadata: plugin
// nodes against the catalogue's plugin projections, MCP nodes against the workflow projection
// of the admitted MCP tools, connection nodes against the connections' current projection.
void annotate_node_readiness(const WorkflowValidationServices& services,
                             WorkflowDefinition& definition);

Result<PreparedWorkflowRun> prepare_workflow_run_start(const WorkflowValidationServices& services,
                                                       std::string_view workflow_id,
                                                       const boost::json::value& input,
                                                       std::string_view entrypoint);

// The local default company and its default project.
Result<WorkflowRunScope> default_workflow_run_scope();

struct CreatedWorkflowRun {
  std::string run_id;
  bool reused = false;
  bool execute_now = true;
};
// Records the run and its execution run as queued and binds its workspace; with a key the id is
// derived from it, the definition and the input, and a run stored under it is found again.
Result<CreatedWorkflowRun> create_workflow_run(const PreparedWorkflowRun& prepared,
                                               const WorkflowRunScope& scope,
                                               const std::optional<std::string>& idempotency_key);

// Guard, preparation, creation, one inline tick of the new run, audit line. Without an engine
// nothing could drive the run, so the start is refused before anything is stored.
Result<WorkflowRunRef> start_workflow_run(const WorkflowEngine* engine,
                                          std::string_view workflow_id,
                                          const boost::json::value& input,
                                          const WorkflowRunScope& scope);
// start_workflow_run for a run that another run starts (a scheduled run, say): the run is the
// child of the owner's execution run (the binding's owner run id) and is found again by its
// request key, so a resumed owner never starts a second one.
Result<WorkflowRunRef> start_owned_workflow_run(
    const WorkflowEngine* engine, std::string_view workflow_id, const boost::json::value& input,
    const WorkflowRunScope& scope, const WorkflowOwnerBinding& owner, std::string_view request_key);
// Guard, preparation, creation; the background runner picks the run up.
Result<WorkflowRunRef> enqueue_workflow_run_in_scope(const WorkflowValidationServices& services,
                                                     std::string_view workflow_id,
                                                     const boost::json::value& input,
                                                     const WorkflowRunScope& scope);

// enqueue_workflow_run_in_scope under the id the caller fixed, as the child of the owner's
// execution run (the binding's owner run id).
Result<WorkflowRunRef> enqueue_owned_workflow_run(const WorkflowValidationServices& services,
                                                  std::string_view workflow_id, std::string run_id,
                                                  const boost::json::value& input,
                                                  const WorkflowRunScope& scope,
                                                  const WorkflowOwnerBinding& owner);

// Some node waits for a decision: high risk, or (with the engine's runtime) a capability or
// delivery node whose projection or catalogue target asks for approval.
bool workflow_has_approval_stop(const WorkflowDefinition& definition,
                                const WorkflowRuntimeServices* runtime);
// A test run that must halt at its first approval: refused without an approval stop, queued in
// the default scope with the three guard keys in its context; the runner picks it up.
Result<WorkflowRunRef> enqueue_guarded_smoke_workflow_run(const WorkflowEngine* engine,
                                                          std::string_view workflow_id,
                                                          const boost::json::value& input);

inline constexpr std::string_view kEngineUnavailable =
    "workflow_engine_unavailable: no capability dispatch is wired in this process";

// The Inbox task status that shows a run's status: "failed", "done", "canceled",
// "waiting_approval", else "in_progress".
std::string inbox_task_status_of_run(std::string_view run_status);
// Copies a run's status onto the live Inbox tasks linked to it (the 500 last updated); never
// fails the run.
void sync_workflow_inbox_task(const WorkflowRun& run);

}  // namespace nuvra::domain::workflow
