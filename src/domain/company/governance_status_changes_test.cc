// Status changes and content updates of execution policies, workflow bindings and agent
// assignments: the consistency rules in their order, nothing written on a refusal, one audit
// event per change.
#include "domain/company/governance_status_changes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Folds a result into one string, so that a success and an exact error text are compared by the
// same EXPECT_EQ. The value of a success is dropped; tests that need the record keep the result
// itself.
template <class T>
std::string change_outcome(const Result<T>& r) {
  return r ? "<ok>" : r.error().text();
}

// Every test starts from one company with two roles, an active policy whose runtime is openclaw
// and a draft binding "wb" for workflow wf-1. The policy and the binding both belong to roles_[0];
// roles_[1] stays empty, so that it can serve as the foreign role.
class GovernanceStatusTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    db_ = std::move(storage::open_app_database().value());
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = company->id;
    // The order fixes the indexes used throughout: roles_[0] is writer, roles_[1] is editor.
    for (const char* slug : {"writer", "editor"}) {
      auto role = create_company_role(db_, NewCompanyRole{.tenant_id = tenant_.tenant_id,
                                                          .company_id = company_,
                                                          .slug = slug,
                                                          .title = slug,
                                                          .headcount_mode = "single",
                                                          .status = "active",
                                                          .created_by = tenant_.owner_user_id,
                                                          .updated_by = tenant_.owner_user_id});
      // A fatal failure in SetUp ends it at once and googletest then skips the test body, so no
      // test runs with a missing role.
      ASSERT_TRUE(role) << role.error().text();
      roles_.push_back(role->id);
    }
    // Runtime openclaw is what adapter targets are compared with: under this policy
    // "runtime/openclaw" fits and "runtime/codex" does not.
    auto policy =
        create_execution_policy(db_, {.tenant_id = tenant_.tenant_id,
                                      .company_id = company_,
                                      .company_role_id = roles_[0],
                                      .policy_name = "Default",
                                      .status = "active",
                                      .created_by = tenant_.owner_user_id,
                                      .updated_by = tenant_.owner_user_id,
                                      .execution_profile = bj::object{{"runtime", "openclaw"}}});
    ASSERT_TRUE(policy) << policy.error().text();
    policy_ = policy->id;
    // Written with plain SQL, so no status rule runs and no audit event is counted. No project_id
    // is given, which the project test relies on, and the timestamps are mere fillers.
    exec(fmt::format(
        "INSERT INTO workflow_bindings (id, tenant_id, company_id, company_role_id, workflow_id, "
        "binding_kind, trigger_mode, status, created_by, updated_by, created_at, updated_at) "
        "VALUES ('wb', '{}', '{}', '{}', 'wf-1', 'role', 'manual', 'draft', '{}', '{}', 'x', 'x')",
        tenant_.tenant_id, company_, roles_[0], tenant_.owner_user_id, tenant_.owner_user_id));
  }
  // Creates an assignment of roles_[0] without a project and returns its id. The status is set at
  // creation rather than through a status change, so tests can start from any state with the audit
  // count still at zero.
  std::string assignment(std::string kind, std::string ref, std::string status,
                         std::optional<std::string> policy = std::nullopt) {
    auto made = create_agent_assignment(db_, {.tenant_id = tenant_.tenant_id,
                                              .company_id = company_,
                                              .company_role_id = roles_[0],
                                              .assignment_kind = std::move(kind),
                                              .target_ref = std::move(ref),
                                              .target_name = "T",
                                              .status = std::move(status),
                                              .created_by = tenant_.owner_user_id,
                                              .updated_by = tenant_.owner_user_id,
                                              .policy_id = std::move(policy)});
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    // On failure the test goes on with an empty id.
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }
  // The count comes back as text, hence the comparisons with "2" rather than 2.
  std::string events() { return scalar("SELECT count(*) FROM audit_events"); }

  // Used for the set-up rows and for calling the check functions directly; the change and update
  // functions take an id and no connection.
  storage::Connection db_;
  std::string company_, policy_;
  std::vector<std::string> roles_;
};

