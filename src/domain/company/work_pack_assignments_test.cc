// Work Pack assignment operations: one per tenant and key (twins racing included), updates that keep ids and clear
// errors, and the assignment transaction reusing what it finds (per project), adopting the
// role's policy, and leaving nothing behind when the instance is archived.
#include "domain/company/work_pack_assignments.h"

#include <latch>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_creation.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/work_pack_test_rows.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Gives each test one company, one active role and one instance row, and keeps their ids so the
// helpers can fill them into requests; a test then varies only the key, workflow, project or
// review. SetUp leaves the instance row's id at the struct's default while the helpers spell it
// out as wpi-1, so the two have to stay in step.
class WorkPackAssignmentTest : public CompanyStoreTest {
 protected:
  // A fatal assertion in here makes GoogleTest skip the test body, so tests use company_ and role_
  // without checking them again.
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = company->id;
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto role = create_company_role(*c, {.tenant_id = tenant_.tenant_id,
                                         .company_id = company_,
                                         .slug = "writer",
                                         .title = "Writer",
                                         .headcount_mode = "single",
                                         .status = "active",
                                         .created_by = tenant_.owner_user_id,
                                         .updated_by = tenant_.owner_user_id});
    ASSERT_TRUE(role) << role.error().text();
    role_ = role->id;
    // Only the tenant is filled in, so the other columns take the struct's defaults. The archive
    // test depends on two of them: the status is already "assigned" and there is no agent
    // assignment id.
    testing::TestWorkPackInstance w;
    w.tenant_id = tenant_.tenant_id;
    ASSERT_TRUE(testing::insert_test_work_pack_instance(*c, w));
  }
  // The request text holds just the role id, which is what the tests compare the stored request
  // with. Passing another workflow under a used key shows which of the two requests won.
  NewWorkPackAssignmentOperation new_operation(std::string key, std::string workflow = "wf-1") {
    return {.tenant_id = tenant_.tenant_id,
            .instance_id = "wpi-1",
            .role_id = role_,
            .workflow_id = std::move(workflow),
            .workflow_draft_digest = "sha256:d",
            .idempotency_key = std::move(key),
            .created_by = tenant_.owner_user_id,
            .updated_by = tenant_.owner_user_id,
            .request = bj::object{{"roleId", role_}}};
  }
  // The operation must already exist, so callers pass the result of operation_id(). The default
  // review is an object because only an object can take in the binding and assignment ids; pass
  // any other JSON value to see it stored as given.
  Result<WorkPackAssignmentResult> assign(std::string operation_id,
                                          std::optional<std::string> project = std::nullopt,
                                          bj::value review = bj::object{{"score", 1}}) {
    return assign_work_pack_instance_transactionally({.operation_id = std::move(operation_id),
                                                      .tenant_id = tenant_.tenant_id,
                                                      .instance_id = "wpi-1",
                                                      .company_id = company_,
                                                      .role_id = role_,
                                                      .workflow_id = "wf-1",
                                                      .title = "Weekly report",
                                                      .selected_capability_ids = {"web.read"},
                                                      .actor = tenant_.owner_user_id,
                                                      .project_id = std::move(project),
                                                      .review = std::move(review)});
  }
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed creation is
  // reported with EXPECT_TRUE and yields an empty id, and the test goes on.
  std::string operation_id(std::string key) {
    auto op = create_work_pack_assignment_operation(new_operation(std::move(key)));
    EXPECT_TRUE(op) << op.error().text();
    return op ? op->id : "";
  }
  // The count comes back as text, hence comparisons with "1" and not 1. A table name cannot be a
  // bound parameter, so it is formatted into the statement.
  std::string count(std::string_view table) {
    return scalar(fmt::format("SELECT COUNT(*) FROM {}", table));
  }
  std::string company_;
  std::string role_;
};

