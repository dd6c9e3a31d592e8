// Handlers and bodies of the workflow run commands.
#include "commands/workflow/workflow_run_commands.h"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "domain/chat_store/run_lifecycle.h"
#include "domain/workflow/default_event_rules.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/execution_scope.h"
#include "domain/workflow/run_context_services.h"
#include "domain/workflow/run_start.h"
#include "domain/workflow/workflow_runner.h"
#include "invoke/handler_frame.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::workflow {

namespace wf = domain::workflow;
using invoke::json_arg;

namespace {

// Starts, queues, retries, approves, cancels and lists workflow runs by passing arguments on to
// the run domain. What differs between the commands is how they treat the installed engine. Worker
// ticks, retries and approvals need it to carry a run on and report its absence as an error;
// queueing needs just node validation services, which have a fallback; approvals and cancels also
// hand over a follow-ups object that looks for the engine itself. The engine is looked up at the
// time of the call and not kept, so the commands can be registered before one is installed.
Result<const wf::WorkflowEngine*> engine_for_tick() {
  const wf::WorkflowEngine* engine = wf::installed_workflow_engine();
  if (engine == nullptr) return fail(std::string(wf::kEngineUnavailable));
  return engine;
}

// What follows a run the commands end: the installed engine's follow-ups, looked up when they
// are called. Without an engine, summary memory and triage refuse with its absence (the
// follow-up logs that) and the Inbox task and event rules are brought along all the same.
class InstalledRunFollowUps final : public wf::WorkflowRunContextServices {
 public:
  Result<wf::GovernedSkillScope> resolve_governed_skill_scope(
      const std::optional<std::string>& project_id,
      const std::optional<std::string>& role_id) const override {
    // The lookup happens per call because the one follow_ups object lives for the whole program,
    // while the engine may be installed after it was made.
    NUVRA_TRY_LET(auto engine, engine_for_tick());
    return engine->runtime.run_context_services().resolve_governed_skill_scope(project_id, role_id);
  }
  Result<std::shared_ptr<const wf::WorkflowMemoryRecords>> context_memory_for_account()
      const override {
    NUVRA_TRY_LET(auto engine, engine_for_tick());
    return engine->runtime.run_context_services().context_memory_for_account();
  }
  Result<wf::WorkflowMemorySelection> select_context_memory(
      const wf::WorkflowMemoryQuery& query,
      const wf::WorkflowMemoryRecords& records) const override {
    NUVRA_TRY_LET(auto engine, engine_for_tick());
    return engine->runtime.run_context_services().select_context_memory(query, records);
  }
  Status remember_workflow_run_summary(const wf::WorkflowRunSummaryInput& summary) const override {
    NUVRA_TRY_LET(auto engine, engine_for_tick());
    return engine->runtime.run_context_services().remember_workflow_run_summary(summary);
  }
  Result<std::string> triage_trigger_envelope(
      const wf::WorkflowTriggerEvent& event) const override {
    NUVRA_TRY_LET(auto engine, engine_for_tick());
    return engine->runtime.run_context_services().triage_trigger_envelope(event);
  }
  Status apply_inbox_automation(std::string_view triage_id) const override {
    NUVRA_TRY_LET(auto engine, engine_for_tick());
    return engine->runtime.run_context_services().apply_inbox_automation(triage_id);
  }
  // Returns nothing, so a missing engine cannot be reported and the work is done by the domain
  // function instead, which takes the run alone and not the whole detail. The wf:: prefix is
  // needed there: the bare name would find this member.
  void sync_workflow_inbox_task(const wf::WorkflowRunDetail& detail) const override {
    if (const wf::WorkflowEngine* engine = wf::installed_workflow_engine()) {
      engine->runtime.run_context_services().sync_workflow_inbox_task(detail);
    } else {
      wf::sync_workflow_inbox_task(detail.run);
    }
  }
  // Makes the same choice as for the Inbox task: the engine's rules if there is one, otherwise the
  // default rules applied directly, with no error left for the caller.
  void apply_workflow_default_event_rules(std::string_view run_id) const override {
    if (const wf::WorkflowEngine* engine = wf::installed_workflow_engine()) {
      engine->runtime.run_context_services().apply_workflow_default_event_rules(run_id);
    } else {
      wf::apply_default_event_rules_logged(run_id);
    }
  }
  void cleanup_execution_resources(std::string_view run_id,
                                   std::string_view status) const override {
    // Does not ask for the engine: the cleanup goes to the chat store either way, with the fixed
    // text "workflow" beside the run id.
    domain::chat_store::cleanup_execution_resources(run_id, "workflow", status);
  }
};

const wf::WorkflowRunContextServices& run_follow_ups() {
  // Built on the first call and shared from then on. It has no fields, so commands running at the
  // same time can use it together.
  static const InstalledRunFollowUps follow_ups;
  return follow_ups;
}

const wf::WorkflowValidationServices& node_services() {
  const wf::WorkflowEngine* engine = wf::installed_workflow_engine();
  // An installed engine's own services win, so nodes are checked with the services that belong to
  // it. Otherwise the current validation services are used, and queueing does not depend on an
  // engine.
  return engine ? engine->node_services : wf::current_validation_services();
}

}  // namespace

