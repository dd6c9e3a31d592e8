// The recovery scan over a real app.db: what it counts, the one review task per run waiting for
// reconciliation, its audit line, and the first failure ending the scan.
#include "domain/workflow/recovery_handoff.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/execution_ledger/run_test_fixture.h"
#include "domain/inbox/inbox_store.h"
#include "storage/manager_audit_log.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;
using S = el::ExecutionRunState;

// Adds runs straight to the ledger, then looks at the results from outside: the Inbox list and the
// newest audit line.
class RecoveryHandoff : public el::RunFixture {
 protected:
  void create(const std::string& owner, S state, std::optional<std::string> tenant,
              std::optional<std::string> project = std::nullopt) {
    // The run's id derives from the owner, so "a" becomes "run-a" in the expectations below.
    // Without a tenant the row stays as placed, which is the case the hand-off skips.
    const el::ExecutionRunRecord run = place(owner, state, el::ExecutionRunKind::kWorkflow);
    if (tenant) {
      exec(
          fmt::format("UPDATE execution_runs SET tenant_id = '{}', company_id = 'co-1', "
                      "project_id = {} WHERE id = '{}'",
                      *tenant, project ? "'" + *project + "'" : "NULL", run.id));
    }
  }

  // Keeps only tasks with the hand-off's source, so other Inbox entries cannot disturb the counts.
  // Archived ones are left out unless asked for.
  std::vector<inbox::InboxTask> review_tasks(bool archived_too = false) {
    auto tasks = inbox::list_inbox_tasks({.include_archived = archived_too});
    EXPECT_TRUE(tasks.has_value()) << tasks.error().text();
    std::vector<inbox::InboxTask> out;
    for (auto& t : *tasks) {
      if (t.source == "execution_reconciliation") out.push_back(std::move(t));
    }
    return out;
  }

  // With no audit line the result is empty, so a comparison fails with a readable message instead
  // of touching a missing element.
  static std::string last_audit_line() {
    auto lines = storage::read_recent_manager_audit_lines(1);
    return lines.empty() ? "" : lines.front();
  }
};

TEST_F(RecoveryHandoff, EmptyLedgerStillLeavesTheAuditLine) {
  auto summary = scan_execution_recovery_with_inbox();
  ASSERT_TRUE(summary.has_value()) << summary.error().text();
  EXPECT_EQ(summary->inspected, 0u);
  // Only the end of the line is compared, which leaves whatever the log puts before the scan's
  // name open.
  EXPECT_TRUE(last_audit_line().ends_with(
      "[execution.recovery.scan] inspected=0, expired_leases=0, retry_due=0, "
      "reconcile_required=0, inbox_handoffs=0"))
      << last_audit_line();
}

TEST_F(RecoveryHandoff, OneReviewTaskPerRunUntilItIsArchived) {
  create("a", S::kReconcileRequired, "tenant-1", "proj-1");
  create("b", S::kReconcileRequired, std::nullopt);  // no tenant: counted, no task
  create("c", S::kQueued, "tenant-1");
  auto first = scan_execution_recovery_with_inbox();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The queued run "c" is not among the inspected ones, so three runs give a count of two.
  EXPECT_EQ(first->inspected, 2u);
  EXPECT_EQ(first->reconcile_required, 2u);
  // Both waiting runs are counted, but only "a" has a tenant and so a task.
  EXPECT_EQ(first->inbox_handoffs, 1u);
  EXPECT_TRUE(last_audit_line().ends_with(
      "inspected=2, expired_leases=0, retry_due=0, reconcile_required=2, inbox_handoffs=1"));

  auto tasks = review_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const inbox::InboxTask& task = tasks[0];
  EXPECT_EQ(task.title, "Review external workflow result");
  EXPECT_EQ(task.body,
            "Workflow execution run-a stopped after an external effect with an unknown outcome. "
            "Review the provider result before resolving or retrying.");
  EXPECT_EQ(task.kind, "review");
  EXPECT_EQ(task.priority, "high");
  EXPECT_EQ(task.status, "open");
  EXPECT_EQ(task.source_session_key, std::optional<std::string>("run-a"));
  EXPECT_EQ(task.source_message_id, std::optional<std::string>("run-a"));
  EXPECT_EQ(task.tenant_id, std::optional<std::string>("tenant-1"));
  EXPECT_EQ(task.company_id, std::optional<std::string>("co-1"));
  // The project and run links arrive through the hand-off's update call, so these two lines cover
  // its second step.
  EXPECT_EQ(task.project_id, std::optional<std::string>("proj-1"));
  EXPECT_EQ(task.workflow_run_id, std::optional<std::string>("run-a"));
  EXPECT_EQ(task.created_by, std::optional<std::string>("execution_recovery"));
  EXPECT_EQ(task.updated_by, std::optional<std::string>("execution_recovery"));

  // The next scan counts the run again but finds its task.
  auto second = scan_execution_recovery_with_inbox();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->reconcile_required, 2u);
  // The count covers tasks created by this scan, not tasks that exist.
  EXPECT_EQ(second->inbox_handoffs, 0u);
  EXPECT_EQ(review_tasks().size(), 1u);

  // Archived while the run still waits: a new task.
  ASSERT_TRUE(inbox::archive_inbox_task(task.id, "someone"));
  auto third = scan_execution_recovery_with_inbox();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->inbox_handoffs, 1u);
  // The default list shows just the new task; with archived ones included there are two, so the
  // old task was kept and not reopened.
  EXPECT_EQ(review_tasks().size(), 1u);
  EXPECT_EQ(review_tasks(true).size(), 2u);
}

TEST_F(RecoveryHandoff, AFailedExistenceCheckEndsTheScanWithoutAnAuditLine) {
  create("a", S::kReconcileRequired, "tenant-1");
  // A first good scan writes an audit line to compare with later. It also creates the run's task,
  // so a second successful scan would report zero hand-offs and its line would differ.
  auto before = scan_execution_recovery_with_inbox();
  ASSERT_TRUE(before.has_value());
  const std::string audited = last_audit_line();
  // Without the table the existence query cannot be prepared, which makes the hand-off fail before
  // it tries to create anything.
  ASSERT_TRUE(db_.exec("DROP TABLE inbox_tasks"));
  auto scan = scan_execution_recovery_with_inbox();
  ASSERT_FALSE(scan.has_value());
  EXPECT_TRUE(scan.error().text().starts_with("inspect execution reconciliation Inbox handoff: "))
      << scan.error().text();
  // An unchanged newest line shows that the failed scan ended before its audit entry.
  EXPECT_EQ(last_audit_line(), audited);
}

}  // namespace
}  // namespace nuvra::domain::workflow
