// The manager's queue over stored records: inbox tasks first (at most twelve), then approvals,
// roles needing attention and failed runs, each with its actions.
#include "domain/workflow/manager_task_queue.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/inbox/inbox_store.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/app_database.h"

namespace nuvra::domain::workflow {
namespace {

namespace bj = boost::json;
namespace co = domain::company;

// Checks list_manager_tasks against records written through the stores. The fixture makes one
// company with one role, and the helpers add inbox tasks and a failed run to it. The queue is then
// read back and checked for its order, its limit on inbox tasks, and the titles, summaries and
// actions of its rows.
class ManagerQueueTest : public co::CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = co::create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
    auto role = co::create_company_role_in_center({.company_id = company_.id, .title = "Writer"});
    ASSERT_TRUE(role) << role.error().text();
    role_ = *role;
  }

  // An ASSERT in a helper leaves just the helper, so after a failure here the calling test still
  // goes on.
  void add_task(std::string title) {
    auto made = inbox::create_inbox_task({.tenant_id = tenant_.tenant_id,
                                          .body = "body of " + title,
                                          .acting_user = tenant_.owner_user_id,
                                          .company_id = company_.id,
                                          .title = title});
    ASSERT_TRUE(made) << made.error().text();
    // Gives each task its own second, so that newest first has one possible order.
    advance(std::chrono::seconds(1));
  }

  void add_failed_run(const std::string& id) {
    WorkflowRunDetail detail;
    detail.run.id = id;
    detail.run.workflow_id = "wf-" + id;
    detail.run.company_id = company_.id;
    detail.run.status = "failed";
    detail.run.error = "boom";
    detail.run.started_at = "2025-03-07T08:00:00Z";
    detail.run.definition_snapshot.id = "wf-" + id;
    detail.run.definition_snapshot.name = "Workflow";
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto tx = storage::Transaction::immediate(*c);
    ASSERT_TRUE(tx);
    // The digest and the workflow id are both built from the run id, so runs added with different
    // ids do not share them.
    ASSERT_TRUE(insert_workflow_execution(*c, detail, "digest-" + id));
    // Until the commit, another connection would not see the inserted run.
    ASSERT_TRUE(tx->commit());
  }

  co::Company company_;
  co::CompanyRole role_;
};

TEST_F(ManagerQueueTest, AnEmptyCompanyStillListsItsDraftRoleAndTheQueuesKeepTheirOrder) {
  auto empty = list_manager_tasks(company_.id, std::nullopt);
  ASSERT_TRUE(empty) << empty.error().text();
  // The new role is a draft, so its scheduler asks for a review.
  ASSERT_EQ(empty->size(), 1u);
  // The task id is built from the role id, so it stays the same from one request to the next.
  EXPECT_EQ(empty->front().id, "manager:scheduler:" + role_.id);
  EXPECT_EQ(empty->front().primary_action.action_key, "review_role");
  EXPECT_FALSE(empty->front().secondary_action);

  // Tasks 0 to 12 are thirteen, one more than the queue lists, so task 0, the oldest, falls out.
  for (int i = 0; i < 13; ++i) add_task("task " + std::to_string(i));
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    co::NewApprovalRecord r;
    r.tenant_id = tenant_.tenant_id;
    r.company_id = company_.id;
    r.scope_kind = "role";
    r.scope_id = role_.id;
    r.trigger_kind = "manual";
    r.status = "pending";
    r.requested_by = tenant_.owner_user_id;
    r.payload = bj::object{{"summary", "Pay the vendor"}};
    r.requested_at = "2030-01-01T00:00:00Z";  // newer than every task, still after them
    ASSERT_TRUE(co::create_approval_record(*db, r));
  }
  add_failed_run("run-1");
  // A blank project id must act like none; taken as an id it would end in the error checked last.
  auto queue = list_manager_tasks(company_.id, std::string("  "));
  ASSERT_TRUE(queue) << queue.error().text();
  std::vector<std::string> queues;
  for (const ManagerTask& t : *queue) queues.push_back(t.queue);
  // Twelve inbox rows and one of each other queue make 15, so the approval is at index 12, the
  // role's review at 13 and the run at 14.
  std::vector<std::string> expected(12, "inbox");
  expected.insert(expected.end(), {"approvals", "reviews", "risks"});
  EXPECT_EQ(queues, expected);
  EXPECT_EQ((*queue)[0].title, "task 12");  // the newest twelve, newest first
  EXPECT_EQ((*queue)[11].title, "task 1");
  const ManagerTask& approval = (*queue)[12];
  EXPECT_EQ(approval.title, "Pay the vendor");  // the summary is its business title
  EXPECT_EQ(approval.summary, "Pay the vendor");
  // Comes from the title of the role that the approval's scope_id names.
  EXPECT_EQ(approval.meta, "Writer");
  EXPECT_EQ(approval.trigger_event, "approval_requested");
  EXPECT_EQ(approval.secondary_action->action_key, "approve");
  const ManagerTask& run = (*queue)[14];
  EXPECT_EQ(run.id, "manager:run:run-1");
  EXPECT_EQ(run.summary, "boom");
  EXPECT_EQ(run.trigger_event, "workflow_run_exception");
  EXPECT_EQ(run.primary_action.workflow_run_id, "run-1");

  // An unknown project is an error, not an empty queue.
  EXPECT_EQ(list_manager_tasks(company_.id, std::string("p-nowhere")).error().text(),
            "project 不存在，或不属于当前 company");
}

}  // namespace
}  // namespace nuvra::domain::workflow