// Takes "wb" through three states of its role: no active workflow assignment, one for another
// workflow, and one for wf-1. Then it shows that the last covering assignment is locked until a
// second one exists.
TEST_F(GovernanceStatusTest, ABindingIsActivatedOnlyWithItsActiveWorkflowAssignment) {
  // A role without any active workflow assignment leaves its bindings free.
  ASSERT_TRUE(change_workflow_binding_status("wb", "active"));
  // Back to draft, so that the next attempts start from a binding that is not active. The two
  // successful changes account for the two events expected below.
  ASSERT_TRUE(change_workflow_binding_status("wb", "draft"));
  EXPECT_EQ(events(), "2");
  // Once it has one, one of its active workflow assignments must carry the binding's workflow.
  assignment("workflow", "wf-other", "active");
  // The role now has an active workflow assignment, but it points to wf-other while "wb" needs
  // wf-1, so the freedom of the first step is gone.
  EXPECT_EQ(change_outcome(change_workflow_binding_status("wb", "active")),
            "激活 workflow binding 前，必须存在同一 company role 下处于 active 的对应 workflow "
            "assignment");
  // Neither this refusal nor the one before it adds an event, so the count stays at 2.
  EXPECT_FALSE(change_workflow_binding_status("wb", "Active"));
  EXPECT_EQ(events(), "2");
  // The assignment for wf-other stays active beside this one: a single match among the role's
  // active assignments is enough.
  const std::string flow = assignment("workflow", "wf-1", "active");
  auto active = change_workflow_binding_status("wb", "active");
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(active->status, "active");
  EXPECT_EQ(events(), "3");

  // The only assignment covering the binding can be neither retargeted nor archived.
  const std::string coverage =
      "当前 workflow binding 需要至少一个 workflow assignment 持续覆盖，不能移除唯一的已挂接 "
      "workflow assignment";
  // wf-other is still active but does not count as cover, since it carries a different workflow
  // from the binding's wf-1.
  EXPECT_EQ(change_outcome(change_agent_assignment_status(flow, "archived")), coverage);
  // Turning the assignment into a skill would uncover "wb" just as archiving does, so the content
  // update gives the same refusal.
  EXPECT_EQ(change_outcome(update_agent_assignment_content(flow, std::nullopt, "skill", "seo", "S",
                                                           bj::object())),
            coverage);
  // A workflow assignment of this role must name a bound workflow.
  EXPECT_EQ(change_outcome(update_agent_assignment_content(flow, std::nullopt, "workflow", "wf-9",
                                                           "S", bj::object())),
            "当前 company role 已存在 workflow binding，workflow assignment 必须指向已绑定的 "
            "workflow");
  // A second assignment may carry the same workflow. With it in place "wb" keeps its cover, and
  // the archiving refused above now succeeds.
  const std::string second = assignment("workflow", "wf-1", "active");
  auto archived = change_agent_assignment_status(flow, "archived");
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ(archived->status, "archived");
  (void)second;
}

