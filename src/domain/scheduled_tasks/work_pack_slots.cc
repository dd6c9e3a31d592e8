// Work Pack slot deferral and settlement projection.
#include "domain/scheduled_tasks/work_pack_slots.h"

#include <boost/json.hpp>

#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/scheduled_tasks/work_pack_runs.h"
#include "storage/app_database.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace json = boost::json;

// "blocked" and "reconcile_required" count as active here although
// map_work_pack_status_to_last_status reports them as "failed": such a run shows as a failure and
// still holds back the next slot.
bool is_active_work_pack_status(std::string_view s) {
  return s == "queued" || s == "running" || s == "blocked" || s == "waiting_approval" ||
         s == "reconcile_required";
}

// An absent value becomes an explicit JSON null, so the stored output keeps the key instead of
// dropping it.
json::value text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::value(*text);
}

// A missing member counts as equal to null. An output without "inboxTaskId" therefore needs no
// rewrite when there is no Inbox task.
bool member_equals(const json::object& o, std::string_view key, const json::value& expected) {
  const json::value* v = o.if_contains(key);
  return v ? *v == expected : expected.is_null();
}

}  // namespace

// Completion alone is not success: "completed" with deliverable "d-2" gives "success", but with no
// deliverable or a blank one gives "failed". Statuses not named here, such as "queued" or
// "waiting_approval", fall through to "running".
std::string map_work_pack_status_to_last_status(std::string_view status,
                                                const std::optional<std::string>& deliverable_id) {
  if (status == "failed" || status == "blocked" || status == "reconcile_required") return "failed";
  if (status == "completed") {
    return deliverable_id && !is_blank(*deliverable_id) ? "success" : "failed";
  }
  if (status == "cancelled") return "skipped";
  return "running";
}

Result<bool> defer_overlapping_work_pack_slot(const ScheduledTask& task, bool reschedule) {
  if (task.target_kind != "work_pack_instance") return false;
  // A single run is read, so a Work Pack run started by an earlier scheduled run does not hold
  // back the slot.
  NUVRA_TRY_LET(std::vector<ScheduledTaskRun> runs, list_scheduled_task_runs(task.id, 1));
  if (runs.empty()) return false;
  const ScheduledTaskRun& newest = runs.front();
  if (newest.execution_ref_kind != "work_pack_instance_run" || !newest.execution_ref_id ||
      is_blank(*newest.execution_ref_id)) {
    return false;
  }
  const std::string work_pack_run_id(trim(*newest.execution_ref_id));
  NUVRA_TRY_LET(std::optional<WorkPackRunRow> work_pack, get_work_pack_run(work_pack_run_id));
  // A reference whose Work Pack run no longer exists does not defer the slot, so a dangling id
  // cannot block the task for good.
  if (!work_pack || !is_active_work_pack_status(work_pack->status)) return false;
  // The skip is recorded before true is returned; if recording fails, the caller gets the error
  // instead of a deferral that left no trace.
  NUVRA_TRY(record_scheduled_task_attempt(task.id, "skipped",
                                          std::string(kWorkPackPreviousRunActive), reschedule));
  NUVRA_LOG_INFO("nuvra::commands::scheduled_tasks",
                 "[ScheduledTasks] deferred overlapping Work Pack slot task_id={} "
                 "work_pack_run_id={} status={}",
                 task.id, work_pack_run_id, work_pack->status);
  return true;
}