Result<std::vector<WorkflowSummaryView>> workflow_list() {
  NUVRA_TRY_LET(auto definitions, wf::list_workflow_definitions_sorted());
  const auto counts = wf::count_role_workflow_bindings();
  std::vector<WorkflowSummaryView> out;
  for (const auto& d : definitions) {
    WorkflowSummaryView v = workflow_summary_of_definition(d);
    // A workflow with no bound role shows 0, not null: null is what the plain summary gives when
    // nobody has counted.
    v.bound_role_count = 0;
    for (const auto& c : counts) {
      if (c.workflow_id == d.id) v.bound_role_count = c.count;
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<wf::WorkflowRunRef> workflow_run_start(const std::string& workflow_id,
                                              const boost::json::value& input) {
  // Comes before the scope lookup and the start, so a read-only refusal has touched nothing.
  NUVRA_TRY(storage::guard_read_only_write("workflow.run.start"));
  NUVRA_TRY_LET(auto scope, wf::default_workflow_run_scope());
  return wf::start_workflow_run(wf::installed_workflow_engine(), workflow_id, input, scope);
}

Result<wf::WorkflowRunRef> workflow_run_enqueue(const std::string& workflow_id,
                                                const boost::json::value& input) {
  // Uses the same default scope as a direct start, but passes validation services and not the
  // engine, so a run can be queued while none is installed.
  NUVRA_TRY_LET(auto scope, wf::default_workflow_run_scope());
  return wf::enqueue_workflow_run_in_scope(node_services(), workflow_id, input, scope);
}

Result<wf::WorkflowRunScope> validate_workflow_run_scope(const WorkflowRunScopeRequest& request) {
  // The ids in the request are what the caller asks for; the scope takes the values that came out
  // of the check. The source likewise comes from the check and not from the caller.
  NUVRA_TRY_LET(auto validated,
                wf::validate_workflow_execution_scope(request.project_id, request.role_id));
  wf::WorkflowRunScope scope;
  scope.project_id = std::move(validated.project_id);
  scope.role_id = std::move(validated.role_id);
  scope.source = std::move(validated.source);
  return scope;
}

Result<wf::WorkflowRunRef> workflow_run_enqueue_scoped(const std::string& workflow_id,
                                                       const boost::json::value& input,
                                                       const WorkflowRunScopeRequest& request) {
  // A scope that fails its check ends the command here, before a run is queued.
  NUVRA_TRY_LET(auto scope, validate_workflow_run_scope(request));
  return wf::enqueue_workflow_run_in_scope(node_services(), workflow_id, input, scope);
}

Result<wf::WorkflowWorkerTickReport> workflow_run_worker_tick(std::optional<std::uint32_t> limit) {
  // Checked before the engine, so in read-only mode the answer is the read-only text even when no
  // engine is installed.
  NUVRA_TRY(storage::guard_read_only_write("workflow.run.worker_tick"));
  NUVRA_TRY_LET(auto engine, engine_for_tick());
  return wf::run_workflow_worker_tick(*engine, limit);
}

Result<std::string> workflow_run_retry_node(const std::string& run_id, const std::string& node_id) {
  NUVRA_TRY_LET(auto new_run, wf::retry_workflow_node(node_services(), run_id, node_id));
  NUVRA_TRY_LET(auto engine, engine_for_tick());
  // The tick is aimed at the new run, not at the one being retried. It runs inline, so the command
  // answers after this tick has returned.
  NUVRA_TRY(wf::run_workflow_worker_tick_inline(*engine, new_run));
  // Names both runs, so that the audit log links the retry to its origin. It is written after the
  // tick succeeded.
  storage::append_manager_audit_line(
      "workflow.run.retry_node",
      fmt::format("run_id={}, retry_run_id={}, node_id={}", run_id, new_run, node_id));
  // The caller has to follow this id from now on; the id it sent still names the earlier run.
  return new_run;
}

Result<bool> workflow_approval_submit(const std::string& run_id, const std::string& node_id,
                                      const std::string& decision,
                                      const std::optional<std::string>& comment) {
  NUVRA_TRY_LET(auto approved,
                wf::decide_workflow_approval(run_follow_ups(), run_id, node_id, decision, comment));
  // Only an approval makes the run go on, so the tick and the audit line belong to this branch,
  // and the audit text can hold a fixed decision=approve.
  if (approved) {
    NUVRA_TRY_LET(auto engine, engine_for_tick());
    NUVRA_TRY(wf::run_workflow_worker_tick_inline(*engine, run_id));
    storage::append_manager_audit_line(
        "workflow.approval.submit",
        fmt::format("run_id={}, node_id={}, decision=approve", run_id, node_id));
  }
  // True says that the decision was taken without an error, not that it was an approval: one that
  // did not approve also ends here.
  return true;
}

Result<bool> workflow_run_cancel(const std::string& run_id) {
  // Needs no engine: the follow-ups look for one themselves, and bring the Inbox task and event
  // rules along without it.
  return wf::cancel_workflow_run(run_follow_ups(), run_id);
}

Status register_workflow_run_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(table, "workflow_list", workflow_list));
  // Blocking commands carry a second name beside the command's own. It need not be unique: both
  // plain and scoped enqueue use "workflow.prepare_enqueue".
  NUVRA_TRY(invoke::add_blocking_command(table, "workflow_run_start", "workflow.prepare_start",
                                         workflow_run_start, json_arg<std::string>("workflowId"),
                                         json_arg<boost::json::value>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "workflow_run_enqueue", "workflow.prepare_enqueue",
                                         workflow_run_enqueue, json_arg<std::string>("workflowId"),
                                         json_arg<boost::json::value>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "workflow_run_enqueue_scoped", "workflow.prepare_enqueue", workflow_run_enqueue_scoped,
      json_arg<std::string>("workflowId"), json_arg<boost::json::value>("input"),
      json_arg<WorkflowRunScopeRequest>("scope")));
  // The lambda fetches the engine when the command is called; taking it here would freeze whatever
  // was installed at registration.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "workflow_run_enqueue_guarded_smoke", "workflow.prepare_guarded_smoke",
      [](const std::string& workflow_id, const boost::json::value& input) {
        return wf::enqueue_guarded_smoke_workflow_run(wf::installed_workflow_engine(), workflow_id,
                                                      input);
      },
      json_arg<std::string>("workflowId"), json_arg<boost::json::value>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "execution_resource_snapshot",
                                     []() -> Result<wf::ExecutionResourceSnapshot> {
                                       return wf::build_execution_resource_snapshot();
                                     }));
  NUVRA_TRY(invoke::add_blocking_command(table, "workflow_run_worker_tick",
                                         "workflow.run.worker_tick", workflow_run_worker_tick,
                                         json_arg<std::optional<std::uint32_t>>("limit")));
  // The six filters are gathered into the query by position, so their order in the braces has to
  // follow the fields of that struct. The company and project ids have the same type, so a swap
  // would compile unnoticed.
  NUVRA_TRY(invoke::add_sync_command(
      table, "workflow_run_list",
      [](const std::optional<std::string>& workflow_id, std::optional<std::uint32_t> page,
         std::optional<std::uint32_t> page_size, const std::optional<std::string>& company_id,
         const std::optional<std::string>& project_id, const std::optional<std::string>& status) {
        return wf::list_workflow_runs_for_company(
            {workflow_id, page, page_size, company_id, project_id, status});
      },
      json_arg<std::optional<std::string>>("workflowId"),
      json_arg<std::optional<std::uint32_t>>("page"),
      json_arg<std::optional<std::uint32_t>>("pageSize"),
      json_arg<std::optional<std::string>>("companyId"),
      json_arg<std::optional<std::string>>("projectId"),
      json_arg<std::optional<std::string>>("status")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "workflow_run_get",
      [](const std::string& run_id) { return wf::load_workflow_run_for_quick_entry(run_id); },
      json_arg<std::string>("runId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "workflow_run_latest_by_workflow_ids",
      [](const std::vector<std::string>& ids) {
        return wf::latest_workflow_runs_by_workflow_ids(ids);
      },
      json_arg<std::vector<std::string>>("workflowIds")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "workflow_artifact_download",
      [](const std::string& run_id, const std::string& node_id, const std::string& artifact_id) {
        return wf::workflow_artifact_download(run_id, node_id, artifact_id);
      },
      json_arg<std::string>("runId"), json_arg<std::string>("nodeId"),
      json_arg<std::string>("artifactId")));
  NUVRA_TRY(invoke::add_blocking_command(table, "workflow_run_cancel", "workflow.cancel",
                                         workflow_run_cancel, json_arg<std::string>("runId")));
  NUVRA_TRY(invoke::add_blocking_command(table, "workflow_run_retry_node", "workflow.prepare_retry",
                                         workflow_run_retry_node, json_arg<std::string>("runId"),
                                         json_arg<std::string>("nodeId")));
  // The comment is the one optional argument. The decision arrives as plain text and is
  // interpreted by decide_workflow_approval, not here.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "workflow_approval_submit", "workflow.prepare_approval", workflow_approval_submit,
      json_arg<std::string>("runId"), json_arg<std::string>("nodeId"),
      json_arg<std::string>("decision"), json_arg<std::optional<std::string>>("comment")));
  return ok();
}

}  // namespace nuvra::commands::workflow
