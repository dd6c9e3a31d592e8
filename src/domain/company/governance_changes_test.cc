// Approval decisions through the service: the status word, expiry, comments and the audit
// event recorded also when a decided approval stays as it was.
#include "domain/company/governance_changes.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/project_service.h"
#include "domain/company/role_governance.h"
#include "storage/app_database.h"

namespace nuvra::domain::company {
namespace {

class ApprovalDecisionTest : public CompanyStoreTest {
 protected:
  // The company the requests belong to.
  void SetUp() override {
    CompanyStoreTest::SetUp();
    add_company("c1");
  }
  std::string request(std::optional<std::string> expires_at = std::nullopt) {
    auto db = storage::open_app_database();
    EXPECT_TRUE(db);
    NewApprovalRecord r;
    r.tenant_id = tenant_.tenant_id;
    r.company_id = "c1";
    r.scope_kind = "company";
    r.scope_id = "c1";
    r.trigger_kind = "manual_review";
    r.status = "pending";
    r.requested_by = tenant_.owner_user_id;
    r.payload = boost::json::object{};
    r.requested_at = now_rfc3339();
    r.expires_at = std::move(expires_at);
    auto made = create_approval_record(*db, r);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : std::string();
  }
  std::string last_status_detail() {
    return scalar(
        "SELECT json_extract(details_json, '$.status') FROM audit_events WHERE "
        "event_type = 'approval_record.status_changed' ORDER BY rowid DESC LIMIT 1");
  }
};

TEST_F(ApprovalDecisionTest, DecisionsAreWrittenOnceAndAlwaysAudited) {
  const std::string id = request();
  auto bad = change_approval_record_status(id, "Approved", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "不支持的审批状态: Approved");
  EXPECT_TRUE(change_approval_record_status("approval-missing", "approved", std::nullopt)
                  .error()
                  .text()
                  .starts_with("Failed to read approval record: "));

  auto rejected = change_approval_record_status(id, "rejected", std::string("  no  "));
  ASSERT_TRUE(rejected) << rejected.error().text();
  EXPECT_EQ(rejected->status, "rejected");
  EXPECT_EQ(rejected->approved_by, tenant_.owner_user_id);
  EXPECT_EQ(rejected->decision_comment, "  no  ");
  auto again = change_approval_record_status(id, "approved", std::string("   "));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "rejected");
  EXPECT_EQ(again->decision_comment, "  no  ");
  EXPECT_EQ(last_status_detail(), "rejected");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "2");

  const std::string late = request("2025-03-07T08:59:59+00:00");
  auto expired = change_approval_record_status(late, "approved", std::nullopt);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, "expired");
  EXPECT_FALSE(expired->approved_by);
  EXPECT_EQ(last_status_detail(), "expired");
}

TEST_F(ApprovalDecisionTest, ContentUpdatesCheckInOrderAndKeepDecidedCommandApprovals) {
  const std::string id = request();
  auto update = [&](OpcApprovalRecordContentUpdateInput in) {
    in.id = id;
    return update_approval_record_content(in);
  };
  struct Case {
    OpcApprovalRecordContentUpdateInput in;
    std::string error;
  } cases[] = {
      {{.scope_kind = "desk", .scope_id = "c1", .trigger_kind = "manual_review"},
       "不支持的审批作用域: desk"},
      {{.scope_kind = "company", .scope_id = "c1", .trigger_kind = "whim"},
       "不支持的审批触发类型: whim"},
      {{.project_id = "p-none",
        .scope_kind = "company",
        .scope_id = "c1",
        .trigger_kind = "manual_review"},
       "project 不存在，或不属于当前 company"},
      {{.scope_kind = "company", .scope_id = " ", .trigger_kind = "manual_review"},
       "approval record 的 scope_id 不能为空"},
      {{.scope_kind = "company", .scope_id = "c2", .trigger_kind = "manual_review"},
       "company scope 的 scope_id 必须等于当前 company_id"},
      {{.scope_kind = "goal", .scope_id = "g-none", .trigger_kind = "manual_review"},
       "Failed to read goal: Query returned no rows"},
      // A revision checks both words first: the trigger is told before the project and the
      // scope object, the scope kind before the trigger.
      {{.project_id = "p-none", .scope_kind = "company", .scope_id = "c1", .trigger_kind = "whim"},
       "不支持的审批触发类型: whim"},
      {{.scope_kind = "company", .scope_id = " ", .trigger_kind = "whim"},
       "不支持的审批触发类型: whim"},
      {{.scope_kind = "company", .scope_id = "c2", .trigger_kind = "whim"},
       "不支持的审批触发类型: whim"},
      {{.project_id = "p-none", .scope_kind = "desk", .scope_id = "c1", .trigger_kind = "whim"},
       "不支持的审批作用域: desk"},
  };
  for (const Case& c : cases) {
    auto done = update(c.in);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
  }
  auto changed = update({.project_id = "  ",
                         .scope_kind = "workflow_run",
                         .scope_id = "run-1",
                         .trigger_kind = "workflow_node",
                         .payload_json = boost::json::object{{"title", "t"}},
                         .expires_at = " "});
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->scope_kind, "workflow_run");
  EXPECT_EQ(changed->project_id, std::nullopt);
  EXPECT_EQ(changed->expires_at, std::nullopt);
  EXPECT_EQ(scalar("SELECT json_extract(details_json, '$.triggerKind') FROM audit_events WHERE "
                   "event_type = 'approval_record.updated'"),
            "workflow_node");

  // A decided approval carrying a command approval cannot be edited; a plain one can.
  ASSERT_TRUE(change_approval_record_status(id, "approved", std::nullopt));
  OpcApprovalRecordContentUpdateInput command{.scope_kind = "company",
                                              .scope_id = "c1",
                                              .trigger_kind = "manual_review",
                                              .payload_json = boost::json::parse(
                                                  R"({"commandApprovalV1":{}})")};
  EXPECT_EQ(update(command).error().text(),
            "Failed to update approval record content (decided command approvals are "
            "immutable): Query returned no rows");
  command.payload_json = boost::json::object{};
  EXPECT_TRUE(update(command));
}

