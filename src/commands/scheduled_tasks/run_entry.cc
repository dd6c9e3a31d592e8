// The run entry and execution by target.
#include "commands/scheduled_tasks/run_entry.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "commands/scheduled_tasks/capability_target.h"
#include "commands/scheduled_tasks/channel_delivery.h"
#include "commands/scheduled_tasks/chat_delivery.h"
#include "commands/scheduled_tasks/delivery_escalation.h"
#include "commands/scheduled_tasks/inbox_delivery.h"
#include "commands/scheduled_tasks/inbox_triage.h"
#include "commands/scheduled_tasks/personal_agent_target.h"
#include "commands/scheduled_tasks/run_finish.h"
#include "commands/scheduled_tasks/skill_visibility.h"
#include "commands/scheduled_tasks/work_pack_settle_command.h"
#include "domain/loop_contract/loop_layer.h"
#include "domain/scheduled_tasks/work_pack_runs.h"
#include "domain/scheduled_tasks/workspace_access.h"
#include "domain/workflow/run_start.h"
#include "domain/workflow/workflow_runner.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/installed_hooks.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace st = domain::scheduled_tasks;
namespace lc = domain::loop_contract;
namespace wf = domain::workflow;

// Takes one scheduled task through its run. run_scheduled_task checks access, resolves the scope
// and starts the run, then loops over admission, pending escalation, the Loop Layer, the target
// and channel delivery until the run no longer awaits a replan; chat, inbox and triage come after
// the loop. An error from a target becomes a failed outcome and is still delivered, while an error
// from preparation or channel delivery is returned at once. The Work Pack starter is process-wide
// state behind a mutex, installed separately and copied out before use.
constexpr std::uint32_t kWorkPackTargetSettleLimit = 50;
constexpr std::string_view kOpenClawSkipped =
    "OpenClaw cron backend is experimental. Nuvra OS daemon keeps the Nuvra-owned schedule "
    "active; native OpenClaw cron delegation is not enabled yet.";

// The scope travels with the run because it is needed again after execution, when skill visibility
// is attached to the output.
struct PreparedRun {
  ScheduledTaskRun run;
  ResolvedWorkScope scope;
};

// Access and scope come before the start, so a refusal by either returns without a run having been
// started. The run that comes back need not be running, which is why the caller checks its status
// first.
Result<PreparedRun> prepare_scheduled_execution(const ScheduledTask& task,
                                                std::string_view trigger_kind,
                                                const std::optional<std::string>& request_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(domain::company::request_workspace_access(
      c, task.project_id, domain::company::MemberAction::kStartExecution));
  NUVRA_TRY_LET(ResolvedWorkScope scope, resolve_scheduled_task_work_scope(task));
  NUVRA_TRY_LET(ScheduledTaskRun run,
                st::start_scheduled_task_owner_run(task, trigger_kind, request_id));
  return PreparedRun{std::move(run), std::move(scope)};
}

ScheduledTaskExecutionOutcome failed_outcome(std::string error) {
  // Built before the return because it copies the text that is moved into the outcome there.
  json::object output{{"message", error}};
  return ScheduledTaskExecutionOutcome{"failed", std::nullopt, std::nullopt, std::move(error),
                                       std::move(output)};
}

// A denied run ends blocked before dispatch, with the Loop Layer's evidence.
Result<std::optional<ScheduledTaskRun>> block_scheduled_run_by_loop_layer(
    const ScheduledTask& task, const ScheduledTaskRun& run, std::string_view trigger_kind,
    bool reschedule) {
  const lc::LoopSource source = lc::build_scheduled_loop_source(task, trigger_kind);
  const lc::LoopLayerDecision decision = lc::evaluate_scheduled_loop_layer(task, trigger_kind);
  // Any decision other than "deny" lets the run go on; the empty optional tells the caller to
  // continue with the target.
  if (decision.decision != "deny") return std::optional<ScheduledTaskRun>();
  json::value output = json::object{{"message", decision.message},
                                    {"loopLayer", lc::build_loop_layer_evidence(source, decision)}};
  output = attach_run_context_links(task, run, "blocked", std::move(output));
  // Comes before the terminal state: if the escalation cannot be created, the error is returned
  // and the run is not committed as blocked.
  if (payload_flag(task.execution_payload_json, "deliverToChannel")) {
    NUVRA_TRY(create_scheduled_delivery_escalation(task, run, decision.reason_code));
  }
  NUVRA_TRY_LET(ScheduledTaskRun finished,
                st::commit_scheduled_run_terminal_state(
                    run.id, {"blocked", std::string("loop_layer"), source.loop_run_id,
                             decision.reason_code, std::move(output)}));
  // The run ends "blocked", but the task's attempt counts as "failed". It is recorded only after
  // the terminal state was committed.
  NUVRA_TRY(st::record_scheduled_task_attempt(task.id, "failed", decision.reason_code, reschedule));
  storage::append_manager_audit_line(
      "scheduled_task.loop_blocked",
      fmt::format("task_id={}, run_id={}, trigger={}, reason_code={}", task.id, run.id,
                  trigger_kind, decision.reason_code));
  return std::optional<ScheduledTaskRun>(std::move(finished));
}

