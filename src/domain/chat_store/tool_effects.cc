// Tool effect receipts and manual confirmation.
#include "domain/chat_store/tool_effects.h"

#include "storage/app_database.h"

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/execution_owner.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/late_artifacts.h"
#include "domain/chat_store/lookups.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/company/project_workspace.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/receipts.h"
#include "domain/execution_ledger/run_receipts.h"
#include "storage/neighbour_lookups.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

namespace el = execution_ledger;
namespace bj = boost::json;
using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

// The columns of a chat run that a receipt is checked against. An empty execution_run_id means the
// run has no ledger link, and the receipt is then refused.
struct RunLedgerLink {
  std::string turn_id;
  std::string thread_id;
  std::optional<std::string> execution_run_id;
  std::string state;
};

// The scope a receipt's chat answers to: the thread's role and project (a thread that is gone
// fails), the project's tenant and company, and the local tenant for a chat that has none.
Result<el::ExecutionScope> read_receipt_execution_scope(Connection& c, std::string_view thread_id) {
  auto thread = read_chat_thread_role_and_project(c, thread_id);
  if (!thread) return fail("读取 Chat execution scope 失败: {}", thread.error());
  NUVRA_TRY_LET(company::ChatProjectScope project,
                company::read_project_chat_scope(
                    c, thread->project_id ? std::optional<std::string_view>(*thread->project_id)
                                          : std::nullopt));
  el::ExecutionScope scope;
  std::optional<std::string> tenant;
  // Only a scoped project supplies a tenant and a company. Otherwise company_id stays as
  // constructed and the empty tenant goes to the fallback below.
  if (project.kind == company::ChatProjectScope::Kind::kScoped) {
    tenant = std::move(project.tenant_id);
    scope.company_id = std::move(project.company_id);
  }
  scope.tenant_id = storage::local_default_tenant_fallback(tenant, c);
  // The project id is moved out only now because the project lookup above read it through a view
  // into this same string.
  scope.project_id = std::move(thread->project_id);
  scope.role_id = std::move(thread->role_id);
  return scope;
}

Result<std::optional<RunLedgerLink>> read_chat_run_ledger_link(Connection& c,
                                                               std::string_view run_id) {
  // A run whose transport metadata has no nuvra.turnId uses its own run id as the turn id, so a
  // receipt for such a run must pass the run id as its turnId.
  NUVRA_TRY_LET(Statement s,
                c.prepare("SELECT COALESCE(json_extract(transport_meta_json, '$.nuvra.turnId'), "
                          "run_id), thread_id, execution_run_id, state FROM chat_runs WHERE "
                          "run_id = ?1"));
  NUVRA_TRY(s.bind_text(1, run_id));
  NUVRA_TRY_LET(StepResult r, s.step());
  // An unknown run is an empty optional and not an error, which lets the caller tell it apart from
  // a failed read.
  if (r != StepResult::kRow) return std::optional<RunLedgerLink>();
  return std::optional<RunLedgerLink>(RunLedgerLink{
      s.column_text(0), s.column_text(1), storage::optional_text(s, 2), s.column_text(3)});
}

// Returns a trimmed copy, so the comparisons, the ledger key and the stored payload all work on
// the same text. Text that is blank after trimming fails under the given label.
Result<std::string> required(std::string_view label, std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return fail("{} cannot be empty", label);
  return std::string(t);
}

}  // namespace

// Matches on the exact paths that record_chat_tool_effect_receipt writes into the payload;
// changing a key on one side only would stop repeats from being recognised. The json_valid
// condition is there because json_extract raises an error on malformed JSON.
Result<std::optional<ChatRunEventRecord>> find_tool_effect_receipt_event(
    Connection& c, std::string_view run_id, std::string_view tool_call_id,
    std::string_view source) {
  NUVRA_TRY_LET(Statement s,
                c.prepare(fmt::format(
                    "SELECT {} FROM chat_run_events WHERE run_id = ?1 AND event_type = "
                    "'tool.completed' AND json_valid(payload_json) AND "
                    "json_extract(payload_json, '$.toolCallId') = ?2 AND "
                    "json_extract(payload_json, '$.metadata.effectReceipt.source') = ?3 ORDER "
                    "BY sequence DESC LIMIT 1",
                    run_event_rows().select_list())));
  return read_chat_run_event_row(s, {run_id, tool_call_id, source});
}

