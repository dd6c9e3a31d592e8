// Review tasks of runs that wait for reconciliation.
#include "domain/workflow/recovery_handoff.h"

#include <string>

#include "domain/execution_ledger/ledger_service.h"
#include "domain/inbox/inbox_store.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "storage/sqlite.h"

namespace nuvra::domain::workflow {
namespace {

// The existence query spells this value out in its SQL, so the two must change together or a run
// would get a new task on every scan.
constexpr std::string_view kSource = "execution_reconciliation";
constexpr std::string_view kActor = "execution_recovery";

// The run id is bound once and matched against both source columns, which the hand-off fills with
// that id. `SELECT EXISTS` yields one row holding 0 or 1, even when no task matches.
Result<bool> open_review_task_exists(storage::Connection& c, std::string_view run_id) {
  NUVRA_TRY_LET(auto st, c.prepare("SELECT EXISTS(SELECT 1 FROM inbox_tasks WHERE source = "
                                   "'execution_reconciliation' AND source_session_key = ?1 AND "
                                   "source_message_id = ?1 AND archived_at IS NULL)"));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY(storage::step_to_row(st));
  return st.column_int64(0) != 0;
}

}  // namespace

Result<bool> hand_off_reconciliation_to_inbox(const execution_ledger::ExecutionRunRecord& run) {
  // A run without a tenant gets no task; that is a normal outcome, not an error.
  if (!run.tenant_id) return false;
  {
    // The connection lives only in this block, so it is gone before the inbox functions are
    // called.
    NUVRA_TRY_LET(auto c, storage::open_app_database());
    auto exists = open_review_task_exists(c, run.id);
    if (!exists) {
      return fail(exists.error().with_prefix("inspect execution reconciliation Inbox handoff: "));
    }
    if (*exists) return false;
  }
  inbox::InboxTaskCreate task;
  task.tenant_id = *run.tenant_id;
  task.company_id = run.company_id;
  task.title = "Review external workflow result";
  task.body = "Workflow execution " + run.id +
              " stopped after an external effect with an unknown outcome. Review the provider "
              "result before resolving or retrying.";
  task.kind = "review";
  task.priority = "high";
  task.source = std::string(kSource);
  task.source_session_key = run.id;
  task.source_message_id = run.id;
  task.acting_user = std::string(kActor);
  NUVRA_TRY_LET(auto created, inbox::create_inbox_task(task));
  // The project and run links are set by a second call, which needs the id of the task just
  // created.
  inbox::InboxTaskUpdate links;
  links.task_id = created.id;
  links.acting_user = std::string(kActor);
  links.project_id = run.project_id;
  links.workflow_run_id = run.id;
  NUVRA_TRY(inbox::update_inbox_task(links));
  return true;
}

// The ledger scan calls the hand-off for runs awaiting reconciliation; its `true` results show up
// in the summary's `inbox_handoffs`.
Result<execution_ledger::ExecutionRecoverySummary> scan_execution_recovery_with_inbox() {
  return execution_ledger::scan_execution_recovery(hand_off_reconciliation_to_inbox);
}

}  // namespace nuvra::domain::workflow