Result<ScheduledTaskExecutionOutcome> execute_workflow_target(const ScheduledTask& task,
                                                              const ScheduledTaskRun& run) {
  if (!task.target_ref || is_blank(*task.target_ref))
    return fail("workflow 目标需要填写 targetRef");
  const std::string workflow_id(trim(*task.target_ref));
  json::value input = task.execution_payload_json;
  // Only an empty object is filled from the prompt, under both keys. A payload such as {"x": 1}
  // goes to the workflow as it stands, without the prompt.
  if (input.is_object() && input.get_object().empty()) {
    input = json::object{{"prompt", task.prompt}, {"task", task.prompt}};
  }
  // The task's own project replaces a projectId given in the payload. Input that is not an object
  // has no place for it and stays unchanged.
  if (task.project_id && !is_blank(*task.project_id) && input.is_object()) {
    input.get_object()["projectId"] = std::string(trim(*task.project_id));
  }
  // A refusal here ends the target before a workflow run is started.
  NUVRA_TRY(storage::guard_read_only_write("workflow.run.start"));
  wf::WorkflowRunScope scope;
  scope.project_id = task.project_id;
  scope.source = "scheduled_task";
  // The last argument is the same whenever this run is executed: run r1 with workflow w1 gives
  // "scheduled-task-run:r1:w1". The task's next run differs in its first part, so the two starts
  // stay distinct.
  NUVRA_TRY_LET(
      wf::WorkflowRunRef started,
      wf::start_owned_workflow_run(wf::installed_workflow_engine(), workflow_id, input, scope,
                                   wf::WorkflowOwnerBinding{"scheduled_task", task.id, run.id},
                                   fmt::format("scheduled-task-run:{}:{}", run.id, workflow_id)));
  // Success means the workflow run was started; its result is not awaited here.
  return ScheduledTaskExecutionOutcome{
      "success", std::string("workflow_run"), started.run_id, std::nullopt,
      json::object{{"workflowId", workflow_id}, {"runId", started.run_id}}};
}

// Being local to the function, the mutex is built on first use, so an installer that runs during
// static initialization finds it ready.
std::mutex& starter_mutex() {
  static std::mutex m;
  return m;
}
// Returns the shared slot itself, so callers must hold starter_mutex while they read or replace
// it.
WorkPackInstanceStarter& installed_starter() {
  static WorkPackInstanceStarter starter;
  return starter;
}

// {"error": <text>} when the settlement is refused or fails, else what it settled.
json::value settle_started_work_pack_runs() {
  // The command takes only a limit, so it settles due runs in general and the report can name runs
  // other than the one just started.
  auto report = settle_due_work_pack_runs_command(kWorkPackTargetSettleLimit);
  if (!report) return json::object{{"error", report.error().text()}};
  json::array ids;
  for (const json::value& settled : report->runs) {
    boost::system::error_code ec;
    // With an error code, a missing path gives null instead of an exception. An entry without a
    // string id is left out of runIds, while settledCount still comes from the report, so the two
    // can differ.
    if (const json::value* id = settled.find_pointer("/run/id", ec); id && id->is_string()) {
      ids.push_back(*id);
    }
  }
  json::array errors;
  for (const std::string& e : report->errors) errors.emplace_back(e);
  return json::object{{"settledCount", report->settled_count},
                      {"runIds", std::move(ids)},
                      {"errors", std::move(errors)}};
}

