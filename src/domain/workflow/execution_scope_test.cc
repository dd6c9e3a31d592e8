// Execution scopes against the company store of a fresh app.db, and the dispatcher's command
// and live-capability checks.
#include "domain/workflow/execution_scope.h"

#include <gtest/gtest.h>

#include "domain/company/company_service.h"
#include "domain/workflow/fake_runtime_services.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::workflow {
namespace {

// Fixture for the tests that need stored companies, projects and roles. SetUp leaves the local
// tenant and its owner in tenant_ and user_, and company, project and role stamp both on each row
// they insert. A project or role needs the id company returned, so the company is created first.
class ExecutionScopeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Migrations are registered before the tenant is resolved, since resolving works on the
    // company store. A failed ASSERT here is fatal, so gtest does not run the test body with empty
    // ids.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto tenant = company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant.has_value()) << tenant.error().text();
    tenant_ = tenant->tenant_id;
    user_ = tenant->owner_user_id;
  }
  // The creating helpers return a value, and gtest's ASSERT macros work only in void functions.
  // They therefore use EXPECT and return an empty id after a failed insert, which lets the test
  // carry on with that failure already recorded.
  std::string company(std::string slug) {
    company::NewCompany c{tenant_, slug, slug, "", "active", user_, user_};
    auto made = company::create_company(c);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return made ? made->id : "";
  }
  // The slug doubles as the name, and the status "active" is what lets the project pass the scope
  // check until a test changes it.
  std::string project(const std::string& company_id, std::string slug) {
    company::NewProject p;
    p.tenant_id = tenant_;
    p.company_id = company_id;
    p.workspace_mode = "managed";
    p.slug = p.name = slug;
    p.status = "active";
    p.created_by = p.updated_by = user_;
    auto made = company::create_project(p);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return made ? made->id : "";
  }
  std::string role(const std::string& company_id, std::string slug) {
    company::NewCompanyRole r;
    r.tenant_id = tenant_;
    r.company_id = company_id;
    r.slug = r.title = slug;
    r.headcount_mode = "single";
    r.status = "active";
    r.created_by = r.updated_by = user_;
    auto made = company::create_company_role(r);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return made ? made->id : "";
  }
  // Runs raw SQL on a connection of its own, to put rows into states the creating helpers do not
  // offer, such as an archived project. The text is not escaped, so pass literals and generated
  // ids.
  void exec(const std::string& sql) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->exec(sql)) << sql;
  }
  std::string tenant_;
  std::string user_;
};

// The steps share one database and build on each other: status changes made by exec stay in force
// for the checks after them.
TEST_F(ExecutionScopeTest, RequestedScopesAreChecked) {
  const std::string acme = company("acme");
  const std::string other = company("other");
  const std::string site = project(acme, "site");
  const std::string writer = role(acme, "writer");
  const std::string outsider = role(other, "outsider");

  // The padded project id must come back trimmed, as the comparison with the bare site id shows.
  auto ok_scope = validate_workflow_execution_scope(" " + site + " ", writer);
  ASSERT_TRUE(ok_scope.has_value()) << ok_scope.error().text();
  EXPECT_EQ(*ok_scope, (WorkflowExecutionScope{"validated_request", site, writer}));

  // Blank and absent ids both end as nullopt, and a scope with neither is still accepted.
  auto blank = validate_workflow_execution_scope("  ", std::nullopt);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, (WorkflowExecutionScope{"validated_request", std::nullopt, std::nullopt}));

  // Both records exist and are active, but site belongs to acme and outsider to other, so the
  // mismatch is the sole ground for refusal.
  EXPECT_EQ(validate_workflow_execution_scope(site, outsider).error().text(),
            "workflow execution project and role scopes do not match");
  // A missing role or project is no refusal; the ids are kept.
  auto unknown = validate_workflow_execution_scope("no-such-project", "no-such-role");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().text();
  EXPECT_EQ(unknown->project_id, std::optional<std::string>("no-such-project"));

  // The capital letter is the point: "Active" is not "active", so the role's status is compared
  // with case.
  exec("UPDATE company_roles SET status = 'Active' WHERE id = '" + writer + "'");
  EXPECT_EQ(validate_workflow_execution_scope(site, writer).error().text(),
            "workflow execution role scope is not active");
  // No role is passed here, because writer's status was just altered and could be refused in the
  // project's place.
  exec("UPDATE projects SET status = 'paused' WHERE id = '" + site + "'");
  EXPECT_EQ(validate_workflow_execution_scope(site, std::nullopt).error().text(),
            "workflow execution project scope is not active");
  // An archived project is not found, so any active role passes with it.
  exec("UPDATE projects SET archived_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + site + "'");
  // The project is still paused and outsider belongs to another company, so either check would
  // refuse if the archived project were found. writer cannot be used, as its status is now
  // "Active".
  auto archived = validate_workflow_execution_scope(site, outsider);
  ASSERT_TRUE(archived.has_value()) << archived.error().text();
  EXPECT_EQ(archived->project_id, std::optional<std::string>(site));
}