Result<ScheduledTaskRun> project_work_pack_settlement_onto_scheduled_run(
    std::string_view run_id, std::string_view execution_run_id, std::string_view work_pack_run_id,
    std::string_view work_pack_status, const std::optional<std::string>& inbox_task_id,
    const std::optional<std::string>& deliverable_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // An immediate transaction takes SQLite's write lock before the run is read, so no other
  // connection can change the row between the ownership check and the updates.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("打开 Work Pack 计划任务结果投影事务失败: {}", tx.error());
  NUVRA_TRY_LET(ScheduledTaskRun run, get_scheduled_task_run(c, run_id));
  const std::string_view execution = trim(execution_run_id);
  const std::string_view work_pack = trim(work_pack_run_id);
  const std::string id(trim(run_id));
  // The scheduled run must have succeeded and must name exactly this execution and this Work Pack
  // run. An empty optional never equals a value, so a run lacking either reference is refused too.
  if (run.status != "success" || run.execution_run_id != execution ||
      run.execution_ref_kind != "work_pack_instance_run" || run.execution_ref_id != work_pack) {
    return fail("Work Pack settlement does not belong to Scheduled Task run: {}", id);
  }
  const json::value status_value(work_pack_status);
  const json::value inbox_value = text_or_null(inbox_task_id);
  const json::value deliverable_value = text_or_null(deliverable_id);
  // The object test comes first because get_object() needs an object. Output of any other kind
  // counts as changed and is refused below.
  const bool unchanged =
      run.output_json.is_object() &&
      member_equals(run.output_json.get_object(), "workPackStatus", status_value) &&
      member_equals(run.output_json.get_object(), "inboxTaskId", inbox_value) &&
      member_equals(run.output_json.get_object(), "deliverableId", deliverable_value);
  auto project_task = [&]() -> Status {
    NUVRA_TRY_LET(
        storage::Statement st,
        c.prepare("UPDATE scheduled_tasks SET last_status = ?2 WHERE id = ?1 AND "
                  "(last_status IS NULL OR last_status != ?2) AND ?3 = (SELECT r.id FROM "
                  "scheduled_task_runs r WHERE r.task_id = ?1 ORDER BY r.started_at DESC, r.rowid "
                  "DESC LIMIT 1)"));
    NUVRA_TRY(st.bind_text(1, run.task_id));
    NUVRA_TRY(
        st.bind_text(2, map_work_pack_status_to_last_status(work_pack_status, deliverable_id)));
    NUVRA_TRY(st.bind_text(3, id));
    return st.run();
  };
  // This runs even when the output is unchanged, since last_status may still differ from the
  // mapped value.
  if (Status s = project_task(); !s) return fail("投影 Work Pack 最近结果失败: {}", s.error());
  if (!unchanged) {
    // The task may already have been updated at this point, but returning before commit() means
    // that update is not committed.
    if (!run.output_json.is_object()) return fail("Scheduled Work Pack output must be an object");
    // Starting from a copy of the stored object keeps its other members, such as "workPackRunId".
    json::object output = run.output_json.get_object();
    output["workPackStatus"] = status_value;
    output["inboxTaskId"] = inbox_value;
    output["deliverableId"] = deliverable_value;
    NUVRA_TRY_LET(std::string text, scheduled_run_output_text(output));
    auto write = [&]() -> Result<std::int64_t> {
      // The WHERE clause repeats the ownership conditions, so the write itself depends on them.
      // Together with the count of changed rows, which must be exactly 1, it turns a mismatch into
      // an error instead of a silent no-op.
      NUVRA_TRY_LET(storage::Statement st,
                    c.prepare("UPDATE scheduled_task_runs SET output_json = ?2 WHERE id = ?1 AND "
                              "status = 'success' AND execution_run_id = ?3 AND "
                              "execution_ref_kind = 'work_pack_instance_run' AND "
                              "execution_ref_id = ?4"));
      NUVRA_TRY(st.bind_text(1, id));
      NUVRA_TRY(st.bind_text(2, text));
      NUVRA_TRY(st.bind_text(3, execution));
      NUVRA_TRY(st.bind_text(4, work_pack));
      NUVRA_TRY(st.run());
      return c.changes();
    };
    auto changed = write();
    if (!changed) return fail("投影 Work Pack 计划任务结果失败: {}", changed.error());
    if (*changed != 1) {
      return fail("Work Pack settlement Scheduled Task projection changed unexpectedly: {}", id);
    }
    // Read again inside the transaction so that the returned run carries the output as stored.
    NUVRA_TRY_ASSIGN(run, get_scheduled_task_run(c, id));
  }
  if (Status s = tx->commit(); !s)
    return fail("提交 Work Pack 计划任务结果投影失败: {}", s.error());
  return run;
}

}  // namespace nuvra::domain::scheduled_tasks
