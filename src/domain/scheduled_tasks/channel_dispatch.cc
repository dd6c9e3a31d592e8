// The dispatch reservation and the daily send count.
#include "domain/scheduled_tasks/channel_dispatch.h"

#include <limits>

#include <boost/json.hpp>

#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "utils/text.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace json = boost::json;
using storage::Connection;
using storage::Statement;
using storage::StepResult;

constexpr std::string_view kBudgetZero = "计划任务 Channel dailySendBudget 必须大于零";

// The ledger-run and lease half of the owner-run condition, for the run row in scope as
// `scheduled_task_runs`; ?3 is the worker, ?4 the current time.
constexpr std::string_view kLiveOwnerRun =
    "EXISTS (SELECT 1 FROM execution_runs e JOIN execution_leases l ON l.run_id = e.id WHERE "
    "e.id = scheduled_task_runs.execution_run_id AND e.kind = 'scheduled_task' AND e.owner_kind "
    "= 'scheduled_task_run' AND e.owner_id = scheduled_task_runs.id AND e.state = 'running' AND "
    "l.worker_instance_id = ?3 AND datetime(l.expires_at) > datetime(?4))";

json::value parse_lenient(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return json::object();
  return v;
}

const json::value* at(const json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

bool counts_against_budget(const json::value& output, Timestamp day_start) {
  const json::value* status = at(output, "/loopContractV1/delivery/status");
  if (!status || !status->is_string()) return false;
  const std::string_view s = status->get_string();
  if (s == "dispatching" || s == "delivery_ambiguous" || s == "delivery_receipt_mismatch") {
    return true;
  }
  if (s != "sent") return false;
  const json::value* receipt = at(output, "/loopContractV1/delivery/receipt");
  if (!receipt || !receipt->is_object()) return true;
  const json::value* key = receipt->get_object().if_contains("idempotencyKey");
  const json::value* sent_at = receipt->get_object().if_contains("sentAt");
  if (!key || !key->is_string() || is_blank(key->get_string())) return true;
  if (!sent_at || !sent_at->is_string()) return true;
  auto when = parse_rfc3339(sent_at->get_string());
  if (!when) return true;
  return *when >= day_start;
}

Status commit_or(storage::Transaction& tx, std::string_view prefix) {
  if (Status s = tx.commit(); !s) return fail("{}{}", prefix, s.error());
  return ok();
}

}  // namespace

Timestamp utc_day_start(Timestamp now) {
  return Timestamp(std::chrono::floor<std::chrono::days>(now).time_since_epoch());
}

Result<std::uint32_t> count_reserved_or_dispatched_sends(Connection& c, std::string_view task_id,
                                                         Timestamp day_start) {
  auto st = c.prepare("SELECT output_json FROM scheduled_task_runs WHERE task_id = ?1");
  if (!st) return fail("准备计划任务 Channel dispatch 预算查询失败: {}", st.error());
  if (Status b = st->bind_text(1, trim(task_id)); !b) {
    return fail("查询计划任务 Channel dispatch 预算失败: {}", b.error());
  }
  std::uint32_t count = 0;
  while (true) {
    auto step = st->step();
    if (!step) return fail("查询计划任务 Channel dispatch 预算失败: {}", step.error());
    if (*step != StepResult::kRow) break;
    if (st->column_is_null(0)) continue;
    const json::value output = parse_lenient(st->column_text(0));
    if (counts_against_budget(output, day_start) &&
        count < std::numeric_limits<std::uint32_t>::max()) {
      ++count;
    }
  }
  return count;
}