// A policy's runtime binds runtime adapters only when it names one; the rules read the rows of
// the record's project when it has one; archived runtime adapters no longer bind their policy.
TEST_F(GovernanceStatusTest, RuntimeAndProjectScopeOfTheTargetRules) {
  // An empty profile names no runtime, so any runtime target fits. This policy and the next are
  // drafts, yet their targets pass: the target rule does not ask for an active policy, only
  // activation does.
  auto bare = create_execution_policy(db_, {.tenant_id = tenant_.tenant_id,
                                            .company_id = company_,
                                            .company_role_id = roles_[0],
                                            .policy_name = "Bare",
                                            .status = "draft",
                                            .created_by = tenant_.owner_user_id,
                                            .updated_by = tenant_.owner_user_id,
                                            .execution_profile = bj::object{}});
  ASSERT_TRUE(bare) << bare.error().text();
  // The padded runtime tests trimming on both sides: " openclaw " and " runtime/openclaw " must
  // still match, while codex must not.
  auto spaced =
      create_execution_policy(db_, {.tenant_id = tenant_.tenant_id,
                                    .company_id = company_,
                                    .company_role_id = roles_[0],
                                    .policy_name = "Spaced",
                                    .status = "draft",
                                    .created_by = tenant_.owner_user_id,
                                    .updated_by = tenant_.owner_user_id,
                                    .execution_profile = bj::object{{"runtime", " openclaw "}}});
  ASSERT_TRUE(spaced) << spaced.error().text();
  struct Case {
    std::string policy;
    const char* ref;
    bool passes;
  };
  const Case cases[] = {
      {bare->id, "runtime/anything", true},
      {spaced->id, " runtime/openclaw ", true},
      {spaced->id, "runtime/codex", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(check_assignment_run_target(db_, tenant_.tenant_id, roles_[0], "runtime_adapter",
                                               c.ref, c.policy, std::nullopt)),
              c.passes)
        << c.ref;
  }
  // The binding "wb" has no project: it constrains a role-wide workflow assignment only.
  EXPECT_FALSE(check_assignment_run_target(db_, tenant_.tenant_id, roles_[0], "workflow", "wf-9",
                                           std::nullopt, std::nullopt));
  // Only the project differs from the call above. Among the bindings of project-2 there is none
  // for this role, and a role without bindings leaves the workflow free, so wf-9 passes.
  EXPECT_TRUE(check_assignment_run_target(db_, tenant_.tenant_id, roles_[0], "workflow", "wf-9",
                                          std::nullopt, std::string("project-2")));

  // Its target contradicts the policy's openclaw runtime on purpose; being archived, it must not
  // block the policy.
  const std::string stale = assignment("runtime_adapter", "runtime/codex", "archived", policy_);
  // The policy is active already. Setting the same status again still runs the checks, which is
  // what this step and the last one use.
  auto activated = change_execution_policy_status(policy_, "active");
  EXPECT_TRUE(activated) << activated.error().text();
  // Plain SQL moves the row to paused without running the assignment's own rules, which leaves a
  // mismatch for the policy check to find.
  exec("UPDATE agent_assignments SET status = 'paused' WHERE id = '" + stale + "'");
  // Paused is enough to bind: the runtime check looks at assignments that are not archived, not
  // just at active ones.
  EXPECT_EQ(change_outcome(change_execution_policy_status(policy_, "active")),
            "execution policy.runtime 必须与已绑定的 runtime_adapter assignment 保持一致");
}

TEST_F(GovernanceStatusTest, AssignmentTargetsFitTheirKindPolicyAndRole) {
  // One draft skill assignment serves all the cases, since a refused update leaves it as it was.
  const std::string a = assignment("skill", "seo", "draft");
  struct Case {
    std::optional<std::string> policy;
    std::string kind;
    std::string ref;
    std::string error;
  };
  // Each case breaks one rule. The blank target counts as empty after trimming, and the codex
  // target has the right prefix but fails against the policy's openclaw.
  const Case cases[] = {
      {std::nullopt, "skill", "  ", "assignment target_ref 不能为空"},
      {std::nullopt, "skill", "runtime/openclaw",
       "skill assignment 不能指向 runtime/ 或 workflow/ 引用"},
      {std::nullopt, "workflow", "skill/x", "workflow assignment 不能指向 runtime/ 或 skill/ 引用"},
      {std::nullopt, "runtime_adapter", "openclaw",
       "runtime_adapter assignment 必须使用 runtime/... 作为 target_ref"},
      {policy_, "runtime_adapter", "runtime/codex",
       "runtime_adapter assignment 必须与 policy.runtime 保持一致"},
      {std::nullopt, "other", "x", "不支持的 assignment kind: other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(change_outcome(
                  update_agent_assignment_content(a, c.policy, c.kind, c.ref, "N", bj::object())),
              c.error)
        << c.kind << " " << c.ref;
  }
  // Neither creating the assignment nor the refused updates recorded an event, so the next change
  // writes the only one.
  EXPECT_EQ(events(), "0");
  // The padded policy id is trimmed before it is looked up and stored; the record and the audit
  // details below both hold the bare id.
  auto bound = update_agent_assignment_content(a, " " + policy_ + " ", "runtime_adapter",
                                               "runtime/openclaw", "OpenClaw", bj::object());
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->policy_id, policy_);
  // The query needs no filter because there is exactly one event. Comparing parsed JSON makes the
  // order of the keys irrelevant.
  EXPECT_EQ(bj::parse(scalar("SELECT details_json FROM audit_events")),
            (bj::object{{"agentAssignmentId", a},
                        {"assignmentKind", "runtime_adapter"},
                        {"targetRef", "runtime/openclaw"},
                        {"policyId", policy_}}));

  // An active assignment keeps its policy active; a paused policy keeps it from activating.
  ASSERT_TRUE(change_agent_assignment_status(a, "active"));
  EXPECT_EQ(change_outcome(change_execution_policy_status(policy_, "paused")),
            "存在 active 的 agent assignment 绑定该 execution policy，不能直接暂停或归档 policy");
  // The order matters: the assignment must leave active before its policy can be paused.
  // Afterwards the paused policy blocks the way back.
  ASSERT_TRUE(change_agent_assignment_status(a, "paused"));
  ASSERT_TRUE(change_execution_policy_status(policy_, "paused"));
  EXPECT_EQ(change_outcome(change_agent_assignment_status(a, "active")),
            "激活 agent assignment 前，关联的 execution policy 必须先处于 active");
}

