// Terminal triage and the run summary memory.
#include "domain/workflow/run_follow_ups.h"

#include <string>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_shared_pieces.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

// Turns a finished run into the two records other subsystems take, a trigger event and a summary,
// and hands them over through the services interface. The builders only read the run detail. The
// senders drop runs without a final status and turn a returned error into a warning, so no result
// flows back to the caller. The last function strings the steps together and expects a detail that
// has already been stored.
constexpr std::string_view kLogTarget = "nuvra::commands::workflow";

void warn(const std::string& line) { log::log(log::Level::kWarn, kLogTarget, "{}", line); }

}  // namespace

WorkflowTriggerEvent build_workflow_run_trigger_event(const WorkflowRunDetail& detail) {
  const WorkflowRun& run = detail.run;
  std::uint64_t failed = 0;
  // Failed and canceled nodes share one counter: a run whose nodes ended as success, failed and
  // canceled reports a nodeCount of 3 and a failedNodeCount of 2.
  for (const auto& n : detail.node_runs) failed += node_status_failed_or_canceled(n.status) ? 1 : 0;
  // The one constructor of a run's envelope; the details go in as its payload.
  WorkflowTriggerEvent event = workflow_run_trigger_envelope(
      run.id, run.workflow_id, run.status, run.company_id, run.project_id, nullptr);
  // This assignment replaces the whole metadata value, so anything to be added to it must come
  // afterwards. The public status is derived from run.status here and not copied from
  // run.public_status, which keeps the two entries consistent with each other.
  event.metadata = boost::json::object{
      {"workflowName", run.definition_snapshot.name},
      {"workflowVersion", run.workflow_version},
      {"status", run.status},
      {"publicStatus", parse_workflow_run_status(run.status)},
      {"error", run.error ? boost::json::value(*run.error) : boost::json::value(nullptr)},
      {"nodeCount", detail.node_runs.size()},
      {"failedNodeCount", failed}};
  return event;
}

WorkflowRunSummaryInput workflow_run_summary_input(const WorkflowRunDetail& detail) {
  const WorkflowRun& run = detail.run;
  // The values are matched to the struct's fields by position. Many neighbours are plain strings,
  // so a swapped pair would still compile; a new field has to be added at the same place in both.
  WorkflowRunSummaryInput summary{run.id,
                                  run.workflow_id,
                                  run.definition_snapshot.name,
                                  run.workflow_version,
                                  run.status,
                                  parse_workflow_run_status(run.status),
                                  run.company_id,
                                  run.project_id,
                                  run.inbox_task_id,
                                  run.started_at,
                                  run.finished_at,
                                  run.error,
                                  {}};
  for (const auto& n : detail.node_runs) {
    WorkflowRunSummaryNode node{n.node_id, n.status, n.error, {}};
    for (const auto& artifact : n.artifacts) {
      // Artifacts are free-form JSON. One that is not an object, or whose id is missing, not a
      // string or blank, is left out of the summary without a message; an id such as " a1 " is
      // kept as "a1".
      if (!artifact.is_object()) continue;
      const auto* id = artifact.get_object().if_contains("id");
      if (id != nullptr && id->is_string() && !is_blank(id->get_string())) {
        node.artifact_ids.emplace_back(trim(id->get_string()));
      }
    }
    summary.nodes.push_back(std::move(node));
  }
  return summary;
}

void triage_workflow_terminal_event(const WorkflowRunContextServices& services,
                                    const WorkflowRunDetail& detail) {
  if (!is_terminal_workflow_run_status(detail.run.status)) return;
  auto triaged = services.triage_trigger_envelope(build_workflow_run_trigger_event(detail));
  if (!triaged) {
    warn(fmt::format("[TriggerTriage] failed to triage workflow terminal event for {}: {}",
                     detail.run.id, triaged.error().text()));
    return;
  }
  // Runs only with the triage id from the call above, since the automation works on that record.
  if (auto applied = services.apply_inbox_automation(*triaged); !applied) {
    warn(
        fmt::format("[TriggerTriage] failed to apply Inbox automation for workflow terminal "
                    "event {}: {}",
                    detail.run.id, applied.error().text()));
  }
}

void persist_workflow_run_summary_memory(const WorkflowRunContextServices& services,
                                         const WorkflowRunDetail& detail) {
  if (!is_terminal_workflow_run_status(detail.run.status)) return;
  if (auto remembered = services.remember_workflow_run_summary(workflow_run_summary_input(detail));
      !remembered) {
    warn(fmt::format("[ContextMemory] failed to persist workflow run summary for {}: {}",
                     detail.run.id, remembered.error().text()));
  }
}

void follow_up_written_workflow_run(const WorkflowRunContextServices& services,
                                    const WorkflowRunDetail& detail) {
  // The first two steps check for a final status themselves. The three service calls after them
  // are made for whatever status the detail carries, so an implementation has to judge that
  // itself. Cleanup comes last and is given the status for this purpose.
  persist_workflow_run_summary_memory(services, detail);
  triage_workflow_terminal_event(services, detail);
  services.sync_workflow_inbox_task(detail);
  services.apply_workflow_default_event_rules(detail.run.id);
  services.cleanup_execution_resources(detail.run.id, detail.run.status);
}

}  // namespace nuvra::domain::workflow