// Checks the input first, then opens the transaction and checks the run, its ledger run and their
// states. It writes the ledger receipt, looks for an earlier journal event and adds one if there
// is none. Any return before a commit drops both writes, so ledger and journal cannot disagree
// about a receipt.
Result<ChatRunEventRecord> record_chat_tool_effect_receipt(
    Connection& c, const AppendChatToolEffectReceiptInput& input) {
  NUVRA_TRY_LET(std::string run_id, required("tool effect receipt runId", input.run_id));
  NUVRA_TRY_LET(std::string turn_id, required("tool effect receipt turnId", input.turn_id));
  NUVRA_TRY_LET(std::string call_id,
                required("tool effect receipt toolCallId", input.tool_call_id));
  NUVRA_TRY_LET(std::string tool_id, required("tool effect receipt toolId", input.tool_id));
  NUVRA_TRY_LET(std::string status, required("tool effect receipt status", input.status));
  NUVRA_TRY_LET(std::string source, required("tool effect receipt source", input.source));
  // Compared after trimming but with case kept: " succeeded " passes and "Succeeded" is refused.
  if (status != "succeeded" && status != "not_applied" && status != "failed") {
    return fail("不支持的 tool effect receipt 状态: {}", status);
  }
  if (source != "provider_reconciliation" && source != "manual_confirmation" &&
      source != "late_result") {
    return fail("不支持的 tool effect receipt 来源: {}", source);
  }
  // A blank summary is allowed and gets a default text in the payload. A missing or blank
  // occurred_at becomes the current time.
  const std::string summary(trim(input.summary));
  const std::string occurred_at =
      trimmed_non_blank_owned(input.occurred_at).value_or(now_rfc3339());

  // An immediate transaction takes SQLite's write lock before the first read, so no other
  // connection can change the run or use the next sequence number between the checks and the
  // insert.
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始写入 tool effect receipt 失败: {}", tx.error());
  auto link = read_chat_run_ledger_link(c, run_id);
  if (!link) return fail("读取 tool effect receipt Run 失败: {}", link.error());
  if (!*link) return fail("chat_runs 不存在: {}", run_id);
  const RunLedgerLink& run = **link;
  if (run.turn_id != turn_id)
    return fail("tool effect receipt turnId 与 Chat Run 不匹配: {}", turn_id);
  if (!run.execution_run_id) return fail("Chat Run 缺少 execution ledger link: {}", run_id);
  NUVRA_TRY_LET(auto ledger_run, el::load_execution_run(c, *run.execution_run_id));
  if (!ledger_run) return fail("Chat execution ledger run 不存在: {}", *run.execution_run_id);
  NUVRA_TRY_LET(el::ExecutionScope scope, read_receipt_execution_scope(c, run.thread_id));
  // Called only as a check on the run's state: an error ends the receipt here, and nothing else of
  // the result is used.
  NUVRA_TRY(classify_execution_owner("chat", run.state));
  NUVRA_TRY_LET(el::ExecutionRunRecord checked,
                el::check_parent_execution_link(c, *ledger_run, el::ExecutionRunKind::kChat, scope,
                                                std::nullopt));
  // The chat row and the ledger row each hold a state, and the ledger's is mapped to its chat name
  // before comparing. A chat run in_progress with a completed ledger run is refused, while
  // waiting_approval still counts as in_progress.
  if (chat_state_of(checked.state) != run.state) {
    return fail("Chat domain/ledger lifecycle 不一致: {} (domain={}, ledger={})", run_id, run.state,
                el::execution_run_state_name(checked.state));
  }
  using S = el::ExecutionRunState;
  // A stricter rule for the user's word than for the other two sources. A run in waiting_approval
  // agrees with in_progress above, so a late_result goes on, but a manual_confirmation is refused.
  if (source == "manual_confirmation" && checked.state != S::kRunning &&
      checked.state != S::kReconcileRequired) {
    return fail("人工 tool effect 确认只允许 active/reconcile_required Chat run");
  }
  // Only a running ledger run is asked for its lease holder; in other states the receipt names no
  // worker.
  std::optional<std::string> holder;
  if (checked.state == S::kRunning) {
    auto lease = el::read_live_lease_holder(c, checked.id, now_rfc3339());
    if (!lease) return fail("读取 Chat execution lease 失败: {}", lease.error());
    holder = *lease;
  }
  // The key joins tool call and source, as in "chat-tool-effect:call-1:late_result", so each
  // source can report once on the same call. The ledger status has just two values here:
  // not_applied is stored as "failed", and the exact outcome survives in reconciliationOutcome.
  el::ExecutionReceiptWrite receipt{
      .run_id = checked.id,
      .idempotency_key = fmt::format("chat-tool-effect:{}:{}", call_id, source),
      .effect_kind = "chat.tool." + tool_id,
      .status = status == "succeeded" ? "succeeded" : "failed",
      .worker_instance_id = holder,
      .step_key = call_id,
      .summary = std::string("Chat tool effect outcome confirmed"),
      .payload = bj::object{{"turnId", turn_id},
                            {"toolCallId", call_id},
                            {"toolId", tool_id},
                            {"source", source},
                            {"reconciliationOutcome", status},
                            {"retrySafeRead", false}}};
  // Written before the journal is searched, so a repeat passes through here as well, and an error
  // from the ledger ends the call before the earlier event can be returned.
  NUVRA_TRY(el::record_execution_receipt(c, receipt, el::ReceiptWriteMode::kOwnerFinalization));
  auto existing = find_tool_effect_receipt_event(c, run_id, call_id, source);
  if (!existing) return fail("读取已有 tool effect receipt 失败: {}", existing.error());
  // Only a late result that succeeded can bring an artifact, so only this combination does
  // artifact work, both on the first call and on a repeat.
  const bool late_success = source == "late_result" && status == "succeeded";
  if (*existing) {
    // A repeat leaves nothing of its own (the transaction rolls back with the ledger receipt),
    // except a late result's artifact that was not ready the first time.
    if (!late_success) return std::move(**existing);
    NUVRA_TRY(reconcile_late_tool_artifact(c, run_id, run.thread_id, run.turn_id, call_id, tool_id,
                                           occurred_at));
    // Unlike the plain repeat above, this path must commit, or the artifact work would be rolled
    // back. The caller still gets the first event and no new one is added.
    if (Status s = tx->commit(); !s) {
      return fail("提交 late artifact reconciliation 失败: {}", s.error());
    }
    return std::move(**existing);
  }

  // The first event of a run gets 1, since COALESCE turns the missing maximum into 0. The number
  // stays free until the insert because the transaction already holds the write lock.
  auto sequence = query_text(
      c, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM chat_run_events WHERE run_id = ?1", {run_id});
  if (!sequence) return fail("计算 tool effect receipt 序号失败: {}", sequence.error());
  // not_applied counts as authoritative too, because it is a definite answer about the outside
  // effect. Only "failed" is not, and its effect state below carries no "confirmed_" prefix.
  const bool authoritative = status != "failed";
  const std::string_view effect_state = status == "succeeded"     ? "confirmed_succeeded"
                                        : status == "not_applied" ? "confirmed_not_applied"
                                                                  : "failed";
  // "failed" is true for not_applied as well as for failed, so a reader who needs to tell them
  // apart must look at effectState or the receipt's status. The receiptId is built from run, call
  // and source, for example "r1:call-1:late_result".
  const bj::value payload = compact_json_for_storage(bj::object{
      {"type", "tool.completed"},
      {"turnId", turn_id},
      {"toolCallId", call_id},
      {"name", tool_id},
      {"summary", summary.empty() ? std::string("Tool effect receipt recorded.") : summary},
      {"failed", status != "succeeded"},
      {"metadata",
       bj::object{{"effectState", effect_state},
                  {"effectReceipt",
                   bj::object{{"schemaVersion", 1},
                              {"receiptId", fmt::format("{}:{}:{}", run_id, call_id, source)},
                              {"status", status},
                              {"source", source},
                              {"authoritative", authoritative},
                              {"redispatched", false}}}}},
      {"ts", static_cast<std::int64_t>(now_epoch_millis())}});
  // The id is random, so it does not stop duplicates; that rests on the lookup above inside the
  // same transaction.
  ChatRunEventRecord event{"chat-tool-effect-receipt-" + new_uuid_v4(),
                           run_id,
                           std::stoll(sequence->value_or("1")),
                           "tool.completed",
                           payload,
                           occurred_at};
  // Wrapped in a lambda so that an error from preparing, binding or running gets the same prefix
  // below.
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(Statement s, c.prepare(run_event_rows().insert_sql()));
    NUVRA_TRY(run_event_rows().bind(s, event));
    return s.run();
  };
  if (Status s = insert(); !s) return fail("写入 tool effect receipt 失败: {}", s.error());
  // Runs before the commit, so a failure here also takes back the new event and the ledger
  // receipt.
  if (late_success) {
    NUVRA_TRY(reconcile_late_tool_artifact(c, run_id, run.thread_id, run.turn_id, call_id, tool_id,
                                           occurred_at));
  }
  if (Status s = tx->commit(); !s) return fail("提交 tool effect receipt 失败: {}", s.error());
  return event;
}