TEST_F(ExecutionScopeTest, DefaultScopeIsTheDefaultProject) {
  auto scope = default_workspace_execution_scope();
  ASSERT_TRUE(scope.has_value()) << scope.error().text();
  EXPECT_EQ(scope->source, "default_workspace");
  ASSERT_TRUE(scope->project_id.has_value());
  EXPECT_EQ(scope->role_id, std::nullopt);
  // The first call may create the project. The second must find that same one, not create another.
  auto again = default_workspace_execution_scope();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->project_id, scope->project_id);
}

// Plays the command runner: it denies with the scripted text, or returns the request with the
// scripted approval flag. A denial wins over requires_approval, so a test must reset it to reach
// the approval check.
class ScriptedAuthorizer : public ControlledCommandAuthorizer {
 public:
  bool requires_approval = false;
  std::optional<std::string> denial;
  mutable std::optional<ControlledCommandRequest> seen;
  Result<ControlledCommandRequest> authorize_controlled_command(
      ControlledCommandRequest request) const override {
    seen = request;
    if (denial) return fail(*denial);
    request.requires_approval = requires_approval;
    return request;
  }
};

// Builds run-1 with one approval record per decision, each for node "cmd" by operator "ana". The
// list runs from oldest to latest, so the last entry is the one that counts.
WorkflowRunDetail run_with_approvals(std::vector<std::string> decisions) {
  WorkflowRunDetail detail;
  detail.run.id = "run-1";
  detail.run.workflow_id = "wf_1";
  for (auto& d : decisions) {
    detail.approvals.push_back({"run-1", "cmd", d, "ok to clean", "ana", "t", {}, {}});
  }
  return detail;
}

TEST(CommandStepAuthorization, RefusalsInOrder) {
  testing::FakeRuntimeServices runtime;
  ScriptedAuthorizer authorizer;
  WorkflowNode node;
  node.id = "cmd";
  // The spaces are deliberate: the out-of-scope message below quotes the target without them.
  node.target_id = " local.computer.system.cleanup.plan ";
  const auto detail = run_with_approvals({});
  // Gives the refusal, or an empty StepRefusal when the step was accepted, so an unexpected
  // acceptance fails the comparison. node and authorizer are captured by reference, and changes
  // made between calls take effect.
  auto refusal = [&](std::string_view input) {
    auto r = authorize_workflow_command_step(authorizer, runtime, node, detail,
                                             "computer.system.cleanup", json::parse(input).value());
    return std::holds_alternative<StepRefusal>(r) ? std::get<StepRefusal>(r) : StepRefusal{};
  };
  EXPECT_EQ(refusal("{}"), (StepRefusal{"command_system_policy_required",
                                        "computer.system.cleanup requires a Nuvra policyId."}));
  // A known policy is not enough; it must also fit the target. Here the execute policy meets a
  // plan target and is refused before the authorizer is asked.
  EXPECT_EQ(refusal(R"({"policyId":"nuvra.system.cleanup.execute"})"),
            (StepRefusal{"command_system_policy_out_of_scope",
                         "Policy 'nuvra.system.cleanup.execute' is not allowed by capability "
                         "'computer.system.cleanup' and target "
                         "'local.computer.system.cleanup.plan'."}));
  // "policy_id" counts, also behind a blank "policyId".
  auto accepted = authorize_workflow_command_step(
      authorizer, runtime, node, detail, "computer.system.cleanup",
      json::parse(R"({"policyId":" ","policy_id":"nuvra.system.cleanup.plan"})").value());
  ASSERT_TRUE(std::holds_alternative<ControlledCommandRequest>(accepted));
  const auto& request = std::get<ControlledCommandRequest>(accepted);
  // Built from the run and node ids: "run-1" and "cmd" give "workflow-run-1-cmd-command".
  EXPECT_EQ(request.request_id, "workflow-run-1-cmd-command");
  // The request names the general command capability, not the "computer.system.cleanup" the step
  // was called with.
  EXPECT_EQ(request.capability_id, "computer.command.run");
  EXPECT_EQ(request.policy_id, "nuvra.system.cleanup.plan");

  authorizer.denial = "policy nuvra.system.cleanup.plan needs the run workspace";
  EXPECT_EQ(refusal(R"({"policyId":"nuvra.system.cleanup.plan"})"),
            (StepRefusal{"command_system_policy_invalid",
                         "policy nuvra.system.cleanup.plan needs the run workspace"}));
  // The denial has to go first, since it would return before the approval flag is set. The run has
  // no approvals, so the flag alone leads to the refusal.
  authorizer.denial.reset();
  authorizer.requires_approval = true;
  EXPECT_EQ(refusal(R"({"policyId":"nuvra.system.cleanup.plan"})").code,
            "command_system_approval_required");

  // requires_approval is still set and nothing is approved, yet the target refusal comes back: the
  // target is checked before the approval.
  node.target_id = "  ";
  EXPECT_EQ(refusal(R"({"policyId":"nuvra.system.cleanup.plan"})").code,
            "command_system_target_required");
}

