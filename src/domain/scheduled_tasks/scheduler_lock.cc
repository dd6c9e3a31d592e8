// The claim transaction and the exited-owner test.
#include "domain/scheduled_tasks/scheduler_lock.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "domain/execution_ledger/claims.h"
#include "domain/scheduled_tasks/task_store.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

using storage::Connection;
using storage::Statement;
using storage::StepResult;

// Signed decimal with one optional sign; none on anything else or overflow.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign, which would otherwise read as 0.
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so that the lowest value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With value
    // -922337203685477580, a digit of 8 passes and reaches the lowest 64-bit value; a digit of 9
    // makes the bound -922337203685477579 and is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so "9223372036854775808" is refused although
    // the same digits after "-" are accepted.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// Collects the first column of a query whose ?1 is the current time. A limit of 0 means that the
// SQL has no ?2, so nothing is bound for it. The three texts tell a failed prepare, a failed bind
// or query, and a failed read apart.
Result<std::vector<std::string>> text_column(Connection& c, std::string_view sql,
                                             std::string_view now, std::int64_t limit,
                                             std::string_view prepare_error,
                                             std::string_view query_error,
                                             std::string_view read_error) {
  auto st = c.prepare(sql);
  if (!st) return fail("{}{}", prepare_error, st.error());
  if (Status b = st->bind_text(1, now); !b) return fail("{}{}", query_error, b.error());
  if (limit > 0) {
    if (Status b = st->bind_int64(2, limit); !b) return fail("{}{}", query_error, b.error());
  }
  return storage::collect_rows(
      *st, [](Statement& row) -> Result<std::string> { return row.column_text(0); }, query_error,
      read_error);
}

}  // namespace

// The prefix must stay in step with is_scheduler_lock_owner_gone, which cuts it off to get the
// process id back: process 4312 gives "app:4312".
std::string desktop_scheduler_owner() {
  return fmt::format("app:{}", platform::current_process_id());
}

// Owners that cannot be read, such as "daemon:1" or "app:12a", count as still there. Their locks
// are then left to lapse by time instead of being freed early.
bool is_scheduler_lock_owner_gone(std::string_view owner) {
  std::string_view rest;
  if (owner.starts_with("os-daemon:")) {
    rest = owner.substr(10);
  } else if (owner.starts_with("app:")) {
    rest = owner.substr(4);
  } else {
    return false;
  }
  std::optional<std::int64_t> pid = parse_signed(rest);
  if (!pid) return false;
  return !execution_ledger::is_process_alive(*pid);
}