TEST_F(GovernanceStatusTest, PolicyContentChecksItsModeAndRuntime) {
  // This active adapter ties the policy to openclaw, so a content update may not switch the
  // runtime.
  assignment("runtime_adapter", "runtime/openclaw", "active", policy_);
  // The runtime fits here, so the mode is the only fault: "Manual" is refused because the accepted
  // words are matched with their case.
  EXPECT_EQ(change_outcome(update_execution_policy_content(
                policy_, "P", {}, {}, {},
                bj::object{{"autonomyMode", "Manual"}, {"runtime", "openclaw"}})),
            "autonomyMode 必须是 manual / supervised / semi_auto / full_auto");
  EXPECT_EQ(change_outcome(update_execution_policy_content(policy_, "P", {}, {}, {},
                                                           bj::object{{"runtime", "codex"}})),
            "execution policy.runtime 必须与已绑定的 runtime_adapter assignment 保持一致");
  EXPECT_EQ(events(), "0");
  // A number as autonomyMode is let through; only the misspelt text above was refused. The name is
  // stored with its spaces, unlike ids and targets, which are trimmed.
  auto updated =
      update_execution_policy_content(policy_, " Renamed ", bj::object{{"c", 1}}, {}, {},
                                      bj::object{{"autonomyMode", 3}, {"runtime", "openclaw"}});
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->policy_name, " Renamed ");
  EXPECT_EQ(updated->context_policy_json, (bj::object{{"c", 1}}));
  // Only the start of the message is compared, since the cause follows it; rfind with position 0
  // returns 0 exactly when the text begins with the prefix.
  EXPECT_EQ(change_outcome(change_execution_policy_status("missing", "active"))
                .rfind("Failed to read execution policy: ", 0),
            0u);
}