TEST_F(ApprovalDecisionTest, AProjectMustMatchTheProjectOfAGoverningBudgetPolicy) {
  auto company = create_company("Acme", std::nullopt);
  ASSERT_TRUE(company) << company.error().text();
  auto project = [&](std::string name) {
    auto made = create_project(OpcProjectCreateInput{.company_id = company->id, .name = name});
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : std::string();
  };
  const std::string mine = project("Mine");
  const std::string other = project("Other");
  auto bound = create_governed_budget_policy(company->id, std::nullopt, std::nullopt,
                                             std::nullopt);
  ASSERT_TRUE(bound) << bound.error().text();
  exec("UPDATE budget_policies SET project_id = '" + mine + "' WHERE id = '" + bound->id + "'");
  auto loose = create_governed_budget_policy(company->id, std::nullopt, std::nullopt,
                                             std::nullopt);
  ASSERT_TRUE(loose) << loose.error().text();

  auto created = create_governed_approval_record({.company_id = company->id,
                                                  .project_id = " " + mine + " ",
                                                  .scope_kind = "budget_policy",
                                                  .scope_id = bound->id});
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->project_id, mine);
  auto mismatched = create_governed_approval_record({.company_id = company->id,
                                                     .project_id = other,
                                                     .scope_kind = "budget_policy",
                                                     .scope_id = bound->id});
  EXPECT_EQ(mismatched.error().text(), "approval 的 project_id 与 scope 对象的 project_id 不匹配");

  auto revise = [&](std::string project_id, std::string policy_id) {
    return update_approval_record_content({.id = created->id,
                                           .project_id = std::move(project_id),
                                           .scope_kind = "budget_policy",
                                           .scope_id = std::move(policy_id),
                                           .trigger_kind = "budget_exceeded",
                                           .payload_json = boost::json::object{}});
  };
  EXPECT_EQ(revise(other, bound->id).error().text(),
            "approval 的 project_id 与 scope 对象的 project_id 不匹配");
  // A policy without a project accepts any.
  auto moved = revise(other, loose->id);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->project_id, other);
  EXPECT_EQ(moved->scope_id, loose->id);
}

// An approval's scope id is trimmed before it is compared or looked up; an empty one is
// reported before the kind; kinds are case-sensitive and run scopes are not looked up.
TEST_F(ApprovalDecisionTest, ApprovalScopesAreCheckedOnTheTrimmedId) {
  auto repository = open_company_repository();
  ASSERT_TRUE(repository) << repository.error().text();
  struct Case {
    const char* kind;
    const char* id;
    const char* outcome;
  };
  const Case cases[] = {
      {"company", "  c1  ", "<ok>"},
      {"company", "c2", "company scope 的 scope_id 必须等于当前 company_id"},
      {"nonsense", "   ", "approval record 的 scope_id 不能为空"},
      {"Role", "r", "不支持的 approval scope_kind: Role"},
      {"workflow_run", "run-1", "<ok>"},
      {"workflow_node_run", " n ", "<ok>"},
  };
  for (const Case& c : cases) {
    Status checked = validate_approval_scope(*repository, "c1", c.kind, c.id);
    EXPECT_EQ(checked ? std::string("<ok>") : checked.error().text(), c.outcome) << c.kind;
  }
  Status missing = validate_approval_scope(*repository, "c1", "goal", " goal-x ");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Failed to read goal")) << missing.error().text();
}

}  // namespace
}  // namespace nuvra::domain::company