// The scheduled run's execution run owns the start, so a resumed run meets the same Work Pack
// run instead of starting a second one.
Result<ScheduledTaskExecutionOutcome> execute_work_pack_target(const ScheduledTask& task,
                                                               const ScheduledTaskRun& run) {
  if (!task.target_ref || is_blank(*task.target_ref)) {
    return fail("Work Pack 计划任务需要填写 targetRef");
  }
  WorkPackInstanceStarter starter;
  {
    // The starter is copied under the lock and called after its release, so a slow start does not
    // hold up an installer or another run, and the starter may itself reach the hook without a
    // deadlock.
    std::lock_guard lock(starter_mutex());
    starter = installed_starter();
  }
  if (!starter) {
    return fail(
        "work_pack_instance_run_unavailable: the Work Pack store is not part of this build");
  }
  if (!run.execution_run_id) return fail("Scheduled owner execution missing: {}", run.id);
  // The payload's "body" when it says something, else the prompt.
  std::string body(trim(task.prompt));
  if (const json::object* payload = task.execution_payload_json.if_object()) {
    const json::value* given = payload->if_contains("body");
    if (given && given->is_string() && !is_blank(given->get_string())) {
      body = std::string(trim(given->get_string()));
    }
  }
  NUVRA_TRY_LET(StartedWorkPackRun started,
                starter(std::string(trim(*task.target_ref)),
                        "Scheduled " + std::string(trim(task.title)), body, *run.execution_run_id));
  // The run's workflow gets its tick and the due runs their settlement now, so a run that
  // finished at once is judged (and delivered) finished; neither ever fails the target.
  const json::value settle = settle_started_work_pack_runs();
  // The values from the start serve as the fallback if the run cannot be read again below.
  std::string status = std::move(started.status);
  std::optional<std::string> inbox = std::move(started.inbox_task_id);
  std::optional<std::string> deliverable = std::move(started.deliverable_id);
  // Read after the settlement, which may have changed the run. All three values are replaced
  // together, so the output does not mix the state at the start with the later one.
  if (auto reread = st::get_work_pack_instance_run(started.run_id)) {
    status = std::move(reread->status);
    inbox = std::move(reread->inbox_task_id);
    deliverable = std::move(reread->deliverable_id);
  }
  auto text_or_null = [](const std::optional<std::string>& s) {
    return s ? json::value(*s) : json::value(nullptr);
  };
  // The outcome is "success" once the Work Pack run has started, whatever its status. How far it
  // got is in workPackStatus, and a settlement error shows only under "settle".
  return ScheduledTaskExecutionOutcome{
      "success", std::string("work_pack_instance_run"), started.run_id, std::nullopt,
      json::object{{"workPackInstanceId", std::string(trim(*task.target_ref))},
                   {"workPackRunId", started.run_id},
                   {"workPackStatus", std::move(status)},
                   {"workflowRunId", started.workflow_run_id},
                   {"inboxTaskId", text_or_null(inbox)},
                   {"deliverableId", text_or_null(deliverable)},
                   {"settle", settle}}};
}

// A slot whose run had ended when an earlier process stopped before recording the task's
// attempt: the attempt is recorded now, or the task would keep its slot and stop advancing.
void record_unrecorded_slot_attempt(const ScheduledRunRequest& request,
                                    const ScheduledTaskRun& run) {
  const ScheduledTask& task = request.task;
  // Only the slot the task still waits on counts. With next_run_at T1, a run keyed "scheduled:T1"
  // is recorded; once the task has moved on to T2 the keys differ and nothing is recorded again.
  // Manual triggers and requests that do not reschedule are left out.
  if (request.trigger_kind != "scheduled" || !request.reschedule ||
      run.trigger_kind != "scheduled" || !task.next_run_at ||
      run.schedule_slot_key != "scheduled:" + *task.next_run_at) {
    return;
  }
  // A failure is only logged, because the caller returns the finished run either way.
  auto recorded = st::record_scheduled_task_attempt(task.id, attempt_status_of(run.status),
                                                    run.error, request.reschedule);
  if (!recorded) {
    NUVRA_LOG_WARN(
        kScheduledTasksLog,
        "[ScheduledTasks] could not record the attempt of finished run {} task_id={}: {}", run.id,
        task.id, recorded.error());
  }
}

void log_delivery_failure(std::string_view run_id, std::string_view where, const Error& error) {
  NUVRA_LOG_WARN(kScheduledTasksLog, "[ScheduledTasks] failed to deliver run {} to {}: {}", run_id,
                 where, error);
}

}  // namespace

void install_work_pack_instance_starter(WorkPackInstanceStarter starter) {
  // Read before the move, which may leave the parameter empty. An empty starter is accepted and
  // uninstalls the hook, after which Work Pack targets fail as unavailable.
  const bool installed = static_cast<bool>(starter);
  std::lock_guard lock(starter_mutex());
  installed_starter() = std::move(starter);
  if (installed) note_hook_installed("work_pack_instance_starter");
}

