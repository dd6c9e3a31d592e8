// The role scheduler's decision over hand-made company lists: gates, status, skip reason, the
// project choice and the workspace trace.
#include "domain/company/role_scheduler.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/project_service.h"
#include "domain/company/role_runtime_checks.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// The defaults give an active workflow assignment, the kind that can wake a role; a test passes
// status or kind only when it wants one that cannot.
AgentAssignment workflow_assignment(std::string id, std::optional<std::string> project,
                                    std::string status = "active", std::string kind = "workflow") {
  AgentAssignment a;
  a.id = std::move(id);
  a.project_id = std::move(project);
  a.assignment_kind = std::move(kind);
  a.status = std::move(status);
  // Derived from the id so that a test can tell which assignment supplied the wake target: "a-1"
  // gives "wf-a-1". It reads a.id because the parameter id has already been moved from.
  a.target_ref = "wf-" + a.id;
  return a;
}

TEST(RoleRuntimeChecks, TheWakeAssignmentPrefersTheProjectThenNoProjectThenAMatchingScope) {
  const std::vector<AgentAssignment> list = {
      workflow_assignment("a-p", "P"), workflow_assignment("a-none", std::nullopt),
      workflow_assignment("a-skill", std::nullopt, "active", "skill"),
      workflow_assignment("a-paused", "Q", "paused")};
  struct Case {
    std::optional<std::string> project;
    std::optional<std::string> chosen;
  };
  // " P " is trimmed and finds a-p. The only assignment for "Q" is paused, so the choice falls
  // back to a-none, which has no project. With no project asked for, a-none is chosen as well,
  // ahead of the project-bound a-p.
  const Case cases[] = {{" P ", "a-p"}, {"Q", "a-none"}, {std::nullopt, "a-none"}};
  for (const Case& c : cases) {
    auto chosen = choose_wake_assignment(list, c.project);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen)
        << c.project.value_or("(none)");
  }
  // A project id with trailing blanks is found only through the matching scope.
  const std::vector<AgentAssignment> padded = {workflow_assignment("a-pad", "P  ")};
  EXPECT_EQ(choose_wake_assignment(padded, std::string("P"))->id, "a-pad");
  // A skill assignment is active here but is not a workflow, so there is nothing to wake.
  EXPECT_FALSE(choose_wake_assignment({workflow_assignment("s", std::nullopt, "active", "skill")},
                                      std::nullopt));
}