// The two JSON columns degrade differently: a request that does not parse becomes JSON null, while
// an error that does not parse becomes an absent optional. Neither makes the read fail.
TEST_F(WorkPackAssignmentTest, DamagedJsonColumnsReadAsNullOrNone) {
  // The _sql members are pasted into the UPDATE as SQL expressions, so they carry their own quotes
  // and a bare NULL means SQL NULL. The other two are what the read must give back.
  struct Case {
    const char* request_sql;
    const char* error_sql;
    std::string request;  // serialized
    std::optional<std::string> error;
  };
  // The second case shows that a damaged error leaves a good request readable; the third has both
  // columns intact, as the control.
  const Case cases[] = {
      {"'{'", "NULL", "null", std::nullopt},
      {"'{\"a\":1}'", "'not json'", R"({"a":1})", std::nullopt},
      {"'[1,2]'", "'{\"code\":\"x\"}'", "[1,2]", R"({"code":"x"})"},
      {"''", "''", "null", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh key (k0, k1 and so on) gives every case its own row. A reused key would return the
    // operation the previous case had already altered.
    const std::string key = fmt::format("k{}", n++);
    const std::string id = operation_id(key);
    exec(fmt::format("UPDATE work_pack_assignment_operations SET request_json = {}, "
                     "error_json = {} WHERE id = '{}'",
                     c.request_sql, c.error_sql, id));
    auto op = find_work_pack_assignment_operation(tenant_.tenant_id, key);
    // The result has two layers: the outer check says the query worked, the inner one that a row
    // was found.
    ASSERT_TRUE(op) << c.request_sql << ": " << op.error().text();
    ASSERT_TRUE(*op) << c.request_sql;
    EXPECT_EQ((*op)->id, id);
    EXPECT_EQ(bj::serialize((*op)->request), c.request) << c.request_sql;
    if (c.error) {
      ASSERT_TRUE((*op)->error) << c.error_sql;
      EXPECT_EQ(bj::serialize(*(*op)->error), *c.error) << c.error_sql;
    } else {
      EXPECT_FALSE((*op)->error) << c.error_sql;
    }
  }
}

// A request column that is SQL NULL is treated more strictly than one with unreadable text: the
// whole row is refused instead of reading the request as JSON null.
TEST_F(WorkPackAssignmentTest, ARowWithoutItsRequestTextIsARowError) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  operation_id("k");
  // The constant NULL is placed ahead of o.*, so the result has two columns named request_json and
  // the lookup by name meets the NULL at index 0, as the expected message confirms. The stored row
  // stays untouched.
  auto st = c->prepare("SELECT NULL AS request_json, o.* FROM work_pack_assignment_operations o");
  ASSERT_TRUE(st) << st.error().text();
  auto row = st->step();
  ASSERT_TRUE(row && *row == storage::StepResult::kRow);
  auto op = read_work_pack_assignment_operation_row(*st);
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().text(), "Invalid column type Null at index: 0, name: request_json");
}

TEST_F(WorkPackAssignmentTest, TwinRequestsStartedTogetherShareOneOperation) {
  constexpr int kTwins = 6;
  // The latch count equals the number of threads, so none goes on until all six have arrived and
  // their calls overlap as far as the scheduler allows. A count above the number of threads would
  // block forever.
  std::latch start(kTwins);
  // The slots exist before the threads start and each thread writes only its own, so no lock is
  // needed. A slot nobody wrote would still fail with "not run".
  std::vector<Result<WorkPackAssignmentOperation>> got(kTwins, fail("not run"));
  std::vector<std::thread> twins;
  for (int i = 0; i < kTwins; ++i) {
    twins.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = create_work_pack_assignment_operation(new_operation("twin"));
    });
  }
  // Joining comes before the first read of got, since it is what makes the threads' writes visible
  // here.
  for (std::thread& t : twins) t.join();
  ASSERT_TRUE(got[0]) << got[0].error().text();
  for (const auto& op : got) {
    ASSERT_TRUE(op) << op.error().text();
    EXPECT_EQ(op->id, got[0]->id);
  }
  // Equal ids alone would not rule out a surplus row left by a losing twin; the count does.
  EXPECT_EQ(count("work_pack_assignment_operations"), "1");
}