Result<ScheduledTaskExecutionOutcome> execute_scheduled_task_run(const ScheduledTask& task,
                                                                 const ScheduledTaskRun& run) {
  // The backend is tested before the target kind, so such a task is skipped whatever its target.
  // As an outcome and not an error, the skip still passes through channel delivery.
  if (task.backend == "openclaw_cron") {
    return ScheduledTaskExecutionOutcome{
        "skipped", std::string("openclaw_cron"), std::nullopt, std::nullopt,
        json::object{{"message", kOpenClawSkipped}, {"taskId", task.id}}};
  }
  const std::string& kind = task.target_kind;
  if (kind == "chat") return execute_chat_target(task, run);
  if (kind == "role") return execute_role_target(task, run);
  if (kind == "capability") return execute_scheduled_capability_target(task, run);
  if (kind == "workflow") return execute_workflow_target(task, run);
  if (kind == "work_pack_instance") return execute_work_pack_target(task, run);
  // run_scheduled_task turns this error into a failed outcome, so an unknown kind ends as a failed
  // run and not as a failed call.
  return fail("不支持的计划任务执行目标: {}", kind);
}

Result<ScheduledTaskRun> run_scheduled_task(const ScheduledRunRequest& request) {
  const ScheduledTask task = request.task;
  const std::string& trigger = request.trigger_kind;
  NUVRA_TRY_LET(PreparedRun prepared, run_labelled_step("scheduled_task.prepare_execution", [&] {
                  return prepare_scheduled_execution(task, trigger, request.request_id);
                }));
  // Only the run is moved out; prepared.scope must stay intact for the loop below.
  ScheduledTaskRun run = std::move(prepared.run);
  // A run that has already ended is not executed or delivered again; at most its missing attempt
  // is recorded.
  if (run.status != "running") {
    record_unrecorded_slot_attempt(request, run);
    return run;
  }
  while (true) {
    // Matters from the second pass on: a run that awaits a replan but is no longer running is
    // returned here, without the audit line, deliveries and triage below.
    if (run.status != "running") return run;
    // Checked again on every pass, since admission can change between two attempts. A refusal goes
    // to the blocking step with its text instead of being returned as an error.
    if (Status admitted = admit_scheduled_task_execution(task.project_id); !admitted) {
      return block_run_on_admission_failure(task, run, request.reschedule, admitted.error().text(),
                                            std::nullopt);
    }
    // Comes before the Loop Layer and the target, so a run that this step settles is returned
    // without executing the target again.
    NUVRA_TRY_LET(std::optional<ScheduledTaskRun> pending,
                  resume_pending_loop_escalation(task, run, request.reschedule));
    if (pending) return std::move(*pending);
    NUVRA_TRY_LET(std::optional<ScheduledTaskRun> blocked,
                  block_scheduled_run_by_loop_layer(task, run, trigger, request.reschedule));
    if (blocked) return std::move(*blocked);
    auto executed = run_labelled_step("scheduled_task.execute_target",
                                      [&] { return execute_scheduled_task_run(task, run); });
    // The error is turned into an outcome instead of being returned, so a failed target still
    // reaches channel delivery and the deliveries after it.
    ScheduledTaskExecutionOutcome outcome =
        executed ? std::move(*executed) : failed_outcome(executed.error().text());
    outcome.output =
        attach_scheduled_run_skill_visibility(std::move(outcome.output), prepared.scope);
    // The run is replaced by the one delivery returns, and its status decides about another pass
    // and goes into the audit line. An error here leaves the function before chat, inbox and
    // triage.
    NUVRA_TRY_ASSIGN(run,
                     deliver_scheduled_run_to_channel(task, run.id, outcome, request.reschedule));
    // A run that awaits a replan goes through every gate again with the same run id, so the keys
    // that targets derive from it stay the same.
    if (!run_awaits_replan(run)) break;
  }
  storage::append_manager_audit_line(
      request.audit_category, fmt::format("task_id={}, run_id={}, trigger={}, status={}", task.id,
                                          run.id, trigger, run.status));
  // The two deliveries are independent: each has its own payload flag, and a failure is logged
  // without stopping the other or changing the returned run.
  if (payload_flag(task.execution_payload_json, "deliverToChat")) {
    auto delivered = run_labelled_step("scheduled_task_deliver_run_to_chat",
                                       [&] { return deliver_scheduled_run_to_chat(run.id); });
    if (!delivered) log_delivery_failure(run.id, "chat", delivered.error());
  }
  if (payload_flag(task.execution_payload_json, "deliverToInbox")) {
    auto delivered = run_labelled_step("scheduled_task_deliver_run_to_inbox",
                                       [&] { return deliver_scheduled_run_to_inbox(run.id); });
    if (!delivered) log_delivery_failure(run.id, "inbox", delivered.error());
  }
  // Comes last, after both deliveries were tried, and is reached only by runs that left the loop
  // at its end. Runs returned by an earlier gate skip it.
  triage_scheduled_task_run(task, run, trigger);
  return run;
}

}  // namespace nuvra::commands::scheduled_tasks
