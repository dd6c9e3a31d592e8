// Admission block, escalation check, re-plan test, context links and the finish of a run.
#include "commands/scheduled_tasks/run_finish.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "domain/scheduled_tasks/task_store.h"
#include "domain/scheduled_tasks/workspace_access.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace st = domain::scheduled_tasks;

const json::value* at_pointer(const json::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  return value.find_pointer(pointer, ec);
}

bool text_at_equals(const json::value& value, std::string_view pointer, std::string_view text) {
  const json::value* v = at_pointer(value, pointer);
  return v && v->is_string() && v->get_string() == text;
}

// A member's text, trimmed; none when absent, not text or blank.
std::optional<std::string> trimmed_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

std::string text_member_or_empty(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

void append_normalized_context_refs(const json::value* list, json::array& out) {
  if (list == nullptr || !list->is_array()) return;
  for (const json::value& element : list->get_array()) {
    if (!element.is_object()) continue;
    const json::object& o = element.get_object();
    const json::value* kind =
        o.contains("sourceKind") ? o.if_contains("sourceKind") : o.if_contains("kind");
    const json::value* id =
        o.contains("sourceId") ? o.if_contains("sourceId") : o.if_contains("id");
    if (!kind || !kind->is_string() || is_blank(kind->get_string()) || !id || !id->is_string() ||
        is_blank(id->get_string())) {
      continue;
    }
    out.push_back(json::object{{"sourceKind", std::string(trim(kind->get_string()))},
                               {"sourceId", std::string(trim(id->get_string()))},
                               {"path", text_member_or_empty(o, "path")},
                               {"title", text_member_or_empty(o, "title")},
                               {"summary", text_member_or_empty(o, "summary")},
                               {"trustSurfaceKind", text_member_or_empty(o, "trustSurfaceKind")},
                               {"trustLevel", "data_context_only"},
                               {"rawContentIncluded", false}});
  }
}

void audit(std::string_view category, std::string_view message) {
  storage::append_manager_audit_line(category, message);
}

// The Inbox escalation of a blocked loop run belongs to the delivery reconciliation, which is
// not part of this build: the run ends blocked with its reason and the task records a failed
// attempt, and nothing is put in the Inbox.
Result<ScheduledTaskRun> escalate_scheduled_loop_failure(const ScheduledTask& task,
                                                         const ScheduledTaskRun& run,
                                                         bool reschedule, std::string_view reason,
                                                         const json::value& contract) {
  NUVRA_LOG_WARN(kScheduledTasksLog,
                 "[ScheduledTasks] no Inbox escalation in this build; run {} of task {} ends "
                 "blocked with {}",
                 run.id, task.id, reason);
  NUVRA_TRY_LET(ScheduledTaskRun finished, st::commit_scheduled_run_terminal_state(
                                               run.id, {"blocked", std::nullopt, std::nullopt,
                                                        std::string(reason), contract}));
  NUVRA_TRY(st::record_scheduled_task_attempt(task.id, "failed", std::string(reason), reschedule));
  return finished;
}

}  // namespace