// Frees dead owners' locks, picks candidates, claims them one by one and commits, all with the
// same reading of the clock. Tasks are handed out only after the commit has succeeded, so a caller
// never starts work on a claim that was not stored.
Result<std::vector<ScheduledTask>> acquire_scheduler_lock(std::uint32_t limit,
                                                          std::string_view owner,
                                                          std::int64_t lock_seconds) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // A limit of 0 becomes 1 and 50 becomes 20. The result is never 0, which text_column would take
  // as having no limit to bind.
  const std::int64_t clamped = std::clamp<std::uint32_t>(limit, 1, 20);
  const std::string lock_owner(trim(owner));
  if (lock_owner.empty()) return fail("计划任务调度锁 owner 不能为空");
  const Timestamp now = nuvra::now();
  // The SQL compares times as text, so the stored next_run_at and scheduler_lock_until must have
  // the form that format_rfc3339 writes.
  const std::string now_text = format_rfc3339(now);
  // A request for 5 seconds holds the lock for 30, and one for 100,000 holds it for 21,600; 7,200
  // passes unchanged.
  const std::string until = format_rfc3339(
      now + std::chrono::seconds(std::clamp<std::int64_t>(lock_seconds, 30, 21'600)));
  // An immediate transaction takes SQLite's write lock at its start, so no other process can claim
  // a task between the candidate query and the updates.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("打开计划任务调度事务失败: {}", tx.error());

  // Lapsed locks are left out because the due condition below already lets them be claimed. This
  // pass must come before the candidate query, or tasks freed here would have to wait for the next
  // call.
  NUVRA_TRY_LET(std::vector<std::string> owners,
                text_column(c,
                            "SELECT DISTINCT scheduler_lock_owner FROM scheduled_tasks WHERE "
                            "scheduler_lock_owner IS NOT NULL AND scheduler_lock_until > ?1",
                            now_text, 0, "准备计划任务调度锁查询失败: ", "查询计划任务调度锁失败: ",
                            "读取计划任务调度锁失败: "));
  for (const std::string& held : owners) {
    if (!is_scheduler_lock_owner_gone(held)) continue;
    // Owners are listed once each, so one update has to clear every row that the exited process
    // held.
    auto release = [&]() -> Status {
      NUVRA_TRY_LET(Statement st,
                    c.prepare("UPDATE scheduled_tasks SET scheduler_lock_owner = NULL, "
                              "scheduler_lock_until = NULL WHERE scheduler_lock_owner = ?1"));
      NUVRA_TRY(st.bind_text(1, held));
      return st.run();
    };
    if (Status s = release(); !s) {
      return fail("释放已退出进程的计划任务调度锁失败: {}", s.error());
    }
  }

  // Shared by the candidate query and the claim, so both must bind the current time as ?1. A lock
  // that ends exactly now counts as lapsed, which is the exact opposite of the "> ?1" test in the
  // owner query.
  constexpr std::string_view kDue =
      "archived_at IS NULL AND status = 'active' AND next_run_at IS NOT NULL AND next_run_at <= "
      "?1 AND (scheduler_lock_until IS NULL OR scheduler_lock_until <= ?1)";
  NUVRA_TRY_LET(std::vector<std::string> candidates,
                text_column(c,
                            fmt::format("SELECT id FROM scheduled_tasks WHERE {} ORDER BY "
                                        "next_run_at ASC LIMIT ?2",
                                        kDue),
                            now_text, clamped, "准备计划任务抢占查询失败: ",
                            "查询计划任务抢占候选失败: ", "读取计划任务抢占候选失败: "));
  std::vector<ScheduledTask> claimed;
  // The due condition is tested again on the row itself, so a candidate that no longer meets it
  // changes nothing. SQL evaluates WHERE on the old values, so the lock being set does not spoil
  // the test.
  const std::string claim_sql = fmt::format(
      "UPDATE scheduled_tasks SET scheduler_lock_owner = ?2, scheduler_lock_until = ?3, "
      "last_status = 'running', last_error = NULL, updated_at = ?1 WHERE id = ?4 AND {}",
      kDue);
  for (const std::string& id : candidates) {
    auto claim = [&]() -> Result<std::int64_t> {
      NUVRA_TRY_LET(Statement st, c.prepare(claim_sql));
      NUVRA_TRY(st.bind_text(1, now_text));
      NUVRA_TRY(st.bind_text(2, lock_owner));
      NUVRA_TRY(st.bind_text(3, until));
      NUVRA_TRY(st.bind_text(4, id));
      NUVRA_TRY(st.run());
      // The count belongs to the latest change on this connection, so it must be read before
      // another statement writes.
      return c.changes();
    };
    auto changed = claim();
    if (!changed) return fail("抢占计划任务失败: {}", changed.error());
    if (*changed == 0) continue;
    // Read back within the transaction, so that the returned task carries the new lock and the
    // "running" status.
    NUVRA_TRY_LET(ScheduledTask task, get_scheduled_task(c, id));
    claimed.push_back(std::move(task));
  }
  if (Status s = tx->commit(); !s) return fail("提交计划任务调度事务失败: {}", s.error());
  return claimed;
}

}  // namespace nuvra::domain::scheduled_tasks
