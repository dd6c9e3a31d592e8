// Delivery failure codes, escalations and the confirmation command body.
#include "commands/scheduled_tasks/delivery_escalation.h"

#include <array>

#include <boost/json.hpp>

#include "commands/scheduled_tasks/inbox_delivery.h"
#include "domain/company/company_service.h"
#include "domain/company/local_tenant.h"
#include "domain/scheduled_tasks/delivery_reconciliation.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/scheduled_tasks/workspace_access.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace st = domain::scheduled_tasks;

// Turns a failed delivery of a scheduled loop run into an Inbox review task and then ends the run.
// Escalation starts by storing the task, writes its id into the run output, and last hands that
// output to the store as an uncertain delivery or a blocked run. The Inbox text carries the
// classified code, while the run keeps the failure code as it was passed in. Confirmation is a
// separate entry that works from a run id alone and reconciles a delivery after a workspace check.
constexpr std::array<std::string_view, 25> kDeliveryFailureCodes = {
    "delivery_ambiguous",
    "delivery_receipt_mismatch",
    "loop_grant_mismatch",
    "loop_resource_mismatch",
    "loop_operation_mismatch",
    "loop_capability_mismatch",
    "loop_approval_missing",
    "loop_approval_not_approved",
    "loop_approval_expired",
    "loop_approval_payload_mismatch",
    "scheduled_slack_only",
    "scheduled_channel_unsupported",
    "scheduled_owner_scope_required",
    "scheduled_slack_dispatch_failed",
    "scheduled_slack_resource_required",
    "scheduled_slack_route_unavailable",
    "scheduled_channel_dispatch_failed",
    "scheduled_channel_delivery_missing",
    "scheduled_channel_resource_required",
    "scheduled_channel_route_unavailable",
    "scheduled_channel_connection_required",
    "scheduled_daily_send_budget_required",
    "scheduled_daily_send_budget_exhausted",
    "scheduled_loop_authorization_required",
    "scheduled_inspection_verification_failed",
};

}  // namespace

std::string classify_scheduled_delivery_failure(std::string_view failure) {
  // The comparison is exact, with no trimming or case folding, so "delivery_ambiguous " with a
  // trailing space falls through to the general code. A new code has to be added to the array, and
  // its written size raised, before it can appear by name in an Inbox task.
  for (std::string_view code : kDeliveryFailureCodes) {
    if (failure == code) return std::string(code);
  }
  return "scheduled_loop_delivery_blocked";
}

Result<std::string> create_scheduled_delivery_escalation(const st::ScheduledTask& task,
                                                         const st::ScheduledTaskRun& run,
                                                         std::string_view failure_code) {
  const std::string code = classify_scheduled_delivery_failure(failure_code);
  // Only "delivery_ambiguous" asks for the receipt to be reconciled first. The other codes, the
  // general fallback included, get the review line.
  const std::string_view recovery =
      code == "delivery_ambiguous" ? kReceiptRecoveryLine : kReviewRecoveryLine;
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(domain::company::LocalTenantContext local, domain::company::ensure_local_tenant(c));
  NUVRA_TRY_LET(domain::company::Company company,
                domain::company::ensure_default_company(local.tenant_id, local.owner_user_id));
  // The session key and message id identify the run: task "t1" with run "r1" gives "scheduled:t1"
  // and "r1". The failure code is not part of that key, so a second escalation of the run with
  // another code returns the first task with its first reason. The source must stay
  // kEscalationSource, because the callee rejects any other.
  ScheduledEscalationRequest request{
      .tenant_id = local.tenant_id,
      .content = fmt::format("Reason: {}\nRecovery: {}", code, recovery),
      .created_by = local.owner_user_id,
      .company_id = company.id,
      .title = "Scheduled Channel delivery needs review",
      .kind = "scheduled_result",
      .priority = "high",
      .source = std::string(kEscalationSource),
      .source_session_key = "scheduled:" + task.id,
      .source_message_id = run.id,
  };
  NUVRA_TRY_LET(domain::inbox::InboxTask stored,
                create_scheduled_escalation_inbox_task(request, task.project_id));
  return stored.id;
}

Result<st::ScheduledTaskRun> escalate_scheduled_loop_failure(
    const st::ScheduledTask& task, const st::ScheduledTaskRun& run,
    const std::optional<std::string>& ref_kind, const std::optional<std::string>& ref_id,
    bool reschedule, std::string_view failure_code, json::value output) {
  // The Inbox task comes first because its id goes into the run output. If it cannot be stored,
  // the error returns before the run is ended; a later call for the same run finds the task again
  // instead of adding one.
  NUVRA_TRY_LET(std::string inbox_task_id,
                create_scheduled_delivery_escalation(task, run, failure_code));
  // An output that is not an object, null for example, is replaced by an empty one, since the key
  // access below needs an object.
  if (!output.is_object()) output = json::object();
  // A missing key is inserted as null and then made an object. An existing contract keeps its
  // other members; only "escalation" is overwritten.
  json::value& contract = output.get_object()["loopContractV1"];
  if (!contract.is_object()) contract = json::object();
  contract.get_object()["escalation"] = json::object{{"status", "created"},
                                                     {"reasonCode", failure_code},
                                                     {"sourceMessageId", run.id},
                                                     {"inboxTaskId", inbox_task_id}};
  // For these two codes the run takes the uncertain path and returns here, so this function
  // neither commits "blocked" nor records a failed attempt for them.
  if (failure_code == "delivery_receipt_mismatch" || failure_code == "delivery_ambiguous") {
    return st::finish_uncertain_delivery_run(task.id, run.id, ref_kind, ref_id, output,
                                             failure_code);
  }
  NUVRA_TRY_LET(st::ScheduledTaskRun finished,
                st::commit_scheduled_run_terminal_state(
                    run.id, {"blocked", ref_kind, ref_id, std::string(failure_code), output}));
  // The attempt is recorded after the terminal state is committed, so a failed commit leaves no
  // attempt behind. The reschedule flag is used on this path only.
  NUVRA_TRY(
      st::record_scheduled_task_attempt(task.id, "failed", std::string(failure_code), reschedule));
  return finished;
}

Result<st::ScheduledTaskRun> confirm_ambiguous_delivery(std::string_view run_id) {
  // The read-only guard runs before the loads and the reconciliation. The run is then loaded
  // before the task, as only the run knows its task id.
  NUVRA_TRY(storage::guard_read_only_write("scheduled_task.confirm_ambiguous_delivery"));
  NUVRA_TRY_LET(st::ScheduledTaskRun run, st::load_scheduled_task_run(run_id));
  NUVRA_TRY_LET(st::ScheduledTask task, st::load_scheduled_task(run.task_id));
  {
    // Access is checked against the task's project, and a refusal returns before any
    // reconciliation. The block limits the connection's life to this check.
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY(domain::company::request_workspace_access(
        c, task.project_id, domain::company::MemberAction::kManageScheduledTask));
  }
  NUVRA_TRY_LET(st::ScheduledTaskRun reconciled, st::reconcile_scheduled_delivery(run_id));
  // Reached only after a successful reconciliation, so refused or failed confirmations write no
  // such line.
  storage::append_manager_audit_line(
      "scheduled_task.delivery_reconciled",
      fmt::format("task_id={}, run_id={}, evidence=user_confirmation, external_send_retried=false",
                  task.id, reconciled.id));
  return reconciled;
}

}  // namespace nuvra::commands::scheduled_tasks
