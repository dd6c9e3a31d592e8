// A Work Pack instance ready to start: a stored active workflow, a workflow assignment of the
// project's owner role, and the engine layers wired, for the run start and sync tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_assignment.h"
#include "commands/opc_templates/work_pack_instances.h"
#include "commands/opc_templates/work_pack_run.h"
#include "commands/opc_templates/work_pack_test_fixture.h"
#include "domain/company/execution_policies.h"
#include "domain/execution_ledger/domain_projection.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/commands/command_harness.h"
#include "wiring/workflow_engine.h"

namespace nuvra::commands::opc_templates {

namespace bj = boost::json;
namespace company = domain::company;

// The helpers build on the tenant, company, project and owner role that the base fixture leaves in
// its members. A test usually calls assigned() for an instance, passes its id to start(), and
// checks stored rows through count().
class WorkPackRunTest : public WorkPackCommandTest {
 protected:
  // Base set-up must come first, because assignment() reads tenant_, company_, owner_role_ and
  // project_. The harness must exist before workflow() calls through it.
  void SetUp() override {
    WorkPackCommandTest::SetUp();
    wiring::install_workflow_engine_layers();
    harness_ = std::make_unique<nuvra::testing::CommandHarness>();
    workflow("wf-run", "active");
    assignment_ = assignment("wf-run", "active");
  }

  // Goes through the workflow_create command, with the id doubling as the name and a single design
  // node "a". A failed ASSERT_TRUE leaves only this helper, so SetUp would still go on to create
  // the assignment.
  void workflow(const std::string& id, const std::string& status) {
    bj::object payload{{"id", id},
                       {"name", id},
                       {"status", status},
                       {"nodes", bj::array{bj::object{{"id", "a"}, {"type", "design"},
                                                      {"name", "A"}}}}};
    auto made = harness_->call("workflow_create", bj::serialize(bj::object{{"payload", payload}}));
    ASSERT_TRUE(made.ok) << made.json;
  }

  // Writes through the domain function, not a command. A refusal is recorded as a test failure and
  // gives back "", so the caller keeps running with an empty id.
  std::string assignment(const std::string& target, const std::string& status) {
    auto c = storage::open_app_database();
    company::CreateAgentAssignmentInput in;
    in.tenant_id = tenant_.tenant_id;
    in.company_id = company_;
    in.company_role_id = owner_role_;
    in.assignment_kind = "workflow";
    in.target_ref = target;
    in.target_name = "Flow";
    in.status = status;
    in.created_by = tenant_.owner_user_id;
    in.updated_by = tenant_.owner_user_id;
    in.project_id = project_;
    auto made = company::create_agent_assignment(*c, in);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }

  // Creates the instance, then assigns it. When the assignment is refused, the test is marked
  // failed and the instance comes back as it was created.
  company::WorkPackInstance assigned(bj::object pack, bj::object snapshot = {},
                                     std::string workflow_id = "wf-run",
                                     std::optional<std::string> assignment_id = std::nullopt) {
    OpcWorkPackInstanceCreateCommandInput in;
    in.work_pack = std::move(pack);
    in.project_id = project_;
    in.role_id = owner_role_;
    in.company_id = company_;
    auto made = create_work_pack_instance_command(in);
    EXPECT_TRUE(made) << made.error().text();
    OpcWorkPackInstanceAssignCommandInput assign;
    assign.id = made->id;
    assign.workflow_id = std::move(workflow_id);
    // The fallback is the assignment made in SetUp, which targets "wf-run". Passing another
    // workflow_id alone therefore pairs that workflow with an assignment for "wf-run"; give
    // assignment_id as well when the two must match.
    assign.agent_assignment_id = assignment_id.value_or(assignment_);
    assign.runtime_snapshot = std::move(snapshot);
    auto done = assign_work_pack_instance_command(assign);
    EXPECT_TRUE(done) << done.error().text();
    return done ? *done : *made;
  }

  static OpcWorkPackInstanceRunCommandInput start(const std::string& id, std::string body = "go") {
    OpcWorkPackInstanceRunCommandInput in;
    in.id = id;
    in.body = std::move(body);
    return in;
  }

  // The execution run of a scheduled task run, the owner a scheduled start names.
  std::string scheduled_owner(const std::string& scheduled_run_id) {
    // The returned id is that of the new execution run, not scheduled_run_id, which is stored only
    // as the owner.
    auto c = storage::open_app_database();
    domain::execution_ledger::DomainExecutionRegistration reg;
    reg.kind = domain::execution_ledger::ExecutionRunKind::kScheduledTask;
    reg.owner_kind = "scheduled_task_run";
    reg.owner_id = scheduled_run_id;
    reg.scope.tenant_id = tenant_.tenant_id;
    auto made = domain::execution_ledger::register_domain_execution(*c, reg);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }

  // The answer is text, so a test compares a SELECT COUNT(*) with "1", not 1.
  std::string count(const std::string& sql) {
    auto c = storage::open_app_database();
    return storage::first_column_text(*c, sql);
  }

  std::unique_ptr<nuvra::testing::CommandHarness> harness_;
  // Id of the active assignment from SetUp, or "" if creating it failed.
  std::string assignment_;
};

}  // namespace nuvra::commands::opc_templates