TEST(RoleRuntimeChecks, ApprovalsConcernTheRoleByScopeOrByProject) {
  const std::vector<AgentAssignment> assignments = {workflow_assignment("a-1", std::nullopt)};
  // Fills only the three fields that the check reads in these cases; approval status plays no part
  // in them.
  auto approval = [](std::string kind, std::string scope, std::optional<std::string> project) {
    ApprovalRecord r;
    r.scope_kind = std::move(kind);
    r.scope_id = std::move(scope);
    r.project_id = std::move(project);
    return r;
  };
  struct Case {
    ApprovalRecord approval;
    std::optional<std::string> project;
    bool concerns;
  };
  // A role scope matches under either of its two names. An approval scoped to r-2 still concerns
  // r-1 when both share project P, with blanks trimmed on both sides. A project scope needs a
  // project to compare with, and an assignment scope needs its id in the list passed in.
  const Case cases[] = {
      {approval("role", "r-1", std::nullopt), std::nullopt, true},
      {approval("company_role", "r-1", std::nullopt), std::nullopt, true},
      {approval("role", "r-2", std::nullopt), std::nullopt, false},
      {approval("role", "r-2", " P"), "P", true},
      {approval("project", "P", std::nullopt), " P ", true},
      {approval("project", "P", std::nullopt), std::nullopt, false},
      {approval("agent_assignment", "a-1", std::nullopt), std::nullopt, true},
      {approval("agent_assignment", "a-9", std::nullopt), std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(approval_concerns_role(c.approval, "r-1", c.project, assignments), c.concerns)
        << c.approval.scope_kind << " " << c.approval.scope_id;
  }
}

TEST(RoleRuntimeChecks, StatusWordsAndTheRolesWorkingDirectory) {
  for (std::string_view s : {"completed", "success"}) EXPECT_FALSE(is_open_status(s)) << s;
  // A partial success counts as a failure, and each failure word also counts as closed, so such a
  // run does not hold the role's lock.
  for (std::string_view s : {"failed", "canceled", "cancelled", "rejected", "partial_success"}) {
    EXPECT_TRUE(is_failure_status(s)) << s;
    EXPECT_FALSE(is_open_status(s)) << s;
  }
  // Anything that is not a known closing word is open, and case matters: "Success" is open while
  // "success" is not.
  for (std::string_view s : {"running", "queued", "waiting_approval", "Success"}) {
    EXPECT_TRUE(is_open_status(s)) << s;
  }
  CompanyRole role;
  role.config_json = *json::parse(R"({"runtimeConfig":{"workingDirectory":"  /w  "}})");
  EXPECT_EQ(role_working_directory(role), "/w");
  role.config_json = *json::parse(R"({"runtimeConfig":{"workingDirectory":"   "}})");
  EXPECT_FALSE(role_working_directory(role));
  // A runtimeConfig of the wrong JSON type is read as having no directory, not as an error.
  role.config_json = *json::parse(R"({"runtimeConfig":"x"})");
  EXPECT_FALSE(role_working_directory(role));
}

// Gives each test a stored company and role plus an open repository, while the decision itself is
// driven by lists the test can edit in memory.
class RoleSchedulerTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    // The base fixture must be set up first, since everything below is stored through it. A failed
    // ASSERT here keeps the test body from running.
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
    auto role = create_company_role_in_center({.company_id = company_.id, .title = "Writer"});
    ASSERT_TRUE(role) << role.error().text();
    role_ = *role;
    // Changes only the copy in memory. That is enough, because compute_role_scheduler_state is
    // handed role_ directly, and later tests set its status and config_json in the same way.
    role_.status = "active";
    auto repository = open_company_repository();
    ASSERT_TRUE(repository) << repository.error().text();
    repository_.emplace(std::move(*repository));
  }

  Project add_project(std::string name) {
    // The name serves as both directory and project name, so projects added in one test need
    // different names to get different roots.
    const std::filesystem::path root = temp_path() / name;
    auto project = create_project(OpcProjectCreateInput{.company_id = company_.id,
                                                        .workspace_root = root.string(),
                                                        .workspace_mode = "external",
                                                        .name = name});
    EXPECT_TRUE(project) << project.error().text();
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded by
    // EXPECT and an empty project lets the test carry on.
    return project ? *project : Project{};
  }

  // The company's lists as the loader reads them, with the role's assignments added.
  RoleSchedulerLists lists(std::vector<AgentAssignment> assignments = {}) {
    auto loaded = load_role_scheduler_lists(*repository_, company_.id);
    EXPECT_TRUE(loaded) << loaded.error().text();
    RoleSchedulerLists out = loaded ? *loaded : RoleSchedulerLists{};
    // These assignments are stamped with the fixture's company and role and added to the list
    // only; they are not written to the database.
    for (AgentAssignment& a : assignments) {
      a.company_id = company_.id;
      a.company_role_id = role_.id;
      out.assignments.push_back(std::move(a));
    }
    return out;
  }

  RoleSchedulerState state(const RoleSchedulerLists& l,
                           std::optional<std::string> project = std::nullopt) {
    // The fixed time stands for now, which lets a test compare next_wake_at exactly.
    auto s = compute_role_scheduler_state(*repository_, role_, project, l, "2026-05-01T00:00:00Z");
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : RoleSchedulerState{};
  }

  std::vector<std::string> gate_reasons(const RoleSchedulerState& s) {
    std::vector<std::string> out;
    for (const RoleSchedulerGate& g : s.gates) {
      // A gate without a reason keeps its last colon, as in "policy:pass:".
      out.push_back(g.gate_key + ":" + g.status + ":" + g.blocking_reason.value_or(""));
    }
    return out;
  }

  Company company_;
  CompanyRole role_;
  std::optional<CompanyRepository> repository_;
};