bool payload_flag(const json::value& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  const json::value* v = payload.get_object().if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

std::string attempt_status_of(std::string_view run_status) {
  return run_status == "blocked" ? "failed" : std::string(run_status);
}

Status admit_scheduled_task_execution(const std::optional<std::string>& project_id) {
  return run_labelled_step("scheduled_task.execution_admission", [&]() -> Status {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY(domain::company::request_workspace_access(
        c, project_id, domain::company::MemberAction::kStartExecution));
    return ok();
  });
}

Result<ScheduledTaskRun> block_run_on_admission_failure(
    const ScheduledTask& task, const ScheduledTaskRun& run, bool reschedule,
    std::string_view admission_error, const std::optional<ScheduledTaskExecutionOutcome>& outcome) {
  static constexpr std::array<std::string_view, 4> kCodes = {
      "work_scope_membership_unresolved", "work_scope_membership_denied",
      "work_scope_membership_stale", "work_scope_admission_unavailable"};
  const std::string_view head = admission_error.substr(0, admission_error.find(':'));
  const std::string code(std::find(kCodes.begin(), kCodes.end(), head) != kCodes.end()
                             ? head
                             : "work_scope_admission_unavailable");
  ScheduledTaskExecutionOutcome end{
      "blocked", std::nullopt, std::nullopt, code,
      json::object{{"reasonCode", code}, {"rawOutputIncluded", false}}};
  if (outcome) {
    end.execution_ref_kind = outcome->execution_ref_kind;
    end.execution_ref_id = outcome->execution_ref_id;
  }
  NUVRA_TRY_LET(ScheduledTaskRun finished, st::commit_scheduled_run_terminal_state(run.id, end));
  NUVRA_TRY(st::record_scheduled_task_attempt(task.id, "failed", code, reschedule));
  audit("scheduled_task.membership_blocked",
        fmt::format("task_id={}, run_id={}, reason_code={}", task.id, run.id, code));
  return finished;
}

Result<std::optional<ScheduledTaskRun>> resume_pending_loop_escalation(const ScheduledTask& task,
                                                                       const ScheduledTaskRun& run,
                                                                       bool reschedule) {
  if (!text_at_equals(run.output_json, "/loopContractV1/escalation/status", "pending")) {
    return std::optional<ScheduledTaskRun>();
  }
  std::string reason = "scheduled_loop_delivery_blocked";
  if (const json::value* code =
          at_pointer(run.output_json, "/loopContractV1/escalation/reasonCode");
      code && code->is_string() && !is_blank(code->get_string())) {
    reason = std::string(trim(code->get_string()));
  }
  NUVRA_TRY_LET(ScheduledTaskRun finished,
                escalate_scheduled_loop_failure(task, run, reschedule, reason, run.output_json));
  return std::optional<ScheduledTaskRun>(std::move(finished));
}

bool run_awaits_replan(const ScheduledTaskRun& run) {
  return run.status == "running" &&
         text_at_equals(run.output_json, "/loopContractV1/progress/phase", "plan") &&
         text_at_equals(run.output_json, "/loopContractV1/progress/nextAction/kind", "replan");
}

json::array scheduled_task_context_refs(const json::value& payload) {
  json::array refs;
  append_normalized_context_refs(at_pointer(payload, "/nuvra/contextRefs"), refs);
  if (payload.is_object())
    append_normalized_context_refs(payload.get_object().if_contains("sourceRefs"), refs);
  return refs;
}

json::value attach_run_context_links(const ScheduledTask& task, const ScheduledTaskRun& run,
                                     std::string_view status, json::value output) {
  if (!output.is_object()) output = json::object();
  json::object& out = output.get_object();
  const json::array refs = scheduled_task_context_refs(task.execution_payload_json);
  std::string summary;
  for (std::string_view key : {"resultText", "assistantText", "message"}) {
    if (auto text = trimmed_member(out, key)) {
      summary = *text;
      break;
    }
  }
  json::array links;
  for (const json::value& ref : refs) {
    links.push_back(
        json::object{{"sourceRef", ref},
                     {"taskId", task.id},
                     {"runId", run.id},
                     {"status", status},
                     {"nextAction", status == "failed" ? "review_failure" : "review_result"},
                     {"summary", summary},
                     {"rawContentIncluded", false}});
  }
  json::value nuvra = json::object();
  if (const json::value* existing = out.if_contains("nuvra"); existing && existing->is_object()) {
    nuvra = *existing;
  }
  nuvra.get_object()["contextLinks"] = std::move(links);
  nuvra.get_object()["rawContextContentIncluded"] = false;
  out["contextSourceRefs"] = refs;
  out["nuvra"] = std::move(nuvra);
  return output;
}

Result<ScheduledTaskRun> deliver_scheduled_run_to_channel(
    const ScheduledTask& task, std::string_view run_id,
    const ScheduledTaskExecutionOutcome& outcome, bool reschedule) {
  NUVRA_TRY_LET(ScheduledTaskRun run, st::load_scheduled_task_run(run_id));
  if (run.status != "running") return run;
  if (Status admitted = admit_scheduled_task_execution(task.project_id); !admitted) {
    return block_run_on_admission_failure(task, run, reschedule, admitted.error().text(), outcome);
  }
  NUVRA_TRY_LET(std::optional<ScheduledTaskRun> pending,
                resume_pending_loop_escalation(task, run, reschedule));
  if (pending) return std::move(*pending);
  ScheduledTaskExecutionOutcome end = outcome;
  if (payload_flag(task.execution_payload_json, "deliverToChannel")) {
    NUVRA_LOG_WARN(kScheduledTasksLog,
                   "[ScheduledTasks] channel delivery is not part of this build; run {} of task "
                   "{} ends blocked and nothing is sent",
                   run.id, task.id);
    end.status = "blocked";
    end.error = "scheduled_channel_unsupported";
    end.output =
        json::object{{"reasonCode", "scheduled_channel_unsupported"}, {"rawOutputIncluded", false}};
  }
  end.output = attach_run_context_links(task, run, end.status, std::move(end.output));
  NUVRA_TRY_LET(ScheduledTaskRun finished, st::commit_scheduled_run_terminal_state(run.id, end));
  NUVRA_TRY(st::record_scheduled_task_attempt(task.id, attempt_status_of(end.status), end.error,
                                              reschedule));
  return finished;
}

}  // namespace nuvra::commands::scheduled_tasks
