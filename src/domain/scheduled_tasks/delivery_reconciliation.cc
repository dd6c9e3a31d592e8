// Uncertain deliveries: their terminal transaction and the user's confirmation.
#include "domain/scheduled_tasks/delivery_reconciliation.h"

#include <boost/json.hpp>

#include "domain/execution_ledger/receipts.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace el = execution_ledger;
namespace json = boost::json;
using storage::Connection;
using storage::Statement;

const json::value* at(const json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

bool text_is(const json::value& v, std::string_view pointer, std::string_view text) {
  const json::value* found = at(v, pointer);
  return found && found->is_string() && found->get_string() == text;
}

// A whole number of at least 1: a JSON integer, or a float with no fraction.
bool whole_number_at_least_one(const json::value* v) {
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() >= 1;
  if (v->is_uint64()) return v->get_uint64() >= 1;
  if (v->is_double()) {
    const double d = v->get_double();
    return d >= 1 && d == static_cast<double>(static_cast<std::int64_t>(d));
  }
  return false;
}

Result<std::int64_t> changed_rows(Connection& c, std::string_view sql,
                                  std::initializer_list<std::string_view> binds) {
  NUVRA_TRY_LET(Statement st, c.prepare(sql));
  int i = 1;
  for (std::string_view b : binds) NUVRA_TRY(st.bind_text(i++, b));
  NUVRA_TRY(st.run());
  return c.changes();
}

}  // namespace

bool is_reconcilable_ambiguous_run(const ScheduledTaskRun& run) {
  const json::value& o = run.output_json;
  const json::value* key = at(o, "/loopContractV1/delivery/idempotencyKey");
  return run.status == "blocked" && run.error == "delivery_ambiguous" &&
         text_is(o, "/loopContractV1/lifecycle/state", "blocked") &&
         text_is(o, "/loopContractV1/delivery/status", "delivery_ambiguous") &&
         text_is(o, "/loopContractV1/verifier/status", "passed") &&
         whole_number_at_least_one(at(o, "/loopContractV1/budget/externalSendsUsed")) && key &&
         key->is_string() && !is_blank(key->get_string());
}

bool is_user_confirmed_run(const ScheduledTaskRun& run) {
  return run.status == "success" &&
         text_is(run.output_json, "/loopContractV1/delivery/status", "sent") &&
         text_is(run.output_json, "/loopContractV1/delivery/receipt/source", "user_confirmation");
}

json::value confirmed_delivery_output(const json::value& output, std::string_view now) {
  json::value out = output;
  json::object& contract = out.get_object()["loopContractV1"].as_object();
  const json::value key = contract["delivery"].is_object()
                              ? contract["delivery"].get_object()["idempotencyKey"]
                              : json::value();
  auto binding_member = [&](std::string_view name) -> json::value {
    const json::value* binding = contract.if_contains("approvalBinding");
    if (!binding || !binding->is_object()) return nullptr;
    const json::value* v = binding->get_object().if_contains(name);
    return v ? *v : json::value();
  };
  contract["safeSummary"] = "User confirmed the bounded Scheduled Channel delivery.";
  contract["lifecycle"] =
      json::object{{"state", "completed"}, {"reasonCode", "user_confirmed_delivery"}};
  contract["nextAction"] = "review_completed_run";
  contract["inspectionSummary"] = json::object{
      {"classifications",
       json::array{json::object{{"label", "inspection_completed"}, {"count", 1}}}},
      {"nextAction", "review_owner_run"},
      {"evidenceLabels", json::array{"Owner run checkpoint", "User confirmed channel delivery"}},
      {"rawResultIncluded", false}};
  contract["delivery"] = json::object{
      {"status", "sent"},
      {"idempotencyKey", key},
      {"receipt", json::object{{"source", "user_confirmation"},
                               {"confirmedAt", now},
                               {"sentAt", now},
                               {"idempotencyKey", key},
                               {"channelId", binding_member("connectorId")},
                               {"resourceId", binding_member("resourceId")},
                               {"providerReceiptAvailable", false},
                               {"redaction", json::object{{"rawConnectorPayloadIncluded", false},
                                                          {"rawProviderPayloadIncluded", false}}}}},
      {"reasonCode", nullptr},
      {"reconciledFrom", "delivery_ambiguous"}};
  json::value escalation = contract.contains("escalation") && contract["escalation"].is_object()
                               ? contract["escalation"]
                               : json::value(json::object());
  escalation.get_object()["status"] = "resolved";
  escalation.get_object()["resolutionCode"] = "user_confirmed_delivery";
  escalation.get_object()["resolvedAt"] = now;
  contract["escalation"] = std::move(escalation);
  return out;
}