// Follows one role through three states: waiting without a runtime, ready once one is configured,
// and blocked while one of its runs is open. The lists are reused, so each step adds to the one
// before.
TEST_F(RoleSchedulerTest, AnAssignedRoleWaitsForItsRuntimeAndIsReadyOnceOneIsStored) {
  const Project project = add_project("P");
  RoleSchedulerLists l = lists({workflow_assignment("a-1", project.id)});
  RoleSchedulerState s = state(l);
  EXPECT_EQ(s.status, "waiting");
  EXPECT_EQ(s.last_skip_reason, "no_runtime_configured");
  // A missing runtime makes the role wait but does not forbid a wake, unlike the blocked cases
  // below.
  EXPECT_TRUE(s.can_wake_now);
  EXPECT_FALSE(s.next_wake_at);
  EXPECT_EQ(s.project_id, project.id);
  EXPECT_EQ(s.workspace_trace.project_selection_source, "assignment_project");
  EXPECT_EQ(s.workspace_resolution_source, "project_workspace");
  EXPECT_EQ(s.wake_assignment_id, "a-1");
  EXPECT_EQ(s.wake_target_ref, "wf-a-1");
  EXPECT_TRUE(s.heartbeat_enabled);
  // Compares the whole list, so a new, dropped or reordered gate fails here even if the final
  // status is unchanged.
  EXPECT_EQ(gate_reasons(s),
            (std::vector<std::string>{"role_status:pass:", "workflow_assignment:pass:",
                                      "policy:pass:", "approval:pass:", "workspace:pass:",
                                      "runtime:waiting:no_runtime_configured", "heartbeat:pass:",
                                      "concurrency:pass:"}));

  // Naming an adapter is the only change, so it alone moves the role from waiting to ready.
  role_.config_json = *json::parse(R"({"runtimeConfig":{"adapterType":"codex_local"}})");
  s = state(l);
  EXPECT_EQ(s.status, "ready");
  EXPECT_FALSE(s.last_skip_reason);
  EXPECT_EQ(s.next_wake_at, "2026-05-01T00:00:00Z");

  // A run of the role still open holds it, whatever else passes.
  l.runs.push_back({"run-old", company_.id, project.id, role_.id, "success", "2026-04-01"});
  // Put ahead of run-old so that the newest run comes first. The blank before the role id checks
  // that ids are trimmed before they are compared.
  l.runs.insert(l.runs.begin(),
                RoleRun{"run-new", company_.id, project.id, " " + role_.id, "running",
                        "2026-04-30"});
  // An open run of another role is mixed in; the lock must still name run-new.
  l.runs.push_back({"run-other", company_.id, project.id, "someone-else", "running", "2026-04-29"});
  s = state(l);
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.last_skip_reason, "run_in_progress");
  EXPECT_EQ(s.concurrency_lock_state, "locked");
  EXPECT_EQ(s.running_run_id, "run-new");
  // The last wake is the time of run-new, 2026-04-30, and not that of the finished run-old from
  // 2026-04-01.
  EXPECT_EQ(s.last_wake_at, "2026-04-30");
  EXPECT_FALSE(s.can_wake_now);
}

