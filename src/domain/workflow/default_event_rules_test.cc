// The default event rules over stored runs: one review approval and one "run_completed" event
// for a completed run of a role however often they run, "task_blocked" for a partial success,
// nothing for a run without a company.
#include "domain/workflow/default_event_rules.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/app_database.h"

namespace nuvra::domain::workflow {
namespace {

namespace bj = boost::json;
namespace co = domain::company;

// Gives each test a stored company with one role titled "Writer", on top of the store the base
// fixture prepares. The helpers write runs straight into the database and read audit events back
// by type.
class DefaultEventRulesTest : public co::CompanyStoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because creating the company and the role below needs the store
    // it prepares.
    CompanyStoreTest::SetUp();
    auto company = co::create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
    auto role = co::create_company_role_in_center({.company_id = company_.id, .title = "Writer"});
    ASSERT_TRUE(role) << role.error().text();
    role_ = *role;
  }

  // Stores a run under the given status and input, deriving its workflow id from the run id:
  // "run-1" belongs to "wf-run-1". With with_company false the company id stays unset. A failed
  // ASSERT here ends only this helper, not the calling test.
  void add_run(const std::string& id, const std::string& status, bj::value input,
               bool with_company = true) {
    WorkflowRunDetail detail;
    detail.run.id = id;
    detail.run.workflow_id = "wf-" + id;
    if (with_company) detail.run.company_id = company_.id;
    detail.run.status = status;
    detail.run.input = std::move(input);
    detail.run.started_at = "2025-03-07T08:00:00Z";
    detail.run.definition_snapshot.id = "wf-" + id;
    detail.run.definition_snapshot.name = "Workflow";
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto tx = storage::Transaction::immediate(*c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insert_workflow_execution(*c, detail, "digest-" + id));
    // The rules open the database through their own repository, so the run has to be committed
    // before they can load it.
    ASSERT_TRUE(tx->commit());
  }

  // Lists the events of one type for the local tenant. It returns a value, which rules out ASSERT,
  // so a failed listing is reported through EXPECT and yields an empty list.
  std::vector<co::AuditEvent> events(std::string type) {
    auto listed = co::list_audit_events_for_local_tenant(
        co::AuditEventListQuery{.event_type = std::move(type), .limit = 100});
    EXPECT_TRUE(listed) << listed.error().text();
    return listed ? *listed : std::vector<co::AuditEvent>{};
  }

  co::Company company_;
  co::CompanyRole role_;
};

TEST_F(DefaultEventRulesTest, ACompletedRunOfARoleGetsOneReviewAndOneEventHoweverOftenTheRulesRun) {
  // The blanks around the role id check that it is trimmed: scope_id below must equal the bare id.
  add_run("run-1", "success", bj::object{{"companyRoleId", " " + role_.id + " "}});
  ASSERT_TRUE(run_default_event_rules("run-1"));
  // The second call must find the approval and the event of the first; the counts of 1 below
  // depend on it.
  ASSERT_TRUE(run_default_event_rules("run-1"));
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto approvals = co::list_approval_records(*db, tenant_.tenant_id, {});
  ASSERT_TRUE(approvals) << approvals.error().text();
  ASSERT_EQ(approvals->size(), 1u);
  const co::ApprovalRecord& review = approvals->front();
  EXPECT_EQ(review.scope_kind, "role");
  EXPECT_EQ(review.scope_id, role_.id);
  EXPECT_EQ(review.trigger_kind, "manual_review");
  EXPECT_EQ(review.business_kind, "review");
  EXPECT_EQ(review.business_title, "Review completed output from Writer.");
  EXPECT_EQ(review.payload.at("ruleKey"), "run_completed_mark_review");
  const auto completed = events("run_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].related_scope_id, role_.id);
  // Ties the event to the approval, which works only because the approval is stored first.
  EXPECT_EQ(completed[0].details_json.at("approvalRecordId"), review.id.c_str());
  EXPECT_EQ(events("approval_record.created").size(), 1u);
}

// Each run takes a different way through the rules: no role, an unknown assignment, a state that
// is not final, and no company. All are run twice, so the counts also cover repeated calls.
TEST_F(DefaultEventRulesTest, RunsWithoutARoleCompanyOrFinalStateGetWhatTheirStatusAsks) {
  add_run("run-plain", "success", bj::object{});
  add_run("run-partial", "partial_success", bj::object{{"assignmentId", "assignment-gone"}});
  add_run("run-waiting", "waiting_approval", bj::object{});
  add_run("run-alone", "success", bj::object{{"companyRoleId", role_.id}}, false);
  for (const char* id : {"run-plain", "run-partial", "run-waiting", "run-alone"}) {
    ASSERT_TRUE(run_default_event_rules(id)) << id;
    ASSERT_TRUE(run_default_event_rules(id)) << id;
  }
  const auto completed = events("run_completed");
  // Two runs have status "success", but "run-alone" has no company and so leaves no event.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].scope_id, "run-plain");
  EXPECT_TRUE(completed[0].details_json.at("roleId").is_null());
  EXPECT_FALSE(completed[0].related_scope_kind);
  const auto blocked = events("task_blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].scope_id, "run-partial");
  // The unknown assignment gives no role, yet its id is still kept in the event's details.
  EXPECT_EQ(blocked[0].details_json.at("assignmentId"), "assignment-gone");
  // "run-plain" has no role and "run-alone" no company, so neither successful run gets a review.
  EXPECT_TRUE(events("approval_record.created").empty());
  EXPECT_EQ(run_default_event_rules("run-missing").error().text(), "workflow run 不存在: run-missing");
}

}  // namespace
}  // namespace nuvra::domain::workflow