Result<ScheduledTaskRun> finish_uncertain_delivery_run(std::string_view task_id,
                                                       std::string_view run_id,
                                                       const std::optional<std::string>& ref_kind,
                                                       const std::optional<std::string>& ref_id,
                                                       const json::value& output,
                                                       std::string_view failure_code) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  const std::string now = now_rfc3339();
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("打开计划任务不确定 delivery 终态事务失败: {}", tx.error());
  const std::optional<std::string> error = std::string(failure_code);
  NUVRA_TRY(finish_scheduled_task_run(c, run_id, "blocked", ref_kind, ref_id, output, error));
  const std::string task(trim(task_id));
  auto paused = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(Statement st,
                  c.prepare("UPDATE scheduled_tasks SET last_status = 'failed', last_error = ?2, "
                            "last_run_at = ?3, consecutive_failures = consecutive_failures + 1, "
                            "status = 'paused', next_run_at = NULL, scheduler_lock_owner = NULL, "
                            "scheduler_lock_until = NULL, updated_at = ?3, updated_by = ?4 WHERE "
                            "id = ?1 AND archived_at IS NULL"));
    NUVRA_TRY(st.bind_text(1, task));
    NUVRA_TRY(st.bind_text(2, trim(failure_code)));
    NUVRA_TRY(st.bind_text(3, now));
    NUVRA_TRY(st.bind_text(4, kLocalOperator));
    NUVRA_TRY(st.run());
    return c.changes();
  }();
  if (!paused) return fail("暂停不确定的计划任务 Channel delivery 失败: {}", paused.error());
  if (*paused == 0) return fail("计划任务不存在或已归档: {}", task);
  NUVRA_TRY(settle_scheduled_run_ledger(
      c, run_id, ScheduledTaskExecutionOutcome{"blocked", ref_kind, ref_id, error, output}));
  NUVRA_TRY_LET(ScheduledTaskRun run, get_scheduled_task_run(c, run_id));
  if (Status s = tx->commit(); !s) {
    return fail("提交计划任务不确定 delivery 终态事务失败: {}", s.error());
  }
  return run;
}

Result<ScheduledTaskRun> reconcile_scheduled_delivery(std::string_view run_id) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  const std::string id(trim(run_id));
  if (id.empty()) return fail(kReconciliationNotEligible);
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("打开计划任务 delivery reconciliation 事务失败: {}", tx.error());
  NUVRA_TRY_LET(ScheduledTaskRun run, get_scheduled_task_run(c, id));
  if (is_user_confirmed_run(run)) {
    if (Status s = tx->commit(); !s) {
      return fail("提交计划任务 delivery reconciliation 事务失败: {}", s.error());
    }
    return run;
  }
  if (!is_reconcilable_ambiguous_run(run)) return fail(kReconciliationNotEligible);
  const std::string now = now_rfc3339();
  const json::value output = confirmed_delivery_output(run.output_json, now);
  NUVRA_TRY_LET(std::string output_text, scheduled_run_output_text(output));

  auto confirmed = changed_rows(
      c,
      "UPDATE scheduled_task_runs SET status = 'success', output_json = ?2, error = NULL WHERE id "
      "= ?1 AND status = 'blocked' AND error = 'delivery_ambiguous' AND (CASE WHEN "
      "json_valid(output_json) THEN json_extract(output_json, '$.loopContractV1.delivery.status') "
      "END) = 'delivery_ambiguous'",
      {id, output_text});
  if (!confirmed) return fail("确认计划任务 Channel delivery 失败: {}", confirmed.error());
  if (*confirmed != 1) return fail(kReconciliationConflict);
  if (!run.execution_run_id) return fail(kReconciliationMissingLedger);

  const json::value* key = at(output, "/loopContractV1/delivery/idempotencyKey");
  el::ExecutionReceiptWrite receipt;
  receipt.run_id = *run.execution_run_id;
  receipt.idempotency_key = "scheduled-delivery-confirmation:" + id;
  receipt.effect_kind = std::string(kConfirmationEffectKind);
  receipt.status = "succeeded";
  receipt.external_ref = std::string(key->get_string());
  receipt.summary = "User confirmed the bounded Scheduled delivery";
  receipt.payload = json::object{{"scheduledTaskRunId", id}};
  NUVRA_TRY(el::record_execution_receipt(c, receipt, el::ReceiptWriteMode::kOwnerFinalization));
  NUVRA_TRY(el::apply_typed_reconciliation_outcome(
      c, kScheduledRunOwnerKind, id, el::ExecutionRunState::kCompleted, kConfirmationEffectKind,
      "scheduled_task.delivery_reconciled"));

  auto task_cleared = changed_rows(
      c,
      "UPDATE scheduled_tasks SET last_status = 'success', last_error = NULL, "
      "consecutive_failures = 0, updated_at = ?3, updated_by = ?4 WHERE id = ?2 AND archived_at "
      "IS NULL AND status = 'paused' AND next_run_at IS NULL AND last_error = "
      "'delivery_ambiguous' AND (SELECT r.id FROM scheduled_task_runs r WHERE r.task_id = ?2 "
      "ORDER BY r.started_at DESC, r.created_at DESC, r.id DESC LIMIT 1) = ?1",
      {id, run.task_id, now, kLocalOperator});
  if (!task_cleared) return fail("更新用户确认后的计划任务状态失败: {}", task_cleared.error());

  if (const json::value* inbox = at(output, "/loopContractV1/escalation/inboxTaskId");
      inbox && inbox->is_string() && !is_blank(inbox->get_string())) {
    auto closed = changed_rows(
        c,
        "UPDATE inbox_tasks SET status = 'done', updated_by = ?5, updated_at = ?4 WHERE id = ?1 "
        "AND source = 'scheduled_loop_escalation' AND source_session_key = ?2 AND "
        "source_message_id = ?3 AND status NOT IN ('done', 'failed', 'canceled')",
        {trim(inbox->get_string()), "scheduled:" + run.task_id, id, now, kLocalOperator});
    if (!closed) return fail("关闭已确认 delivery 的 Inbox escalation 失败: {}", closed.error());
  }
  NUVRA_TRY_LET(ScheduledTaskRun reconciled, get_scheduled_task_run(c, id));
  if (Status s = tx->commit(); !s) {
    return fail("提交计划任务 delivery reconciliation 事务失败: {}", s.error());
  }
  return reconciled;
}

}  // namespace nuvra::domain::scheduled_tasks
