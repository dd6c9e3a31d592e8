// Handing a task to a role through the command: the run's states as task statuses, a task made
// and marked failed when the run cannot start, the kind check before anything is written, and
// the read-only guard.
#include "commands/action_neighbours/role_task_run.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/role_governance.h"
#include "domain/inbox/inbox_store.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::action_neighbours {
namespace {

namespace bj = boost::json;
namespace co = domain::company;

// The mapping is many to one: "success" and "completed" both give "done", both spellings of
// cancelled give "canceled", and "pending" counts as "in_progress". A run state therefore cannot
// be read back from a task status.
TEST(RoleTaskStatusTest, RunStatesBecomeTaskStatuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"failed", "failed"},         {"blocked", "blocked"},   {"success", "done"},
      {"completed", "done"},        {"canceled", "canceled"}, {"cancelled", "canceled"},
      {"waiting_approval", "waiting_approval"}, {"running", "in_progress"},
      {"pending", "in_progress"}};
  // The run state is streamed into the message, so a failing row names itself.
  for (const auto& [run, task] : cases) EXPECT_EQ(role_task_status_for_run(run), task) << run;
}

// GoogleTest builds a new fixture for each test, so a test starts with its own "Writer" role in
// the default company and shares no role_ with the others.
class RoleTaskRunTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The ASSERT checks in SetUp are fatal: when one fails, GoogleTest skips the test body, so no
    // test runs with an empty role_.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto tenant = co::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    auto company = co::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(company) << company.error().text();
    // The role is made through the command rather than the service, so its id has to be read back
    // from the JSON answer.
    auto role = call("opc_company_role_create",
                     nuvra::json::write(bj::value(bj::object{
                         {"input", bj::object{{"companyId", company->id}, {"title", "Writer"}}}})));
    ASSERT_TRUE(role.ok) << role.json;
    role_ = std::string(nuvra::json::parse(role.json)->at("id").as_string());
  }
  // A failed listing comes back as an empty vector, so a test that expects a task stops at its
  // size check before it indexes made[0].
  std::vector<domain::inbox::InboxTask> tasks() {
    auto listed = domain::inbox::list_inbox_tasks({});
    return listed ? *listed : std::vector<domain::inbox::InboxTask>{};
  }
  std::string role_;
};

// The steps build on each other: no task after the wrong kind, one after the refused start, and
// still one under read-only mode.
TEST_F(RoleTaskRunTest, ATaskIsMadeAndFailsWithTheRunStart) {
  // An empty request gives an assignment of another kind than "workflow", which is what the first
  // refusal needs.
  auto runtime = co::create_agent_assignment_for_role(role_, {});
  ASSERT_TRUE(runtime) << runtime.error().text();
  const std::string not_workflow = R"({"input":{"assignmentId":")" + runtime->id +
                                   R"(","body":"Draft the newsletter"}})";
  EXPECT_EQ(call("opc_role_task_run_workflow", not_workflow).error(), "所选 assignment 不是 workflow");
  // The kind is checked before the task is written, so this refusal leaves the inbox empty.
  EXPECT_TRUE(tasks().empty());

  // Only the kind is set. The new assignment is not active, so the call passes the kind check and
  // is refused later, at the run start.
  co::RoleAssignmentRequest request;
  request.assignment_kind = "workflow";
  auto workflow = co::create_agent_assignment_for_role(role_, request);
  ASSERT_TRUE(workflow) << workflow.error().text();
  const auto refused = call("opc_role_task_run_workflow",
                            R"({"input":{"assignmentId":")" + workflow->id +
                                R"(","title":"Newsletter","body":"Draft it","priority":"high"}})");
  EXPECT_EQ(refused.error(), "只有 active 的 workflow assignment 支持直接运行");
  // Unlike the kind refusal, this one comes after the task was made: the task stays in the inbox
  // and carries the failure as its status.
  const auto made = tasks();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].title, "Newsletter");
  EXPECT_EQ(made[0].source, "opc_role_task");
  EXPECT_EQ(made[0].priority, "high");
  EXPECT_EQ(made[0].status, "failed");
  EXPECT_EQ(made[0].assignee_role_id, role_);
  EXPECT_EQ(made[0].assignee_display_name, "Writer");

  // The mode is switched on last because the steps above have to write.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  // The message names the action in dotted form, "opc.role_task.run_workflow", not by the command
  // name used in the call.
  EXPECT_EQ(call("opc_role_task_run_workflow",
                 R"({"input":{"assignmentId":")" + workflow->id + R"(","body":"x"}})")
                .error(),
            "当前处于只读模式，已阻止写操作: opc.role_task.run_workflow");
  // The count is unchanged, so the guard stopped the call before a second task was made.
  EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(RoleTaskRunTest, TheTaskBelongsToTheAssignmentsCompanyAndProject) {
  // The fixture's role sits in the default company. A second company makes the company_id check
  // below tell the assignment's company apart from the default one.
  auto other = call("opc_company_create",
                    R"({"input":{"name":"Acme","summary":"second company"}})");
  ASSERT_TRUE(other.ok) << other.json;
  const std::string acme(nuvra::json::parse(other.json)->at("id").as_string());
  auto role = call("opc_company_role_create",
                   nuvra::json::write(bj::value(bj::object{
                       {"input", bj::object{{"companyId", acme}, {"title", "Editor"}}}})));
  ASSERT_TRUE(role.ok) << role.json;
  const std::string editor(nuvra::json::parse(role.json)->at("id").as_string());
  co::RoleAssignmentRequest request;
  request.assignment_kind = "workflow";
  auto workflow = co::create_agent_assignment_for_role(editor, request);
  ASSERT_TRUE(workflow) << workflow.error().text();
  // The start is refused here too, since the workflow assignment is again not active. Only the
  // refusal matters, as the task it leaves behind is what gets checked.
  ASSERT_FALSE(call("opc_role_task_run_workflow",
                    R"({"input":{"assignmentId":")" + workflow->id +
                        R"(","body":"Proofread the March issue"}})")
                   .ok);
  const auto made = tasks();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].company_id, acme);
  EXPECT_EQ(made[0].assignee_role_id, editor);
  EXPECT_EQ(made[0].assignee_display_name, "Editor");
  // No title given: the one the Inbox derives from the body.
  EXPECT_EQ(made[0].title, "Proofread the March issue");
  // The call gave no priority, so this is the default.
  EXPECT_EQ(made[0].priority, "medium");
  // No run was started, so the task has no run to point at.
  EXPECT_FALSE(made[0].workflow_run_id.has_value());
}

}  // namespace
}  // namespace nuvra::commands::action_neighbours
