// The reader behind every load of a scheduled run.
#include "domain/scheduled_tasks/run_ledger_link.h"

#include <optional>
#include <string>
#include <utility>

#include "domain/chat_store/run_lifecycle.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/owner_lifecycle.h"
#include "domain/execution_ledger/run_receipts.h"
#include "storage/neighbour_lookups.h"
#include "storage/rows.h"
#include "utils/text.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace el = execution_ledger;
using storage::Statement;
using storage::StepResult;

// No row gives a successful result holding an empty optional, while a database error gives a
// failed result. Callers must test the two levels separately.
Result<std::optional<std::string>> query_optional_text(storage::Connection& c, std::string_view sql,
                                                       std::optional<std::string_view> bind) {
  NUVRA_TRY_LET(Statement st, c.prepare(sql));
  if (bind) NUVRA_TRY(st.bind_text(1, *bind));
  NUVRA_TRY_LET(StepResult step, st.step());
  if (step != StepResult::kRow) return std::optional<std::string>();
  return storage::optional_text(st, 0);
}

struct TaskScope {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::string target_kind;
  std::optional<std::string> target_ref;
};

// The column numbers read below follow the order of the SELECT list, so a change to one needs the
// same change to the other.
Result<TaskScope> read_task_scope(storage::Connection& c, std::string_view task_id) {
  NUVRA_TRY_LET(Statement st, c.prepare("SELECT company_id, project_id, target_kind, target_ref "
                                        "FROM scheduled_tasks WHERE id = ?1"));
  NUVRA_TRY(st.bind_text(1, task_id));
  NUVRA_TRY(storage::step_to_row(st));
  return TaskScope{storage::optional_text(st, 0), storage::optional_text(st, 1), st.column_text(2),
                   storage::optional_text(st, 3)};
}

// The project's tenant, else the local one; look-up failures count as not found.
std::optional<std::string> expected_tenant(storage::Connection& c,
                                           const std::optional<std::string>& project_id) {
  std::optional<std::string> project_tenant;
  if (project_id) {
    // A project row that is missing leaves project_tenant empty, just as a failed query does, and
    // the fallback then decides.
    auto tenant =
        query_optional_text(c, "SELECT tenant_id FROM projects WHERE id = ?1", *project_id);
    if (tenant) project_tenant = std::move(*tenant);
  }
  return storage::local_default_tenant_fallback(project_tenant, c);
}

// "running", "success", "failed" and "blocked" as the scheduled domain reads a ledger state; the
// waiting states it never holds read as still running.
std::string_view scheduled_state_label(el::ExecutionRunState state) {
  auto label = el::execution_state_label(el::ExecutionRunKind::kScheduledTask, state);
  return label ? *label : std::string_view("running");
}

}  // namespace

// Works in two halves: first it builds what the ledger run should look like from the task row and
// the run's own status, then it has the ledger run checked against that. The run is altered only
// after every check has passed, so an error never comes with a half-projected run.
Result<ScheduledTaskRun> link_scheduled_task_run_execution(storage::Connection& c,
                                                           ScheduledTaskRun run) {
  // A run without a link is refused on every path here. The exemption query only chooses which
  // error the caller sees.
  if (!run.execution_run_id) {
    auto reason = query_optional_text(c,
                                      "SELECT reason FROM execution_legacy_exemptions WHERE "
                                      "domain_kind = 'scheduled_task' AND owner_id = ?1",
                                      run.id);
    if (!reason) return fail("读取计划任务 legacy exemption 失败: {}", reason.error());
    if (*reason) {
      return fail("计划任务运行是 legacy exemption，不能作为当前运行读取: {}", **reason);
    }
    return fail("计划任务运行缺少 execution ledger link: {}", run.id);
  }
  // A failed load is passed on as it is; an empty optional means that the link names a ledger run
  // that does not exist.
  NUVRA_TRY_LET(auto execution, el::load_execution_run_head(c, *run.execution_run_id));
  if (!execution) return fail("计划任务 execution ledger run 不存在: {}", *run.execution_run_id);
  auto scope = read_task_scope(c, run.task_id);
  if (!scope) return fail("读取计划任务 execution scope 失败: {}", scope.error());
  // The expected scope comes from the task's row as it stands now, not from anything stored on the
  // run.
  el::ExecutionScope expected;
  expected.tenant_id = expected_tenant(c, scope->project_id);
  expected.company_id = scope->company_id;
  expected.project_id = scope->project_id;
  // target_ref is a workflow id for this one kind. For other kinds workflow_id stays unset, so
  // that a reference of another sort is not taken for a workflow.
  if (scope->target_kind == "workflow") expected.workflow_id = scope->target_ref;

  const std::string_view status = trim(run.status);
  el::ExecutionRunState expected_state = el::ExecutionRunState::kRunning;
  // The status alone cannot tell this case from an ordinary block, so it is settled before the
  // general classification. " blocked " with the error "delivery_ambiguous" expects
  // kReconcileRequired; "blocked" with another error, or none, goes to classify_execution_owner.
  // The error text must match exactly, as only the status is trimmed.
  if (status == "blocked" && run.error &&
      (*run.error == "legacy_running_reconcile_required" || *run.error == "delivery_ambiguous")) {
    expected_state = el::ExecutionRunState::kReconcileRequired;
  } else {
    NUVRA_TRY_ASSIGN(expected_state,
                     chat_store::classify_execution_owner("scheduled_task", status));
  }
  // The loaded head is moved away here, so the steps below must use linked and not execution.
  NUVRA_TRY_LET(
      el::ExecutionRunRecord linked,
      el::check_parent_execution_link(
          c, std::move(*execution), el::ExecutionRunKind::kScheduledTask, expected, std::nullopt));
  // Compared before run.status is overwritten: the label written below comes from the ledger
  // itself, so a later comparison would prove nothing and the message would lose the domain's own
  // value.
  if (linked.state != expected_state) {
    return fail("计划任务 domain/ledger lifecycle 不一致: {} (domain={}, ledger={})", run.id,
                run.status, el::execution_run_state_name(linked.state));
  }
  run.status = std::string(scheduled_state_label(linked.state));
  // Start and finish are treated differently. A ledger run without a start leaves the row's start
  // in place, but one without a finish clears the row's finish.
  if (linked.started_at) run.started_at = *linked.started_at;
  run.finished_at = linked.finished_at;
  return run;
}

}  // namespace nuvra::domain::scheduled_tasks