TEST_F(GovernanceStatusTest, BudgetContentChecksInOrderAndKeepsCompanyAndProject) {
  // The row starts out scoped to the company itself, so {1} fills both company_id and scope_id. It
  // has no project and no soft limit.
  exec(fmt::format(
      "INSERT INTO budget_policies (id, tenant_id, company_id, scope_kind, scope_id, period_kind, "
      "currency, hard_limit_minor, action_on_soft_limit, action_on_hard_limit, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('bp', '{0}', '{1}', 'company', "
      "'{1}', 'monthly', 'CNY', 100, 'notify', 'block', 'active', '{2}', '{2}', 'x', 'x')",
      tenant_.tenant_id, company_, tenant_.owner_user_id));
  // Builds a fresh valid content for each case, with a hard limit of 500 and a soft limit of 100,
  // so a change made by one case cannot leak into the next.
  auto base = [&] {
    return BudgetPolicyContent{"role",   roles_[1], "monthly",           "  usd ", 500, 100,
                               "notify", "block",   bj::object{{"k", 1}}};
  };
  struct Case {
    void (*change)(BudgetPolicyContent&);
    std::string error;
  };
  // The cases also pin the order of the checks. With the hard limit at 0 the soft limit of 100
  // exceeds it too, yet the hard limit is reported; a soft limit of 900 against 500 reaches the
  // second rule.
  const Case cases[] = {
      {[](BudgetPolicyContent& c) { c.scope_kind = "team"; }, "不支持的预算作用域: team"},
      {[](BudgetPolicyContent& c) { c.hard_limit_minor = 0; }, "预算 hard_limit_minor 必须大于 0"},
      {[](BudgetPolicyContent& c) { c.soft_limit_minor = 900; },
       "预算 soft_limit_minor 不能大于 hard_limit_minor"},
      {[](BudgetPolicyContent& c) { c.currency = "   "; }, "budget policy.currency 不能为空"},
      {[](BudgetPolicyContent& c) { c.scope_id = "  "; }, "budget policy 的 scope_id 不能为空"},
      {[](BudgetPolicyContent& c) {
         // Both fields change together, because a company scope is compared with the policy's own
         // company id.
         c.scope_kind = "company";
         c.scope_id = "other";
       },
       "company scope 的 scope_id 必须等于当前 company_id"},
  };
  for (const Case& c : cases) {
    BudgetPolicyContent content = base();
    c.change(content);
    EXPECT_EQ(change_outcome(update_budget_policy_content("bp", content)), c.error);
  }
  EXPECT_EQ(events(), "0");
  // The row still has its first scope, so the refusals wrote nothing to the policy either.
  EXPECT_EQ(scalar("SELECT scope_kind FROM budget_policies"), "company");

  auto updated = update_budget_policy_content("bp", base());
  ASSERT_TRUE(updated) << updated.error().text();
  // Trimmed but not upper-cased: "  usd " becomes "usd".
  EXPECT_EQ(updated->currency, "usd");
  EXPECT_EQ(updated->scope_id, roles_[1]);
  EXPECT_EQ(updated->soft_limit_minor, 100);
  EXPECT_EQ(updated->company_id, company_);
  BudgetPolicyContent cleared = base();
  // An update replaces the whole content, so an absent soft limit clears the stored 100 to NULL
  // instead of keeping it.
  cleared.soft_limit_minor.reset();
  ASSERT_TRUE(update_budget_policy_content("bp", cleared));
  EXPECT_EQ(scalar("SELECT ifnull(soft_limit_minor, 'null') FROM budget_policies"), "null");

  // A policy of a project can only be scoped to an object of the same project.
  exec("UPDATE budget_policies SET project_id = 'proj-1'");
  // The same content passed while the policy had no project. The role has none, so it cannot match
  // proj-1.
  EXPECT_EQ(change_outcome(update_budget_policy_content("bp", base())),
            "budget policy 的 project_id 与 role 的 project_id 不匹配");
}

// The role's bindings are asked before the policy is read, so an unbound workflow is reported
// even when the policy belongs to another role or does not exist.
TEST_F(GovernanceStatusTest, AnUnboundWorkflowIsReportedBeforeThePolicy) {
  // An active policy of the editor role, foreign to the writer role that is checked below.
  auto other = create_execution_policy(db_, {.tenant_id = tenant_.tenant_id,
                                             .company_id = company_,
                                             .company_role_id = roles_[1],
                                             .policy_name = "Editor",
                                             .status = "active",
                                             .created_by = tenant_.owner_user_id,
                                             .updated_by = tenant_.owner_user_id});
  ASSERT_TRUE(other) << other.error().text();
  const std::string unbound =
      "当前 company role 已存在 workflow binding，workflow assignment 必须指向已绑定的 workflow";
  const std::string foreign = "assignment 只能绑定到同一 company role 下的 execution policy";
  struct Case {
    const char* ref;
    std::string policy;
    std::string outcome;
  };
  // The first two rows fail on the binding although their policies are wrong too. " wf-1 " is
  // trimmed and matches "wb", so the third row gets as far as the foreign policy, and the last one
  // passes. "wb" is still a draft, so a binding constrains targets before it is activated.
  const Case cases[] = {
      {"wf-9", other->id, unbound},
      {"wf-9", "no-such-policy", unbound},
      {" wf-1 ", other->id, foreign},
      {" wf-1 ", policy_, "<ok>"},
  };
  for (const Case& c : cases) {
    const Status checked = check_assignment_run_target(db_, tenant_.tenant_id, roles_[0],
                                                       "workflow", c.ref, c.policy, std::nullopt);
    EXPECT_EQ(checked ? std::string("<ok>") : checked.error().text(), c.outcome) << c.ref;
  }
}

}  // namespace
}  // namespace nuvra::domain::company