Result<ChannelDispatchReservation> reserve_channel_dispatch(std::string_view task_id,
                                                            std::string_view run_id,
                                                            std::uint32_t daily_send_budget,
                                                            const json::value& contract) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  if (daily_send_budget == 0) return fail(kBudgetZero);
  const Timestamp now = nuvra::now();
  const Timestamp day_start = utc_day_start(now);
  const std::string now_text = format_rfc3339(now);
  const std::string run(trim(run_id));
  const std::string task(trim(task_id));
  const std::string worker = scheduled_run_worker_identity(run);
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("打开计划任务 Channel dispatch 预留事务失败: {}", tx.error());

  auto read = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(Statement st,
                  c.prepare(fmt::format("SELECT output_json FROM scheduled_task_runs WHERE id = "
                                        "?1 AND task_id = ?2 AND status = 'running' AND {}",
                                        kLiveOwnerRun)));
    NUVRA_TRY(st.bind_text(1, run));
    NUVRA_TRY(st.bind_text(2, task));
    NUVRA_TRY(st.bind_text(3, worker));
    NUVRA_TRY(st.bind_text(4, now_text));
    NUVRA_TRY_LET(StepResult step, st.step());
    if (step != StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(st.column_is_null(0) ? std::string() : st.column_text(0));
  }();
  if (!read) return fail("读取计划任务 Channel dispatch 预留状态失败: {}", read.error());
  if (!*read) return fail("计划任务 Channel dispatch owner run 不可预留: {}", run);

  const json::value stored = parse_lenient(**read);
  if (const json::value* status = at(stored, "/loopContractV1/delivery/status");
      status && status->is_string() && !is_blank(status->get_string())) {
    NUVRA_TRY(commit_or(*tx, "提交计划任务 Channel dispatch 已预留事务失败: "));
    return ChannelDispatchReservation::kConflict;
  }
  NUVRA_TRY_LET(std::uint32_t count, count_reserved_or_dispatched_sends(c, task, day_start));
  if (count >= daily_send_budget) {
    NUVRA_TRY(commit_or(*tx, "提交计划任务 Channel dispatch 预算事务失败: "));
    return ChannelDispatchReservation::kBudgetExhausted;
  }
  json::value reserved = contract;
  boost::system::error_code ec;
  json::value* delivery = reserved.find_pointer("/loopContractV1/delivery", ec);
  if (!delivery || !delivery->is_object()) {
    return fail("计划任务 Channel dispatch checkpoint 缺少 delivery 对象");
  }
  delivery->get_object()["reservedAt"] = now_text;
  NUVRA_TRY_LET(std::string text, scheduled_task_json_text(reserved));

  auto write = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(
        Statement st,
        c.prepare(fmt::format(
            "UPDATE scheduled_task_runs SET output_json = ?5 WHERE id = ?1 AND task_id = ?2 AND "
            "status = 'running' AND (CASE WHEN json_valid(output_json) THEN "
            "json_extract(output_json, '$.loopContractV1.delivery.status') ELSE NULL END) IS "
            "NULL AND {}",
            kLiveOwnerRun)));
    NUVRA_TRY(st.bind_text(1, run));
    NUVRA_TRY(st.bind_text(2, task));
    NUVRA_TRY(st.bind_text(3, worker));
    NUVRA_TRY(st.bind_text(4, now_text));
    NUVRA_TRY(st.bind_text(5, text));
    NUVRA_TRY(st.run());
    return c.changes();
  }();
  if (!write) return fail("写入计划任务 Channel dispatch 预留失败: {}", write.error());
  if (*write == 1) {
    NUVRA_TRY(commit_or(*tx, "提交计划任务 Channel dispatch 预留事务失败: "));
    return ChannelDispatchReservation::kReserved;
  }
  NUVRA_TRY(commit_or(*tx, "提交计划任务 Channel dispatch 冲突事务失败: "));
  return ChannelDispatchReservation::kConflict;
}

Result<ChannelSendBudgetUsage> read_channel_daily_send_budget(std::string_view task_id,
                                                              std::uint32_t daily_send_budget) {
  if (daily_send_budget == 0) return fail(kBudgetZero);
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  NUVRA_TRY_LET(std::uint32_t count,
                count_reserved_or_dispatched_sends(c, task_id, utc_day_start(nuvra::now())));
  return ChannelSendBudgetUsage{
      .daily_send_budget = daily_send_budget,
      .reserved_or_dispatched = count,
      .remaining_send_budget = count >= daily_send_budget ? 0 : daily_send_budget - count};
}

}  // namespace nuvra::domain::scheduled_tasks