TEST_F(WorkPackAssignmentTest, AKeyMakesOneOperationAndUpdatesKeepWhatTheyDoNotName) {
  auto first = create_work_pack_assignment_operation(new_operation("k1"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->id.starts_with("work-pack-assignment-operation-"));
  EXPECT_EQ(first->phase, "created");
  EXPECT_EQ(first->status, "running");
  EXPECT_EQ(first->request, (bj::object{{"roleId", role_}}));
  // The key decides, not the content: wf-other is dropped and the whole stored record comes back,
  // its timestamps included.
  auto again = create_work_pack_assignment_operation(new_operation("k1", "wf-other"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count("work_pack_assignment_operations"), "1");

  // This update names a binding but no workflow, so wf-1 has to survive. The next one does the
  // reverse: it names a workflow and leaves out the binding and the error, so wb-1 stays but the
  // error goes.
  auto failed = update_work_pack_assignment_operation({.id = first->id,
                                                       .phase = "workflow_definition",
                                                       .status = "failed",
                                                       .updated_by = tenant_.owner_user_id,
                                                       .workflow_binding_id = "wb-1",
                                                       .error = bj::object{{"error", "boom"}}});
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(failed->error, bj::value(bj::object{{"error", "boom"}}));
  EXPECT_EQ(failed->workflow_id, "wf-1");
  auto running = update_work_pack_assignment_operation({.id = first->id,
                                                        .phase = "workflow_definition",
                                                        .status = "running",
                                                        .updated_by = tenant_.owner_user_id,
                                                        .workflow_id = "wf-2"});
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_EQ(running->workflow_binding_id, "wb-1");
  EXPECT_EQ(running->workflow_id, "wf-2");
  EXPECT_FALSE(running->error);
  // Unreadable error text also reads as no error, so the column itself is checked to show that it
  // was really set to NULL.
  EXPECT_EQ(scalar("SELECT IFNULL(error_json, 'NULL') FROM work_pack_assignment_operations"),
            "NULL");

  exec("UPDATE work_pack_assignment_operations SET request_json = 'not json'");
  auto lenient = find_work_pack_assignment_operation(tenant_.tenant_id, "k1");
  ASSERT_TRUE(lenient && *lenient);
  EXPECT_TRUE((*lenient)->request.is_null());
  auto none = find_work_pack_assignment_operation(tenant_.tenant_id, "k2");
  // An unknown key is a success holding nothing, whereas updating an unknown id, just below, is an
  // error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto unknown = update_work_pack_assignment_operation(
      {.id = "nope", .phase = "p", .status = "s", .updated_by = tenant_.owner_user_id});
  EXPECT_EQ(unknown ? "<updated>" : unknown.error().text(),
            "Failed to read work pack assignment operation: Query returned no rows");
}

// Three assignments run in turn: k1 creates the binding and the agent assignment, k2 reuses both,
// and k3 differs by project and so creates its own pair.
TEST_F(WorkPackAssignmentTest, ASecondAssignmentReusesTheBindingAndTheAgentAssignment) {
  auto first = assign(operation_id("k1"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->reused_binding);
  EXPECT_FALSE(first->reused_agent_assignment);
  EXPECT_EQ(first->operation.phase, "instance_assigned");
  EXPECT_EQ(first->operation.status, "completed");
  EXPECT_EQ(first->operation.workflow_binding_id, first->binding.id);
  EXPECT_EQ(first->instance.status, "assigned");
  EXPECT_EQ(first->instance.agent_assignment_id, first->agent_assignment.id);
  EXPECT_EQ(first->instance.selected_capability_ids, std::vector<std::string>{"web.read"});
  // The review passed in had only the score; the transaction adds the two ids to it.
  EXPECT_EQ(first->instance.review_json,
            bj::value(bj::object{{"score", 1},
                                 {"workflowBindingId", first->binding.id},
                                 {"agentAssignmentId", first->agent_assignment.id}}));
  EXPECT_EQ(first->binding.input_template_json, (bj::object{{"task", "Weekly report"}}));
  EXPECT_EQ(first->binding.guard_policy_json.at("operationId"), bj::value(first->operation.id));
  EXPECT_EQ(first->agent_assignment.config_json.at("contextMode"), "isolated");
  EXPECT_FALSE(first->agent_assignment.policy_id);

  // A policy made since is adopted by the reused assignment; a review that is no object is
  // stored as it is.
  exec(fmt::format(
      "INSERT INTO execution_policies (id, tenant_id, company_id, company_role_id, policy_name, "
      "status, created_by, updated_by, created_at, updated_at) VALUES ('pol-1', '{0}', '{1}', "
      "'{2}', 'P', 'paused', '{3}', '{3}', 'x', 'x')",
      tenant_.tenant_id, company_, role_, tenant_.owner_user_id));
  // The binding is paused first so that the "active" seen afterwards proves that reuse switches it
  // on again.
  exec("UPDATE workflow_bindings SET status = 'paused'");
  advance(std::chrono::seconds(1));
  auto second = assign(operation_id("k2"), std::nullopt, bj::value("as is"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->reused_binding);
  EXPECT_TRUE(second->reused_agent_assignment);
  EXPECT_EQ(second->binding.id, first->binding.id);
  EXPECT_EQ(second->binding.status, "active");
  // The policy was inserted as paused, so adoption does not depend on the policy being active.
  EXPECT_EQ(second->agent_assignment.policy_id, "pol-1");
  EXPECT_EQ(second->instance.review_json, bj::value("as is"));
  EXPECT_EQ(count("workflow_bindings"), "1");
  EXPECT_EQ(count("agent_assignments"), "1");

  // Another project finds neither.
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto made = create_project(*c, {.tenant_id = tenant_.tenant_id,
                                  .company_id = company_,
                                  .workspace_mode = "external",
                                  .slug = "side",
                                  .name = "Side",
                                  .status = "active",
                                  .created_by = tenant_.owner_user_id,
                                  .updated_by = tenant_.owner_user_id});
  ASSERT_TRUE(made) << made.error().text();
  const std::string project = made->id;
  // The first two assignments had no project, so what they created does not match this one. The
  // new agent assignment takes pol-1 at creation, where the second assignment took it on reuse.
  auto third = assign(operation_id("k3"), project);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_FALSE(third->reused_binding);
  EXPECT_FALSE(third->reused_agent_assignment);
  EXPECT_EQ(third->agent_assignment.policy_id, "pol-1");
  EXPECT_EQ(count("workflow_bindings"), "2");
}

TEST_F(WorkPackAssignmentTest, AnArchivedInstanceLeavesNothingOfTheAssignment) {
  const std::string op = operation_id("k1");
  // The operation is created before the instance is archived and outside the assignment's
  // transaction, which is why its row is still there below, at "created/running".
  exec("UPDATE work_pack_instances SET archived_at = 'x'");
  auto refused = assign(op);
  EXPECT_EQ(refused ? "<assigned>" : refused.error().text(),
            "Failed to read transactionally assigned work pack: Query returned no rows");
  EXPECT_EQ(count("workflow_bindings"), "0");
  EXPECT_EQ(count("agent_assignments"), "0");
  EXPECT_EQ(scalar("SELECT phase || '/' || status FROM work_pack_assignment_operations"),
            "created/running");
  EXPECT_EQ(scalar("SELECT status FROM work_pack_instances"), "assigned");  // as inserted
  // The status was "assigned" from the start and cannot show whether the stamp was undone; the
  // agent assignment id, still NULL, can.
  EXPECT_EQ(scalar("SELECT IFNULL(agent_assignment_id, 'NULL') FROM work_pack_instances"), "NULL");
}

}  // namespace
}  // namespace nuvra::domain::company