TEST_F(RoleSchedulerTest, BindingsAssignmentsPoliciesAndStatusDecideTheBlockingReason) {
  const Project project = add_project("P");
  // Neither binding nor assignment.
  RoleSchedulerState s = state(lists());
  // Having no binding at all blocks the role, while a binding that is merely inactive, as in the
  // next step, only makes it wait.
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.last_skip_reason, "no_workflow_binding");
  // A workflow assignment that is paused still counts as a binding.
  s = state(lists({workflow_assignment("a-1", project.id, "paused")}));
  EXPECT_EQ(s.status, "waiting");
  EXPECT_EQ(s.last_skip_reason, "no_active_workflow_assignment");

  // An assignment naming a paused policy.
  RoleSchedulerLists l = lists({workflow_assignment("a-1", project.id)});
  // The policy gate looks at the policy this assignment names. The assignment is active, so the
  // paused policy is the one thing that blocks.
  l.assignments.back().policy_id = "pol-1";
  ExecutionPolicy policy;
  policy.id = "pol-1";
  policy.company_id = company_.id;
  policy.company_role_id = role_.id;
  policy.status = "paused";
  l.policies.push_back(policy);
  s = state(l);
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.last_skip_reason, "policy_not_active");
  EXPECT_FALSE(s.can_wake_now);

  // A paused role is blocked first, and its other gates keep their own results.
  role_.status = "paused";
  // Fresh lists drop the paused policy of the step before, which leaves the role's status as the
  // only cause.
  s = state(lists({workflow_assignment("a-1", project.id)}));
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.last_skip_reason, "role_not_active");
  EXPECT_EQ(gate_reasons(s)[0], "role_status:blocked:role_not_active");
  EXPECT_EQ(gate_reasons(s)[1], "workflow_assignment:pass:");
}

TEST_F(RoleSchedulerTest, TheProjectChoiceAndTheWorkspaceTrace) {
  RoleSchedulerLists none = lists();
  // With no projects in the list, none can be picked as the company's only one, so the trace has
  // to do without a project.
  none.projects.clear();
  // A stored working directory without a project overrides the workspace.
  role_.config_json = *json::parse(R"({"runtimeConfig":{"workingDirectory":"/w"}})");
  RoleSchedulerState s = state(none);
  EXPECT_EQ(s.workspace_trace.resolution_source, "role_override");
  EXPECT_EQ(s.workspace_trace.warnings,
            (std::vector<std::string>{"role_override_active", "project_not_selected"}));
  EXPECT_EQ(s.workspace_trace.working_directory, "/w");
  EXPECT_EQ(s.workspace_trace.tried_paths, (std::vector<std::string>{"/w"}));
  // An empty config removes the override. The source then falls from "role_override" to
  // "no_project_context", with the lists unchanged.
  role_.config_json = bj::object();
  s = state(none);
  EXPECT_EQ(s.workspace_trace.resolution_source, "no_project_context");
  EXPECT_EQ(s.workspace_trace.project_selection_source, "none");
  EXPECT_EQ(s.last_skip_reason, "no_workflow_binding");

  const Project only = add_project("Only");
  RoleSchedulerLists one = lists();
  // Replaces the loaded list, so that exactly one project is there to choose without being asked
  // for.
  one.projects = {only};
  s = state(one);
  EXPECT_EQ(s.workspace_trace.project_selection_source, "sole_company_project");
  EXPECT_EQ(s.project_name, "Only");
  // Two projects make the choice ambiguous, and the scheduler then picks none instead of guessing
  // the first.
  one.projects.push_back(add_project("Second"));
  EXPECT_EQ(state(one).workspace_trace.project_selection_source, "none");

  auto other = create_company("Other", std::nullopt);
  ASSERT_TRUE(other);
  auto foreign = create_project(OpcProjectCreateInput{.company_id = other->id, .name = "F"});
  ASSERT_TRUE(foreign);
  RoleSchedulerLists all = lists();
  // The foreign project is placed in the list on purpose: being listed is not enough, it must also
  // belong to the role's company.
  all.projects.push_back(*foreign);
  auto refused = compute_role_scheduler_state(*repository_, role_, " " + foreign->id + " ", all,
                                              "2026-05-01T00:00:00Z");
  ASSERT_FALSE(refused);
  // The id was passed with blanks around it, and the message holds the bare id, which shows that
  // it is trimmed before the search.
  EXPECT_EQ(refused.error().text(), "project 不存在: " + foreign->id);
}

}  // namespace
}  // namespace nuvra::domain::company