// Finds the run that waits on the call, fills in a receipt from what that run has stored and hands
// it to record_chat_tool_effect_receipt. The caller supplies only session, call and verdict; run,
// turn and tool id come from the database.
Result<ChatRunEventRecord> confirm_pending_chat_tool_effect(
    Connection& c, const ConfirmChatToolEffectInput& input) {
  NUVRA_TRY_LET(std::string session,
                required("tool effect confirmation sessionId", input.session_id));
  NUVRA_TRY_LET(std::string call_id,
                required("tool effect confirmation toolCallId", input.tool_call_id));
  NUVRA_TRY_LET(std::string status, required("tool effect confirmation status", input.status));
  // Narrower than the receipt's own list: the user can say that the effect happened or that it did
  // not, but "failed" is refused.
  if (status != "succeeded" && status != "not_applied") {
    return fail("不支持的人工 tool effect 确认状态: {}", status);
  }
  struct Pending {
    std::string run_id;
    std::string turn_id;
    std::string tool_id;
  };
  // The session id is matched against thread_id. If several in-progress runs of the thread wait on
  // the same call id, the one started last is taken.
  auto read = [&]() -> Result<std::optional<Pending>> {
    NUVRA_TRY_LET(
        Statement s,
        c.prepare("SELECT run_id, COALESCE(json_extract(transport_meta_json, '$.nuvra.turnId'), "
                  "run_id), json_extract(transport_meta_json, "
                  "'$.nuvra.queryEngine.pendingToolCall.toolId') FROM chat_runs WHERE thread_id "
                  "= ?1 AND state = 'in_progress' AND json_extract(transport_meta_json, "
                  "'$.nuvra.queryEngine.pendingToolCall.callId') = ?2 ORDER BY started_at DESC "
                  "LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, session));
    NUVRA_TRY(s.bind_text(2, call_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<Pending>();
    // Reported as an error and not as "no pending call", because the run does wait on this call
    // but a receipt cannot be written without a tool id.
    if (s.column_is_null(2)) return fail("pending tool call has no toolId");
    return std::optional<Pending>(Pending{s.column_text(0), s.column_text(1), s.column_text(2)});
  };
  // This read happens before the receipt's transaction begins. The run may change in between,
  // which is why record_chat_tool_effect_receipt reads it again and checks turn and state under
  // the write lock.
  auto pending = read();
  if (!pending) return fail("读取待确认的 Chat tool effect 失败: {}", pending.error());
  if (!*pending) return fail("没有找到仍在等待确认的 Chat 写工具调用");
  AppendChatToolEffectReceiptInput receipt;
  receipt.run_id = (*pending)->run_id;
  receipt.turn_id = (*pending)->turn_id;
  receipt.tool_call_id = call_id;
  receipt.tool_id = (*pending)->tool_id;
  receipt.status = status;
  // The fixed source gives the user's word its own key, so it neither replaces nor blocks a
  // late_result or provider_reconciliation receipt for the same call.
  receipt.source = "manual_confirmation";
  receipt.summary = status == "succeeded"
                        ? "User confirmed that the external tool effect succeeded."
                        : "User confirmed that the external tool effect did not apply.";
  return record_chat_tool_effect_receipt(c, receipt);
}

// The receipt is written on a connection of its own and so is not part of a transaction the caller
// has open. A caller must not hold a write transaction on the same database meanwhile, since
// SQLite admits one writer at a time.
Result<ChatRunEventRecord> commit_chat_tool_effect_receipt(
    const AppendChatToolEffectReceiptInput& input) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return record_chat_tool_effect_receipt(c, input);
}

}  // namespace nuvra::domain::chat_store