TEST(CommandStepAuthorization, OnlyTheLatestDecisionApproves) {
  testing::FakeRuntimeServices runtime;
  ScriptedAuthorizer authorizer;
  authorizer.requires_approval = true;
  WorkflowNode node;
  node.id = "cmd";
  node.target_id = "local.computer.system.cleanup.plan";
  const auto input = json::parse(R"({"policyId":"nuvra.system.cleanup.plan"})").value();
  // The later "APPROVE" overrides the earlier "reject", and its capitals do not matter.
  auto approved = authorize_workflow_command_step(authorizer, runtime, node,
                                                  run_with_approvals({"reject", "APPROVE"}),
                                                  "computer.system.cleanup", input);
  ASSERT_TRUE(std::holds_alternative<ControlledCommandRequest>(approved));
  // The reference joins run, node and operator: "run-1", "cmd" and "ana".
  EXPECT_EQ(std::get<ControlledCommandRequest>(approved).approval_ref,
            std::optional<std::string>("workflow:run-1:cmd:ana"));
  // An earlier approval does not survive a later record, even one that is merely "pending".
  auto revoked = authorize_workflow_command_step(authorizer, runtime, node,
                                                 run_with_approvals({"approve", "pending"}),
                                                 "computer.system.cleanup", input);
  EXPECT_TRUE(std::holds_alternative<StepRefusal>(revoked));

  // The kind appears in both code and message, so "mcp" gives "mcp_workflow_approval_required".
  EXPECT_EQ(require_live_capability_approval(true, run_with_approvals({"approve", "reject"}), node,
                                             "mcp"),
            (StepRefusal{"mcp_workflow_approval_required",
                         "The live mcp capability requires an approved Workflow action."}));
  EXPECT_EQ(require_live_capability_approval(true, run_with_approvals({"approve"}), node, "mcp"),
            std::nullopt);
  // With no approval required, an empty approval list is no obstacle.
  EXPECT_EQ(require_live_capability_approval(false, run_with_approvals({}), node, "plugin"),
            std::nullopt);
}

TEST(CommandStepOutput, SystemStepsAndDesktopFailures) {
  EXPECT_EQ(computer_system_step_output("computer.system.inspect", R"({"disk":1})"),
            json::parse(R"({"disk":1})").value());
  // Valid JSON, but an array and not an object, so it gives null just as unparsable text does.
  EXPECT_TRUE(computer_system_step_output("computer.system.inspect", "[1]").is_null());
  EXPECT_TRUE(computer_system_step_output("computer.system.cleanup", "not json").is_null());
  EXPECT_TRUE(computer_system_step_output("computer.system.cleanup", "").is_null());
  EXPECT_TRUE(
      computer_system_step_output("computer.command.run_controlled", R"({"a":1})").is_null());

  DesktopActionOutcome outcome;
  EXPECT_EQ(computer_gui_execution_error("computer_gui_observe", outcome), std::nullopt);
  // Without an error or a reason code, the step name is joined to the fallback
  // "computer_gui_execution_failed" and the summary becomes the message.
  outcome.failed = true;
  outcome.summary = "window vanished";
  EXPECT_EQ(computer_gui_execution_error("computer_gui_observe", outcome),
            (StepRefusal{"computer_gui_observe_computer_gui_execution_failed", "window vanished"}));
  outcome.reason_code = "target_missing";
  EXPECT_EQ(computer_gui_execution_error("computer_gui_set_value", outcome)->code,
            "computer_gui_set_value_target_missing");
  // The reason code and summary from the steps above are still set, so this shows that an explicit
  // error takes precedence over both.
  outcome.error = StepRefusal{"permission_denied", "no access"};
  EXPECT_EQ(computer_gui_execution_error("command_system_execute", outcome),
            (StepRefusal{"command_system_execute_permission_denied", "no access"}));
}

}  // namespace
}  // namespace nuvra::domain::workflow
